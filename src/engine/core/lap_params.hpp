#pragma once

// The lip and groove of a lap joint, as the Split, the plane cut and the project file share them.

namespace morcela::core {

inline constexpr double DEFAULT_LAP_D1_MM = 1.0;
inline constexpr double DEFAULT_LAP_WIDTH_MM = 2.0;
inline constexpr double DEFAULT_LAP_HEIGHT_MM = 2.0;
inline constexpr double DEFAULT_LAP_CLEARANCE_MM = 0.15;

// The lip and groove of a lap joint (mm).
struct LapParams {
    // Distance from the model's surface to the lip's outer side.
    double d1_mm = DEFAULT_LAP_D1_MM;
    // Width of the lip.
    double width_mm = DEFAULT_LAP_WIDTH_MM;
    // Height of the lip above the cut face.
    double height_mm = DEFAULT_LAP_HEIGHT_MM;
    // Play added to the groove's width.
    double clearance_mm = DEFAULT_LAP_CLEARANCE_MM;

    // Whether a lip can be made of them: height and width above 0, d1 and clearance not negative.
    bool usable() const {
        return height_mm > 0.0 && width_mm > 0.0 && d1_mm >= 0.0 && clearance_mm >= 0.0;
    }
    bool operator==(const LapParams&) const = default;
};

}  // namespace morcela::core
