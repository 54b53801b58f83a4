#pragma once

// The project 3MF handed to the slicer for one item (a piece, the bodies of a piece, the loose
// tenon or a plate of tenons): the profile's settings replayed unchanged (less any program to
// run) with the item's meshes as its only objects, placed on the plate by build transforms.

#include "quotation/geometry.hpp"
#include "quotation/slicer_profile.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view INPUT_3MF_NAME = "piece_input.3mf";
inline constexpr std::string_view DEFAULT_APPLICATION = "BambuStudio-02.07.01.62";
inline constexpr std::string_view DEFAULT_CLIENT_VERSION = "02.07.01.62";
inline constexpr std::string_view IDENTITY_MATRIX = "1 0 0 0 1 0 0 0 1";
inline constexpr std::string_view QUARTER_TURN_MATRIX = "0 1 0 -1 0 0 0 0 1";
inline constexpr double TENON_GAP_MM = 5.0;
inline constexpr std::array<double, 2> DEFAULT_PLATE_CENTRE{128.0, 128.0};

// (dx, dy) of a placement relative to the plate centre.
using PlateOffset = std::array<double, 2>;

// What the queue keeps of a written package.
struct ItemInfo {
    Vec3 size_mm{0.0, 0.0, 0.0};       // union of the sources' bounds, 3 decimals
    long long triangles = 0;
    Vec3 transform_mm{0.0, 0.0, 0.0};  // the first placement's translation, 4 decimals
    bool quarter_turn = false;
    int instances = 0;                 // build items
    int objects = 0;
    double filament_diameter_mm = DEFAULT_FILAMENT_DIAMETER_MM;
    std::string application;
};

// Writes the package for piece_path (or, when bodies are given, for those body files, named
// "<piece_name> body <n>"; or, with instances and no bodies, one placement per tenon centre)
// to out_path, creating its folder. Throws SlicingError for the profile, the piece's reading
// error for a piece, std::runtime_error when the package cannot be written.
ItemInfo build_piece_3mf(const std::filesystem::path& profile_path, const std::filesystem::path& piece_path,
                         const std::filesystem::path& out_path, const std::string& piece_name,
                         const std::vector<PlateOffset>& instances = {},
                         const std::vector<std::filesystem::path>& bodies = {});

// True when a footprint fits the profile's plate only after a quarter turn.
bool needs_quarter_turn(const nlohmann::ordered_json& settings, double width, double depth);

// Most tenons a plate plan lays out; a quantity above it (a file name's count gone wrong) gets
// no plan rather than millions of plates.
inline constexpr long long MAX_PLANNED_TENONS = 100000;

// Tenon centres per plate, row by row, each plate's grid centred on the plate centre; no plate
// (and capacity 0) when not even one tenon fits the plate less its margins, or when the quantity
// is above MAX_PLANNED_TENONS.
struct TenonPlates {
    std::vector<std::vector<PlateOffset>> plates;
    long long capacity = 0;
};
TenonPlates plan_tenon_plates(const std::array<double, 2>& plate_xy, double margin_mm,
                              const std::array<double, 2>& footprint_xy, long long quantity,
                              double gap_mm = TENON_GAP_MM);

}  // namespace morcela::quotation
