#include "cut_by_plane/local_cut.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "cutkit/face_grid.hpp"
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

constexpr int QUAD_SEGS = 16;
// Material kept beyond the bottom of a socket (mm).
constexpr double SOCKET_WALL_MM = 0.5;

geom::GeosGeom shrink(const GEOSGeometry* g, double by) { return geom::buffer(g, -by, QUAD_SEGS); }

// The rings of every polyline cell of at least four points, in plane coordinates.
std::vector<Loop2> polyline_rings(vtkPolyData* polyline, const PlaneFrame& plane) {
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
            ring.push_back({(p - o).dot(u), (p - o).dot(v)});
        }
        rings.push_back(std::move(ring));
    }
    return rings;
}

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
    core::parallel_ranges(steps.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) steps[i]();
    });
}

// The mesh's triangles that a ray along an axis from one of the probes may meet (their bounds
// hold two of its coordinates), on the mesh's own points: a parity test of the probes answers
// on them as on the whole mesh, without binning all of it.
vtkSmartPointer<vtkPolyData> faces_for_probes(vtkPolyData* mesh, const std::vector<surfacic::Xyz>& probes) {
    std::array<std::vector<double>, 3> values;
    for (const auto& p : probes)
        for (int k = 0; k < 3; ++k) values[std::size_t(k)].push_back(p[std::size_t(k)]);
    for (auto& v : values) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    const auto holds_one = [&](int k, double lo, double hi) {
        const auto& v = values[std::size_t(k)];
        const auto it = std::lower_bound(v.begin(), v.end(), lo);
        return it != v.end() && *it <= hi;
    };
    const vtkIdType np = mesh->GetNumberOfPoints();
    const geom::PointReader reader(mesh->GetPoints());
    std::vector<vtkIdType> offsets{0}, connectivity;
    geom::visit_cells(mesh->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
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
                near[c] = (in_x && in_y) || (in_z && (in_x || in_y));
            }
        });
        for (std::size_t c = 0; c < near.size(); ++c) {
            if (!near[c]) continue;
            for (auto k = off[c]; k < off[c + 1]; ++k) connectivity.push_back(static_cast<vtkIdType>(conn[k]));
            offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
        }
    });
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(mesh->GetPoints());
    out->SetPolys(geom::make_cell_array(offsets, connectivity));
    return out;
}

}  // namespace

std::pair<Vec3, Vec3> build_cut_basis(const Vec3& normal) {
    const Eigen::Vector3d n = Eigen::Vector3d(normal.data()).normalized();
    const Eigen::Vector3d r = std::abs(n.dot(Eigen::Vector3d::UnitZ())) > 0.9 ? Eigen::Vector3d::UnitX()
                                                                              : Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d u = r.cross(n).normalized();
    const Eigen::Vector3d v = n.cross(u);
    return {Vec3{u[0], u[1], u[2]}, Vec3{v[0], v[1], v[2]}};
}

std::pair<geom::GeosGeom, geom::GeosGeom> build_mask_2d(vtkPolyData* polyline, const PlaneFrame& plane) {
    if (!polyline || polyline->GetNumberOfPoints() < 3) {
        logger().warning("Zone polyline too short: no zone mask");
        return {};
    }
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
            if (ring.front() != ring.back()) ring.push_back(ring.front());
            rings.push_back(std::move(ring));
        }
        const auto groups = group_loops_by_inclusion(rings);
        if (groups.empty()) {
            logger().warning("Zone polyline without a material loop: no zone mask");
            return {};
        }
        std::size_t best = 0;
        double best_area = -1.0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            Loop2 outer = rings[std::size_t(groups[g].first)];
            if (outer.front() == outer.back()) outer.pop_back();
            const double a = geom::area_of(valid(geom::make_polygon(surfacic::to_ring(outer))).get());
            if (a > best_area) best_area = a, best = g;
        }
        if (groups.size() > 1) logger().info("Zone polyline holds ", groups.size(), " groups: the largest is cut");
        auto open = [](Loop2 r) {
            if (r.size() > 1 && r.front() == r.back()) r.pop_back();
            return surfacic::to_ring(r);
        };
        const Loop2& outer = rings[std::size_t(groups[best].first)];
        std::vector<geom::Ring> holes;
        for (int h : groups[best].second) holes.push_back(open(rings[std::size_t(h)]));
        geom::GeosGeom polygon = valid(geom::make_polygon(open(outer), holes));
        const double area = geom::area_of(polygon.get());
        if (!(area >= 1e-6)) {
            logger().warning("Zone polygon without area: no zone mask");
            return {};
        }
        double perimeter = 0.0;
        for (std::size_t i = 0; i + 1 < outer.size(); ++i)
            perimeter += std::hypot(outer[i + 1][0] - outer[i][0], outer[i + 1][1] - outer[i][1]);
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

std::vector<surfacic::Uv> compute_tenon_centers(const GEOSGeometry* polygon, double s, bool single_tenon) {
    std::vector<surfacic::Uv> out;
    if (!polygon || geom::is_empty(polygon)) return out;
    const geom::GeosGeom feasible = shrink(polygon, 0.8 * s);
    if (geom::is_empty(feasible.get())) return out;
    // A single tenon sits deep inside when there is room, never outside the feasible area.
    geom::GeosGeom inner = shrink(polygon, 1.5 * s);
    if (geom::is_empty(inner.get())) inner = feasible.clone();
    if (single_tenon) {
        if (auto p = geom::representative_point(inner.get())) out.push_back({(*p)[0], (*p)[1]});
        return out;
    }
    const auto [margin, spacing, end_distance] = tenon_layout_distances(s);
    geom::GeosGeom ring_area = shrink(polygon, margin);
    if (geom::is_empty(ring_area.get())) ring_area = inner.clone();
    std::vector<surfacic::Uv> candidates;
    for (const auto& part : geom::polygon_rings(ring_area.get())) {
        Loop2 ring = surfacic::from_ring(part.exterior);
        if (ring.size() < 3) continue;
        ring.push_back(ring.front());
        for (const auto& p : sample_points_along_closed_polyline(ring, spacing, end_distance)) candidates.push_back(p);
    }
    geom::GeosPrepared inside(feasible.get());
    for (const auto& c : candidates) {
        auto point = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), c[0], c[1]), "point");
        if (inside.contains(point.get())) out.push_back(c);
    }
    if (out.size() < candidates.size())
        logger().info("Tenons: ", candidates.size() - out.size(), " position(s) dropped near a wall or a cavity");
    if (out.empty())
        if (auto p = geom::representative_point(feasible.get())) {
            out.push_back({(*p)[0], (*p)[1]});
            logger().info("Tenons: one tenon at the face's representative point");
        }
    return uv_points(out);
}

std::vector<surfacic::Uv> tenons_with_room(vtkPolyData* frame_mesh, const GEOSGeometry* polygon,
                                           std::vector<surfacic::Uv> centers, const TenonSpec& spec,
                                           double plane_a, double plane_b, bool single_tenon) {
    if (centers.empty() || !frame_mesh) return centers;
    // A socket sinks the clearance below the face and holds the tenon with its clearance; a
    // wall of material must stay beyond its bottom. Its footprint's centre, corners and side
    // middles are probed halfway down and past the bottom, on each side that gets a socket.
    const double depth = spec.height_mm + 2.0 * spec.clearance_mm;
    const double half = (spec.base_mm + spec.clearance_mm) / 2.0;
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
    if (single_tenon) {
        // Moved: the nearest position of the ring layout whose socket fits.
        std::vector<surfacic::Uv> others = compute_tenon_centers(polygon, spec.base_mm, false);
        const surfacic::Uv first = centers.front();
        std::sort(others.begin(), others.end(), [&](const surfacic::Uv& a, const surfacic::Uv& b) {
            return std::hypot(a[0] - first[0], a[1] - first[1]) < std::hypot(b[0] - first[0], b[1] - first[1]);
        });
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
    logger().warning("Tenons: ", centers.size() - kept.size(), " of ", centers.size(),
                     " dropped, their sockets would break through the surface");
    return kept;
}

LocalCutResult run_local_cut(vtkPolyData* body, vtkPolyData* polyline, const Vec3& origin, const Vec3& normal,
                             const std::filesystem::path& output_dir, const LocalCutOptions& options) {
    const auto t0 = std::chrono::steady_clock::now();
    auto lap_t = t0;
    std::string stages;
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
    if (!prepared) throw std::runtime_error("the body has no triangle to cut");
    if (!mask) {
        // Without a zone nothing is cut: with several bodies the regions would still be spread
        // over both sides and the step would pass for a cut.
        const auto parts = surfacic::part_count(prepared);
        if (parts > 1)
            throw ZoneMaskError("the cut zone cannot be built on a body of " + std::to_string(parts) +
                                " separate parts: nothing was cut");
        logger().warning("No zone mask: nothing is cut");
    }
    const Eigen::Isometry3d to_frame = plane_to_z_transform(plane);
    vtkSmartPointer<vtkPolyData> frame_mesh = transform_polydata(prepared, to_frame);
    stage("prepare");

    PlaneCutResult cut = plane_cut_in_frame(frame_mesh, mask.get(), true, 0.0);
    vtkSmartPointer<vtkPolyData> side_a = cut.a, side_b = cut.b;
    double plane_a = cut.a_plane, plane_b = cut.b_plane;
    if (cut.joined) {
        logger().info("The cut does not separate the body: cut again with a ", 2 * JOINED_HALF_GAP_MM, " mm slit");
        PlaneCutResult slit = plane_cut_in_frame(frame_mesh, mask.get(), true, JOINED_HALF_GAP_MM);
        side_a = side_b = slit.ab;
        plane_a = slit.a_plane, plane_b = slit.b_plane;
        result.joined = true;
    }
    stage("cut");
    // Each side's cap and the tenons' positions are independent: found side by side (the two
    // caps in turn when both sides are the one slit piece).
    surfacic::CapResult caps_a, caps_b;
    std::optional<geom::Rgb> cap_color;
    vtkSmartPointer<vtkPolyData> tmpl;
    const TenonSpec spec{options.joint_mode, options.tenon_size_mm, options.tenon_size_mm / 2.0, options.clearance_mm};
    std::vector<surfacic::Uv> centers;
    const bool tenons_wanted = core::uses_tenons(options.joint_mode);
    const auto cap_a = [&] { caps_a = frame_caps(side_a, FACE_PLUS_SIDE, plane_a, zone.get(), "A1"); };
    const auto cap_b = [&] { caps_b = frame_caps(side_b, FACE_MINUS_SIDE, plane_b, zone.get(), "A2"); };
    const auto place_tenons = [&] {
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
    bool flat_a = true, flat_b = true;
    if (options.joint_mode == core::JointMode::LapJoint) {
        const auto& cs_a = caps_a.contours[FACE_PLUS_SIDE];
        const auto& cs_b = caps_b.contours[FACE_MINUS_SIDE];
        if (cs_a && cs_b && zone) {
            LapFaces lap = build_lap_faces(frame_mesh, *cs_a, *cs_b, zone.get(), options.lap);
            if (lap.handled) {
                lap_a = std::move(lap.plus), lap_b = std::move(lap.minus);
                flat_a = flat_b = false;
            }
        } else {
            logger().warning("Lap joint: a cut face has no exact contour; both stay flat");
        }
        logger().info("Lap joint: ", lap_a.size(), " + ", lap_b.size(), " surfaces, flat caps ", flat_a ? "kept" : "none");
    } else {
        const Eigen::Isometry3d back = to_frame.inverse();
        for (const auto& c : centers) {
            const Eigen::Vector3d w = back * Eigen::Vector3d(c[0], c[1], 0.0);
            result.tenon_centers.push_back({w[0], w[1], w[2]});
        }
        logger().info("Tenons: ", centers.size(), " of ", options.tenon_size_mm, " mm, ", options.joint_mode);
        if (!centers.empty()) save_tenons_json(result.tenon_centers, output_dir / "tenons.json");
        if (tmpl && !centers.empty()) {
            tenons_a = place_plane_tenons(tmpl, FACE_PLUS_SIDE, plane_a, centers, spec, true);
            tenons_b = place_plane_tenons(tmpl, FACE_MINUS_SIDE, plane_b, centers, spec, false);
        }
    }

    stage("caps and joints");
    const Eigen::Isometry3d back = to_frame.inverse();
    if (result.joined) {
        // Both faces of the slit on the one piece, in one weld.
        std::vector<vtkSmartPointer<vtkPolyData>> extra = lap_a;
        extra.insert(extra.end(), lap_b.begin(), lap_b.end());
        for (const auto& b : tenons_b.bodies) extra.push_back(b);
        vtkSmartPointer<vtkPolyData> one = side_a;
        if (one) {
            std::vector<vtkSmartPointer<vtkPolyData>> caps_added;
            if (flat_b && caps_b.polygons[FACE_MINUS_SIDE])
                for (auto& c : surfacic::triangulate_face_cap(caps_b, FACE_MINUS_SIDE, plane_b, tenons_b.footprints, one))
                    extra.push_back(std::move(c));
            one = close_half(one, caps_a, FACE_PLUS_SIDE, plane_a, tenons_a, extra, cap_color, flat_a);
        }
        stage("weld");
        result.written.push_back(export_part(transform_polydata(one, back), output_dir, "A1", coloured));
        stage("write");
        logger().info("Cut stages (s): ", stages);
        core::write_file_atomically(output_dir / JOINED_MARKER, [](std::ostream& out) { out << "joined\n"; });
        logger().info("Joined cut written with a ", 2 * JOINED_HALF_GAP_MM, " mm slit in ",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
        return result;
    }
    // Each side closed, turned back and written on its own thread.
    vtkSmartPointer<vtkPolyData> piece_a, piece_b;
    std::filesystem::path written_a, written_b;
    run_side_by_side(
        {[&] {
             piece_a = close_half(side_a, caps_a, FACE_PLUS_SIDE, plane_a, tenons_a, lap_a, cap_color, flat_a);
             written_a = export_part(transform_polydata(piece_a, back), output_dir, "A1", coloured);
         },
         [&] {
             piece_b = close_half(side_b, caps_b, FACE_MINUS_SIDE, plane_b, tenons_b, lap_b, cap_color, flat_b);
             written_b = export_part(transform_polydata(piece_b, back), output_dir, "A2", coloured);
         }});
    result.written.push_back(written_a);
    result.written.push_back(written_b);
    stage("weld and write");
    logger().info("Cut stages (s): ", stages);
    logger().info("Cut written in ", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s: A1 ",
                  piece_a ? piece_a->GetNumberOfPolys() : 0, ", A2 ", piece_b ? piece_b->GetNumberOfPolys() : 0,
                  " triangles");
    return result;
}

}  // namespace morcela::cut_by_plane
