#pragma once

// The arithmetic of the Scale and Rotate body tools: the reading of the Scale fields, the size
// verdict, the output names, the drag snapping and the rotation about a pivot. No display.

#include "core/error.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morcela::geom {

inline constexpr double MODEL_SIZE_WARN_MM = 5000.0;
inline constexpr double MODEL_SIZE_MAX_MM = 25000.0;

// Why a Scale value was refused; axis is 'X', 'Y' or 'Z' where one is named.
enum class ScaleErrorKind {
    NoModel,             // "No model loaded."
    ZeroSize,            // "Axis {axis} has zero size."
    NotANumber,          // "{axis}: not a number: {text}"
    NoValue,             // "Enter at least one value in X, Y or Z."
    UniformNotPositive,  // "Scale factors must be greater than zero."
    AxisNotPositive,     // "Scale factor for {axis} must be greater than zero."
    PercentNotNumber,    // "Scale {axis}: enter a number in percent."
};

struct ScaleError : InputError {
    ScaleError(ScaleErrorKind kind, char axis, std::string text = {});
    ScaleErrorKind kind;
    char axis;
    std::string text;  // the field's text, for NotANumber
};

// A number as typed: blanks removed, a decimal comma read as a point; none when empty,
// unreadable or not finite.
std::optional<double> read_scale_number(std::string_view text);

// One compact field: none when empty or only "mm"; "120%" gives 1.2; "456mm" gives 456 /
// size_axis; anything else is the factor itself. Throws ScaleError.
std::optional<double> parse_one_axis_value(std::string_view text, char axis, double size_axis);

// The three factors of the compact fields for a body of these sizes: one value scales all
// three axes, several leave the missing ones at 1. Throws ScaleError.
std::array<double, 3> parse_scale_fields(const std::array<std::string, 3>& texts, const std::array<double, 3>& sizes);

// A percentage as the full box shows it: two decimals.
std::string format_percent(double pct);

// The factor of one full-box percent field: empty counts 100; while the field still shows
// exact_pct with two decimals, exact_pct itself is used. Throws ScaleError.
double box_factor(std::string_view text, double exact_pct, char axis);

enum class SizeVerdict { Go, Ask, Refuse };
// Up to 5 m, or sizes that are not finite: Go; above 25 m: Refuse; between: Ask.
SizeVerdict model_size_verdict(const std::array<double, 3>& sizes_mm);

// <stem>+Sca<ext> beside the body (".stl" without an extension); none for an empty path.
std::optional<std::filesystem::path> scaled_body_path(const std::filesystem::path& current);

// The stem without a trailing "-O" and digits (upper-case O only); kept whole when that
// would leave nothing.
std::string rotated_base(std::string_view stem);
// The first free <root>/<base>-O<ext>, then -O2, -O3, ...; ext is the current one in lower
// case, ".stl" without one.
std::filesystem::path rotated_body_path(const std::filesystem::path& root, const std::filesystem::path& current);

// A drag value rounded to the step (5 plain, 1 with Ctrl), unchanged with Shift; an exact
// half goes to the even multiple.
double snap_drag(double value, bool ctrl, bool shift, double coarse_step = 5.0);

// Unit quaternions (w, x, y, z) and 4x4 matrices stored row by row.
using Quat = std::array<double, 4>;
using Mat4 = std::array<double, 16>;
using Vec3d = std::array<double, 3>;
Quat quat_from_axis_angle(const Vec3d& axis, double degrees);
Quat quat_multiply(const Quat& a, const Quat& b);
Quat quat_normalize(const Quat& q);
Mat4 quat_to_matrix(const Quat& q);
Vec3d normalize3(const Vec3d& v);
Mat4 mat_multiply(const Mat4& a, const Mat4& b);
Mat4 mat_identity();
// T(c) x R(q) x T(-c) x initial, c in world coordinates: the body turns about c whatever
// initial already holds.
Mat4 rotation_about_pivot(const Mat4& initial, const Vec3d& c, const Quat& q);

}  // namespace morcela::geom
