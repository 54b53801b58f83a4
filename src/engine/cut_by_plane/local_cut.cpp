/*
 * Cuts a body by a plane within a zone drawn as a polyline and writes the closed pieces, with
 * tenons or a lap joint on their faces. The polyline gives a mask and an exact zone; the body is
 * moved to the plane's frame, split, capped and jointed there, then turned back to world
 * coordinates and judged before a piece is exported. If the joints make a piece unsound, the same
 * halves are closed again with flat faces, and a second failure refuses the cut. Where the cut
 * does not separate the body, a narrow slit is cut instead and a single piece is written.
 */
#include "cut_by_plane/local_cut.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "cut_by_plane/cut_check.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "cutkit/face_grid.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/ray_parity_checker.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkIdList.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.local_cut"); }

// Segments per quarter turn for the rounded corners of buffers, so 64 for a full circle.
constexpr int QUAD_SEGS = 16;
// Material kept beyond the bottom of a socket (mm).
constexpr double SOCKET_WALL_MM = 0.5;

// Insets a polygon. Parts narrower than twice the distance vanish: a strip 10 mm wide shrunk by 6
// comes back empty, which is why callers test the result before using it.
geom::GeosGeom shrink(const GEOSGeometry* g, double by) { return geom::buffer(g, -by, QUAD_SEGS); }

// The rings of every polyline cell of at least four points, in plane coordinates.
std::vector<Loop2> polyline_rings(vtkPolyData* polyline, const PlaneFrame& plane) {
    // A closed triangle needs four points, its first one being repeated, hence the limit below. A
    // polyline stored as separate two-point segments therefore yields no ring here, and
    // build_mask_2d falls back to the points in their order.
    std::vector<Loop2> rings;
    const Eigen::Vector3d o(plane.origin.data()), u(plane.u.data()), v(plane.v.data());
    auto ids = vtkSmartPointer<vtkIdList>::New();
    for (vtkIdType c = 0; c < polyline->GetNumberOfCells(); ++c) {
        polyline->GetCellPoints(c, ids);
        if (ids->GetNumberOfIds() < 4) continue;
        Loop2 ring;
        for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k) {
            Eigen::Vector3d p;
            polyline->GetPoint(ids->GetId(k), p.data());
            // Only the u and v components are kept, so a point lying slightly off the plane is
            // projected onto it along the normal.
            ring.push_back({(p - o).dot(u), (p - o).dot(v)});
        }
        rings.push_back(std::move(ring));
    }
    return rings;
}

// A buffer of zero rebuilds a self-touching or self-crossing outline as a valid geometry, since
// overlays and area tests need one. Null passes through.
geom::GeosGeom valid(geom::GeosGeom g) {
    if (g && !geom::is_valid(g.get())) return geom::buffer(g.get(), 0.0, QUAD_SEGS);
    return g;
}

std::vector<surfacic::Uv> uv_points(const std::vector<surfacic::Uv>& pts) { return pts; }

// Runs independent steps on threads of their own (in turn when apart is false) and waits for
// all; the first exception is rethrown once every step has ended.
void run_side_by_side(const std::vector<std::function<void()>>& steps, bool apart = true) {
    if (!apart) {
        for (const auto& step : steps) step();
        return;
    }
    // A grain of one lets each step have a range of its own. The steps capture the caller's
    // variables by reference, so two steps of one call must not write the same variable.
    core::parallel_ranges(steps.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) steps[i]();
    });
}

// The mesh's triangles that a ray along an axis from one of the probes may meet (their bounds
// hold two of its coordinates), on the mesh's own points: a parity test of the probes answers
// on them as on the whole mesh, without binning all of it.
vtkSmartPointer<vtkPolyData> faces_for_probes(vtkPolyData* mesh, const std::vector<surfacic::Xyz>& probes) {
    // The distinct probe coordinates, sorted per axis for the binary search below. The axes are
    // treated apart, so a triangle may be kept because of coordinates from two different probes;
    // that costs a little time and changes no answer.
    std::array<std::vector<double>, 3> values;
    for (const auto& p : probes)
        for (int k = 0; k < 3; ++k) values[std::size_t(k)].push_back(p[std::size_t(k)]);
    for (auto& v : values) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    // Takes the first value not below lo and checks that it does not pass hi. With values 2, 5 and
    // 9, the bounds 3 to 4 find 5 and fail, while 3 to 6 find 5 and pass.
    const auto holds_one = [&](int k, double lo, double hi) {
        const auto& v = values[std::size_t(k)];
        const auto it = std::lower_bound(v.begin(), v.end(), lo);
        return it != v.end() && *it <= hi;
    };
    const vtkIdType np = mesh->GetNumberOfPoints();
    const geom::PointReader reader(mesh->GetPoints());
    std::vector<vtkIdType> offsets{0}, connectivity;
    geom::visit_cells(mesh->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        // One byte per cell, not a packed vector of bool, so that threads can mark neighbouring
        // cells without sharing a byte.
        std::vector<char> near(static_cast<std::size_t>(n), 0);
        core::parallel_ranges(near.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t c = b; c < e; ++c) {
                double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300}, x[3];
                bool valid = off[c + 1] > off[c];
                for (auto k = off[c]; k < off[c + 1] && valid; ++k) {
                    const auto id = static_cast<vtkIdType>(conn[k]);
                    valid = id >= 0 && id < np;
                    if (!valid) break;
                    reader.get(id, x);
                    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], x[a]), hi[a] = std::max(hi[a], x[a]);
                }
                if (!valid) {
                    near[c] = 1;  // the grid reports it
                    continue;
                }
                const bool in_x = holds_one(0, lo[0], hi[0]), in_y = holds_one(1, lo[1], hi[1]),
                           in_z = holds_one(2, lo[2], hi[2]);
                // At least two of the three axes must match: a ray along z is fixed in x and y,
                // one along x in y and z, one along y in x and z.
                near[c] = (in_x && in_y) || (in_z && (in_x || in_y));
            }
        });
        // Gathered on one thread after the marking, so the kept cells stay in mesh order and each
        // offset closes the cell just appended.
        for (std::size_t c = 0; c < near.size(); ++c) {
            if (!near[c]) continue;
            for (auto k = off[c]; k < off[c + 1]; ++k) connectivity.push_back(static_cast<vtkIdType>(conn[k]));
            offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
        }
    });
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // The full point array is shared, so the copied point ids stay right without renumbering.
    out->SetPoints(mesh->GetPoints());
    out->SetPolys(geom::make_cell_array(offsets, connectivity));
    return out;
}

}  // namespace

// Builds u and v so that (u, v, normal) is right-handed. The reference axis is Z, or X when the
// normal lies within about 26 degrees of Z, where the cross product would come close to zero. For
// the normal (0, 0, 1), u is X x Z = (0, -1, 0) and v is Z x u = (1, 0, 0). The normal must not be
// zero, as it would give no direction to build on.
std::pair<Vec3, Vec3> build_cut_basis(const Vec3& normal) {
    const Eigen::Vector3d n = Eigen::Vector3d(normal.data()).normalized();
    const Eigen::Vector3d r = std::abs(n.dot(Eigen::Vector3d::UnitZ())) > 0.9 ? Eigen::Vector3d::UnitX()
                                                                              : Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d u = r.cross(n).normalized();
    const Eigen::Vector3d v = n.cross(u);
    return {Vec3{u[0], u[1], u[2]}, Vec3{v[0], v[1], v[2]}};
}

// Returns the widened mask first and the exact zone polygon second, or two nulls when no usable
// outline is found. Callers decide on the mask alone; the two are set together.
std::pair<geom::GeosGeom, geom::GeosGeom> build_mask_2d(vtkPolyData* polyline, const PlaneFrame& plane) {
    if (!polyline || polyline->GetNumberOfPoints() < 3) {
        logger().warning("Zone polyline too short: no zone mask");
        return {};
    }
    // Geometry errors end as a warning and a null mask, so callers have one failure to handle and
    // not two.
    try {
        std::vector<Loop2> rings = polyline_rings(polyline, plane);
        if (rings.empty()) {
            // Points in order, as one ring.
            Loop2 ring;
            const Eigen::Vector3d o(plane.origin.data()), u(plane.u.data()), v(plane.v.data());
            for (vtkIdType i = 0; i < polyline->GetNumberOfPoints(); ++i) {
                Eigen::Vector3d p;
                polyline->GetPoint(i, p.data());
                ring.push_back({(p - o).dot(u), (p - o).dot(v)});
            }
            if (ring.size() < 3) return {};
            // The grouping and the perimeter below work on rings that repeat their first point, as
            // closed polyline cells do.
            if (ring.front() != ring.back()) ring.push_back(ring.front());
            rings.push_back(std::move(ring));
        }
        const auto groups = group_loops_by_inclusion(rings);
        if (groups.empty()) {
            logger().warning("Zone polyline without a material loop: no zone mask");
            return {};
        }
        // Groups are compared by their outer loop alone, holes not deducted. The starting value of
        // -1 lets even a group of zero area be chosen, and on a tie the earlier group stays.
        std::size_t best = 0;
        double best_area = -1.0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            Loop2 outer = rings[std::size_t(groups[g].first)];
            if (outer.front() == outer.back()) outer.pop_back();
            const double a = geom::area_of(valid(geom::make_polygon(surfacic::to_ring(outer))).get());
            if (a > best_area) best_area = a, best = g;
        }
        if (groups.size() > 1) logger().info("Zone polyline holds ", groups.size(), " groups: the largest is cut");
        // The polygon builder is given rings without the repeated closing point, so it is taken
        // off a copy here and the source ring stays closed for the perimeter.
        auto open = [](Loop2 r) {
            if (r.size() > 1 && r.front() == r.back()) r.pop_back();
            return surfacic::to_ring(r);
        };
        const Loop2& outer = rings[std::size_t(groups[best].first)];
        std::vector<geom::Ring> holes;
        for (int h : groups[best].second) holes.push_back(open(rings[std::size_t(h)]));
        geom::GeosGeom polygon = valid(geom::make_polygon(open(outer), holes));
        const double area = geom::area_of(polygon.get());
        // Written as a negation so that a NaN area is refused as well.
        if (!(area >= 1e-6)) {
            logger().warning("Zone polygon without area: no zone mask");
            return {};
        }
        double perimeter = 0.0;
        for (std::size_t i = 0; i + 1 < outer.size(); ++i)
            perimeter += std::hypot(outer[i + 1][0] - outer[i][0], outer[i + 1][1] - outer[i][1]);
        // About the mean distance between neighbouring points: an outline of 100 mm with 200
        // points gives 0.5 mm. A coarsely drawn zone thus gets a wider mask, which makes up for
        // the chords that cut its corners.
        const double tol = perimeter / double(outer.size());
        geom::GeosGeom mask = geom::buffer(polygon.get(), tol, QUAD_SEGS);
        logger().info("Zone polygon: area ", area, " mm², tolerance ", tol, " mm, ", outer.size(), " points, ",
                      holes.size(), " hole(s)");
        return {std::move(mask), std::move(polygon)};
    } catch (const std::exception& e) {
        logger().warning("Zone mask failed: ", e.what());
        return {};
    }
}

// Proposes tenon positions for a base of side s. The inset of 0.8 s exceeds the half diagonal of a
// square base, 0.707 s, so a base of 10 mm keeps 8 mm from the outline where its corners need
// 7.07. An empty result means that the face is too narrow for any tenon.
std::vector<surfacic::Uv> compute_tenon_centers(const GEOSGeometry* polygon, double s, bool single_tenon) {
    std::vector<surfacic::Uv> out;
    if (!polygon || geom::is_empty(polygon)) return out;
    const geom::GeosGeom feasible = shrink(polygon, 0.8 * s);
    if (geom::is_empty(feasible.get())) return out;
    // A single tenon sits deep inside when there is room, never outside the feasible area.
    geom::GeosGeom inner = shrink(polygon, 1.5 * s);
    if (geom::is_empty(inner.get())) inner = feasible.clone();
    // A representative point lies within the area even for a ring or a crescent, where the
    // centroid could fall outside.
    if (single_tenon) {
        if (auto p = geom::representative_point(inner.get())) out.push_back({(*p)[0], (*p)[1]});
        return out;
    }
    // Several tenons run along an inset of the outline. Where that inset leaves nothing, the inner
    // area chosen above stands in for it, so that narrow faces still get candidates.
    const auto [margin, spacing, end_distance] = tenon_layout_distances(s);
    geom::GeosGeom ring_area = shrink(polygon, margin);
    if (geom::is_empty(ring_area.get())) ring_area = inner.clone();
    std::vector<surfacic::Uv> candidates;
    std::vector<std::size_t> ring_of;  // the part of the ring area each candidate runs along
    const auto parts = geom::polygon_rings(ring_area.get());
    // Only the exterior of each part is followed. Holes bring no positions of their own, but the
    // containment test below still keeps tenons away from them.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        Loop2 ring = surfacic::from_ring(parts[k].exterior);
        if (ring.size() < 3) continue;
        ring.push_back(ring.front());
        for (const auto& p : sample_points_along_closed_polyline(ring, spacing, end_distance)) {
            candidates.push_back(p);
            ring_of.push_back(k);
        }
    }
    // Prepared once because each candidate is tested against the same area.
    geom::GeosPrepared inside(feasible.get());
    std::size_t crowded = 0;
    std::vector<std::size_t> kept_ring;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const surfacic::Uv& c = candidates[i];
        auto point = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), c[0], c[1]), "point");
        if (!inside.contains(point.get())) continue;
        // Parts of the ring area may run close together across a narrow neck: positions of two
        // parts keep the distance one part keeps between its ends, so no two sockets overlap.
        bool near_one = false;
        // Only positions from other parts are compared; along one ring the sampling itself sets
        // the distances. The earlier position wins, so the result depends on the order of the
        // parts.
        for (std::size_t k = 0; k < out.size() && !near_one; ++k)
            near_one = kept_ring[k] != ring_of[i] && std::hypot(out[k][0] - c[0], out[k][1] - c[1]) < end_distance;
        if (near_one) {
            ++crowded;
            continue;
        }
        out.push_back(c);
        kept_ring.push_back(ring_of[i]);
    }
    if (crowded > 0) logger().info("Tenons: ", crowded, " position(s) dropped beside another tenon");
    // What is neither kept nor crowded failed the containment test: of 12 candidates with 9 kept
    // and 1 crowded, 2 were too near a wall.
    if (out.size() + crowded < candidates.size())
        logger().info("Tenons: ", candidates.size() - out.size() - crowded, " position(s) dropped near a wall or a cavity");
    // The feasible area is known not to be empty at this point, so a face that can hold a tenon
    // gets at least one.
    if (out.empty())
        if (auto p = geom::representative_point(feasible.get())) {
            out.push_back({(*p)[0], (*p)[1]});
            logger().info("Tenons: one tenon at the face's representative point");
        }
    return uv_points(out);
}

// Keeps the positions whose sockets stay inside the material, which compute_tenon_centers cannot
// know since it sees the section only, not how the body narrows behind it. The mesh must be in the
// plane's frame. Without a mesh the positions come back untested.
std::vector<surfacic::Uv> tenons_with_room(vtkPolyData* frame_mesh, const GEOSGeometry* polygon,
                                           std::vector<surfacic::Uv> centers, const TenonSpec& spec,
                                           double plane_a, double plane_b, bool single_tenon) {
    if (centers.empty() || !frame_mesh) return centers;
    // A socket sinks the clearance below the face and holds the tenon with its clearance; a
    // wall of material must stay beyond its bottom. Its footprint's centre, corners and side
    // middles are probed halfway down and past the bottom, on each side that gets a socket.
    const double depth = spec.height_mm + 2.0 * spec.clearance_mm;
    const double half = (spec.base_mm + spec.clearance_mm) / 2.0;
    // Nine footprint points at two depths give 18 probes for a side with a socket, or 36 when both
    // sides have one. Side A lies above its plane and side B below, hence the sign on the depth.
    const auto probes_of = [&](const surfacic::Uv& c) {
        std::vector<surfacic::Xyz> probes;
        for (const double side : {1.0, -1.0}) {
            if (side > 0 && spec.mode != core::JointMode::FemaleFemale) continue;  // the male tenon stands on side A
            const double plane = side > 0 ? plane_a : plane_b;
            for (const double du : {-half, 0.0, half})
                for (const double dv : {-half, 0.0, half})
                    for (const double d : {depth / 2.0, depth + SOCKET_WALL_MM})
                        probes.push_back({c[0] + du, c[1] + dv, plane + side * d});
        }
        return probes;
    };
    // Which of the positions have every probe inside the material.
    const auto fitting = [&](const std::vector<surfacic::Uv>& positions) {
        // The probes of all positions are gathered first, so the mesh is filtered and the grid
        // built once per call, not once per position. The flags come back in the order of the
        // positions.
        std::vector<surfacic::Xyz> all;
        for (const auto& c : positions)
            for (const auto& p : probes_of(c)) all.push_back(p);
        const vtkSmartPointer<vtkPolyData> faces = faces_for_probes(frame_mesh, all);
        const cutkit::FaceGrid grid(faces);
        surfacic::RayParityChecker material(faces, grid);
        std::vector<char> fits(positions.size(), 0);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const auto probes = probes_of(positions[i]);
            fits[i] = std::all_of(probes.begin(), probes.end(), [&](const surfacic::Xyz& p) { return material.is_inside(p); });
        }
        return fits;
    };
    const std::vector<char> fit = fitting(centers);
    std::vector<surfacic::Uv> kept;
    for (std::size_t i = 0; i < centers.size(); ++i)
        if (fit[i]) kept.push_back(centers[i]);
    if (kept.size() == centers.size()) return kept;
    // A single tenon is moved before it is given up: the full ring layout supplies other places,
    // tried from the nearest to the farthest.
    if (single_tenon) {
        // Moved: the nearest position of the ring layout whose socket fits.
        std::vector<surfacic::Uv> others = compute_tenon_centers(polygon, spec.base_mm, false);
        const surfacic::Uv first = centers.front();
        std::sort(others.begin(), others.end(), [&](const surfacic::Uv& a, const surfacic::Uv& b) {
            return std::hypot(a[0] - first[0], a[1] - first[1]) < std::hypot(b[0] - first[0], b[1] - first[1]);
        });
        // Tested after the sort, so that flag i belongs to the i-th nearest position and the first
        // one that fits is also the closest.
        const std::vector<char> others_fit = fitting(others);
        for (std::size_t i = 0; i < others.size(); ++i)
            if (const surfacic::Uv& c = others[i]; others_fit[i]) {
                logger().warning("Tenon moved by ", std::hypot(c[0] - first[0], c[1] - first[1]),
                                 " mm: its socket would break through the surface where it was");
                return {c};
            }
        logger().warning("Tenon dropped: no position of the face holds its socket inside the material");
        return {};
    }
    // With several tenons nothing is moved, because a shifted one could come too close to its
    // neighbours; the ones that do not fit are dropped.
    logger().warning("Tenons: ", centers.size() - kept.size(), " of ", centers.size(),
                     " dropped, their sockets would break through the surface");
    return kept;
}

// Counts the cells of the body that the plane crosses inside the zone, without cutting anything.
// It builds the same basis and mask as run_local_cut and tests the widened mask, not the exact
// zone. No mesh or no mask gives 0.
std::size_t zone_crossings(vtkPolyData* body, vtkPolyData* polyline, const Vec3& origin, const Vec3& normal) {
    if (!body || !body->GetPoints() || !body->GetPolys()) return 0;
    PlaneFrame plane;
    plane.origin = origin;
    const Eigen::Vector3d n = Eigen::Vector3d(normal.data()).normalized();
    plane.normal = {n[0], n[1], n[2]};
    std::tie(plane.u, plane.v) = build_cut_basis(plane.normal);
    const std::pair<geom::GeosGeom, geom::GeosGeom> mask = build_mask_2d(polyline, plane);
    if (!mask.first) return 0;
    const geom::GeosPrepared inside(mask.first.get());
    const Eigen::Vector3d o(origin.data()), u(plane.u.data()), v(plane.v.data());
    const vtkIdType np = body->GetNumberOfPoints();
    const geom::PointReader reader(body->GetPoints());
    std::size_t count = 0;
    geom::visit_cells(body->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c) {
            // A point where the cell's border crosses the plane, in plane coordinates.
            std::optional<Eigen::Vector2d> at;
            const auto first = off[c], end = off[c + 1];
            // Walks the border until the first edge that crosses, so a cell is counted at most
            // once and is placed by that one point.
            for (auto k = first; k < end && !at; ++k) {
                // The last point is joined back to the first one to close the border.
                const auto a = static_cast<vtkIdType>(conn[k]), b = static_cast<vtkIdType>(conn[k + 1 < end ? k + 1 : first]);
                // A point id out of range ends the walk, and the cell is not counted.
                if (a < 0 || a >= np || b < 0 || b >= np) break;
                Eigen::Vector3d pa, pb;
                reader.get(a, pa.data());
                reader.get(b, pb.data());
                const double da = (pa - o).dot(n), db = (pb - o).dot(n);
                // A point exactly on the plane counts as below it, so a triangle that touches the
                // plane from above crosses, and one that touches it from below does not.
                if ((da > 0.0) == (db > 0.0) || da == db) continue;
                // Linear interpolation by signed distance: with da = 3 and db = -1 the fraction is
                // 3 / 4, three quarters of the way from pa to pb.
                const Eigen::Vector3d x = pa + (da / (da - db)) * (pb - pa);
                at = Eigen::Vector2d((x - o).dot(u), (x - o).dot(v));
            }
            if (!at) continue;
            auto point = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), (*at)[0], (*at)[1]), "point");
            count += inside.contains(point.get());
        }
    });
    return count;
}

// Runs the whole cut in a fixed order: prepare, cut, caps and joints, weld, check, write. Refusals
// for a missing triangle, zone or crossing and for an unsound result are thrown before a piece is
// exported. The face values, areas and joints are all in the plane's frame; only the welded
// pieces, their bands and the saved tenon centres are in world coordinates.
LocalCutResult run_local_cut(vtkPolyData* body, vtkPolyData* polyline, const Vec3& origin, const Vec3& normal,
                             const std::filesystem::path& output_dir, const LocalCutOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    auto lap_t = t0;
    std::string stages;
    // Adds the time since the previous call under the given name, so each call belongs right after
    // the work it measures.
    auto stage = [&](const char* name) {
        const auto now = std::chrono::steady_clock::now();
        stages += std::string(stages.empty() ? "" : ", ") + name + " " +
                  std::to_string(std::chrono::duration<double>(now - lap_t).count());
        lap_t = now;
    };
    LocalCutResult result;
    const bool coloured = has_colour(body);
    PlaneFrame plane;
    plane.origin = origin;
    const Eigen::Vector3d n = Eigen::Vector3d(normal.data()).normalized();
    plane.normal = {n[0], n[1], n[2]};
    std::tie(plane.u, plane.v) = build_cut_basis(plane.normal);

    // Named members, not a structured binding: the lambdas below take zone, which clang 14
    // cannot capture from a binding.
    std::pair<geom::GeosGeom, geom::GeosGeom> mask_and_zone = build_mask_2d(polyline, plane);
    geom::GeosGeom& mask = mask_and_zone.first;
    geom::GeosGeom& zone = mask_and_zone.second;
    vtkSmartPointer<vtkPolyData> prepared = prepare_mesh(body, options.mesh_cache_key);
    if (!prepared) throw InputError("the body has no triangle to cut");
    if (!mask) {
        // Without a zone nothing is cut: with several bodies the regions would still be spread
        // over both sides and the step would pass for a cut.
        const auto parts = surfacic::part_count(prepared);
        if (parts > 1)
            throw ZoneMaskError("the cut zone cannot be built on a body of " + std::to_string(parts) +
                                " separate parts: nothing was cut");
        logger().warning("No zone mask: nothing is cut");
    }
    // A rigid move keeps lengths, areas and volumes, so millimetre tolerances and volumes taken in
    // the frame hold for the written pieces too.
    const Eigen::Isometry3d to_frame = plane_to_z_transform(plane);
    vtkSmartPointer<vtkPolyData> frame_mesh = transform_polydata(prepared, to_frame);
    stage("prepare");

    PlaneCutResult cut = plane_cut_in_frame(frame_mesh, mask.get(), true, 0.0);
    vtkSmartPointer<vtkPolyData> side_a = cut.a, side_b = cut.b;
    double plane_a = cut.a_plane, plane_b = cut.b_plane;
    // Removing no material left the halves connected, for instance around a part outside the zone.
    // The second cut opens a gap, and both side pointers then name the same mesh while the two
    // face planes differ; the later steps rely on that.
    if (cut.joined) {
        logger().info("The cut does not separate the body: cut again with a ", 2 * JOINED_HALF_GAP_MM, " mm slit");
        PlaneCutResult slit = plane_cut_in_frame(frame_mesh, mask.get(), true, JOINED_HALF_GAP_MM);
        side_a = side_b = slit.ab;
        plane_a = slit.a_plane, plane_b = slit.b_plane;
        result.joined = true;
    }
    const auto empty = [](vtkPolyData* side) { return !side || side->GetNumberOfPolys() == 0; };
    // Checked for a separating cut only, since the slit result is one mesh that stands for both
    // sides.
    if (!result.joined && (empty(side_a) || empty(side_b)))
        throw ZoneMissError("the plane does not cut this body in the zone: all of it lies on one side");
    stage("cut");
    // Each side's cap and the tenons' positions are independent: found side by side (the two
    // caps in turn when both sides are the one slit piece).
    surfacic::CapResult caps_a, caps_b;
    std::optional<geom::Rgb> cap_color;
    vtkSmartPointer<vtkPolyData> tmpl;
    // The tenon's height is half its base: a 10 mm tenon stands 5 mm high.
    const TenonSpec spec{options.joint_mode, options.tenon_size_mm, options.tenon_size_mm / 2.0, options.clearance_mm};
    // Each of the three steps below writes variables of its own (caps_a, caps_b, or the colour,
    // template and centres), which is what allows them to run at the same time.
    std::vector<surfacic::Uv> centers;
    const bool tenons_wanted = core::uses_tenons(options.joint_mode);
    const auto cap_a = [&] { caps_a = frame_caps(side_a, FACE_PLUS_SIDE, plane_a, zone.get(), "A1"); };
    const auto cap_b = [&] { caps_b = frame_caps(side_b, FACE_MINUS_SIDE, plane_b, zone.get(), "A2"); };
    const auto place_tenons = [&] {
        // Found before the early return, because flat and lap faces need the colour as well.
        cap_color = dominant_rgb(body);
        if (!tenons_wanted) return;
        tmpl = load_plane_tenon_template(options.tenon_stl_path);
        if (zone)
            centers = tenons_with_room(frame_mesh, zone.get(),
                                       compute_tenon_centers(zone.get(), options.tenon_size_mm, options.single_tenon),
                                       spec, plane_a, plane_b, options.single_tenon);
    };
    // The tenons read the whole body only, never the pieces.
    if (side_a != side_b)
        run_side_by_side({cap_a, cap_b, place_tenons});
    else
        run_side_by_side({[&] { cap_a(), cap_b(); }, place_tenons});

    PlacedTenons tenons_a, tenons_b;
    std::vector<vtkSmartPointer<vtkPolyData>> lap_a, lap_b;
    // Tell whether a side still needs its flat cap. They turn false only when lap surfaces take
    // the cap's place.
    bool flat_a = true, flat_b = true;
    double reach = 0.0;  // how far the joints reach from the faces
    if (options.joint_mode == core::JointMode::LapJoint) {
        const auto& cs_a = caps_a.contours[FACE_PLUS_SIDE];
        const auto& cs_b = caps_b.contours[FACE_MINUS_SIDE];
        // The lap needs the exact contour of both faces and the zone; with one of them absent,
        // neither half gets a lap.
        if (cs_a && cs_b && zone) {
            double b[6];
            prepared->GetBounds(b);
            // Float spacing grows with the size of a coordinate, so the largest one decides.
            // Between 512 and 1024 mm it is about 0.00006 mm. The bounds come from the mesh in
            // world coordinates, not the frame mesh, because that is how the pieces are stored.
            double magnitude = 0.0;
            for (const double x : b) magnitude = std::max(magnitude, std::abs(x));
            // The float step of the world coordinates the pieces are written in.
            const double stored_step = 2.0 * cutkit::float_rounding(magnitude + 10.0 * options.lap.height_mm);
            LapFaces lap = build_lap_faces(frame_mesh, *cs_a, *cs_b, zone.get(), options.lap, stored_step);
            // The lap surfaces close the whole contour of each half, polygons without a lip
            // included, so a flat cap added to them would cover the face twice.
            if (lap.handled) {
                lap_a = std::move(lap.plus), lap_b = std::move(lap.minus);
                flat_a = flat_b = false;
            }
        } else {
            logger().warning("Lap joint: a cut face has no exact contour; both stay flat");
        }
        logger().info("Lap joint: ", lap_a.size(), " + ", lap_b.size(), " surfaces, flat caps ", flat_a ? "kept" : "none");
        const double groove_width = options.lap.width_mm + options.lap.clearance_mm;
        // The deeper of the lip and the groove, plus the clearance, so that the bands used by the
        // check cover the joint on either half.
        reach = std::max(options.lap.height_mm, lap_joint::groove_depth(options.lap.height_mm, groove_width)) +
                options.lap.clearance_mm;
    } else {
        logger().info("Tenons: ", centers.size(), " of ", options.tenon_size_mm, " mm, ", options.joint_mode);
        // Both sides are given the same centres, which makes each tenon line up with its socket.
        // Without a template or a position the faces simply stay flat.
        if (tmpl && !centers.empty()) {
            tenons_a = place_plane_tenons(tmpl, FACE_PLUS_SIDE, plane_a, centers, spec, true);
            tenons_b = place_plane_tenons(tmpl, FACE_MINUS_SIDE, plane_b, centers, spec, false);
        }
        // The same depth that tenons_with_room probes for a socket.
        reach = spec.height_mm + 2.0 * spec.clearance_mm;
    }
    // Read by settle and the bands below, so it is taken once the joints of both sides are final.
    const bool has_joints = !tenons_a.bodies.empty() || !tenons_b.bodies.empty() || !lap_a.empty() || !lap_b.empty();
    // What the joints add less what they take, each side against its own face.
    const auto joint_volume = [](const std::vector<vtkSmartPointer<vtkPolyData>>& bodies, double plane_value) {
        double v = 0.0;
        for (const auto& b : bodies) v += cutkit::volume_against_plane(b, 2, plane_value);
        return v;
    };
    const double joints_a = joint_volume(tenons_a.bodies, plane_a) + joint_volume(lap_a, plane_a);
    const double joints_b = joint_volume(tenons_b.bodies, plane_b) + joint_volume(lap_b, plane_b);

    stage("caps and joints");
    const Eigen::Isometry3d back = to_frame.inverse();
    const Eigen::Vector3d origin_v(plane.origin.data());
    const double offset = n.dot(origin_v);  // a face at frame z lies on x . n = z + offset
    // A face at frame z, with its joints' reach, as the world plane x . n = z + offset.
    const auto face_band = [&](double z, bool joints) {
        // For a plane through z = 30 with its normal on +Z the offset is 30, so a face at frame z
        // = 0.05 lies at 30.05. Flat faces get no reach, which holds them to a narrower band than
        // faces with joints.
        return cutkit::Band::across({n[0], n[1], n[2]}, z + offset, joints && has_joints ? reach : 0.0);
    };
    // Where the cut made points, which may meet others once written: the faces with their
    // joints, and the clip's band of the body's points laid onto the plane.
    const auto written_band = [&](double z) {
        return cutkit::Band::across({n[0], n[1], n[2]}, z + offset, reach + 1.0);
    };
    CheckedBody checked;
    const auto judge = [&](std::vector<CutPiece> pieces, double removed, double slack) {
        // With the check off the verdict carries just the reason, which write_notes then records
        // beside the pieces.
        if (!options.check) return CutVerdict{{}, {}, "the check was turned off"};
        // The body is read at most once and reused when the flat version is judged. Where the
        // sides are separate, close_both has usually read it already.
        if (!checked.mesh) checked = checked_body(prepared, false);
        return check_cut(checked, pieces, removed, slack);
    };
    // A cut whose joints leave a piece unsound is made again with flat faces; one that is still
    // not sound is refused.
    std::string joint_note;
    // The flat callback both rebuilds the pieces and judges them, replacing the caller's pieces,
    // so what is exported later is what passed. It runs only if there were joints, since otherwise
    // it would make the same pieces again.
    const auto settle = [&](const CutVerdict& with_joints, const std::function<CutVerdict()>& flat) {
        if (with_joints.sound()) return with_joints;
        logger().warning("Cut check failed with the joints: ", with_joints.text());
        CutVerdict verdict = with_joints;
        if (has_joints) {
            verdict = flat();
            if (verdict.sound()) {
                joint_note = (options.joint_mode == core::JointMode::LapJoint ? std::string("the lap joint")
                                                                              : std::string("the tenons")) +
                             " would have left a piece unsound (" + with_joints.text() +
                             "): both faces were left flat";
                logger().warning("Cut made with flat faces: ", joint_note);
                return verdict;
            }
            logger().warning("Cut check failed with flat faces too: ", verdict.text());
        }
        throw CutCheckError("The cut was refused: its pieces would not be sound (" + verdict.text() + ").");
    };
    // Writes the notes file only when there is something to tell. A failed write is logged and
    // does not undo a cut that is already good.
    const auto write_notes = [&](const CutVerdict& verdict) {
        nlohmann::ordered_json notes = nlohmann::ordered_json::object();
        if (!verdict.unchecked.empty()) notes["unchecked"] = verdict.unchecked;
        if (!joint_note.empty()) notes["joints"] = joint_note;
        if (!notes.empty() && !core::dump_json(output_dir / CHECK_NOTES, notes)) logger().warning("Cut notes not written");
    };
    // Must follow settle: a joint note means the faces were left flat, and centres saved then
    // would describe tenons that do not exist.
    const auto keep_tenons = [&] {
        if (!core::uses_tenons(options.joint_mode) || !joint_note.empty()) return;
        for (const auto& c : centers) {
            // The centres lie on the cut plane itself, frame z = 0, and are saved in world
            // coordinates.
            const Eigen::Vector3d w = back * Eigen::Vector3d(c[0], c[1], 0.0);
            result.tenon_centers.push_back({w[0], w[1], w[2]});
        }
        if (!result.tenon_centers.empty()) save_tenons_json(result.tenon_centers, output_dir / "tenons.json");
    };
    if (result.joined) {
        // Both faces of the slit on the one piece, in one weld.
        const auto close_one = [&](bool joints) {
            // Collects what close_half does not receive as the joint of face A: the lap surfaces
            // of both faces and the tenon bodies of face B.
            std::vector<vtkSmartPointer<vtkPolyData>> extra;
            if (joints) {
                extra = lap_a;
                extra.insert(extra.end(), lap_b.begin(), lap_b.end());
                for (const auto& b : tenons_b.bodies) extra.push_back(b);
            }
            vtkSmartPointer<vtkPolyData> one = side_a;
            if (one) {
                const PlacedTenons none;
                const PlacedTenons& placed_b = joints ? tenons_b : none;
                // close_half caps one face, here A, so the flat cap of B is triangulated
                // beforehand and passed along as extra surfaces. The footprints of B's tenons go
                // in too, so that the cap leaves room for them.
                if ((!joints || flat_b) && caps_b.polygons[FACE_MINUS_SIDE])
                    for (auto& c : surfacic::triangulate_face_cap(caps_b, FACE_MINUS_SIDE, plane_b, placed_b.footprints, one))
                        extra.push_back(std::move(c));
                one = close_half(one, caps_a, FACE_PLUS_SIDE, plane_a, joints ? tenons_a : none, extra, cap_color,
                                 !joints || flat_a);
            }
            return as_written(transform_polydata(one, back), {written_band(plane_a), written_band(plane_b)});
        };
        // The slit takes the section's material between its faces.
        const double section = zone ? geom::area_of(zone.get()) : 0.0;
        const double gap = plane_a - plane_b;
        // Reads checked.volume when called, so the body has to be loaded before it.
        const auto joined_pieces = [&](vtkSmartPointer<vtkPolyData> one, bool joints) {
            CutPiece p;
            p.label = "the piece";
            p.piece = one;
            p.bands = {face_band(plane_a, joints), face_band(plane_b, joints)};
            p.expected_volume = checked.volume - gap * section;  // known within the slack
            p.joint_volume = joints ? joints_a + joints_b : 0.0;
            return std::vector<CutPiece>{p};
        };
        vtkSmartPointer<vtkPolyData> one = close_one(true);
        // Loaded here and not left to judge, whose pieces argument is built before judge runs and
        // would take the volume of an unread body.
        if (options.check && !checked.mesh) checked = checked_body(prepared, false);
        // Half the estimated loss, 20 mm³ in the case above, allows for a section whose area
        // varies or differs from the drawn zone.
        const double slack = 0.5 * gap * section;
        CutVerdict verdict = judge(joined_pieces(one, has_joints), gap * section, slack);
        verdict = settle(verdict, [&] {
            // Reassigns the captured piece, so the export below writes the flat version once it
            // has been accepted.
            one = close_one(false);
            return judge(joined_pieces(one, false), gap * section, slack);
        });
        stage("weld and check");
        result.written.push_back(export_part(one, output_dir, "A1", coloured));
        stage("write");
        keep_tenons();
        write_notes(verdict);
        logger().info("Cut stages (s): ", stages);
        // Written after the piece, so an export that throws leaves no marker from this run.
        core::write_file_atomically(output_dir / JOINED_MARKER, [](std::ostream& out) { out << "joined\n"; });
        logger().info("Joined cut written with a ", 2 * JOINED_HALF_GAP_MM, " mm slit in ",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
        return result;
    }
    // Each side closed and turned back on its own thread, the body read for the check beside them.
    const double material_a = cutkit::volume_against_plane(side_a, 2, plane_a);
    const double material_b = cutkit::volume_against_plane(side_b, 2, plane_b);
    vtkSmartPointer<vtkPolyData> piece_a, piece_b;
    // Makes both pieces, with or without joints, from the same halves and caps, so a flat retry
    // repeats the closing only and not the cut. The empty placeholders and the steps refer to
    // locals, which outlive the threads because the call below waits for them.
    const auto close_both = [&](bool joints) {
        const PlacedTenons none;
        const std::vector<vtkSmartPointer<vtkPolyData>> no_lap;
        std::vector<std::function<void()>> steps{
            [&] {
                piece_a = as_written(transform_polydata(close_half(side_a, caps_a, FACE_PLUS_SIDE, plane_a,
                                                                   joints ? tenons_a : none, joints ? lap_a : no_lap,
                                                                   cap_color, !joints || flat_a),
                                                        back),
                                     {written_band(plane_a)});
            },
            [&] {
                piece_b = as_written(transform_polydata(close_half(side_b, caps_b, FACE_MINUS_SIDE, plane_b,
                                                                   joints ? tenons_b : none, joints ? lap_b : no_lap,
                                                                   cap_color, !joints || flat_b),
                                                        back),
                                     {written_band(plane_b)});
            }};
        // Added on the first call only; a retry finds the body already read.
        if (options.check && !checked.mesh) steps.push_back([&] { checked = checked_body(prepared, false); });
        run_side_by_side(steps);
    };
    // Takes the current piece_a and piece_b, so it is called after close_both and again after each
    // rebuild. Each piece is measured against its own face plane and its own joints.
    const auto both_pieces = [&](bool joints) {
        std::vector<CutPiece> pieces(2);
        pieces[0].label = "the piece in front of the plane";
        pieces[0].piece = piece_a;
        pieces[0].bands = {face_band(plane_a, joints)};
        pieces[0].expected_volume = material_a;
        pieces[0].joint_volume = joints ? joints_a : 0.0;
        pieces[1].label = "the piece behind the plane";
        pieces[1].piece = piece_b;
        pieces[1].bands = {face_band(plane_b, joints)};
        pieces[1].expected_volume = material_b;
        pieces[1].joint_volume = joints ? joints_b : 0.0;
        return pieces;
    };
    close_both(true);
    stage("weld");
    // No slit means no material removed, so the removed volume and its slack are both zero here,
    // unlike in the joined case.
    CutVerdict verdict = judge(both_pieces(has_joints), 0.0, 0.0);
    verdict = settle(verdict, [&] {
        close_both(false);
        return judge(both_pieces(false), 0.0, 0.0);
    });
    stage("check");
    std::filesystem::path written_a, written_b;
    // The two exports use different names, A1 and A2, so they can be written at the same time.
    run_side_by_side({[&] { written_a = export_part(piece_a, output_dir, "A1", coloured); },
                      [&] { written_b = export_part(piece_b, output_dir, "A2", coloured); }});
    // Added after both threads have ended, which keeps the list in the order A1, A2 whichever
    // export finishes first.
    result.written.push_back(written_a);
    result.written.push_back(written_b);
    keep_tenons();
    write_notes(verdict);
    stage("write");
    logger().info("Cut stages (s): ", stages);
    logger().info("Cut written in ", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s: A1 ",
                  piece_a ? piece_a->GetNumberOfPolys() : 0, ", A2 ", piece_b ? piece_b->GetNumberOfPolys() : 0,
                  " triangles");
    return result;
}

}  // namespace morcela::cut_by_plane
