/*
 * Splits a triangle mesh in two along a polyline, working in the plane coordinates of a creation
 * plane, so each polyline segment acts as a band of unlimited depth. band_cut projects the points,
 * builds the bands, turns them by the left region, finds the cut segments and has each crossed
 * triangle divided into zones. Zone corners must enter the shared vertex store before the
 * untouched triangles' points, which look up existing vertices there so that both kinds of
 * triangle join up. Uncut triangles are assigned by their centre, and the two halves are then
 * renumbered from the store. band_contour stops after the crossing step, while
 * run_local_spline_cut converts between VTK and the matrix form.
 */
#include "spline/local_cut.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/radix_sort.hpp"
#include "geom/geos_ops.hpp"
#include "spline/band_zones.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.local_cut"); }

using Vec2 = Eigen::Vector2d;

// One segment of the curve in plane coordinates, with a unit tangent and normal. The arrow is the
// normal carried back to 3D; it stays zero until orient_bands runs, so nothing that needs a side
// may use a band before that.
struct Band {
    Vec2 start = Vec2::Zero(), tangent = Vec2::Zero(), normal = Vec2::Zero(), end = Vec2::Zero();
    double length = 0.0;
    Vec3 arrow = Vec3::Zero();
    Vec2 lo = Vec2::Zero(), hi = Vec2::Zero();  // box of the band's segment
};

// The piece of one band inside one triangle. p0 to p1 runs along the band's tangent, and band is
// an index into the vector from make_bands.
struct CutSeg {
    Vec3 p0, p1;
    int band;
};

// The segments of one triangle, in increasing band order. tri is a row of the triangle matrix,
// held in 32 bits.
struct TriCut {
    std::int32_t tri;
    std::vector<CutSeg> segs;
};

// These count triangle-band pairs rather than triangles: a triangle that lies flat in the line of
// two candidate bands adds two to coplanar.
struct Counts {
    long coplanar = 0, grazed = 0, empty = 0;
};

// Band segments binned on a grid of their boxes.
class BandGrid {
public:
    // Needs at least one band, which make_bands guarantees by throwing. The grid keeps a reference
    // to the vector, so the bands must outlive it and must not be resized or moved while it is
    // queried.
    explicit BandGrid(const std::vector<Band>& bands) : bands_(bands) {
        lo_ = bands[0].lo, hi_ = bands[0].hi;
        for (const auto& b : bands) lo_ = lo_.cwiseMin(b.lo), hi_ = hi_.cwiseMax(b.hi);
        // About four cells per side for each unit of the square root of the band count: 100 bands
        // give a 40 by 40 grid, and 256 per side is the ceiling.
        n_ = int(std::clamp(std::sqrt(double(bands.size())) * 4.0, 1.0, 256.0));
        // A curve parallel to an axis has no extent in one direction; the floor keeps the cell
        // size above zero for the division in cell().
        const Vec2 ext = (hi_ - lo_).cwiseMax(Vec2::Constant(1e-12));
        step_ = ext / double(n_);
        cells_.resize(std::size_t(n_ * n_));
        for (std::size_t i = 0; i < bands.size(); ++i) {
            const auto [x0, y0] = cell(bands[i].lo);
            const auto [x1, y1] = cell(bands[i].hi);
            // A band is filed in each cell its box covers, so a lookup over the cells of another
            // box cannot miss it, at the price of duplicates that query removes.
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) cells_[std::size_t(y * n_ + x)].push_back(std::uint32_t(i));
        }
    }
    // Bands whose box meets [lo, hi], each once, in increasing order.
    void query(const Vec2& lo, const Vec2& hi, std::vector<std::uint32_t>& out) const {
        out.clear();
        // Boxes that merely touch are kept. A triangle clear of the whole curve stops here without
        // visiting a cell.
        if ((hi.array() < lo_.array()).any() || (lo.array() > hi_.array()).any()) return;
        const auto [x0, y0] = cell(lo);
        const auto [x1, y1] = cell(hi);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                for (auto b : cells_[std::size_t(y * n_ + x)]) {
                    // Sharing a cell is a coarse match, so the boxes themselves are compared
                    // before the band is accepted.
                    const Band& band = bands_[b];
                    if ((band.lo.array() <= hi.array()).all() && (lo.array() <= band.hi.array()).all()) out.push_back(b);
                }
        // A band spread over several cells is found several times. The increasing order also lets
        // cross_bands meet neighbouring bands one after the other, so the fold computed for the
        // end of one is reused for the start of the next.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

private:
    // Positions outside the grid are clamped to its border cells. This also brings the upper edge,
    // which divides out to n_, back into the last cell.
    std::pair<int, int> cell(const Vec2& p) const {
        const auto c = [&](double v, double lo, double step) {
            return std::clamp(int(std::floor((v - lo) / step)), 0, n_ - 1);
        };
        return {c(p.x(), lo_.x(), step_.x()), c(p.y(), lo_.y(), step_.y())};
    }
    const std::vector<Band>& bands_;
    Vec2 lo_, hi_, step_;
    int n_ = 1;
    std::vector<std::vector<std::uint32_t>> cells_;
};

double triangle_area(const Vec3& a, const Vec3& b, const Vec3& c) { return 0.5 * (b - a).cross(c - a).norm(); }

// Bands, one per polyline segment of some length in plane coordinates; their normals point left
// of the segment until the side is fixed.
std::vector<Band> make_bands(const std::vector<Vec3>& line, const CreationPlane& plane) {
    std::vector<Band> bands;
    long dropped = 0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const Vec2 a = plane.to_plane(line[i]), b = plane.to_plane(line[i + 1]);
        const double len = (b - a).norm();
        // The negated test also drops a length that is not a number. Dropping a zero-length
        // segment leaves no gap, as its two ends coincide in the plane: kept band i still ends
        // where kept band i + 1 starts, and the fold numbering in cross_bands relies on that.
        if (!(len > 0.0)) {
            ++dropped;
            continue;
        }
        Band band;
        band.start = a;
        band.tangent = (b - a) / len;
        band.length = len;
        band.end = band.start + band.tangent * len;
        // A quarter turn to the left: tangent (1, 0) gives normal (0, 1).
        band.normal = Vec2(-band.tangent.y(), band.tangent.x());
        band.lo = band.start.cwiseMin(band.end);
        band.hi = band.start.cwiseMax(band.end);
        bands.push_back(band);
    }
    if (dropped > 0) logger().info("Spline local cut: ", dropped, " zero-length curve segment(s) ignored");
    if (bands.empty()) throw SplineCutError("the cutting curve has no length");
    return bands;
}

// looked counts the triangles with at least one candidate band, and pairs the candidates summed
// over them. Both serve the log.
struct Crossings {
    std::vector<TriCut> cuts;
    Counts counts;
    long pairs = 0, looked = 0;
};

// The cut line of every triangle its candidate bands cross, in triangle order. The side of the
// band normals does not change the segments.
Crossings cross_bands(const Eigen::MatrixX3d& P, const Triangles64& T, const std::vector<Vec2>& q,
                      const std::vector<Band>& bands, const BandGrid& grid, double tol) {
    const std::size_t nt = std::size_t(T.rows());
    const unsigned ranges = core::parallel_range_count(nt, 1 << 14);
    // Each range writes to its own slot, so the workers need no lock. The slots are joined in
    // range order at the end.
    std::vector<std::vector<TriCut>> cut_parts(ranges);
    std::vector<Counts> counts(ranges);
    std::vector<long> pair_counts(ranges, 0), examined(ranges, 0);
    core::parallel_ranges(nt, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::vector<std::uint32_t> cands;
        std::vector<std::pair<int, Vec3>> folds;  // (fold vertex, point) of this triangle
        for (std::size_t t = begin; t < end; ++t) {
            const std::array<std::int64_t, 3> id = {T(Eigen::Index(t), 0), T(Eigen::Index(t), 1), T(Eigen::Index(t), 2)};
            const Vec2 lo = q[std::size_t(id[0])].cwiseMin(q[std::size_t(id[1])]).cwiseMin(q[std::size_t(id[2])]);
            const Vec2 hi = q[std::size_t(id[0])].cwiseMax(q[std::size_t(id[1])]).cwiseMax(q[std::size_t(id[2])]);
            grid.query(lo, hi, cands);
            if (cands.empty()) continue;
            ++examined[w];
            pair_counts[w] += long(cands.size());
            folds.clear();
            TriCut cut{std::int32_t(t), {}};
            for (auto bi : cands) {
                const Band& band = bands[bi];
                std::array<double, 3> d{};
                std::array<int, 3> cls{};
                bool above = false, below = false;
                for (int k = 0; k < 3; ++k) {
                    // Signed distance to the infinite line through the band; the band's length
                    // comes into play further down. Corners within tol count as on the line: with
                    // tol 0.001, distances 0.0005, 2 and -1 give classes 0, 1 and -1.
                    d[std::size_t(k)] = (q[std::size_t(id[std::size_t(k)])] - band.start).dot(band.normal);
                    cls[std::size_t(k)] = d[std::size_t(k)] > tol ? 1 : (d[std::size_t(k)] < -tol ? -1 : 0);
                    above = above || cls[std::size_t(k)] > 0;
                    below = below || cls[std::size_t(k)] < 0;
                }
                // A cut needs a corner strictly on each side. A triangle that touches the line
                // with a corner or lies along it with an edge is not divided by this band.
                if (!above || !below) {
                    if (cls[0] == 0 && cls[1] == 0 && cls[2] == 0) ++counts[w].coplanar;
                    continue;
                }
                // Classes 1, -1, 0 give one end at the corner on the line and one on the crossed
                // edge; classes 1, 1, -1 give two ends on crossed edges. Each end is kept both in
                // space and in plane coordinates, under the same index.
                std::array<Vec3, 4> ends3;
                std::array<Vec2, 4> ends2;
                int n_ends = 0;
                for (int k = 0; k < 3; ++k)
                    if (cls[std::size_t(k)] == 0 && n_ends < 4) {
                        // A corner on the line is taken as it stands instead of being
                        // interpolated, so the cut ends on the mesh's own point.
                        ends3[std::size_t(n_ends)] = P.row(id[std::size_t(k)]).transpose();
                        ends2[std::size_t(n_ends++)] = q[std::size_t(id[std::size_t(k)])];
                    }
                for (int k = 0; k < 3; ++k) {
                    const int j = (k + 1) % 3;
                    // The product is -1 only when the two ends lie on opposite sides. Edges with a
                    // corner on the line are skipped, since that corner is already an end.
                    if (cls[std::size_t(k)] * cls[std::size_t(j)] != -1) continue;
                    // From the lower point id: both triangles of the edge get the same bits.
                    const bool k_first = id[std::size_t(k)] < id[std::size_t(j)];
                    const auto f = k_first ? id[std::size_t(k)] : id[std::size_t(j)];
                    const auto s = k_first ? id[std::size_t(j)] : id[std::size_t(k)];
                    const double df = k_first ? d[std::size_t(k)] : d[std::size_t(j)];
                    const double ds = k_first ? d[std::size_t(j)] : d[std::size_t(k)];
                    // The share of the way from f to s where the distance reaches zero: df = 2 and
                    // ds = -1 give 2/3. The signs differ and both sizes exceed tol, so the divisor
                    // cannot be zero.
                    const double r = df / (df - ds);
                    if (n_ends < 4) {
                        const Vec3 pf = P.row(f), ps = P.row(s);
                        ends3[std::size_t(n_ends)] = pf + r * (ps - pf);
                        ends2[std::size_t(n_ends++)] = q[std::size_t(f)] + r * (q[std::size_t(s)] - q[std::size_t(f)]);
                    }
                }
                if (n_ends != 2) {
                    ++counts[w].grazed;
                    continue;
                }
                // From here a and b are positions along the band, with 0 at its start. They are
                // put in increasing order together with their 3D points, and the part outside 0 to
                // length is clipped away.
                double a = (ends2[0] - band.start).dot(band.tangent), b = (ends2[1] - band.start).dot(band.tangent);
                Vec3 p0 = ends3[0], p1 = ends3[1];
                if (a > b) std::swap(a, b), std::swap(p0, p1);
                if (b <= 0.0 || a >= band.length) continue;
                // Cuts the piece off at a curve vertex. Band bi starts at fold bi and ends at fold
                // bi + 1, so two neighbouring bands ask for the same number; the point is computed
                // once per triangle and reused, otherwise rounding could leave the two segments
                // with slightly different ends. With a = 4, b = 12 and length 10, r is 6 / 8 =
                // 0.75.
                const auto fold = [&](int k, double bound, const Vec3& first, const Vec3& second, double fa, double fb) {
                    for (const auto& [kk, p] : folds)
                        if (kk == k) return p;
                    const double r = (bound - fa) / (fb - fa);
                    const Vec3 p = first + r * (second - first);
                    folds.emplace_back(k, p);
                    return p;
                };
                // a and p0 must change together, because the clip at the far end interpolates from
                // them. With a = -2, b = 12 and length 10, the first clip uses 2 / 12 and the
                // second 10 / 12 of what remains.
                if (a < 0.0) {
                    p0 = fold(int(bi), 0.0, p0, p1, a, b);
                    a = 0.0;
                }
                if (b > band.length) p1 = fold(int(bi) + 1, band.length, p0, p1, a, b);
                // Measured in space after clipping; such a stub is too short to divide a triangle.
                if ((p1 - p0).norm() <= tol) {
                    ++counts[w].empty;
                    continue;
                }
                cut.segs.push_back({p0, p1, int(bi)});
            }
            // A triangle whose candidates all fell through gets no entry, so band_cut keeps it
            // whole.
            if (!cut.segs.empty()) cut_parts[w].push_back(std::move(cut));
        }
    });
    std::vector<TriCut> cuts;
    Counts total_counts;
    long pairs = 0, looked = 0;
    for (unsigned w = 0; w < ranges; ++w) {
        for (auto& c : cut_parts[w]) cuts.push_back(std::move(c));
        total_counts.coplanar += counts[w].coplanar;
        total_counts.grazed += counts[w].grazed;
        total_counts.empty += counts[w].empty;
        pairs += pair_counts[w];
        looked += examined[w];
    }
    return {std::move(cuts), total_counts, pairs, looked};
}

}  // namespace

// ---- Vertices ----

Vertices::Key Vertices::key_of(const Vec3& p) {
    // Coordinates are rounded to a step of 1e-6, so 1.2345678 becomes 1234568. Equality means the
    // same rounded cell, not a distance: two very close points on either side of a rounding limit
    // keep separate keys.
    return {std::llround(p.x() * 1e6), std::llround(p.y() * 1e6), std::llround(p.z() * 1e6)};
}

// The first point with a key fixes the position and colour; later ones just receive its id, and
// their own colour is ignored. Colours are stored only when the store was made with them, which
// keeps both lists the same length.
std::int64_t Vertices::add(const Vec3& p, const std::optional<geom::Rgb>& color) {
    const auto [it, fresh] = index_.try_emplace(key_of(p), std::int64_t(points_.size()));
    if (fresh) {
        points_.push_back(p);
        if (with_colors_) colors_.push_back(color.value_or(CAP_COLOR));
    }
    return it->second;
}

// Adds a point without entering it in the index, so neither add nor find will see it later. The
// caller has to look for an existing vertex first, as whole_body_ids does.
std::int64_t Vertices::append(const Vec3& p, const std::optional<geom::Rgb>& color) {
    points_.push_back(p);
    if (with_colors_) colors_.push_back(color.value_or(CAP_COLOR));
    return std::int64_t(points_.size()) - 1;
}

// Points with equal keys have equal hashes, but not the other way round, so a match on the hash
// still has to be confirmed with same_key.
std::uint64_t Vertices::key_hash(const Vec3& p) { return KeyHash{}(key_of(p)); }

bool Vertices::same_key(const Vec3& a, const Vec3& b) { return key_of(a) == key_of(b); }

std::optional<std::int64_t> Vertices::find(const Vec3& p) const {
    const auto it = index_.find(key_of(p));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// An empty colour list is passed on as null, so a mesh without colours gets no colour array.
vtkSmartPointer<vtkPolyData> HalfMesh::to_polydata() const {
    Triangles64 t(Eigen::Index(triangles.size()), 3);
    for (std::size_t i = 0; i < triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) t(Eigen::Index(i), k) = triangles[i][std::size_t(k)];
    return make_polydata(points, t, colors.empty() ? nullptr : &colors);
}

std::string LocalCutStats::describe() const {
    std::ostringstream out;
    out << "split " << split << ", intact " << intact << ", coplanar " << coplanar << ", grazed " << grazed << ", empty "
        << empty << ", barren " << barren << ", profile " << profile << ", area_gap " << area_gap << ", snap_gap "
        << snap_gap << ", degenerate " << degenerate << ", seconds " << seconds;
    return out.str();
}

// ---- RegionTest ----

RegionTest::RegionTest(const GEOSGeometry* region) {
    // Without a region there are no edges and no bins, and inside answers false for each point.
    if (!region) return;
    const auto add_ring = [&](const geom::Ring& r) {
        for (Eigen::Index i = 0; i < r.rows(); ++i) {
            // The last point is joined back to the first. If the ring already repeats its first
            // point, this adds a zero-length edge, which inside never counts because its two ends
            // are at the same height.
            const Eigen::Index j = (i + 1) % r.rows();
            edges_.push_back({r(i, 0), r(i, 1), r(j, 0), r(j, 1)});
        }
    };
    for (const auto& p : geom::polygon_rings(region)) {
        add_ring(p.exterior);
        for (const auto& h : p.holes) add_ring(h);
    }
    if (edges_.empty()) return;
    double ymin = edges_[0].y0, ymax = edges_[0].y0;
    for (const auto& e : edges_) ymin = std::min({ymin, e.y0, e.y1}), ymax = std::max({ymax, e.y0, e.y1});
    // Edges are binned by height so that a test reads one bin instead of the whole outline. Ten
    // edges over heights 0 to 10 give 5 bins of height 2, and an edge from 3 to 7 is filed in bins
    // 1 to 3.
    const std::size_t n = std::clamp<std::size_t>(edges_.size() / 2, 1, 4096);
    y0_ = ymin;
    // The floor avoids a division by zero when all edges lie at one height.
    step_ = std::max((ymax - ymin) / double(n), 1e-300);
    bins_.resize(n);
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        const auto& e = edges_[i];
        const auto b0 = std::size_t(std::clamp((std::min(e.y0, e.y1) - y0_) / step_, 0.0, double(n - 1)));
        const auto b1 = std::size_t(std::clamp((std::max(e.y0, e.y1) - y0_) / step_, 0.0, double(n - 1)));
        for (std::size_t b = b0; b <= b1; ++b) bins_[b].push_back(std::uint32_t(i));
    }
}

// Even-odd test with a ray towards larger x: each edge crossed flips the answer, so a point in a
// hole is flipped back to outside. An edge occurs at most once in a bin and is therefore not
// counted twice.
bool RegionTest::inside(const Eigen::Vector2d& p) const {
    if (bins_.empty()) return false;
    const double rel = (p.y() - y0_) / step_;
    // Points above or below the outline are outside, and so is a height that is not a number. The
    // top height itself divides out to the bin count and is moved into the last bin.
    if (!(rel >= 0.0) || rel > double(bins_.size())) return false;
    const auto b = std::min(std::size_t(rel), bins_.size() - 1);
    bool in = false;
    for (auto i : bins_[b]) {
        const Edge& e = edges_[i];
        // One end strictly above and the other not: a ray through a shared vertex is then counted
        // consistently for the two edges meeting there. It also rules out horizontal edges, so the
        // division below has a nonzero divisor.
        if ((e.y0 > p.y()) != (e.y1 > p.y())) {
            const double x = e.x0 + (p.y() - e.y0) / (e.y1 - e.y0) * (e.x1 - e.x0);
            if (x > p.x()) in = !in;
        }
    }
    return in;
}

// ---- Open edges ----

std::vector<std::array<std::int64_t, 2>> open_edges(std::int64_t n_points, const std::vector<Tri64>& triangles) {
    // Sides filed under their smaller end on every core, each bucket then sorted by the other end.
    const std::size_t nt = triangles.size(), np = std::size_t(n_points);
    // Counts go one place to the right, so that the running sum turns offsets[a] into the start of
    // bucket a and offsets[a + 1] into its end. Point ids must lie in 0 to n_points - 1.
    std::vector<std::int64_t> offsets(np + 1, 0);
    core::parallel_ranges(nt, 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t t = b; t < e; ++t)
            for (int k = 0; k < 3; ++k) {
                const auto lo = std::min(triangles[t][std::size_t(k)], triangles[t][std::size_t((k + 1) % 3)]);
                // Several workers may count the same point. Relaxed order is enough, as only the
                // totals matter and they are read after the loop.
                std::atomic_ref<std::int64_t>(offsets[std::size_t(lo) + 1]).fetch_add(1, std::memory_order_relaxed);
            }
    });
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    std::vector<std::pair<std::int64_t, std::int64_t>> entries(std::size_t(offsets.back()));  // (other end, 3 t + k)
    std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
    core::parallel_ranges(nt, 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t t = b; t < e; ++t)
            for (int k = 0; k < 3; ++k) {
                const auto a = triangles[t][std::size_t(k)], c = triangles[t][std::size_t((k + 1) % 3)];
                // Each side claims its own slot by advancing the bucket's fill mark. The order
                // inside a bucket depends on timing; the sort below makes the result repeatable.
                const auto at = std::atomic_ref<std::int64_t>(fill[std::size_t(std::min(a, c))]).fetch_add(1, std::memory_order_relaxed);
                entries[std::size_t(at)] = {std::max(a, c), std::int64_t(3 * t) + k};
            }
    });
    const unsigned ranges = core::parallel_range_count(np, 1 << 14);
    std::vector<std::vector<std::array<std::int64_t, 2>>> parts(ranges);
    core::parallel_ranges(np, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned w) {
        for (std::size_t a = begin; a < end; ++a) {
            const auto b0 = entries.begin() + offsets[a], b1 = entries.begin() + offsets[a + 1];
            if (b1 - b0 > 1) std::sort(b0, b1);
            for (auto i = b0; i != b1;) {
                auto j = i + 1;
                while (j != b1 && j->first == i->first) ++j;
                // A side used once is open; one shared by two or more triangles is not. For
                // triangles (0, 1, 2) and (0, 2, 3), bucket 0 holds the other ends 1, 2, 2, 3: the
                // pair of 2s is dropped, while 0-1 and 3-0 are open.
                if (j - i == 1) {
                    // Undoes 3 t + k: 17 is side 2 of triangle 5, from its corner 2 to its corner
                    // 0. The side is thus given in the triangle's own direction, not sorted by id.
                    const auto t = std::size_t(i->second / 3);
                    const int k = int(i->second % 3);
                    parts[w].push_back({triangles[t][std::size_t(k)], triangles[t][std::size_t((k + 1) % 3)]});
                }
                i = j;
            }
        }
    });
    std::vector<std::array<std::int64_t, 2>> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- The band cut ----


namespace {

// Bands turned so their arrow points out of the left region, by the longest band that tells
// the two sides apart.
void orient_bands(std::vector<Band>& bands, const RegionTest& left, const CreationPlane& plane) {
    std::vector<std::size_t> order(bands.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Longer bands put the probe points further from the curve. The stable sort tries equal
    // lengths in curve order, so the choice is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return bands[x].length > bands[y].length; });
    int sign = 0;
    for (auto i : order) {
        const Band& b = bands[i];
        // Probes lie a quarter of the length to either side of the middle: 2 away for a band of
        // length 8. A band decides only if one probe is in the left region and the other is not.
        const Vec2 mid = b.start + b.tangent * (b.length / 2.0);
        const Vec2 step = b.normal * (b.length / 4.0);
        const bool plus = left.inside(mid + step), minus = left.inside(mid - step);
        if (plus != minus) {
            // Sign 1 keeps the normals when the probe on their side is in the left region, and -1
            // flips them when it is the other one. Either way the deciding band's arrow ends up
            // pointing into the left region, that is, out of the material that band_cut puts on
            // the right.
            sign = plus ? 1 : -1;
            logger().info("Spline local cut: side set by band ", i, " (", b.length, " mm), sign ", sign);
            break;
        }
    }
    // Reached when no band separates the sides, which includes a null or empty region, since
    // inside is then false everywhere.
    if (sign == 0) throw SplineCutError("the side of the cutting curve could not be established");
    for (auto& b : bands) {
        // One sign serves the whole curve because make_bands turned each normal to the same hand
        // of its tangent.
        b.normal *= double(sign);
        b.arrow = b.normal.x() * plane.u + b.normal.y() * plane.v;
    }
}

// Zones of every cut triangle: its material and exterior pieces around its centre.
struct Zones {
    // Corner positions are relative to centre, which must be added back before use. Material
    // pieces go to the right half and exterior pieces to the left.
    std::vector<Triangle3> material, exterior;
    Vec3 centre;
    bool profile = false;
};

std::vector<Zones> cut_zones(const Eigen::MatrixX3d& P, const Triangles64& T, const std::vector<TriCut>& cuts,
                             const std::vector<Band>& bands) {
    std::vector<Zones> zones(cuts.size());
    // zones[i] belongs to cuts[i], and each worker writes only to the entries of its own range.
    core::parallel_ranges(cuts.size(), 64, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto t = Eigen::Index(cuts[i].tri);
            const Vec3 a = P.row(T(t, 0)), b = P.row(T(t, 1)), c = P.row(T(t, 2));
            Vec3 n = (b - a).cross(c - a);
            Zones& z = zones[i];
            if (n.norm() > 0.0) {
                n.normalize();
                for (const auto& s : cuts[i].segs) {
                    const Vec3& arrow = bands[std::size_t(s.band)].arrow;
                    // What is left of the arrow once its part along the triangle's normal is
                    // removed. Next to nothing means the arrow has no usable direction within the
                    // triangle. The flag leads to a count and a warning; the triangle is still
                    // divided.
                    if ((arrow - arrow.dot(n) * n).norm() < 1e-6) {
                        z.profile = true;
                        break;
                    }
                }
            }
            z.centre = (a + b + c) / 3.0;
            std::vector<Segment3> segs;
            std::vector<Vec3> outs;
            for (const auto& s : cuts[i].segs) {
                // Working around the triangle's own centre keeps the numbers small, so less
                // precision is lost on a part far from the origin. segs and outs run in parallel,
                // one arrow per segment.
                segs.push_back({s.p0 - z.centre, s.p1 - z.centre});
                outs.push_back(bands[std::size_t(s.band)].arrow);
            }
            auto [mat, ext] = zones_material(a - z.centre, b - z.centre, c - z.centre, segs, outs);
            z.material = std::move(mat);
            z.exterior = std::move(ext);
        }
    });
    return zones;
}

// The body points the whole triangles use, keyed in bulk: points of one rounded key share the
// id of the lowest, a key the zones already hold takes the zones' vertex.
std::vector<std::int64_t> whole_body_ids(const Eigen::MatrixX3d& P, const Triangles64& T, const std::vector<char>& whole,
                                         const std::vector<geom::Rgb>* colors, Vertices& store) {
    // Must run after the zone corners have been added, because it reuses their vertices where an
    // uncut triangle borders a cut one. Points used by no whole triangle keep -1.
    const std::size_t np = std::size_t(P.rows());
    const std::size_t nt = std::size_t(T.rows());
    const bool colored = colors && colors->size() == np;
    std::vector<char> used(np, 0);
    for (std::size_t t = 0; t < nt; ++t)
        if (whole[t])
            for (int k = 0; k < 3; ++k) used[std::size_t(T(Eigen::Index(t), k))] = 1;
    struct Keyed {
        std::uint32_t hash;
        std::uint32_t vertex;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(np);
    for (std::size_t v = 0; v < np; ++v)
        if (used[v]) keyed.push_back({0, std::uint32_t(v)});
    // The upper half of the hash is enough to bring possible duplicates together; a chance match
    // between different keys is sorted out by same_key.
    core::parallel_ranges(keyed.size(), 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i)
            keyed[i].hash = std::uint32_t(Vertices::key_hash(P.row(keyed[i].vertex).transpose()) >> 32);
    });
    core::radix_sort(keyed, std::uint64_t(1) << 32, [](const Keyed& k) { return k.hash; });
    std::vector<std::int64_t> lowest(np, -1);
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t j = i + 1;
        while (j < keyed.size() && keyed[j].hash == keyed[i].hash) ++j;
        for (std::size_t a = i; a < j; ++a) {
            const auto va = keyed[a].vertex;
            lowest[va] = va;
            // Comparing each pair grows with the square of the run, so runs longer than 64 are not
            // compared and each of their points stands for itself.
            for (std::size_t b = i; b < j && j - i <= 64; ++b) {
                const auto vb = keyed[b].vertex;
                if (vb < std::uint32_t(lowest[va]) && Vertices::same_key(P.row(va).transpose(), P.row(vb).transpose()))
                    lowest[va] = vb;
            }
        }
        i = j;
    }
    std::vector<std::int64_t> body_id(np, -1);
    for (std::size_t v = 0; v < np; ++v) {
        if (!used[v]) continue;
        if (lowest[v] != std::int64_t(v)) {
            // The lowest point of a key comes before v and is its own lowest, so its id is already
            // set when v is reached.
            body_id[v] = body_id[std::size_t(lowest[v])];
            continue;
        }
        const Vec3 p = P.row(Eigen::Index(v)).transpose();
        const auto color = colored ? std::optional<geom::Rgb>((*colors)[v]) : std::nullopt;
        // A zone vertex keeps its own position and colour. A plain append is enough otherwise,
        // since find has just shown that no zone vertex has this key.
        const auto zone = store.find(p);
        body_id[v] = zone ? *zone : store.append(p, color);
    }
    return body_id;
}

// One half: the store's points its triangles use, renumbered in order, with their colours.
std::optional<HalfMesh> make_half(const Vertices& store, bool colored, const std::vector<Tri64>& tris,
                                  std::vector<std::int64_t>& par) {
    // A side without triangles gives no half rather than an empty mesh.
    if (tris.empty()) return std::nullopt;
    std::vector<std::int64_t> local(store.size(), -1);
    // Used points are marked 0, then numbered in store order: if vertices 2, 5 and 7 are used they
    // become 0, 1 and 2.
    for (const auto& t : tris)
        for (auto v : t) local[std::size_t(v)] = 0;
    std::int64_t n = 0;
    for (auto& l : local)
        if (l == 0) l = n++;
    HalfMesh h;
    h.points.resize(n, 3);
    if (colored) h.colors.resize(std::size_t(n));
    for (std::size_t v = 0; v < local.size(); ++v) {
        if (local[v] < 0) continue;
        h.points.row(local[v]) = store.points()[v].transpose();
        if (colored) h.colors[std::size_t(local[v])] = store.colors()[v];
    }
    h.triangles.reserve(tris.size());
    for (const auto& t : tris) h.triangles.push_back({local[std::size_t(t[0])], local[std::size_t(t[1])], local[std::size_t(t[2])]});
    // Moves the caller's list out, so par is spent after the call. Entry i is the source triangle
    // of triangles[i].
    h.parents = std::move(par);
    return h;
}

// The cut's figures for the log: the areas before and after, the counts, what was set aside.
// The time the cut took is taken once the areas are summed.
void log_band_cut(const Eigen::MatrixX3d& P, const Triangles64& T, const Vertices& store,
                  const std::vector<Tri64>& left_tris, const std::vector<Tri64>& right_tris, LocalCutStats& st,
                  std::chrono::steady_clock::time_point started) {
    const std::size_t nt = std::size_t(T.rows());
    const auto area_sum = [](std::size_t n, const auto& area) {
        std::vector<double> parts(core::parallel_range_count(n, 1 << 16), 0.0);
        core::parallel_ranges(n, 1 << 16, [&](std::size_t b, std::size_t e, unsigned w) {
            for (std::size_t i = b; i < e; ++i) parts[w] += area(i);
        });
        double sum = 0.0;
        for (double p : parts) sum += p;
        return sum;
    };
    const double before = area_sum(nt, [&](std::size_t t) {
        return triangle_area(P.row(T(Eigen::Index(t), 0)), P.row(T(Eigen::Index(t), 1)), P.row(T(Eigen::Index(t), 2)));
    });
    const auto& sp = store.points();
    const auto tri_area = [&](const Tri64& t) { return triangle_area(sp[std::size_t(t[0])], sp[std::size_t(t[1])], sp[std::size_t(t[2])]); };
    // Comparing this sum with the area before shows whether the pieces still cover the surface.
    // Dropped triangles and snapped corners also show up in the gap.
    const double after = area_sum(left_tris.size(), [&](std::size_t i) { return tri_area(left_tris[i]); }) +
                         area_sum(right_tris.size(), [&](std::size_t i) { return tri_area(right_tris[i]); });
    st.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info("Spline local cut: ", st.split, " triangle(s) split, ", st.intact, " whole, ", left_tris.size(),
                  " on the left, ", right_tris.size(), " on the right, ", store.size(), " vertex(es)");
    logger().info("Spline local cut: area ", before, " before, ", after, " after, gap ", after - before,
                  " (max gap on a triangle ", st.area_gap, "), max snap ", st.snap_gap);
    if (st.degenerate > 0)
        logger().info("Spline local cut: ", st.degenerate, " degenerate zone triangle(s) dropped");
    if (st.coplanar || st.grazed || st.empty || st.barren || st.profile)
        logger().warning("Spline local cut: ", st.coplanar, " triangle(s) in the plane of a band, ", st.grazed,
                         " graze(s), ", st.empty, " zero-length stroke(s), ", st.barren, " triangle(s) without a zone, ",
                         st.profile, " seen edge-on");
    logger().debug("Spline local cut: cut done in ", st.seconds, " s");
}

}  // namespace

// Throws SplineCutError for a mesh without triangles, a curve without length or a side that cannot
// be told. Colours are used only if there is one per point; otherwise the cut runs as if there
// were none.
BandCut band_cut(const Eigen::MatrixX3d& P, const Triangles64& T, const std::vector<geom::Rgb>* colors,
                 const std::vector<Vec3>& line, const CreationPlane& plane, const GEOSGeometry* left_region) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t nt = std::size_t(T.rows());
    if (nt == 0) throw SplineCutError("the part has no triangle");
    const bool colored = colors && colors->size() == std::size_t(P.rows());

    std::vector<Vec2> q(std::size_t(P.rows()));
    core::parallel_ranges(q.size(), 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) q[i] = plane.to_plane(P.row(Eigen::Index(i)).transpose());
    });
    const double diag = P.rows() ? (P.colwise().maxCoeff() - P.colwise().minCoeff()).norm() : 0.0;
    // Tolerances follow the diagonal of the bounding box, so a part and its scaled copy are
    // treated alike; the floor keeps them above zero for a tiny part.
    const double tol = std::max(PLANE_TOLERANCE * diag, 1e-12);
    const double snap = std::max(SNAP_TOLERANCE * diag, 1e-12);

    std::vector<Band> bands = make_bands(line, plane);

    const RegionTest left(left_region);
    orient_bands(bands, left, plane);
    const BandGrid grid(bands);

    Crossings crossed = cross_bands(P, T, q, bands, grid, tol);
    std::vector<TriCut>& cuts = crossed.cuts;
    const Counts& total_counts = crossed.counts;
    const long looked = crossed.looked, pairs = crossed.pairs;
    logger().info("Spline local cut: ", looked, " triangle(s) to examine out of ", nt, ", ", pairs, " triangle-band pair(s)");

    const std::vector<Zones> zones = cut_zones(P, T, cuts, bands);

    BandCut result;
    LocalCutStats& st = result.stats;
    st.coplanar = total_counts.coplanar;
    st.grazed = total_counts.grazed;
    st.empty = total_counts.empty;
    Vertices store(colored);
    store.reserve(std::size_t(P.rows()) + 16 * cuts.size());
    std::vector<Tri64> left_tris, right_tris;
    std::vector<std::int64_t> left_par, right_par;
    std::vector<char> whole(nt, 1);
    // Runs on one thread because store.add hands out ids in order of arrival; following cuts keeps
    // the numbering repeatable.
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto t = Eigen::Index(cuts[i].tri);
        const Zones& z = zones[i];
        if (z.profile) {
            ++st.profile;
            logger().warning("Spline local cut: triangle ", t, " seen edge-on, outgoing arrow flattened");
        }
        // The triangle keeps its whole flag and is later placed by its centre. Its segments do not
        // reach the contour.
        if (z.material.empty() && z.exterior.empty()) {
            ++st.barren;
            logger().warning("Spline local cut: triangle ", t, " crossed by ", cuts[i].segs.size(),
                             " piece(s) but without a zone, left whole");
            continue;
        }
        whole[std::size_t(t)] = 0;
        const std::array<std::int64_t, 3> id = {T(t, 0), T(t, 1), T(t, 2)};
        const std::array<Vec3, 3> corner = {P.row(id[0]).transpose(), P.row(id[1]).transpose(), P.row(id[2]).transpose()};
        // The exact positions a zone corner may stand for: the three corners first, then the
        // segment ends. On a tie the earlier one wins, so a corner is preferred to a segment end.
        std::vector<Vec3> refs(corner.begin(), corner.end());
        for (const auto& s : cuts[i].segs) refs.push_back(s.p0), refs.push_back(s.p1);
        double zone_area = 0.0;
        const auto emit = [&](const std::vector<Triangle3>& list, std::vector<Tri64>& dst, std::vector<std::int64_t>& par) {
            for (const auto& zt : list) {
                Tri64 ids{};
                for (int k = 0; k < 3; ++k) {
                    Vec3 p = zt[std::size_t(k)] + z.centre;
                    std::size_t best = 0;
                    double best_d = (refs[0] - p).norm();
                    for (std::size_t r = 1; r < refs.size(); ++r) {
                        const double d = (refs[r] - p).norm();
                        if (d < best_d) best = r, best_d = d;
                    }
                    // The trip through the centre and back changes the last digits. Returning to
                    // the reference point restores the bits shared with the neighbouring triangle,
                    // so both get the same key and no crack opens.
                    if (best_d <= snap) {
                        st.snap_gap = std::max(st.snap_gap, best_d);
                        p = refs[best];
                    }
                    std::optional<geom::Rgb> color;
                    if (colored) {
                        // New points take the colour of the nearest corner of their source
                        // triangle, without blending.
                        std::size_t near = 0;
                        for (std::size_t c = 1; c < 3; ++c)
                            if ((corner[c] - p).norm() < (corner[near] - p).norm()) near = c;
                        color = (*colors)[std::size_t(id[near])];
                    }
                    ids[std::size_t(k)] = store.add(p, color);
                }
                // Summed before collapsed triangles are dropped and from unsnapped corners, so
                // area_gap measures how well the zones fill the triangle, not the effect of the
                // rounding.
                zone_area += triangle_area(zt[0], zt[1], zt[2]);
                // A zone triangle collapsed by the micron grid would leave a needle in the half.
                if (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2]) {
                    ++st.degenerate;
                    continue;
                }
                dst.push_back(ids);
                par.push_back(t);
            }
        };
        emit(z.material, right_tris, right_par);
        emit(z.exterior, left_tris, left_par);
        st.area_gap = std::max(st.area_gap, std::abs(triangle_area(corner[0], corner[1], corner[2]) - zone_area));
        for (const auto& s : cuts[i].segs) result.contour.push_back({s.p0, s.p1});
        ++st.split;
    }

    // Whole triangles go to the side their centre lies on.
    std::vector<char> to_left(nt, 0);
    // The flags are chars, so workers can write neighbouring entries at the same time; a vector of
    // bool packs them into shared words.
    core::parallel_ranges(nt, 1 << 15, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t t = begin; t < end; ++t) {
            if (!whole[t]) continue;
            const Vec2 c = (q[std::size_t(T(Eigen::Index(t), 0))] + q[std::size_t(T(Eigen::Index(t), 1))] +
                            q[std::size_t(T(Eigen::Index(t), 2))]) /
                           3.0;
            to_left[t] = left.inside(c) ? 1 : 0;
        }
    });
    // The zone loop above has to be finished by now, as the lookup finds only vertices already in
    // the store.
    const std::vector<std::int64_t> body_id = whole_body_ids(P, T, whole, colors, store);
    for (std::size_t t = 0; t < nt; ++t) {
        if (!whole[t]) continue;
        const Tri64 ids = {body_id[std::size_t(T(Eigen::Index(t), 0))], body_id[std::size_t(T(Eigen::Index(t), 1))],
                           body_id[std::size_t(T(Eigen::Index(t), 2))]};
        (to_left[t] ? left_tris : right_tris).push_back(ids);
        (to_left[t] ? left_par : right_par).push_back(std::int64_t(t));
        ++st.intact;
    }

    result.left = make_half(store, colored, left_tris, left_par);
    result.right = make_half(store, colored, right_tris, right_par);

    log_band_cut(P, T, store, left_tris, right_tris, st, started);
    return result;
}

// Gives the cut line alone. No left region is needed, since the segments are the same whichever
// way the normals point. Unlike band_cut's contour, it also includes the segments of triangles
// that would yield no zone. An empty mesh returns an empty list before the curve is checked.
std::vector<Segment3> band_contour(const Eigen::MatrixX3d& P, const Triangles64& T, const std::vector<Vec3>& line,
                                   const CreationPlane& plane) {
    std::vector<Segment3> out;
    if (T.rows() == 0) return out;
    std::vector<Vec2> q(std::size_t(P.rows()));
    core::parallel_ranges(q.size(), 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) q[i] = plane.to_plane(P.row(Eigen::Index(i)).transpose());
    });
    const double diag = P.rows() ? (P.colwise().maxCoeff() - P.colwise().minCoeff()).norm() : 0.0;
    const double tol = std::max(PLANE_TOLERANCE * diag, 1e-12);
    const std::vector<Band> bands = make_bands(line, plane);
    const BandGrid grid(bands);
    const Crossings crossed = cross_bands(P, T, q, bands, grid, tol);
    for (const auto& cut : crossed.cuts)
        for (const auto& s : cut.segs) out.push_back({s.p0, s.p1});
    return out;
}

LocalCutResult run_local_spline_cut(vtkPolyData* model, const std::vector<Vec3>& line, const CreationPlane& plane,
                                    const GEOSGeometry* left_region) {
    if (!model) throw SplineCutError("the part has no triangle");
    // Points, triangles and colours are all read from this one triangulated body, so their indices
    // agree.
    const auto body = ensure_triangles(model);
    const Eigen::MatrixX3d P = points_array(body);
    const Triangles64 T = triangles_array(body);
    const auto colors = rgb_array(body);
    BandCut cut = band_cut(P, T, colors ? &*colors : nullptr, line, plane, left_region);
    LocalCutResult out;
    // A half without triangles is left unset in the result, so callers have to check for it.
    if (cut.left) out.left = cut.left->to_polydata();
    if (cut.right) out.right = cut.right->to_polydata();
    out.contour = contour_polydata(cut.contour);
    out.stats = cut.stats;
    return out;
}

}  // namespace morcela::spline
