#include "surfacic/engraving.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/cap_triangulation.hpp"
#include "surfacic/tenon_debug.hpp"
#include "surfacic/uv_ring.hpp"

#include <Eigen/Geometry>
#include <vtkCellArray.h>
#include <vtkCellLocator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.engraving"); }

// How far the area inside a region's outline may stray from the area of its triangles.
constexpr double OUTLINE_AREA_TOLERANCE = 1e-6;

GEOSContextHandle_t ctx() { return geom::geos_context(); }

double geos_area(const GEOSGeometry* g) {
    double a = 0.0;
    if (g) GEOSArea_r(ctx(), g, &a);
    return a;
}

bool empty_geom(const GEOSGeometry* g) { return !g || GEOSisEmpty_r(ctx(), g) != 0; }

geom::GeosGeom repaired(geom::GeosGeom g) {
    if (g && GEOSisValid_r(ctx(), g.get()) != 1) {
        GEOSGeometry* fixed = GEOSBuffer_r(ctx(), g.get(), 0.0, 8);
        if (!fixed) return {};
        g.reset(fixed);
    }
    return g;
}

// The polygon of largest area among the parts of g.
std::optional<geom::PolygonRings> largest_polygon(const GEOSGeometry* g) {
    std::optional<geom::PolygonRings> best;
    double best_area = 0.0;
    for (auto& p : geom::polygon_rings(g)) {
        geom::GeosGeom poly;
        try {
            poly = geom::make_polygon(p.exterior, p.holes);
        } catch (const std::exception&) {
            continue;
        }
        const double a = geos_area(poly.get());
        if (a > best_area) {
            best_area = a;
            best = std::move(p);
        }
    }
    return best;
}

bool inside_polygon(const Uv& p, const std::vector<Uv>& exterior, const std::vector<std::vector<Uv>>& holes) {
    if (!point_in_ring(p, exterior)) return false;
    for (const auto& h : holes)
        if (point_in_ring(p, h)) return false;
    return true;
}

// e_u x e_v along the fixed axis: +1 for a right-handed (u, v, fixed) triple.
int handedness(int u_idx, int v_idx, int fixed_idx) {
    const bool cyclic = (u_idx + 1) % 3 == v_idx && (v_idx + 1) % 3 == fixed_idx;
    return cyclic ? 1 : -1;
}

std::vector<geom::PolygonRings> transformed(const std::vector<geom::PolygonRings>& polys,
                                            const std::function<Uv(const Uv&)>& f) {
    std::vector<geom::PolygonRings> out = polys;
    auto apply = [&](geom::Ring& r) {
        for (Eigen::Index i = 0; i < r.rows(); ++i) {
            const Uv q = f({r(i, 0), r(i, 1)});
            r(i, 0) = q[0];
            r(i, 1) = q[1];
        }
    };
    for (auto& p : out) {
        apply(p.exterior);
        for (auto& h : p.holes) apply(h);
    }
    return out;
}

std::string format_area(double a) {
    char buf[64];
    const core::ClassicNumbers classic;
    std::snprintf(buf, sizeof buf, "%.1f", a);
    return buf;
}

struct LetterRings {
    std::vector<Uv> exterior;
    std::vector<std::vector<Uv>> holes;
};

}  // namespace

double default_engrave_margin(double char_height_mm) { return std::max(0.5, 0.15 * char_height_mm); }

std::vector<Uv> dedup_ring(const std::vector<Uv>& ring) {
    std::vector<Uv> out;
    out.reserve(ring.size());
    for (const auto& p : ring) {
        if (!out.empty()) {
            const double dx = p[0] - out.back()[0], dy = p[1] - out.back()[1];
            if (dx * dx + dy * dy < 1e-14) continue;
        }
        out.push_back(p);
    }
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

// ---- Face choice ----

std::optional<FaceContour> largest_cut_face(const geom::IndexedMesh& mesh, const Xyz& center, const Xyz& size,
                                            double tol, bool outline) {
    // Triangles on each plane, and their summed area: a bound on the area of any region there.
    struct Candidate {
        int order;
        FaceFrame frame;
        double plane;
        std::vector<Eigen::Index> faces;
        double area_bound = 0.0;
    };
    std::vector<Candidate> all;
    for (int i = 0; i < static_cast<int>(BOX_FACES.size()); ++i) {
        const FaceFrame frame = face_frame(BOX_FACES[static_cast<std::size_t>(i)]);
        all.push_back({i, frame, face_plane_value(frame, center, size), {}, 0.0});
    }
    // One pass over the faces, each tried against the six planes.
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        std::array<std::array<double, 3>, 3> p{};
        for (int k = 0; k < 3; ++k)
            for (int axis = 0; axis < 3; ++axis) p[std::size_t(k)][std::size_t(axis)] = mesh.V(mesh.F(f, k), axis);
        for (Candidate& c : all) {
            const auto w = static_cast<std::size_t>(c.frame.fixed_idx);
            if (!(std::abs(p[0][w] - c.plane) <= tol && std::abs(p[1][w] - c.plane) <= tol &&
                  std::abs(p[2][w] - c.plane) <= tol))
                continue;
            const auto u = static_cast<std::size_t>(c.frame.u_idx), v = static_cast<std::size_t>(c.frame.v_idx);
            const double a2 = (p[1][u] - p[0][u]) * (p[2][v] - p[0][v]) - (p[2][u] - p[0][u]) * (p[1][v] - p[0][v]);
            if (!(std::abs(a2) > 1e-12)) continue;
            c.faces.push_back(f);
            c.area_bound += std::abs(a2) / 2.0;
        }
    }
    std::vector<Candidate> candidates;
    for (Candidate& c : all)
        if (!c.faces.empty()) candidates.push_back(std::move(c));
    // Largest bound first; a face whose bound cannot beat the best found is not united.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.area_bound > b.area_bound; });

    // The chosen plane's face, frame and area, without rings.
    const auto face_on = [](const Candidate& c, double area) {
        FaceContour fc;
        fc.face = BOX_FACES[static_cast<std::size_t>(c.order)];
        fc.u_idx = c.frame.u_idx;
        fc.v_idx = c.frame.v_idx;
        fc.fixed_idx = c.frame.fixed_idx;
        fc.plane_value = c.plane;
        fc.area = area;
        return fc;
    };
    // The only plane with triangles on it: no union is needed to choose it.
    if (!outline && candidates.size() == 1) return face_on(candidates.front(), candidates.front().area_bound);

    std::optional<FaceContour> best;
    int best_order = 0;
    for (const auto& c : candidates) {
        if (best && (c.area_bound + 1e-9 < best->area || (c.area_bound <= best->area && c.order > best_order))) continue;
        const auto& frame = c.frame;
        std::vector<GEOSGeometry*> tris;
        for (Eigen::Index f : c.faces) {
            geom::Ring r(3, 2);
            for (int k = 0; k < 3; ++k) {
                r(k, 0) = mesh.V(mesh.F(f, k), frame.u_idx);
                r(k, 1) = mesh.V(mesh.F(f, k), frame.v_idx);
            }
            try {
                geom::GeosGeom t = geom::make_polygon(r);
                if (GEOSisValid_r(ctx(), t.get()) == 1) tris.push_back(t.release());
            } catch (const std::exception&) {
            }
        }
        if (tris.empty()) continue;
        geom::GeosGeom coll(GEOSGeom_createCollection_r(ctx(), GEOS_MULTIPOLYGON, tris.data(),
                                                          static_cast<unsigned>(tris.size())));
        if (!coll) continue;
        geom::GeosGeom merged(GEOSUnaryUnion_r(ctx(), coll.get()));
        if (!merged) continue;
        auto poly = largest_polygon(merged.get());
        if (!poly) continue;
        const double a = geos_area(geom::make_polygon(poly->exterior, poly->holes).get());
        if (best && (a < best->area || (a == best->area && c.order > best_order))) continue;
        FaceContour fc = face_on(c, a);
        fc.exterior_2d = from_ring(poly->exterior);
        for (const auto& h : poly->holes) fc.interiors_2d.push_back(from_ring(h));
        auto lift = [&](const std::vector<Uv>& ring) {
            std::vector<Xyz> out;
            for (const auto& p : ring) {
                Xyz q{};
                q[static_cast<std::size_t>(fc.u_idx)] = p[0];
                q[static_cast<std::size_t>(fc.v_idx)] = p[1];
                q[static_cast<std::size_t>(fc.fixed_idx)] = c.plane;
                out.push_back(q);
            }
            return out;
        };
        fc.exterior_3d = lift(fc.exterior_2d);
        for (const auto& h : fc.interiors_2d) fc.interiors_3d.push_back(lift(h));
        best = std::move(fc);
        best_order = c.order;
    }
    return best;
}

std::optional<FaceContour> largest_cut_face(vtkPolyData* part, const Xyz& center, const Xyz& size, double tol) {
    if (!part) return std::nullopt;
    return largest_cut_face(geom::from_polydata(part), center, size, tol);
}

// ---- Exact region ----

namespace {

// Triangles whose three corners lie on the plane (fixed axis at plane_value, within tol).
std::vector<int> cells_on_plane(const geom::IndexedMesh& mesh, int fixed_idx, double plane_value, double tol) {
    std::vector<int> cells;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        bool on = true;
        for (int k = 0; k < 3 && on; ++k) on = std::abs(mesh.V(mesh.F(f, k), fixed_idx) - plane_value) <= tol;
        if (on) cells.push_back(static_cast<int>(f));
    }
    return cells;
}

std::int64_t edge_key(std::int64_t a, std::int64_t b) { return a < b ? (a << 32 | b) : (b << 32 | a); }

Uv plane_uv(const geom::IndexedMesh& mesh, Eigen::Index p, int u_idx, int v_idx) {
    return Uv{mesh.V(p, u_idx), mesh.V(p, v_idx)};
}

// Union-find over indices, with path halving.
struct DisjointSets {
    std::vector<int> parent;

    explicit DisjointSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }

    int find(int x) {
        while (parent[static_cast<std::size_t>(x)] != x) {
            parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            x = parent[static_cast<std::size_t>(x)];
        }
        return x;
    }
    void unite(int a, int b) { parent[static_cast<std::size_t>(find(a))] = find(b); }
};

// The cells of the largest region connected through shared edges (area in (u, v)).
std::vector<int> largest_connected_region(const geom::IndexedMesh& mesh, const std::vector<int>& cells, int u_idx,
                                          int v_idx) {
    DisjointSets sets(cells.size());
    std::unordered_map<std::int64_t, int> first_cell;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const auto e = edge_key(mesh.F(cells[i], k), mesh.F(cells[i], (k + 1) % 3));
            auto [it, fresh] = first_cell.emplace(e, static_cast<int>(i));
            if (!fresh) sets.unite(static_cast<int>(i), it->second);
        }
    }
    std::unordered_map<int, double> region_area;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Uv a = plane_uv(mesh, mesh.F(cells[i], 0), u_idx, v_idx);
        const Uv b = plane_uv(mesh, mesh.F(cells[i], 1), u_idx, v_idx);
        const Uv c = plane_uv(mesh, mesh.F(cells[i], 2), u_idx, v_idx);
        region_area[sets.find(static_cast<int>(i))] +=
            std::abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
    }
    int best_root = -1;
    double best_area = -1.0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const int r = sets.find(static_cast<int>(i));
        if (region_area[r] > best_area) {
            best_area = region_area[r];
            best_root = r;
        }
    }
    std::vector<int> region;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (sets.find(static_cast<int>(i)) == best_root) region.push_back(cells[i]);
    return region;
}

// Edges used by one cell of the region only, as point neighbours; points in order of first use.
struct BoundaryGraph {
    std::vector<std::int64_t> order;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> nbrs;
};

BoundaryGraph boundary_graph(const geom::IndexedMesh& mesh, const std::vector<int>& cell_ids) {
    std::unordered_map<std::int64_t, int> edge_count;
    for (int c : cell_ids)
        for (int k = 0; k < 3; ++k) ++edge_count[edge_key(mesh.F(c, k), mesh.F(c, (k + 1) % 3))];
    BoundaryGraph graph;
    for (int c : cell_ids) {
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = mesh.F(c, k), b = mesh.F(c, (k + 1) % 3);
            if (edge_count[edge_key(a, b)] != 1) continue;
            for (auto [p, q] : {std::pair{a, b}, std::pair{b, a}}) {
                auto [it, fresh] = graph.nbrs.try_emplace(p);
                if (fresh) graph.order.push_back(p);
                it->second.push_back(q);
            }
        }
    }
    return graph;
}

// The closed loops of the boundary graph in (u, v); open or branching walks are left out.
std::vector<std::vector<Uv>> walk_loops(BoundaryGraph& graph, const geom::IndexedMesh& mesh, int u_idx, int v_idx) {
    std::unordered_map<std::int64_t, bool> used;
    std::vector<std::vector<Uv>> loops;
    const std::size_t max_steps = graph.order.size() + 1;
    for (std::int64_t start : graph.order) {
        if (used[start]) continue;
        std::vector<std::int64_t> loop{start};
        std::int64_t prev = -1, cur = start;
        bool closed = false;
        for (std::size_t step = 0; step <= max_steps; ++step) {
            const auto& n = graph.nbrs[cur];
            if (n.size() < 2) break;
            const std::int64_t next = (n[0] == prev) ? n[1] : n[0];
            if (next == start) {
                closed = true;
                break;
            }
            if (used[next] || std::find(loop.begin(), loop.end(), next) != loop.end()) break;
            loop.push_back(next);
            prev = cur;
            cur = next;
        }
        if (!closed || loop.size() < 3) continue;
        for (auto p : loop) used[p] = true;
        std::vector<Uv> ring;
        for (auto p : loop) ring.push_back(plane_uv(mesh, p, u_idx, v_idx));
        loops.push_back(std::move(ring));
    }
    return loops;
}

// The largest loop becomes the exterior; the others inside it the holes (all of them when a
// loop has no seed to test).
void set_exterior_and_holes(std::vector<std::vector<Uv>> loops, ExactCapRegion& region) {
    std::stable_sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
        return std::abs(signed_area_2d(a)) > std::abs(signed_area_2d(b));
    });
    region.exterior = loops.front();
    bool test_failed = false;
    std::vector<std::vector<Uv>> inner;
    for (std::size_t i = 1; i < loops.size(); ++i) {
        const auto seed = hole_seed(loops[i]);
        if (!seed) {
            test_failed = true;
            break;
        }
        if (point_in_ring(*seed, region.exterior)) inner.push_back(loops[i]);
    }
    if (test_failed) inner.assign(loops.begin() + 1, loops.end());
    region.interiors = std::move(inner);
}

}  // namespace

std::optional<ExactCapRegion> exact_cap_rings(const geom::IndexedMesh& mesh, const FaceContour& fc, double tol) {
    const std::vector<int> cells = cells_on_plane(mesh, fc.fixed_idx, fc.plane_value, tol);
    if (cells.empty()) return std::nullopt;
    ExactCapRegion region;
    region.cell_ids = largest_connected_region(mesh, cells, fc.u_idx, fc.v_idx);
    BoundaryGraph graph = boundary_graph(mesh, region.cell_ids);
    auto loops = walk_loops(graph, mesh, fc.u_idx, fc.v_idx);
    if (loops.empty()) return std::nullopt;
    set_exterior_and_holes(std::move(loops), region);
    // The outline must enclose the region's own triangles and nothing else: where it touches
    // itself (a notch of the model meeting the plane at a point, a pinched hole) the walk may
    // go round more or less than the region, and a new cap over that outline would lie on the
    // piece's other faces.
    double cells_area = 0.0;
    for (int c : region.cell_ids) {
        const Uv a = plane_uv(mesh, mesh.F(c, 0), fc.u_idx, fc.v_idx);
        const Uv b = plane_uv(mesh, mesh.F(c, 1), fc.u_idx, fc.v_idx);
        const Uv d = plane_uv(mesh, mesh.F(c, 2), fc.u_idx, fc.v_idx);
        cells_area += 0.5 * std::abs((b[0] - a[0]) * (d[1] - a[1]) - (d[0] - a[0]) * (b[1] - a[1]));
    }
    double outline_area = std::abs(signed_area_2d(region.exterior));
    for (const auto& hole : region.interiors) outline_area -= std::abs(signed_area_2d(hole));
    if (!(std::abs(outline_area - cells_area) <= OUTLINE_AREA_TOLERANCE * cells_area)) {
        logger().debug("exact cap rings: the outline encloses ", outline_area, " mm², the region ", cells_area, " mm²");
        return std::nullopt;
    }
    return region;
}

// ---- Label placement ----

std::optional<LabelPlacement> place_label(const GEOSGeometry* usable, const GEOSGeometry* label,
                                          double char_height_mm, double min_height_mm) {
    if (empty_geom(usable) || empty_geom(label) || char_height_mm <= 0.0) return std::nullopt;
    const auto biggest = largest_polygon(usable);
    if (!biggest) return std::nullopt;
    geom::GeosGeom p = geom::make_polygon(biggest->exterior, biggest->holes);
    Uv c{0.0, 0.0};
    {
        geom::GeosGeom line(GEOSMaximumInscribedCircle_r(ctx(), p.get(), 0.1));
        geom::GeosGeom pt;
        if (line) pt.reset(GEOSGeomGetStartPoint_r(ctx(), line.get()));
        if (!pt || empty_geom(pt.get())) pt.reset(GEOSPointOnSurface_r(ctx(), p.get()));
        if (!pt || empty_geom(pt.get())) return std::nullopt;
        GEOSGeomGetX_r(ctx(), pt.get(), &c[0]);
        GEOSGeomGetY_r(ctx(), pt.get(), &c[1]);
    }
    const double r = std::max(0.05, min_height_mm / char_height_mm);
    const auto polys = geom::polygon_rings(label);
    if (polys.empty()) return std::nullopt;
    geom::GeosPrepared prepared(usable);

    auto place = [&](double angle, double s) {
        auto rotated = transformed(polys, [&](const Uv& q) { return angle == 0.0 ? q : Uv{-q[1], q[0]}; });
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (const auto& poly : rotated) {
            x0 = std::min(x0, poly.exterior.col(0).minCoeff());
            x1 = std::max(x1, poly.exterior.col(0).maxCoeff());
            y0 = std::min(y0, poly.exterior.col(1).minCoeff());
            y1 = std::max(y1, poly.exterior.col(1).maxCoeff());
        }
        const Uv mid{(x0 + x1) / 2.0, (y0 + y1) / 2.0};
        return geom::make_multipolygon(transformed(rotated, [&](const Uv& q) {
            return Uv{c[0] + s * (q[0] - mid[0]), c[1] + s * (q[1] - mid[1])};
        }));
    };
    auto fits = [&](double angle, double s) {
        auto g = place(angle, s);
        return g && prepared.contains(g.get());
    };

    double best_s = 0.0, best_angle = 0.0;
    for (double angle : {0.0, 90.0}) {
        double s;
        if (fits(angle, 1.0)) {
            s = 1.0;
        } else if (!fits(angle, r)) {
            continue;
        } else {
            double lo = r, hi = 1.0;
            for (int i = 0; i < 18; ++i) {
                const double mid = (lo + hi) / 2.0;
                (fits(angle, mid) ? lo : hi) = mid;
            }
            s = lo;
        }
        if (s > best_s) {
            best_s = s;
            best_angle = angle;
        }
    }
    if (best_s <= 0.0) return std::nullopt;
    LabelPlacement out;
    out.geometry = place(best_angle, best_s);
    out.height_mm = best_s * char_height_mm;
    out.angle_deg = best_angle;
    return out;
}

// ---- Triangulation ----

std::optional<geom::TriangulateResult> cdt_pslg(const std::vector<std::vector<Uv>>& rings,
                                                const std::vector<Uv>& hole_seeds) {
    std::vector<Uv> points;
    std::map<std::pair<long long, long long>, int> index;
    std::vector<std::array<int, 2>> segments;
    std::set<std::pair<int, int>> seen;
    for (const auto& raw : rings) {
        const auto ring = dedup_ring(raw);
        if (ring.size() < 3) continue;
        std::vector<int> ids;
        for (const auto& p : ring) {
            const auto k = std::pair{std::llround(p[0] * 1e9), std::llround(p[1] * 1e9)};
            auto [it, fresh] = index.emplace(k, static_cast<int>(points.size()));
            if (fresh) points.push_back(p);
            ids.push_back(it->second);
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int a = ids[i], b = ids[(i + 1) % ids.size()];
            if (a == b) continue;
            if (!seen.emplace(std::min(a, b), std::max(a, b)).second) continue;
            segments.push_back({a, b});
        }
    }
    if (points.size() < 3 || segments.size() < 3) return std::nullopt;
    geom::TriangulateInput in;
    in.points.resize(static_cast<Eigen::Index>(points.size()), 2);
    for (std::size_t i = 0; i < points.size(); ++i) {
        in.points(static_cast<Eigen::Index>(i), 0) = points[i][0];
        in.points(static_cast<Eigen::Index>(i), 1) = points[i][1];
    }
    in.segments.resize(static_cast<Eigen::Index>(segments.size()), 2);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        in.segments(static_cast<Eigen::Index>(i), 0) = segments[i][0];
        in.segments(static_cast<Eigen::Index>(i), 1) = segments[i][1];
    }
    in.holes.resize(static_cast<Eigen::Index>(hole_seeds.size()), 2);
    for (std::size_t i = 0; i < hole_seeds.size(); ++i) {
        in.holes(static_cast<Eigen::Index>(i), 0) = hole_seeds[i][0];
        in.holes(static_cast<Eigen::Index>(i), 1) = hole_seeds[i][1];
    }
    try {
        auto out = geom::triangulate(in, "pqYY");
        if (out.triangles.rows() == 0) return std::nullopt;
        return out;
    } catch (const std::exception& e) {
        logger().debug("engraving triangulation failed: ", e.what());
        return std::nullopt;
    }
}

// ---- Recessed cap ----

namespace {

// The face contour as a valid GEOS polygon; null when it cannot be made.
geom::GeosGeom face_polygon(const FaceContour& fc) {
    try {
        std::vector<geom::Ring> holes;
        for (const auto& h : fc.interiors_2d)
            if (h.size() >= 3) holes.push_back(to_ring(h));
        return repaired(geom::make_polygon(to_ring(fc.exterior_2d), holes));
    } catch (const std::exception&) {
        return {};
    }
}

// The label as engraved, mirrored in u when the face is seen from the other side.
geom::GeosGeom oriented_label(const GEOSGeometry* label, bool mirrored) {
    if (mirrored) {
        return geom::make_multipolygon(
            transformed(geom::polygon_rings(label), [](const Uv& q) { return Uv{-q[0], q[1]}; }));
    }
    return geom::GeosGeom(GEOSGeom_clone_r(ctx(), label));
}

// The letter polygons kept, each at the depth its material allows: their rings go to the
// returned list, their polygons and depths to the cap; letters too shallow are counted as skipped.
std::vector<LetterRings> engraved_letters(const GEOSGeometry* letters_geom, double depth,
                                          const LetterDepthLimit& depth_limit, EngravedCap& cap) {
    std::vector<LetterRings> letters;
    for (auto& poly : geom::polygon_rings(letters_geom)) {
        double d = depth;
        if (depth_limit) d = std::min(depth, depth_limit(poly, depth));
        if (!(d >= ENGRAVE_MIN_DEPTH_MM) && d < depth) {
            ++cap.letters_skipped;
            continue;
        }
        LetterRings lr;
        lr.exterior = dedup_ring(from_ring(poly.exterior));
        for (const auto& h : poly.holes) {
            auto ring = dedup_ring(from_ring(h));
            if (ring.size() >= 3) lr.holes.push_back(std::move(ring));
        }
        if (lr.exterior.size() < 3) continue;
        letters.push_back(std::move(lr));
        cap.letters.push_back(std::move(poly));
        cap.letter_depths.push_back(d);
    }
    return letters;
}

struct CapConstraints {
    std::vector<std::vector<Uv>> rings;
    std::vector<Uv> seeds;
};

// Constraint rings (face outline, its holes, letter outlines) and a seed in each face hole;
// nullopt when a hole has no seed.
std::optional<CapConstraints> cap_constraints(const FaceContour& fc, const std::vector<LetterRings>& letters) {
    CapConstraints out;
    out.rings.push_back(fc.exterior_2d);
    for (const auto& h : fc.interiors_2d) {
        auto ring = dedup_ring(h);
        if (ring.size() < 3) continue;
        const auto seed = hole_seed(ring);
        if (!seed || !point_in_ring(*seed, ring)) {
            logger().warning("ENGRAVE: no hole seed on face ", fc.face, " for a ring of ", ring.size(),
                             " points");
            return std::nullopt;
        }
        out.rings.push_back(std::move(ring));
        out.seeds.push_back(*seed);
    }
    for (const auto& l : letters) {
        out.rings.push_back(l.exterior);
        for (const auto& h : l.holes) out.rings.push_back(h);
    }
    return out;
}

// The letter whose polygon holds p, or -1.
int letter_at(const Uv& p, const std::vector<LetterRings>& letters) {
    for (std::size_t i = 0; i < letters.size(); ++i)
        if (inside_polygon(p, letters[i].exterior, letters[i].holes)) return static_cast<int>(i);
    return -1;
}

// Cap triangles in 3D, each with its own three points, turned to face a wanted direction.
class CapMesh {
public:
    explicit CapMesh(const FaceContour& fc) : fc_(fc) {}

    // (u, v) at the given level of the fixed axis.
    Eigen::RowVector3d lift(const Uv& p, double level) const {
        Eigen::RowVector3d q;
        q[fc_.u_idx] = p[0];
        q[fc_.v_idx] = p[1];
        q[fc_.fixed_idx] = level;
        return q;
    }

    void add_tri(const Eigen::RowVector3d& a, const Eigen::RowVector3d& b, const Eigen::RowVector3d& c,
                 const Eigen::RowVector3d& want) {
        const Eigen::RowVector3d n = (b - a).cross(c - a);
        const int base = static_cast<int>(verts_.size());
        verts_.push_back(a);
        if (n.dot(want) >= 0.0) {
            verts_.push_back(b);
            verts_.push_back(c);
        } else {
            verts_.push_back(c);
            verts_.push_back(b);
        }
        faces_.push_back({base, base + 1, base + 2});
    }

    // The triangles with identical points merged.
    geom::IndexedMesh merged() const {
        geom::IndexedMesh raw;
        raw.V.resize(static_cast<Eigen::Index>(verts_.size()), 3);
        for (std::size_t i = 0; i < verts_.size(); ++i) raw.V.row(static_cast<Eigen::Index>(i)) = verts_[i];
        raw.F.resize(static_cast<Eigen::Index>(faces_.size()), 3);
        for (std::size_t i = 0; i < faces_.size(); ++i)
            raw.F.row(static_cast<Eigen::Index>(i)) << faces_[i][0], faces_[i][1], faces_[i][2];
        return geom::merge_identical_points(raw);
    }

private:
    const FaceContour& fc_;
    std::vector<Eigen::RowVector3d> verts_;
    std::vector<std::array<int, 3>> faces_;
};

// Every triangle of the triangulation, on the face plane or on the floor of the letter
// holding it, facing out of the piece.
void add_face_and_floors(CapMesh& mesh, const geom::TriangulateResult& tri, const FaceContour& fc, int out,
                         const std::vector<LetterRings>& letters, const std::vector<double>& letter_depths) {
    const double z0 = fc.plane_value;
    Eigen::RowVector3d outward = Eigen::RowVector3d::Zero();
    outward[fc.fixed_idx] = out;
    for (Eigen::Index t = 0; t < tri.triangles.rows(); ++t) {
        Uv p[3];
        for (int k = 0; k < 3; ++k) p[k] = {tri.points(tri.triangles(t, k), 0), tri.points(tri.triangles(t, k), 1)};
        const Uv centroid{(p[0][0] + p[1][0] + p[2][0]) / 3.0, (p[0][1] + p[1][1] + p[2][1]) / 3.0};
        const int li = letter_at(centroid, letters);
        const double level = li < 0 ? z0 : z0 - out * letter_depths[static_cast<std::size_t>(li)];
        mesh.add_tri(mesh.lift(p[0], level), mesh.lift(p[1], level), mesh.lift(p[2], level), outward);
    }
}

// Walls along every letter outline, facing the cavity.
void add_letter_walls(CapMesh& mesh, const FaceContour& fc, int out, const std::vector<LetterRings>& letters,
                      const std::vector<double>& letter_depths) {
    const double z0 = fc.plane_value;
    for (std::size_t li = 0; li < letters.size(); ++li) {
        const double z1 = z0 - out * letter_depths[li];
        std::vector<const std::vector<Uv>*> outline{&letters[li].exterior};
        for (const auto& h : letters[li].holes) outline.push_back(&h);
        for (const auto* ring : outline) {
            for (std::size_t i = 0; i < ring->size(); ++i) {
                const Uv a = (*ring)[i], b = (*ring)[(i + 1) % ring->size()];
                const double dx = b[0] - a[0], dy = b[1] - a[1];
                const double len = std::hypot(dx, dy);
                if (len <= 1e-7) continue;
                const Uv left{-dy / len, dx / len};
                const Uv probe{(a[0] + b[0]) / 2.0 + 0.001 * left[0], (a[1] + b[1]) / 2.0 + 0.001 * left[1]};
                const double side = inside_polygon(probe, letters[li].exterior, letters[li].holes) ? 1.0 : -1.0;
                Eigen::RowVector3d cavity = Eigen::RowVector3d::Zero();
                cavity[fc.u_idx] = side * left[0];
                cavity[fc.v_idx] = side * left[1];
                const auto a0 = mesh.lift(a, z0), b0 = mesh.lift(b, z0), b1 = mesh.lift(b, z1), a1 = mesh.lift(a, z1);
                mesh.add_tri(a0, b0, b1, cavity);
                mesh.add_tri(a0, b1, a1, cavity);
            }
        }
    }
}

}  // namespace

std::optional<EngravedCap> build_engraved_cap(const FaceContour& fc, const GEOSGeometry* label, double char_height_mm,
                                              double depth_ratio, double min_height_mm,
                                              std::optional<double> margin_mm, const LetterDepthLimit& depth_limit) {
    if (empty_geom(label) || fc.exterior_2d.size() < 3) return std::nullopt;
    const FaceFrame frame = face_frame(fc.face);
    const geom::GeosGeom face = face_polygon(fc);
    if (empty_geom(face.get()) || geos_area(face.get()) <= 0.0) return std::nullopt;

    const int out = frame.sign;
    const double m = margin_mm.value_or(default_engrave_margin(char_height_mm));
    geom::GeosGeom usable(GEOSBuffer_r(ctx(), face.get(), -m, 8));
    if (empty_geom(usable.get())) return std::nullopt;

    const int hand = handedness(fc.u_idx, fc.v_idx, fc.fixed_idx) * out;
    const geom::GeosGeom text = oriented_label(label, hand < 0);
    if (!text) return std::nullopt;

    auto placement = place_label(usable.get(), text.get(), char_height_mm, min_height_mm);
    if (!placement) return std::nullopt;
    const double depth = depth_ratio * placement->height_mm;

    geom::GeosGeom letters_geom(GEOSIntersection_r(ctx(), face.get(), placement->geometry.get()));
    if (empty_geom(letters_geom.get())) return std::nullopt;

    EngravedCap cap;
    cap.height_mm = placement->height_mm;
    cap.depth_mm = depth;
    cap.angle_deg = placement->angle_deg;
    cap.mirrored = hand < 0;

    const std::vector<LetterRings> letters = engraved_letters(letters_geom.get(), depth, depth_limit, cap);
    if (letters.empty()) return std::nullopt;
    const auto constraints = cap_constraints(fc, letters);
    if (!constraints) return std::nullopt;
    const auto tri = cdt_pslg(constraints->rings, constraints->seeds);
    if (!tri) return std::nullopt;

    CapMesh mesh(fc);
    add_face_and_floors(mesh, *tri, fc, out, letters, cap.letter_depths);
    add_letter_walls(mesh, fc, out, letters, cap.letter_depths);
    cap.mesh = mesh.merged();
    if (cap.mesh.F.rows() == 0) return std::nullopt;
    return cap;
}

// ---- Region replacement ----

namespace {

// The piece without the given cells, plus the cap: the cap's points within tol of the face's
// plane that lie at a point of the removed cells in (u, v) become that point, the cap's other
// points merge when identical, and a cap cell whose corners meet is dropped; the piece's other
// points stay as they are, those no cell uses any more removed. New cells take the cap's colour
// (else that of the first removed cell) and SRC_TRI -1. The piece's points still used come
// first, in their order, then the cap's own points; the cap's faces come last.
struct ReplacedCap {
    geom::IndexedMesh mesh;
    Eigen::Index piece_points = 0;        // points of the piece, before the cap's own
    Eigen::Index first_cap_face = 0;      // faces of the piece, before the cap's
    std::vector<int> renumber;            // piece point -> point of mesh, -1 when no face uses it
};

ReplacedCap replaced_mesh(const geom::IndexedMesh& mesh, const std::vector<int>& cell_ids, const geom::IndexedMesh& cap,
                          const FaceContour& fc, double tol) {
    std::vector<char> removed(static_cast<std::size_t>(mesh.F.rows()), 0);
    for (int c : cell_ids)
        if (c >= 0 && c < mesh.F.rows()) removed[static_cast<std::size_t>(c)] = 1;
    // The cap's outline points are the removed cells' points, read in (u, v): they become those
    // points, and the cap's other points merge only when identical. A point of the piece a hair
    // off the plane stays where it is (a merge within a tolerance would fold its faces onto the
    // cap). The rest of the piece is left as it is, point for point.
    std::map<std::pair<double, double>, Eigen::Index> region_points;
    for (int c : cell_ids)
        if (c >= 0 && c < mesh.F.rows())
            for (int k = 0; k < 3; ++k) {
                const Eigen::Index p = mesh.F(c, k);
                region_points.emplace(std::pair{mesh.V(p, fc.u_idx) + 0.0, mesh.V(p, fc.v_idx) + 0.0}, p);
            }
    // Output points: the piece's points still used, in their order, then the cap's own points.
    const Eigen::Index nm = mesh.V.rows();
    std::vector<Eigen::Index> cap_point(static_cast<std::size_t>(cap.V.rows()), -1);  // a piece point, or -1
    std::vector<char> used(static_cast<std::size_t>(nm), 0);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        if (!removed[static_cast<std::size_t>(f)])
            for (int k = 0; k < 3; ++k) used[static_cast<std::size_t>(mesh.F(f, k))] = 1;
    for (Eigen::Index i = 0; i < cap.V.rows(); ++i) {
        if (!(std::abs(cap.V(i, fc.fixed_idx) - fc.plane_value) <= tol)) continue;
        const auto it = region_points.find({cap.V(i, fc.u_idx) + 0.0, cap.V(i, fc.v_idx) + 0.0});
        if (it == region_points.end()) continue;
        cap_point[static_cast<std::size_t>(i)] = it->second;
        used[static_cast<std::size_t>(it->second)] = 1;
    }
    std::vector<int> renumber(static_cast<std::size_t>(nm), -1);
    int count = 0;
    for (Eigen::Index p = 0; p < nm; ++p)
        if (used[static_cast<std::size_t>(p)]) renumber[static_cast<std::size_t>(p)] = count++;
    const int piece_points = count;
    std::map<std::array<double, 3>, int> cap_ids;  // the cap's own points, identical ones once
    std::vector<int> cap_to(static_cast<std::size_t>(cap.V.rows()));
    std::vector<Eigen::Index> cap_source;
    for (Eigen::Index i = 0; i < cap.V.rows(); ++i) {
        const Eigen::Index p = cap_point[static_cast<std::size_t>(i)];
        if (p >= 0) {
            cap_to[static_cast<std::size_t>(i)] = renumber[static_cast<std::size_t>(p)];
            continue;
        }
        const auto [it, fresh] = cap_ids.emplace(std::array{cap.V(i, 0) + 0.0, cap.V(i, 1) + 0.0, cap.V(i, 2) + 0.0}, count);
        if (fresh) {
            ++count;
            cap_source.push_back(i);
        }
        cap_to[static_cast<std::size_t>(i)] = it->second;
    }
    geom::IndexedMesh out;
    out.V.resize(count, 3);
    for (Eigen::Index p = 0; p < nm; ++p)
        if (renumber[static_cast<std::size_t>(p)] >= 0) out.V.row(renumber[static_cast<std::size_t>(p)]) = mesh.V.row(p);
    for (std::size_t k = 0; k < cap_source.size(); ++k)
        out.V.row(piece_points + static_cast<Eigen::Index>(k)) = cap.V.row(cap_source[k]);

    const Eigen::Index kept = mesh.F.rows() - std::count(removed.begin(), removed.end(), 1);
    out.F.resize(kept + cap.F.rows(), 3);
    Eigen::Index row = 0;
    std::optional<geom::Rgb> region_rgb;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        if (removed[static_cast<std::size_t>(f)]) {
            if (!region_rgb && mesh.has_rgb()) region_rgb = mesh.face_rgb[static_cast<std::size_t>(f)];
            continue;
        }
        for (int k = 0; k < 3; ++k) out.F(row, k) = renumber[static_cast<std::size_t>(mesh.F(f, k))];
        ++row;
        if (mesh.has_rgb()) out.face_rgb.push_back(mesh.face_rgb[static_cast<std::size_t>(f)]);
        if (mesh.has_src_tri()) out.src_tri.push_back(mesh.src_tri[static_cast<std::size_t>(f)]);
    }
    for (Eigen::Index f = 0; f < cap.F.rows(); ++f) {
        std::array<int, 3> tri{};
        for (int k = 0; k < 3; ++k) tri[std::size_t(k)] = cap_to[static_cast<std::size_t>(cap.F(f, k))];
        // A cap triangle whose corners became one point is dropped.
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) continue;
        out.F.row(row++) << tri[0], tri[1], tri[2];
        if (mesh.has_rgb()) {
            out.face_rgb.push_back(cap.has_rgb() ? cap.face_rgb[static_cast<std::size_t>(f)]
                                                 : region_rgb.value_or(geom::Rgb{180, 180, 180}));
        }
        if (mesh.has_src_tri()) out.src_tri.push_back(-1);
    }
    out.F.conservativeResize(row, 3);
    return {std::move(out), piece_points, kept, std::move(renumber)};
}

// Whether the cap's own points all differ from the piece's points (as an exact merge sees them).
bool cap_points_apart(const geom::IndexedMesh& mesh, const ReplacedCap& r) {
    const Eigen::Index n = r.mesh.V.rows();
    if (n == r.piece_points) return true;
    Eigen::RowVector3d lo = r.mesh.V.middleRows(r.piece_points, n - r.piece_points).colwise().minCoeff();
    Eigen::RowVector3d hi = r.mesh.V.middleRows(r.piece_points, n - r.piece_points).colwise().maxCoeff();
    std::set<std::array<double, 3>> near;
    for (Eigen::Index p = 0; p < mesh.V.rows(); ++p) {
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) inside = mesh.V(p, k) >= lo[k] && mesh.V(p, k) <= hi[k];
        if (inside) near.insert({mesh.V(p, 0) + 0.0, mesh.V(p, 1) + 0.0, mesh.V(p, 2) + 0.0});
    }
    for (Eigen::Index p = r.piece_points; p < n; ++p)
        if (near.count({r.mesh.V(p, 0) + 0.0, r.mesh.V(p, 1) + 0.0, r.mesh.V(p, 2) + 0.0})) return false;
    return true;
}

// Whether the piece, closed and manifold with all its points apart, stays so with its cap
// replaced: only the edges of the removed cells and of the cap can change, and each of those
// that is left must be walked by two faces in opposite ways.
bool replaced_cap_stays_closed(const geom::IndexedMesh& mesh, const std::vector<int>& cell_ids, const ReplacedCap& r) {
    const geom::IndexedMesh& out = r.mesh;
    struct Use {
        int faces = 0;
        int turn = 0;  // +1 for a walk from the lower point, -1 the other way
    };
    std::unordered_map<std::int64_t, Use> touched;
    std::vector<char> near(static_cast<std::size_t>(out.V.rows()), 0);
    for (int c : cell_ids) {
        if (c < 0 || c >= mesh.F.rows()) continue;
        for (int k = 0; k < 3; ++k) {
            const int a = r.renumber[static_cast<std::size_t>(mesh.F(c, k))];
            const int b = r.renumber[static_cast<std::size_t>(mesh.F(c, (k + 1) % 3))];
            if (a >= 0) near[static_cast<std::size_t>(a)] = 1;
            if (a >= 0 && b >= 0) touched.emplace(edge_key(a, b), Use{});
        }
    }
    for (Eigen::Index f = r.first_cap_face; f < out.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) touched.emplace(edge_key(out.F(f, k), out.F(f, (k + 1) % 3)), Use{});
    const auto walk = [&](Eigen::Index f) {
        for (int k = 0; k < 3; ++k) {
            const int a = out.F(f, k), b = out.F(f, (k + 1) % 3);
            const auto it = touched.find(edge_key(a, b));
            if (it == touched.end()) continue;
            ++it->second.faces;
            it->second.turn += a < b ? 1 : -1;
        }
    };
    for (Eigen::Index f = 0; f < r.first_cap_face; ++f) {
        const int on = near[static_cast<std::size_t>(out.F(f, 0))] + near[static_cast<std::size_t>(out.F(f, 1))] +
                       near[static_cast<std::size_t>(out.F(f, 2))];
        if (on >= 2) walk(f);
    }
    for (Eigen::Index f = r.first_cap_face; f < out.F.rows(); ++f) walk(f);
    return std::all_of(touched.begin(), touched.end(),
                       [](const auto& e) { return e.second.faces == 0 || (e.second.faces == 2 && e.second.turn == 0); });
}

}  // namespace

// ---- Whole piece ----

namespace {

// Depth allowed under one letter: rays cast from the face into the piece, first hit taken as
// the material's thickness there, less the backing to keep.
class MaterialProbe {
public:
    MaterialProbe(vtkPolyData* part, const geom::IndexedMesh& mesh, const FaceContour& fc, int out)
        : part_(part), mesh_(mesh), fc_(fc), out_(out) {}

    double allowed_depth(const geom::PolygonRings& letter, double depth) {
        const double start_offset = 0.01;
        const double reach = depth + ENGRAVE_MIN_BACKING_MM + 0.5;
        const auto ext = from_ring(letter.exterior);
        std::vector<std::vector<Uv>> holes;
        for (const auto& h : letter.holes) holes.push_back(from_ring(h));
        std::vector<Uv> samples = ext;
        for (const auto& h : holes) samples.insert(samples.end(), h.begin(), h.end());
        const double x0 = letter.exterior.col(0).minCoeff(), x1 = letter.exterior.col(0).maxCoeff();
        const double y0 = letter.exterior.col(1).minCoeff(), y1 = letter.exterior.col(1).maxCoeff();
        const double step = std::clamp(std::max(x1 - x0, y1 - y0) / 30.0, 0.2, 1.0);
        for (double x = x0 + step / 2; x < x1; x += step)
            for (double y = y0 + step / 2; y < y1; y += step)
                if (inside_polygon({x, y}, ext, holes)) samples.push_back({x, y});
        if (!locator_ || reach > located_reach_ ||
            std::any_of(samples.begin(), samples.end(), [&](const Uv& q) {
                return !(q[0] >= located_uv_[0] && q[0] <= located_uv_[1] && q[1] >= located_uv_[2] && q[1] <= located_uv_[3]);
            }))
            build_locator(reach, samples);

        double thinnest = reach;
        for (const auto& s : samples) {
            double p1[3], p2[3];
            p1[fc_.u_idx] = p2[fc_.u_idx] = s[0];
            p1[fc_.v_idx] = p2[fc_.v_idx] = s[1];
            p1[fc_.fixed_idx] = fc_.plane_value - out_ * start_offset;
            p2[fc_.fixed_idx] = fc_.plane_value - out_ * reach;
            double t = 0.0, x[3], pc[3];
            int sub = 0;
            if (locator_->IntersectWithLine(p1, p2, 1e-9, t, x, pc, sub)) {
                const double thickness = std::abs(x[fc_.fixed_idx] - fc_.plane_value);
                thinnest = std::min(thinnest, thickness);
            }
        }
        return thinnest - ENGRAVE_MIN_BACKING_MM;
    }

private:
    // The rays run inside the face's outline (and the samples'), from the plane to reach behind
    // it: only the triangles whose bounds meet that slab can be hit, and the locator holds those.
    void build_locator(double reach, const std::vector<Uv>& samples) {
        const auto u = static_cast<Eigen::Index>(fc_.u_idx), v = static_cast<Eigen::Index>(fc_.v_idx),
                   w = static_cast<Eigen::Index>(fc_.fixed_idx);
        const double pad = 1e-6;
        double lo[3], hi[3];
        lo[u] = lo[v] = std::numeric_limits<double>::infinity();
        hi[u] = hi[v] = -std::numeric_limits<double>::infinity();
        for (const auto* points : {&fc_.exterior_2d, &samples})
            for (const Uv& q : *points) {
                lo[u] = std::min(lo[u], q[0]), hi[u] = std::max(hi[u], q[0]);
                lo[v] = std::min(lo[v], q[1]), hi[v] = std::max(hi[v], q[1]);
            }
        reach = std::max(reach, located_reach_);
        located_uv_ = {lo[u], hi[u], lo[v], hi[v]};
        lo[u] -= pad, hi[u] += pad, lo[v] -= pad, hi[v] += pad;
        lo[w] = std::min(fc_.plane_value, fc_.plane_value - out_ * reach) - pad;
        hi[w] = std::max(fc_.plane_value, fc_.plane_value - out_ * reach) + pad;
        auto polys = vtkSmartPointer<vtkCellArray>::New();
        for (Eigen::Index f = 0; f < mesh_.F.rows(); ++f) {
            bool meets = true;
            for (Eigen::Index a = 0; a < 3 && meets; ++a) {
                const double x0 = mesh_.V(mesh_.F(f, 0), a), x1 = mesh_.V(mesh_.F(f, 1), a), x2 = mesh_.V(mesh_.F(f, 2), a);
                meets = std::max({x0, x1, x2}) >= lo[a] && std::min({x0, x1, x2}) <= hi[a];
            }
            if (!meets) continue;
            const vtkIdType ids[3] = {mesh_.F(f, 0), mesh_.F(f, 1), mesh_.F(f, 2)};
            polys->InsertNextCell(3, ids);
        }
        near_ = vtkSmartPointer<vtkPolyData>::New();
        near_->SetPoints(part_->GetPoints());
        near_->SetPolys(polys);
        locator_ = vtkSmartPointer<vtkCellLocator>::New();
        locator_->SetDataSet(near_);
        locator_->BuildLocator();
        located_reach_ = reach;
    }

    vtkPolyData* part_;
    const geom::IndexedMesh& mesh_;
    const FaceContour& fc_;
    int out_;
    vtkSmartPointer<vtkPolyData> near_;
    vtkSmartPointer<vtkCellLocator> locator_;
    double located_reach_ = 0.0;
    std::array<double, 4> located_uv_{};  // u and v ranges the locator covers
};

}  // namespace

vtkSmartPointer<vtkPolyData> engrave_part(vtkPolyData* part_pd, const std::string& label, const Xyz& center,
                                          const Xyz& size, const GlyphSet* glyph_set, const EngraveOptions& options,
                                          EngraveReport* report) {
    if (report) *report = EngraveReport{};
    vtkSmartPointer<vtkPolyData> unchanged(part_pd);
    if (!part_pd || label.empty() || !glyph_set) return unchanged;

    geom::IndexedMesh mesh;
    try {
        mesh = geom::from_polydata(part_pd);
    } catch (const std::exception&) {
        return unchanged;
    }
    // The face's outline is traced from the piece's own triangles next; the union of its
    // triangles is only needed to choose between planes.
    auto fc = largest_cut_face(mesh, center, size, ENGRAVE_PLANE_TOL, false);
    const bool area_bound_only = fc && fc->exterior_2d.empty();
    if (!fc || fc->area <= 0.0) {
        logger().info("ENGRAVE ", label, ": no cut face found");
        return unchanged;
    }
    const auto region = exact_cap_rings(mesh, *fc, ENGRAVE_PLANE_TOL);
    if (!region) {
        logger().info("ENGRAVE ", label, ": no exact cap boundary on face ", fc->face);
        return unchanged;
    }
    fc->exterior_2d = region->exterior;
    fc->interiors_2d = region->interiors;
    if (area_bound_only) {
        fc->area = std::abs(signed_area_2d(fc->exterior_2d));
        for (const auto& hole : fc->interiors_2d) fc->area -= std::abs(signed_area_2d(hole));
    }

    const auto text = compose_label(label, glyph_set);
    if (!text) return unchanged;

    // The step viewer's engraving steps, for its target piece only; its window opens once the
    // engraved cap has been attempted.
    const bool record = options.record_steps && tenon_debug::is_engrave_target(label);
    const FaceFrame debug_frame = face_frame(fc->face);
    auto show_steps = [&] {
        if (record) tenon_debug::show();
    };
    if (record) tenon_debug::guarded("engraving 1", [&] { tenon_debug::engrave_step_face(fc->exterior_2d, fc->interiors_2d); });

    MaterialProbe probe(part_pd, mesh, *fc, face_frame(fc->face).sign);
    LetterDepthLimit limit;
    if (options.limit_depth_by_material) {
        limit = [&probe](const geom::PolygonRings& letter, double depth) { return probe.allowed_depth(letter, depth); };
    }
    auto cap = build_engraved_cap(*fc, text.get(), options.char_height_mm, options.depth_ratio, options.min_height_mm,
                                  std::nullopt, limit);
    if (!cap || cap->mesh.F.rows() == 0) {
        logger().info("ENGRAVE ", label, ": did not fit on face ", fc->face, " (area=", format_area(fc->area),
                      ")");
        show_steps();
        return unchanged;
    }
    if (record) {
        tenon_debug::guarded("engraving 2", [&] {
            const geom::GeosGeom face = face_polygon(*fc);
            geom::GeosGeom usable(GEOSBuffer_r(ctx(), face.get(), -default_engrave_margin(options.char_height_mm), 8));
            tenon_debug::engrave_step_placement(usable.get(), cap->letters);
        });
        tenon_debug::guarded("engraving 3", [&] {
            tenon_debug::engrave_step_triangulation(cap->mesh, debug_frame.u_idx, debug_frame.v_idx, debug_frame.fixed_idx,
                                                    fc->plane_value);
        });
    }
    if (options.cap_color) cap->mesh.face_rgb.assign(static_cast<std::size_t>(cap->mesh.F.rows()), *options.cap_color);

    vtkSmartPointer<vtkPolyData> result;
    ReplacedCap replaced;
    try {
        replaced = replaced_mesh(mesh, region->cell_ids, cap->mesh, *fc, ENGRAVE_PLANE_TOL);
        if (replaced.mesh.F.rows() > 0) result = geom::to_polydata(replaced.mesh);
    } catch (const std::exception& e) {
        logger().debug("ENGRAVE ", label, ": replacement failed: ", e.what());
        show_steps();
        return unchanged;
    }
    if (record) {
        tenon_debug::guarded("engraving 4", [&] {
            geom::IndexedMesh rest;
            rest.V = mesh.V;
            std::vector<char> removed(static_cast<std::size_t>(mesh.F.rows()), 0);
            for (int c : region->cell_ids)
                if (c >= 0 && c < mesh.F.rows()) removed[static_cast<std::size_t>(c)] = 1;
            rest.F.resize(mesh.F.rows() - std::count(removed.begin(), removed.end(), 1), 3);
            Eigen::Index r = 0;
            for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
                if (!removed[static_cast<std::size_t>(f)]) rest.F.row(r++) = mesh.F.row(f);
            tenon_debug::engrave_step_borders(geom::merge_identical_points(rest), geom::merge_identical_points(cap->mesh));
        });
        if (result && result->GetNumberOfCells() > 0)
            tenon_debug::guarded("engraving 5", [&] {
                tenon_debug::engrave_step_result(geom::merge_identical_points(geom::from_polydata(result)));
            });
        show_steps();
    }
    if (!result || result->GetNumberOfCells() == 0) {
        logger().debug("ENGRAVE ", label, ": replacement gave no triangles");
        return unchanged;
    }
    // A closed piece must stay closed. With every point apart, only the edges around the cap
    // can change; otherwise the whole piece is checked again.
    const geom::IndexedMesh merged = geom::merge_identical_points(mesh);
    const bool was_closed = geom::edge_report(merged).closed_manifold();
    const auto stays_closed = [&] {
        if (merged.V.rows() == mesh.V.rows() && cap_points_apart(mesh, replaced))
            return replaced_cap_stays_closed(mesh, region->cell_ids, replaced);
        return geom::edge_report(geom::merge_identical_points(replaced.mesh)).closed_manifold();
    };
    if (was_closed && !stays_closed()) {
        logger().info("ENGRAVE ", label, ": engraved piece on face ", fc->face,
                      " would not be closed, left without a name");
        return unchanged;
    }

    const int skipped = cap->letters_skipped;
    int shallower = 0;
    for (double d : cap->letter_depths)
        if (d < cap->depth_mm - 1e-9) ++shallower;
    if (skipped || shallower) {
        logger().info("ENGRAVE ", label, ": thin material behind face ", fc->face, ": ", shallower,
                      " letter(s) engraved shallower, ", skipped, " left flat");
    }
    if (report) {
        report->engraved = true;
        report->face = fc->face;
        report->height_mm = cap->height_mm;
        report->depth_mm = cap->depth_mm;
        report->angle_deg = cap->angle_deg;
        report->mirrored = cap->mirrored;
        report->letters = static_cast<int>(cap->letters.size());
        report->letters_shallower = shallower;
        report->letters_skipped = skipped;
        report->letter_polygons = cap->letters;
        report->letter_depths = cap->letter_depths;
    }
    return result;
}

}  // namespace morcela::surfacic
