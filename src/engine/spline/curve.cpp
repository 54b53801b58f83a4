/*
 * Edits and evaluates a piecewise cubic Bezier curve held as two parallel lists, one tangent per
 * control point. A tangent is the offset from its point to the handle after it, and the handle
 * before it is the mirror image, so a span takes its two inner control points from the tangents at
 * its ends. Appending a point or removing the last one rebuilds the whole tangent list, while the
 * edits by index leave the tangents of the other points as they are. Sampling walks the spans in
 * order through evaluate_span.
 */
#include "spline/curve.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.curve"); }

// A missing or null key gives an empty list, while a malformed one throws, so from_dict can fill
// in absent data and still refuse broken data.
std::vector<Vec3> read_vectors(const nlohmann::ordered_json& data, const char* key) {
    std::vector<Vec3> out;
    if (!data.contains(key) || data[key].is_null()) return out;
    const auto& list = data[key];
    if (!list.is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not a list");
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_array() || item.size() != 3)
            throw std::invalid_argument(std::string("an entry of \"") + key + "\" is not three numbers");
        Vec3 v;
        for (int k = 0; k < 3; ++k) {
            if (!item[std::size_t(k)].is_number())
                throw std::invalid_argument(std::string("an entry of \"") + key + "\" is not three numbers");
            v[k] = item[std::size_t(k)].get<double>();
        }
        out.push_back(v);
    }
    return out;
}

nlohmann::ordered_json write_vectors(const std::vector<Vec3>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& v : list) out.push_back({v.x(), v.y(), v.z()});
    return out;
}

}  // namespace

// A Bezier handle is a third of the derivative and the Catmull-Rom derivative is half the chord
// between the neighbours, hence the sixth. For an open curve at x = 0, 6, 12 the middle tangent is
// 12 / 6 = 2 and each end tangent 6 / 3 = 2, so even spacing gives even handles.
std::vector<Vec3> catmull_tangents(const std::vector<Vec3>& points, bool closed) {
    const int n = static_cast<int>(points.size());
    std::vector<Vec3> t(std::size_t(n), Vec3::Zero());
    if (n < 2) return t;
    if (closed) {
        // Adding n before the modulo keeps the previous index from going negative: with n = 4 the
        // neighbour before point 0 is (0 - 1 + 4) % 4 = 3.
        for (int i = 0; i < n; ++i)
            t[std::size_t(i)] = (points[std::size_t((i + 1) % n)] - points[std::size_t((i - 1 + n) % n)]) * CATMULL_FACTOR;
        return t;
    }
    // With two points both ends get a third of the same chord and the loop below does not run, so
    // the span is a straight line.
    t[0] = (points[1] - points[0]) * END_FACTOR;
    t[std::size_t(n - 1)] = (points[std::size_t(n - 1)] - points[std::size_t(n - 2)]) * END_FACTOR;
    for (int i = 1; i + 1 < n; ++i)
        t[std::size_t(i)] = (points[std::size_t(i + 1)] - points[std::size_t(i - 1)]) * CATMULL_FACTOR;
    return t;
}

// Closing adds the span from the last point back to the first: four points make 4 spans closed and
// 3 open. Three points with the flag set still count as open, with 2 spans.
int SplineCurve::span_count() const {
    const int n = size();
    if (n == 0) return 0;
    return is_closed() ? n : n - 1;
}

nlohmann::ordered_json SplineCurve::to_dict() const {
    nlohmann::ordered_json d;
    d["points"] = write_vectors(points);
    d["tangents"] = write_vectors(tangents);
    d["closed"] = closed;
    return d;
}

SplineCurve SplineCurve::from_dict(const nlohmann::ordered_json& data) {
    SplineCurve c;
    if (!data.is_object()) throw std::invalid_argument("a curve is not an object");
    if (data.contains("closed") && !data["closed"].is_null()) {
        if (!data["closed"].is_boolean()) throw std::invalid_argument("\"closed\" is not a boolean");
        c.closed = data["closed"].get<bool>();
    }
    c.points = read_vectors(data, "points");
    c.tangents = read_vectors(data, "tangents");
    // The other methods index both lists with the same number, so the sizes must agree. The closed
    // flag is read beforehand because the recomputation depends on it.
    if (c.tangents.size() != c.points.size()) {
        logger().warning("Curve: ", c.tangents.size(), " tangent(s) for ", c.points.size(),
                         " point(s), tangents recomputed");
        c.recompute_tangents();
    }
    return c;
}

// The fourth point of a closed-mode curve turns the two ends into interior points, so the tangents
// are rebuilt as a whole; handles set by hand are replaced too.
void SplineCurve::append_point(const Vec3& point) {
    points.push_back(point);
    recompute_tangents();
}

void SplineCurve::remove_last() {
    if (points.empty()) return;
    points.pop_back();
    recompute_tangents();
}

void SplineCurve::clear() {
    points.clear();
    tangents.clear();
}

void SplineCurve::move_point(int index, const Vec3& position) {
    if (index < 0 || index >= size()) {
        logger().warning("Curve: no point ", index, " to move (", size(), " points)");
        return;
    }
    // The tangent is an offset, so both handles travel with the point unchanged.
    points[std::size_t(index)] = position;
}

void SplineCurve::move_handle(int index, int side, const Vec3& position) {
    if (index < 0 || index >= size()) {
        logger().warning("Curve: no point ", index, " for a handle (", size(), " points)");
        return;
    }
    const Vec3 d = position - points[std::size_t(index)];
    // Both handles share one vector, so the side before is stored negated. With the point at x =
    // 10, dragging that handle to 7 gives d = -3 and a tangent of +3, which puts the other handle
    // at 13.
    tangents[std::size_t(index)] = side == SIDE_AFTER ? d : Vec3(-d);
}

int SplineCurve::insert_point(int span_index, const Vec3& position) {
    const int spans = span_count();
    if (span_index < 0 || span_index >= spans) {
        logger().warning("Curve: no span ", span_index, " to insert into (", spans, " spans)");
        return -1;
    }
    const int k = span_index + 1;
    points.insert(points.begin() + k, position);
    const int m = size();
    // The modulo serves the closing span: inserting into span 3 of a closed four-point curve gives
    // k = 4 and m = 5, so the neighbours are points 3 and 0.
    const Vec3 t = (points[std::size_t((k + 1) % m)] - points[std::size_t(k - 1)]) * CATMULL_FACTOR;
    tangents.insert(tangents.begin() + k, t);
    return k;
}

bool SplineCurve::remove_point(int index) {
    if (index < 0 || index >= size()) return false;
    if (size() <= 2) {
        logger().info("Curve: a curve keeps at least two points");
        return false;
    }
    // Both lists lose the same index to stay parallel. Going from four points to three opens a
    // closed-mode curve, since is_closed depends on the count.
    points.erase(points.begin() + index);
    tangents.erase(tangents.begin() + index);
    return true;
}

Vec3 SplineCurve::handle_position(int index, int side) const {
    const Vec3& p = points.at(std::size_t(index));
    const Vec3& t = tangents.at(std::size_t(index));
    return side == SIDE_AFTER ? Vec3(p + t) : Vec3(p - t);
}

std::vector<std::pair<int, int>> SplineCurve::handles() const {
    std::vector<std::pair<int, int>> out;
    const int n = size();
    if (n < 2) return out;
    if (is_closed()) {
        for (int i = 0; i < n; ++i) {
            out.emplace_back(i, SIDE_BEFORE);
            out.emplace_back(i, SIDE_AFTER);
        }
        return out;
    }
    // An open curve lists only the outward handle at each end, the mirror image of the inner one
    // that shapes the span.
    out.emplace_back(0, SIDE_BEFORE);
    for (int i = 1; i + 1 < n; ++i) {
        out.emplace_back(i, SIDE_BEFORE);
        out.emplace_back(i, SIDE_AFTER);
    }
    out.emplace_back(n - 1, SIDE_AFTER);
    return out;
}

Vec3 SplineCurve::evaluate_span(int span_index, double u) const {
    const int n = size();
    const Vec3& p0 = points.at(std::size_t(span_index));
    const Vec3& p1 = points.at(std::size_t((span_index + 1) % n));
    if (u == 0.0) return p0;  // the ends are the control points, bit for bit (also -0.0)
    if (u == 1.0) return p1;
    const Vec3 c0 = p0 + tangents[std::size_t(span_index)];
    const Vec3 c1 = p1 - tangents[std::size_t((span_index + 1) % n)];
    const double v = 1.0 - u;
    return v * v * v * p0 + 3.0 * v * v * u * c0 + 3.0 * v * u * u * c1 + u * u * u * p1;
}

std::optional<SplineCurve::Samples> SplineCurve::sample_with_spans(int samples_per_span) const {
    if (size() < 2) return std::nullopt;
    const int steps = std::max(2, samples_per_span);
    Samples s;
    const int spans = span_count();
    s.points.reserve(std::size_t(1 + spans * steps));
    s.spans.reserve(s.points.capacity());
    for (int i = 0; i < spans; ++i) {
        // Later spans skip k = 0 because the span before already gave the shared point: 3 spans of
        // 24 steps make 73 samples, not 75. On a closed curve the last sample repeats the first
        // point.
        for (int k = i == 0 ? 0 : 1; k <= steps; ++k) {
            s.points.push_back(evaluate_span(i, static_cast<double>(k) / steps));
            s.spans.push_back(i);
        }
    }
    return s;
}

std::optional<std::vector<Vec3>> SplineCurve::sample(int samples_per_span) const {
    auto s = sample_with_spans(samples_per_span);
    if (!s) return std::nullopt;
    return std::move(s->points);
}

std::optional<std::pair<Vec3, Vec3>> SplineCurve::end_tangent_directions() const {
    const int n = size();
    if (n < 2) return std::nullopt;
    // The first tangent points into the curve, so it is negated to point outward. A tangent too
    // short to give a direction is replaced below by the chord to the neighbouring point.
    Vec3 start = -tangents[0];
    Vec3 end = tangents[std::size_t(n - 1)];
    if (start.norm() <= 1e-12) start = points[0] - points[1];
    if (end.norm() <= 1e-12) end = points[std::size_t(n - 1)] - points[std::size_t(n - 2)];
    if (start.norm() <= 1e-12 || end.norm() <= 1e-12) {
        logger().warning("Curve: an end direction is degenerate");
        return std::nullopt;
    }
    return std::make_pair(Vec3(start.normalized()), Vec3(end.normalized()));
}

}  // namespace morcela::spline
