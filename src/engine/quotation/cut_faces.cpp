/*
 * Measures the faces on which a cut piece meets its neighbours. cube_neighbors gives the boxes
 * across each face, classify_caps picks the mesh triangles lying on chosen faces, and cap_polygon
 * merges such triangles into a flat outline. The outline's holes go through polygon_holes to
 * count_tenon_sockets, while overlap_area compares two outlines, which makes sense only when both
 * were projected along the same axis. The functions share no state, and a null outline stands for
 * no area throughout.
 */
#include "quotation/cut_faces.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "planning/cubes.hpp"

#include <cmath>

namespace morcela::quotation {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.cut_faces"); }

double ring_area(const geom::Ring& ring) {
    double twice = 0.0;
    const Eigen::Index n = ring.rows();
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index j = (i + 1) % n;
        // Shoelace sum, with the last point joined to the first; a ring that repeats its first
        // point at the end only adds a zero term. A square of side 4 sums to 32 and gives 16. The
        // sign depends on the winding direction, so the absolute value is taken.
        twice += ring(i, 0) * ring(j, 1) - ring(j, 0) * ring(i, 1);
    }
    return std::abs(twice) / 2.0;
}

}  // namespace

std::map<std::string, FaceNeighbours> cube_neighbors(const CutBoxes& boxes) {
    std::vector<planning::CubeSpec> specs;
    specs.reserve(boxes.size());
    for (const auto& [name, box] : boxes) specs.push_back(planning::CubeSpec::from_bounds(name, box.min, box.max));
    // Fills in the partners of the specs in place, so all boxes must be in the list before this
    // call.
    planning::compute_cube_neighbors(specs);
    std::map<std::string, FaceNeighbours> out;
    for (const planning::CubeSpec& spec : specs) {
        // Indexing the map creates the entry, so a box without partners still appears in the
        // result, with empty lists.
        FaceNeighbours& n = out[spec.name];
        if (spec.partners)
            for (BoxFace face : planning::BOX_FACES) n[face] = (*spec.partners)[face];
    }
    return out;
}

double face_plane(const CutBox& box, BoxFace face) {
    const auto axis = static_cast<std::size_t>(planning::face_axis(face));
    return planning::is_positive(face) ? box.max[axis] : box.min[axis];
}

FaceTriangles classify_caps(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const CutBox& box,
                            const std::vector<BoxFace>& allowed) {
    FaceTriangles out;
    for (BoxFace face : allowed) {
        const int axis = planning::face_axis(face);
        const double plane = face_plane(box, face);
        std::vector<int> on;
        for (Eigen::Index f = 0; f < faces.rows(); ++f) {
            bool all = true;
            // All three corners must lie on the plane; a side wall that touches it with one edge
            // has a corner away from it and is refused, which ends the loop early.
            for (int k = 0; k < 3 && all; ++k) all = std::abs(points(faces(f, k), axis) - plane) <= CAP_PLANE_TOL_MM;
            if (all) on.push_back(static_cast<int>(f));
        }
        if (!on.empty()) out.emplace_back(face, std::move(on));
    }
    return out;
}

double face_protrusion_mm(const Bounds& piece, const CutBox& box, BoxFace face) {
    const auto axis = static_cast<std::size_t>(planning::face_axis(face));
    // A piece reaching 103.5 with the box's maximum at 100 stands out by 3.5. On a negative face
    // the difference is reversed, and a piece that stops short of the plane gives 0 instead of a
    // negative length.
    if (planning::is_positive(face)) return std::max(0.0, piece.high[axis] - box.max[axis]);
    return std::max(0.0, box.min[axis] - piece.low[axis]);
}

geom::GeosGeom cap_polygon(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                           const std::vector<int>& indices, int axis) {
    // Axis 0 gives (1, 2), axis 1 gives (0, 2) and axis 2 gives (0, 1). The choice ignores the
    // face's direction, so the two sides of one cut share the same coordinates without mirroring.
    const int u = axis == 0 ? 1 : 0;
    const int v = axis == 2 ? 1 : 2;
    std::vector<geom::GeosGeom> triangles;
    triangles.reserve(indices.size());
    for (int f : indices) {
        geom::Ring ring(3, 2);
        for (int k = 0; k < 3; ++k) {
            ring(k, 0) = points(faces(f, k), u);
            ring(k, 1) = points(faces(f, k), v);
        }
        const double twice = (ring(1, 0) - ring(0, 0)) * (ring(2, 1) - ring(0, 1)) -
                             (ring(2, 0) - ring(0, 0)) * (ring(1, 1) - ring(0, 1));
        // A triangle with almost no projected area adds nothing to the outline and would be a
        // degenerate polygon in the union.
        if (std::abs(twice) <= 1e-12) continue;
        triangles.push_back(geom::make_polygon(ring));
    }
    if (triangles.empty()) return {};
    std::vector<const GEOSGeometry*> parts;
    parts.reserve(triangles.size());
    // These are borrowed pointers; triangles owns the geometries and must stay alive and unchanged
    // until the union is done.
    for (const geom::GeosGeom& t : triangles) parts.push_back(t.get());
    geom::GeosGeom united = geom::union_all(parts);
    if (geom::is_empty(united.get())) return {};
    return united;
}

std::vector<double> polygon_holes(const GEOSGeometry* geometry) {
    std::vector<double> areas;
    if (geom::is_empty(geometry)) return areas;
    // Outer rings are ignored, and the holes of all parts go into one flat list, so the result
    // does not tell which part a hole belongs to.
    for (const geom::PolygonRings& polygon : geom::polygon_rings(geometry))
        for (const geom::Ring& hole : polygon.holes) areas.push_back(ring_area(hole));
    return areas;
}

int count_tenon_sockets(const std::vector<double>& hole_areas, double tenon_base_mm) {
    // Written as a negation so that a not-a-number base is refused along with zero and negative
    // ones.
    if (!(tenon_base_mm > 0.0)) return 0;
    const double b2 = tenon_base_mm * tenon_base_mm;
    int n = 0;
    // Both limits count as inside. A base of 8 gives a square of 64 and accepts areas from 16 to
    // 256, so a socket of 64 counts and a hole of 10 does not.
    for (double a : hole_areas)
        if (a >= HOLE_AREA_MIN_FACTOR * b2 && a <= HOLE_AREA_MAX_FACTOR * b2) ++n;
    return n;
}

double overlap_area(const GEOSGeometry* a, const GEOSGeometry* b) {
    if (geom::is_empty(a) || geom::is_empty(b)) return 0.0;
    try {
        return geom::area_of(geom::intersection(a, b).get());
    } catch (const std::exception&) {
    }
    try {
        // A buffer of zero width makes GEOS rebuild the polygons, a common way to mend
        // self-intersecting outlines. It is tried only after the direct intersection has thrown,
        // and that first failure is not logged.
        const geom::GeosGeom ca = geom::buffer(a, 0.0, 8), cb = geom::buffer(b, 0.0, 8);
        return geom::area_of(geom::intersection(ca.get(), cb.get()).get());
    } catch (const std::exception& e) {
        logger().warning("Quotation: cap overlap failed (", e.what(), ")");
        return 0.0;
    }
}

}  // namespace morcela::quotation
