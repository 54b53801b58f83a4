#pragma once

#include "core/constants.hpp"

#include <array>
#include <string_view>

namespace morcela::support {

// Cut-plane display.
inline constexpr double PLANE_ALPHA = 0.1;
inline constexpr double PLANE_MARGIN_MM = 1.0;
inline constexpr int INTERSECTION_LINE_WIDTH = 3;

struct PlaneColor {
    std::string_view axis;  // "X", "Y", "Z"
    std::string_view name;  // colour name
    core::Rgb rgb;          // the same colour as bytes
};
// Colour of a cut plane by the axis of its normal, indexed 0, 1, 2 for X, Y, Z.
inline constexpr std::array<PlaneColor, 3> PLANE_COLORS{{
    {"X", "red", {255, 0, 0}},
    {"Y", "orange", {255, 165, 0}},
    {"Z", "lightgreen", {144, 238, 144}},
}};

}  // namespace morcela::support
