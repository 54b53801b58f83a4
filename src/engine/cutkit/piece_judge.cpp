#include "cutkit/piece_judge.hpp"

#include "core/parallel.hpp"
#include "cutkit/float_points.hpp"
#include "cutkit/triangle_crossings.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace morcela::cutkit {

namespace {

// What the judge looks at closely, as written (equal float points merged): the triangles with a
// corner in the changed region (near a band or in a zone), and the others near the cuts. The rest
// of a closed model's piece is its own surface, only summed.
struct Written {
    std::vector<Point> points;  // [0, merged) the changed region's, merged; then others as they come
    std::vector<Tri> triangles;
    std::vector<char> near;  // per triangle: its bounds meet a band or a zone
    std::size_t merged = 0;
    std::vector<std::int64_t> piece_point;  // of each point from merged on: its point in the piece
};

// Whether the point lies in the region the cut may have changed: near a band's plane or in a zone.
bool in_changed_region(const Xyz& p, const JudgeOptions& o) {
    for (const Band& b : o.bands)
        if (std::abs(b.at(p) - b.value) <= b.reach) return true;
    for (const Zone& zone : o.zones)
        if (p[0] >= zone[0][0] && p[0] <= zone[1][0] && p[1] >= zone[0][1] && p[1] <= zone[1][1] && p[2] >= zone[0][2] &&
            p[2] <= zone[1][2])
            return true;
    return false;
}

Point written_point(const ModelSurface& surface, std::int64_t i) {
    Xyz p;
    surface.point(i, p);
    const FloatPoint f = as_float(p);
    return {double(f.x[0]), double(f.x[1]), double(f.x[2])};
}

// Points and triangles are read in blocks of this many, on every core.
constexpr std::size_t kBlock = 1 << 15;

bool degenerate(const Tri& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

// Open, non-manifold and misoriented edges, each undirected edge counted once. With only_changed,
// the edges with an end among the merged points (the changed region's); the others are the closed
// model's own.
void count_edges(const Written& w, PieceReport& r, bool only_changed) {
    const std::size_t np = w.points.size();
    const auto counted = [&](const Tri& t) {
        if (degenerate(t)) return false;
        if (!only_changed) return true;
        for (const std::int32_t id : t)
            if (static_cast<std::size_t>(id) < w.merged) return true;
        return false;
    };
    std::vector<std::uint32_t> start(np + 1, 0);
    for (const Tri& t : w.triangles)
        if (counted(t))
            for (std::size_t k = 0; k < 3; ++k) ++start[static_cast<std::size_t>(t[k]) + 1];
    for (std::size_t i = 0; i < np; ++i) start[i + 1] += start[i];
    std::vector<std::int32_t> to(start[np]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const Tri& t : w.triangles)
        if (counted(t))
            for (std::size_t k = 0; k < 3; ++k) to[fill[static_cast<std::size_t>(t[k])]++] = t[(k + 1) % 3];
    const auto count = [&](std::int32_t a, std::int32_t b) {
        std::size_t n = 0;
        for (std::uint32_t j = start[static_cast<std::size_t>(a)]; j < start[static_cast<std::size_t>(a) + 1]; ++j)
            n += to[j] == b;
        return n;
    };
    for (std::size_t a = 0; a < np; ++a) {
        const auto ai = static_cast<std::int32_t>(a);
        for (std::uint32_t j = start[a]; j < start[a + 1]; ++j) {
            const std::int32_t b = to[j];
            if (only_changed && a >= w.merged && static_cast<std::size_t>(b) >= w.merged) continue;
            // The first listing of a -> b; from b's side only when b -> a is absent.
            bool first = true;
            for (std::uint32_t i = start[a]; i < j && first; ++i) first = to[i] != b;
            if (!first) continue;
            const std::size_t forward = count(ai, b), backward = count(b, ai);
            if (ai > b && backward > 0) continue;
            if (forward == 1 && backward == 1) continue;
            if (forward + backward == 1)
                ++r.open_edges;
            else if (forward + backward >= 3)
                ++r.non_manifold_edges;
            else
                ++r.misoriented_edges;
        }
    }
}

// The shell (connected through shared points, as written) of each of w's points: the piece's
// points numbered as written are the merged ones, then point i of the piece as merged + i.
std::vector<std::int64_t> shells(const ModelSurface& surface, const std::vector<std::int32_t>& number, const Written& w) {
    const std::size_t m = w.merged;
    std::vector<std::int64_t> parent(m + surface.point_count());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<std::int64_t>(i);
    const auto find = [&](std::int64_t x) {
        while (parent[static_cast<std::size_t>(x)] != x)
            x = parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
        return x;
    };
    const auto written = [&](std::int64_t i) {
        const std::int32_t n = number[static_cast<std::size_t>(i)];
        return n >= 0 ? std::int64_t(n) : static_cast<std::int64_t>(m) + i;
    };
    for (std::size_t t = 0; t < surface.triangle_count(); ++t) {
        const std::int64_t first = written(surface.id(t, 0));
        for (int k = 1; k < 3; ++k) {
            const std::int64_t a = find(first), b = find(written(surface.id(t, k)));
            if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
        }
    }
    std::vector<std::int64_t> out(w.points.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = find(i < m ? static_cast<std::int64_t>(i) : static_cast<std::int64_t>(m) + w.piece_point[i - m]);
    return out;
}

// The candidates whose bounds may meet those of a made triangle (the made ones included), by a
// coarse grid over the piece: most of the triangles near the cuts are far from what they made.
std::vector<std::size_t> near_made(const Written& w, const std::vector<std::size_t>& made,
                                   const std::vector<std::size_t>& candidates) {
    if (made.empty()) return {};
    constexpr int kCells = 64;
    Xyz lo{}, hi{};
    for (std::size_t k = 0; k < 3; ++k) lo[k] = std::numeric_limits<double>::infinity(), hi[k] = -lo[k];
    for (const Point& p : w.points)
        for (std::size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    Xyz scale{};
    for (std::size_t k = 0; k < 3; ++k) scale[k] = hi[k] > lo[k] ? kCells / (hi[k] - lo[k]) : 0.0;
    const auto cell = [&](double x, std::size_t k) {
        return std::clamp(static_cast<int>((x - lo[k]) * scale[k]), 0, kCells - 1);
    };
    const auto range = [&](std::size_t t, std::array<int, 3>& a, std::array<int, 3>& b) {
        for (std::size_t k = 0; k < 3; ++k) {
            double tlo = std::numeric_limits<double>::infinity(), thi = -tlo;
            for (const std::int32_t id : w.triangles[t]) {
                tlo = std::min(tlo, w.points[static_cast<std::size_t>(id)][k]);
                thi = std::max(thi, w.points[static_cast<std::size_t>(id)][k]);
            }
            // A cell of slack: bounds that touch across a cell border still meet.
            a[k] = std::max(0, cell(tlo, k) - 1);
            b[k] = std::min(kCells - 1, cell(thi, k) + 1);
        }
    };
    std::vector<char> marked(std::size_t(kCells) * kCells * kCells, 0);
    const auto at = [](int x, int y, int z) { return (std::size_t(x) * kCells + std::size_t(y)) * kCells + std::size_t(z); };
    std::array<int, 3> a{}, b{};
    for (const std::size_t t : made) {
        range(t, a, b);
        for (int x = a[0]; x <= b[0]; ++x)
            for (int y = a[1]; y <= b[1]; ++y)
                for (int z = a[2]; z <= b[2]; ++z) marked[at(x, y, z)] = 1;
    }
    std::vector<std::size_t> out;
    for (const std::size_t t : candidates) {
        range(t, a, b);
        bool hit = false;
        for (int x = a[0]; x <= b[0] && !hit; ++x)
            for (int y = a[1]; y <= b[1] && !hit; ++y)
                for (int z = a[2]; z <= b[2] && !hit; ++z) hit = marked[at(x, y, z)] != 0;
        if (hit) out.push_back(t);
    }
    return out;
}

// Whether two faces of the model that meet [lo, hi] pass through each other.
bool model_crosses_itself(const ModelSurface& model, const FaceGrid& grid, const Xyz& lo, const Xyz& hi, double noise,
                          double flat_noise) {
    const std::vector<vtkIdType> faces = grid.faces_near(lo, hi);
    std::vector<Point> points;
    std::vector<Tri> triangles;
    FloatPointSet ids(3 * faces.size());
    Xyz corners[3];
    for (const vtkIdType f : faces) {
        model.corners(static_cast<std::size_t>(f), corners);
        Tri t{};
        for (std::size_t k = 0; k < 3; ++k) t[k] = ids.insert(as_float(corners[k]));
        triangles.push_back(t);
    }
    for (const FloatPoint& p : ids.points()) points.push_back({double(p.x[0]), double(p.x[1]), double(p.x[2])});
    std::vector<std::size_t> all(triangles.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return !crossing_pairs(points, triangles, all, all, 1, {}, noise, flat_noise).empty();
}

// Whether the triangle lies on a face of the model (within tol): cut from it, not made. A
// triangle in a box plane (a cap's) lies only on a face in that plane too: a face across the
// plane holds, within tol, only triangles no wider than tol along the line it meets the plane,
// such as a cap reaching past the border of the piece.
class ModelFaces {
public:
    ModelFaces(const ModelSurface& model, const FaceGrid& grid, double tol) : model_(model), grid_(grid), tol_(tol) {}

    bool holds(const Point t[3], const Band* plane = nullptr) const {
        Xyz lo = t[0], hi = t[0];
        for (int i = 1; i < 3; ++i)
            for (std::size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], t[i][k]), hi[k] = std::max(hi[k], t[i][k]);
        for (std::size_t k = 0; k < 3; ++k) lo[k] -= tol_, hi[k] += tol_;
        Xyz m[3];
        for (const vtkIdType f : grid_.faces_near(lo, hi)) {
            model_.corners(static_cast<std::size_t>(f), m);
            const auto in_plane = [&](const Xyz& p) { return !plane || std::abs(plane->at(p) - plane->value) <= tol_; };
            if (in_plane(m[0]) && in_plane(m[1]) && in_plane(m[2]) && contains(m, t)) return true;
        }
        return false;
    }

private:
    bool contains(const Xyz m[3], const Point t[3]) const {
        const Xyz e1{m[1][0] - m[0][0], m[1][1] - m[0][1], m[1][2] - m[0][2]};
        const Xyz e2{m[2][0] - m[0][0], m[2][1] - m[0][1], m[2][2] - m[0][2]};
        const Xyz n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len == 0.0) return false;
        // Projected on the plane across the normal's largest axis.
        std::size_t big = 0;
        for (std::size_t k = 1; k < 3; ++k)
            if (std::abs(n[k]) > std::abs(n[big])) big = k;
        const std::size_t u = (big + 1) % 3, v = (big + 2) % 3;
        const auto side = [](double au, double av, double bu, double bv, double pu, double pv) {
            return (bu - au) * (pv - av) - (bv - av) * (pu - au);
        };
        const double sign = n[big] > 0 ? 1.0 : -1.0;
        for (int i = 0; i < 3; ++i) {
            const Point& p = t[i];
            const double dist = ((p[0] - m[0][0]) * n[0] + (p[1] - m[0][1]) * n[1] + (p[2] - m[0][2]) * n[2]) / len;
            if (std::abs(dist) > tol_) return false;
            for (int e = 0; e < 3; ++e) {
                const Xyz& a = m[e];
                const Xyz& b = m[(e + 1) % 3];
                const double elen = std::hypot(b[u] - a[u], b[v] - a[v]);
                if (sign * side(a[u], a[v], b[u], b[v], p[u], p[v]) < -tol_ * elen) return false;
            }
        }
        return true;
    }

    const ModelSurface& model_;
    const FaceGrid& grid_;
    double tol_;
};

}  // namespace

double float_rounding(double magnitude) { return std::max(std::abs(magnitude), 1.0) * std::ldexp(1.0, -24); }

std::string PieceReport::problems() const {
    std::ostringstream out;
    const auto add = [&](std::size_t n, const char* one, const char* many) {
        if (n == 0) return;
        if (out.tellp() > 0) out << ", ";
        out << n << " " << (n == 1 ? one : many);
    };
    if (triangles == 0) out << "no triangle";
    add(open_edges, "open edge", "open edges");
    add(non_manifold_edges, "edge shared by more than two faces", "edges shared by more than two faces");
    add(misoriented_edges, "edge between faces turned apart", "edges between faces turned apart");
    add(degenerate_triangles, "triangle without area", "triangles without area");
    add(crossing_pairs, "pair of crossing triangles", "pairs of crossing triangles");
    if (crossing_at)
        out << " near (" << (*crossing_at)[0] << ", " << (*crossing_at)[1] << ", " << (*crossing_at)[2] << ")";
    if (triangles > 0 && open_edges == 0 && inside_out()) {
        if (out.tellp() > 0) out << ", ";
        out << "inside out (volume " << volume << " mm³)";
    }
    if (outside_mm > 0.0) {
        if (out.tellp() > 0) out << ", ";
        out << "reaches " << outside_mm << " mm outside its box";
    }
    return out.str();
}

// The points as written; those of the changed region (all of them unless the model is closed)
// merged by their float value, each with its number among the merged ones in number (-1 for the
// others), and the piece's largest coordinate and reach beyond its bounds. Blocks of a fixed size
// on every core, joined in order: the same result on any number of threads.
void read_points(const ModelSurface& surface, const JudgeOptions& o, PieceReport& r, Written& w,
                 std::vector<std::int32_t>& number) {
    const std::size_t np = surface.point_count();
    number.assign(np, -1);
    const float* floats = surface.float_points();  // as written: no rounding to do
    struct Block {
        double max_coordinate = 0.0, outside_mm = 0.0;
        std::vector<std::uint32_t> region;
    };
    std::vector<Block> blocks((np + kBlock - 1) / kBlock);
    core::parallel_ranges(blocks.size(), 1, [&](std::size_t first, std::size_t last, unsigned) {
        for (std::size_t b = first; b < last; ++b) {
            Block& block = blocks[b];
            double max_coordinate = 0.0, outside_mm = 0.0;  // in registers, stored once per block
            for (std::size_t i = b * kBlock; i < std::min(np, (b + 1) * kBlock); ++i) {
                Xyz p;
                surface.point(static_cast<std::int64_t>(i), p);
                const FloatPoint f = floats ? FloatPoint{} : as_float(p);
                for (std::size_t k = 0; k < 3; ++k) {
                    const double x = floats ? p[k] : f.x[k];
                    max_coordinate = std::max(max_coordinate, std::abs(x));
                    if (o.bounds) {
                        const auto& [lo, hi] = *o.bounds;
                        outside_mm = std::max({outside_mm, lo[k] - o.bounds_tolerance - x, x - hi[k] - o.bounds_tolerance});
                    }
                }
                if (!o.model_closed || in_changed_region(p, o)) block.region.push_back(static_cast<std::uint32_t>(i));
            }
            block.max_coordinate = max_coordinate;
            block.outside_mm = outside_mm;
        }
    });
    std::vector<FloatPoint> region;
    std::vector<std::uint32_t> region_ids;
    for (const Block& block : blocks) {
        r.max_coordinate = std::max(r.max_coordinate, block.max_coordinate);
        r.outside_mm = std::max(r.outside_mm, block.outside_mm);
        for (const std::uint32_t i : block.region) {
            Xyz p;
            surface.point(i, p);
            region.push_back(as_float(p));
            region_ids.push_back(i);
        }
    }
    const MergedPoints merged = merge_float_points(region);
    for (std::size_t j = 0; j < region_ids.size(); ++j) number[region_ids[j]] = merged.number[j];
    w.points.reserve(merged.points.size());
    for (const FloatPoint& f : merged.points) w.points.push_back({double(f.x[0]), double(f.x[1]), double(f.x[2])});
    w.merged = merged.points.size();
}

// Whether a triangle's bounds meet a band's slab or a zone, the axis-aligned bands' limits worked
// out once.
class NearCuts {
public:
    explicit NearCuts(const JudgeOptions& o) : zones_(o.zones) {
        for (const Band& band : o.bands) {
            if (band.normal) {
                across_.push_back(&band);
                continue;
            }
            axis_.push_back({static_cast<std::size_t>(band.axis), band.value - band.reach, band.value + band.reach});
        }
    }

    bool meets(const Point (&q)[3], const Xyz& lo, const Xyz& hi) const {
        bool near = false;
        for (const Slab& s : axis_) near |= hi[s.axis] >= s.lo && lo[s.axis] <= s.hi;
        if (near) return true;
        for (const Band* band : across_) {
            const double c0 = band->at(q[0]), c1 = band->at(q[1]), c2 = band->at(q[2]);
            if (std::max({c0, c1, c2}) >= band->value - band->reach && std::min({c0, c1, c2}) <= band->value + band->reach)
                return true;
        }
        for (const Zone& zone : zones_)
            near |= hi[0] >= zone[0][0] && lo[0] <= zone[1][0] && hi[1] >= zone[0][1] && lo[1] <= zone[1][1] &&
                    hi[2] >= zone[0][2] && lo[2] <= zone[1][2];
        return near;
    }

private:
    struct Slab {
        std::size_t axis;
        double lo, hi;
    };
    std::vector<Slab> axis_;
    std::vector<const Band*> across_;
    const std::vector<Zone>& zones_;
};

// Every triangle summed (in blocks, added in order) into the piece's volume and area; those with a
// corner in the region, or near the cuts, kept in w.
void read_triangles(const ModelSurface& surface, const JudgeOptions& o, const std::vector<std::int32_t>& number,
                    PieceReport& r, Written& w) {
    const std::size_t np = surface.point_count();
    const float* floats = surface.float_points();  // as written: no rounding to do
    struct Block {
        double volume6 = 0.0, area2 = 0.0;
        std::size_t degenerate = 0;
        std::vector<std::uint32_t> kept;  // triangles, with the top bit set when near the cuts
    };
    constexpr std::uint32_t kNear = 1u << 31;
    if (r.triangles >= kNear) throw std::length_error("piece too large to judge");
    const NearCuts near_cuts(o);
    std::vector<Block> blocks((r.triangles + kBlock - 1) / kBlock);
    surface.with_ids([&](const auto* ids) {
        core::parallel_ranges(blocks.size(), 1, [&](std::size_t first, std::size_t last, unsigned) {
            for (std::size_t bi = first; bi < last; ++bi) {
                Block& block = blocks[bi];
                // The sums in registers, stored once per block. The areas' squares are held back a
                // few at a time: their roots taken in a run of their own, added in the same order.
                double volume6 = 0.0, area2 = 0.0;
                std::size_t degenerate_count = 0;
                constexpr std::size_t kHeld = 64;
                double squares[kHeld];
                std::size_t held = 0;
                const auto add_areas = [&] {
                    for (std::size_t i = 0; i < held; ++i) area2 += std::sqrt(squares[i]);
                    held = 0;
                };
                for (std::size_t t = bi * kBlock; t < std::min(r.triangles, (bi + 1) * kBlock); ++t) {
                    const std::int64_t id[3] = {ids[3 * t], ids[3 * t + 1], ids[3 * t + 2]};
                    const std::int32_t n[3] = {number[static_cast<std::size_t>(id[0])],
                                               number[static_cast<std::size_t>(id[1])],
                                               number[static_cast<std::size_t>(id[2])]};
                    // One point once written: merged ones by their number, the others (distinct) by their id.
                    const auto same = [&](int i, int j) { return n[i] >= 0 || n[j] >= 0 ? n[i] == n[j] : id[i] == id[j]; };
                    if (same(0, 1) || same(1, 2) || same(0, 2)) {
                        ++degenerate_count;
                        continue;
                    }
                    Point q[3];
                    if (floats)
                        for (int k = 0; k < 3; ++k) {
                            const float* f = floats + 3 * id[k];
                            q[k] = {double(f[0]) + 0.0, double(f[1]) + 0.0, double(f[2]) + 0.0};
                        }
                    else
                        for (int k = 0; k < 3; ++k)
                            q[k] = n[k] >= 0 ? w.points[static_cast<std::size_t>(n[k])] : written_point(surface, id[k]);
                    Xyz a, b, c;
                    for (std::size_t k = 0; k < 3; ++k) {
                        a[k] = q[0][k] - o.origin[k];
                        b[k] = q[1][k] - o.origin[k];
                        c[k] = q[2][k] - o.origin[k];
                    }
                    volume6 += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                               a[2] * (b[0] * c[1] - b[1] * c[0]);
                    const Xyz e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                    const double nx = e1[1] * e2[2] - e1[2] * e2[1], ny = e1[2] * e2[0] - e1[0] * e2[2],
                                 nz = e1[0] * e2[1] - e1[1] * e2[0];
                    squares[held++] = nx * nx + ny * ny + nz * nz;
                    if (held == kHeld) add_areas();

                    Xyz lo, hi;
                    for (std::size_t k = 0; k < 3; ++k)
                        lo[k] = std::min({q[0][k], q[1][k], q[2][k]}), hi[k] = std::max({q[0][k], q[1][k], q[2][k]});
                    const bool near = near_cuts.meets(q, lo, hi);
                    if (near || n[0] >= 0 || n[1] >= 0 || n[2] >= 0)
                        block.kept.push_back(static_cast<std::uint32_t>(t) | (near ? kNear : 0u));
                }
                add_areas();
                block.volume6 = volume6;
                block.area2 = area2;
                block.degenerate = degenerate_count;
            }
        });
    });
    std::vector<std::int32_t> kept(np, -1);  // a point outside the region: its number in w
    const auto kept_point = [&](std::int64_t i) {
        const std::int32_t n = number[static_cast<std::size_t>(i)];
        if (n >= 0) return n;
        std::int32_t& k = kept[static_cast<std::size_t>(i)];
        if (k < 0) {
            k = static_cast<std::int32_t>(w.points.size());
            w.points.push_back(written_point(surface, i));
            w.piece_point.push_back(i);
        }
        return k;
    };
    double volume6 = 0.0, area2 = 0.0;
    for (const Block& block : blocks) {
        volume6 += block.volume6;
        area2 += block.area2;
        r.degenerate_triangles += block.degenerate;
        for (const std::uint32_t e : block.kept) {
            const std::size_t t = e & ~kNear;
            w.triangles.push_back({kept_point(surface.id(t, 0)), kept_point(surface.id(t, 1)), kept_point(surface.id(t, 2))});
            w.near.push_back((e & kNear) ? 1 : 0);
        }
    }
    r.volume = volume6 / 6.0;
    r.area = area2 / 2.0;
}

PieceReport judge_piece(vtkPolyData* piece, const JudgeOptions& o) {
    PieceReport r;
    if (!piece || !piece->GetPoints() || !piece->GetPolys()) return r;
    const ModelSurface surface(piece);
    r.triangles = surface.triangle_count();
    if (r.triangles == 0) return r;
    const std::size_t np = surface.point_count();
    if (np >= 0x7fffffffu) throw std::length_error("piece too large to judge");

    Written w;
    std::vector<std::int32_t> number;
    read_points(surface, o, r, w, number);
    read_triangles(surface, o, number, r, w);

    count_edges(w, r, o.model_closed);

    if (!o.bands.empty() || !o.zones.empty()) {
        // The triangles near the cuts, and among them those the cut made: a triangle with a corner
        // that is a point of the model off every box plane was cut from the model's faces.
        std::vector<std::size_t> candidates, made;
        const auto on_a_plane = [&](const Point& p) {
            for (const Band& b : o.bands)
                if (std::abs(b.at(p) - b.value) <= o.plane_tolerance) return true;
            return false;
        };
        // Per point, once: 1 a point of the model off every plane, 0 not, -1 not asked yet.
        const bool knows_model = o.model && o.model_grid && o.model->cells_are_triangles();
        std::vector<std::int8_t> from_model(knows_model ? w.points.size() : 0, -1);
        const auto model_point = [&](std::int32_t id) {
            std::int8_t& known = from_model[static_cast<std::size_t>(id)];
            if (known < 0) {
                const Point& p = w.points[static_cast<std::size_t>(id)];
                known = !on_a_plane(p) && is_model_point(*o.model, *o.model_grid, p) ? 1 : 0;
            }
            return known == 1;
        };
        // The band whose plane holds the three points, if any.
        const auto plane_of = [&](const Point& a, const Point& b, const Point& c) -> const Band* {
            for (const Band& band : o.bands)
                if (std::abs(band.at(a) - band.value) <= o.plane_tolerance &&
                    std::abs(band.at(b) - band.value) <= o.plane_tolerance &&
                    std::abs(band.at(c) - band.value) <= o.plane_tolerance)
                    return &band;
            return nullptr;
        };
        for (std::size_t t = 0; t < w.triangles.size(); ++t) {
            if (!w.near[t]) continue;
            const Tri& tri = w.triangles[t];
            const Point& p0 = w.points[static_cast<std::size_t>(tri[0])];
            const Point& p1 = w.points[static_cast<std::size_t>(tri[1])];
            const Point& p2 = w.points[static_cast<std::size_t>(tri[2])];
            candidates.push_back(t);
            // A cap's triangle lies on a plane; the others were cut from the model when a corner
            // of theirs is one of its points.
            const bool made_here =
                plane_of(p0, p1, p2) || !knows_model || !(model_point(tri[0]) || model_point(tri[1]) || model_point(tri[2]));
            if (made_here) made.push_back(t);
        }
        // Shells of a piece may overlap (bodies of the model that do): slicers unite them. Only a
        // shell that crosses itself is a fault.
        std::vector<std::int64_t> shell;  // found with the first crossing: most pieces have none
        std::function<bool(std::size_t, std::size_t)> keep = [&](std::size_t a, std::size_t b) {
            if (shell.empty()) shell = shells(surface, number, w);
            return shell[static_cast<std::size_t>(w.triangles[a][0])] == shell[static_cast<std::size_t>(w.triangles[b][0])];
        };
        std::optional<ModelFaces> faces;
        std::unordered_map<std::size_t, bool> on_model;
        // Crossings as deep as the weld's snap of a few float steps are rounding. Triangles in one
        // plane move apart only by the write's rounding, at most one per point: a sliver flipped
        // over its neighbour so overlaps it by no more than two; a face folded onto another, more.
        const double noise = 8.0 * float_rounding(r.max_coordinate);
        const double flat_noise = 2.0 * float_rounding(r.max_coordinate);
        if (o.model && o.model_grid && o.model->cells_are_triangles()) {
            faces.emplace(*o.model, *o.model_grid, 8.0 * float_rounding(r.max_coordinate));
            const auto lies_on_model = [&](std::size_t t) {
                const auto it = on_model.find(t);
                if (it != on_model.end()) return it->second;
                Point corners[3];
                for (std::size_t k = 0; k < 3; ++k) corners[k] = w.points[static_cast<std::size_t>(w.triangles[t][k])];
                return on_model[t] = faces->holds(corners, plane_of(corners[0], corners[1], corners[2]));
            };
            // Where the model crosses itself, what is cut from it and capped there crosses too:
            // the model's fault, told apart.
            const auto model_crosses_near = [&](std::size_t a, std::size_t b) {
                Xyz lo, hi;
                for (std::size_t k = 0; k < 3; ++k) lo[k] = std::numeric_limits<double>::infinity(), hi[k] = -lo[k];
                for (const std::size_t t : {a, b})
                    for (const std::int32_t id : w.triangles[t])
                        for (std::size_t k = 0; k < 3; ++k) {
                            lo[k] = std::min(lo[k], w.points[static_cast<std::size_t>(id)][k] - noise);
                            hi[k] = std::max(hi[k], w.points[static_cast<std::size_t>(id)][k] + noise);
                        }
                return model_crosses_itself(*o.model, *o.model_grid, lo, hi, noise, flat_noise);
            };
            keep = [&, same_shell = keep, lies_on_model, model_crosses_near](std::size_t a, std::size_t b) {
                if (!same_shell(a, b) || (lies_on_model(a) && lies_on_model(b))) return false;
                if (model_crosses_near(a, b)) {
                    ++r.model_crossings;
                    return false;
                }
                return true;
            };
        }
        const auto pairs = crossing_pairs(w.points, w.triangles, made, near_made(w, made, candidates), o.crossing_limit, keep,
                                          noise, flat_noise);
        r.crossing_pairs = pairs.size();
        if (!pairs.empty()) r.crossing_at = w.points[static_cast<std::size_t>(w.triangles[pairs.front().first][0])];
    }
    return r;
}

double volume_against_plane(vtkPolyData* surface, int axis, double value) {
    if (!surface || !surface->GetPoints() || !surface->GetPolys()) return 0.0;
    const ModelSurface s(surface);
    if (s.triangle_count() == 0) return 0.0;
    Xyz origin;
    s.point(s.id(0, 0), origin);
    origin[static_cast<std::size_t>(axis)] = value;
    double volume6 = 0.0;
    Xyz t[3];
    for (std::size_t f = 0; f < s.triangle_count(); ++f) {
        s.corners(f, t);
        for (auto& p : t)
            for (std::size_t k = 0; k < 3; ++k) p[k] -= origin[k];
        volume6 += t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) - t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
                   t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
    }
    return volume6 / 6.0;
}

}  // namespace morcela::cutkit
