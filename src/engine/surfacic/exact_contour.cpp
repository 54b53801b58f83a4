#include "surfacic/exact_contour.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/text_format.hpp"
#include "geom/polydata.hpp"
#include "surfacic/mesh_views.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <type_traits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace morcela::surfacic {
namespace {

using detail::cell_normals_view;
using detail::cross;
using detail::double_bits;
using detail::mix64;
using detail::NormalsView;
using detail::PointsView;
using detail::TrianglesView;
using detail::with_points;

const core::Logger& logger() { return core::get_logger("morcela.surfacic.exact_contour"); }


// ---------------------------------------------------------------------------------------------
// Exact walk.

using UvIdMap = std::unordered_map<Uv, std::int64_t, detail::UvHash>;

ContourSet empty_set(BoxFace face, const FaceFrame& frame, double plane_value) {
    ContourSet cs;
    cs.face = face;
    cs.u_idx = frame.u_idx;
    cs.v_idx = frame.v_idx;
    cs.fixed_idx = frame.fixed_idx;
    cs.plane_value = plane_value;
    return cs;
}

ExactLoop make_loop(std::vector<std::int64_t> ids, std::vector<Uv> coords, const ContourSet& cs) {
    ExactLoop loop;
    loop.coords_3d.reserve(coords.size());
    for (const Uv& p : coords) {
        Xyz q{};
        q[static_cast<std::size_t>(cs.u_idx)] = p[0];
        q[static_cast<std::size_t>(cs.v_idx)] = p[1];
        q[static_cast<std::size_t>(cs.fixed_idx)] = cs.plane_value;
        loop.coords_3d.push_back(q);
    }
    loop.point_ids.assign(ids.begin(), ids.end());
    loop.coords_2d = std::move(coords);
    loop.signed_area = signed_area_2d(loop.coords_2d);
    return loop;
}

geom::GeosGeom loop_polygon(const ExactLoop& loop) { return geom::make_polygon(to_ring(loop.coords_2d)); }

// A polygon kept with its prepared form for repeated containment tests.
struct PreparedPolygon {
    geom::GeosGeom polygon;
    geom::GeosPrepared prepared;
    explicit PreparedPolygon(geom::GeosGeom g) : polygon(std::move(g)), prepared(polygon.get()) {}
};

// Loops nest: a loop inside an odd number of larger loops is a hole, inside an even number
// a region of its own (so a rod standing in a tube's bore is material, not a hole). Loops
// come sorted by decreasing area, so only earlier loops can contain a later one.
void classify_loops(std::vector<ExactLoop>& loops) {
    if (loops.size() < 2) return;
    try {
        std::vector<PreparedPolygon> larger;
        larger.reserve(loops.size());
        std::vector<bool> hole(loops.size(), false);
        for (std::size_t i = 0; i < loops.size(); ++i) {
            geom::GeosGeom poly = loop_polygon(loops[i]);
            if (!geom::is_valid(poly.get())) poly = geom::make_valid(poly.get());
            if (i > 0) {
                const geom::GeosGeom inside = point_on_surface(poly.get());
                std::size_t depth = 0;
                for (const auto& outer : larger) depth += outer.prepared.contains(inside.get()) ? 1 : 0;
                hole[i] = depth % 2 == 1;
            }
            larger.emplace_back(std::move(poly));
        }
        for (std::size_t i = 1; i < loops.size(); ++i) loops[i].is_hole = hole[i];
    } catch (const geom::GeosError& e) {
        logger().debug("Loop classification failed, inner loops taken as holes: ", e.what());
        for (std::size_t i = 1; i < loops.size(); ++i) loops[i].is_hole = true;
    }
}

bool near_rect_border(const Uv& p, double u_min, double u_max, double v_min, double v_max, double tol) {
    return std::abs(p[0] - u_min) < tol || std::abs(p[0] - u_max) < tol || std::abs(p[1] - v_min) < tol ||
           std::abs(p[1] - v_max) < tol;
}

struct DirectedEdge {
    std::int64_t from;
    std::int64_t to;
    Xyz normal{};
};

// Loops that touch at a point (a boundary point with four or more neighbours) are told apart
// by walking the kept edges in their owners' direction: at such a point each arriving edge
// continues along the leaving edge that keeps the material on the loop's own side. The point
// is then split into one copy per passage (ids from num_points up, mapped back in real_id),
// so every point of the rebuilt adjacency has at most two neighbours. False when the edges do
// not pair up (a branching boundary), which leaves the contour broken.
bool split_touching_points(const std::vector<DirectedEdge>& kept, std::unordered_map<std::int64_t, Uv>& uv, int ui,
                           int vi, std::int64_t num_points, detail::IdAdjacency& adjacency,
                           detail::EdgeNormals& edge_normals, std::unordered_map<std::int64_t, std::int64_t>& real_id) {
    // Which side the material lies on, for the owners' direction: the orientation vote, over all edges.
    double vote = 0.0;
    for (const DirectedEdge& e : kept) {
        const double nu = e.normal[static_cast<std::size_t>(ui)], nv = e.normal[static_cast<std::size_t>(vi)];
        if (std::hypot(nu, nv) < 0.01) continue;
        const Uv& a = uv.at(e.from);
        const Uv& b = uv.at(e.to);
        vote += (b[1] - a[1]) * nu - (b[0] - a[0]) * nv;
    }
    const bool material_right = vote <= 0.0;

    std::unordered_map<std::int64_t, std::vector<std::size_t>> arriving, leaving;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        arriving[kept[i].to].push_back(i);
        leaving[kept[i].from].push_back(i);
    }
    std::vector<std::int64_t> new_from(kept.size()), new_to(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) new_from[i] = kept[i].from, new_to[i] = kept[i].to;

    std::int64_t next_id = num_points;
    for (const auto& [point, in_edges] : arriving) {
        const auto out_it = leaving.find(point);
        const std::size_t outs = out_it == leaving.end() ? 0 : out_it->second.size();
        if (in_edges.size() + outs <= 2) continue;
        if (outs != in_edges.size()) return false;
        const Uv& p = uv.at(point);
        const auto angle_to = [&](std::int64_t other) {
            const Uv& q = uv.at(other);
            return std::atan2(q[1] - p[1], q[0] - p[0]);
        };
        std::vector<bool> used(outs, false);
        for (std::size_t in : in_edges) {
            const double a_in = angle_to(kept[in].from);
            std::size_t best = outs;
            double best_turn = 0.0;
            for (std::size_t k = 0; k < outs; ++k) {
                if (used[k]) continue;
                double turn = angle_to(kept[out_it->second[k]].to) - a_in;  // counter-clockwise sweep
                if (!material_right) turn = -turn;
                while (turn <= 0.0) turn += 2 * M_PI;
                while (turn > 2 * M_PI) turn -= 2 * M_PI;
                if (best == outs || turn < best_turn) best = k, best_turn = turn;
            }
            if (best == outs) return false;
            used[best] = true;
            const std::int64_t copy = next_id++;
            real_id[copy] = point;
            uv[copy] = p;
            new_to[in] = copy;
            new_from[out_it->second[best]] = copy;
        }
    }
    for (const auto& [point, out_edges] : leaving)
        if (!arriving.count(point) && out_edges.size() > 1) return false;

    detail::IdAdjacency rebuilt;
    detail::EdgeNormals normals;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        rebuilt.add_edge(new_from[i], new_to[i]);
        normals.emplace(detail::edge_key(new_from[i], new_to[i]), kept[i].normal);
    }
    if (rebuilt.max_degree() > 2) return false;
    adjacency = std::move(rebuilt);
    edge_normals = std::move(normals);
    return true;
}

template <typename P>
std::vector<std::uint8_t> on_plane_flags(const PointsView<P>& pts, int fi, double plane_value, double plane_tol) {
    std::vector<std::uint8_t> on_plane(static_cast<std::size_t>(pts.count));
    for (std::int64_t i = 0; i < pts.count; ++i)
        on_plane[static_cast<std::size_t>(i)] = std::abs(pts.at(i, fi) - plane_value) < plane_tol;
    return on_plane;
}

struct EdgeUse {
    std::uint32_t count;
    std::int64_t owner;  // first triangle met using the edge
};

// Uses of the edges whose two ends lie on the plane; other edges can never be kept.
struct PlaneEdgeUses {
    std::unordered_map<detail::EdgeKey, EdgeUse, detail::EdgeKeyHash> uses;
    std::vector<detail::EdgeKey> met;  // in the order first met
};

// Nullopt when a triangle refers to a missing point.
template <typename I>
std::optional<PlaneEdgeUses> plane_edge_uses(const TrianglesView<I>& tris, const std::vector<std::uint8_t>& on_plane) {
    const auto np = static_cast<std::int64_t>(on_plane.size());
    PlaneEdgeUses edges;
    for (std::int64_t t = 0; t < tris.count; ++t) {
        const std::int64_t c[3] = {tris.at(t, 0), tris.at(t, 1), tris.at(t, 2)};
        for (std::int64_t id : c) {
            if (id < 0 || id >= np) {
                logger().warning("Triangle ", t, " refers to missing point ", id, "; no exact contour");
                return std::nullopt;
            }
        }
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = c[k];
            const std::int64_t b = c[(k + 1) % 3];
            if (a == b || !on_plane[static_cast<std::size_t>(a)] || !on_plane[static_cast<std::size_t>(b)]) continue;
            const auto [it, inserted] = edges.uses.try_emplace(detail::edge_key(a, b), EdgeUse{0, t});
            if (inserted) edges.met.push_back(it->first);
            ++it->second.count;
        }
    }
    return edges;
}

// An edge near two box planes belongs to the one it lies on: a cut edge lying in a
// neighbouring face's plane, a few hundredths of a millimetre from this one, must not
// close this face's cap across a gap that face's own cap closes.
template <typename P>
bool belongs_to_other_face(const PointsView<P>& pts, const detail::EdgeKey& key, int fi, double plane_value,
                           const std::optional<Xyz>& center, const std::optional<Xyz>& size) {
    if (!center || !size) return false;
    const double own = std::max(std::abs(pts.at(key.lo, fi) - plane_value), std::abs(pts.at(key.hi, fi) - plane_value));
    if (own == 0.0) return false;
    for (int axis = 0; axis < 3; ++axis)
        for (double sign : {-1.0, 1.0}) {
            const auto k = static_cast<std::size_t>(axis);
            const double other = (*center)[k] + sign * (*size)[k] / 2.0;
            if (axis == fi && other == plane_value) continue;
            const double d = std::max(std::abs(pts.at(key.lo, axis) - other), std::abs(pts.at(key.hi, axis) - other));
            if (d < own) return true;
        }
    return false;
}

template <typename I>
bool owner_walks_forward(const TrianglesView<I>& tris, std::int64_t owner, const detail::EdgeKey& key) {
    bool forward = false;
    for (int k = 0; k < 3; ++k)
        if (tris.at(owner, k) == key.lo && tris.at(owner, (k + 1) % 3) == key.hi) forward = true;
    return forward;
}

// The given cell normal, or else the cross product of the triangle's sides.
template <typename P, typename I>
Xyz owner_normal(const PointsView<P>& pts, const TrianglesView<I>& tris, const NormalsView& normals,
                 std::int64_t owner) {
    if (normals.present()) return normals.at(owner);
    Xyz p[3];
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j) p[k][static_cast<std::size_t>(j)] = pts.at(tris.at(owner, k), j);
    return cross({p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]},
                 {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]});
}

// Boundary edges on the plane, their owners' normals and their points' (u, v).
struct PlaneBoundary {
    detail::IdAdjacency adjacency;
    detail::EdgeNormals edge_normals;
    std::unordered_map<std::int64_t, Uv> uv;
    std::vector<DirectedEdge> kept;
    bool finite = true;
};

template <typename P, typename I>
PlaneBoundary boundary_on_plane(const PointsView<P>& pts, const TrianglesView<I>& tris, const NormalsView& normals,
                                const PlaneEdgeUses& edges, const FaceFrame& frame, double plane_value,
                                const std::optional<Xyz>& center, const std::optional<Xyz>& size) {
    const int ui = frame.u_idx;
    const int vi = frame.v_idx;
    PlaneBoundary boundary;
    for (const detail::EdgeKey& key : edges.met) {
        const EdgeUse& use = edges.uses.find(key)->second;
        if (use.count != 1 || belongs_to_other_face(pts, key, frame.fixed_idx, plane_value, center, size)) continue;
        boundary.adjacency.add_edge(key.lo, key.hi);
        // The owner triangle walks the edge one way; every kept edge taken that way makes
        // consistently oriented loops, which is what separates loops touching at a point.
        const bool forward = owner_walks_forward(tris, use.owner, key);
        boundary.kept.push_back(forward ? DirectedEdge{key.lo, key.hi} : DirectedEdge{key.hi, key.lo});
        const Xyz n = owner_normal(pts, tris, normals, use.owner);
        boundary.edge_normals.emplace(key, n);
        boundary.kept.back().normal = n;
        for (std::int64_t id : {key.lo, key.hi}) {
            const auto [it, inserted] = boundary.uv.try_emplace(id, Uv{pts.at(id, ui), pts.at(id, vi)});
            if (inserted && !(std::isfinite(it->second[0]) && std::isfinite(it->second[1]))) boundary.finite = false;
        }
    }
    return boundary;
}

// Turns every chain so the material lies to its right; true when a chain is open.
bool orient_material_right(std::vector<std::vector<std::int64_t>>& chains, const PlaneBoundary& boundary, int ui,
                           int vi) {
    bool any_open = false;
    for (auto& chain : chains) {
        chain = detail::orient_ids_material_right(std::move(chain), boundary.uv, boundary.edge_normals, ui, vi);
        if (chain.front() != chain.back()) any_open = true;
    }
    return any_open;
}

// The face rectangle, clockwise in (u, v) so the box lies to the right of every side. Its
// corners take the precision of the piece's points: a float piece's cut points on a box
// plane carry the float value of that plane, and a corner that differed from them in the
// last bits would leave slivers that collapse once the cap is stored as float.
template <typename P>
std::array<Uv, 4> face_rectangle(const Xyz& center, const Xyz& size, int ui, int vi) {
    const auto as_piece = [](double x) {
        if constexpr (std::is_same_v<P, float>) return static_cast<double>(static_cast<float>(x));
        else return x;
    };
    const auto su = static_cast<std::size_t>(ui);
    const auto sv = static_cast<std::size_t>(vi);
    const double u_min = as_piece(center[su] - size[su] / 2.0);
    const double u_max = as_piece(center[su] + size[su] / 2.0);
    const double v_min = as_piece(center[sv] - size[sv] / 2.0);
    const double v_max = as_piece(center[sv] + size[sv] / 2.0);
    return std::array<Uv, 4>{Uv{u_min, v_max}, Uv{u_max, v_max}, Uv{u_max, v_min}, Uv{u_min, v_min}};
}

// One loop per closed chain of at least three distinct ids.
std::vector<ExactLoop> closed_chain_loops(const std::vector<std::vector<std::int64_t>>& chains,
                                          const std::unordered_map<std::int64_t, Uv>& uv, const ContourSet& cs) {
    std::vector<ExactLoop> loops;
    for (const auto& chain : chains) {
        if (chain.size() < 4) continue;  // fewer than 3 distinct ids
        std::vector<std::int64_t> ids(chain.begin(), chain.end() - 1);
        std::vector<Uv> coords;
        coords.reserve(ids.size());
        for (std::int64_t id : ids) coords.push_back(uv.at(id));
        loops.push_back(make_loop(std::move(ids), std::move(coords), cs));
    }
    return loops;
}

const ExactLoop& largest_loop(const std::vector<ExactLoop>& loops) {
    return *std::max_element(loops.begin(), loops.end(), [](const ExactLoop& a, const ExactLoop& b) {
        return std::abs(a.signed_area) < std::abs(b.signed_area);
    });
}

// The distinct ends of the open chains, in order met; nullopt when one lies off the face border.
std::optional<std::vector<Uv>> open_arc_ends(const std::vector<std::vector<std::int64_t>>& chains,
                                             const std::unordered_map<std::int64_t, Uv>& uv,
                                             const std::array<Uv, 4>& corners, double plane_tol) {
    const double u_min = corners[0][0], u_max = corners[1][0], v_min = corners[2][1], v_max = corners[0][1];
    std::vector<Uv> split_points;
    std::unordered_set<Uv, detail::UvHash> seen;
    for (const auto& chain : chains) {
        if (chain.front() == chain.back()) continue;
        for (std::int64_t end : {chain.front(), chain.back()}) {
            const Uv& p = uv.at(end);
            if (!near_rect_border(p, u_min, u_max, v_min, v_max, plane_tol)) return std::nullopt;
            if (seen.insert(p).second) split_points.push_back(p);
        }
    }
    return split_points;
}

// The sides of the face border a point lies on exactly, one bit each (u low, u high, v low, v high).
unsigned border_sides(const Uv& p, const std::array<Uv, 4>& corners) {
    const double u_min = corners[0][0], u_max = corners[1][0], v_min = corners[2][1], v_max = corners[0][1];
    const bool in_u = p[0] >= u_min && p[0] <= u_max, in_v = p[1] >= v_min && p[1] <= v_max;
    return (p[0] == u_min && in_v ? 1u : 0u) | (p[0] == u_max && in_v ? 2u : 0u) | (p[1] == v_min && in_u ? 4u : 0u) |
           (p[1] == v_max && in_u ? 8u : 0u);
}

// Open chains cut where they touch the face border between their ends (sheets of the model
// lying on one another meet the border at one cut point, and the section runs out along one
// and back along the other): each part then closes along the border on its own, and the cap
// keeps both sheets' edges instead of one region whose border passes through itself.
std::vector<std::vector<std::int64_t>> split_at_border_touches(std::vector<std::vector<std::int64_t>> chains,
                                                               const std::unordered_map<std::int64_t, Uv>& uv,
                                                               const std::array<Uv, 4>& corners) {
    const auto sides = [&](std::int64_t id) { return border_sides(uv.at(id), corners); };
    std::vector<std::vector<std::int64_t>> out;
    out.reserve(chains.size());
    for (auto& chain : chains) {
        if (chain.size() < 3 || chain.front() == chain.back()) {
            out.push_back(std::move(chain));
            continue;
        }
        std::size_t from = 0;
        for (std::size_t k = 1; k + 1 < chain.size(); ++k) {
            // Touching, not running along a side.
            const unsigned here = sides(chain[k]);
            if (!here || (here & sides(chain[k - 1])) || (here & sides(chain[k + 1]))) continue;
            out.emplace_back(chain.begin() + static_cast<std::ptrdiff_t>(from),
                             chain.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            from = k;
        }
        if (from == 0) out.push_back(std::move(chain));
        else out.emplace_back(chain.begin() + static_cast<std::ptrdiff_t>(from), chain.end());
    }
    return out;
}

// Closed chains without area that touch the face border (two sheets of the model lying on one
// another, cut where they reach the box side: the section runs in along one and back along the
// other) opened at each point where they touch it, and put last: the loop that comes along the
// border takes them in as a slit, and the cap keeps both sheets' edges. width: the most a slit's
// two sides may lie apart. The points where they were opened are added to border_touches.
std::vector<std::vector<std::int64_t>> open_slits_at_border(std::vector<std::vector<std::int64_t>> chains,
                                                            const std::unordered_map<std::int64_t, Uv>& uv,
                                                            const std::array<Uv, 4>& corners, double width,
                                                            std::vector<Uv>& border_touches) {
    const auto on_border = [&](const Uv& p) { return border_sides(p, corners) != 0; };
    std::vector<std::vector<std::int64_t>> kept, slits;
    kept.reserve(chains.size());
    for (auto& chain : chains) {
        if (chain.size() < 4 || chain.front() != chain.back()) {
            kept.push_back(std::move(chain));
            continue;
        }
        std::vector<Uv> ring;
        double length = 0.0;
        for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
            ring.push_back(uv.at(chain[k]));
            const Uv& q = uv.at(chain[k + 1]);
            length += std::hypot(q[0] - ring.back()[0], q[1] - ring.back()[1]);
        }
        std::vector<std::size_t> touches;
        for (std::size_t k = 0; k < ring.size(); ++k) {
            // Touching, not running along a side.
            const Uv &p = ring[k], &before = ring[(k + ring.size() - 1) % ring.size()], &after = ring[(k + 1) % ring.size()];
            if (on_border(p) && !on_border(before) && !on_border(after)) touches.push_back(k);
        }
        if (touches.empty() || !(std::abs(signed_area_2d(ring)) <= width * length)) {
            kept.push_back(std::move(chain));
            continue;
        }
        const std::size_t n = ring.size();
        for (std::size_t t = 0; t < touches.size(); ++t) {
            const std::size_t from = touches[t], to = t + 1 < touches.size() ? touches[t + 1] : touches[0] + n;
            std::vector<std::int64_t> part;
            for (std::size_t k = from; k <= to; ++k) part.push_back(chain[k % n]);
            slits.push_back(std::move(part));
            border_touches.push_back(ring[from]);
        }
    }
    for (auto& slit : slits) kept.push_back(std::move(slit));
    return kept;
}

std::vector<std::vector<Uv>> uv_polylines(const std::vector<std::vector<std::int64_t>>& chains,
                                          const std::unordered_map<std::int64_t, Uv>& uv) {
    std::vector<std::vector<Uv>> polylines;
    polylines.reserve(chains.size());
    for (const auto& chain : chains) {
        std::vector<Uv> line;
        line.reserve(chain.size());
        for (std::int64_t id : chain) line.push_back(uv.at(id));
        polylines.push_back(std::move(line));
    }
    return polylines;
}

// Loops of the traced coordinates, each point given the lowest id of the face's boundary
// points at its exact (u, v); corners get -1.
std::vector<ExactLoop> traced_loops(const std::vector<std::vector<Uv>>& traced,
                                    const std::unordered_map<std::int64_t, Uv>& uv, const ContourSet& cs) {
    UvIdMap ids_at;
    ids_at.reserve(uv.size());
    for (const auto& [id, p] : uv) {
        auto [it, inserted] = ids_at.try_emplace(p, id);
        if (!inserted && id < it->second) it->second = id;
    }
    std::vector<ExactLoop> loops;
    for (const auto& coords : traced) {
        std::vector<std::int64_t> ids;
        ids.reserve(coords.size());
        for (const Uv& p : coords) {
            const auto it = ids_at.find(p);
            ids.push_back(it == ids_at.end() ? -1 : it->second);
        }
        loops.push_back(make_loop(std::move(ids), coords, cs));
    }
    return loops;
}

// Copies made by split_touching_points go back to the piece point they copy.
void restore_real_ids(std::vector<ExactLoop>& loops, const std::unordered_map<std::int64_t, std::int64_t>& real_id) {
    if (real_id.empty()) return;
    for (ExactLoop& loop : loops)
        for (auto& id : loop.point_ids)
            if (auto it = real_id.find(id); it != real_id.end()) id = it->second;
}

template <typename P, typename I>
std::optional<ContourSet> exact_contour_impl(const PointsView<P>& pts, const TrianglesView<I>& tris,
                                             const NormalsView& normals, BoxFace face,
                                             const FaceFrame& frame, double plane_value,
                                             const std::optional<Xyz>& center, const std::optional<Xyz>& size,
                                             double plane_tol, const std::vector<Uv>& border_points = {}) {
    if (tris.count < 1) return std::nullopt;
    const int ui = frame.u_idx;
    const int vi = frame.v_idx;

    const std::vector<std::uint8_t> on_plane = on_plane_flags(pts, frame.fixed_idx, plane_value, plane_tol);
    const std::optional<PlaneEdgeUses> edges = plane_edge_uses(tris, on_plane);
    if (!edges) return std::nullopt;
    PlaneBoundary boundary = boundary_on_plane(pts, tris, normals, *edges, frame, plane_value, center, size);
    if (boundary.adjacency.size() == 0) return std::nullopt;

    ContourSet cs = empty_set(face, frame, plane_value);
    const auto broken = [&](const char* why) {
        logger().debug("Face ", face, ": exact contour broken (", why, ")");
        cs.broken = true;
        return std::optional<ContourSet>(std::move(cs));
    };
    if (!boundary.finite) return broken("a boundary point has a coordinate that is not finite");
    std::unordered_map<std::int64_t, std::int64_t> real_id;  // split touching points -> piece point
    if (boundary.adjacency.max_degree() > 2) {
        if (!split_touching_points(boundary.kept, boundary.uv, ui, vi, pts.count, boundary.adjacency,
                                   boundary.edge_normals, real_id))
            return broken("a boundary point has more than two neighbours");
    }

    std::vector<std::vector<std::int64_t>> chains = detail::walk_id_chains(boundary.adjacency);
    if (chains.empty()) return broken("no chain");
    const bool any_open = orient_material_right(chains, boundary, ui, vi);

    std::vector<ExactLoop> loops;
    if (!any_open) {
        loops = closed_chain_loops(chains, boundary.uv, cs);
        if (loops.empty()) return broken("no closed loop");
        // Material all round every loop (the face is buried and only holes cross it, like a
        // tunnel through the box): the largest loop runs counter-clockwise, and the face
        // rectangle is the exterior the holes are cut from.
        if (center && size && largest_loop(loops).signed_area > 0.0) {
            const auto corners = face_rectangle<P>(*center, *size, ui, vi);
            loops.push_back(make_loop({-1, -1, -1, -1}, {corners.begin(), corners.end()}, cs));
        }
    } else {
        if (!center || !size) return broken("open arcs and no face rectangle");
        const std::array<Uv, 4> corners = face_rectangle<P>(*center, *size, ui, vi);
        chains = split_at_border_touches(std::move(chains), boundary.uv, corners);
        std::vector<Uv> slit_ends;
        chains = open_slits_at_border(std::move(chains), boundary.uv, corners, plane_tol, slit_ends);
        // Arc ends lie on the other box planes: the border keeps the usual reach.
        std::optional<std::vector<Uv>> split_points =
            open_arc_ends(chains, boundary.uv, corners, std::max(plane_tol, DEFAULT_PLANE_TOL));
        if (!split_points) return broken("an open arc ends off the face border");
        for (const Uv& p : slit_ends)
            if (std::find(split_points->begin(), split_points->end(), p) == split_points->end()) split_points->push_back(p);
        for (const Uv& p : border_points)
            if (std::find(split_points->begin(), split_points->end(), p) == split_points->end())
                split_points->push_back(p);
        const std::vector<detail::RectPiece> pieces = detail::split_rect_edges_exact(corners, *split_points);
        const std::vector<std::vector<Uv>> traced =
            detail::trace_loops_exact(uv_polylines(chains, boundary.uv), pieces);
        if (traced.empty()) return broken("no loop closes along the face rectangle");
        loops = traced_loops(traced, boundary.uv, cs);
    }

    restore_real_ids(loops, real_id);
    std::stable_sort(loops.begin(), loops.end(), [](const ExactLoop& a, const ExactLoop& b) {
        return std::abs(a.signed_area) > std::abs(b.signed_area);
    });
    classify_loops(loops);
    cs.loops = std::move(loops);
    return cs;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// detail

namespace detail {

std::size_t EdgeKeyHash::operator()(const EdgeKey& e) const noexcept {
    return mix64(static_cast<std::uint64_t>(e.lo) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(e.hi));
}

std::size_t UvHash::operator()(const Uv& p) const noexcept {
    return mix64(double_bits(p[0]) * 0x9E3779B97F4A7C15ULL ^ double_bits(p[1]));
}

std::size_t IdAdjacency::position(std::int64_t id) {
    const auto [it, inserted] = positions_.try_emplace(id, ids_.size());
    if (inserted) {
        ids_.push_back(id);
        neighbours_.push_back({0, 0});
        degree_.push_back(0);
    }
    return it->second;
}

void IdAdjacency::add_edge(std::int64_t a, std::int64_t b) {
    const std::size_t pa = position(a);
    const std::size_t pb = position(b);
    for (const auto& [from, to] : {std::pair{pa, pb}, std::pair{pb, pa}}) {
        if (degree_[from] < 2) neighbours_[from][degree_[from]] = to;
        max_degree_ = std::max(max_degree_, ++degree_[from]);
    }
}

std::vector<std::vector<std::int64_t>> walk_id_chains(const IdAdjacency& adjacency) {
    std::vector<std::vector<std::int64_t>> chains;
    if (adjacency.max_degree() > 2) return chains;
    const std::size_t n = adjacency.size();
    // Visited flags per neighbour slot; an edge is marked on both of its ends.
    std::vector<std::array<bool, 2>> visited(n, {false, false});
    const auto mark = [&](std::size_t p, std::size_t q) {
        for (std::size_t k = 0; k < adjacency.degree(p); ++k)
            if (adjacency.neighbour(p, k) == q) visited[p][k] = true;
        for (std::size_t k = 0; k < adjacency.degree(q); ++k)
            if (adjacency.neighbour(q, k) == p) visited[q][k] = true;
    };
    // Position of the first neighbour of p over an unvisited edge, or n.
    const auto next_of = [&](std::size_t p) {
        for (std::size_t k = 0; k < adjacency.degree(p); ++k)
            if (!visited[p][k]) return adjacency.neighbour(p, k);
        return n;
    };

    for (std::size_t p = 0; p < n; ++p) {
        if (adjacency.degree(p) != 1 || visited[p][0]) continue;
        const std::size_t q = adjacency.neighbour(p, 0);
        std::vector<std::int64_t> chain{adjacency.id(p), adjacency.id(q)};
        mark(p, q);
        std::size_t cur = q;
        while (adjacency.degree(cur) == 2) {
            const std::size_t next = next_of(cur);
            if (next == n) break;
            mark(cur, next);
            chain.push_back(adjacency.id(next));
            cur = next;
        }
        chains.push_back(std::move(chain));
    }
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t k = 0; k < adjacency.degree(p); ++k) {
            if (visited[p][k]) continue;
            const std::size_t q = adjacency.neighbour(p, k);
            std::vector<std::int64_t> chain{adjacency.id(p), adjacency.id(q)};
            mark(p, q);
            std::size_t cur = q;
            while (cur != p) {
                const std::size_t next = next_of(cur);
                if (next == n) break;
                mark(cur, next);
                chain.push_back(adjacency.id(next));
                cur = next;
            }
            chains.push_back(std::move(chain));
        }
    }
    return chains;
}

std::vector<std::int64_t> orient_ids_material_right(std::vector<std::int64_t> chain,
                                                    const std::unordered_map<std::int64_t, Uv>& uv,
                                                    const EdgeNormals& normals, int u_idx, int v_idx) {
    if (u_idx < 0 || u_idx > 2 || v_idx < 0 || v_idx > 2) return chain;
    double vote = 0.0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const auto n = normals.find(edge_key(chain[i], chain[i + 1]));
        if (n == normals.end()) continue;
        const auto a = uv.find(chain[i]);
        const auto b = uv.find(chain[i + 1]);
        if (a == uv.end() || b == uv.end()) continue;
        const double nu = n->second[static_cast<std::size_t>(u_idx)];
        const double nv = n->second[static_cast<std::size_t>(v_idx)];
        if (!(std::sqrt(nu * nu + nv * nv) >= 0.01)) continue;  // also skips NaN
        const double du = b->second[0] - a->second[0];
        const double dv = b->second[1] - a->second[1];
        vote += dv * nu - du * nv;
        ++counted;
    }
    if (counted > 0 && vote > 0.0) std::reverse(chain.begin(), chain.end());
    return chain;
}

std::optional<double> pt_on_segment_param(const Uv& p, const Uv& a, const Uv& b, double tol) {
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double px = p[0] - a[0];
    const double py = p[1] - a[1];
    const double length = std::hypot(dx, dy);
    if (length < 1e-10) {
        if (std::hypot(px, py) <= tol) return 0.5;
        return std::nullopt;
    }
    if (!(std::abs(dx * py - dy * px) <= tol * length)) return std::nullopt;
    const double t = std::abs(dx) >= std::abs(dy) ? px / dx : py / dy;
    if (!(t > -tol && t < 1.0 + tol)) return std::nullopt;
    return std::clamp(t, 0.0, 1.0);
}

std::vector<RectPiece> split_rect_edges_exact(const std::array<Uv, 4>& corners, const std::vector<Uv>& split_points) {
    // Each split point goes to the one side it lies nearest: a point near a corner is within
    // the tolerance of both sides there, and on the wrong one it would cut the corner off.
    std::vector<int> side_of(split_points.size(), -1);
    for (std::size_t i = 0; i < split_points.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (int s = 0; s < 4; ++s) {
            const Uv& a = corners[std::size_t(s)];
            const Uv& b = corners[std::size_t((s + 1) % 4)];
            if (!pt_on_segment_param(split_points[i], a, b, RECT_SIDE_TOL)) continue;
            const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
            const Uv& p = split_points[i];
            const double d = length > 0.0
                                 ? std::abs((b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])) / length
                                 : std::hypot(p[0] - a[0], p[1] - a[1]);
            if (d < best) best = d, side_of[i] = s;
        }
    }
    std::vector<RectPiece> pieces;
    for (std::size_t s = 0; s < 4; ++s) {
        const Uv& a = corners[s];
        const Uv& b = corners[(s + 1) % 4];
        std::vector<std::pair<double, Uv>> on_side;
        for (std::size_t i = 0; i < split_points.size(); ++i) {
            const Uv& p = split_points[i];
            if (p == a || p == b || side_of[i] != static_cast<int>(s)) continue;
            if (const auto t = pt_on_segment_param(p, a, b, RECT_SIDE_TOL)) on_side.emplace_back(*t, p);
        }
        std::stable_sort(on_side.begin(), on_side.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        Uv from = a;
        for (const auto& [t, p] : on_side) {
            if (p != from) pieces.emplace_back(from, p);
            from = p;
        }
        if (b != from) pieces.emplace_back(from, b);
    }
    return pieces;
}

std::vector<std::vector<Uv>> trace_loops_exact(const std::vector<std::vector<Uv>>& polylines,
                                               const std::vector<RectPiece>& rect_pieces) {
    // Every way out of a point: the polylines starting there and the rectangle pieces.
    struct Way {
        bool polyline;
        std::size_t index;
    };
    std::unordered_map<Uv, std::vector<Way>, UvHash> ways_at;
    for (std::size_t i = 0; i < polylines.size(); ++i)
        if (polylines[i].size() >= 2) ways_at[polylines[i].front()].push_back({true, i});
    for (std::size_t i = 0; i < rect_pieces.size(); ++i) ways_at[rect_pieces[i].first].push_back({false, i});
    std::vector<bool> used_lines(polylines.size(), false), used_pieces(rect_pieces.size(), false);
    const auto used = [&](const Way& w) { return w.polyline ? used_lines[w.index] : used_pieces[w.index]; };
    // The first point a way leads to that differs from where it starts.
    const auto leaving_towards = [&](const Way& w) {
        if (!w.polyline) return rect_pieces[w.index].second;
        const auto& line = polylines[w.index];
        for (const Uv& p : line)
            if (p != line.front()) return p;
        return line.back();
    };
    // Counter-clockwise angle in (0, 2 pi] from the way back to the way out: the smallest is the
    // sharpest turn to the right, which keeps the material (on the right) inside the loop. Two
    // sections meeting the face border at one point, or running along each other there, then
    // close apart instead of one loop passing through the other.
    const auto turn = [](const Uv& from, const Uv& at, const Uv& to) {
        const double bx = from[0] - at[0], by = from[1] - at[1], ox = to[0] - at[0], oy = to[1] - at[1];
        double a = std::atan2(bx * oy - by * ox, bx * ox + by * oy);
        if (a <= 0.0) a += 2.0 * M_PI;
        return a;
    };

    std::vector<std::vector<Uv>> loops;
    for (std::size_t seed = 0; seed < polylines.size(); ++seed) {
        if (polylines[seed].size() < 2 || used_lines[seed]) continue;
        const Uv start = polylines[seed].front();
        Way way{true, seed};
        std::vector<Uv> loop;
        bool closed = false;
        for (int step = 0; step < MAX_TRACE_STEPS; ++step) {
            Uv from{}, next{};
            if (way.polyline) {
                used_lines[way.index] = true;
                const auto& pts = polylines[way.index];
                loop.insert(loop.end(), pts.begin(), pts.end() - 1);
                next = pts.back();
                from = pts.front();
                for (auto it = pts.rbegin(); it != pts.rend(); ++it)
                    if (*it != next) {
                        from = *it;
                        break;
                    }
            } else {
                used_pieces[way.index] = true;
                loop.push_back(rect_pieces[way.index].first);
                from = rect_pieces[way.index].first;
                next = rect_pieces[way.index].second;
            }
            if (next == start) {
                closed = true;
                break;
            }
            const auto at = ways_at.find(next);
            if (at == ways_at.end()) break;  // dead end
            const Way* pick = nullptr;
            double pick_turn = 0.0;
            for (const Way& w : at->second) {
                if (used(w)) continue;
                const double t = turn(from, next, leaving_towards(w));
                if (!pick || t < pick_turn) pick = &w, pick_turn = t;
            }
            if (!pick) break;  // dead end
            way = *pick;
        }
        if (closed && loop.size() >= 3) loops.push_back(std::move(loop));
    }
    return loops;
}

}  // namespace detail

// -------------------------------------------------------------------------------------------------
// Public entry points

std::optional<ContourSet> extract_exact_contour(vtkPolyData* piece, BoxFace face, double plane_value,
                                                std::optional<Xyz> center, std::optional<Xyz> size,
                                                double plane_tol, const std::vector<Uv>& border_points) {
    const FaceFrame frame = face_frame(face);
    if (!piece || piece->GetNumberOfCells() < 1 || !piece->GetPoints()) return std::nullopt;
    vtkCellArray* polys = piece->GetPolys();
    if (!polys || polys->GetNumberOfCells() < 1) return std::nullopt;
    if (piece->GetNumberOfVerts() > 0 || piece->GetNumberOfLines() > 0 || piece->GetNumberOfStrips() > 0)
        return std::nullopt;

    // Triangles only: then triangle t starts at 3 t in the connectivity.
    const std::int64_t nt = polys->GetNumberOfCells();
    const auto all_triangles = [nt](const auto* offsets) {
        if (offsets[0] != 0) return false;
        for (std::int64_t c = 0; c < nt; ++c)
            if (offsets[c + 1] - offsets[c] != 3) return false;
        return true;
    };
    const bool wide = polys->IsStorage64Bit();
    if (wide ? !all_triangles(polys->GetOffsetsArray64()->GetPointer(0))
             : !all_triangles(polys->GetOffsetsArray32()->GetPointer(0)))
        return std::nullopt;

    std::vector<double> normal_storage;
    const NormalsView normals = cell_normals_view(piece, normal_storage);
    std::vector<double> point_storage;
    return with_points(piece->GetPoints(), point_storage, [&](const auto& pts) {
        if (wide) {
            const TrianglesView<vtkTypeInt64> tris{polys->GetConnectivityArray64()->GetPointer(0), nt};
            return exact_contour_impl(pts, tris, normals, face, frame, plane_value, center, size, plane_tol,
                                      border_points);
        }
        const TrianglesView<vtkTypeInt32> tris{polys->GetConnectivityArray32()->GetPointer(0), nt};
        return exact_contour_impl(pts, tris, normals, face, frame, plane_value, center, size, plane_tol,
                                  border_points);
    });
}

std::optional<ContourSet> extract_exact_contour(const TriangleArrays& mesh, BoxFace face,
                                                double plane_value, std::optional<Xyz> center,
                                                std::optional<Xyz> size, double plane_tol) {
    const FaceFrame frame = face_frame(face);
    if (mesh.points.size() % 3 != 0 || mesh.triangles.size() % 3 != 0) {
        logger().warning("Triangle arrays of ", mesh.points.size(), " coordinates and ", mesh.triangles.size(),
                         " ids are not triples; no exact contour");
        return std::nullopt;
    }
    const PointsView<double> pts{mesh.points.data(), static_cast<std::int64_t>(mesh.points.size() / 3)};
    const TrianglesView<std::int64_t> tris{mesh.triangles.data(), static_cast<std::int64_t>(mesh.triangles.size() / 3)};
    NormalsView normals;
    if (!mesh.cell_normals.empty()) {
        if (mesh.cell_normals.size() == mesh.triangles.size())
            normals.d = mesh.cell_normals.data();
        else
            logger().debug("Cell normals do not match the triangles; ignored");
    }
    return exact_contour_impl(pts, tris, normals, face, frame, plane_value, center, size, plane_tol);
}

std::optional<ContourSet> extract_exact_contour(const geom::IndexedMesh& mesh, BoxFace face,
                                                double plane_value, std::optional<Xyz> center,
                                                std::optional<Xyz> size, double plane_tol,
                                                const Eigen::MatrixX3d* cell_normals) {
    const FaceFrame frame = face_frame(face);
    if (mesh.F.rows() == 0) return std::nullopt;
    const PointsView<double> pts{mesh.V.data(), mesh.V.rows(), mesh.V.rowStride(), mesh.V.colStride()};
    const TrianglesView<int> tris{mesh.F.data(), mesh.F.rows(), mesh.F.rowStride(), mesh.F.colStride()};
    NormalsView normals;
    if (cell_normals && cell_normals->rows() > 0) {
        if (cell_normals->rows() == mesh.F.rows())
            normals = NormalsView{cell_normals->data(), nullptr, cell_normals->rowStride(), cell_normals->colStride()};
        else
            logger().debug("Cell normals do not match the triangles; ignored");
    }
    return exact_contour_impl(pts, tris, normals, face, frame, plane_value, center, size, plane_tol);
}

geom::GeosGeom contourset_to_polygon(const std::optional<ContourSet>& cs) {
    if (!cs) return {};
    return contourset_to_polygon(*cs);
}

geom::GeosGeom contourset_to_polygon(const ContourSet& cs) {
    if (cs.loops.empty()) return {};
    if (std::none_of(cs.loops.begin(), cs.loops.end(), [](const ExactLoop& l) { return !l.is_hole; })) return {};

    // An interior point of every hole loop, built once.
    std::vector<std::pair<const ExactLoop*, geom::GeosGeom>> holes;
    for (const ExactLoop& loop : cs.loops) {
        if (!loop.is_hole) continue;
        try {
            const geom::GeosGeom poly = loop_polygon(loop);
            holes.emplace_back(&loop, point_on_surface(poly.get()));
        } catch (const geom::GeosError& e) {
            logger().debug("Hole loop left out of the polygon: ", e.what());
        }
    }

    // Each hole goes to the smallest outer loop holding it (loops come by decreasing area),
    // so a hole of a region standing inside another region's bore is not given to both.
    std::vector<geom::GeosGeom> outers;
    std::vector<const ExactLoop*> outer_loops;
    std::vector<int> owner(holes.size(), -1);
    for (const ExactLoop& loop : cs.loops) {
        if (loop.is_hole) continue;
        geom::GeosGeom outer;
        try {
            outer = loop_polygon(loop);
        } catch (const geom::GeosError& e) {
            logger().debug("Outer loop left out of the polygon: ", e.what());
            continue;
        }
        try {
            const geom::GeosPrepared prepared(outer.get());
            for (std::size_t h = 0; h < holes.size(); ++h) {
                try {
                    if (prepared.contains(holes[h].second.get())) owner[h] = static_cast<int>(outers.size());
                } catch (const geom::GeosError&) {
                }
            }
        } catch (const geom::GeosError& e) {
            logger().debug("Holes of an outer loop not assigned: ", e.what());
        }
        outers.push_back(std::move(outer));
        outer_loops.push_back(&loop);
    }

    std::vector<geom::GeosGeom> parts;
    for (std::size_t o = 0; o < outers.size(); ++o) {
        std::vector<geom::Ring> rings;
        for (std::size_t h = 0; h < holes.size(); ++h)
            if (owner[h] == static_cast<int>(o)) rings.push_back(to_ring(holes[h].first->coords_2d));
        if (!rings.empty()) {
            try {
                parts.push_back(geom::make_polygon(to_ring(outer_loops[o]->coords_2d), rings));
                continue;
            } catch (const geom::GeosError& e) {
                logger().debug("Outer loop kept without its holes: ", e.what());
            }
        }
        parts.push_back(std::move(outers[o]));
    }
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::move(parts.front());
    std::vector<GEOSGeometry*> raw;
    raw.reserve(parts.size());
    for (geom::GeosGeom& p : parts) raw.push_back(p.release());
    try {
        return geom::geos_checked(GEOSGeom_createCollection_r(geom::geos_context(), GEOS_MULTIPOLYGON, raw.data(),
                                                              static_cast<unsigned>(raw.size())),
                                  "multipolygon");
    } catch (const geom::GeosError& e) {
        logger().debug("Outer loops not joined: ", e.what());
        return {};
    }
}

ContourSet contourset_add_holes(const ContourSet& cs, const std::vector<std::vector<Uv>>& rings) {
    ContourSet out = cs;
    for (const auto& given : rings) {
        std::vector<Uv> ring = given;
        if (ring.size() >= 2 && ring.front() == ring.back()) ring.pop_back();
        if (ring.size() < 3) continue;
        const std::size_t n = ring.size();
        ExactLoop loop = make_loop(std::vector<std::int64_t>(n, -1), std::move(ring), cs);
        loop.is_hole = true;
        out.loops.push_back(std::move(loop));
    }
    return out;
}

}  // namespace morcela::surfacic
