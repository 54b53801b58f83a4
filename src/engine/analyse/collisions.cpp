/*
 * Tests the bodies of one analysed model against each other by their vertices and collects the
 * offending points in the result. detect_collisions picks the candidates, discards pairs by
 * bounding box and cavity host, and hands the remaining pairs to a job pool. Each job runs
 * check_collision_pair, which only reads the components, while the calling thread alone writes to
 * the result. Points near a surface are filtered out by distance, so contact and rounding noise
 * are not reported. A failure marks the stage incomplete and keeps what was found before it.
 */
#include "analyse/collisions.hpp"

#include "analyse/bodies.hpp"
#include "core/job_pool.hpp"
#include "core/log.hpp"

#include <vtkImplicitPolyDataDistance.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <exception>
#include <limits>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.collisions"); }

// Flags must be exactly 0 or 1: the output is sized by counting the ones, while the copy below
// takes any non-zero flag, so another value would write past the last row.
PointArray rows_where(const PointArray& points, const std::vector<std::uint8_t>& keep) {
    PointArray out(Eigen::Index(std::count(keep.begin(), keep.end(), std::uint8_t(1))), 3);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        if (keep[std::size_t(i)]) out.row(k++) = points.row(i);
    return out;
}

// The cavity's vertices outside its host, less those within the tolerance of its surface.
std::vector<PointArray> cavity_overflow(const MeshComponent& cavity, const MeshComponent& body) {
    // The inclusion test answers which vertices are inside the host, so its flags are inverted to
    // get the ones outside. An empty list means no finding.
    const auto surface = component_polydata(body);
    auto outside = points_inside(surface, cavity.vertices);
    for (auto& o : outside) o = !o;
    PointArray points = rows_where(cavity.vertices, outside);
    if (points.rows() == 0) return {};
    try {
        // The inclusion test can put a vertex lying on the surface on either side, so the distance
        // decides. It is signed, positive outside: a vertex at 0.0004 mm is dropped as noise, one
        // at 0.02 mm is kept.
        auto distance = vtkSmartPointer<vtkImplicitPolyDataDistance>::New();
        distance->SetInput(surface);
        std::vector<std::uint8_t> keep(std::size_t(points.rows()));
        double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
        std::size_t above = 0;
        for (Eigen::Index i = 0; i < points.rows(); ++i) {
            double p[3] = {points(i, 0), points(i, 1), points(i, 2)};
            const double d = distance->EvaluateFunction(p);
            lo = std::min(lo, d), hi = std::max(hi, d), sum += d;
            above += d > 0;
            keep[std::size_t(i)] = d > CAVITY_OUTSIDE_TOL_MM;
        }
        log().debug("Cavity points outside their body: ", points.rows(), ", distance min ", lo, " max ", hi, " mean ",
                    sum / double(points.rows()), ", above 0: ", above);
        const auto kept = std::count(keep.begin(), keep.end(), std::uint8_t(1));
        if (kept < points.rows())
            log().debug("Dropped ", points.rows() - kept, " cavity point(s) within ", CAVITY_OUTSIDE_TOL_MM,
                        " mm of the body (noise of the inclusion test)");
        // points is replaced only once every distance is known, so an exception above leaves the
        // full unfiltered set and the finding is over-reported rather than lost.
        points = rows_where(points, keep);
    } catch (const std::exception& e) {
        log().warning("Distances of cavity points could not be computed, all are kept: ", e.what());
    }
    if (points.rows() == 0) return {};
    return {std::move(points)};
}

// The points inside the body's surface less those lying on it (within the tolerance): a contact
// is no collision.
PointArray points_within(const MeshComponent& body, vtkPolyData* surface, const PointArray& candidates) {
    // Works in two steps: the inclusion test selects the candidates inside, then the distance to
    // the same surface removes those that only touch it.
    PointArray points = rows_where(candidates, points_inside(surface, candidates));
    if (points.rows() == 0) return points;
    try {
        auto distance = vtkSmartPointer<vtkImplicitPolyDataDistance>::New();
        distance->SetInput(surface);
        std::vector<std::uint8_t> keep(std::size_t(points.rows()));
        for (Eigen::Index i = 0; i < points.rows(); ++i) {
            double p[3] = {points(i, 0), points(i, 1), points(i, 2)};
            // The sign is ignored here, unlike for cavities, because a point counted as inside may
            // measure slightly to either side. At -0.0005 mm it is a contact and goes, at -0.3 mm
            // it stays.
            keep[std::size_t(i)] = std::abs(distance->EvaluateFunction(p)) > CAVITY_OUTSIDE_TOL_MM;
        }
        points = rows_where(points, keep);
    } catch (const std::exception& e) {
        log().warning("Distances of points inside a body could not be computed, all are kept: ", e.what());
    }
    (void)body;
    return points;
}

}  // namespace

// a_index and b_index must be the positions of a and b in result.components, since a cavity's host
// is compared with them. A cavity gives points only against its own host, whichever side of the
// pair it is on. Two plain bodies are tested both ways, giving up to two arrays: a's vertices in
// b, then b's vertices in a.
std::vector<PointArray> check_collision_pair(const MeshComponent& a, const MeshComponent& b, int a_index,
                                             int b_index) {
    if (a.is_cavity && b.is_cavity) return {};
    if (a.is_cavity) return a.host == b_index ? cavity_overflow(a, b) : std::vector<PointArray>{};
    if (b.is_cavity) return b.host == a_index ? cavity_overflow(b, a) : std::vector<PointArray>{};
    std::vector<PointArray> out;
    const auto sa = component_polydata(a);
    const auto sb = component_polydata(b);
    PointArray in_b = points_within(b, sb, a.vertices);
    if (in_b.rows() > 0) out.push_back(std::move(in_b));
    PointArray in_a = points_within(a, sa, b.vertices);
    if (in_a.rows() > 0) out.push_back(std::move(in_a));
    return out;
}

// Points and their count are added to what result already holds; nothing is reset here. Arrays are
// appended in the order the pool hands back results, which need not be the order of the pairs.
void detect_collisions(AnalysisResult& result, const ProgressFn& progress, const CancelFn& cancelled,
                       unsigned workers) {
    try {
        const auto& comps = result.components;
        std::vector<int> cands;
        for (std::size_t i = 0; i < comps.size(); ++i)
            if (!comps[i].is_residue) cands.push_back(int(i));
        if (cands.size() < comps.size())
            log().info("Collision stage: ", comps.size() - cands.size(), " residue(s) left aside");
        // The limit counts candidates after residues are removed: 100 bodies are still checked,
        // 101 set collisions_skipped and end the stage.
        if (cands.size() > std::size_t(COLLISION_MAX_BODIES)) {
            result.collisions_skipped = true;
            log().info("Collision stage skipped: ", cands.size(), " bodies exceeds ", COLLISION_MAX_BODIES);
            return;
        }
        if (cands.size() < 2) return;
        // box runs parallel to cands, not to comps: box[i] belongs to component cands[i].
        std::vector<std::array<double, 6>> box;
        for (auto i : cands) box.push_back(component_box(comps[std::size_t(i)]));
        // A box holds the three minima, then the three maxima. The comparison is strict, so boxes
        // that just touch, such as 0 to 1 and 1 to 2, still go to the full check.
        const auto apart = [](const std::array<double, 6>& p, const std::array<double, 6>& q) {
            for (std::size_t d = 0; d < 3; ++d)
                if (p[d + 3] < q[d] || q[d + 3] < p[d]) return true;
            return false;
        };
        // A cavity is checked only against the body holding it: it is part of that body.
        std::vector<std::pair<int, int>> pairs;
        bool cavities = false;
        for (std::size_t i = 0; i < cands.size(); ++i) {
            const auto& ci = comps[std::size_t(cands[i])];
            cavities |= ci.is_cavity;
            for (std::size_t j = i + 1; j < cands.size(); ++j) {
                const auto& cj = comps[std::size_t(cands[j])];
                if (apart(box[i], box[j])) continue;
                if (ci.is_cavity && cj.is_cavity) continue;
                // host is a component index, so it is compared with cands[j] and not with j; the
                // two differ as soon as a residue has been left out.
                if (ci.is_cavity && ci.host != cands[j]) continue;
                if (cj.is_cavity && cj.host != cands[i]) continue;
                pairs.emplace_back(cands[i], cands[j]);
            }
        }
        if (cavities) log().info("Cavities count as part of their body: only an overflow out of the piece is reported");
        if (pairs.empty()) return;
        core::JobPool<std::vector<PointArray>> pool(workers ? workers : max_workers());
        for (const auto& p : pairs) {
            const int a = p.first, b = p.second;
            // The jobs refer to the components in place, so these must not change or move while
            // the pool lives. The indices are copied because p ends with each turn of the loop.
            pool.submit([&comps, a, b] { return check_collision_pair(comps[std::size_t(a)], comps[std::size_t(b)], a, b); });
        }
        std::size_t done = 0;
        while (done < pairs.size()) {
            // Cancellation is asked before each batch is taken. Findings from earlier batches stay
            // in result next to canceled.
            if (cancelled && cancelled()) {
                result.canceled = true;
                pool.withdraw_pending();
                return;  // the pool waits for the checks running
            }
            for (auto& f : pool.take_finished(std::chrono::milliseconds(200))) {
                // Failed checks count as done too; otherwise the loop would never reach the number
                // of pairs.
                ++done;
                if (f.result) {
                    for (auto& points : *f.result) {
                        result.collision_point_count += points.rows();
                        result.collision_points.push_back(std::move(points));
                    }
                } else {
                    result.collisions_incomplete = true;
                    // The error is rethrown only to reach its message. It is caught on the spot,
                    // so one failed pair does not stop the others.
                    try {
                        std::rethrow_exception(f.error);
                    } catch (const std::exception& e) {
                        log().error("Collision check failed: ", e.what());
                    } catch (...) {
                        log().error("Collision check failed");
                    }
                }
                // This stage covers the last part of the bar, from 92 to 100: with 3 pairs the
                // values are 94, 97 and 100. A single pair reports nothing.
                if (pairs.size() >= 2 && progress)
                    progress({Stage::collisions_done, 92 + int(std::floor(double(done) / double(pairs.size()) * 8)),
                              std::int64_t(done), std::int64_t(pairs.size())});
            }
        }
    } catch (const std::exception& e) {
        result.collisions_incomplete = true;
        log().error("Global collision error: ", e.what());
    }
}

}  // namespace morcela::analyse
