/*
 * Turns a camera view or a drawn curve into the geometry a cut needs. The view gives an
 * orthonormal plane centred on the body's bounds. An open curve is sampled and run straight on at
 * both ends until it leaves the cut rectangle of that plane; the result also carries a copy
 * flattened through the body's centre, a normal and a depth, in the form the grid mesher takes. A
 * closed curve becomes a loop of samples, each moved onto the skin where that succeeds. Nothing is
 * kept between calls, and unusable input mostly comes back as nullopt.
 */
#include "spline/open_sheet.hpp"

#include "core/log.hpp"
#include "spline/cut_engine.hpp"
#include "spline/patch_surface.hpp"
#include "spline/skin_projection.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.open_sheet"); }

// The three low bits of i choose min or max for x, y and z: i = 5 (binary 101) gives xmax, ymin,
// zmax.
std::array<Vec3, 8> corners(const Bounds& b) {
    std::array<Vec3, 8> out;
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = Vec3(b[std::size_t(i & 1)], b[std::size_t(2 + ((i >> 1) & 1))], b[std::size_t(4 + ((i >> 2) & 1))]);
    return out;
}

Vec3 centre(const Bounds& b) { return Vec3((b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2); }

double diagonal(const Bounds& b) { return Vec3(b[1] - b[0], b[3] - b[2], b[5] - b[4]).norm(); }

}  // namespace

std::optional<CreationPlane> creation_plane_from_view(const Vec3& position, const Vec3& focal, const Vec3& view_up,
                                                      const Bounds& bounds) {
    Vec3 normal = focal - position;
    // Written as a negated comparison so that a NaN length is refused as well as a zero one.
    if (!(normal.norm() > 0.0)) {
        logger().warning("Spline: degenerate view axis, plane not built");
        return std::nullopt;
    }
    normal.normalize();
    Vec3 v = view_up - view_up.dot(normal) * normal;
    if (!(v.norm() > 1e-9)) {
        Vec3 fallback = Vec3::UnitZ();
        // Beyond 0.9 the view runs within about 26 degrees of Z, so Y takes over; its component
        // along the normal is then at most about 0.44, which leaves a projection long enough to
        // normalize.
        if (std::abs(fallback.dot(normal)) > 0.9) fallback = Vec3::UnitY();
        v = fallback - fallback.dot(normal) * normal;
        logger().info("Spline: view-up collinear with the view, fallback axis used");
    }
    v.normalize();
    CreationPlane plane;
    plane.normal = normal;
    plane.v = v;
    plane.u = normal.cross(v);
    plane.origin = centre(bounds);
    return plane;
}

double exit_length(const Vec3& p, const Vec3& d, const CreationPlane& plane, const Bounds& bounds) {
    const CutRectangle rect = cut_rectangle(bounds, plane);
    const Eigen::Vector2d start = plane.to_plane(p);
    const Eigen::Vector2d step(d.dot(plane.u), d.dot(plane.v));
    double best = std::numeric_limits<double>::infinity();
    // Each in-plane axis gives the distance to the side the ray is heading for, and the nearer one
    // wins. With centre 0, half 10, start 4 and step 0.5, that axis gives (10 - 4) / 0.5 = 12.
    for (int k = 0; k < 2; ++k) {
        if (std::abs(step[k]) <= 1e-12) continue;
        const double bound = step[k] > 0 ? rect.center[k] + rect.half[k] : rect.center[k] - rect.half[k];
        best = std::min(best, (bound - start[k]) / step[k]);
    }
    if (!std::isfinite(best)) {
        logger().info("Spline: end direction parallel to the rectangle");
        return 0.0;
    }
    // A start already past the side it heads for gives a negative distance, which would pull the
    // curve's end backwards.
    return std::max(0.0, best);
}

double model_size(const Bounds& b) { return std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4], 1e-6}); }

std::optional<OpenSheet> extend_open_curve(const SplineCurve& curve, const CreationPlane& plane, const Bounds& bounds) {
    const auto samples = curve.sample(SAMPLES_PER_SPAN);
    const auto ends = curve.end_tangent_directions();
    if (!samples || samples->empty() || !ends) return std::nullopt;
    const double margin = diagonal(bounds) * (1.0 + SURFACE_MARGIN) * SURFACE_END_MARGIN_RATIO;
    const Vec3& first = samples->front();
    const Vec3& last = samples->back();
    // Both tangents are added with a plus sign below, so each has to point away from the curve at
    // its own end.
    const double start_len = exit_length(first, ends->first, plane, bounds) + margin;
    const double end_len = exit_length(last, ends->second, plane, bounds) + margin;
    OpenSheet sheet;
    sheet.line.reserve(samples->size() + 2);
    sheet.line.push_back(first + ends->first * start_len);
    sheet.line.insert(sheet.line.end(), samples->begin(), samples->end());
    sheet.line.push_back(last + ends->second * end_len);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // A box reaches its extremes along any direction at its corners, so eight projections give the
    // exact extent.
    for (const Vec3& c : corners(bounds)) {
        const double t = c.dot(plane.normal);
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    sheet.depth = (hi - lo) * (1.0 + SURFACE_MARGIN);
    if (!(sheet.depth > 0.0)) {
        logger().warning("Spline: zero sheet depth");
        return std::nullopt;
    }
    sheet.normal = plane.normal;
    const Vec3 c = centre(bounds);
    sheet.slid.reserve(sheet.line.size());
    // Removes only the offset along the unit normal; the in-plane position stays. Centred there,
    // the sheet reaches 0.6 of the extent to each side, where the body needs 0.5.
    for (const Vec3& p : sheet.line) sheet.slid.push_back(p - plane.normal * (p - c).dot(plane.normal));
    return sheet;
}

int surface_row_count(const std::vector<Vec3>& polyline, double depth) {
    std::vector<double> lengths;
    for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
        const double l = (polyline[i + 1] - polyline[i]).norm();
        if (l > 0.0) lengths.push_back(l);
    }
    if (lengths.empty()) return 1;
    std::sort(lengths.begin(), lengths.end());
    const std::size_t n = lengths.size();
    // Median of the non-zero segments, so the two long end extensions hardly affect it. Depth 120
    // with median 2 gives ceil(120 / 30) = 4 rows.
    const double width = n % 2 ? lengths[n / 2] : (lengths[n / 2 - 1] + lengths[n / 2]) / 2.0;
    if (!(width > 0.0)) return 1;
    const double rows = std::ceil(depth / (SURFACE_MAX_ASPECT * width));
    // Clamped while still a double, so a huge ratio cannot overflow the conversion to int.
    return int(std::clamp(rows, 1.0, double(SURFACE_MAX_ROWS)));
}

vtkSmartPointer<vtkPolyData> build_surface_mesh(const std::vector<Vec3>& polyline, const Vec3& normal, double depth,
                                                std::optional<int> rows_wanted) {
    const int rows = std::max(1, rows_wanted.value_or(surface_row_count(polyline, depth)));
    const auto columns = vtkIdType(polyline.size());
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints((rows + 1) * columns);
    const Vec3 step = normal * (depth / rows);
    for (int r = 0; r <= rows; ++r)
        for (vtkIdType c = 0; c < columns; ++c) {
            // Rows run from half a depth below the polyline to half above: depth 12 in 4 rows
            // gives offsets -6, -3, 0, 3, 6.
            const Vec3 p = polyline[std::size_t(c)] - normal * (depth / 2.0) + double(r) * step;
            points->SetPoint(r * columns + c, p.data());
        }
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    for (int r = 0; r < rows; ++r)
        for (vtkIdType c = 0; c + 1 < columns; ++c) {
            // Both triangles share the diagonal a-e and wind the same way, which keeps the sheet's
            // orientation uniform.
            const vtkIdType a = r * columns + c, b = a + 1, e = (r + 1) * columns + c + 1, f = (r + 1) * columns + c;
            const vtkIdType t1[3] = {a, b, e}, t2[3] = {a, e, f};
            cells->InsertNextCell(3, t1);
            cells->InsertNextCell(3, t2);
        }
    auto sheet = vtkSmartPointer<vtkPolyData>::New();
    sheet->SetPoints(points);
    sheet->SetPolys(cells);
    logger().debug("Spline: sheet of ", columns, " columns, ", rows, " rows, ", cells->GetNumberOfCells(), " triangles");
    return sheet;
}

std::optional<Eigen::MatrixX3d> closed_loop_points(const SplineCurve& curve, const Skin* skin) {
    if (!curve.is_closed()) return std::nullopt;
    auto samples = curve.sample(PATCH_SAMPLES_PER_SPAN);
    if (!samples || samples->size() < 4) return std::nullopt;
    // The loop closes implicitly from last row to first, so a repeated closing sample would add a
    // side of zero length.
    if (samples->size() > 1 && samples->back() == samples->front()) samples->pop_back();
    if (samples->size() < 3) return std::nullopt;
    Eigen::MatrixX3d loop(Eigen::Index(samples->size()), 3);
    double largest = 0.0;
    long laid = 0;
    for (std::size_t i = 0; i < samples->size(); ++i) {
        Vec3 p = (*samples)[i];
        if (skin && !skin->empty()) {
            if (const auto q = project_point_on_skin(*skin, p)) {
                largest = std::max(largest, (*q - p).norm());
                p = *q;
                ++laid;
            } else {
                logger().warning("Spline: sheet border point cannot be projected onto the skin, kept as is: (",
                                 std::round(p.x() * 1000) / 1000, ", ", std::round(p.y() * 1000) / 1000, ", ",
                                 std::round(p.z() * 1000) / 1000, ")");
            }
        }
        loop.row(Eigen::Index(i)) = p.transpose();
    }
    if (skin && !skin->empty())
        logger().info("Spline: ", laid, " border point(s) projected onto the skin, max displacement ", largest, " mm");
    return loop;
}

}  // namespace morcela::spline
