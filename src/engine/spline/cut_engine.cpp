/*
 * Cuts a triangle mesh in two along an open polyline seen in a creation plane, and closes both
 * halves with the same cap. run_spline_cut drives the steps: it splits a rectangle around the
 * projected body into two regions, hands the first to band_cut, checks that the resulting outline
 * is made of closed loops, builds the cap from the left half, then welds it to each half and
 * separates the connected bodies. Welding compares point keys without a tolerance, so the cap must
 * carry the exact coordinates of the half's border. A SplineCutError ends the cut, is dumped when
 * a debug folder is set, and goes on to the caller.
 */
#include "spline/cut_engine.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/components.hpp"
#include "geom/geos_ops.hpp"
#include "geom/kdtree.hpp"
#include "geom/point_key.hpp"
#include "geom/polydata.hpp"
#include "spline/cap_bands.hpp"
#include "spline/debug_dump.hpp"
#include "spline/piece_check.hpp"
#include "spline/local_cut.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.cut_engine"); }

using Vec2 = Eigen::Vector2d;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The rectangle split by the projected polyline: its two regions, or a refusal.
std::pair<geom::GeosGeom, geom::GeosGeom> side_polygons(const std::vector<Vec3>& line, const CreationPlane& plane,
                                                        const std::array<double, 6>& bounds) {
    const GEOSContextHandle_t ctx = geom::geos_context();
    // The rectangle is larger than the projected bounds by a margin, so the line has to run past
    // that margin at both ends. A line that stops inside leaves a dangling edge, and only one face
    // comes out.
    const CutRectangle rect = cut_rectangle(bounds, plane);
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(ctx, unsigned(line.size()), 2);
    if (!seq) geom::throw_geos_error("polyline");
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Vec2 q = plane.to_plane(line[i]);
        GEOSCoordSeq_setXY_r(ctx, seq, unsigned(i), q.x(), q.y());
    }
    // GEOSGeom_createLineString_r takes over the sequence, so it must not be destroyed here as
    // well.
    geom::GeosGeom polyline = geom::geos_checked(GEOSGeom_createLineString_r(ctx, seq), "polyline");
    // GEOS answers 1 for simple, 0 for not simple and 2 for an exception; comparing with 1 refuses
    // the curve in both of the last two cases.
    if (GEOSisSimple_r(ctx, polyline.get()) != 1) throw SplineCutError("the curve crosses itself");
    const auto box = geom::make_rectangle(rect.center.x() - rect.half.x(), rect.center.x() + rect.half.x(),
                                          rect.center.y() - rect.half.y(), rect.center.y() + rect.half.y());
    // GEOS has no polygon split: node the outline with the polyline, then polygonize.
    geom::GeosGeom outline = geom::geos_checked(GEOSBoundary_r(ctx, box.get()), "rectangle outline");
    geom::GeosGeom noded = geom::geos_checked(GEOSUnion_r(ctx, outline.get(), polyline.get()), "noding");
    const GEOSGeometry* inputs[1] = {noded.get()};
    // Polygonize needs edges that meet only at their end points, which the union has just
    // provided. One clean crossing of the rectangle gives two faces; a line that leaves and comes
    // back encloses more and is refused below.
    geom::GeosGeom faces = geom::geos_checked(GEOSPolygonize_r(ctx, inputs, 1), "polygonize");
    auto parts = geom::polygon_parts(faces.get());
    if (parts.size() != 2)
        throw SplineCutError("the curve does not split the part in two (" + std::to_string(parts.size()) + " pieces)");
    // The regions keep the order in which the faces came out; nothing here ties the first one to a
    // given side of the curve.
    return {std::move(parts[0]), std::move(parts[1])};
}

struct Assembled {
    HalfMesh mesh;
    // Edges used exactly once over the half and the cap together; 0 means that no border is left.
    long open = 0;
};

// The half closed by the cap: cap points identical to the half's become those points; the cap
// is turned to run each shared edge against the half.
Assembled assemble(const HalfMesh& half, const std::vector<std::array<std::int64_t, 2>>& half_open, const CapMesh& cap,
                   bool colored) {
    Assembled out;
    std::unordered_map<geom::PointKey, std::int64_t, geom::PointKeyHash> boundary;
    // A border point belongs to several edges, and emplace keeps the first id met for a key. Only
    // border points are entered, so a cap point can never be welded to an interior vertex of the
    // half.
    for (const auto& e : half_open)
        for (auto v : e) boundary.emplace(geom::point_key(half.points.row(v).transpose()), v);
    std::vector<std::int64_t> cap_id(std::size_t(cap.points.rows()));
    std::vector<Vec3> added;
    const std::int64_t n = half.points.rows();
    for (Eigen::Index i = 0; i < cap.points.rows(); ++i) {
        // A cap point that differs from the border point in its last bit finds no match: it
        // becomes a new vertex, and the edges around it stay open.
        const Vec3 p = cap.points.row(i);
        const auto it = boundary.find(geom::point_key(p));
        // New ids continue after the half's points in the order of added. With n = 100 the first
        // unmatched point gets 100 and the second 101, which is the row each is copied to further
        // down.
        if (it != boundary.end()) cap_id[std::size_t(i)] = it->second;
        else cap_id[std::size_t(i)] = n + std::int64_t(added.size()), added.push_back(p);
    }
    std::vector<Tri64> cap_tris;
    for (const auto& t : cap.triangles) cap_tris.push_back({cap_id[std::size_t(t[0])], cap_id[std::size_t(t[1])], cap_id[std::size_t(t[2])]});

    // Orientation of each cap component, voted on the edges it shares with the half.
    std::set<std::pair<std::int64_t, std::int64_t>> directed;
    for (const auto& e : half_open) directed.insert({e[0], e[1]});
    // Only cap triangles are united, so two cap faces that are linked merely through the half's
    // surface stay separate components, and each gets its own orientation.
    geom::UnionFind uf(std::size_t(n + std::int64_t(added.size())));
    for (const auto& t : cap_tris) {
        uf.unite(std::uint32_t(t[0]), std::uint32_t(t[1]));
        uf.unite(std::uint32_t(t[1]), std::uint32_t(t[2]));
    }
    std::map<std::uint32_t, long> vote;
    for (const auto& t : cap_tris)
        for (int k = 0; k < 3; ++k) {
            // Neighbouring triangles of a consistently oriented surface run their shared edge in
            // opposite directions. If the half holds 5 to 7, a cap triangle running 7 to 5 votes
            // +1 and one running 5 to 7 votes -1.
            const auto a = t[std::size_t(k)], b = t[std::size_t((k + 1) % 3)];
            const auto root = uf.find(std::uint32_t(a));
            if (directed.count({b, a})) ++vote[root];
            else if (directed.count({a, b})) --vote[root];
        }
    // A negative sum turns the whole component. A sum of zero, as for a component that shares no
    // edge with the half, leaves it as built. The swap keeps t[0], so the lookup of the component
    // is not affected.
    for (auto& t : cap_tris)
        if (vote[uf.find(std::uint32_t(t[0]))] < 0) std::swap(t[1], t[2]);

    // Open edges of the whole: the half's and the cap's, counted together.
    std::map<std::pair<std::int64_t, std::int64_t>, long> count;
    // From here on edges are undirected, smaller id first, so that the two uses of an edge fall on
    // one key whichever way each triangle runs it.
    for (const auto& e : half_open) ++count[{std::min(e[0], e[1]), std::max(e[0], e[1])}];
    std::map<std::pair<std::int64_t, std::int64_t>, long> cap_count;
    for (const auto& t : cap_tris)
        for (int k = 0; k < 3; ++k) {
            const auto a = t[std::size_t(k)], b = t[std::size_t((k + 1) % 3)];
            ++cap_count[{std::min(a, b), std::max(a, b)}];
        }
    // Edges inside the cap, used twice and absent from the half's border, are left out since they
    // cannot be open. A border edge met once by the cap reaches 1 + 1 = 2 and is closed; a border
    // edge the cap misses, or a cap rim edge off the border, stays at 1.
    for (const auto& [e, c] : cap_count) {
        if (c == 1 || count.count(e)) count[e] += c;
    }
    for (const auto& [e, c] : count) out.open += c == 1;

    out.mesh.points.resize(n + Eigen::Index(added.size()), 3);
    out.mesh.points.topRows(n) = half.points;
    for (std::size_t i = 0; i < added.size(); ++i) out.mesh.points.row(n + Eigen::Index(i)) = added[i].transpose();
    if (colored) {
        out.mesh.colors = half.colors;
        // Only the added points take the cap colour. Welded points keep the colour they had on the
        // half, so the body's surface looks the same up to the cut.
        out.mesh.colors.resize(std::size_t(out.mesh.points.rows()), CAP_COLOR);
    }
    out.mesh.triangles = half.triangles;
    out.mesh.triangles.insert(out.mesh.triangles.end(), cap_tris.begin(), cap_tris.end());
    out.mesh.parents = half.parents;
    // The cap triangles were appended last, so growing the list marks them with -1, the sign of a
    // face without a body triangle. connected_pieces relies on this to give them the cap colour
    // and no source.
    out.mesh.parents.resize(out.mesh.triangles.size(), -1);
    return out;
}

// The body's per-face arrays, handed on to the faces cut from them.
struct FaceArrays {
    // Left empty when the body has no usable array; connected_pieces then adds no such array to
    // the pieces.
    std::vector<geom::Rgb> rgb;
    std::vector<std::int32_t> src;
};

FaceArrays face_arrays(vtkPolyData* body) {
    FaceArrays out;
    // Cell arrays run over vertices and lines first, then the triangles.
    const vtkIdType n = body->GetNumberOfCells();
    // With 2 vertex cells and 3 line cells, triangle 0 reads tuple 5. The result is indexed from 0
    // over the polygons, in the same order as the rows of triangles_array, so that one triangle
    // number serves both.
    const vtkIdType first = body->GetNumberOfVerts() + body->GetNumberOfLines();
    const vtkIdType count = body->GetNumberOfPolys();
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(body->GetCellData()->GetArray(geom::kRgbArray));
    // An array whose length differs from the cell count cannot be matched to faces and is ignored
    // as a whole. Components past the third, such as alpha, are not read.
    if (rgb && rgb->GetNumberOfComponents() >= 3 && rgb->GetNumberOfTuples() == n) {
        out.rgb.resize(std::size_t(count));
        const int c = rgb->GetNumberOfComponents();
        for (vtkIdType i = 0; i < count; ++i)
            for (int k = 0; k < 3; ++k) out.rgb[std::size_t(i)][std::size_t(k)] = rgb->GetValue((first + i) * c + k);
    }
    vtkDataArray* src = body->GetCellData()->GetArray(geom::kSrcTriArray);
    if (src && src->GetNumberOfComponents() == 1 && src->GetNumberOfTuples() == n) {
        out.src.resize(std::size_t(count));
        for (vtkIdType i = 0; i < count; ++i) out.src[std::size_t(i)] = std::int32_t(src->GetTuple1(first + i));
    }
    return out;
}

// A piece's faces take the body's face colour (the cap colour for a cap face) and source
// triangle (none for a cap face) of the body triangle they come from.
std::vector<vtkSmartPointer<vtkPolyData>> connected_pieces(const HalfMesh& m, const FaceArrays& faces) {
    const std::size_t n = std::size_t(m.points.rows());
    geom::UnionFind uf(n);
    // Two unions join the three corners of a triangle. Connection goes by shared vertex ids, so
    // parts that touch at a single common vertex remain one piece.
    for (const auto& t : m.triangles) {
        uf.unite(std::uint32_t(t[0]), std::uint32_t(t[1]));
        uf.unite(std::uint32_t(t[1]), std::uint32_t(t[2]));
    }
    std::unordered_map<std::uint32_t, std::size_t> region;
    std::vector<std::vector<std::size_t>> tris;
    for (std::size_t t = 0; t < m.triangles.size(); ++t) {
        const auto root = uf.find(std::uint32_t(m.triangles[t][0]));
        // Regions are numbered by the first triangle that reaches them, which makes the order of
        // the pieces follow the order of the triangles rather than that of the hash map.
        const auto [it, fresh] = region.try_emplace(root, tris.size());
        if (fresh) tris.emplace_back();
        tris[it->second].push_back(t);
    }
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    // One table serves all regions: -1 means unused, 0 means marked, and afterwards it holds the
    // point's index within the piece. It must be back at -1 before the next region starts.
    std::vector<std::int64_t> local(n, -1);
    for (const auto& list : tris) {
        // The points of the body in increasing order: marked, then collected (one region: all).
        std::vector<std::int64_t> used;
        if (tris.size() == 1) {
            for (const auto& t : m.triangles)
                for (auto v : t) local[std::size_t(v)] = 0;
        } else {
            for (auto t : list)
                for (auto v : m.triangles[t]) local[std::size_t(v)] = 0;
        }
        for (std::size_t v = 0; v < n; ++v)
            if (local[v] == 0) used.push_back(std::int64_t(v));
        // Numbering waits until the collection is complete, because index 0 looks the same as the
        // mark. Points that no triangle uses were never marked and are dropped from the piece.
        for (std::size_t i = 0; i < used.size(); ++i) local[std::size_t(used[i])] = std::int64_t(i);
        Eigen::MatrixX3d pts(Eigen::Index(used.size()), 3);
        for (std::size_t i = 0; i < used.size(); ++i) pts.row(Eigen::Index(i)) = m.points.row(used[i]);
        Triangles64 T(Eigen::Index(list.size()), 3);
        for (std::size_t i = 0; i < list.size(); ++i)
            for (int k = 0; k < 3; ++k) T(Eigen::Index(i), k) = local[std::size_t(m.triangles[list[i]][std::size_t(k)])];
        // Outward: a body whose enclosed volume comes out negative is turned over.
        double volume = 0.0;
        // Each term is six times the signed volume of the tetrahedron formed with the origin; only
        // the sign of the sum matters. For the unit corner tetrahedron, the three faces through
        // the origin give 0 and the slanted one gives 1 when it faces outward.
        for (Eigen::Index i = 0; i < T.rows(); ++i)
            volume += Vec3(pts.row(T(i, 0))).dot(Vec3(pts.row(T(i, 1))).cross(Vec3(pts.row(T(i, 2)))));
        // This has to come before the normals, which follow the winding. Swapping columns leaves
        // the rows in place, so row i still belongs to list[i] when the face arrays are filled.
        if (volume < 0.0) T.col(1).swap(T.col(2));
        std::vector<geom::Rgb> colors;
        if (!m.colors.empty())
            for (auto v : used) colors.push_back(m.colors[std::size_t(v)]);
        auto pd = make_polydata(pts, T, colors.empty() ? nullptr : &colors);
        Eigen::MatrixX3d normals = Eigen::MatrixX3d::Zero(pts.rows(), 3);
        for (Eigen::Index i = 0; i < T.rows(); ++i) {
            const Vec3 a = pts.row(T(i, 0)), b = pts.row(T(i, 1)), c = pts.row(T(i, 2));
            // The cross product is left unnormalised: its length is twice the triangle's area, so
            // large faces weigh more in the vertex normal than slivers do.
            const Vec3 nn = (b - a).cross(c - a);
            for (int k = 0; k < 3; ++k) normals.row(T(i, k)) += nn.transpose();
        }
        auto array = vtkSmartPointer<vtkFloatArray>::New();
        array->SetName("Normals");
        array->SetNumberOfComponents(3);
        array->SetNumberOfTuples(pts.rows());
        for (Eigen::Index i = 0; i < pts.rows(); ++i) {
            Vec3 nn = normals.row(i);
            // A point surrounded only by degenerate triangles has a zero sum; it keeps the zero
            // vector instead of being divided by zero.
            if (nn.norm() > 0.0) nn.normalize();
            array->SetTuple3(i, nn.x(), nn.y(), nn.z());
        }
        pd->GetPointData()->SetNormals(array);
        // A triangle beyond the end of the parent list counts as having no parent, just like a cap
        // face.
        const auto parent = [&](std::size_t t) {
            return t < m.parents.size() ? m.parents[t] : std::int64_t(-1);
        };
        if (!faces.rgb.empty()) {
            auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
            rgb->SetName(geom::kRgbArray);
            rgb->SetNumberOfComponents(3);
            rgb->SetNumberOfTuples(vtkIdType(list.size()));
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto q = parent(list[i]);
                const geom::Rgb c = q >= 0 && std::size_t(q) < faces.rgb.size() ? faces.rgb[std::size_t(q)] : CAP_COLOR;
                for (int k = 0; k < 3; ++k) rgb->SetValue(vtkIdType(3 * i + std::size_t(k)), c[std::size_t(k)]);
            }
            pd->GetCellData()->AddArray(rgb);
        }
        if (!faces.src.empty()) {
            auto src = vtkSmartPointer<vtkIntArray>::New();
            src->SetName(geom::kSrcTriArray);
            src->SetNumberOfTuples(vtkIdType(list.size()));
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto q = parent(list[i]);
                src->SetValue(vtkIdType(i), q >= 0 && std::size_t(q) < faces.src.size() ? faces.src[std::size_t(q)] : -1);
            }
            pd->GetCellData()->AddArray(src);
        }
        // Without this reset, the point numbered 0 in this piece would pass for a marked one and
        // be collected into the next.
        for (auto v : used) local[std::size_t(v)] = -1;
        out.push_back(pd);
    }
    return out;
}

// Contour points missing from the half's boundary, then boundary points foreign to the contour.
std::pair<std::vector<Vec3>, std::vector<Vec3>> outline_mismatch(const std::vector<Segment3>& contour, const HalfMesh& half) {
    std::pair<std::vector<Vec3>, std::vector<Vec3>> out;
    const auto edges = open_edges(half.points.rows(), half.triangles);
    // With either side empty there is nothing to compare, so both lists come back empty. The
    // result serves to explain a cap failure and does not decide whether the cut holds.
    if (edges.empty() || contour.empty()) return out;
    std::vector<std::int64_t> ids;
    for (const auto& e : edges) ids.push_back(e[0]), ids.push_back(e[1]);
    std::sort(ids.begin(), ids.end());
    // A border vertex appears in at least two edges on a closed border; it is kept once so that it
    // is reported once.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    Eigen::MatrixX3d bpts(Eigen::Index(ids.size()), 3), cpts(Eigen::Index(2 * contour.size()), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) bpts.row(Eigen::Index(i)) = half.points.row(ids[i]);
    for (std::size_t i = 0; i < contour.size(); ++i) {
        cpts.row(Eigen::Index(2 * i)) = contour[i][0].transpose();
        cpts.row(Eigen::Index(2 * i + 1)) = contour[i][1].transpose();
    }
    const geom::KdTree btree(bpts), ctree(cpts);
    // The limit of 1e-9 is looser than the key comparison in assemble: points closer than that
    // count as present here even when their coordinates are not identical.
    for (Eigen::Index i = 0; i < cpts.rows(); ++i)
        if (btree.nearest(cpts.row(i).transpose()).distance > 1e-9) out.first.push_back(cpts.row(i).transpose());
    for (Eigen::Index i = 0; i < bpts.rows(); ++i)
        if (ctree.nearest(bpts.row(i).transpose()).distance > 1e-9) out.second.push_back(bpts.row(i).transpose());
    return out;
}

}  // namespace

// ---- Helpers ----

CutRectangle cut_rectangle(const std::array<double, 6>& b, const CreationPlane& plane) {
    std::vector<Vec2> corners;
    // The three bits of i choose the low or high bound of x, y and z. For i = 5, binary 101, the
    // corner is b[1], b[2], b[5]. All eight are needed because the plane may be tilted against the
    // axes.
    for (int i = 0; i < 8; ++i) corners.push_back(plane.to_plane(Vec3(b[std::size_t(i & 1)], b[std::size_t(2 + ((i >> 1) & 1))],
                                                                       b[std::size_t(4 + ((i >> 2) & 1))])));
    CutRectangle r;
    Vec2 lo = corners[0], hi = corners[0];
    for (const auto& c : corners) r.center += c, lo = lo.cwiseMin(c), hi = hi.cwiseMax(c);
    r.center /= 8.0;
    // The margin is a fraction of the size: a span of 40 gives a half-width of 20 times (1 +
    // BOX_MARGIN). A direction with no extent therefore gets no margin either.
    r.half = 0.5 * (hi - lo) * (1.0 + BOX_MARGIN);
    return r;
}

Eigen::MatrixX3d points_array(vtkPolyData* polydata) { return geom::point_matrix(polydata); }

Triangles64 triangles_array(vtkPolyData* polydata) {
    // An absent or empty mesh gives a 0 x 3 matrix and not an error, so callers can loop over its
    // rows without a test.
    if (!polydata || !polydata->GetPolys() || polydata->GetNumberOfPolys() == 0) return Triangles64(0, 3);
    Triangles64 out;
    bool triangular = true;
    geom::visit_cells(polydata->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType n) {
        out.resize(n, 3);
        // The width of every cell is tested before any is copied, since the copy reads three ids
        // per cell unconditionally. The scan stops at the first cell that is not a triangle.
        for (vtkIdType c = 0; c < n && triangular; ++c) triangular = offsets[c + 1] - offsets[c] == 3;
        if (!triangular) return;
        // The ranges do not overlap and each writes only its own rows, so the workers need no
        // lock.
        core::parallel_ranges(std::size_t(n), 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t c = b; c < e; ++c)
                for (int k = 0; k < 3; ++k) out(Eigen::Index(c), k) = std::int64_t(conn[offsets[c] + k]);
        });
    });
    if (!triangular) throw SplineCutError("the clipped mesh is not triangular");
    return out;
}

std::optional<std::vector<geom::Rgb>> rgb_array(vtkPolyData* polydata) {
    if (!polydata) return std::nullopt;
    // Reads the colours of the points, whereas face_arrays reads those of the cells under the same
    // array name. The colours are taken for all points or not at all.
    auto* array = vtkUnsignedCharArray::SafeDownCast(polydata->GetPointData()->GetArray(geom::kRgbArray));
    if (!array || array->GetNumberOfComponents() < 3 || array->GetNumberOfTuples() != polydata->GetNumberOfPoints())
        return std::nullopt;
    std::vector<geom::Rgb> out(std::size_t(array->GetNumberOfTuples()));
    for (vtkIdType i = 0; i < array->GetNumberOfTuples(); ++i)
        for (int k = 0; k < 3; ++k) out[std::size_t(i)][std::size_t(k)] = array->GetValue(i * array->GetNumberOfComponents() + k);
    return out;
}

vtkSmartPointer<vtkPolyData> make_polydata(const Eigen::MatrixX3d& points, const Triangles64& triangles,
                                           const std::vector<geom::Rgb>* colors) {
    geom::IndexedMesh m;
    m.V = points;
    m.F.resize(triangles.rows(), 3);
    for (Eigen::Index i = 0; i < triangles.rows(); ++i)
        for (int k = 0; k < 3; ++k) m.F(i, k) = int(triangles(i, k));
    // Double precision keeps the coordinates as computed; rounding to float could merge or shift
    // close points along the cut.
    auto pd = geom::to_polydata(m, geom::PointPrecision::Double);
    // A colour list that does not hold one entry per point is left out, and the mesh is still
    // returned.
    if (colors && colors->size() == std::size_t(points.rows())) {
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        rgb->SetName(geom::kRgbArray);
        rgb->SetNumberOfComponents(3);
        rgb->SetNumberOfTuples(points.rows());
        for (std::size_t i = 0; i < colors->size(); ++i)
            for (int k = 0; k < 3; ++k) rgb->SetValue(vtkIdType(3 * i + std::size_t(k)), (*colors)[i][std::size_t(k)]);
        pd->GetPointData()->AddArray(rgb);
    }
    return pd;
}

vtkSmartPointer<vtkPolyData> ensure_triangles(vtkPolyData* model) {
    if (!model) return nullptr;
    // Strips are not polygons and would be missed by the loop below, so a model with strips goes
    // through the filter. So does one without polygons.
    bool all = model->GetNumberOfPolys() > 0 && model->GetNumberOfStrips() == 0;
    if (all) {
        vtkCellArray* polys = model->GetPolys();
        vtkIdType npts = 0;
        const vtkIdType* pts = nullptr;
        for (polys->InitTraversal(); all && polys->GetNextCell(npts, pts);) all = npts == 3;
    }
    // The model itself is returned, not a copy: the result shares its data with the caller's mesh
    // and must only be read. Its vertex and line cells are still there, hence the offset in
    // face_arrays.
    if (all) return model;
    auto filter = vtkSmartPointer<vtkTriangleFilter>::New();
    filter->SetInputData(model);
    filter->PassLinesOff();
    filter->PassVertsOff();
    filter->Update();
    logger().warning("Spline local cut: the piece is not triangulated, ", model->GetNumberOfCells(),
                     " cells passed to vtkTriangleFilter");
    // The smart pointer holds its own reference, which keeps the output alive once the filter is
    // released.
    vtkSmartPointer<vtkPolyData> out = filter->GetOutput();
    return out;
}

vtkSmartPointer<vtkPolyData> contour_polydata(const std::vector<Segment3>& segments) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToDouble();
    pts->SetNumberOfPoints(vtkIdType(2 * segments.size()));
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        pts->SetPoint(vtkIdType(2 * i), segments[i][0].data());
        pts->SetPoint(vtkIdType(2 * i + 1), segments[i][1].data());
        // Each segment owns its two points, so segment 3 uses points 6 and 7. Ends that meet are
        // not merged, and the contour is shown exactly as it was cut.
        const vtkIdType ids[2] = {vtkIdType(2 * i), vtkIdType(2 * i + 1)};
        lines->InsertNextCell(2, ids);
    }
    pd->SetPoints(pts);
    pd->SetLines(lines);
    return pd;
}

// ---- The open-curve cut ----

SplineCutResult run_spline_cut(vtkPolyData* model, const std::vector<Vec3>& line, const CreationPlane& plane,
                               const std::array<double, 6>& bounds, const SplineCutOptions& options) {
    // Filled as the steps complete and kept outside the try block, so the handler can write out
    // what was known up to the failure.
    std::vector<std::string> report;
    const HalfMesh* under_way = nullptr;
    // Stays empty until band_cut has returned; a dump of an earlier failure has no contour.
    std::optional<std::vector<Segment3>> contour_seen;
    try {
        if (!model) throw SplineCutError("the part has no triangle");
        if (line.size() < 2) throw SplineCutError("the cutting curve has no length");
        const auto t_start = Clock::now();
        SplineCutResult result;
        const auto body = ensure_triangles(model);
        const Eigen::MatrixX3d P = points_array(body);
        const Triangles64 T = triangles_array(body);
        const auto colors = rgb_array(body);
        const bool colored = colors.has_value();
        const FaceArrays faces = face_arrays(body);
        // The body's own open edges, counted only when a closed half keeps some.
        std::optional<long> open_before;
        const auto body_open = [&] {
            if (!open_before) {
                std::vector<Tri64> tris(std::size_t(T.rows()));
                for (Eigen::Index i = 0; i < T.rows(); ++i) tris[std::size_t(i)] = {T(i, 0), T(i, 1), T(i, 2)};
                open_before = long(open_edges(P.rows(), tris).size());
                if (*open_before > 0)
                    logger().warning("Spline cut: the original piece already has ", *open_before, " border edge(s)");
            }
            return *open_before;
        };

        auto t = Clock::now();
        const auto sides = side_polygons(line, plane, bounds);
        result.timings.emplace_back("sides", ms_since(t));

        t = Clock::now();
        // Only the first region is passed on, as it alone is enough to tell the two sides apart.
        // The triangle rows, point colours and face arrays all come from the same body, so their
        // numbering agrees.
        BandCut cut = band_cut(P, T, colored ? &*colors : nullptr, line, plane, sides.first.get());
        result.timings.emplace_back("cut", ms_since(t));
        contour_seen = cut.contour;
        {
            std::ostringstream a, b;
            a << "outline: " << 2 * cut.contour.size() << " points, " << cut.contour.size() << " cells";
            b << "local cut: " << cut.stats.describe();
            report.push_back(a.str());
            report.push_back(b.str());
        }

        // The outline must be closed loops.
        {
            std::unordered_map<geom::PointKey, std::int64_t, geom::PointKeyHash> ids;
            std::vector<int> degree;
            std::vector<int> ea, eb;
            const auto id_of = [&](const Vec3& p) {
                // Segments carry bare coordinates, so points are recognised by key; the next id is
                // the current length of degree, which grows by one for each new point.
                const auto [it, fresh] = ids.try_emplace(geom::point_key(p), std::int64_t(degree.size()));
                if (fresh) degree.push_back(0);
                return it->second;
            };
            for (const auto& s : cut.contour) {
                const auto a = id_of(s[0]), b = id_of(s[1]);
                ++degree[std::size_t(a)];
                ++degree[std::size_t(b)];
                ea.push_back(int(a));
                eb.push_back(int(b));
            }
            if (degree.empty()) throw SplineCutError("the cutting surface does not cross the part");
            // The union serves only to log the number of loops. Whether the outline is closed is
            // decided by the degrees alone.
            geom::UnionFind uf(degree.size());
            for (std::size_t i = 0; i < ea.size(); ++i) uf.unite(std::uint32_t(ea[i]), std::uint32_t(eb[i]));
            std::set<std::uint32_t> roots;
            for (std::size_t i = 0; i < degree.size(); ++i) roots.insert(uf.find(std::uint32_t(i)));
            logger().info("Spline cut: outline of ", degree.size(), " points in ", roots.size(), " loop(s)");
            long loose = 0, junctions = 0;
            std::vector<Defect> defects;
            std::vector<Vec3> where(degree.size());
            // The keys hold the bit patterns of the coordinates, so casting them back recovers
            // each point's position for the defect list.
            for (const auto& [k, id] : ids)
                where[std::size_t(id)] = Vec3(std::bit_cast<double>(k.x), std::bit_cast<double>(k.y), std::bit_cast<double>(k.z));
            for (std::size_t i = 0; i < degree.size(); ++i) {
                // On closed loops every point ends exactly two segments. A square that lacks one
                // side has two points of degree 1, two loose ends; two loops touching at a point
                // give it degree 4, one junction.
                if (degree[i] == 1) ++loose, defects.push_back({where[i], std::nullopt});
                if (degree[i] > 2) ++junctions, defects.push_back({where[i], std::nullopt});
            }
            if (loose || junctions)
                throw SplineCutError("the cut outline is not closed (" + std::to_string(loose) + " loose ends, " +
                                         std::to_string(junctions) + " junctions)",
                                     defects);
        }
        if (!cut.left || !cut.right) throw SplineCutError("all triangles are on the same side");

        const auto t_halves = Clock::now();
        std::optional<CapMesh> cap;
        const std::array<std::pair<const char*, const HalfMesh*>, 2> halves = {{{"left", &*cut.left}, {"right", &*cut.right}}};
        for (const auto& [name, half] : halves) {
            under_way = half;
            const auto half_open = open_edges(half->points.rows(), half->triangles);
            report.push_back(std::string("half ") + name + ": " + std::to_string(half->triangles.size()) + " cells, " +
                             std::to_string(half_open.size()) + " border edges");
            // The cap is built on the left half and used again for the right, so both cut faces
            // have the same points and triangles. assemble leaves it unchanged and turns its own
            // copy, which lets the two halves wind it in opposite ways.
            if (!cap) {
                try {
                    cap = build_cap_on_bands(*half, line, plane);
                } catch (const CapError& e) {
                    std::vector<Defect> defects = e.defects;
                    const auto [missing, foreign] = outline_mismatch(cut.contour, *half);
                    for (const auto& p : missing) defects.push_back({p, std::nullopt});
                    for (const auto& p : foreign) defects.push_back({p, std::nullopt});
                    if (!missing.empty() || !foreign.empty())
                        logger().warning("Spline cut: ", missing.size(), " outline point(s) missing from the piece border, ",
                                         foreign.size(), " foreign vertex(es)");
                    // The error changes type here so that the outer handler deals with it like any
                    // other refusal of the cut.
                    throw SplineCutError(e.what(), std::move(defects));
                }
                result.timings.emplace_back("cap", ms_since(t_halves));
            }
            Assembled whole = assemble(*half, half_open, *cap, colored);
            logger().info("Spline cut: half ", name, ", ", whole.mesh.triangles.size(), " cells, ", whole.open,
                          " border edge(s)");
            // A body that already has holes may keep them: with 3 open edges before the cut, a
            // half with 3 passes and one with 4 is refused. The first test spares a closed half
            // the edge count of the whole body.
            if (whole.open > 0 && whole.open > body_open()) {
                logger().warning("Spline cut: half ", name, " not watertight (", whole.open, " open edges)");
                throw SplineCutError("the cut face does not close the part (" + std::to_string(whole.open) +
                                     " open edges); move some points of the curve slightly and try again");
            }
            // Pieces of the left half come first, then those of the right.
            for (auto& piece : connected_pieces(whole.mesh, faces)) result.pieces.push_back(piece);
        }
        under_way = nullptr;
        // Measured from the same start as the cap, so this time includes the cap's.
        result.timings.emplace_back("assembly", ms_since(t_halves));
        const auto t_check = Clock::now();
        // The check compares the pieces with the model as received, not with the triangulated
        // body. When it is switched off the verdict keeps its initial value.
        if (options.check) result.verdict = check_spline_pieces(cut_by_plane::checked_body(model), result.pieces);
        result.timings.emplace_back("check", ms_since(t_check));
        result.timings.emplace_back("total", ms_since(t_start));
        std::ostringstream times;
        for (std::size_t i = 0; i < result.timings.size(); ++i)
            times << (i ? ", " : "") << result.timings[i].first << " " << std::llround(result.timings[i].second) << " ms";
        logger().info("Spline cut: local engine, ", result.pieces.size(), " piece(s), times ", times.str());
        return result;
    } catch (const SplineCutError& e) {
        // Only SplineCutError is caught; an exception of another type passes through without a
        // dump.
        if (options.debug_dir) {
            std::string text;
            for (std::size_t i = 0; i < report.size(); ++i) text += (i ? "\n" : "") + report[i];
            const auto half_pd = under_way ? under_way->to_polydata() : nullptr;
            const auto contour_pd = contour_seen ? contour_polydata(*contour_seen) : nullptr;
            dump_case(*options.debug_dir, e.what(), options.state, half_pd, contour_pd, text);
        }
        // Rethrows the original exception, with its defects, whether or not a dump was written.
        throw;
    }
}

}  // namespace morcela::spline
