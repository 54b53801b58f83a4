#include "surfacic_legacy/capping.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/caps.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

namespace morcela::surfacic_legacy {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.capping"); }

using Loop = std::vector<Uv>;
using geom::GeosGeom;

// Longer loops are not scanned node by node (the scan is quadratic); make-valid settles them.
constexpr std::size_t kMaxScannedLoop = 2000;
// Smallest in-plane length of a triangle normal that votes on a polyline's direction.
constexpr double kVoteMinNormal = 0.01;
// A split point lies on a rectangle side within this distance and parameter slack.
constexpr double kSideTol = 0.02;
// Point merge of the piece preparation, as a fraction of its bounding-box diagonal.
constexpr double kPrepareMergeTol = 1e-6;

struct UvHash {
    std::size_t operator()(const Uv& p) const noexcept {
        const std::size_t a = std::hash<double>{}(p[0]);
        const std::size_t b = std::hash<double>{}(p[1]);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

using NodePair = std::pair<Uv, Uv>;
NodePair node_pair(const Uv& a, const Uv& b) { return b < a ? NodePair{b, a} : NodePair{a, b}; }

struct Segment {
    Uv a, b;
    std::size_t edge;  // the piece's boundary edge
};

// The piece as it is capped: triangles only, points merged within 1e-6 of its diagonal,
// one winding normal per triangle, and its open boundary edges in triangle order.
struct PreparedPiece {
    std::vector<double> xyz;
    std::vector<std::array<vtkIdType, 3>> triangles;
    std::vector<Xyz> normals;
    // Boundary edges (point ids in their triangle's order) and their triangle.
    std::vector<std::array<vtkIdType, 2>> boundary;
    std::vector<std::size_t> boundary_triangle;
    // Per undirected edge: its uses and the first two triangles using it.
    struct EdgeUse {
        std::uint32_t count = 0;
        std::array<std::size_t, 2> triangles{};
    };
    std::unordered_map<std::uint64_t, EdgeUse> edges;
    // Boundary edge index by its directed (a, b).
    std::unordered_map<std::uint64_t, std::size_t> boundary_at;

    static std::uint64_t key(vtkIdType a, vtkIdType b) {
        return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | static_cast<std::uint64_t>(std::max(a, b));
    }
    static std::uint64_t directed(vtkIdType a, vtkIdType b) {
        return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint64_t>(b);
    }

    // The boundary edge that follows boundary edge e on its own sheet: the turn around e's end
    // through the triangles of that sheet; none where an edge there has more than two uses.
    std::optional<std::size_t> next_on_sheet(std::size_t e) const {
        const vtkIdType b = boundary[e][1];
        std::size_t t = boundary_triangle[e];
        for (std::size_t step = 0; step < triangles.size(); ++step) {
            const auto& tri = triangles[t];
            const int at = tri[0] == b ? 0 : tri[1] == b ? 1 : 2;
            const vtkIdType c = tri[static_cast<std::size_t>((at + 1) % 3)];
            const auto it = edges.find(key(b, c));
            if (it == edges.end()) return std::nullopt;
            if (it->second.count == 1) {
                const auto out = boundary_at.find(directed(b, c));
                return out == boundary_at.end() ? std::nullopt : std::optional<std::size_t>(out->second);
            }
            if (it->second.count != 2) return std::nullopt;
            const std::size_t other = it->second.triangles[0] == t ? it->second.triangles[1] : it->second.triangles[0];
            if (other == t) return std::nullopt;
            t = other;
        }
        return std::nullopt;
    }
};

std::optional<PreparedPiece> prepare_piece(vtkPolyData* piece) {
    vtkSmartPointer<vtkPolyData> merged = geom::merge_close_points(piece, kPrepareMergeTol, true);
    if (!merged || merged->GetNumberOfPolys() == 0) return std::nullopt;
    PreparedPiece out;
    vtkPoints* points = merged->GetPoints();
    const vtkIdType np = points->GetNumberOfPoints();
    out.xyz.resize(static_cast<std::size_t>(3 * np));
    for (vtkIdType i = 0; i < np; ++i) points->GetPoint(i, &out.xyz[static_cast<std::size_t>(3 * i)]);
    geom::visit_cells(merged->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType nc) {
        for (vtkIdType c = 0; c < nc; ++c)
            if (offsets[c + 1] - offsets[c] == 3) {
                const auto* ids = conn + offsets[c];
                out.triangles.push_back({vtkIdType(ids[0]), vtkIdType(ids[1]), vtkIdType(ids[2])});
            }
    });
    if (out.triangles.empty()) return std::nullopt;

    out.edges.reserve(out.triangles.size() * 2);
    for (std::size_t i = 0; i < out.triangles.size(); ++i) {
        const auto& t = out.triangles[i];
        for (int k = 0; k < 3; ++k) {
            auto& use = out.edges[PreparedPiece::key(t[k], t[(k + 1) % 3])];
            if (use.count < 2) use.triangles[use.count] = i;
            ++use.count;
        }
    }
    out.normals.reserve(out.triangles.size());
    for (std::size_t i = 0; i < out.triangles.size(); ++i) {
        const auto& t = out.triangles[i];
        const double* p0 = &out.xyz[static_cast<std::size_t>(3 * t[0])];
        const double* p1 = &out.xyz[static_cast<std::size_t>(3 * t[1])];
        const double* p2 = &out.xyz[static_cast<std::size_t>(3 * t[2])];
        const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        Xyz n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len > 0.0)
            for (double& c : n) c /= len;
        out.normals.push_back(n);
        for (int k = 0; k < 3; ++k) {
            const vtkIdType a = t[k], b = t[(k + 1) % 3];
            if (out.edges[PreparedPiece::key(a, b)].count == 1) {
                out.boundary_at[PreparedPiece::directed(a, b)] = out.boundary.size();
                out.boundary.push_back({a, b});
                out.boundary_triangle.push_back(i);
            }
        }
    }
    return out;
}

int type_of(const GEOSGeometry* g) { return GEOSGeomTypeId_r(geom::geos_context(), g); }

geom::Ring ring_of(const Loop& loop) {
    geom::Ring r(static_cast<Eigen::Index>(loop.size()), 2);
    for (std::size_t i = 0; i < loop.size(); ++i) r.row(static_cast<Eigen::Index>(i)) << loop[i][0], loop[i][1];
    return r;
}

Loop loop_of(const geom::Ring& r) {
    Loop out(static_cast<std::size_t>(r.rows()));
    for (Eigen::Index i = 0; i < r.rows(); ++i) out[static_cast<std::size_t>(i)] = {r(i, 0), r(i, 1)};
    return out;
}

// The polygon of a loop with holes, or null when GEOS cannot build it.
GeosGeom try_polygon(const Loop& exterior, const std::vector<Loop>& holes = {}) {
    try {
        std::vector<geom::Ring> hole_rings;
        for (const auto& h : holes) hole_rings.push_back(ring_of(h));
        return geom::make_polygon(ring_of(exterior), hole_rings);
    } catch (const std::exception&) {
        return {};
    }
}

// GEOS make-valid with its default line-work method.
GeosGeom make_valid_linework(const GEOSGeometry* g) {
    return geom::geos_checked(GEOSMakeValid_r(geom::geos_context(), g), "make_valid");
}

// Polylines of the segments (directed as their boundary edges), each following its own sheet
// of the piece from one boundary edge to the next; edges of zero length are walked through.
// None when a sheet cannot be followed (an edge there has more than two uses).
std::optional<std::vector<std::vector<Uv>>> chain_along_sheets(const PreparedPiece& piece,
                                                               const std::vector<std::array<Uv, 2>>& segments,
                                                               const std::vector<std::size_t>& edges,
                                                               const std::unordered_map<std::size_t, char>& zero_length) {
    std::unordered_map<std::size_t, std::size_t> segment_of;
    for (std::size_t i = 0; i < edges.size(); ++i) segment_of[edges[i]] = i;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> next(segments.size(), kNone);
    std::vector<char> has_prev(segments.size(), 0);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::optional<std::size_t> e = piece.next_on_sheet(edges[i]);
        for (std::size_t hop = 0; e && zero_length.count(*e) && hop < zero_length.size(); ++hop)
            e = piece.next_on_sheet(*e);
        if (!e) return std::nullopt;
        const auto j = segment_of.find(*e);
        if (j == segment_of.end() || j->second == i || has_prev[j->second] || segments[j->second][0] != segments[i][1])
            continue;
        next[i] = j->second;
        has_prev[j->second] = 1;
    }
    std::vector<std::vector<Uv>> out;
    std::vector<char> used(segments.size(), 0);
    auto follow = [&](std::size_t i) {
        std::vector<Uv> line{segments[i][0]};
        for (; i != kNone && !used[i]; i = next[i]) {
            used[i] = 1;
            line.push_back(segments[i][1]);
        }
        out.push_back(std::move(line));
    };
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!has_prev[i] && !used[i]) follow(i);
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!used[i]) follow(i);
    return out;
}

// The shoelace area of a ring (positive counter-clockwise, u right and v up).
double signed_area(const std::vector<Uv>& ring) {
    double a = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Uv& p = ring[i];
        const Uv& q = ring[(i + 1) % ring.size()];
        a += p[0] * q[1] - q[0] * p[1];
    }
    return a / 2.0;
}

// Where a point lies along the rectangle's sides, clockwise from corner 0: side number plus
// the fraction of that side (the nearest side).
double perimeter_position(const Uv& p, const std::array<Uv, 4>& corners) {
    double best = 0.0, best_d = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < 4; ++s) {
        const Uv a = corners[s], b = corners[(s + 1) % 4];
        const int k = a[0] != b[0] ? 0 : 1;
        if (a[k] == b[k]) continue;
        const double d = std::abs(p[1 - k] - a[1 - k]);
        if (!(d < best_d)) continue;
        best_d = d;
        best = static_cast<double>(s) + std::clamp((p[k] - a[k]) / (b[k] - a[k]), 0.0, 1.0);
    }
    return best;
}

bool same_node(const Uv& a, const Uv& b) {
    return detail::round3(a[0]) == detail::round3(b[0]) && detail::round3(a[1]) == detail::round3(b[1]);
}

// Open polylines that no closed loop took.
std::size_t left_out(const std::vector<std::vector<Uv>>& polylines, const std::vector<char>& in_loop) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < polylines.size(); ++i)
        if (polylines[i].size() >= 2 && polylines[i].front() != polylines[i].back() && !in_loop[i]) ++n;
    return n;
}

// Each open polyline's end moved onto another one's start lying on the same node of the grid;
// false when none moved.
bool glue_hair_gaps(std::vector<std::vector<Uv>>& polylines) {
    std::map<Uv, std::size_t> start_at;
    const auto node = [](const Uv& p) { return Uv{detail::round3(p[0]), detail::round3(p[1])}; };
    for (std::size_t i = 0; i < polylines.size(); ++i)
        if (polylines[i].size() >= 2 && polylines[i].front() != polylines[i].back())
            start_at.emplace(node(polylines[i].front()), i);
    bool moved = false;
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        auto& line = polylines[i];
        if (line.size() < 2 || line.front() == line.back()) continue;
        const auto it = start_at.find(node(line.back()));
        if (it == start_at.end() || it->second == i) continue;
        const Uv& start = polylines[it->second].front();
        if (line.back() != start) line.back() = start, moved = true;
    }
    return moved;
}

// One cap face: steps from the boundary segments to the region.
GeosGeom cap_for_face(const PreparedPiece& piece, BoxFace face, const Xyz& center, const Xyz& size) {
    const surfacic::FaceFrame f = surfacic::face_frame(face);
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx),
               w = static_cast<std::size_t>(f.fixed_idx);
    const double plane = surfacic::face_plane_value(f, center, size);
    const std::array<Uv, 4> corners = detail::face_rectangle(center[u] - size[u] / 2.0, center[u] + size[u] / 2.0,
                                                             center[v] - size[v] / 2.0, center[v] + size[v] / 2.0);

    // The planes of the box faces across this one, as (axis, value).
    const std::array<std::pair<std::size_t, double>, 4> across = {
        std::pair{u, center[u] - size[u] / 2.0}, std::pair{u, center[u] + size[u] / 2.0},
        std::pair{v, center[v] - size[v] / 2.0}, std::pair{v, center[v] + size[v] / 2.0}};
    // Open boundary edges on the plane, with their triangle's normal. The segments keep the
    // piece's own (u, v): sheets a hair apart round to the same nodes, and each cap must keep
    // the points of its own sheet. The rounded nodes decide which segments cancel out.
    std::vector<Segment> raw;
    std::unordered_map<std::size_t, char> zero_length;  // on the plane, of no length
    std::map<NodePair, Xyz> normals;
    for (std::size_t e = 0; e < piece.boundary.size(); ++e) {
        const double* pa = &piece.xyz[static_cast<std::size_t>(3 * piece.boundary[e][0])];
        const double* pb = &piece.xyz[static_cast<std::size_t>(3 * piece.boundary[e][1])];
        if (std::abs(pa[w] - plane) > CAP_SEGMENT_PLANE_TOL || std::abs(pb[w] - plane) > CAP_SEGMENT_PLANE_TOL)
            continue;
        // A face of the piece lying on this plane, cut by a box face across it: its open
        // edge is that other face's cut, not one of this face.
        const auto& t = piece.triangles[piece.boundary_triangle[e]];
        if (std::all_of(t.begin(), t.end(), [&](vtkIdType id) {
                return std::abs(piece.xyz[static_cast<std::size_t>(3 * id) + w] - plane) <= CAP_SEGMENT_PLANE_TOL;
            }) &&
            std::any_of(across.begin(), across.end(), [&](const std::pair<std::size_t, double>& q) {
                return std::abs(pa[q.first] - q.second) <= CAP_SEGMENT_PLANE_TOL &&
                       std::abs(pb[q.first] - q.second) <= CAP_SEGMENT_PLANE_TOL;
            }))
            continue;
        const Uv a{pa[u] + 0.0, pa[v] + 0.0};
        const Uv b{pb[u] + 0.0, pb[v] + 0.0};
        if (a == b) {
            zero_length[e] = 1;
            continue;
        }
        raw.push_back({a, b, e});
        normals[node_pair(a, b)] = piece.normals[piece.boundary_triangle[e]];
    }
    // Parity: a pair of rounded nodes met an even number of times cancels out (an edge
    // shorter than the node grid counts by its own ends).
    const auto rounded_pair = [](const Segment& sg) {
        const Uv a{detail::round3(sg.a[0]), detail::round3(sg.a[1])};
        const Uv b{detail::round3(sg.b[0]), detail::round3(sg.b[1])};
        return a == b ? node_pair(sg.a, sg.b) : node_pair(a, b);
    };
    std::map<NodePair, int> count;
    for (const auto& sg : raw) ++count[rounded_pair(sg)];
    std::vector<std::array<Uv, 2>> segments;
    std::vector<std::size_t> segment_edges;
    for (const auto& sg : raw)
        if (count[rounded_pair(sg)] % 2 == 1) {
            segments.push_back({sg.a, sg.b});
            segment_edges.push_back(sg.edge);
        }

    if (segments.empty()) {
        int near = 0;
        for (std::size_t i = 0; i + 2 < piece.xyz.size() && near < 3; i += 3)
            if (std::abs(piece.xyz[i + w] - plane) < CAP_WHOLE_FACE_TOL) ++near;
        if (near < 3) return {};
        // A face of the piece's own lying on the plane already closes it there.
        for (const auto& t : piece.triangles) {
            bool on_plane = true;
            for (vtkIdType id : t)
                on_plane = on_plane && std::abs(piece.xyz[static_cast<std::size_t>(3 * id) + w] - plane) <= CAP_SEGMENT_PLANE_TOL;
            if (on_plane) return {};
        }
        return try_polygon({corners[0], corners[1], corners[2], corners[3]});
    }

    // Where sheets of the model touch at the cut, a node is met by more than two segments and
    // plain chaining would join sheets at random: each sheet's boundary is followed instead.
    std::unordered_map<Uv, int, UvHash> degree;
    for (const auto& sg : segments) ++degree[sg[0]], ++degree[sg[1]];
    const bool sheets_touch =
        std::any_of(degree.begin(), degree.end(), [](const auto& d) { return d.second > 2; });
    std::optional<std::vector<std::vector<Uv>>> along;
    if (sheets_touch) along = chain_along_sheets(piece, segments, segment_edges, zero_length);
    std::vector<std::vector<Uv>> polylines = along ? std::move(*along) : surfacic::chain_into_polylines(segments);
    std::vector<Uv> split_points;
    for (auto& line : polylines) {
        // Vote: the wall normals point away from the material, which must lie on the right.
        double vote = 0.0;
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            const auto it = normals.find(node_pair(line[i], line[i + 1]));
            if (it == normals.end()) continue;
            const double nu = it->second[u], nv = it->second[v];
            if (std::hypot(nu, nv) < kVoteMinNormal) continue;
            vote += (line[i + 1][1] - line[i][1]) * nu - (line[i + 1][0] - line[i][0]) * nv;
        }
        if (vote > 0.0) std::reverse(line.begin(), line.end());
        if (line.size() < 2 || line.front() == line.back()) continue;
        // Ends on one node of the grid: a section touching a box side at one point.
        if (same_node(line.front(), line.back())) {
            if (line.size() > 3) line.back() = line.front();
            continue;
        }
        line.front() = detail::snap_to_rect_edge(line.front(), corners);
        line.back() = detail::snap_to_rect_edge(line.back(), corners);
        if (same_node(line.front(), line.back())) {
            line.back() = line.front();
            continue;
        }
        split_points.push_back(line.front());
        split_points.push_back(line.back());
    }
    std::vector<char> in_loop;
    std::vector<Loop> loops =
        detail::trace_cap_loops(polylines, detail::split_rect_edges(corners, split_points), &in_loop);
    // A section whose cut touches a box side may come back to it a hair from where it left
    // (sheets lying on one another): when open polylines are left out, their ends met on one
    // node of the grid are taken as one point, and the tracing that leaves fewer out wins.
    if (const std::size_t left = left_out(polylines, in_loop)) {
        std::vector<std::vector<Uv>> glued = polylines;
        if (glue_hair_gaps(glued)) {
            std::vector<Uv> ends;
            for (const auto& line : glued)
                if (line.size() >= 2 && line.front() != line.back()) ends.push_back(line.front()), ends.push_back(line.back());
            std::vector<char> glued_in_loop;
            std::vector<Loop> glued_loops =
                detail::trace_cap_loops(glued, detail::split_rect_edges(corners, ends), &glued_in_loop);
            if (left_out(glued, glued_in_loop) < left) {
                polylines = std::move(glued);
                in_loop = std::move(glued_in_loop);
                loops = std::move(glued_loops);
            }
        }
        // Sections crossing one another by a hair where they hang from one box side: each one
        // still left out is closed on its own along that side when it then bounds material.
        for (std::size_t i = 0; i < polylines.size(); ++i) {
            const auto& line = polylines[i];
            if (line.size() < 3 || line.front() == line.back() || in_loop[i]) continue;
            const double from = perimeter_position(line.back(), corners), to = perimeter_position(line.front(), corners);
            if (std::floor(from) != std::floor(to) || to <= from) continue;
            if (signed_area(line) < 0.0) loops.emplace_back(line.begin(), line.end());
        }
    }
    for (Loop& loop : loops) loop = detail::repair_loop(loop);
    // Only closed sections, the largest of them a hole (material all around it): the material
    // reaches every side of the face, which is capped whole less the holes.
    if (split_points.empty() && !loops.empty()) {
        const auto largest = std::max_element(loops.begin(), loops.end(), [](const Loop& a, const Loop& b) {
            return std::abs(signed_area(a)) < std::abs(signed_area(b));
        });
        if (signed_area(*largest) > 0.0) loops.push_back({corners[0], corners[1], corners[2], corners[3]});
    }
    return detail::regions_from_loops(loops);
}

}  // namespace

namespace detail {

double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0 + 0.0; }

std::array<Uv, 4> face_rectangle(double u_min, double u_max, double v_min, double v_max) {
    u_min = round3(u_min), u_max = round3(u_max), v_min = round3(v_min), v_max = round3(v_max);
    return {Uv{u_min, v_max}, Uv{u_max, v_max}, Uv{u_max, v_min}, Uv{u_min, v_min}};
}

Uv snap_to_rect_edge(const Uv& p, const std::array<Uv, 4>& corners) {
    const double u_min = corners[0][0], u_max = corners[1][0], v_max = corners[0][1], v_min = corners[2][1];
    const std::array<Uv, 4> projections = {Uv{std::clamp(p[0], u_min, u_max), v_max},
                                           Uv{std::clamp(p[0], u_min, u_max), v_min},
                                           Uv{u_max, std::clamp(p[1], v_min, v_max)},
                                           Uv{u_min, std::clamp(p[1], v_min, v_max)}};
    const std::array<double, 4> line_distance = {std::abs(p[1] - v_max), std::abs(p[1] - v_min),
                                                 std::abs(p[0] - u_max), std::abs(p[0] - u_min)};
    std::optional<std::size_t> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(line_distance[i] < CAP_REACH_MM)) continue;
        const double d = std::hypot(projections[i][0] - p[0], projections[i][1] - p[1]);
        if (d < best_d) best_d = d, best = i;
    }
    if (!best) {
        best = 0;
        for (std::size_t i = 1; i < 4; ++i)
            if (line_distance[i] < line_distance[*best]) best = i;
    }
    return projections[*best];
}

std::vector<std::pair<Uv, Uv>> split_rect_edges(const std::array<Uv, 4>& corners, const std::vector<Uv>& split_points) {
    std::vector<std::pair<Uv, Uv>> out;
    for (std::size_t s = 0; s < 4; ++s) {
        const Uv a = corners[s], b = corners[(s + 1) % 4];
        const double du = b[0] - a[0], dv = b[1] - a[1];
        const double len = std::hypot(du, dv);
        std::vector<std::pair<double, Uv>> on_side;
        if (len > 0.0) {
            const int k = std::abs(du) >= std::abs(dv) ? 0 : 1;
            for (const Uv& p : split_points) {
                if (p == a || p == b) continue;
                const double dist = std::abs((p[0] - a[0]) * dv - (p[1] - a[1]) * du) / len;
                if (dist > kSideTol) continue;
                const double t = (p[k] - a[k]) / (b[k] - a[k]);
                if (!(t > -kSideTol && t < 1.0 + kSideTol)) continue;
                on_side.emplace_back(std::clamp(t, 0.0, 1.0), p);
            }
        }
        std::stable_sort(on_side.begin(), on_side.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        Uv prev = a;
        for (const auto& [t, p] : on_side) {
            if (p != prev) out.emplace_back(prev, p);
            prev = p;
        }
        if (b != prev) out.emplace_back(prev, b);
    }
    return out;
}

std::vector<std::vector<Uv>> trace_cap_loops(const std::vector<std::vector<Uv>>& polylines,
                                             const std::vector<std::pair<Uv, Uv>>& rect_pieces,
                                             std::vector<char>* in_loop) {
    if (in_loop) in_loop->assign(polylines.size(), 0);
    // A closed polyline is a loop of its own; the open ones are joined by their ends. Several
    // may start at one node (sheets touching at the cut): none hides another.
    std::unordered_map<Uv, std::vector<std::size_t>, UvHash> polylines_at;
    for (std::size_t i = 0; i < polylines.size(); ++i)
        if (polylines[i].size() >= 2 && polylines[i].front() != polylines[i].back())
            polylines_at[polylines[i].front()].push_back(i);
    std::unordered_map<Uv, std::vector<std::size_t>, UvHash> pieces_at;
    for (std::size_t i = 0; i < rect_pieces.size(); ++i) pieces_at[rect_pieces[i].first].push_back(i);
    std::vector<char> line_used(polylines.size(), 0), piece_used(rect_pieces.size(), 0);
    auto first_unused = [](const auto& at, const Uv& node, const std::vector<char>& used) -> std::optional<std::size_t> {
        const auto it = at.find(node);
        if (it != at.end())
            for (std::size_t i : it->second)
                if (!used[i]) return i;
        return std::nullopt;
    };

    std::vector<Loop> loops;
    for (std::size_t start = 0; start < polylines.size(); ++start) {
        if (line_used[start] || polylines[start].size() < 2) continue;
        const Uv first = polylines[start].front();
        if (first == polylines[start].back()) {
            line_used[start] = 1;
            if (polylines[start].size() >= 4) loops.emplace_back(polylines[start].begin(), polylines[start].end() - 1);
            continue;
        }
        Loop loop;
        std::vector<std::size_t> taken;
        Uv cur = first;
        bool closed = false;
        for (int step = 0; step < CAP_MAX_TRACE_STEPS; ++step) {
            // The start's own polyline first: another one starting there would leave it out.
            const std::optional<std::size_t> line =
                step == 0 ? std::optional<std::size_t>(start) : first_unused(polylines_at, cur, line_used);
            if (line) {
                const auto& nodes = polylines[*line];
                line_used[*line] = 1;
                taken.push_back(*line);
                loop.insert(loop.end(), nodes.begin(), nodes.end() - 1);
                cur = nodes.back();
            } else {
                const std::optional<std::size_t> pick = first_unused(pieces_at, cur, piece_used);
                if (!pick) break;
                piece_used[*pick] = 1;
                loop.push_back(cur);
                cur = rect_pieces[*pick].second;
            }
            if (cur == first) {
                closed = true;
                break;
            }
        }
        if (closed && loop.size() >= 3) {
            loops.push_back(std::move(loop));
            if (in_loop)
                for (std::size_t i : taken) (*in_loop)[i] = 1;
        }
    }
    return loops;
}

std::vector<Uv> repair_loop(const std::vector<Uv>& loop) {
    if (loop.size() < 4 || loop.size() > kMaxScannedLoop) return loop;
    {
        GeosGeom poly = try_polygon(loop);
        if (!poly || geom::is_valid(poly.get())) return loop;
    }
    std::optional<Loop> best;
    double best_area = 0.0;
    for (std::size_t i = 0; i < loop.size(); ++i) {
        Loop candidate;
        candidate.reserve(loop.size() - 1);
        for (std::size_t j = 0; j < loop.size(); ++j)
            if (j != i) candidate.push_back(loop[j]);
        GeosGeom poly = try_polygon(candidate);
        if (!poly || !geom::is_valid(poly.get())) continue;
        const double a = geom::area_of(poly.get());
        if (!best || a > best_area) best = std::move(candidate), best_area = a;
    }
    return best && best_area > CAP_MIN_AREA ? *best : loop;
}

geom::GeosGeom regions_from_loops(const std::vector<std::vector<Uv>>& loops) {
    struct Item {
        GeosGeom polygon;
        Loop ring;
        std::vector<Loop> own_holes;  // of a repaired loop's part
        double area;
    };
    std::vector<Item> items;
    for (const Loop& loop : loops) {
        if (loop.size() < 3) continue;
        GeosGeom poly = try_polygon(loop);
        if (!poly) continue;
        if (geom::is_valid(poly.get())) {
            const double a = geom::area_of(poly.get());
            if (a >= CAP_MIN_AREA) items.push_back({std::move(poly), loop, {}, a});
            continue;
        }
        GeosGeom repaired;
        try {
            repaired = make_valid_linework(poly.get());
        } catch (const std::exception&) {
            continue;
        }
        for (GeosGeom& part : geom::polygon_parts(repaired.get())) {
            const double a = geom::area_of(part.get());
            if (a < CAP_MIN_AREA) continue;
            const auto rings = geom::polygon_rings(part.get());
            if (rings.empty()) continue;
            std::vector<Loop> own_holes;
            for (const geom::Ring& h : rings.front().holes) own_holes.push_back(loop_of(h));
            items.push_back({std::move(part), loop_of(rings.front().exterior), std::move(own_holes), a});
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.area > b.area; });

    std::vector<GeosGeom> collected;
    std::vector<char> consumed(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (consumed[i]) continue;
        consumed[i] = 1;
        std::vector<std::size_t> holes;
        {
            geom::GeosPrepared outer(items[i].polygon.get());
            for (std::size_t j = i + 1; j < items.size(); ++j)
                if (!consumed[j] && outer.contains(items[j].polygon.get())) holes.push_back(j);
        }
        // A repaired part keeps its own holes (pockets its loop walks around both ways).
        std::vector<Loop> hole_loops = items[i].own_holes;
        for (std::size_t j : holes) hole_loops.push_back(items[j].ring);
        GeosGeom group = try_polygon(items[i].ring, hole_loops);
        if (group && !geom::is_valid(group.get())) {
            try {
                group = make_valid_linework(group.get());
            } catch (const std::exception&) {
                group.reset();
            }
        }
        if (!group) {
            group = items[i].polygon.clone();  // the holes stay free to be exteriors
        } else {
            for (std::size_t j : holes) consumed[j] = 1;
        }
        if (geom::is_empty(group.get()) || geom::area_of(group.get()) < CAP_MIN_AREA) continue;
        if (type_of(group.get()) == GEOS_POLYGON) {
            collected.push_back(std::move(group));
        } else {
            for (GeosGeom& part : geom::polygon_parts(group.get()))
                if (geom::area_of(part.get()) > CAP_MIN_AREA) collected.push_back(std::move(part));
        }
    }
    if (collected.empty()) return {};
    if (collected.size() == 1) return std::move(collected.front());
    // Sections stay apart, touching or crossing: each is bounded by the piece's own cut edges.
    // A union would drop the borders of stacked shells (the piece keeps them on both sides),
    // and those of sheets crossing one another inside the overlap, leaving the piece open there.
    std::vector<GEOSGeometry*> owned;
    for (auto& g : collected) owned.push_back(g.release());
    return GeosGeom(GEOSGeom_createCollection_r(geom::geos_context(), GEOS_MULTIPOLYGON, owned.data(),
                                                static_cast<unsigned>(owned.size())));
}

}  // namespace detail

PerFace<geom::GeosGeom> build_all_caps(vtkPolyData* piece, const Xyz& center, const Xyz& size, const std::string& label) {
    PerFace<geom::GeosGeom> caps;
    try {
        if (!piece || !piece->GetPoints() || piece->GetNumberOfPolys() == 0) return caps;
        double bounds[6];
        geom::point_bounds(piece->GetPoints(), bounds);
        std::optional<PreparedPiece> prepared;
        for (BoxFace face : surfacic::BOX_FACES) {
            const surfacic::FaceFrame f = surfacic::face_frame(face);
            const double plane = surfacic::face_plane_value(f, center, size);
            const auto k = static_cast<std::size_t>(f.fixed_idx);
            if (!(bounds[2 * k] - CAP_REACH_MM <= plane && plane <= bounds[2 * k + 1] + CAP_REACH_MM)) continue;
            if (!prepared) {
                prepared = prepare_piece(piece);
                // A closed piece (its own faces on the box planes) needs no cap.
                if (!prepared || prepared->boundary.empty()) return caps;
            }
            try {
                caps[face] = cap_for_face(*prepared, face, center, size);
            } catch (const std::exception& e) {
                logger().debug("Caps [", label, "] ", face, ": ", e.what());
                caps[face].reset();
            }
        }
    } catch (const std::exception& e) {
        logger().debug("Caps [", label, "]: ", e.what());
        for (auto& c : caps) c.reset();
    }
    return caps;
}

}  // namespace morcela::surfacic_legacy
