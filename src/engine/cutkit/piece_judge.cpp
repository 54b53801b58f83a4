#include "cutkit/piece_judge.hpp"

#include "cutkit/triangle_crossings.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <unordered_map>

namespace morcela::cutkit {

namespace {

// A point as a file keeps it: three floats (-0 as 0).
struct FloatKey {
    std::array<std::uint32_t, 3> bits;
    bool operator==(const FloatKey&) const = default;
};
struct FloatKeyHash {
    std::size_t operator()(const FloatKey& k) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (const std::uint32_t b : k.bits) {
            h ^= b + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            h *= 0xbf58476d1ce4e5b9ULL;
        }
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

FloatKey key_of(const Xyz& p, Point& rounded) {
    FloatKey key{};
    for (std::size_t k = 0; k < 3; ++k) {
        const float f = static_cast<float>(p[k]) + 0.0f;
        std::memcpy(&key.bits[k], &f, sizeof f);
        rounded[k] = static_cast<double>(f);
    }
    return key;
}

// The piece as written: equal float points merged.
struct Written {
    std::vector<Point> points;
    std::vector<Tri> triangles;
};

Written read_written(vtkPolyData* piece) {
    Written w;
    const ModelSurface surface(piece);
    const std::size_t np = surface.point_count();
    std::vector<std::int32_t> merged(np);
    std::unordered_map<FloatKey, std::int32_t, FloatKeyHash> ids;
    ids.reserve(np);
    w.points.reserve(np);
    for (std::size_t i = 0; i < np; ++i) {
        Xyz p;
        surface.point(static_cast<std::int64_t>(i), p);
        Point rounded;
        const auto [it, fresh] = ids.emplace(key_of(p, rounded), static_cast<std::int32_t>(w.points.size()));
        if (fresh) w.points.push_back(rounded);
        merged[i] = it->second;
    }
    w.triangles.resize(surface.triangle_count());
    for (std::size_t t = 0; t < w.triangles.size(); ++t)
        for (int k = 0; k < 3; ++k)
            w.triangles[t][static_cast<std::size_t>(k)] = merged[static_cast<std::size_t>(surface.id(t, k))];
    return w;
}

bool degenerate(const Tri& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

// Open, non-manifold and misoriented edges, each undirected edge counted once.
void count_edges(const Written& w, PieceReport& r) {
    const std::size_t np = w.points.size();
    std::vector<std::uint32_t> start(np + 1, 0);
    for (const Tri& t : w.triangles)
        if (!degenerate(t))
            for (std::size_t k = 0; k < 3; ++k) ++start[static_cast<std::size_t>(t[k]) + 1];
    for (std::size_t i = 0; i < np; ++i) start[i + 1] += start[i];
    std::vector<std::int32_t> to(start[np]);
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const Tri& t : w.triangles)
        if (!degenerate(t))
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

// The shell (connected through shared points) of each point.
std::vector<std::int32_t> shells(const Written& w) {
    std::vector<std::int32_t> parent(w.points.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<std::int32_t>(i);
    const auto find = [&](std::int32_t x) {
        while (parent[static_cast<std::size_t>(x)] != x)
            x = parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
        return x;
    };
    for (const Tri& t : w.triangles)
        for (std::size_t k = 1; k < 3; ++k) {
            const std::int32_t a = find(t[0]), b = find(t[k]);
            if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
        }
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = find(static_cast<std::int32_t>(i));
    return parent;
}

// Whether the triangle lies on a face of the model (within tol): cut from it, not made.
class ModelFaces {
public:
    ModelFaces(const ModelSurface& model, const FaceGrid& grid, double tol) : model_(model), grid_(grid), tol_(tol) {}

    bool holds(const Point t[3]) const {
        Xyz lo = t[0], hi = t[0];
        for (int i = 1; i < 3; ++i)
            for (std::size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], t[i][k]), hi[k] = std::max(hi[k], t[i][k]);
        for (std::size_t k = 0; k < 3; ++k) lo[k] -= tol_, hi[k] += tol_;
        Xyz m[3];
        for (const vtkIdType f : grid_.faces_near(lo, hi)) {
            model_.corners(static_cast<std::size_t>(f), m);
            if (contains(m, t)) return true;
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
    if (outside_mm > 0.0) {
        if (out.tellp() > 0) out << ", ";
        out << "reaches " << outside_mm << " mm outside its box";
    }
    return out.str();
}

PieceReport judge_piece(vtkPolyData* piece, const JudgeOptions& o) {
    PieceReport r;
    if (!piece || !piece->GetPoints() || !piece->GetPolys()) return r;
    const Written w = read_written(piece);
    r.triangles = w.triangles.size();
    if (r.triangles == 0) return r;

    for (const Point& p : w.points)
        for (std::size_t k = 0; k < 3; ++k) r.max_coordinate = std::max(r.max_coordinate, std::abs(p[k]));
    double volume6 = 0.0, area2 = 0.0;
    for (const Tri& t : w.triangles) {
        if (degenerate(t)) {
            ++r.degenerate_triangles;
            continue;
        }
        Xyz a, b, c;
        for (std::size_t k = 0; k < 3; ++k) {
            a[k] = w.points[static_cast<std::size_t>(t[0])][k] - o.origin[k];
            b[k] = w.points[static_cast<std::size_t>(t[1])][k] - o.origin[k];
            c[k] = w.points[static_cast<std::size_t>(t[2])][k] - o.origin[k];
        }
        volume6 += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0]);
        const Xyz e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        area2 += std::sqrt(std::pow(e1[1] * e2[2] - e1[2] * e2[1], 2) + std::pow(e1[2] * e2[0] - e1[0] * e2[2], 2) +
                           std::pow(e1[0] * e2[1] - e1[1] * e2[0], 2));
    }
    r.volume = volume6 / 6.0;
    r.area = area2 / 2.0;

    if (o.bounds) {
        const auto& [lo, hi] = *o.bounds;
        for (const Point& p : w.points)
            for (std::size_t k = 0; k < 3; ++k) {
                const double beyond = std::max(lo[k] - o.bounds_tolerance - p[k], p[k] - hi[k] - o.bounds_tolerance);
                r.outside_mm = std::max(r.outside_mm, beyond);
            }
    }

    count_edges(w, r);

    if (!o.bands.empty()) {
        std::vector<std::size_t> candidates;
        for (std::size_t t = 0; t < w.triangles.size(); ++t) {
            const Tri& tri = w.triangles[t];
            bool near = false;
            for (const Band& b : o.bands) {
                const auto k = static_cast<std::size_t>(b.axis);
                double lo = std::numeric_limits<double>::infinity(), hi = -lo;
                for (const std::int32_t id : tri) {
                    lo = std::min(lo, w.points[static_cast<std::size_t>(id)][k]);
                    hi = std::max(hi, w.points[static_cast<std::size_t>(id)][k]);
                }
                near = near || (hi >= b.value - b.reach && lo <= b.value + b.reach);
            }
            if (near) candidates.push_back(t);
        }
        // Shells of a piece may overlap (bodies of the model that do): slicers unite them. Only a
        // shell that crosses itself is a fault.
        const std::vector<std::int32_t> shell = shells(w);
        std::function<bool(std::size_t, std::size_t)> keep = [&](std::size_t a, std::size_t b) {
            return shell[static_cast<std::size_t>(w.triangles[a][0])] == shell[static_cast<std::size_t>(w.triangles[b][0])];
        };
        std::optional<ModelFaces> faces;
        std::unordered_map<std::size_t, bool> on_model;
        if (o.model && o.model_grid && o.model->cells_are_triangles()) {
            faces.emplace(*o.model, *o.model_grid, 8.0 * float_rounding(r.max_coordinate));
            const auto lies_on_model = [&](std::size_t t) {
                const auto it = on_model.find(t);
                if (it != on_model.end()) return it->second;
                Point corners[3];
                for (std::size_t k = 0; k < 3; ++k) corners[k] = w.points[static_cast<std::size_t>(w.triangles[t][k])];
                return on_model[t] = faces->holds(corners);
            };
            keep = [same_shell = keep, lies_on_model](std::size_t a, std::size_t b) {
                return same_shell(a, b) && !(lies_on_model(a) && lies_on_model(b));
            };
        }
        const auto pairs = crossing_pairs(w.points, w.triangles, candidates, o.crossing_limit, keep);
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
