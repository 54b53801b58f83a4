/*
 * Closes the openings a box clip leaves in a triangle piece by giving each box face the piece
 * reaches a polygon in that face's plane. build_all_caps picks the faces from the bounds, prepares
 * one reduced mesh near their planes and shares it among all faces, so coincident points are
 * merged and cell normals set before any edge is counted. Each face first tries the exact contour;
 * when that yields no polygon, build_cap_for_face rebuilds one from a node graph. There, open
 * edges become polylines on a 0.001 grid, are oriented, snapped to the face rectangle and joined
 * with its border into loops, which GEOS turns into regions and their union. A failure on one face
 * is logged and leaves the other faces unaffected.
 */
#include "surfacic/caps.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/tenon_debug.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkPolyDataNormals.h>
#include <vtkTriangleFilter.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace morcela::surfacic {
namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.caps"); }

// build_all_caps keeps triangles within at least twice this distance of a plane, so the
// preparation does not lose points that this test accepts. Raising it widens those bands too.
constexpr double kSegmentPlaneTol = 0.001;  // boundary segments of the fallback (inclusive)
constexpr double kSnapTol = 0.5;            // arc ends snapped to the face rectangle
// A normal almost parallel to the fixed axis has hardly any in-plane part, and the direction of
// that remainder says nothing reliable about the side the material is on.
constexpr double kVoteMinNormal = 0.01;     // in-plane normal length that votes
constexpr double kDegenerate = 1e-12;       // shortest unit direction
constexpr double kFullTurnEps = 1e-9;       // radians
constexpr int kMaxSteps = MAX_TRACE_STEPS;
// Each removal tried builds a polygon and checks its validity, so the nodes near the reported
// crossing go first and the full scan runs only when they give nothing usable.
constexpr std::size_t kTargetedRemovals = 8;
// The scan of every single-node removal is quadratic; longer loops are left to make_valid.
constexpr std::size_t kMaxScannedLoop = 2000;
constexpr std::size_t kNearRange = 1 << 16;  // triangles a thread takes at least

using Loop = std::vector<Uv>;
using geom::GeosGeom;

// ---------------------------------------------------------------------------------------------
// Reading a polydata as arrays.

std::vector<double> read_points(vtkPoints* points) {
    std::vector<double> out;
    if (!points) return out;
    const vtkIdType n = points->GetNumberOfPoints();
    vtkDataArray* data = points->GetData();
    // Float and double storage is copied in bulk; widening float to double is exact, so points
    // that were bit-identical stay equal. Other storage goes point by point through GetPoint.
    if (auto* f = vtkFloatArray::FastDownCast(data)) {
        const float* p = f->GetPointer(0);
        out.assign(p, p + 3 * n);
    } else if (auto* d = vtkDoubleArray::FastDownCast(data)) {
        const double* p = d->GetPointer(0);
        out.assign(p, p + 3 * n);
    } else {
        out.resize(static_cast<std::size_t>(3 * n));
        for (vtkIdType i = 0; i < n; ++i) points->GetPoint(i, out.data() + 3 * i);
    }
    return out;
}

// Connectivity of the triangle cells (3 ids each); other cells are skipped.
std::vector<vtkIdType> read_triangles(vtkCellArray* cells) {
    std::vector<vtkIdType> out;
    if (!cells) return out;
    // VTK keeps offsets and connectivity in 32 or 64 bits, hence a generic visitor called with
    // either pointer type. Cell c owns conn[offsets[c]] up to, but not including, conn[offsets[c +
    // 1]].
    auto visit = [&out](const auto* offsets, const auto* conn, vtkIdType nc) {
        bool plain = true;
        for (vtkIdType c = 0; c < nc && plain; ++c) plain = offsets[c + 1] - offsets[c] == 3;
        if (plain) {
            out.assign(conn + offsets[0], conn + offsets[nc]);
            return;
        }
        // Mixed cells are filtered: offsets 0, 3, 7, 10 hold a triangle, a quad and a triangle,
        // and give 6 ids. The third cell is then triangle 1, so a triangle's number no longer
        // equals its cell id.
        out.reserve(static_cast<std::size_t>(3 * nc));
        for (vtkIdType c = 0; c < nc; ++c) {
            if (offsets[c + 1] - offsets[c] != 3) continue;
            for (int k = 0; k < 3; ++k) out.push_back(static_cast<vtkIdType>(conn[offsets[c] + k]));
        }
    };
    const vtkIdType nc = cells->GetNumberOfCells();
    if (nc == 0) return out;
    if (cells->IsStorage64Bit())
        visit(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0), nc);
    else
        visit(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0), nc);
    return out;
}

// An array with no cells passes, so triangle_source takes a piece without polygons and strips as
// it is.
bool all_triangles(vtkCellArray* cells) {
    const vtkIdType nc = cells->GetNumberOfCells();
    auto check = [nc](const auto* offsets) {
        for (vtkIdType c = 0; c < nc; ++c)
            if (offsets[c + 1] - offsets[c] != 3) return false;
        return true;
    };
    return cells->IsStorage64Bit() ? check(cells->GetOffsetsArray64()->GetPointer(0))
                                   : check(cells->GetOffsetsArray32()->GetPointer(0));
}


// ---------------------------------------------------------------------------------------------
// Fallback nodes: (u, v) rounded to 0.001 mm.

double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0 + 0.0; }

// Key of an undirected edge between rounded nodes. Build it through node_pair: filled in by hand
// in the wrong order, the same edge would compare as a different key.
struct NodePair {
    Uv a, b;  // ordered: a <= b
    bool operator==(const NodePair&) const = default;
};
NodePair node_pair(const Uv& p, const Uv& q) { return q < p ? NodePair{q, p} : NodePair{p, q}; }
// One hash is multiplied before the xor, so two equal node hashes do not cancel to zero and the
// two ends do not weigh alike.
struct NodePairHash {
    std::size_t operator()(const NodePair& e) const noexcept {
        const detail::UvHash h;
        return h(e.a) * 0x9E3779B97F4A7C15ull ^ h(e.b);
    }
};

// The box face's rectangle in (u, v). build_cap_for_face fills it with round3 values, so corners,
// snapped ends and polyline nodes lie on one grid and can be matched by exact equality.
struct Rect {
    double u_min, u_max, v_min, v_max;
    // Clockwise in (u, v): the inside lies to the right of each side.
    std::array<Uv, 4> corners() const { return {Uv{u_min, v_max}, Uv{u_max, v_max}, Uv{u_max, v_min}, Uv{u_min, v_min}}; }
};

// An open edge in the direction of its triangle. Parity, chaining and the normal lookup all ignore
// that direction; orient_polyline settles the final one.
struct RawSegment {
    Uv a, b;
};

// Open boundary edges of the piece lying on the plane, in cell order, with the owner
// normal of each node pair (a later edge overwrites).
std::vector<RawSegment> extract_raw_segments_on_face(const std::vector<double>& xyz, const std::vector<vtkIdType>& tris,
                                                     vtkDataArray* cell_normals, const FaceFrame& f, double plane,
                                                     std::unordered_map<NodePair, Xyz, NodePairHash>& normals) {
    const std::size_t np = xyz.size() / 3, nt = tris.size() / 3;
    const auto k = static_cast<std::size_t>(f.fixed_idx);
    std::vector<char> on(np, 0);
    bool any = false;
    for (std::size_t i = 0; i < np; ++i)
        if (std::abs(xyz[3 * i + k] - plane) <= kSegmentPlaneTol) on[i] = any = true;
    std::vector<RawSegment> out;
    if (!any) return out;
    // Edges are counted by point id, so coincident points must already be merged; otherwise an
    // edge shared by two triangles would count once under each pair of ids and look open. A
    // triangle lying flat in the plane also counts, and so closes the edges it shares.
    std::unordered_map<detail::EdgeKey, int, detail::EdgeKeyHash> uses;
    for (std::size_t t = 0; t < nt; ++t)
        for (int e = 0; e < 3; ++e) {
            const vtkIdType a = tris[3 * t + e], b = tris[3 * t + (e + 1) % 3];
            if (on[static_cast<std::size_t>(a)] && on[static_cast<std::size_t>(b)]) ++uses[detail::edge_key(a, b)];
        }
    const auto uk = static_cast<std::size_t>(f.u_idx), vk = static_cast<std::size_t>(f.v_idx);
    // Rounding joins ends that differ by tiny amounts: 12.34567 and 12.34612 both become 12.346.
    // Adding 0.0 in round3 turns a negative zero into a positive one, leaving a single bit pattern
    // for zero.
    auto node = [&](vtkIdType id) {
        const auto i = static_cast<std::size_t>(id);
        return Uv{round3(xyz[3 * i + uk]), round3(xyz[3 * i + vk])};
    };
    // A second pass is needed because an edge is known to be open only after every triangle has
    // been counted.
    for (std::size_t t = 0; t < nt; ++t)
        for (int e = 0; e < 3; ++e) {
            const vtkIdType a = tris[3 * t + e], b = tris[3 * t + (e + 1) % 3];
            if (!on[static_cast<std::size_t>(a)] || !on[static_cast<std::size_t>(b)]) continue;
            if (uses[detail::edge_key(a, b)] != 1) continue;
            const Uv na = node(a), nb = node(b);
            // An edge shorter than the grid can round to a single node; it has no direction and
            // would add nothing to a chain.
            if (na == nb) continue;
            out.push_back({na, nb});
            // Tuple t belongs to triangle t only while normals and triangles match one to one,
            // which build_cap_for_face checks before passing the normals in.
            if (cell_normals) {
                Xyz n{};
                cell_normals->GetTuple(static_cast<vtkIdType>(t), n.data());
                normals[node_pair(na, nb)] = n;
            }
        }
    return out;
}

// Keeps the segments whose node pair occurs an odd number of times.
std::vector<RawSegment> parity_filter(const std::vector<RawSegment>& segments) {
    // Different open edges can round onto the same node pair, as where two sheets touch. Two
    // copies cancel and both go; three copies are all kept. Chaining walks such copies once,
    // because it marks edges by node pair, though each copy still counts in a node's degree.
    std::unordered_map<NodePair, int, NodePairHash> count;
    for (const RawSegment& s : segments) ++count[node_pair(s.a, s.b)];
    std::vector<RawSegment> out;
    for (const RawSegment& s : segments)
        if (count[node_pair(s.a, s.b)] % 2 == 1) out.push_back(s);
    return out;
}

// Reversed when the owner normals vote for it, so the material lies to the right.
void orient_polyline(std::vector<Uv>& line, const std::unordered_map<NodePair, Xyz, NodePairHash>& normals,
                     const FaceFrame& f) {
    double vote = 0.0;
    int voters = 0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto it = normals.find(node_pair(line[i], line[i + 1]));
        if (it == normals.end()) continue;
        const double nu = it->second[static_cast<std::size_t>(f.u_idx)];
        const double nv = it->second[static_cast<std::size_t>(f.v_idx)];
        if (std::hypot(nu, nv) < kVoteMinNormal) continue;
        const double du = line[i + 1][0] - line[i][0], dv = line[i + 1][1] - line[i][1];
        // The right-hand side of a step (du, dv) is (dv, -du), and this is its dot product with
        // the in-plane normal, so longer segments weigh more. A step (1, 0) with outward normal
        // (0, 1) gives 0 * 0 - 1 * 1 = -1: the normal points left, the material is on the right,
        // and the line stays as it is.
        vote += dv * nu - du * nv;
        ++voters;
    }
    // With no voter or a tied vote the line keeps the direction chaining gave it.
    if (voters > 0 && vote > 0.0) std::reverse(line.begin(), line.end());
}

// The end moved onto the rectangle border: the nearest projection onto a side within
// 0.5 mm, else the projection onto the side nearest to it, however far.
Uv snap_to_rect_edge(const Uv& p, const Rect& r) {
    struct Side {
        bool horizontal;  // v = const
        double value;
    };
    const Side sides[4] = {{true, r.v_max}, {true, r.v_min}, {false, r.u_max}, {false, r.u_min}};
    // Clamping along the side keeps the projection on the rectangle even for a point beyond a
    // corner, and round3 puts it on the grid where trace_cap_loops looks nodes up.
    auto project = [&](const Side& s) {
        return s.horizontal ? Uv{round3(std::clamp(p[0], r.u_min, r.u_max)), round3(s.value)}
                            : Uv{round3(s.value), round3(std::clamp(p[1], r.v_min, r.v_max))};
    };
    auto perpendicular = [&](const Side& s) { return std::abs((s.horizontal ? p[1] : p[0]) - s.value); };
    std::optional<Uv> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (const Side& s : sides) {
        // This distance is to the side's infinite line, while d below is to the side itself, so a
        // point beyond a corner is judged by how far it really moves. On a 10 by 10 rectangle from
        // the origin, (9.8, 9.9) is near two sides: (9.8, 10) is 0.1 away and (10, 9.9) is 0.2
        // away, so the first wins. Equal distances keep the earlier side in the list.
        if (!(perpendicular(s) <= kSnapTol)) continue;
        const Uv c = project(s);
        const double d = std::hypot(c[0] - p[0], c[1] - p[1]);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    if (best) return *best;
    const Side* nearest = &sides[0];
    for (const Side& s : sides)
        if (perpendicular(s) < perpendicular(*nearest)) nearest = &s;
    return project(*nearest);
}

// No direction for points that coincide or differ by less than kDegenerate. The negated test also
// turns down a NaN length.
std::optional<Uv> unit(const Uv& from, const Uv& to) {
    const double du = to[0] - from[0], dv = to[1] - from[1];
    const double len = std::hypot(du, dv);
    if (!(len >= kDegenerate)) return std::nullopt;
    return Uv{du / len, dv / len};
}

// One edge of the loop graph: a whole polyline or one rectangle piece, walked only from its first
// node to its last. leave is the direction of its first segment and arrive that of its last; they
// differ on a bent polyline. An edge joins at most one walk.
struct DirectedEdge {
    std::vector<Uv> nodes;
    Uv leave, arrive;
    bool used = false;
};

// Loops of the planar graph of oriented polylines and rectangle pieces, always turning
// most to the right.
std::vector<Loop> trace_cap_loops(const std::vector<std::vector<Uv>>& polylines, const std::vector<bool>& closed,
                                  const std::vector<detail::RectPiece>& pieces) {
    std::vector<Loop> loops;
    std::vector<DirectedEdge> edges;
    std::size_t n_polyline_edges = 0;
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        const auto& line = polylines[i];
        if (closed[i]) {
            // A closed line repeats its first node at the end, so a triangle has four nodes. It is
            // a loop already: the repeat is dropped and the line stays out of the graph.
            if (line.size() >= 4) loops.emplace_back(line.begin(), line.end() - 1);
            continue;
        }
        if (line.size() < 2) continue;
        const auto leave = unit(line[0], line[1]);
        const auto arrive = unit(line[line.size() - 2], line.back());
        if (!leave || !arrive) continue;
        edges.push_back({line, *leave, *arrive});
    }
    // Polyline edges come first in the list, and this count marks where the rectangle pieces
    // begin.
    n_polyline_edges = edges.size();
    for (const auto& [a, b] : pieces) {
        const auto dir = unit(a, b);
        if (!dir) continue;
        edges.push_back({{a, b}, *dir, *dir});
    }
    // Nodes are matched by exact value: a polyline end leads on to the border only if a rectangle
    // piece starts at the very same rounded (u, v).
    std::unordered_map<Uv, std::vector<std::size_t>, detail::UvHash> outgoing;
    for (std::size_t e = 0; e < edges.size(); ++e) outgoing[edges[e].nodes.front()].push_back(e);

    auto ccw_angle = [](const Uv& from, const Uv& to) {
        // Counter-clockwise angle from the way back to a candidate, in [0, 2π) after the
        // correction. Walking along (0, 1), the way back is (0, -1): a candidate to the right, (1,
        // 0), gives 90°, straight on 180° and left, (-1, 0), 270°, so the smallest angle is the
        // sharpest right turn.
        double a = std::atan2(from[0] * to[1] - from[1] * to[0], from[0] * to[0] + from[1] * to[1]);
        if (a < 0.0) a += 2.0 * std::numbers::pi;
        // An angle of zero means turning straight back. Counting it as a full turn makes it the
        // last choice instead of the first.
        return a <= kFullTurnEps ? 2.0 * std::numbers::pi : a;
    };

    // Walks start only from polylines, so border pieces alone never form a loop; a loop needs at
    // least one open edge of the piece.
    for (std::size_t seed = 0; seed < n_polyline_edges; ++seed) {
        if (edges[seed].used) continue;
        DirectedEdge* e = &edges[seed];
        e->used = true;
        const Uv start = e->nodes.front();
        // The last node is left out of each edge because the next edge starts with it; on closing,
        // it equals the loop's first node.
        Loop loop(e->nodes.begin(), e->nodes.end() - 1);
        Uv cur = e->nodes.back();
        Uv arrive = e->arrive;
        bool closed_ok = false;
        // The walk ends closed when it is back at its start. It is given up at a node with no
        // unused way out or when the step limit runs out.
        for (int step = 0; step < kMaxSteps; ++step) {
            if (cur == start) {
                closed_ok = true;
                break;
            }
            const auto it = outgoing.find(cur);
            if (it == outgoing.end()) break;
            const Uv back{-arrive[0], -arrive[1]};
            std::size_t pick = edges.size();
            double pick_angle = std::numeric_limits<double>::infinity();
            for (std::size_t cand : it->second) {
                if (edges[cand].used) continue;
                const double a = ccw_angle(back, edges[cand].leave);
                if (a < pick_angle) {
                    pick_angle = a;
                    pick = cand;
                }
            }
            if (pick == edges.size()) break;
            DirectedEdge& next = edges[pick];
            next.used = true;
            loop.insert(loop.end(), next.nodes.begin(), next.nodes.end() - 1);
            cur = next.nodes.back();
            arrive = next.arrive;
        }
        // Edges of a walk that did not close stay marked as used, so later seeds cannot take them
        // again.
        if (closed_ok && loop.size() >= 3) loops.push_back(std::move(loop));
    }
    return loops;
}

// ---------------------------------------------------------------------------------------------
// GEOS helpers.

bool is_empty(const GEOSGeometry* g) { return GEOSisEmpty_r(geom::geos_context(), g) != 0; }

int type_of(const GEOSGeometry* g) { return GEOSGeomTypeId_r(geom::geos_context(), g); }

// The loop's polygon, or null when GEOS cannot build it.
GeosGeom loop_polygon(const Loop& loop, const std::vector<Loop>& holes = {}) {
    try {
        std::vector<geom::Ring> rings;
        rings.reserve(holes.size());
        for (const Loop& h : holes) rings.push_back(to_ring(h));
        return geom::make_polygon(to_ring(loop), rings);
    } catch (const geom::GeosError&) {
        return {};
    }
}

// A coordinate pair named in a validity reason: "(x, y)", or GEOS's own "[x y]".
std::optional<Uv> reason_point(const std::string& reason) {
    static const std::regex paren(R"(\(\s*([-+0-9.eE]+)\s*,\s*([-+0-9.eE]+)\s*\))");
    static const std::regex bracket(R"(\[\s*([-+0-9.eE]+)\s+([-+0-9.eE]+)\s*\])");
    std::smatch m;
    // The reason text holds the crossing's position, for example "Self-intersection[3.5 2]", which
    // gives (3.5, 2). Without one, repair_loop goes straight to scanning all nodes.
    if (!std::regex_search(reason, m, paren) && !std::regex_search(reason, m, bracket)) return std::nullopt;
    Uv p{};
    for (int k = 0; k < 2; ++k) {
        const std::string text = m[k + 1].str();
        // The patterns accept some text that is no number, such as "1e"; requiring the conversion
        // to use up the whole text turns that into no point.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p[std::size_t(k)]);
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    }
    return p;
}

// A self-intersecting loop loses the one node whose removal leaves the largest valid
// polygon: first among the 8 nodes nearest to the reported intersection, then among all.
Loop repair_loop(const Loop& loop) {
    if (loop.size() < 3) return loop;
    GeosGeom poly = loop_polygon(loop);
    // A loop GEOS cannot build is returned unchanged as well; group_loops_into_regions then skips
    // it, since its polygon is null there too.
    if (!poly || geom::is_valid(poly.get())) return loop;
    const std::string reason = geom::invalid_reason(poly.get());

    std::optional<Loop> best;
    double best_area = 0.0;
    // Tries the loop without node i. Only a strictly larger area replaces the best so far, so
    // among equal areas the node tried first wins, and an area of zero never counts.
    auto try_removal = [&](std::size_t i) {
        if (loop.size() - 1 < 3) return;
        Loop candidate;
        candidate.reserve(loop.size() - 1);
        for (std::size_t j = 0; j < loop.size(); ++j)
            if (j != i) candidate.push_back(loop[j]);
        GeosGeom g = loop_polygon(candidate);
        if (!g || !geom::is_valid(g.get())) return;
        const double a = geom::area(g.get());
        if (a > best_area) {
            best_area = a;
            best = std::move(candidate);
        }
    };
    if (const auto at = reason_point(reason)) {
        std::vector<std::size_t> order(loop.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        auto d2 = [&](std::size_t i) {
            return (loop[i][0] - (*at)[0]) * (loop[i][0] - (*at)[0]) + (loop[i][1] - (*at)[1]) * (loop[i][1] - (*at)[1]);
        };
        // Squared distances are enough for ordering. The stable sort keeps loop order among
        // equally distant nodes, so the choice is repeatable.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
        for (std::size_t k = 0; k < std::min(kTargetedRemovals, order.size()); ++k) try_removal(order[k]);
    }
    // The full scan also runs when the nearby removals left only a sliver. It continues from the
    // best found so far, so it can only improve on it.
    if ((!best || best_area < MIN_CAP_AREA) && loop.size() <= kMaxScannedLoop)
        for (std::size_t i = 0; i < loop.size(); ++i) try_removal(i);
    // Otherwise the loop goes back still invalid, and valid_or_repaired deals with it when the
    // regions are grouped.
    if (best && best_area > MIN_CAP_AREA) return *best;
    return loop;
}

// Takes ownership and passes null through. A repair can turn one polygon into several parts or a
// collection, so callers check the type before treating the result as a polygon.
GeosGeom valid_or_repaired(GeosGeom g) {
    if (!g || geom::is_valid(g.get())) return g;
    return geom::make_valid(g.get());
}

// geom may be a repaired shape that differs from nodes. The nodes are kept because a region with
// holes is rebuilt from the original rings, not from geom.
struct LoopShape {
    double area;
    Loop nodes;
    GeosGeom geom;
};

// Largest loops first; a polygon takes the later loops it contains as holes.
std::vector<GeosGeom> group_loops_into_regions(const std::vector<Loop>& loops) {
    std::vector<LoopShape> shapes;
    for (const Loop& loop : loops) {
        if (loop.size() < 3) continue;
        GeosGeom g;
        try {
            g = valid_or_repaired(loop_polygon(loop));
        } catch (const geom::GeosError& e) {
            logger().debug("Caps: loop skipped: ", e.what());
            continue;
        }
        if (!g || is_empty(g.get())) continue;
        const double a = geom::area(g.get());
        if (a < MIN_CAP_AREA) continue;
        shapes.push_back({a, loop, std::move(g)});
    }
    // A loop can only contain smaller ones, so with the largest first each loop needs comparing
    // only with those after it. Equal areas keep their tracing order.
    std::stable_sort(shapes.begin(), shapes.end(), [](const LoopShape& a, const LoopShape& b) { return a.area > b.area; });

    GEOSContextHandle_t ctx = geom::geos_context();
    std::vector<bool> consumed(shapes.size(), false);
    std::vector<GeosGeom> regions;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (consumed[i]) continue;
        consumed[i] = true;
        // A loop that the repair split into parts takes no holes; loops inside it stay unconsumed
        // and become regions of their own.
        if (type_of(shapes[i].geom.get()) != GEOS_POLYGON) {
            regions.push_back(shapes[i].geom.clone());
            continue;
        }
        std::vector<std::size_t> holes;
        // Collects every free smaller loop inside this one, however deeply nested. For A around B
        // around C, both B and C go in as holes of A, and the resulting polygon then passes
        // through valid_or_repaired.
        for (std::size_t j = i + 1; j < shapes.size(); ++j)
            if (!consumed[j] && GEOSContains_r(ctx, shapes[i].geom.get(), shapes[j].geom.get()) == 1) holes.push_back(j);
        GeosGeom region;
        if (!holes.empty()) {
            std::vector<Loop> hole_loops;
            for (std::size_t j : holes) hole_loops.push_back(shapes[j].nodes);
            try {
                region = valid_or_repaired(loop_polygon(shapes[i].nodes, hole_loops));
            } catch (const geom::GeosError&) {
                region.reset();
            }
        }
        // Holes are consumed only once the region exists, so a failed build does not make them
        // disappear.
        if (region) {
            for (std::size_t j : holes) consumed[j] = true;
        } else {
            region = shapes[i].geom.clone();  // holes released: regions of their own later
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

// The kept polygons of the regions: one as it is, several as their union.
GeosGeom collect_regions(const std::vector<GeosGeom>& regions) {
    GEOSContextHandle_t ctx = geom::geos_context();
    std::vector<GeosGeom> kept;
    for (const GeosGeom& r : regions) {
        if (!r || is_empty(r.get()) || geom::area(r.get()) < MIN_CAP_AREA) continue;
        const int type = type_of(r.get());
        if (type == GEOS_POLYGON) {
            kept.push_back(r.clone());
        } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
            // Only the polygon parts matter for a cap; points or lines left over in a collection
            // are dropped, as are parts no larger than MIN_CAP_AREA.
            const int n = GEOSGetNumGeometries_r(ctx, r.get());
            for (int i = 0; i < n; ++i) {
                const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, r.get(), i);
                if (!part || type_of(part) != GEOS_POLYGON || is_empty(part) || !(geom::area(part) > MIN_CAP_AREA))
                    continue;
                kept.push_back(geom::geos_checked(GEOSGeom_clone_r(ctx, part), "clone"));
            }
        }
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) return std::move(kept.front());
    std::vector<GEOSGeometry*> raw;
    raw.reserve(kept.size());
    // release() hands each polygon over, because a GEOS collection owns its members. Leaving them
    // in kept as well would free them twice. The pointer array itself stays with the vector.
    for (GeosGeom& g : kept) raw.push_back(g.release());
    GeosGeom collection = geom::geos_checked(
        GEOSGeom_createCollection_r(ctx, GEOS_GEOMETRYCOLLECTION, raw.data(), static_cast<unsigned>(raw.size())),
        "cap regions");
    // The union dissolves shared borders and overlaps between regions. The result may be a polygon
    // or a multipolygon, so users of the cap must accept both.
    return geom::geos_checked(GEOSUnaryUnion_r(ctx, collection.get()), "union of cap regions");
}

// ---------------------------------------------------------------------------------------------
// A piece prepared for the caps: triangles on merged points, with their normals.

// Triangles only: polygons and strips triangulated, vertex and line cells dropped.
vtkSmartPointer<vtkPolyData> triangle_source(vtkPolyData* piece) {
    vtkCellArray* polys = piece->GetPolys();
    const bool plain = piece->GetNumberOfStrips() == 0 && (!polys || all_triangles(polys));
    // This returns the caller's own piece, not a copy. Both preparations therefore leave the
    // source as it is and build a new polydata that only shares its points.
    if (plain) return piece;
    auto input = vtkSmartPointer<vtkPolyData>::New();
    input->SetPoints(piece->GetPoints());
    input->SetPolys(piece->GetPolys());
    input->SetStrips(piece->GetStrips());
    auto tri = vtkSmartPointer<vtkTriangleFilter>::New();
    tri->SetInputData(input);
    tri->PassVertsOff();
    tri->PassLinesOff();
    tri->Update();
    return tri->GetOutput();
}

// Which of the np points the triangles use; nullopt when one refers to a missing point.
std::optional<std::vector<char>> used_points(const std::vector<vtkIdType>& tris, std::size_t np) {
    std::vector<char> used(np, 0);
    for (vtkIdType id : tris) {
        if (id < 0 || static_cast<std::size_t>(id) >= np) return std::nullopt;
        used[static_cast<std::size_t>(id)] = 1;
    }
    return used;
}


// A band is a slab around one axis value, unbounded along the other two axes and inclusive at its
// limits. With no bands the answer is false.
bool near_a_band(const double* p, const std::vector<PlaneBand>& bands, double extra) {
    for (const PlaneBand& b : bands)
        if (std::abs(p[b.axis] - b.value) <= b.reach + extra) return true;
    return false;
}

// The triangles with a corner near one of the bands, in order, on the first of each group of
// bit-identical points near the bands (the only points that can be merged there): what the
// whole-piece merge gives, reading only the triangles near the planes. Null when a triangle
// refers to a missing point or the piece has no triangle.
vtkSmartPointer<vtkPolyData> prepared_near_bands(vtkPolyData* source, const std::vector<PlaneBand>& near) {
    vtkCellArray* cells = source->GetPolys();
    if (!cells || cells->GetNumberOfCells() == 0) return nullptr;
    const vtkIdType np = source->GetNumberOfPoints();
    const geom::PointReader points(source->GetPoints());
    // Each point tested once, on every core; the triangles then read the answers.
    std::vector<char> near_flag(static_cast<std::size_t>(np));
    // Each range writes only its own elements. They are char on purpose: in a vector<bool>,
    // neighbouring flags share a word and the threads would race on it.
    core::parallel_ranges(near_flag.size(), kNearRange, [&](std::size_t begin, std::size_t end, unsigned) {
        double x[3];
        for (std::size_t i = begin; i < end; ++i) {
            points.get(static_cast<vtkIdType>(i), x);
            near_flag[i] = near_a_band(x, near, 0.0) ? 1 : 0;
        }
    });
    const auto near_point = [&](vtkIdType id) { return near_flag[static_cast<std::size_t>(id)] != 0; };
    std::vector<vtkIdType> tris;
    std::atomic<bool> missing{false};
    bool any = false;
    geom::visit_cells(cells, [&](const auto* off, const auto* conn, vtkIdType n) {
        // Tells whether cell c is a triangle with a corner near a band. It goes on through all
        // three corners after finding a near one, so that each id is checked against the point
        // count.
        const auto keeps = [&](vtkIdType c) {
            if (off[c + 1] - off[c] != 3) return false;
            bool close = false;
            for (auto j = off[c]; j < off[c + 1]; ++j) {
                const auto id = static_cast<vtkIdType>(conn[j]);
                if (id < 0 || id >= np) {
                    missing = true;
                    return false;
                }
                close = close || near_point(id);
            }
            return close;
        };
        // Two passes fill one array without locks and in cell order: the first counts what each
        // range keeps, the second writes it. If the ranges keep 5, 0 and 7 triangles, before
        // becomes 0, 5, 5, 12 and the third range writes triangles 5 to 11. Both passes must use
        // the same size, kNearRange and test, or ranges would write over each other.
        std::vector<std::size_t> before(core::parallel_range_count(std::size_t(n), kNearRange) + 1, 0);
        std::atomic<bool> triangles{false};
        core::parallel_ranges(std::size_t(n), kNearRange, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t count = 0;
            bool seen = false;
            for (std::size_t c = begin; c < end; ++c) {
                seen = seen || off[c + 1] - off[c] == 3;
                count += keeps(static_cast<vtkIdType>(c)) ? 1 : 0;
            }
            before[w + 1] = count;
            if (seen) triangles = true;
        });
        // Set when the piece has a triangle at all, near or not. A piece with triangles but none
        // near a band thus gives an empty polydata, while one without triangles gives null.
        any = triangles;
        for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
        tris.resize(3 * before.back());
        core::parallel_ranges(std::size_t(n), kNearRange, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t at = before[w];
            for (std::size_t c = begin; c < end; ++c) {
                if (!keeps(static_cast<vtkIdType>(c))) continue;
                for (int k = 0; k < 3; ++k) tris[3 * at + std::size_t(k)] = static_cast<vtkIdType>(conn[off[c] + k]);
                ++at;
            }
        });
    });
    if (!any || missing) return nullptr;

    // The points near the bands that these triangles use, ascending, merged when bit-identical.
    std::vector<char> is_candidate(static_cast<std::size_t>(np), 0);
    // Corners away from the bands are no candidates and keep their ids, so the merge handles only
    // the few points that matter.
    for (vtkIdType id : tris)
        if (!is_candidate[static_cast<std::size_t>(id)] && near_point(id)) is_candidate[static_cast<std::size_t>(id)] = 1;
    std::vector<vtkIdType> candidates;
    for (vtkIdType i = 0; i < np; ++i)
        if (is_candidate[static_cast<std::size_t>(i)]) candidates.push_back(i);
    std::vector<double> xyz(3 * candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) points.get(candidates[c], &xyz[3 * c]);
    const std::vector<std::int64_t> local = geom::merge_points(xyz, std::vector<char>(candidates.size(), 1), 0.0);
    // Goes from a point id to its place in the ascending candidates, then to the first of its
    // group and back to a point id. With candidates 4, 9, 20, where 9 and 20 coincide, local is 0,
    // 1, 1 and rep(20) is candidates[1] = 9.
    const auto rep = [&](vtkIdType id) {
        if (!is_candidate[static_cast<std::size_t>(id)]) return id;
        const auto at = std::lower_bound(candidates.begin(), candidates.end(), id) - candidates.begin();
        return candidates[static_cast<std::size_t>(local[static_cast<std::size_t>(at)])];
    };
    std::size_t kept = 0;
    for (std::size_t t = 0; t < tris.size() / 3; ++t) {
        vtkIdType c[3];
        for (std::size_t k = 0; k < 3; ++k) c[k] = rep(tris[3 * t + k]);
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        // Compacts in place: kept never exceeds t and the corners were copied to c first, so no
        // triangle is overwritten before it is read.
        std::copy(c, c + 3, &tris[3 * kept++]);
    }
    tris.resize(3 * kept);

    std::vector<vtkIdType> offsets(kept + 1);
    for (std::size_t c = 0; c <= kept; ++c) offsets[c] = static_cast<vtkIdType>(3 * c);
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // The points are shared whole, including those no longer used, so point ids still mean the
    // same as in the source. Moving a point here would move it in the source too.
    out->SetPoints(source->GetPoints());
    out->SetPolys(geom::make_cell_array(offsets, tris));
    out->GetCellData()->SetNormals(geom::winding_normals(out));
    return out;
}

// The piece's cut points on the box edges (on two face planes at once, with the planes' own
// values, as the clip makes them) that end an open boundary edge lying in a face plane, per
// face whose plane holds them, as (u, v): where one face's section ends on a box edge, the cap
// of the face beside must have a corner too, or the two caps meet in a T-junction there.
PerFace<std::vector<Uv>> box_edge_points(vtkPolyData* prepared, const std::vector<BoxFace>& faces, const Xyz& center,
                                         const Xyz& size) {
    PerFace<std::vector<Uv>> out;
    const std::vector<vtkIdType> tris = read_triangles(prepared->GetPolys());
    const geom::PointReader points(prepared->GetPoints());
    const vtkIdType np = prepared->GetNumberOfPoints();
    // Per point: the faces whose plane holds it (one bit per face index).
    std::unordered_map<vtkIdType, std::uint8_t> planes_of;
    // Works out a point's faces on first use and caches them, since most points are met through
    // several edges.
    const auto flags = [&](vtkIdType id) {
        const auto [it, inserted] = planes_of.try_emplace(id, 0);
        if (inserted) {
            double x[3];
            points.get(id, x);
            for (BoxFace face : faces) {
                const FaceFrame f = face_frame(face);
                const double plane = face_plane_value(f, center, size);
                const double at = x[f.fixed_idx];
                // The comparison is exact, with no tolerance. The second test is for coordinates
                // stored as float: a plane at 0.1 is held there as about 0.1000000015 and would
                // fail the first.
                if (at == plane || at == static_cast<double>(static_cast<float>(plane)))
                    it->second |= static_cast<std::uint8_t>(1u << face_index(face));
            }
        }
        return it->second;
    };
    std::unordered_map<detail::EdgeKey, int, detail::EdgeKeyHash> uses;
    for (std::size_t t = 0; t + 2 < tris.size(); t += 3)
        for (std::size_t k = 0; k < 3; ++k) {
            const vtkIdType a = tris[t + k], b = tris[t + (k + 1) % 3];
            if (a < 0 || b < 0 || a >= np || b >= np) return out;
            // A common bit means both ends lie in the same face plane. Two ends on different
            // planes do not count, as that edge crosses the box interior or another face.
            if (flags(a) & flags(b)) ++uses[detail::edge_key(a, b)];
        }
    std::unordered_set<vtkIdType> seen;
    // The hash map decides the order of the points in each face's list; it does not follow the
    // outline.
    for (const auto& [edge, count] : uses) {
        if (count != 1) continue;
        for (const auto id : {static_cast<vtkIdType>(edge.lo), static_cast<vtkIdType>(edge.hi)}) {
            const std::uint8_t on = flags(id);
            int axes = 0;
            // Each axis owns two bits, one per opposite face, so flags 0b001001 touch axis 0 and
            // axis 1 and mark a box edge. A box corner touches three axes and is added to all of
            // its faces that are in the list.
            for (int axis = 0; axis < 3; ++axis)
                if (on & (0b11u << (2 * axis))) ++axes;
            if (axes < 2 || !seen.insert(id).second) continue;
            double x[3];
            points.get(id, x);
            for (BoxFace face : faces) {
                if (!(on & (1u << face_index(face)))) continue;
                const FaceFrame f = face_frame(face);
                out[face].push_back({x[f.u_idx], x[f.v_idx]});
            }
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

vtkSmartPointer<vtkPolyData> prepare_piece_with_normals(vtkPolyData* piece, const std::vector<PlaneBand>& near) {
    if (!piece || piece->GetNumberOfCells() == 0 || !piece->GetPoints()) return nullptr;

    const vtkSmartPointer<vtkPolyData> source = triangle_source(piece);
    // With bands the result can be a polydata without triangles; the route below returns null in
    // that case.
    if (!near.empty()) return prepared_near_bands(source, near);
    std::vector<vtkIdType> tris = read_triangles(source->GetPolys());
    if (tris.empty()) return nullptr;
    const std::vector<double> xyz = read_points(source->GetPoints());
    const std::optional<std::vector<char>> used = used_points(tris, xyz.size() / 3);
    if (!used) return nullptr;

    // Bit-identical points are one: a triangle takes the first of each group, ids unchanged.
    // Distinct points of the model never merge, however close: sheets a micron apart keep
    // their own boundaries. With bands, only the points near one of them are looked at.
    geom::MergeRules rules;
    if (!near.empty())
        rules.region = [&near](const double* p, double tol) { return near_a_band(p, near, tol); };
    const std::vector<std::int64_t> rep = geom::merge_points(xyz, *used, 0.0, rules);
    std::size_t kept = 0;
    // Corners move to the first point of their group, and a triangle left with fewer than three
    // distinct corners is dropped. If rep maps 11 to 5, triangle (5, 8, 11) becomes (5, 8, 5) and
    // goes; kept, it would disturb the count of open edges.
    for (std::size_t t = 0; t < tris.size() / 3; ++t) {
        vtkIdType c[3];
        for (std::size_t k = 0; k < 3; ++k) c[k] = static_cast<vtkIdType>(rep[static_cast<std::size_t>(tris[3 * t + k])]);
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        if (!near.empty() && !near_a_band(&xyz[static_cast<std::size_t>(3 * c[0])], near, 0.0) &&
            !near_a_band(&xyz[static_cast<std::size_t>(3 * c[1])], near, 0.0) &&
            !near_a_band(&xyz[static_cast<std::size_t>(3 * c[2])], near, 0.0))
            continue;
        std::copy(c, c + 3, &tris[3 * kept++]);
    }
    tris.resize(3 * kept);
    if (tris.empty() && near.empty()) return nullptr;

    std::vector<vtkIdType> offsets(kept + 1);
    for (std::size_t c = 0; c <= kept; ++c) offsets[c] = static_cast<vtkIdType>(3 * c);
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(source->GetPoints());
    out->SetPolys(geom::make_cell_array(offsets, tris));
    out->GetCellData()->SetNormals(geom::winding_normals(out));
    return out;
}

vtkSmartPointer<vtkPolyData> compute_normals(vtkPolyData* polydata) {
    if (!polydata) return nullptr;
    auto filter = vtkSmartPointer<vtkPolyDataNormals>::New();
    // The filter may reverse triangles to make neighbours agree, so the output's winding can
    // differ from the input's. Its automatic orientation presumes a closed surface. With splitting
    // off, sharp edges do not duplicate points and each point keeps one averaged normal.
    filter->SetInputData(polydata);
    filter->ComputePointNormalsOn();
    filter->ComputeCellNormalsOff();
    filter->ConsistencyOn();
    filter->AutoOrientNormalsOn();
    filter->SplittingOff();
    filter->Update();
    vtkSmartPointer<vtkPolyData> out = filter->GetOutput();
    return out;
}

std::vector<std::vector<Uv>> chain_into_polylines(const std::vector<std::array<Uv, 2>>& segments) {
    std::unordered_map<Uv, std::size_t, detail::UvHash> index;
    std::vector<Uv> nodes;
    std::vector<std::vector<std::size_t>> neighbours;
    // Nodes are numbered in the order they first appear, which makes the chains depend only on the
    // order of the segments.
    auto id_of = [&](const Uv& p) {
        auto [it, inserted] = index.try_emplace(p, nodes.size());
        if (inserted) {
            nodes.push_back(p);
            neighbours.emplace_back();
        }
        return it->second;
    };
    for (const auto& s : segments) {
        if (s[0] == s[1]) continue;
        const std::size_t a = id_of(s[0]), b = id_of(s[1]);
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }
    // Packs both indices into one direction-free key: edge(7, 3) and edge(3, 7) are both 3 in the
    // high half and 7 in the low half. This holds for fewer than 2^32 nodes.
    auto edge = [](std::size_t a, std::size_t b) {
        return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | static_cast<std::uint64_t>(std::max(a, b));
    };
    std::unordered_set<std::uint64_t> used;
    std::vector<bool> started(nodes.size(), false);
    std::vector<std::vector<Uv>> polylines;

    auto next_unused = [&](std::size_t cur) -> std::optional<std::size_t> {
        for (std::size_t n : neighbours[cur])
            if (!used.count(edge(cur, n))) return n;
        return std::nullopt;
    };
    // Follows unused edges from start until none is left or the walk is back at start, which
    // closes the chain with its first node repeated. At a branch it takes the first unused
    // neighbour in input order. Only the start is marked as started, not the nodes passed through.
    auto trace = [&](std::size_t start) {
        started[start] = true;
        std::vector<Uv> chain{nodes[start]};
        std::size_t cur = start;
        while (const auto n = next_unused(cur)) {
            used.insert(edge(cur, *n));
            chain.push_back(nodes[*n]);
            if (*n == start) break;
            cur = *n;
        }
        // A start whose edges were already walked gives a single node and no polyline. For
        // segments A-B and B-C, both ends are starts: A yields A, B, C, and C then yields nothing.
        if (chain.size() >= 2) polylines.push_back(std::move(chain));
    };

    std::vector<std::size_t> starts;
    // Ends and branch points go first. Starting an open chain at an inner node would cut it into
    // two polylines, and each false end would later be snapped to the border.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (neighbours[i].size() != 2) starts.push_back(i);
    if (starts.empty() && !nodes.empty()) starts.push_back(0);
    for (std::size_t s : starts)
        if (!started[s]) trace(s);
    // Picks up what those starts did not reach, such as separate rings whose nodes all have two
    // edges.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!started[i] && next_unused(i)) trace(i);
    return polylines;
}

geom::GeosGeom build_cap_for_face(vtkPolyData* prepared_piece, BoxFace face, const Xyz& center, const Xyz& size,
                                  const std::string& box_name) {
    if (!prepared_piece || !prepared_piece->GetPoints()) return {};
    const FaceFrame f = face_frame(face);
    const double plane = face_plane_value(f, center, size);
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx);
    // The limits are rounded like the nodes, so a snapped end can equal a corner or a point on a
    // side exactly.
    const Rect rect{round3(center[u] - size[u] / 2.0), round3(center[u] + size[u] / 2.0),
                    round3(center[v] - size[v] / 2.0), round3(center[v] + size[v] / 2.0)};

    const std::vector<double> xyz = read_points(prepared_piece->GetPoints());
    const std::vector<vtkIdType> tris = read_triangles(prepared_piece->GetPolys());
    // The edge extraction indexes by these ids without checking them, so a bad id ends the
    // fallback here with no cap.
    for (vtkIdType id : tris)
        if (id < 0 || static_cast<std::size_t>(id) >= xyz.size() / 3) return {};
    vtkDataArray* cell_normals = prepared_piece->GetCellData()->GetNormals();
    // Normals that do not match the triangles one to one would vote with the wrong owner. Without
    // them the polylines simply keep the direction chaining gave them.
    if (cell_normals && (cell_normals->GetNumberOfComponents() != 3 ||
                         cell_normals->GetNumberOfTuples() != static_cast<vtkIdType>(tris.size() / 3)))
        cell_normals = nullptr;

    std::unordered_map<NodePair, Xyz, NodePairHash> normals;
    const std::vector<RawSegment> raw = extract_raw_segments_on_face(xyz, tris, cell_normals, f, plane, normals);
    const std::vector<RawSegment> segments = parity_filter(raw);

    // The step viewer's drawings of this cap, for its target box face only.
    const bool record = !box_name.empty() && tenon_debug::is_target(box_name, std::string(face_name(face)));
    const std::array<Uv, 4> corners = rect.corners();
    const std::string u_label = tenon_debug::axis_label(f.u_idx), v_label = tenon_debug::axis_label(f.v_idx);
    // Puts a (u, v) point back into space on the face plane; used only for the drawings' labels.
    auto lift = [&](const Uv& p) {
        Xyz out{};
        out[u] = p[0];
        out[v] = p[1];
        out[static_cast<std::size_t>(f.fixed_idx)] = plane;
        return out;
    };
    if (record)
        tenon_debug::guarded("A1", [&] {
            auto pairs_of = [](const std::vector<RawSegment>& list) {
                std::vector<std::array<Uv, 2>> out;
                for (const RawSegment& r : list) out.push_back({r.a, r.b});
                return out;
            };
            tenon_debug::cap_step_segments(pairs_of(raw), pairs_of(segments), corners, u_label, v_label);
        });
    if (segments.empty()) {
        // Nothing open on the plane: a flat face of the piece lying there is already closed.
        logger().debug("Caps fallback ", face, ": no open boundary segment on the plane");
        return {};
    }

    std::vector<std::array<Uv, 2>> pairs;
    pairs.reserve(segments.size());
    for (const RawSegment& s : segments) pairs.push_back({s.a, s.b});
    std::vector<std::vector<Uv>> polylines = chain_into_polylines(pairs);
    if (polylines.empty()) return {};
    if (record) tenon_debug::guarded("A3", [&] { tenon_debug::cap_step_polylines(polylines, corners, u_label, v_label); });

    std::vector<bool> closed(polylines.size());
    // Orientation must come before snapping. The normals are keyed by the rounded nodes of the
    // original segments, so after an end has moved, its segment would no longer be found.
    for (auto& line : polylines) orient_polyline(line, normals, f);
    if (record)
        tenon_debug::guarded("A4", [&] { tenon_debug::cap_step_polylines(polylines, corners, u_label, v_label, true); });
    std::vector<Uv> split_points;
    std::vector<tenon_debug::SnapLabel> snapped;
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        auto& line = polylines[i];
        // Closedness is settled before the ends move. An open line whose two ends snap to the same
        // point therefore still counts as open and goes through the loop tracing.
        closed[i] = line.front() == line.back();
        if (closed[i]) continue;
        for (Uv* end : {&line.front(), &line.back()}) {
            const Uv before = *end;
            *end = snap_to_rect_edge(before, rect);
            if (record) snapped.push_back({*end, lift(before), lift(*end)});
            split_points.push_back(*end);
        }
    }
    if (record)
        tenon_debug::guarded("A5", [&] { tenon_debug::cap_step_snap(polylines, corners, u_label, v_label, snapped); });
    // When all lines are closed there are no border pieces, and the loops are just those lines.
    const std::vector<detail::RectPiece> pieces =
        split_points.empty() ? std::vector<detail::RectPiece>{} : detail::split_rect_edges_exact(rect.corners(), split_points);
    if (record)
        tenon_debug::guarded("A6", [&] {
            std::vector<std::pair<Uv, Xyz>> labels;
            for (const Uv& p : split_points) labels.emplace_back(p, lift(p));
            tenon_debug::cap_step_rect_cb(corners, pieces, split_points, u_label, v_label, labels, &polylines);
        });

    std::vector<Loop> loops = trace_cap_loops(polylines, closed, pieces);
    if (record) tenon_debug::guarded("A7", [&] { tenon_debug::cap_step_loops(loops, corners, u_label, v_label); });
    if (loops.empty()) {
        logger().debug("Caps fallback ", face, ": no loop closes");
        return {};
    }
    for (Loop& loop : loops) loop = repair_loop(loop);
    if (record) tenon_debug::guarded("A8", [&] { tenon_debug::cap_step_loops(loops, corners, u_label, v_label, true); });
    std::vector<GeosGeom> regions = group_loops_into_regions(loops);
    if (record)
        tenon_debug::guarded("A9", [&] {
            std::vector<tenon_debug::RingGroup> groups;
            for (const GeosGeom& r : regions)
                for (const geom::PolygonRings& rings : geom::polygon_rings(r.get())) {
                    tenon_debug::RingGroup g{tenon_debug::detail::ring_points(rings.exterior), {}};
                    for (const auto& h : rings.holes) g.holes.push_back(tenon_debug::detail::ring_points(h));
                    groups.push_back(std::move(g));
                }
            tenon_debug::cap_step_groups(groups, corners, u_label, v_label);
        });
    // The result is null when no region is large enough, and the caller then leaves the face
    // without a cap.
    GeosGeom cap = collect_regions(regions);
    if (!cap) logger().debug("Caps fallback ", face, ": no region of at least 0.01 mm²");
    return cap;
}

int CapResult::face_count() const {
    return static_cast<int>(std::count_if(polygons.begin(), polygons.end(), [](const auto& p) { return static_cast<bool>(p); }));
}

// A capped face always gets a polygon, but a contour only when the exact way made it. An empty
// label turns off the drawings and shows as "?" in the log.
CapResult build_all_caps(vtkPolyData* /*original_mesh*/, vtkPolyData* clipped_piece, const Xyz& center,
                         const Xyz& size, vtkPolyData* /*original_with_normals*/, const std::string& label) {
    CapResult result;
    const std::string tag = label.empty() ? "?" : label;
    if (!clipped_piece || !clipped_piece->GetPoints()) return result;
    double bounds[6];
    geom::point_bounds(clipped_piece->GetPoints(), bounds);
    // The faces the piece reaches; only the triangles near their planes can meet a cap.
    std::vector<BoxFace> faces;
    std::vector<PlaneBand> bands;
    for (BoxFace face : BOX_FACES) {
        const FaceFrame f = face_frame(face);
        const double plane = face_plane_value(f, center, size);
        const auto k = static_cast<std::size_t>(f.fixed_idx);
        // The negated test also skips a face when the bounds are NaN.
        if (!(bounds[2 * k] - CAP_FACE_REACH_MM <= plane && plane <= bounds[2 * k + 1] + CAP_FACE_REACH_MM)) continue;
        faces.push_back(face);
        // Twice the larger tolerance keeps every point that the plane tests may accept well inside
        // the band, together with the triangles around it.
        bands.push_back({f.fixed_idx, plane, 2.0 * std::max(DEFAULT_PLANE_TOL, kSegmentPlaneTol)});
    }
    if (faces.empty()) return result;
    vtkSmartPointer<vtkPolyData> prepared = prepare_piece_with_normals(clipped_piece, bands);
    if (!prepared) {
        logger().debug("Caps [", tag, "]: piece cannot be prepared");
        return result;
    }

    // Gathered for all faces before the loop, because a point where one face's section ends must
    // also become a corner of the neighbouring cap.
    const PerFace<std::vector<Uv>> edge_points = box_edge_points(prepared, faces, center, size);
    int exact_faces = 0, fallback_faces = 0;
    for (BoxFace face : faces) {
        const FaceFrame f = face_frame(face);
        const double plane = face_plane_value(f, center, size);

        GeosGeom polygon;
        std::optional<ContourSet> contour;
        // The clip leaves the piece's open boundary on the plane itself: its cut points take
        // the plane's value, and points of the model within the on-plane band stay where they
        // are. A boundary a hair off the plane is the model's own edge, never a cut to close.
        bool boundary_on_plane = true;
        try {
            std::optional<ContourSet> cs =
                extract_exact_contour(prepared, face, plane, center, size, on_plane_band(plane), edge_points[face]);
            // Three outcomes: no contour set means no open boundary and the face is skipped; a
            // broken one, or one that gives no polygon, goes on to the fallback; otherwise polygon
            // and contour are stored together.
            boundary_on_plane = cs.has_value();
            if (cs && !cs->broken) {
                polygon = contourset_to_polygon(*cs);
                if (polygon) contour = std::move(cs);
            }
        } catch (const std::exception& e) {
            logger().debug("Caps [", tag, "] ", face, ": exact contour failed: ", e.what());
            polygon.reset();
            contour.reset();
        }
        const bool exact = static_cast<bool>(polygon);
        if (!boundary_on_plane) {
            logger().debug("Caps [", tag, "] ", face, ": no open boundary on the plane");
            continue;
        }
        if (exact && !label.empty() && tenon_debug::is_target(label, std::string(face_name(face)))) {
            // The viewer shows the node-graph steps of the target face even when the exact
            // contour made its cap; their polygon is only drawn.
            tenon_debug::guarded("A1", [&] { build_cap_for_face(prepared, face, center, size, label); });
        }
        if (!exact) {
            // An error here costs only this face; the loop goes on with the others.
            try {
                polygon = build_cap_for_face(prepared, face, center, size, label);
            } catch (const std::exception& e) {
                logger().debug("Caps [", tag, "] ", face, ": fallback failed: ", e.what());
                continue;
            }
        }
        if (!polygon) {
            logger().debug("Caps [", tag, "] ", face, ": no cap");
            continue;
        }
        logger().debug("Caps [", tag, "] ", face, ": ", exact ? "EXACT contour" : "LEGACY fallback");
        result.polygons[face] = std::move(polygon);
        if (exact) {
            // Dereferencing is valid because contour is set whenever the exact polygon is, and the
            // handler above resets both.
            result.contours[face] = std::move(*contour);
            ++exact_faces;
        } else {
            ++fallback_faces;
        }
    }
    if (!result.empty()) {
        const std::string line = "Caps [" + tag + "]: " + std::to_string(result.face_count()) + " face(s), " +
                                 std::to_string(exact_faces) + " EXACT contour, " + std::to_string(fallback_faces) +
                                 " LEGACY fallback";
        if (fallback_faces > 0) logger().info(line);
        else logger().debug(line);
    }
    return result;
}

}  // namespace morcela::surfacic
