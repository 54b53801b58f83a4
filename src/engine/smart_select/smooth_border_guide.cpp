/*
 * Turns the border loops of a face selection into smoothed lines on the body's surface. For each
 * loop that passes the closing-link test, smooth_border_preview resamples the raw points by arc
 * length, averages the samples between corners, projects them, limits their drift from the raw
 * border and projects them again. The median edge length of the raw loop sets both the averaging
 * window and the drift limit, so coarse meshes get wider ones. The loops and the closest-point
 * structure are built on demand when the caller passes none.
 */
#include "smart_select/smooth_border_guide.hpp"

#include "core/log.hpp"
#include "geom/kdtree.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace morcela::smart_select {

using Eigen::Vector3d;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smooth_border_guide"); }

// Counts the closing link from the last point back to the first. A loop without points gives 0,
// which callers raise to 1e-6 before using it as a scale.
double median_edge(const PointArray& loop) {
    const Eigen::Index n = loop.rows();
    std::vector<double> len;
    for (Eigen::Index i = 0; i < n; ++i) len.push_back((loop.row((i + 1) % n) - loop.row(i)).norm());
    if (len.empty()) return 0.0;
    const std::size_t m = len.size() / 2;
    // nth_element puts the upper middle value at m and nothing larger before it, so for an even
    // count the lower middle is the maximum of the first half. Lengths 1, 2, 4, 9 give 0.5 * (4 +
    // 2) = 3.
    std::nth_element(len.begin(), len.begin() + std::ptrdiff_t(m), len.end());
    if (len.size() % 2) return len[m];
    const double hi = len[m];
    return 0.5 * (hi + *std::max_element(len.begin(), len.begin() + std::ptrdiff_t(m)));
}

Vector3d to_float(const Vector3d& p) { return Vector3d(double(float(p[0])), double(float(p[1])), double(float(p[2]))); }

}  // namespace

// When the locator finds nothing, the point comes back unmoved with face -1, so callers must
// accept -1 as a cell.
std::pair<Vector3d, FaceId> _project(const BodySurface& body, const Vector3d& p) {
    const auto c = body.locator.closest_point(*body.points, *body.faces, p);
    if (!c) return {p, -1};
    return {c->point, c->face};
}

std::set<int> _open_loop_ids(const FaceArray& faces, const FaceSet& selection,
                             const std::vector<SelectionLoop>& loops) {
    std::set<int> open;
    if (loops.empty()) return open;
    // Counts the selected faces on each undirected edge, with the smaller vertex id first so that
    // both windings meet on one key. A count of 1 marks a selection border.
    std::map<std::pair<int, int>, int> count;
    for (const auto f : selection) {
        if (f < 0 || f >= faces.rows()) continue;
        for (int k = 0; k < 3; ++k) {
            const int a = faces(f, k), b = faces(f, (k + 1) % 3);
            ++count[{std::min(a, b), std::max(a, b)}];
        }
    }
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const auto& v = loops[i].vertex_ids;
        if (v.empty()) {
            open.insert(int(i));
            continue;
        }
        // Only the link from last to first vertex is tested. For ids 5, 9, 7 that is edge (5, 7),
        // which must belong to exactly one selected face.
        const int a = v.back(), b = v.front();
        const auto it = count.find({std::min(a, b), std::max(a, b)});
        if (a == b || it == count.end() || it->second != 1) open.insert(int(i));
    }
    return open;
}

std::optional<Samples> _resample_closed(const PointArray& loop, double step) {
    const Eigen::Index n = loop.rows();
    if (n < 2) return std::nullopt;
    std::vector<double> cum(std::size_t(n) + 1, 0.0);
    for (Eigen::Index i = 0; i < n; ++i)
        cum[std::size_t(i) + 1] = cum[std::size_t(i)] + (loop.row((i + 1) % n) - loop.row(i)).norm();
    const double total = cum.back();
    // Written as a negation so that a NaN length is rejected along with zero.
    if (!(total > 0)) return std::nullopt;
    // The spacing is then total / s, not step itself: a length of 12.4 at step 1 gives 12 samples
    // about 1.033 apart. The end point is left out because it coincides with sample 0.
    const int s = std::max(8, int(std::nearbyint(total / std::max(step, 1e-6))));
    Samples out;
    std::size_t seg = 0;
    for (int j = 0; j < s; ++j) {
        const double t = double(j) * total / s;
        while (seg + 1 < std::size_t(n) && cum[seg + 1] < t) ++seg;
        // t grows with j, so seg moves forward without restarting. Coincident raw points make a
        // zero-length segment, where the interpolation would divide by zero and a is taken as it
        // is.
        const Vector3d a = loop.row(Eigen::Index(seg)).transpose(), b = loop.row(Eigen::Index((seg + 1) % std::size_t(n))).transpose();
        const double len = cum[seg + 1] - cum[seg];
        out.push_back(len > 0 ? Vector3d(a + (t - cum[seg]) / len * (b - a)) : a);
    }
    return out;
}

GuideLine _smooth_centered(const Samples& p, const BodySurface& body, const PointArray& raw, double med,
                           double step) {
    const int s = int(p.size());
    GuideLine g;
    if (s == 0) return g;
    const int half = std::max(0, (s - 1) / 2);
    // Half window in samples: a median edge of 2 at step 1 gives k = 6, or 13 samples. The cap at
    // half keeps the window from covering a sample twice on a short loop.
    const int k = std::clamp(int(std::nearbyint(WINDOW_FACTOR * std::max(med, 1e-6) / std::max(step, 1e-6))), 1,
                             std::max(1, half));
    const int c = std::max(2, std::min(int(std::nearbyint(CORNER_SPAN_MM / std::max(step, 1e-6))), half));
    auto at = [&](int i) -> const Vector3d& { return p[std::size_t(((i % s) + s) % s)]; };
    std::vector<double> angle(std::size_t(s), 0.0);
    const double cos_anchor = std::cos(CORNER_ANGLE_DEG * M_PI / 180.0);
    for (int i = 0; i < s; ++i) {
        // The turn is measured over chords of c samples on both sides, which damps the zigzag of
        // single mesh edges. A straight run gives 0 degrees, and a chord of almost no length
        // counts as straight.
        const Vector3d in = at(i) - at(i - c), out = at(i + c) - at(i);
        double cosv = 1.0;
        if (in.norm() >= 1e-9 && out.norm() >= 1e-9) cosv = std::clamp(in.dot(out) / (in.norm() * out.norm()), -1.0, 1.0);
        angle[std::size_t(i)] = std::acos(cosv) * 180.0 / M_PI;
        if (cosv < cos_anchor) g.anchors.push_back(i);
    }
    for (int i = 0; i < s; ++i) {
        // Candidates are local maxima of the turn angle and do not affect the smoothing; the
        // anchors found above do.
        const double a = angle[std::size_t(i)];
        if (a >= CORNER_LOG_FLOOR_DEG && a >= angle[std::size_t((i + s - 1) % s)] && a >= angle[std::size_t((i + 1) % s)])
            g.candidates.push_back({i, a, p[std::size_t(i)]});
    }
    Samples q = p;
    if (g.anchors.empty()) {
        // Running sum over the cyclic sequence.
        Vector3d sum = Vector3d::Zero();
        for (int j = -k; j <= k; ++j) sum += at(j);
        for (int i = 0; i < s; ++i) {
            q[std::size_t(i)] = sum / double(2 * k + 1);
            // Slides the window from i-k..i+k to i+1-k..i+1+k. It reads from p, not q, so averages
            // already written do not feed into later ones.
            sum += at(i + k + 1) - at(i - k);
        }
    } else {
        const int na = int(g.anchors.size());
        for (int a = 0; a < na; ++a) {
            const int first = g.anchors[std::size_t(a)];
            const int second = g.anchors[std::size_t((a + 1) % na)];
            // Number of samples strictly between two anchors. With s = 20, the arc from 17 to 3
            // gives -15, then 5: samples 18, 19, 0, 1, 2. A lone anchor is both ends of its arc,
            // leaving s - 1.
            int m = second - first - 1;
            if (na == 1) m = s - 1;
            else if (m < 0) m += s;
            if (m <= 0) continue;
            // Arc positions 0..m+1; prefix sums for the windows.
            std::vector<Vector3d> pre(std::size_t(m) + 3, Vector3d::Zero());
            for (int t = 0; t <= m + 1; ++t) pre[std::size_t(t) + 1] = pre[std::size_t(t)] + at(first + t);
            for (int j = 0; j < m; ++j) {
                // The window shrinks towards the anchors so that it stays centred and does not
                // reach past a corner. With m = 5 and k = 3 the half widths are 1, 2, 3, 2, 1. The
                // anchors themselves are not averaged.
                const int h = std::min({k, j + 1, m - j});
                const int lo = j + 1 - h, hi = j + 1 + h;
                q[std::size_t(((first + j + 1) % s + s) % s)] = (pre[std::size_t(hi) + 1] - pre[std::size_t(lo)]) / double(hi - lo + 1);
            }
        }
    }
    // Averaging cuts across curved areas and leaves the surface, so the points are laid back
    // before their drift is measured.
    for (auto& x : q) x = _project(body, x).first;
    const double D = MAX_DEV_FACTOR * std::max(med, 1e-6);
    if (raw.rows() > 0) {
        const geom::KdTree tree{Eigen::MatrixX3d(raw)};
        for (auto& x : q) {
            // Distance is taken to the nearest raw vertex, not to the raw edges. With D = 3, a
            // point 6 away is moved halfway back along the straight line to that vertex.
            const auto h = tree.nearest(x);
            if (h.distance > D) {
                const Vector3d v = raw.row(h.index).transpose();
                x = v + (x - v) * (D / h.distance);
            }
        }
    }
    g.points.reserve(q.size());
    for (const auto& x : q) {
        // The pull-back is a straight move that can leave the surface, hence a second projection,
        // which also supplies the face recorded for the point.
        const auto [pt, face] = _project(body, x);
        g.points.push_back(to_float(pt));
        g.cells.push_back(face);
    }
    return g;
}

std::optional<std::vector<Samples>> smooth_border_preview(const PointArray& points, const FaceArray& faces,
                                                          const FaceSet& selection, std::optional<double> step_mm,
                                                          const std::vector<SelectionLoop>* loops_in,
                                                          const BodySurface* body_in) {
    const auto start = std::chrono::steady_clock::now();
    const double step = step_mm && *step_mm > 0 ? *step_mm : STEP_MM;
    if (selection.empty() || faces.rows() == 0) return std::nullopt;
    std::vector<SelectionLoop> own_loops;
    if (!loops_in) {
        own_loops = _selection_loops(points, faces, selection);
        loops_in = &own_loops;
    }
    if (loops_in->empty()) return std::nullopt;
    std::optional<BodySurface> own_body;
    if (!body_in) {
        // BodySurface keeps pointers to points and faces, so both must outlive it; here it lives
        // no longer than the call.
        own_body.emplace(points, faces);
        body_in = &*own_body;
    }
    const std::set<int> open = _open_loop_ids(faces, selection, *loops_in);
    std::vector<Samples> lines;
    for (std::size_t i = 0; i < loops_in->size(); ++i) {
        if (open.count(int(i))) {
            logger().warning("border loop ", i, " is open: no guide line");
            continue;
        }
        const PointArray& raw = (*loops_in)[i].points;
        const auto samples = _resample_closed(raw, step);
        // Skipped loops leave no placeholder, so an index into the result is not a loop index.
        if (!samples) continue;
        lines.push_back(_smooth_centered(*samples, *body_in, raw, median_edge(raw), step).points);
    }
    logger().debug("guide lines: ", lines.size(), " in ",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    if (lines.empty()) return std::nullopt;
    return lines;
}

MedianPlane _plane_median_and_normal(const Eigen::MatrixX3d& pts) {
    MedianPlane m;
    m.centre = pts.colwise().mean().transpose();
    const Eigen::MatrixX3d q = pts.rowwise() - m.centre.transpose();
    // Singular values come in decreasing order, so the third column is the direction of least
    // spread. The full V supplies that column even for fewer than three points. The sign of each
    // axis is arbitrary.
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(q, Eigen::ComputeFullV);
    m.axis_u = svd.matrixV().col(0);
    m.axis_v = svd.matrixV().col(1);
    m.normal = svd.matrixV().col(2);
    return m;
}

}  // namespace morcela::smart_select
