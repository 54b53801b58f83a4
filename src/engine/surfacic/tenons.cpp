/*
 * Puts tenons and sockets on the faces of a cut piece, closes its caps around them and welds the
 * result into one mesh. TenonJoints fills the parameters and hands over to apply_tenons_to_part,
 * which goes face by face: it finds positions, places a scaled copy of the template at each, keeps
 * the half on one side of the face plane and reads the outline of that half on the plane. The
 * outlines become holes in the cap triangulation, so a half without an outline is dropped. Copies
 * of the shared template are taken under one mutex. Errors in positions, joints and caps are
 * logged, and the loop goes on.
 */
#include "surfacic/tenons.hpp"

#include "core/error.hpp"
#include "cutkit/piece_judge.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/point_merge.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/tenon_debug.hpp"
#include "surfacic/uv_ring.hpp"
#include "io/mesh_polydata.hpp"

#include <Eigen/Geometry>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkPoints.h>
#include <vtkPolyDataNormals.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.tenons"); }

// Guards every copy of the shared template.
std::mutex template_copy_lock;

// A boundary point of a half lies on the face plane within this (mm).
constexpr double FOOTPRINT_PLANE_TOL = 0.001;
// Footprints smaller than this are dropped (mm²).
constexpr double MIN_FOOTPRINT_AREA = 1e-6;
// The candidate grid of one polygon never exceeds this many points.
constexpr double MAX_GRID_POINTS = 4e6;

// An empty mesh, not a null pointer, is how the helpers below say that nothing is left. Callers
// test the number of cells.
vtkSmartPointer<vtkPolyData> empty_mesh() { return vtkSmartPointer<vtkPolyData>::New(); }

geom::GeosGeom zero_buffer(const GEOSGeometry* g) {
    // A buffer of width zero makes GEOS rebuild the polygon from its edges, which is a common way
    // to repair rings that cross themselves. The 8 segments per quarter circle have no effect at
    // zero width.
    return geom::GeosGeom(GEOSBuffer_r(geom::geos_context(), g, 0.0, 8));
}

// The geometry itself when valid, else its zero-width buffer (null when that fails).
geom::GeosGeom repaired(geom::GeosGeom g) {
    if (!g) return g;
    if (geom::is_valid(g.get())) return g;
    return zero_buffer(g.get());
}

// GEOSisEmpty_r returns 2 when it fails, so comparing with 0 makes a geometry that cannot be read
// count as empty.
bool is_empty(const GEOSGeometry* g) { return !g || GEOSisEmpty_r(geom::geos_context(), g) != 0; }

geom::GeosGeom make_point(double u, double v) {
    return geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), u, v), "point");
}

// Triangles of a mesh, polygons fanned; other cells skipped.
std::vector<std::array<vtkIdType, 3>> read_triangles(vtkPolyData* mesh) {
    std::vector<std::array<vtkIdType, 3>> tris;
    // Only the polygon cells are read; lines, vertices and strips live in other arrays.
    // InitTraversal moves a cursor held inside the cell array, so two threads must not read the
    // same mesh through this function at once.
    vtkCellArray* polys = mesh ? mesh->GetPolys() : nullptr;
    if (!polys) return tris;
    tris.reserve(static_cast<std::size_t>(polys->GetNumberOfCells()));
    auto ids = vtkSmartPointer<vtkIdList>::New();
    for (polys->InitTraversal(); polys->GetNextCell(ids);) {
        // A quad 0, 1, 2, 3 gives (0, 1, 2) and (0, 2, 3). A cell of fewer than three ids gives
        // nothing. The fan keeps the winding of the cell and suits convex polygons.
        for (vtkIdType k = 1; k + 1 < ids->GetNumberOfIds(); ++k)
            tris.push_back({ids->GetId(0), ids->GetId(k), ids->GetId(k + 1)});
    }
    return tris;
}

vtkSmartPointer<vtkPolyData> build_mesh(const std::vector<Eigen::Vector3d>& points,
                                        const std::vector<std::array<vtkIdType, 3>>& tris) {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    // vtkPoints stores floats by default, which would blur the coordinates below the tolerances
    // used later. The type has to be set before the points are allocated, and the size before
    // SetPoint, which does not grow the array.
    pts->SetDataTypeToDouble();
    pts->SetNumberOfPoints(static_cast<vtkIdType>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
        pts->SetPoint(static_cast<vtkIdType>(i), points[i].data());
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->AllocateExact(static_cast<vtkIdType>(tris.size()), static_cast<vtkIdType>(tris.size() * 3));
    for (const auto& t : tris) cells->InsertNextCell(3, t.data());
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(pts);
    out->SetPolys(cells);
    return out;
}

// Rotation about X, then Y, then Z (degrees); entries within 1e-12 of an integer are snapped
// so that quarter turns stay exact.
Eigen::Matrix3d face_rotation(const Xyz& deg) {
    const double r = M_PI / 180.0;
    // In a matrix product the rightmost factor acts first, hence Z * Y * X for a rotation about X,
    // then Y, then Z.
    Eigen::Matrix3d m = (Eigen::AngleAxisd(deg[2] * r, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(deg[1] * r, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(deg[0] * r, Eigen::Vector3d::UnitX()))
                            .toRotationMatrix();
    // The cosine of 90 degrees comes out near 6e-17 instead of 0. Left in, it would leak a trace
    // of one axis into another and move points off the face plane.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::abs(m(i, j) - std::round(m(i, j))) < 1e-12) m(i, j) = std::round(m(i, j));
    return m;
}

// (u, v) points of a JSON ring; throws on malformed data.
Xyz face_point(const FaceFrame& frame, double u, double v, double plane_value) {
    // Writes u, v and the plane value to the axes named by the frame. With u_idx 1, v_idx 2 and
    // fixed_idx 0, the inputs 3, 4 and 10 give (10, 3, 4).
    Xyz p{};
    p[static_cast<std::size_t>(frame.u_idx)] = u;
    p[static_cast<std::size_t>(frame.v_idx)] = v;
    p[static_cast<std::size_t>(frame.fixed_idx)] = plane_value;
    return p;
}

// Scale factors in the template's own axes, before any rotation: sxy acts on its x and y, sz on
// its z. They are ratios to the default tenon size, so 1 keeps the template as it is.
struct Placement {
    double sxy;
    double sz;
};

// One tenon or socket: the kept half, oriented outward, and its footprint (null when unread).
struct PlacedHalf {
    vtkSmartPointer<vtkPolyData> half;
    geom::GeosGeom footprint;
};

PlacedHalf place_half(vtkPolyData* tenon_template, BoxFace face, double plane_value, const Xyz& position,
                      const Placement& scale, bool male) {
    PlacedHalf out;
    auto placed = detail::transform_tenon(tenon_template, position, face, scale.sxy, scale.sz);
    auto half = detail::clip_half(placed, face, plane_value, male);
    // Both fields stay null when nothing is left on the kept side, so the caller has to test half
    // before using it.
    if (half->GetNumberOfCells() == 0) return out;
    // The outline can be read before the triangles are oriented because it counts edges without
    // regard to their direction.
    out.footprint = detail::get_exact_footprint(half, face, plane_value);
    // The same outward direction fits both kinds. The faces of a tenon shell open at the plane add
    // up to a vector along the outward normal, and so do the walls of a socket when they face into
    // the cavity.
    out.half = detail::orient_pd_normals(half, face_frame(face).outward_normal());
    return out;
}

}  // namespace

namespace detail {

std::optional<std::vector<Uv>> chain_segments_2d(const std::vector<std::array<Uv, 2>>& segments) {
    using Key = std::pair<long long, long long>;
    // Points are matched on a grid of 1e-4, so ends computed separately can still meet: 12.34567
    // and 12.34571 both become 123457.
    const auto key_of = [](const Uv& p) { return Key{std::llround(p[0] * 1e4), std::llround(p[1] * 1e4)}; };
    std::map<Key, Uv> last_point;
    std::map<Key, std::vector<Key>> adjacency;
    std::optional<Key> start;
    const auto link = [&](const Key& a, const Key& b) {
        // A repeated segment adds no second link. Otherwise the same neighbour would be listed
        // twice and the lists would no longer show how many different points meet here.
        auto& list = adjacency[a];
        if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
    };
    for (const auto& [a, b] : segments) {
        // llround has no defined result for NaN or infinity, so such segments are dropped before a
        // key is made.
        if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) continue;
        const Key ka = key_of(a), kb = key_of(b);
        // A segment shorter than the grid may have the same key at both ends and would link the
        // point to itself.
        if (ka == kb) continue;
        if (!start) start = ka;
        // Several points can share a key. The coordinates written last are the ones returned.
        last_point[ka] = a;
        last_point[kb] = b;
        link(ka, kb);
        link(kb, ka);
    }
    if (!start) return std::nullopt;

    std::vector<Key> chain{*start};
    std::optional<Key> previous;
    Key current = *start;
    // The number of steps is bounded because a point with more than two neighbours can lead the
    // walk into a loop that does not pass through the start again.
    for (std::size_t step = 0; step <= last_point.size(); ++step) {
        const auto& neighbours = adjacency[current];
        // The walk takes the first neighbour that is not the point it came from. For segments AB,
        // BC, CA it goes A, B, C, then finds A and stops, giving the ring A, B, C without
        // repeating A.
        const auto next = std::find_if(neighbours.begin(), neighbours.end(),
                                       [&](const Key& k) { return !previous || k != *previous; });
        // The walk ends at the start point or at a dead end. Points of a second, separate loop are
        // not visited.
        if (next == neighbours.end() || *next == *start) break;
        chain.push_back(*next);
        previous = current;
        current = *next;
    }
    // Fewer than three points enclose no area. The caller then gets no outline.
    if (chain.size() < 3) return std::nullopt;
    std::vector<Uv> ring;
    ring.reserve(chain.size());
    for (const auto& k : chain) ring.push_back(last_point[k]);
    return ring;
}

std::vector<Uv> select_spread_positions(const std::vector<Uv>& candidates, int n, double min_separation) {
    if (candidates.empty() || n <= 0) return {};
    const auto limit = static_cast<std::size_t>(n);
    // When there are no more candidates than places, all are returned in their order and
    // min_separation is not applied.
    if (candidates.size() <= limit) return candidates;

    const auto dist2 = [](const Uv& a, const Uv& b) {
        const double du = a[0] - b[0], dv = a[1] - b[1];
        return du * du + dv * dv;
    };
    // Distances are compared squared, which gives the same order without square roots.
    const double d2 = min_separation * min_separation;
    std::vector<std::size_t> chosen;
    std::vector<char> is_chosen(candidates.size(), 0);
    const auto far_enough = [&](std::size_t i) {
        // all_of is true on an empty list, so the first corner is accepted without a special case.
        return std::all_of(chosen.begin(), chosen.end(),
                           [&](std::size_t c) { return dist2(candidates[i], candidates[c]) >= d2; });
    };

    // The four extreme corners of the cloud.
    const std::array<Uv, 4> weights = {Uv{1, 1}, Uv{1, -1}, Uv{-1, 1}, Uv{-1, -1}};
    // The weights pick the largest u + v, then u - v, v - u and -u - v. The strict comparison
    // below keeps the first candidate on a tie.
    for (const auto& w : weights) {
        std::size_t best = 0;
        double best_score = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const double score = w[0] * candidates[i][0] + w[1] * candidates[i][1];
            if (score > best_score) best_score = score, best = i;
        }
        // On a narrow cloud two corners may be the same candidate or lie too close, and then the
        // later one is skipped. Up to four corners are taken even if the limit is lower; the final
        // loop cuts the list, so with n = 1 the largest u + v remains.
        if (!is_chosen[best] && far_enough(best)) {
            chosen.push_back(best);
            is_chosen[best] = 1;
        }
    }

    // Then the farthest candidate from the chosen ones, spaced ones first.
    while (chosen.size() < limit) {
        std::vector<std::size_t> pool;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (!is_chosen[i] && far_enough(i)) pool.push_back(i);
        // When no remaining candidate is far enough, all unchosen ones are allowed, so the count
        // is reached at the price of closer spacing.
        if (pool.empty())
            for (std::size_t i = 0; i < candidates.size(); ++i)
                if (!is_chosen[i]) pool.push_back(i);
        if (pool.empty()) break;
        std::size_t best = pool.front();
        double best_d = -1.0;
        // Each candidate is rated by its distance to the nearest chosen one, and the highest
        // rating wins. For candidates at u = 0, 10, 20, 30, 40 with v = 0, n = 3 and a separation
        // of 5, the corners give 40 and 0, then 20 wins with distance 20 against 10.
        for (std::size_t i : pool) {
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t c : chosen) nearest = std::min(nearest, dist2(candidates[i], candidates[c]));
            if (nearest > best_d) best_d = nearest, best = i;
        }
        chosen.push_back(best);
        is_chosen[best] = 1;
    }

    std::vector<Uv> out;
    for (std::size_t k = 0; k < chosen.size() && k < limit; ++k) out.push_back(candidates[chosen[k]]);
    return out;
}

std::vector<Xyz> generate_positions_on_face(const GEOSGeometry* polygon, const FaceFrame& frame, double plane_value,
                                            double spacing, double margin, double half_base, int max_per_face) {
    if (is_empty(polygon)) return {};
    // Written as !(spacing > 0) so that NaN is refused as well as zero and negative values. Such a
    // spacing would never bring the grid loops below to their end.
    if (!(spacing > 0.0) || !std::isfinite(spacing) || !std::isfinite(margin) || !std::isfinite(half_base)) {
        logger().warning("tenons: spacing must be a positive number (got ", spacing, "); no tenon placed");
        return {};
    }
    auto ctx = geom::geos_context();

    // The polygon shrunk by the margin, built on first need: the shrink of a long contour costs
    // tens of milliseconds, and on most faces no grid point passes the disc test before it.
    std::optional<geom::GeosGeom> inner;
    // The prepared geometry refers to inner instead of copying it. inner is declared first, so it
    // is destroyed last and outlives it.
    std::optional<geom::GeosPrepared> inner_prepared;
    const auto shrunk = [&]() -> const geom::GeosGeom& {
        if (!inner) {
            geom::GeosGeom g(GEOSBuffer_r(ctx, polygon, -margin, 8));
            if (!g) {
                // If the shrink fails, the whole polygon stands in for it, and the edge distance
                // test below still applies the margin, apart from its last percent.
                logger().debug("tenons: margin shrink failed (", geom::take_geos_error(), "); using the whole polygon");
                g = geom::geos_checked(GEOSGeom_clone_r(ctx, polygon), "clone");
            } else {
                g = repaired(std::move(g));
            }
            inner = std::move(g);
        }
        return *inner;
    };
    const auto in_shrunk = [&](const GEOSGeometry* point) {
        if (!inner_prepared) {
            // With a margin too wide for the polygon nothing is left after the shrink, so no point
            // is accepted. The empty result is kept in inner and not computed again.
            if (is_empty(shrunk().get())) return false;
            inner_prepared.emplace(shrunk().get());
        }
        return inner_prepared->contains(point);
    };

    double u_min = 0, v_min = 0, u_max = 0, v_max = 0;
    if (!GEOSGeom_getXMin_r(ctx, polygon, &u_min) || !GEOSGeom_getYMin_r(ctx, polygon, &v_min) ||
        !GEOSGeom_getXMax_r(ctx, polygon, &u_max) || !GEOSGeom_getYMax_r(ctx, polygon, &v_max))
        geom::throw_geos_error("polygon bounds");
    // The 3 added on each axis covers the rounding down at the start and the extra step at the
    // end. A width of 100 from u = 0 at spacing 10 is walked from 0 to 110, which is 12 columns,
    // and the estimate is 13.
    const double nu = (u_max - u_min) / spacing + 3.0, nv = (v_max - v_min) / spacing + 3.0;
    // The negated comparison also stops on NaN and infinity.
    if (!(nu * nv < MAX_GRID_POINTS)) {
        // A face with no room inside its margin would get no joint at any spacing, so it returns
        // without the warning.
        if (is_empty(shrunk().get())) return {};
        logger().warning("tenons: spacing ", spacing, " mm is too small for a face of ", u_max - u_min, " x ",
                         v_max - v_min, " mm; no tenon placed");
        return {};
    }

    geom::GeosPrepared polygon_prepared(polygon);
    // A point nearer the polygon's edge than the margin is not in the shrunk polygon (whose arcs
    // are chords at most half a percent inside the margin): that cheap test runs first.
    geom::GeosGeom edge(margin > 0.0 ? GEOSBoundary_r(ctx, polygon) : nullptr);
    std::optional<geom::GeosPrepared> edge_prepared;
    if (edge) edge_prepared.emplace(edge.get());
    const auto near_edge = [&](const GEOSGeometry* point) {
        // With a margin of 10, points within 9.9 of the edge are refused here, and those between
        // 9.9 and 10 are left to the exact test. Only the result 1 counts, so an error, reported
        // as 2, also passes the point on to that test.
        return edge_prepared && GEOSPreparedDistanceWithin_r(ctx, edge_prepared->get(), point, 0.99 * margin) == 1;
    };
    // Four segments per quarter make the disc a 16-sided polygon. Its flats lie at cos(11.25°) of
    // the radius, and the factor 1.05 keeps them at about 1.03 times half_base.
    const double radius = 1.05 * half_base;
    std::vector<Uv> candidates;
    // The grid starts on a multiple of the spacing, not at the polygon's corner: u_min = 13 at
    // spacing 5 starts at 10. Polygons on the same plane are therefore tried on the same grid, up
    // to rounding.
    const double u0 = std::floor(u_min / spacing) * spacing;
    const double v0 = std::floor(v_min / spacing) * spacing;
    for (double u = u0; u <= u_max + spacing; u += spacing) {
        for (double v = v0; v <= v_max + spacing; v += spacing) {
            geom::GeosGeom point = make_point(u, v);
            // If the disc cannot be built or tested, the point is not refused for that; the two
            // margin tests still decide.
            bool fits = true;
            try {
                geom::GeosGeom disc(GEOSBuffer_r(ctx, point.get(), radius, 4));
                if (disc) fits = polygon_prepared.contains(disc.get());
            } catch (const geom::GeosError& e) {
                logger().debug("tenons: disc test failed at (", u, ", ", v, "): ", e.what());
            }
            // The order matters for speed: in_shrunk comes last because its first call builds the
            // shrunk polygon.
            if (fits && !near_edge(point.get()) && in_shrunk(point.get())) candidates.push_back({u, v});
        }
    }

    std::vector<Xyz> out;
    // Grid points are a full spacing apart, so any two of them meet the half spacing asked for
    // here. A max_per_face of 0 or less gives no position.
    for (const auto& uv : select_spread_positions(candidates, max_per_face, 0.5 * spacing))
        out.push_back(face_point(frame, uv[0], uv[1], plane_value));
    return out;
}

std::vector<Xyz> positions_from_zones(const std::vector<planning::JointZone>& zones, const GEOSGeometry* cap_polygon,
                                      const FaceFrame& frame, double plane_value, double spacing, double margin,
                                      double half_base, int max_per_face) {
    std::vector<Xyz> candidates;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        // Each zone has its own try block, so a malformed zone is logged and the others still give
        // positions.
        try {
            const planning::JointZone& zone = zones[z];
            std::vector<geom::Ring> holes;
            for (const auto& h : zone.holes) holes.push_back(to_ring(h));
            geom::GeosGeom polygon = repaired(geom::make_polygon(to_ring(zone.shell), holes));
            if (!polygon) throw InternalError("invalid polygon: " + geom::take_geos_error());
            if (is_empty(polygon.get())) continue;
            // max_per_face applies to each zone, not to the face: two zones with a limit of 4 can
            // give 8 positions.
            for (const auto& p : generate_positions_on_face(polygon.get(), frame, plane_value, spacing, margin,
                                                            half_base, max_per_face))
                candidates.push_back(p);
        } catch (const std::exception& e) {
            logger().warning("tenons: joint zone ", z, " skipped: ", e.what());
        }
    }
    if (candidates.empty() || is_empty(cap_polygon)) return {};

    std::vector<Xyz> out;
    geom::GeosPrepared cap(cap_polygon);
    for (const auto& p : candidates) {
        const double u = p[static_cast<std::size_t>(frame.u_idx)], v = p[static_cast<std::size_t>(frame.v_idx)];
        try {
            // A zone may reach past the cap, so each centre is tested against the real region.
            // contains is false for a point exactly on the border. Only the centre is tested here;
            // the disc and margin tests were made against the zone.
            if (cap.contains(make_point(u, v).get())) out.push_back(p);
        } catch (const std::exception& e) {
            logger().warning("tenons: zone position (", u, ", ", v, ") dropped: ", e.what());
        }
    }
    return out;
}

vtkSmartPointer<vtkPolyData> transform_tenon(vtkPolyData* tenon_template, const Xyz& position, BoxFace face,
                                             double sxy, double sz) {
    if (!tenon_template) return empty_mesh();
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    {
        // The lock covers just the copy of the shared template. All later work is on this private
        // copy and needs no lock.
        std::lock_guard lock(template_copy_lock);
        copy->DeepCopy(tenon_template);
    }
    // The scale stands on the right, so it acts first, in the template's axes, before the rotation
    // and the shift. With sxy 2 and sz 3, template point (1, 0, 1) becomes (2, 0, 3) and is then
    // turned. The other order would stretch along the world axes, and the factors would hit the
    // wrong sides on turned faces.
    const Eigen::Matrix3d rs = face_rotation(FACE_EULER_DEG[face_index(face)]) *
                               Eigen::Vector3d(sxy, sxy, sz).asDiagonal();
    const Eigen::Vector3d t(position[0], position[1], position[2]);
    if (copy->GetPoints()) {
        const vtkIdType n = copy->GetNumberOfPoints();
        // The moved points go into a new double array, because the copy keeps the data type of the
        // template, which may be float.
        auto pts = vtkSmartPointer<vtkPoints>::New();
        pts->SetDataTypeToDouble();
        pts->SetNumberOfPoints(n);
        for (vtkIdType i = 0; i < n; ++i) {
            Eigen::Vector3d p;
            copy->GetPoint(i, p.data());
            const Eigen::Vector3d q = rs * p + t;
            pts->SetPoint(i, q.data());
        }
        copy->SetPoints(pts);
    }
    if (!is_valid_mesh(copy)) {
        logger().warning("tenons: placed tenon copy on ", face, " is invalid; skipped");
        return empty_mesh();
    }
    return copy;
}

vtkSmartPointer<vtkPolyData> clip_half(vtkPolyData* placed, BoxFace face, double plane_value, bool keep_outward) {
    const FaceFrame frame = face_frame(face);
    if (!is_valid_mesh(placed) || !std::isfinite(plane_value)) return empty_mesh();
    const auto fixed = static_cast<Eigen::Index>(frame.fixed_idx);
    // Turns "outward" into a direction on the axis. On a face with sign -1 and plane 0, a tenon
    // point at -2 gets distance 2 and is kept. On a face with sign 1 and plane 50, a socket keeps
    // the point at 45, with distance 5.
    const double side = keep_outward ? frame.sign : -frame.sign;

    const vtkIdType n = placed->GetNumberOfPoints();
    std::vector<Eigen::Vector3d> in(static_cast<std::size_t>(n));
    double extent = std::abs(plane_value);
    for (vtkIdType i = 0; i < n; ++i) {
        placed->GetPoint(i, in[static_cast<std::size_t>(i)].data());
        extent = std::max(extent, in[static_cast<std::size_t>(i)].cwiseAbs().maxCoeff());
    }
    // Signed distance to the plane, positive on the kept side; points on the plane are snapped to it.
    const double snap = 1e-9 * (1.0 + extent);
    std::vector<double> d(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        d[i] = side * (in[i][fixed] - plane_value);
        // Setting the distance to exactly 0 avoids sliver triangles beside the plane, and moving
        // the point as well puts the rim exactly on it.
        if (std::abs(d[i]) <= snap) {
            d[i] = 0.0;
            in[i][fixed] = plane_value;
        }
    }

    std::vector<Eigen::Vector3d> out_points;
    // Old vertex id to new id, with -1 for not used yet. Vertices are added on first use, so those
    // on the dropped side do not reach the output.
    std::vector<vtkIdType> kept(in.size(), -1);
    std::unordered_map<unsigned long long, vtkIdType> cut_points;  // edge (low id, high id) -> new point
    const auto keep_point = [&](vtkIdType i) {
        auto& id = kept[static_cast<std::size_t>(i)];
        if (id < 0) {
            id = static_cast<vtkIdType>(out_points.size());
            out_points.push_back(in[static_cast<std::size_t>(i)]);
        }
        return id;
    };
    const auto cut_point = [&](vtkIdType a, vtkIdType b) {
        // Two triangles meet the same edge in opposite directions. Ordering the ids gives both the
        // same key and the same cut point, so no crack opens between them.
        if (a > b) std::swap(a, b);
        // b is below n, so low * n + high is unique for each edge: with n = 100, edge 3-7 has key
        // 307.
        const auto key = static_cast<unsigned long long>(a) * static_cast<unsigned long long>(n) +
                         static_cast<unsigned long long>(b);
        auto [it, inserted] = cut_points.try_emplace(key, static_cast<vtkIdType>(out_points.size()));
        if (inserted) {
            const auto ia = static_cast<std::size_t>(a), ib = static_cast<std::size_t>(b);
            // Only called when the two distances have opposite signs, so the divisor is not 0 and
            // t lies between 0 and 1. Distances 1 and -3 give t = 0.25.
            const double t = d[ia] / (d[ia] - d[ib]);
            Eigen::Vector3d p = in[ia] + t * (in[ib] - in[ia]);
            // The interpolation may miss the plane by a rounding error, so the coordinate is set
            // outright.
            p[fixed] = plane_value;
            out_points.push_back(p);
        }
        return it->second;
    };

    std::vector<std::array<vtkIdType, 3>> out_tris;
    for (const auto& tri : read_triangles(placed)) {
        if (std::any_of(tri.begin(), tri.end(), [&](vtkIdType i) { return i < 0 || i >= n; })) continue;
        std::vector<vtkIdType> polygon;
        bool all_on_plane = true;
        for (int k = 0; k < 3; ++k) {
            const vtkIdType a = tri[static_cast<std::size_t>(k)], b = tri[static_cast<std::size_t>((k + 1) % 3)];
            const double da = d[static_cast<std::size_t>(a)], db = d[static_cast<std::size_t>(b)];
            // Walks the three edges in order, keeping corners at or above 0 and adding a point at
            // each strict crossing. Distances (2, -1, -1) leave a triangle, and (2, 2, -1) leave
            // four points, which the fan below splits in two. A corner on the plane is kept as it
            // is and creates no cut point.
            if (da >= 0.0) polygon.push_back(keep_point(a));
            if (da != 0.0) all_on_plane = false;
            if ((da > 0.0 && db < 0.0) || (da < 0.0 && db > 0.0)) polygon.push_back(cut_point(a, b));
        }
        // A triangle lying in the plane would close the mouth of the half. Its edges would then be
        // used twice and get_exact_footprint would find no rim there.
        if (all_on_plane || polygon.size() < 3) continue;
        for (std::size_t k = 1; k + 1 < polygon.size(); ++k) {
            const std::array<vtkIdType, 3> t{polygon[0], polygon[k], polygon[k + 1]};
            if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) out_tris.push_back(t);
        }
    }
    if (out_tris.empty()) return empty_mesh();
    // Template triangles may share a corner by position and not by id. They are joined here
    // because the outline is found by counting edges by id, and a seam left apart would look like
    // a border.
    auto merged = geom::merge_close_points(build_mesh(out_points, out_tris), 1e-5, true);
    if (!merged || !is_valid_mesh(merged)) return empty_mesh();
    return merged;
}

geom::GeosGeom get_exact_footprint(vtkPolyData* half, BoxFace face, double plane_value) {
    const FaceFrame frame = face_frame(face);
    if (!is_valid_mesh(half)) return {};
    const vtkIdType n = half->GetNumberOfPoints();
    std::unordered_map<unsigned long long, int> edge_use;
    // The counts live in an unordered map, whose order is not fixed. This list keeps the edges in
    // mesh order, so the same half gives the same outline with the same starting point.
    std::vector<std::pair<vtkIdType, vtkIdType>> edges;  // each undirected edge once, in first-seen order
    for (const auto& tri : read_triangles(half)) {
        for (int k = 0; k < 3; ++k) {
            vtkIdType a = tri[static_cast<std::size_t>(k)], b = tri[static_cast<std::size_t>((k + 1) % 3)];
            if (a > b) std::swap(a, b);
            const auto key = static_cast<unsigned long long>(a) * static_cast<unsigned long long>(n) +
                             static_cast<unsigned long long>(b);
            if (edge_use[key]++ == 0) edges.emplace_back(a, b);
        }
    }
    std::vector<std::array<Uv, 2>> segments;
    for (const auto& [a, b] : edges) {
        const auto key = static_cast<unsigned long long>(a) * static_cast<unsigned long long>(n) +
                         static_cast<unsigned long long>(b);
        // An edge used by one triangle is a border of the half. After clipping, the rim on the
        // face plane is such a border.
        if (edge_use[key] != 1) continue;
        double pa[3], pb[3];
        half->GetPoint(a, pa);
        half->GetPoint(b, pb);
        // Both ends must lie on the plane. This leaves out borders elsewhere, for example a hole
        // in the template itself.
        if (std::abs(pa[frame.fixed_idx] - plane_value) > FOOTPRINT_PLANE_TOL ||
            std::abs(pb[frame.fixed_idx] - plane_value) > FOOTPRINT_PLANE_TOL)
            continue;
        segments.push_back({Uv{pa[frame.u_idx], pa[frame.v_idx]}, Uv{pb[frame.u_idx], pb[frame.v_idx]}});
    }
    const auto ring = chain_segments_2d(segments);
    if (!ring) return {};
    try {
        geom::GeosGeom polygon = repaired(geom::make_polygon(to_ring(*ring)));
        // An outline that is null, empty or almost without area is reported as missing, and the
        // caller then drops the whole half.
        if (!polygon || is_empty(polygon.get()) || geom::area(polygon.get()) < MIN_FOOTPRINT_AREA) return {};
        return polygon;
    } catch (const std::exception& e) {
        logger().debug("tenons: footprint on ", face, " unreadable: ", e.what());
        return {};
    }
}

vtkSmartPointer<vtkPolyData> orient_pd_normals(vtkPolyData* mesh, const Xyz& direction) {
    if (!mesh || mesh->GetNumberOfCells() == 0) return empty_mesh();
    auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
    normals->SetInputData(mesh);
    normals->ComputeCellNormalsOff();
    normals->ComputePointNormalsOff();
    // Consistency makes neighbouring triangles wind the same way, so that one test below can
    // settle them all. Splitting is off because it would duplicate points along sharp edges.
    // Automatic orientation is off because it expects a closed surface, and a half is open at the
    // plane.
    normals->ConsistencyOn();
    normals->SplittingOff();
    normals->AutoOrientNormalsOff();
    normals->Update();
    vtkPolyData* consistent = normals->GetOutput();

    auto points = vtkSmartPointer<vtkPoints>::New();
    // The filter owns its output and goes away with this function, so the points are copied for
    // the returned mesh.
    points->DeepCopy(consistent->GetPoints());
    const auto tris = read_triangles(consistent);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& t : tris) {
        Eigen::Vector3d a, b, c;
        points->GetPoint(t[0], a.data());
        points->GetPoint(t[1], b.data());
        points->GetPoint(t[2], c.data());
        // Each cross product is twice the triangle's area along its normal. Only the sign of the
        // total is used, so the factor does not matter.
        sum += (b - a).cross(c - a);
    }
    const bool reverse = sum.dot(Eigen::Vector3d(direction[0], direction[1], direction[2])) < 0.0;
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->AllocateExact(static_cast<vtkIdType>(tris.size()), static_cast<vtkIdType>(tris.size() * 3));
    for (const auto& t : tris) {
        // Swapping the last two corners reverses the winding. It is done for all triangles or for
        // none, which keeps them consistent.
        const std::array<vtkIdType, 3> ids = reverse ? std::array<vtkIdType, 3>{t[0], t[2], t[1]} : t;
        cells->InsertNextCell(3, ids.data());
    }
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(points);
    out->SetPolys(cells);
    return out;
}

std::vector<std::vector<Uv>> footprint_rings(const std::vector<geom::GeosGeom>& footprints) {
    std::vector<std::vector<Uv>> rings;
    for (const auto& fp : footprints) {
        if (!fp) continue;
        // Only the outer ring of each part is taken, so a hole inside a footprint is not passed on
        // to the cap.
        for (const auto& part : geom::polygon_rings(fp.get())) {
            std::vector<Uv> ring;
            ring.reserve(static_cast<std::size_t>(part.exterior.rows()));
            for (Eigen::Index i = 0; i < part.exterior.rows(); ++i) ring.push_back({part.exterior(i, 0), part.exterior(i, 1)});
            if (ring.size() >= 3) rings.push_back(std::move(ring));
        }
    }
    return rings;
}

}  // namespace detail

vtkSmartPointer<vtkPolyData> load_tenon_template(const std::filesystem::path& path) {
    vtkSmartPointer<vtkPolyData> mesh;
    try {
        mesh = io::read_piece_polydata(path);
    } catch (const std::exception& e) {
        logger().debug("tenon template read failed: ", e.what());
    }
    // A file that cannot be read and one without points end in the same InputError. The cause of a
    // failed read is kept in the debug log above.
    if (!mesh || mesh->GetNumberOfPoints() == 0)
        throw InputError(path, "empty or unreadable tenon STL", "Empty or unreadable tenon STL: " + path.string());
    mesh->ComputeBounds();
    double bounds[6];
    mesh->GetBounds(bounds);
    logger().info("Tenon template loaded: ", path.string(), " (", mesh->GetNumberOfPoints(), " pts, ",
                  mesh->GetNumberOfCells(), " cells)");
    return mesh;
}

namespace {

// Wall of material kept beyond the bottom of a socket.
constexpr double kSocketWallMm = 0.5;

}  // namespace

namespace detail {

bool socket_has_room(EnclosedPointChecker& material, const Xyz& position, const FaceFrame& frame, double plane_value,
                     const TenonSizes& sizes, core::JointMode mode, int body) {
    // The socket is measured with its gap and scale, while the clearance is added unscaled, as in
    // apply_tenons_to_part. With base 8, gap 0.2, height 5, scale 1 and clearance 0.1, half is 4.1
    // and depth 5.3, so points are tested at depths 2.65 and 5.8.
    const double half = (sizes.base_mm + sizes.gap_mm) / 2.0 * sizes.scale;
    const double depth = (sizes.height_mm + sizes.gap_mm) * sizes.scale + sizes.clearance_mm;
    const auto u = static_cast<std::size_t>(frame.u_idx), v = static_cast<std::size_t>(frame.v_idx);
    const auto w = static_cast<std::size_t>(frame.fixed_idx);
    // The centre and the four corners of the socket's base square.
    const double offsets[5][2] = {{0, 0}, {-half, -half}, {half, -half}, {half, half}, {-half, half}};
    for (const double side : {1.0, -1.0}) {
        // In male-female mode the tenon sits on the face with positive sign and reaches into the
        // neighbour on the positive side, which holds the socket. The room needed is therefore on
        // that side for both pieces. With sockets in both pieces, the negative side is tested as
        // well.
        if (side < 0.0 && mode != core::JointMode::FemaleFemale) break;
        for (const auto& o : offsets)
            for (const double d : {depth / 2.0, depth + kSocketWallMm}) {
                Xyz q = position;
                q[u] += o[0];
                q[v] += o[1];
                // The test point depends on the plane and the axis direction, not on frame.sign,
                // so the pieces on either side test the same points for the same position.
                q[w] = plane_value + side * d;
                // One point outside the material is enough to refuse the position. With a body id
                // of 0 or more the point must lie in that body; with -1 the test is not tied to
                // one.
                if (!(body >= 0 ? material.is_inside(q, body) : material.is_inside(q))) return false;
            }
    }
    return true;
}

}  // namespace detail

TenonResult apply_tenons_to_part(vtkPolyData* part_pd, const planning::CubeSpec& box, vtkPolyData* tenon_template_pd,
                                 const CapResult& caps, const TenonParams& params,
                                 const std::vector<vtkSmartPointer<vtkPolyData>>& extra_pds) {
    vtkSmartPointer<vtkPolyData> piece = part_pd;
    const bool has_extra = std::any_of(extra_pds.begin(), extra_pds.end(), [](const auto& p) { return p != nullptr; });
    // With no cap region and no extra mesh there is nothing to weld, so the input part itself is
    // returned, not a copy.
    if (!part_pd || (caps.empty() && !has_extra)) return {piece, 0, 0.0, {}};

    const std::string& name = box.name;
    const TenonSizes& sizes = params.sizes;
    const double s = sizes.scale;
    const Placement male_scale{sizes.base_mm / DEFAULT_TENON_BASE_MM * s, sizes.height_mm / DEFAULT_TENON_HEIGHT_MM * s};
    // The gap is added to the full base width, so a socket is wider than its tenon by half the gap
    // on each side.
    const Placement female_scale{(sizes.base_mm + sizes.gap_mm) / DEFAULT_TENON_BASE_MM * s,
                                 (sizes.height_mm + sizes.gap_mm) / DEFAULT_TENON_HEIGHT_MM * s};
    const double half_base = sizes.base_mm / 2.0 * s;
    const int max_per_face = box.max_tenons_per_face.value_or(sizes.max_per_face);
    const bool template_ok = tenon_template_pd && tenon_template_pd->GetNumberOfPoints() > 0;
    // Without a usable template no joint is placed, but the caps are still triangulated and
    // welded.
    const bool joints_on = core::uses_tenons(params.mode) && template_ok;

    int count = 0;
    double volume_change = 0.0;
    std::vector<std::array<Xyz, 2>> zones;
    std::vector<vtkSmartPointer<vtkPolyData>> added;
    for (BoxFace face : BOX_FACES) {
        const geom::GeosGeom& polygon = caps.polygons[face];
        if (!polygon) continue;
        const FaceFrame frame = face_frame(face);
        const double plane_value = face_plane_value(frame, box.center, box.size);
        // These two lists belong to one face. The footprints become holes in the cap of this face
        // alone, while added collects meshes from all faces for a single weld at the end.
        std::vector<geom::GeosGeom> footprints;
        std::vector<vtkSmartPointer<vtkPolyData>> sockets;
        const bool record = tenon_debug::is_target(name, std::string(face_name(face)));
        const auto corners = tenon_debug::face_corners(face, box.center, box.size);
        const std::string u_label = tenon_debug::axis_label(frame.u_idx), v_label = tenon_debug::axis_label(frame.v_idx);
        if (record) {
            tenon_debug::guarded("B1", [&] { tenon_debug::tenon_step_cap_contour(polygon.get(), corners, u_label, v_label); });
            tenon_debug::guarded("B2", [&] { tenon_debug::tenon_step_cap_polygon(polygon.get(), corners, u_label, v_label); });
        }
        bool female_face = false;

        if (joints_on && box.has_neighbor(face)) {
            // In male-female mode the sign of the face decides: positive gets tenons and negative
            // gets sockets, so two pieces meeting at a plane get opposite kinds without exchanging
            // data.
            const bool male = params.mode == core::JointMode::MaleFemale && frame.sign > 0;
            std::vector<Xyz> positions;
            try {
                if (const auto& zones = box.tenon_zones[face])
                    positions = detail::positions_from_zones(*zones, polygon.get(), frame, plane_value, sizes.spacing_mm,
                                                             sizes.margin_mm, half_base, max_per_face);
                else
                    positions = detail::generate_positions_on_face(polygon.get(), frame, plane_value, sizes.spacing_mm,
                                                                   sizes.margin_mm, half_base, max_per_face);
            } catch (const std::exception& e) {
                logger().warning(name, ": tenon positions on ", face, " failed: ", e.what());
                positions.clear();
            }
            // Done before the count and the placing, so a position without room adds neither a
            // tenon nor a hole in the cap.
            if (params.material)
                std::erase_if(positions, [&](const Xyz& p) {
                    return !detail::socket_has_room(*params.material, p, frame, plane_value, sizes, params.mode,
                                                    params.body);
                });
            // A joint is seen by both pieces, once on a positive face and once on a negative one.
            // Counting just the positive face keeps a sum over all pieces from doubling it.
            if (frame.sign > 0) count += static_cast<int>(positions.size());
            female_face = !male && !positions.empty();
            std::vector<Uv> positions_2d;
            for (const Xyz& p : positions)
                positions_2d.push_back({p[static_cast<std::size_t>(frame.u_idx)], p[static_cast<std::size_t>(frame.v_idx)]});
            if (record && !positions.empty())
                tenon_debug::guarded("B3", [&] {
                    tenon_debug::tenon_step_positions(positions_2d, half_base, polygon.get(), corners, u_label, v_label);
                });

            for (const auto& position : positions) {
                try {
                    Xyz at = position;
                    // The socket is shifted into the piece, against the outward direction: with
                    // sign 1, plane 50 and clearance 0.1 it sits at 49.9. The cut stays at
                    // plane_value, so the clearance becomes extra depth.
                    if (!male && sizes.clearance_mm > 0.0)
                        at[static_cast<std::size_t>(frame.fixed_idx)] -= frame.sign * sizes.clearance_mm;
                    PlacedHalf placed = place_half(tenon_template_pd, face, plane_value, at,
                                                   male ? male_scale : female_scale, male);
                    if (!placed.half || placed.half->GetNumberOfCells() == 0) {
                        logger().warning(name, ": ", male ? "tenon" : "socket", " at (", position[0], ", ",
                                         position[1], ", ", position[2], ") on ", face, " is empty");
                        continue;
                    }
                    // Without its cap hole the half would leave the piece open: it is dropped.
                    if (!placed.footprint) {
                        logger().warning(name, ": no footprint for the ", male ? "tenon" : "socket", " on ", face,
                                         "; skipped");
                        continue;
                    }
                    footprints.push_back(std::move(placed.footprint));
                    volume_change += cutkit::volume_against_plane(placed.half, frame.fixed_idx, plane_value);
                    // One bounding box for each half that is kept, returned to the caller with the
                    // result.
                    zones.push_back(bounds_of(placed.half));
                    (male ? added : sockets).push_back(placed.half);
                } catch (const std::exception& e) {
                    logger().warning(name, ": ", male ? "tenon" : "socket", " on ", face, " failed: ", e.what());
                }
            }
            if (record && female_face)
                tenon_debug::guarded("B4", [&] {
                    std::vector<const GEOSGeometry*> shapes;
                    for (const auto& fp : footprints) shapes.push_back(fp.get());
                    tenon_debug::tenon_step_footprints(shapes, positions_2d, polygon.get(), corners, u_label, v_label);
                });
        }
        // The cap as it is triangulated: the region less the joint footprints.
        auto final_cap = [&] {
            // caps is const, so the subtraction starts from a clone. This shape feeds the step
            // viewer only; the real cap is built below from the footprint rings.
            geom::GeosGeom out = polygon.clone();
            for (const auto& fp : footprints)
                if (fp) out = geom::difference(out.get(), fp.get());
            return out;
        };
        if (record && female_face)
            tenon_debug::guarded("B6", [&] { tenon_debug::tenon_step_final_poly(final_cap().get(), corners, u_label, v_label); });
        if (record)
            tenon_debug::guarded("B8", [&] { tenon_debug::tenon_step_final_contour(final_cap().get(), corners, u_label, v_label); });

        std::vector<vtkSmartPointer<vtkPolyData>> cap;
        try {
            // The rings passed here come from the same halves that are welded in, so the edge of
            // each hole in the cap follows the rim of its tenon or socket.
            cap = triangulate_face_cap(caps, face, plane_value, detail::footprint_rings(footprints), part_pd);
        } catch (const std::exception& e) {
            logger().warning(name, ": cap of ", face, " failed: ", e.what());
        }
        if (cap.empty()) logger().warning("tenons: CDT produced no triangles for face ", face);
        if (record && !cap.empty())
            tenon_debug::guarded("B9", [&] {
                // A flat list with three points for each triangle, hence the division by 3 in the
                // title.
                std::vector<Uv> tri_uvs;
                for (const auto& mesh : cap) {
                    const std::vector<std::array<vtkIdType, 3>> tris = read_triangles(mesh);
                    double p[3];
                    for (const auto& t : tris)
                        for (vtkIdType id : t) {
                            mesh->GetPoint(id, p);
                            tri_uvs.push_back({p[frame.u_idx], p[frame.v_idx]});
                        }
                }
                tenon_debug::step_vtk_triangulation(tri_uvs, corners, u_label, v_label,
                                                    "B9 — Triangles finaux (" + std::to_string(tri_uvs.size() / 3) + " tri)");
            });
        for (auto& c : cap) added.push_back(std::move(c));
        for (auto& socket : sockets) added.push_back(std::move(socket));
    }
    for (const auto& extra : extra_pds)
        if (extra) added.push_back(extra);
    // If no face gave a mesh, the input part is returned untouched, with a count and volume change
    // of 0.
    if (added.empty()) return {piece, 0, 0.0, {}};

    // All meshes go into one weld, with the same 1e-5 tolerance that clip_half uses to merge
    // points.
    return {weld_to_piece(part_pd, added, params.tenon_color, 1e-5, params.piece_merge, params.normals), count,
            volume_change, std::move(zones)};
}

namespace {

// The body most of the part's faces were cut from; -1 when they carry none.
int part_body(vtkPolyData* part) {
    vtkDataArray* bodies = part ? part->GetCellData()->GetArray(BODY_ID_ARRAY) : nullptr;
    // A missing array, or one with several values per cell, gives -1, and the room test is then
    // not tied to a body.
    if (!bodies || bodies->GetNumberOfComponents() != 1) return -1;
    std::map<int, vtkIdType> count;
    for (vtkIdType c = 0; c < bodies->GetNumberOfTuples(); ++c) ++count[static_cast<int>(bodies->GetComponent(c, 0))];
    int best = -1;
    vtkIdType most = 0;
    // The map runs through the ids in ascending order and the comparison is strict, so the lowest
    // id wins a tie: 10 faces each of bodies 0 and 2 give 0. Negative ids are not considered.
    for (const auto& [body, n] : count)
        if (body >= 0 && n > most) best = body, most = n;
    return best;
}

}  // namespace

// A mode that uses no tenons is stored as None, so the other methods have one value to test.
// material is kept as a plain pointer: it must outlive this object, and when null the room test is
// skipped.
TenonJoints::TenonJoints(core::JointMode mode, const TenonSizes& sizes, vtkSmartPointer<vtkPolyData> tenon_template,
                         EnclosedPointChecker* material)
    : mode_(core::uses_tenons(mode) ? mode : core::JointMode::None),
      sizes_(sizes),
      template_(std::move(tenon_template)),
      material_(material) {}

JointedPart TenonJoints::join_part(vtkPolyData* /*model*/, vtkPolyData* part, const planning::CubeSpec& box,
                                   const CapResult& caps, const std::optional<geom::Rgb>& cap_color) {
    TenonParams params;
    params.mode = mode_;
    params.sizes = sizes_;
    params.tenon_color = cap_color;
    params.material = material_;
    // The body is read from the part's own faces, so the room for a socket is tested in the body
    // this part was mostly cut from.
    params.body = part_body(part);
    const TenonResult result = apply_tenons_to_part(part, box, template_, caps, params);
    return {result.piece, result.tenon_count, result.volume_change, result.zones};
}

double TenonJoints::reach_mm() const {
    // Without joints nothing reaches past the face.
    if (mode_ == core::JointMode::None || !template_) return 0.0;
    // The same depth as in socket_has_room; the two formulas have to change together.
    const double tall = (sizes_.height_mm + sizes_.gap_mm) * sizes_.scale + sizes_.clearance_mm;
    const double wide = (sizes_.base_mm + sizes_.gap_mm) * sizes_.scale;
    // The larger of depth and half width, plus the wall. With base 8, gap 0.2, height 5, scale 1
    // and clearance 0.1 this is max(5.3, 4.1) + 0.5 = 5.8, the deepest point that socket_has_room
    // tests.
    return std::max(tall, wide / 2.0) + kSocketWallMm;
}

}  // namespace morcela::surfacic
