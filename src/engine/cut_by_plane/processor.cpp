/*
 * Slices a body with a plane and turns the section into separate zones, at most one per outer loop
 * with its direct holes. generate_separate_cut_planes drives this: it drops the polygons clear of
 * the plane, cuts the rest, chains the segments into loops and projects them on the axes of
 * build_plane_basis. The loops are then grouped by nesting, and surface and outline are put back
 * in space with the same origin, u and v. Loops pass between the helpers closed, first point
 * repeated at the end. Sampling a loop, scaling tenon distances and writing results stand apart
 * from that path.
 */
#include "cut_by_plane/processor.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkCleanPolyData.h>
#include <vtkCutter.h>
#include <vtkCellData.h>
#include <vtkIdList.h>
#include <vtkPlane.h>
#include <vtkPointData.h>
#include <vtkPolyDataConnectivityFilter.h>
#include <vtkPolygon.h>
#include <vtkStripper.h>
#include <vtkTriangleFilter.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.processor"); }

Eigen::Vector3d vec(const Vec3& a) { return {a[0], a[1], a[2]}; }
Vec3 arr(const Eigen::Vector3d& a) { return {a[0], a[1], a[2]}; }

// The loop as a valid polygon (repaired by a zero-width buffer), its largest part; null when
// it has no area or cannot be made.
geom::GeosGeom loop_polygon(const Loop2& loop) {
    Loop2 open = loop;
    if (open.size() > 1 && open.front() == open.back()) open.pop_back();
    if (open.size() < 3) return {};
    try {
        geom::GeosGeom g = geom::make_polygon(surfacic::to_ring(open));
        // The zero-width buffer can split a self-crossing loop into several parts or leave
        // nothing, hence the choice of the largest part and the empty test below.
        if (!geom::is_valid(g.get())) g = geom::buffer(g.get(), 0.0, OFFSET_QUAD_SEGS);
        auto parts = geom::polygon_parts(g.get());
        if (parts.empty()) return {};
        std::size_t best = 0;
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (geom::area_of(parts[i].get()) > geom::area_of(parts[best].get())) best = i;
        // Written as a negated comparison so that a NaN area is refused along with a zero one.
        if (!(geom::area_of(parts[best].get()) > 0.0)) return {};
        return std::move(parts[best]);
    } catch (const std::exception& e) {
        // A geometry error gives the same null as a loop without area, so callers have a single
        // failure to test for.
        return {};
    }
}

Loop2 closed(Loop2 ring) {
    if (!ring.empty() && ring.front() != ring.back()) ring.push_back(ring.front());
    return ring;
}

}  // namespace

// Returns margin, spacing and minimum distance, in that order, all scaled by the same factor: a
// size twice the reference gives f = 2 and doubles the three. A NaN, infinite, zero or negative
// size falls back to the reference, so f = 1 and the constants come back unscaled.
std::array<double, 3> tenon_layout_distances(double tenon_size_mm) {
    const double size = std::isfinite(tenon_size_mm) && tenon_size_mm > 0.0 ? tenon_size_mm : TENON_REFERENCE_SIZE_MM;
    const double f = size / TENON_REFERENCE_SIZE_MM;
    return {MARGIN_CUT_BY_PLANE * f, SPACING_FACTOR_CUT_BY_PLANE * f, MIN_TENON_DISTANCE * f};
}

// Returns n, u, v as a right-handed orthonormal frame. The normal may have any length but not
// zero. For (0, 0, 1) the helper axis is X, which gives u = (0, -1, 0) and v = (1, 0, 0), and u x
// v is n again.
std::array<Vec3, 3> build_plane_basis(const Vec3& normal) {
    const Eigen::Vector3d n = vec(normal).normalized();
    // The helper axis must not be nearly parallel to n, or the cross product would shrink towards
    // zero and u would lose its direction. Y takes over once n is within about 26 degrees of X.
    const Eigen::Vector3d a = std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    const Eigen::Vector3d u = a.cross(n).normalized();
    // n and u are already unit length and perpendicular, so v needs no normalizing.
    const Eigen::Vector3d v = n.cross(u);
    return {arr(n), arr(u), arr(v)};
}

// Returns the closed outer ring of the offset shape with the area of that part, or nothing when
// the loop has no usable polygon or the offset leaves none. The input counts its repeated end
// point, so 4 is the smallest size: a triangle.
std::optional<std::pair<Loop2, double>> offset_polygon_2d(const Loop2& pts, double offset) {
    if (pts.size() < 4) return std::nullopt;
    try {
        geom::GeosGeom poly = loop_polygon(pts);
        if (!poly) return std::nullopt;
        geom::GeosGeom grown = geom::buffer(poly.get(), offset, OFFSET_QUAD_SEGS);
        auto parts = geom::polygon_parts(grown.get());
        if (parts.empty()) return std::nullopt;
        // A negative offset can pinch a narrow shape into several pieces; only the largest one is
        // returned.
        std::size_t best = 0;
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (geom::area_of(parts[i].get()) > geom::area_of(parts[best].get())) best = i;
        const auto rings = geom::polygon_rings(parts[best].get());
        if (rings.empty()) return std::nullopt;
        Loop2 ring = closed(surfacic::from_ring(rings.front().exterior));
        if (ring.size() < 4) return std::nullopt;
        return std::make_pair(ring, geom::area_of(parts[best].get()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Walks the loop by arc length and places a point at each multiple of spacing, starting on the
// first vertex. The loop must be closed, as its last point is dropped unseen. With a perimeter of
// 10 and a spacing of 3 the points fall at 0, 3 and 6, and the remaining 4 lies between the last
// point and the first.
std::vector<Uv> sample_points_along_closed_polyline(const Loop2& pts, double spacing, double min_dist) {
    std::vector<Uv> out;
    if (pts.size() < 4 || !(spacing > 0.0)) return out;
    // Without the repeated end point, the modulo below supplies the closing edge exactly once.
    Loop2 ring(pts.begin(), pts.end() - 1);
    std::vector<double> lengths(ring.size());
    double total = 0.0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Uv& a = ring[i];
        const Uv& b = ring[(i + 1) % ring.size()];
        lengths[i] = std::hypot(b[0] - a[0], b[1] - a[1]);
        total += lengths[i];
    }
    if (!(total > 0.0)) return out;
    // A loop shorter than one spacing still gets one point, at its start.
    const auto nb = std::max<long long>(1, static_cast<long long>(std::floor(total / spacing)));
    std::size_t seg = 0;
    double acc = 0.0;
    for (long long k = 0; k < nb; ++k) {
        // The targets only grow, so seg and acc move forward and are never reset: the whole loop
        // is walked once, whatever the number of points.
        const double target = double(k) * spacing;
        while (seg + 1 < ring.size() && acc + lengths[seg] < target) acc += lengths[seg++];
        const Uv& a = ring[seg];
        const Uv& b = ring[(seg + 1) % ring.size()];
        // A zero-length edge would divide by zero, so it gives its start point; the clamp keeps
        // rounding from placing a point beyond the edge.
        const double t = lengths[seg] > 0.0 ? std::clamp((target - acc) / lengths[seg], 0.0, 1.0) : 0.0;
        out.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])});
    }
    // Along the loop the last point is at least about one spacing from the first, but a loop that
    // folds back can bring them closer in a straight line, so that distance is tested.
    if (out.size() >= 2 && std::hypot(out.back()[0] - out.front()[0], out.back()[1] - out.front()[1]) < min_dist)
        out.pop_back();
    return out;
}

// Even-odd nesting: a loop inside an even number of others bounds material, and the loops directly
// inside it are its holes. An outline 0 with a hole 1 and an island 2 in that hole has depths 0,
// 1, 2 and gives the groups (0, {1}) and (2, {}). The numbers are indices into the loops given.
std::vector<std::pair<int, std::vector<int>>> group_loops_by_inclusion(const std::vector<Loop2>& loops) {
    const std::size_t n = loops.size();
    std::vector<geom::GeosGeom> polys(n);
    for (std::size_t i = 0; i < n; ++i) polys[i] = loop_polygon(loops[i]);
    std::vector<std::vector<int>> containers(n);
    // Depth -1 marks a loop that made no polygon; it becomes neither an outer loop nor a hole.
    std::vector<int> depth(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        if (!polys[i]) continue;
        const auto rings = geom::polygon_rings(polys[i].get());
        if (rings.empty()) continue;
        // One vertex stands for the whole loop, which holds as long as section loops do not cross
        // each other. GEOS does not count a point on the boundary as contained.
        const double px = rings.front().exterior(0, 0), py = rings.front().exterior(0, 1);
        auto probe = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), px, py), "point");
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && polys[j] && GEOSContains_r(geom::geos_context(), polys[j].get(), probe.get()) == 1)
                containers[i].push_back(int(j));
        depth[i] = int(containers[i].size());
    }
    std::vector<std::pair<int, std::vector<int>>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (depth[i] < 0 || depth[i] % 2 != 0) continue;
        std::vector<int> holes;
        // A hole must be exactly one level deeper and inside this very loop: the depth alone would
        // also take holes of neighbours, and the containment alone would take islands further in.
        for (std::size_t j = 0; j < n; ++j)
            if (depth[j] == depth[i] + 1 &&
                std::find(containers[j].begin(), containers[j].end(), int(i)) != containers[j].end())
                holes.push_back(int(j));
        groups.emplace_back(int(i), std::move(holes));
    }
    // Loops without a polygon stay out here too, so the result can still be empty.
    if (groups.empty() && n > 0) {
        logger().warning("Loops without any material group: each loop taken alone");
        for (std::size_t i = 0; i < n; ++i)
            if (polys[i]) groups.emplace_back(int(i), std::vector<int>{});
    }
    return groups;
}

// Makes one polyline cell per loop, in the order given, and skips loops of fewer than three
// distinct ends. Null when no loop is left.
vtkSmartPointer<vtkPolyData> polyline_from_loops(const std::vector<Loop2>& loops, const Vec3& origin, const Vec3& u,
                                                 const Vec3& v) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    // vtkPoints stores floats by default, which would round the outline.
    points->SetDataTypeToDouble();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    const Eigen::Vector3d o = vec(origin), eu = vec(u), ev = vec(v);
    for (const Loop2& loop : loops) {
        Loop2 open = loop;
        if (open.size() > 1 && open.front() == open.back()) open.pop_back();
        if (open.size() < 3) continue;
        const vtkIdType first = points->GetNumberOfPoints();
        std::vector<vtkIdType> ids;
        for (const Uv& p : open) {
            const Eigen::Vector3d x = o + p[0] * eu + p[1] * ev;
            ids.push_back(points->InsertNextPoint(x.data()));
        }
        // The cell ends on the id of its first point, so the outline is closed by its connectivity
        // and not by a second point at the same place.
        ids.push_back(first);
        lines->InsertNextCell(static_cast<vtkIdType>(ids.size()), ids.data());
    }
    if (lines->GetNumberOfCells() == 0) return nullptr;
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(points);
    out->SetLines(lines);
    return out;
}

namespace {

// Fills the ring as one polygon and triangulates it, so a concave ring works but holes cannot be
// expressed. Null for fewer than three points or when the triangulation gives no cell.
vtkSmartPointer<vtkPolyData> surface_from_ring(const Loop2& ring, const Vec3& origin, const Vec3& u, const Vec3& v) {
    Loop2 open = ring;
    if (open.size() > 1 && open.front() == open.back()) open.pop_back();
    if (open.size() < 3) return nullptr;
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    std::vector<vtkIdType> ids;
    const Eigen::Vector3d o = vec(origin), eu = vec(u), ev = vec(v);
    for (const Uv& p : open) {
        const Eigen::Vector3d x = o + p[0] * eu + p[1] * ev;
        ids.push_back(points->InsertNextPoint(x.data()));
    }
    polys->InsertNextCell(static_cast<vtkIdType>(ids.size()), ids.data());
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    auto tri = vtkSmartPointer<vtkTriangleFilter>::New();
    tri->SetInputData(pd);
    tri->Update();
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->DeepCopy(tri->GetOutput());
    return out->GetNumberOfCells() > 0 ? out : nullptr;
}

// The body with only the polygons that may reach the plane, in their order and on the same
// points: the others give the cutter nothing, so the section is the whole body's. A point is
// taken as on the plane within a few ulps of its distance, so that no polygon the cutter would
// cut is left out. A body with cells other than polygons is given whole.
vtkSmartPointer<vtkPolyData> polygons_reaching_plane(vtkPolyData* body, const Vec3& origin, const Vec3& normal) {
    // VTK numbers the cells of a polydata as verts, lines, polygons, then strips. Only with
    // polygons alone is a polygon's index also its row in the cell data, which the gathering at
    // the end relies on.
    if (!body->GetPoints() || body->GetNumberOfVerts() || body->GetNumberOfLines() || body->GetNumberOfStrips())
        return body;
    const vtkIdType np = body->GetNumberOfPoints();
    // Per point: 1 above, -1 below, 0 on the plane or too near to tell.
    std::vector<signed char> side(static_cast<std::size_t>(np), 0);
    {
        const geom::PointReader reader(body->GetPoints());
        core::parallel_ranges(side.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            double x[3];
            for (std::size_t i = b; i < e; ++i) {
                reader.get(static_cast<vtkIdType>(i), x);
                double d = 0.0, size = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double t = normal[std::size_t(k)] * (x[k] - origin[std::size_t(k)]);
                    d += t;
                    // The tolerance follows the size of the terms before they cancel: terms of 500
                    // and -500 give d near 0 but size 1000, so anything within 1e-6 counts as on
                    // the plane.
                    size += std::abs(t);
                }
                const double near = 1e-9 * size + 1e-300;
                // A NaN distance fails both comparisons and gives 0, so its polygons are kept for
                // the cutter.
                side[i] = static_cast<signed char>(d > near ? 1 : d < -near ? -1 : 0);
            }
        });
    }
    std::vector<vtkIdType> kept;
    std::vector<vtkIdType> offsets{0}, connectivity;
    bool all_reach = false;
    geom::visit_cells(body->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        // One char per polygon and not vector<bool>, whose packed bits could not be written by
        // several threads at once.
        std::vector<char> reaches(static_cast<std::size_t>(n), 0);
        core::parallel_ranges(reaches.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t c = b; c < e; ++c) {
                bool above = false, below = false, on = false;
                for (auto k = off[c]; k < off[c + 1]; ++k) {
                    const auto id = static_cast<vtkIdType>(conn[k]);
                    if (id < 0 || id >= np) {
                        on = true;  // left to the cutter
                        continue;
                    }
                    const signed char s = side[std::size_t(id)];
                    above = above || s > 0, below = below || s < 0, on = on || s == 0;
                }
                // Sides 1, 1, 0 keep a triangle because it touches the plane, 1, 1, -1 because it
                // crosses; 1, 1, 1 drops it.
                reaches[c] = on || (above && below);
            }
        });
        // Gathered in one serial pass to keep the polygon order. Each kept polygon appends its end
        // offset: two triangles give 0, 3, 6.
        for (std::size_t c = 0; c < reaches.size(); ++c) {
            if (!reaches[c]) continue;
            kept.push_back(static_cast<vtkIdType>(c));
            for (auto k = off[c]; k < off[c + 1]; ++k) connectivity.push_back(static_cast<vtkIdType>(conn[k]));
            offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
        }
        all_reach = static_cast<vtkIdType>(kept.size()) == n;
    });
    // Here the body itself is returned, and below its points are shared, so the result must be
    // treated as read-only.
    if (all_reach) return body;
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(body->GetPoints());
    out->GetPointData()->ShallowCopy(body->GetPointData());
    out->SetPolys(geom::make_cell_array(offsets, connectivity));
    geom::gather_attributes(body->GetCellData(), out->GetCellData(), kept);
    return out;
}

}  // namespace

// An absent or empty body, or a plane that misses it, gives an empty list. A section that cannot
// be closed into a loop is left out without stopping the others.
std::vector<CutZone> generate_separate_cut_planes(vtkPolyData* body, const Vec3& origin, const Vec3& normal) {
    std::vector<CutZone> zones;
    if (!body || body->GetNumberOfCells() == 0) return zones;
    const auto [n, u, v] = build_plane_basis(normal);
    auto plane = vtkSmartPointer<vtkPlane>::New();
    plane->SetOrigin(origin[0], origin[1], origin[2]);
    plane->SetNormal(n[0], n[1], n[2]);
    auto cutter = vtkSmartPointer<vtkCutter>::New();
    cutter->SetInputData(polygons_reaching_plane(body, origin, n));
    cutter->SetCutFunction(plane);
    auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
    clean->SetInputConnection(cutter->GetOutputPort());
    // Zero tolerance merges only coincident points. Segments of neighbouring triangles then share
    // point ids, which the duplicate test, the stripper and the chaining below all compare instead
    // of coordinates.
    clean->SetTolerance(0.0);
    // A plane through mesh edges gives each of them once per face beside it: one segment each.
    clean->Update();
    auto segments = vtkSmartPointer<vtkPolyData>::New();
    {
        vtkPolyData* cut = clean->GetOutput();
        auto lines = vtkSmartPointer<vtkCellArray>::New();
        std::set<std::pair<vtkIdType, vtkIdType>> seen;
        auto ids = vtkSmartPointer<vtkIdList>::New();
        for (vtkIdType c = 0; c < cut->GetNumberOfCells(); ++c) {
            cut->GetCellPoints(c, ids);
            for (vtkIdType k = 0; k + 1 < ids->GetNumberOfIds(); ++k) {
                const vtkIdType a = ids->GetId(k), b = ids->GetId(k + 1);
                // The ordered pair makes the key independent of direction: 7-12 and 12-7 are the
                // same segment. A segment with equal ends has no length and is dropped.
                if (a == b || !seen.insert(std::minmax(a, b)).second) continue;
                const vtkIdType seg[2] = {a, b};
                lines->InsertNextCell(2, seg);
            }
        }
        segments->SetPoints(cut->GetPoints());
        segments->SetLines(lines);
    }
    auto strip = vtkSmartPointer<vtkStripper>::New();
    strip->SetInputData(segments);
    // A high limit keeps a long outline in one polyline; a longer one comes in pieces that are
    // joined again below.
    strip->SetMaximumLength(100000);
    strip->Update();
    if (strip->GetOutput()->GetNumberOfPoints() == 0) {
        logger().info("Cut zones: the plane misses the body");
        return zones;
    }
    auto conn = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
    conn->SetInputConnection(strip->GetOutputPort());
    conn->SetExtractionModeToAllRegions();
    conn->Update();
    // The count must come from this pass over all regions, before the filter is switched to
    // extracting them one at a time.
    const int regions = conn->GetNumberOfExtractedRegions();
    vtkPolyData* lines = vtkPolyData::SafeDownCast(strip->GetOutput());
    const Eigen::Vector3d o = vec(origin), eu = vec(u), ev = vec(v);

    // Polylines of each region (by the point's region id after the connectivity pass).
    conn->SetExtractionModeToSpecifiedRegions();
    std::vector<Loop2> loops;
    std::vector<bool> gap_flags;
    for (int r = 0; r < regions; ++r) {
        // Without clearing the list, each pass would also return the regions of the earlier ones.
        conn->InitializeSpecifiedRegionList();
        conn->AddSpecifiedRegion(r);
        conn->Update();
        vtkPolyData* region = conn->GetOutput();
        if (!region || region->GetNumberOfCells() == 0) continue;
        // The region's polylines joined end to end by point id (the stripper may leave a
        // stray piece at an end), then the longest chain.
        std::vector<std::vector<vtkIdType>> chains;
        auto ids = vtkSmartPointer<vtkIdList>::New();
        for (vtkIdType c = 0; c < region->GetNumberOfCells(); ++c) {
            region->GetCellPoints(c, ids);
            if (ids->GetNumberOfIds() < 2) continue;
            chains.emplace_back(ids->begin(), ids->end());
        }
        // Each merge removes one chain and restarts the scan, since the indices have shifted; it
        // ends when a full scan joins nothing. The shared point is entered once: 1, 2, 3 with 5,
        // 4, 3 becomes 1, 2, 3, 4, 5.
        for (bool joined = true; joined && chains.size() > 1;) {
            joined = false;
            for (std::size_t i = 0; i < chains.size() && !joined; ++i)
                for (std::size_t j = 0; j < chains.size() && !joined; ++j) {
                    if (i == j) continue;
                    auto& a = chains[i];
                    auto b = chains[j];
                    // A chain that already closes on itself must not be extended.
                    if (a.front() == a.back()) break;
                    if (b.front() == a.back()) {
                        a.insert(a.end(), b.begin() + 1, b.end());
                    } else if (b.back() == a.back()) {
                        a.insert(a.end(), b.rbegin() + 1, b.rend());
                    } else if (b.front() == a.front()) {
                        std::reverse(a.begin(), a.end());
                        a.insert(a.end(), b.begin() + 1, b.end());
                    } else {
                        // The remaining case, b ending where a starts, is the first case with i
                        // and j exchanged, so the scan meets it there.
                        continue;
                    }
                    chains.erase(chains.begin() + std::ptrdiff_t(j));
                    joined = true;
                }
        }
        // The size serves as "none found" for a region without chains. Longest means the most
        // points, not the greatest length, and a region yields at most one loop.
        std::size_t best = chains.size();
        for (std::size_t c = 0; c < chains.size(); ++c)
            if (best == chains.size() || chains[c].size() > chains[best].size()) best = c;
        if (best == chains.size() || chains[best].size() < 3) continue;
        ids->SetNumberOfIds(vtkIdType(chains[best].size()));
        for (std::size_t k = 0; k < chains[best].size(); ++k) ids->SetId(vtkIdType(k), chains[best][k]);
        std::vector<Eigen::Vector3d> pts;
        for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k) {
            Eigen::Vector3d p;
            region->GetPoint(ids->GetId(k), p.data());
            pts.push_back(p);
        }
        const double gap2 = (pts.front() - pts.back()).squaredNorm();
        bool gap_closed = false;
        // Three outcomes: a gap above the maximum is an open arc and is dropped, one between the
        // two limits is bridged by a straight segment and flagged, and a smaller one counts as
        // closed without a flag.
        if (gap2 > ZONE_MAX_GAP_MM * ZONE_MAX_GAP_MM) continue;
        if (gap2 > ZONE_CLOSED_GAP_MM * ZONE_CLOSED_GAP_MM) {
            pts.push_back(pts.front());
            gap_closed = true;
        }
        // Points the cutter made twice a hair apart (a plane through mesh points) count once.
        Loop2 loop;
        for (const auto& p : pts) {
            const Uv q{(p - o).dot(eu), (p - o).dot(ev)};
            if (!loop.empty() && std::hypot(q[0] - loop.back()[0], q[1] - loop.back()[1]) <= 1e-9) continue;
            loop.push_back(q);
        }
        // Ends a hair apart are made bit-identical, because the loop helpers test closure with
        // exact equality.
        if (loop.size() > 1 && std::hypot(loop.front()[0] - loop.back()[0], loop.front()[1] - loop.back()[1]) <= 1e-9)
            loop.back() = loop.front();
        if (loop.front() != loop.back()) loop.push_back(loop.front());
        // Fewer than four entries means fewer than three corners before the repeated one, which
        // enclose nothing.
        if (loop.size() < 4) continue;
        loops.push_back(std::move(loop));
        // Pushed together with the loop: the group indices address both lists.
        gap_flags.push_back(gap_closed);
    }
    (void)lines;
    for (const auto& [outer, holes] : group_loops_by_inclusion(loops)) {
        const Loop2& raw = loops[std::size_t(outer)];
        auto grown = offset_polygon_2d(raw, OFFSET_DIST);
        CutZone zone;
        // The surface comes from the outer loop grown by OFFSET_DIST and is filled across any
        // holes, while the polyline keeps the section loops as cut, holes included. If the offset
        // fails, the raw loop is used.
        zone.surface = surface_from_ring(grown ? grown->first : raw, origin, u, v);
        if (!zone.surface) continue;
        std::vector<Loop2> zone_loops{raw};
        for (int h : holes) zone_loops.push_back(loops[std::size_t(h)]);
        zone.polyline = polyline_from_loops(zone_loops, origin, u, v);
        if (!zone.polyline) continue;
        if (!holes.empty()) logger().info("Cut zone with ", holes.size(), " hole(s)");
        // Only the outer loop sets the flag; a bridged gap in a hole does not show here.
        zone.gap_closed = gap_flags[std::size_t(outer)];
        zones.push_back(std::move(zone));
    }
    logger().info("Cut zones: ", zones.size(), " from ", loops.size(), " section loop(s)");
    return zones;
}

void write_polydata(vtkPolyData* polydata, const std::filesystem::path& path) { surfacic::export_stl(polydata, path); }

// Writes an object whose "tenons" array has one {"center": [x, y, z]} entry per center, in the
// order given. The list is created as an array, so no centers gives [] and not null. When
// dump_json reports a failure, it is logged and returned as false.
bool save_tenons_json(const std::vector<Vec3>& centers, const std::filesystem::path& path) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Vec3& c : centers) list.push_back({{"center", {c[0], c[1], c[2]}}});
    nlohmann::ordered_json doc;
    doc["tenons"] = std::move(list);
    if (core::dump_json(path, doc, 2)) return true;
    logger().warning("tenons.json could not be written: ", path.string());
    return false;
}

}  // namespace morcela::cut_by_plane
