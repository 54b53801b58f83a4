#pragma once

#include <array>
#include <string_view>

namespace morcela::core {

using Rgb = std::array<int, 3>;

// Folder of the user settings file.
inline constexpr std::string_view CONFIG_DIR_NAME = "morcela";

inline constexpr std::string_view DEFAULT_LANGUAGE = "en_US";
inline constexpr std::string_view CUSTOM_TENON_STORAGE_DIRNAME = ".workzone_imports";

// Tenons (millimetres): the reference base, the height, edge margin and grid spacing that go
// with it, the socket gap, and the factor on every size for resin printers.
inline constexpr int MAX_TENONS_PER_FACE = 4;
inline constexpr double PYR_BASE = 10.0;
inline constexpr double PYR_H = 5.0;
inline constexpr double MARGIN = 10.0;
inline constexpr double SPACING_FACTOR = 20.0;
inline constexpr double GAP = 0.1;
// Play of a tenon in its socket as the Split form starts (mm).
inline constexpr double DEFAULT_SOCKET_CLEARANCE_MM = 0.08;
inline constexpr double RESIN_SCALE_FACTOR = 0.5;

// Split.
inline constexpr int DEFAULT_MAX_PARALLEL = 5;
inline constexpr double SMALL_PART_MAX_DIAGONAL_MM = 5.0;

// Display.
inline constexpr Rgb PART_VISIBLE_COLOR{255, 255, 200};
inline constexpr Rgb SELECTION_VISIBLE_COLOR{255, 180, 80};
inline constexpr double SELECTION_GHOST_ALPHA = 0.25;
inline constexpr double SELECTION_SPECULAR = 0.65;
// Colours of the pieces in multicolour displays and pictures, by piece index modulo 12.
inline constexpr std::array<Rgb, 12> MULTICOLOR_PALETTE{{
    {166, 206, 227},
    {253, 191, 111},
    {178, 223, 138},
    {222, 165, 200},
    {255, 218, 130},
    {140, 200, 200},
    {200, 170, 225},
    {245, 165, 135},
    {158, 218, 185},
    {220, 195, 155},
    {175, 195, 230},
    {230, 190, 170},
}};

// Engraving of piece names.
inline constexpr bool DEFAULT_ENGRAVING_ENABLED = true;
inline constexpr double DEFAULT_ENGRAVING_HEIGHT_MM = 14.0;

// DuzeZorur (hollowing).
inline constexpr double DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM = 3.0;
inline constexpr bool DEFAULT_DUZEZORUR_KEEP_EXTERNAL_SHELL = false;
inline constexpr bool DEFAULT_DUZEZORUR_KEEP_INTERNAL_SHELL = false;
// Shell wall thickness (millimetres): the smallest accepted and the first offered.
inline constexpr double MIN_THICKNESS_MM = 6.0;
inline constexpr double DEFAULT_THICKNESS_MM = 28.0;

inline constexpr bool DEFAULT_CHECK_UPDATES_ON_STARTUP = true;

}  // namespace morcela::core
