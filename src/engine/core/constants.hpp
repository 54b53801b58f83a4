#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace morcela::core {

using Rgb = std::array<int, 3>;

namespace version_detail {

constexpr std::string_view version_literal() {
#if defined(_WIN32)
    return "1.5.0";
#elif defined(__APPLE__)
    return "1.5.0 macOS";
#else
    return "1.5.0 Linux";
#endif
}

// A short text usable in constant expressions.
struct FixedText {
    std::array<char, 64> chars{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {chars.data(), size}; }
};

constexpr bool is_package_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// First blank-separated word of version, keeping only ASCII letters, digits and dots.
constexpr FixedText package_version_text(std::string_view version) {
    FixedText out;
    std::size_t i = 0;
    while (i < version.size() && is_blank(version[i])) ++i;
    for (; i < version.size() && !is_blank(version[i]); ++i) {
        if (is_package_char(version[i]) && out.size < out.chars.size()) out.chars[out.size++] = version[i];
    }
    return out;
}

inline constexpr FixedText PACKAGE_VERSION_TEXT = package_version_text(version_literal());
static_assert(PACKAGE_VERSION_TEXT.size > 0, "the version text needs a letter or digit in its first word");

}  // namespace version_detail

// Version text: the base version, then the system's name on macOS and Linux.
inline const std::string VERSION{version_detail::version_literal()};
// Version sent to the update service: first word of VERSION reduced to [A-Za-z0-9.].
inline const std::string PACKAGE_VERSION{version_detail::PACKAGE_VERSION_TEXT.view()};

// The rule behind PACKAGE_VERSION for any version text; throws std::invalid_argument
// when nothing is left.
std::string package_version_from(std::string_view version);

inline constexpr std::string_view DEFAULT_LANGUAGE = "en_US";
inline constexpr std::string_view CUSTOM_TENON_STORAGE_DIRNAME = ".workzone_imports";

// Cut-plane display.
inline constexpr double PLANE_ALPHA = 0.1;
inline constexpr double PLANE_MARGIN_MM = 1.0;
inline constexpr int INTERSECTION_LINE_WIDTH = 3;

struct PlaneColor {
    std::string_view axis;  // "X", "Y", "Z"
    std::string_view name;  // colour name
    Rgb rgb;                // the same colour as bytes
};
// Colour of a cut plane by the axis of its normal, indexed 0, 1, 2 for X, Y, Z.
inline constexpr std::array<PlaneColor, 3> PLANE_COLORS{{
    {"X", "red", {255, 0, 0}},
    {"Y", "orange", {255, 165, 0}},
    {"Z", "lightgreen", {144, 238, 144}},
}};

// Tenons (millimetres); the sizes are those of the reference base PYR_BASE.
inline constexpr int MAX_TENONS_PER_FACE = 4;
inline constexpr double PYR_BASE = 10.0;
inline constexpr double PYR_H = 5.0;
inline constexpr double MARGIN = 10.0;
inline constexpr double SPACING_FACTOR = 20.0;
inline constexpr double GAP = 0.1;
inline constexpr double RESIN_SCALE_FACTOR = 0.5;

// Split.
inline constexpr int DEFAULT_MAX_PARALLEL = 5;
inline constexpr double SMALL_PART_MAX_DIAGONAL_MM = 5.0;

// Display.
inline constexpr Rgb PART_VISIBLE_COLOR{255, 255, 200};
inline constexpr Rgb SELECTION_VISIBLE_COLOR{255, 180, 80};
inline constexpr double SELECTION_GHOST_ALPHA = 0.25;
inline constexpr double SELECTION_SPECULAR = 0.65;

// Engraving of piece names.
inline constexpr bool DEFAULT_ENGRAVING_ENABLED = true;
inline constexpr double DEFAULT_ENGRAVING_HEIGHT_MM = 14.0;

// DuzeZorur (hollowing).
inline constexpr double DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM = 3.0;
inline constexpr bool DEFAULT_DUZEZORUR_KEEP_EXTERNAL_SHELL = false;
inline constexpr bool DEFAULT_DUZEZORUR_KEEP_INTERNAL_SHELL = false;

inline constexpr bool DEFAULT_CHECK_UPDATES_ON_STARTUP = true;

}  // namespace morcela::core
