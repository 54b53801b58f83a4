#pragma once

// Saved cutting curves in the Workzone folder _Spline: spline-NNN.json reloads the curve
// exactly; spline-NNN.ply (ASCII, vertices and edges) and spline-NNN.dxf (a 3-D polyline)
// hold its polyline. Best effort throughout: a failure is logged and gives an absent result.

#include "core/error.hpp"
#include "spline/creation_plane.hpp"
#include "spline/curve.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::spline {

inline constexpr const char* FOLDER = "_Spline";
inline constexpr const char* PREFIX = "spline";
inline constexpr int FORMAT_VERSION = 1;
inline constexpr std::array<int, 3> COLOR_DRAWN = {0, 180, 60};
inline constexpr std::array<int, 3> COLOR_EXTENSION = {150, 150, 150};
inline constexpr std::array<int, 3> COLOR_CONTROL = {30, 110, 230};

// What one save gave, held until the attempt ends.
struct SaveRecord {
    int index = 0;
    std::string stem;  // spline-NNN
    std::filesystem::path json;
    std::optional<std::filesystem::path> ply;
    std::optional<std::filesystem::path> dxf;
    // A new file: where its picture goes; a reused one: its picture when there is one.
    std::optional<std::filesystem::path> png;
    bool is_new = false;
};

// "spline-" and the number on at least three digits.
std::string curve_stem(int index);

// <workzone>/_Spline, created when missing.
std::optional<std::filesystem::path> store_root(const std::filesystem::path& workzone);

// One more than the highest number the folder holds, 1 for none. A number counts as held by
// any numbered file of a curve (its .json, .ply, .dxf or .png) and by the "index" of any other
// curve file there (a renamed one): a new save never writes over a file of another curve.
int next_index(const std::filesystem::path& folder);

// The first numbered curve file, in name order, whose "curve" is the same: same closed flag,
// bit-identical points and tangents. Unreadable files are skipped.
std::optional<std::filesystem::path> find_identical(const std::filesystem::path& folder,
                                                    const nlohmann::ordered_json& curve);

// Saves the curve state (keys "curve", optional "plane" and "line") unless an identical curve
// is saved already (then its record, with is_new false, and nothing written).
std::optional<SaveRecord> save_curve_files(const std::filesystem::path& workzone, const nlohmann::ordered_json& state,
                                           const std::optional<std::filesystem::path>& source = std::nullopt,
                                           std::optional<double> subtriangle_area = std::nullopt);

// Rewrites "outcome" of a curve file; nothing for an absent path.
void set_outcome(const std::optional<std::filesystem::path>& json_path, const std::string& outcome);

// A curve file that cannot be loaded, and why.
class CurveFileRefused : public InputError {
public:
    using InputError::InputError;
};

// A curve file to load: its state and what its "curve" and "plane" read as.
struct CurveFile {
    nlohmann::ordered_json state;
    SplineCurve curve;
    CreationPlane plane;
};

// Reads a curve file to load (a _Spline file or last_curve.json) by load_curve: its "curve"
// must read as a curve (SplineCurve::from_dict) of at most MAX_CURVE_POINTS points and
// tangents, values within MAX_COORDINATE_MM, and its "plane" as a plane with an origin in that
// range and axes of unit length. Throws CurveFileRefused.
CurveFile read_curve_file(const std::filesystem::path& path);

// Deletes the files of a new record (JSON, PLY, DXF, PNG); a reused record keeps its files.
void discard_curve_files(const SaveRecord& saved);

}  // namespace morcela::spline
