/*
 * Answers closest-point and box queries on a triangle mesh through a uniform grid. Building files
 * each face once, under the cell of its centroid, unless it reaches further from there than the
 * smallest cell side; such faces go to a separate list that every query scans in full. Because a
 * filed face stays within that reach of its centroid, queries can bound which cells matter. The
 * grid holds face ids only: queries read the coordinates from the arrays they are given, which
 * must have as many faces as at build time. A face whose corners change later has to be reported
 * so that it joins the separate list.
 */
#include "smart_select/face_locator.hpp"

#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 15;
// Aims at about eight faces per cell over the bounding volume: 8000 faces ask for 1000 cells.
constexpr double kCellsPerFace = 0.125;
// Caps the grid at 1024^3 = 2^30 cells, so a cell index fits 32 bits and cannot equal the kApart
// marker used while building.
constexpr int kMaxDim = 1024;

struct Box {
    Eigen::Vector3d lo, hi;
};

Box face_box(const PointArray& points, const FaceArray& faces, Eigen::Index f) {
    const Eigen::Vector3d a = points.row(faces(f, 0)), b = points.row(faces(f, 1)), c = points.row(faces(f, 2));
    return {a.cwiseMin(b).cwiseMin(c), a.cwiseMax(b).cwiseMax(c)};
}

}  // namespace

// Each range grows its own box and the boxes are merged afterwards, so no locking is needed.
// Without points the result stays inverted, lo at +infinity and hi at -infinity.
std::pair<Eigen::Vector3d, Eigen::Vector3d> point_bounds(const PointArray& points) {
    const unsigned ranges = core::parallel_range_count(std::size_t(points.rows()), kGrain);
    std::vector<Box> parts(ranges, Box{Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()),
                                       Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity())});
    core::parallel_ranges(std::size_t(points.rows()), kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        Box& box = parts[w];
        for (auto i = Eigen::Index(b); i < Eigen::Index(e); ++i) {
            box.lo = box.lo.cwiseMin(points.row(i).transpose());
            box.hi = box.hi.cwiseMax(points.row(i).transpose());
        }
    });
    Box all{Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()),
            Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity())};
    for (const Box& box : parts) all.lo = all.lo.cwiseMin(box.lo), all.hi = all.hi.cwiseMax(box.hi);
    return {all.lo, all.hi};
}

// Tests the corner and edge regions first and returns from the first that holds p; what is left
// projects inside the triangle. The dot products d1 to d6 of ab and ac with the vectors from each
// corner to p are shared by all the tests.
Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                          const Eigen::Vector3d& c) {
    // Voronoi regions of the triangle, as in Ericson's Real-Time Collision Detection.
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // d1 - d3 equals |ab|^2, so the quotient is the fraction along ab. With a = (0,0,0), b =
    // (4,0,0), c = (0,4,0) and p = (1,-2,0), d1 = 4, d3 = -12 and vc = -128, which gives 4 / 16 of
    // ab, the point (1,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + d1 / (d1 - d3) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    const double denom = va + vb + vc;
    if (denom == 0) return a;  // no area: a corner will do
    // va, vb and vc are proportional to the barycentric weights of a, b and c; dividing by their
    // sum normalises them.
    return a + ab * (vb / denom) + ac * (vc / denom);
}

FaceLocator::FaceLocator(const PointArray& points, const FaceArray& faces) : faces_(std::size_t(faces.rows())) {
    cell_begin_.assign(2, 0);
    if (faces_ > 0) build(points, faces, nullptr, point_bounds(points));
}

// Takes centroids and bounds already computed by the caller, which saves both passes over the
// mesh. The bounds are used as given and should enclose the points.
FaceLocator::FaceLocator(const PointArray& points, const FaceArray& faces, const PointArray& centroids,
                         const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bounds)
    : faces_(std::size_t(faces.rows())) {
    cell_begin_.assign(2, 0);
    if (centroids.rows() != faces.rows()) throw std::invalid_argument("FaceLocator: one centroid per face expected");
    if (faces_ > 0) build(points, faces, &centroids, bounds);
}

void FaceLocator::build(const PointArray& points, const FaceArray& faces, const PointArray* centroids,
                        const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bounds) {
    const auto& [lo, hi] = bounds;
    Eigen::Vector3d extent = hi - lo;
    // Gives a flat mesh some thickness, so that the volume and the cell sides below are not zero:
    // a 100 x 100 x 0 sheet is treated as 0.1 thick.
    const double floor = std::max(extent.maxCoeff() * 1e-3, 1e-9);
    extent = extent.cwiseMax(floor);
    const double target = std::max(1.0, kCellsPerFace * double(faces_));
    // Side of a cubic cell that would yield the target count: a cube of side 10 with 8000 faces
    // has target 1000, side 1 and 10 cells per axis.
    const double side = std::cbrt(extent.prod() / target);
    for (int k = 0; k < 3; ++k) dims_[std::size_t(k)] = std::clamp(int(std::ceil(extent[k] / side)), 1, kMaxDim);
    origin_ = lo;
    // Rounding up and clamping changed the cell counts, so the real cell size is derived again per
    // axis and cells need not be cubes.
    for (int k = 0; k < 3; ++k) cell_size_[k] = extent[k] / dims_[std::size_t(k)], per_unit_[k] = 1.0 / cell_size_[k];
    reach_ = cell_size_.minCoeff();
    const std::size_t cells = std::size_t(dims_[0]) * std::size_t(dims_[1]) * std::size_t(dims_[2]);

    // Each face's cell (of its centroid), or apart when it reaches further than one cell. Faces
    // that follow each other mostly share a cell: their count is added once per run.
    constexpr std::uint32_t kApart = std::numeric_limits<std::uint32_t>::max();
    core::FillBuffer<std::uint32_t> cell(faces_);
    std::vector<std::uint32_t> count(cells + 1, 0);
    const unsigned ranges = core::parallel_range_count(faces_, kGrain);
    std::vector<std::vector<FaceId>> apart(ranges);
    std::atomic<bool> bad{false};
    const auto m = points.rows();
    core::parallel_ranges(faces_, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::uint32_t run_cell = kApart, run = 0;
        // Adds a whole run with one atomic operation: cells 4, 4, 4, 7 cost two additions, not
        // four. The initial run of 0 adds nothing, so kApart never indexes count.
        const auto flush = [&] {
            if (run > 0) std::atomic_ref<std::uint32_t>(count[run_cell]).fetch_add(run, std::memory_order_relaxed);
        };
        bool here = false;
        for (auto f = Eigen::Index(b); f < Eigen::Index(e); ++f) {
            const VertexId i = faces(f, 0), j = faces(f, 1), k = faces(f, 2);
            // The face is skipped before its points are read, and the exception is raised only
            // after the parallel loop has ended.
            if (i < 0 || i >= m || j < 0 || j >= m || k < 0 || k >= m) {
                here = true;
                continue;
            }
            const Eigen::Vector3d a = points.row(i), p = points.row(j), q = points.row(k);
            const Eigen::Vector3d c = centroids ? Eigen::Vector3d(centroids->row(f)) : Eigen::Vector3d((a + p + q) / 3.0);
            const double reach = std::sqrt(std::max({(a - c).squaredNorm(), (p - c).squaredNorm(), (q - c).squaredNorm()}));
            // Written as a negation so that a NaN reach also sends the face apart instead of to a
            // meaningless cell.
            if (!(reach <= reach_)) {
                cell[std::size_t(f)] = kApart;
                apart[w].push_back(FaceId(f));
                continue;
            }
            const auto at = cell_of(c);
            const auto index = std::uint32_t(cell_index(at[0], at[1], at[2]));
            cell[std::size_t(f)] = index;
            if (index != run_cell) flush(), run_cell = index, run = 0;
            ++run;
        }
        flush();
        if (here) bad = true;
    });
    if (bad) throw std::invalid_argument("FaceLocator: a face refers to a missing point");
    // Joined in range order, which keeps apart_ ascending as the binary search in note_rewritten
    // requires.
    for (const auto& list : apart) apart_.insert(apart_.end(), list.begin(), list.end());
    cell_begin_.resize(cells + 1);
    std::uint32_t at = 0;
    for (std::size_t c = 0; c < cells; ++c) cell_begin_[c] = at, at += count[c];
    cell_begin_[cells] = at;
    ids_.resize(at);
    std::vector<std::uint32_t> cursor(cell_begin_.begin(), cell_begin_.end() - 1);
    core::parallel_ranges(faces_, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e;) {
            const std::uint32_t c = cell[f];
            std::size_t stop = f + 1;
            while (stop < e && cell[stop] == c) ++stop;
            if (c != kApart) {
                const auto n = static_cast<std::uint32_t>(stop - f);
                // Reserves a block for the whole run. The order of runs within a cell can vary
                // with thread timing, which the queries absorb: one breaks ties by face id, the
                // other sorts its result.
                std::uint32_t slot = std::atomic_ref<std::uint32_t>(cursor[c]).fetch_add(n, std::memory_order_relaxed);
                for (; f < stop; ++f) ids_[slot++] = FaceId(f);
            }
            f = stop;
        }
    });
}

// The cell chosen at build time may no longer suit the face, so it is added to the list every
// query scans. Its old grid entry stays, hence queries can meet it twice. Inserting in sorted
// position keeps the list ascending and free of duplicates.
void FaceLocator::note_rewritten(FaceId face) {
    const auto it = std::lower_bound(apart_.begin(), apart_.end(), face);
    if (it == apart_.end() || *it != face) apart_.insert(it, face);
}

std::optional<FaceLocator::Closest> FaceLocator::closest_point(const PointArray& points, const FaceArray& faces,
                                                               const Eigen::Vector3d& p) const {
    if (faces_ == 0 || std::size_t(faces.rows()) != faces_) return std::nullopt;
    Closest best;
    best.distance = std::numeric_limits<double>::infinity();
    const auto consider = [&](FaceId f) {
        const Eigen::Vector3d q = closest_point_on_triangle(p, points.row(faces(f, 0)), points.row(faces(f, 1)),
                                                            points.row(faces(f, 2)));
        const double d = (q - p).norm();
        // On equal distances the smaller face id wins, so the answer does not depend on the
        // visiting order, and meeting a face twice changes nothing.
        if (d < best.distance || (d == best.distance && f < best.face)) best = {f, q, d};
    };
    // Going first, these faces may already supply a distance that ends the search over the shells
    // early.
    for (FaceId f : apart_) consider(f);
    const auto c = cell_of(p);
    const double step = cell_size_.minCoeff();
    const int widest = std::max({dims_[0], dims_[1], dims_[2]});
    for (int r = 0; r <= widest; ++r) {
        // A face filed r cells away or more has its centroid (r - 1) cells away at least.
        if (best.face >= 0 && best.distance <= (r - 1) * step - reach_) break;
        // The cells at Chebyshev distance r from c: whole planes at the two ends of i, whole
        // rows at the two ends of j, and the two end cells of k elsewhere.
        for (int i = std::max(0, c[0] - r); i <= std::min(dims_[0] - 1, c[0] + r); ++i) {
            const bool i_end = std::abs(i - c[0]) == r;
            for (int j = std::max(0, c[1] - r); j <= std::min(dims_[1] - 1, c[1] + r); ++j) {
                const bool j_end = i_end || std::abs(j - c[1]) == r;
                // A step of 2 r visits just the two end cells; r = 0 needs a step of 1, since a
                // step of 0 would never finish. For r = 1 this visits 9 + 9 + 6 + 2 = 26 cells.
                const int k_step = j_end || r == 0 ? 1 : 2 * r;
                for (int k = c[2] - r; k <= c[2] + r; k += k_step) {
                    // k is filtered here rather than clamped in the loop bounds as i and j are: a
                    // clamped start would shift the 2 r step off the far end cell.
                    if (k < 0 || k >= dims_[2]) continue;
                    const std::size_t cell = cell_index(i, j, k);
                    for (std::uint32_t at = cell_begin_[cell]; at < cell_begin_[cell + 1]; ++at) consider(ids_[at]);
                }
            }
        }
    }
    if (best.face < 0) return std::nullopt;
    return best;
}

// Tests bounding boxes, not the triangles themselves, so a returned face may still miss the box;
// touching counts as meeting. The ids come back ascending, and the list is empty when the face
// count differs from the build.
std::vector<FaceId> FaceLocator::faces_in_box(const PointArray& points, const FaceArray& faces, const Eigen::Vector3d& lo,
                                              const Eigen::Vector3d& hi) const {
    std::vector<FaceId> out;
    if (faces_ == 0 || std::size_t(faces.rows()) != faces_) return out;
    const auto meets = [&](FaceId f) {
        const Box box = face_box(points, faces, f);
        return (box.lo.array() <= hi.array()).all() && (box.hi.array() >= lo.array()).all();
    };
    // Faces are filed by centroid, so the cell range is widened by the furthest a filed face
    // extends: with reach_ 1 and a box starting at x = 5, a face centred at 4.2 with a corner at
    // 5.1 is still found.
    const Eigen::Vector3d margin = Eigen::Vector3d::Constant(reach_);
    const auto a = cell_of(lo - margin), b = cell_of(hi + margin);
    for (int i = a[0]; i <= b[0]; ++i)
        for (int j = a[1]; j <= b[1]; ++j)
            for (int k = a[2]; k <= b[2]; ++k) {
                const std::size_t cell = cell_index(i, j, k);
                for (std::uint32_t at = cell_begin_[cell]; at < cell_begin_[cell + 1]; ++at)
                    if (meets(ids_[at])) out.push_back(ids_[at]);
            }
    for (FaceId f : apart_)
        if (meets(f)) out.push_back(f);
    std::sort(out.begin(), out.end());
    // A face passed to note_rewritten can be found both in its old cell and in apart_.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace morcela::smart_select
