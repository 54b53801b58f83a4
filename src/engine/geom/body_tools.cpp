/*
 * Turns what a user types or drags in the Scale and Rotate tools into factors, names and matrices.
 * Scale text is first stripped of blanks and lowered, then read as a number, and the public
 * parsers throw ScaleError with the axis at fault instead of returning a doubtful factor. Rotation
 * goes from an axis and angle to a quaternion, then to a row-major matrix that acts on column
 * vectors, and finally to a product about a pivot. No state is kept between calls; the disk is
 * touched only when a free name is sought for a rotated body.
 */
#include "geom/body_tools.hpp"

#include "core/text_format.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace morcela::geom {

namespace {

constexpr double PI = 3.14159265358979323846;

// The casts to unsigned char matter: isspace and tolower are undefined for negative char values,
// which accented letters can give. "1 234,5 MM" comes out as "1234.5mm".
std::string lower_without_blanks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out.push_back(c == ',' ? '.' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

char axis_name(std::size_t i) { return static_cast<char>('X' + i); }

}  // namespace

ScaleError::ScaleError(ScaleErrorKind kind_in, char axis_in, std::string text_in)
    : InputError("invalid scale"), kind(kind_in), axis(axis_in), text(std::move(text_in)) {}

// from_chars ignores the locale but refuses a leading plus, so that is removed first. The whole
// text must be consumed: "12abc" stops at 'a' and gives none. It also accepts "inf" and "nan",
// hence the isfinite test.
std::optional<double> read_scale_number(std::string_view text) {
    std::string s = lower_without_blanks(text);
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    if (s.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> parse_one_axis_value(std::string_view text, char axis, double size_axis) {
    const std::string s = lower_without_blanks(text);
    if (s.empty() || s == "mm") return std::nullopt;
    // The error carries the text as typed, not the lowered copy, so that the user recognises it.
    const auto number = [&](std::string_view part) {
        const auto value = read_scale_number(part);
        if (!value) throw ScaleError(ScaleErrorKind::NotANumber, axis, std::string(text));
        return *value;
    };
    if (ends_with(s, "%")) return number(std::string_view(s).substr(0, s.size() - 1)) / 100.0;
    if (ends_with(s, "mm")) {
        // The number is read before the size is tested, so unreadable text on a flat axis is
        // reported as NotANumber, not ZeroSize. With a size of 228, "456mm" gives 456 / 228 = 2.
        const double mm = number(std::string_view(s).substr(0, s.size() - 2));
        if (!(size_axis > 0.0)) throw ScaleError(ScaleErrorKind::ZeroSize, axis);
        return mm / size_axis;
    }
    return number(s);
}

std::array<double, 3> parse_scale_fields(const std::array<std::string, 3>& texts, const std::array<double, 3>& sizes) {
    std::array<std::optional<double>, 3> values;
    int count = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        values[i] = parse_one_axis_value(texts[i], axis_name(i), sizes[i]);
        if (values[i]) ++count;
    }
    // Axis 0 means that the error concerns no single axis.
    if (count == 0) throw ScaleError(ScaleErrorKind::NoValue, 0);
    // A lone value counts for all axes whichever field holds it: only Y = "50%" gives {0.5, 0.5,
    // 0.5}, whereas X = "2" with Z = "50%" gives {2, 1, 0.5}.
    if (count == 1) {
        double f = 0.0;
        for (const auto& v : values)
            if (v) f = *v;
        if (!(f > 0.0)) throw ScaleError(ScaleErrorKind::UniformNotPositive, 0);
        return {f, f, f};
    }
    std::array<double, 3> factors{};
    for (std::size_t i = 0; i < 3; ++i) {
        factors[i] = values[i].value_or(1.0);
        if (!(factors[i] > 0.0)) throw ScaleError(ScaleErrorKind::AxisNotPositive, axis_name(i));
    }
    return factors;
}

std::string format_percent(double pct) {
    char text[64];
    {
        // The inner block ends the life of this object as soon as the number is written, before
        // the string is built.
        const core::ClassicNumbers dot;  // a point whatever the locale
        std::snprintf(text, sizeof text, "%.2f", pct);
    }
    return text;
}

double box_factor(std::string_view text, double exact_pct, char axis) {
    const std::string s = lower_without_blanks(text);
    double pct = 100.0;
    if (!s.empty()) {
        const auto value = read_scale_number(s);
        if (!value) throw ScaleError(ScaleErrorKind::PercentNotNumber, axis);
        // The field shows a rounded value, so reading it back would lose digits. With exact_pct =
        // 33.3333 the field shows "33.33"; left alone it yields 0.333333, while a typed "33.3"
        // yields 0.333. The comparison uses the cleaned text, so "33,33" matches too.
        pct = (s == format_percent(exact_pct)) ? exact_pct : *value;
    }
    if (!(pct > 0.0)) throw ScaleError(ScaleErrorKind::AxisNotPositive, axis);
    return pct / 100.0;
}

SizeVerdict model_size_verdict(const std::array<double, 3>& sizes_mm) {
    // The limits themselves belong to the milder verdict: 5000 mm is Go and 25000 mm is Ask. With
    // a size that is not finite, this maximum is never used.
    const double largest = *std::max_element(sizes_mm.begin(), sizes_mm.end());
    if (std::any_of(sizes_mm.begin(), sizes_mm.end(), [](double v) { return !std::isfinite(v); }))
        return SizeVerdict::Go;
    if (largest <= MODEL_SIZE_WARN_MM) return SizeVerdict::Go;
    return largest > MODEL_SIZE_MAX_MM ? SizeVerdict::Refuse : SizeVerdict::Ask;
}

std::optional<std::filesystem::path> scaled_body_path(const std::filesystem::path& current) {
    if (current.empty()) return std::nullopt;
    std::string stem = current.stem().string();
    if (stem.empty()) stem = current.filename().string();
    std::string ext = current.extension().string();
    if (ext.empty()) ext = ".stl";
    return current.parent_path() / (stem + "+Sca" + ext);
}

std::string rotated_base(std::string_view stem) {
    // Digits are skipped first, then "-O" is looked for just before them: "part-O12" and "part-O"
    // give "part", "part12" stays whole because no "-O" precedes its digits, and "-O3" stays whole
    // because nothing would remain.
    std::size_t end = stem.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    if (end >= 2 && stem[end - 1] == 'O' && stem[end - 2] == '-' && end - 2 > 0) return std::string(stem.substr(0, end - 2));
    return std::string(stem);
}

std::filesystem::path rotated_body_path(const std::filesystem::path& root, const std::filesystem::path& current) {
    std::string ext = current.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext.empty()) ext = ".stl";
    const std::string base = rotated_base(current.stem().string());
    std::filesystem::path target = root / (base + "-O" + ext);
    // Numbering restarts from the base, so turning "Part-O2.STL" tries "Part-O.stl" first, not
    // "Part-O2-O.stl". The name is only looked up; no file is created.
    for (int n = 2; std::filesystem::exists(target); ++n) target = root / (base + "-O" + std::to_string(n) + ext);
    return target;
}

// Shift wins over Ctrl. In the default rounding mode, 12.5 with step 5 is 2.5 steps and goes to
// 10, while 17.5 is 3.5 steps and goes to 20.
double snap_drag(double value, bool ctrl, bool shift, double coarse_step) {
    if (shift) return value;
    const double step = ctrl ? 1.0 : coarse_step;
    return std::nearbyint(value / step) * step;
}

Vec3d normalize3(const Vec3d& v) {
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A zero vector comes back as zero instead of NaN.
    if (n == 0.0) n = 1.0;
    return {v[0] / n, v[1] / n, v[2] / n};
}

// The axis must have length 1 for the result to be a unit quaternion. A turn of 90 degrees about Z
// gives (0.7071, 0, 0, 0.7071).
Quat quat_from_axis_angle(const Vec3d& axis, double degrees) {
    const double half = degrees * PI / 180.0 / 2.0;
    const double s = std::sin(half);
    return {std::cos(half), axis[0] * s, axis[1] * s, axis[2] * s};
}

// The order matters: as a rotation, the product applies b first and then a.
Quat quat_multiply(const Quat& a, const Quat& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

Quat quat_normalize(const Quat& q) {
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (n == 0.0) n = 1.0;
    return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Holds for unit quaternions only; any other length would bring scale or shear into the matrix.
// The 90-degree turn about Z gives a first row of (0, -1, 0, 0), which sends the X axis onto Y.
Mat4 quat_to_matrix(const Quat& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),     0,
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),     0,
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y), 0,
            0,                       0,                       0,                       1};
}

Mat4 mat_identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 mat_multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = sum;
        }
    return out;
}

Mat4 rotation_about_pivot(const Mat4& initial, const Vec3d& c, const Quat& q) {
    Mat4 to = mat_identity(), back = mat_identity();
    for (int i = 0; i < 3; ++i) {
        // Indices 3, 7 and 11 are the translation column of a row-major matrix.
        to[i * 4 + 3] = c[i];
        back[i * 4 + 3] = -c[i];
    }
    // Read from right to left: place the body, bring the pivot to the origin, turn, bring it back.
    // With c = (10, 0, 0) and 90 degrees about Z, the placed point (11, 0, 0) goes to (1, 0, 0),
    // (0, 1, 0) and then (10, 1, 0), while c itself stays put.
    return mat_multiply(mat_multiply(mat_multiply(to, quat_to_matrix(q)), back), initial);
}

}  // namespace morcela::geom
