#pragma once

#include <array>

// Sizes and colours of the transform gizmo. Lengths are in the gizmo's local units,
// which become millimetres once the screen-constant scale is applied; colours are RGB 0..1.
namespace morcela::cut_by_plane {

using Rgb = std::array<double, 3>;

struct AxisColors {
    Rgb X{0.655, 0.157, 0.106};
    Rgb Y{0.894, 0.694, 0.043};
    Rgb Z{0.486, 0.733, 0.329};
    // Colour of axis 0, 1 or 2.
    constexpr const Rgb& operator[](int axis) const { return axis == 0 ? X : axis == 1 ? Y : Z; }
};
inline constexpr AxisColors AXIS_COLORS{};

inline constexpr Rgb CENTER_SPHERE_COLOR{0.0, 0.5, 1.0};
inline constexpr double CENTER_SPHERE_RADIUS = 0.15;

inline constexpr double ARROW_LENGTH = 1.8;         // the unit arrow is scaled uniformly by it
inline constexpr double ARROW_SHAFT_RADIUS = 0.036;  // relative to the unit arrow
inline constexpr double ARROW_TIP_RADIUS = 0.07;
inline constexpr double ARROW_TIP_LENGTH = 0.25;

inline constexpr double ARC_RADIUS = 1.2;
inline constexpr double ARC_TUBE_RADIUS = 0.06;
inline constexpr int ARC_SEGMENTS = 32;  // points along a ring
inline constexpr double ARC_START_DEG = 0.0;
inline constexpr double ARC_END_DEG = 90.0;

inline constexpr int GIZMO_SCREEN_SIZE_PX = 38;
inline constexpr double GIZMO_GLOBAL_SCALE_FACTOR = 0.65;
inline constexpr double GIZMO_HOVER_SCALE = 1.04;

}  // namespace morcela::cut_by_plane
