#pragma once

// The cutting curve: an interpolating piecewise cubic Bezier curve through the control points,
// with one tangent per point, so the two handles of a point stay aligned and symmetric and the
// curve never has a corner. Pure geometry.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace morcela::spline {

using Vec3 = Eigen::Vector3d;

inline constexpr double CATMULL_FACTOR = 1.0 / 6.0;  // interior tangent factor
inline constexpr double END_FACTOR = 1.0 / 3.0;      // tangent factor at the ends of an open curve
inline constexpr int CLOSE_MIN_POINTS = 4;           // points before a closed-mode curve closes
inline constexpr int SAMPLES_PER_SPAN = 24;
inline constexpr int SIDE_BEFORE = -1;
inline constexpr int SIDE_AFTER = +1;

// Bounds of a curve read from a file. A drawn curve holds tens of points, each shown with its
// handles, and lies within a few metres; such a curve with its polyline takes a few megabytes.
inline constexpr std::size_t MAX_CURVE_POINTS = 1000;
inline constexpr double MAX_COORDINATE_MM = 1e6;  // points, tangents and plane origin, in absolute value
inline constexpr std::uintmax_t MAX_CURVE_FILE_BYTES = 8u << 20;

// The automatic tangents of points: Catmull-Rom inside (and all round when closed), a third of
// the end chord at the ends of an open curve; one zero tangent for a single point.
std::vector<Vec3> catmull_tangents(const std::vector<Vec3>& points, bool closed);

class SplineCurve {
public:
    explicit SplineCurve(bool closed = false) : closed(closed) {}

    std::vector<Vec3> points;
    std::vector<Vec3> tangents;
    bool closed = false;  // the mode flag

    // Effectively closed: the flag is set and there are at least CLOSE_MIN_POINTS points.
    bool is_closed() const { return closed && static_cast<int>(points.size()) >= CLOSE_MIN_POINTS; }
    int size() const { return static_cast<int>(points.size()); }
    int span_count() const;

    SplineCurve copy() const { return *this; }
    // {"points": [[x, y, z]...], "tangents": [...], "closed": bool}
    nlohmann::ordered_json to_dict() const;
    // Missing keys default to an open empty curve; tangents that do not match the points are
    // recomputed (warning). Throws std::invalid_argument on entries that are not 3 numbers.
    static SplineCurve from_dict(const nlohmann::ordered_json& data);

    void append_point(const Vec3& point);
    void remove_last();
    void clear();
    void move_point(int index, const Vec3& position);
    void move_handle(int index, int side, const Vec3& position);
    // Index of the inserted point, -1 for a span index outside the curve.
    int insert_point(int span_index, const Vec3& position);
    bool remove_point(int index);

    Vec3 handle_position(int index, int side) const;
    std::vector<std::pair<int, int>> handles() const;
    Vec3 evaluate_span(int span_index, double u) const;

    struct Samples {
        std::vector<Vec3> points;
        std::vector<int> spans;  // the span each sample comes from
    };
    std::optional<std::vector<Vec3>> sample(int samples_per_span = SAMPLES_PER_SPAN) const;
    std::optional<Samples> sample_with_spans(int samples_per_span = SAMPLES_PER_SPAN) const;
    // Unit outward directions at the start and at the end of the curve.
    std::optional<std::pair<Vec3, Vec3>> end_tangent_directions() const;

private:
    void recompute_tangents() { tangents = catmull_tangents(points, is_closed()); }
};

}  // namespace morcela::spline
