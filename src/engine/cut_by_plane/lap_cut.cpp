/*
 * Builds the mating lip and groove surfaces of a plane cut, in a frame where the cut plane is z =
 * 0, and holds the rigid transform that leads there. The section is worked polygon by polygon:
 * each one becomes a contour and a face rectangle, from which a lip region and a groove region are
 * drawn; the united regions then give one set of surfaces per half. The pair is returned whole or
 * not at all, and a result without a handled region tells the caller to keep flat caps. The model
 * and section must already be in the frame.
 */
#include "cut_by_plane/lap_cut.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "planning/cubes.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <cmath>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.lap_cut"); }

// The lap curves' grid in stored float steps: points a few steps apart would cross once rounded.
constexpr double LAP_GRID_STEPS = 16.0;

// The polygon's bounds as the lap engine's face record: a rectangle well beyond the section,
// so that the lip runs all round it.
planning::CubeSpec face_box(const GEOSGeometry* polygon) {
    // The rectangle keeps the section's centre and grows by the margin on either side: a section
    // from x = 0 to 40 gives a centre at 20 and a width of 60, so it runs from -10 to 50.
    double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0;
    GEOSGeom_getXMin_r(geom::geos_context(), polygon, &x0);
    GEOSGeom_getXMax_r(geom::geos_context(), polygon, &x1);
    GEOSGeom_getYMin_r(geom::geos_context(), polygon, &y0);
    GEOSGeom_getYMax_r(geom::geos_context(), polygon, &y1);
    return planning::CubeSpec::from_center(
        "cut", {(x0 + x1) / 2.0, (y0 + y1) / 2.0, 0.0},
        {x1 - x0 + 2.0 * FACE_RECT_MARGIN_MM, y1 - y0 + 2.0 * FACE_RECT_MARGIN_MM, 1.0});
}

// A contour set of one section polygon (no mesh ids) on the given face at z = 0.
std::optional<surfacic::ContourSet> contour_set_from_polygon(const GEOSGeometry* polygon, surfacic::BoxFace face) {
    // Only the first polygon of the geometry is read, so the caller splits a multi-part section
    // beforehand.
    surfacic::ContourSet cs;
    cs.face = face;
    cs.u_idx = 0, cs.v_idx = 1, cs.fixed_idx = 2, cs.plane_value = 0.0;
    const auto rings = geom::polygon_rings(polygon);
    if (rings.empty()) return std::nullopt;
    // Appends one ring as a loop. The point id -1 marks a point that comes from no mesh vertex,
    // and the three lists of a loop keep the same order.
    auto add = [&](const geom::Ring& ring, bool hole) {
        surfacic::ExactLoop loop;
        loop.coords_2d = surfacic::from_ring(ring);
        if (loop.coords_2d.size() < 3) return false;
        for (const auto& p : loop.coords_2d) loop.coords_3d.push_back({p[0], p[1], 0.0}), loop.point_ids.push_back(-1);
        loop.signed_area = surfacic::signed_area_2d(loop.coords_2d);
        loop.is_hole = hole;
        cs.loops.push_back(std::move(loop));
        return true;
    };
    // Without an exterior the whole set is given up, whereas a hole with fewer than three points
    // is just left out.
    if (!add(rings.front().exterior, false)) {
        logger().warning("lap: section polygon without a usable exterior");
        return std::nullopt;
    }
    for (const auto& hole : rings.front().holes) add(hole, true);
    return cs;
}

}  // namespace

// Each row projects (p - origin) on one axis. With the origin at (0, 0, 5) and the normal on +Z,
// the last row is (0, 0, 1, -5), so a point at z = 7 lands at 2. The basis must be orthonormal,
// because an isometry is inverted by transposing its rotation.
Eigen::Isometry3d plane_to_z_transform(const PlaneFrame& plane) {
    const Eigen::Vector3d u(plane.u.data()), v(plane.v.data()), n(plane.normal.data()), o(plane.origin.data());
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<1, 3>(0, 0) = u.transpose();
    m.block<1, 3>(1, 0) = v.transpose();
    m.block<1, 3>(2, 0) = n.transpose();
    m(0, 3) = -u.dot(o);
    m(1, 3) = -v.dot(o);
    m(2, 3) = -n.dot(o);
    return Eigen::Isometry3d(m);
}

vtkSmartPointer<vtkPolyData> transform_polydata(vtkPolyData* polydata, const Eigen::Isometry3d& transform) {
    if (!polydata) return nullptr;
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // The copy shares the arrays of the input, so the points are replaced by a new array below and
    // never written in place.
    out->ShallowCopy(polydata);
    vtkPoints* in = polydata->GetPoints();
    if (!in) return out;
    const vtkIdType n = in->GetNumberOfPoints();
    auto points = vtkSmartPointer<vtkPoints>::New();
    // The type and the size are set before the raw pointer is taken: the cast relies on double
    // storage and the allocation would move the data.
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(n);
    double* dst = vtkDoubleArray::FastDownCast(points->GetData())->GetPointer(0);
    const geom::PointReader reader(in);
    const Eigen::Matrix3d r = transform.linear();
    const Eigen::Vector3d t = transform.translation();
    // Each range writes its own slots of the output, so the threads need no lock.
    core::parallel_ranges(std::size_t(n), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        Eigen::Vector3d p;
        for (std::size_t i = b; i < e; ++i) {
            reader.get(static_cast<vtkIdType>(i), p.data());
            Eigen::Map<Eigen::Vector3d>(dst + 3 * i) = r * p + t;
        }
    });
    out->SetPoints(points);
    // Point normals would no longer match the points.
    out->GetPointData()->SetNormals(nullptr);
    out->GetCellData()->SetNormals(nullptr);
    return out;
}

// Every early return hands back empty lists and a null handled region, which callers read as flat
// faces on both halves.
LapFaces build_lap_faces(vtkPolyData* model, const surfacic::ContourSet& plus_cs, const surfacic::ContourSet& minus_cs,
                         const GEOSGeometry* section, const lap_joint::LapParams& params, double stored_step) {
    LapFaces out;
    const double groove_width = params.width_mm + params.clearance_mm;
    const double depth = lap_joint::groove_depth(params.height_mm, groove_width);
    logger().info("Lap on a plane: d1 ", params.d1_mm, ", width ", params.width_mm, ", height ", params.height_mm,
                  ", clearance ", params.clearance_mm, ", groove depth ", depth);
    if (!model || !section || geom::is_empty(section) || !params.usable()) return out;
    // Where the body has material from the plane to the groove's bottom (in the +normal half).
    const double inset = (params.d1_mm - params.clearance_mm / 2) / 2;
    // The groove needs solid material under it, so the region is sought on the half that gets the
    // groove: from z = 0 upwards for the +normal half, from z = -depth otherwise.
    const double groove_side = MALE_ON_PLUS_SIDE ? -1.0 : 1.0;
    geom::GeosGeom safe = groove_side > 0
                              ? lap_joint::solid_region(model, 2, 0.0, depth, inset, 0, 1, "cut")
                              : lap_joint::solid_region(model, 2, -depth, depth, inset, 0, 1, "cut");
    if (geom::is_empty(safe.get())) {
        logger().warning("Lap on a plane: no material down to the groove's depth; faces stay flat");
        return out;
    }
    std::vector<geom::GeosGeom> lips, grooves, handled;
    int index = 0;
    for (const auto& polygon : geom::polygon_parts(section)) {
        // Counted before anything is skipped, so the warning below names the polygon by its place
        // in the section.
        ++index;
        auto cs = contour_set_from_polygon(polygon.get(), FACE_PLUS_SIDE);
        if (!cs) continue;
        const planning::CubeSpec box = face_box(polygon.get());
        auto curves = lap_joint::build_lap_curves(*cs, box, params, safe.get(), polygon.get(), "cut");
        // A skipped polygon does not enter the handled list either, which keeps it with the flat
        // part.
        if (!curves || geom::is_empty(curves->cm.get())) {
            logger().warning("Lap on a plane: no lip on section polygon ", index, "; it stays flat");
            continue;
        }
        lips.push_back(std::move(curves->cm));
        grooves.push_back(std::move(curves->cf));
        handled.push_back(polygon.clone());
    }
    if (lips.empty()) return out;
    auto united = [](const std::vector<geom::GeosGeom>& parts) {
        std::vector<const GEOSGeometry*> raw;
        for (const auto& p : parts) raw.push_back(p.get());
        return geom::union_all(raw);
    };
    const geom::GeosGeom lip = united(lips), groove = united(grooves);
    const surfacic::ContourSet& male_cs = MALE_ON_PLUS_SIDE ? plus_cs : minus_cs;
    const surfacic::ContourSet& female_cs = MALE_ON_PLUS_SIDE ? minus_cs : plus_cs;
    std::optional<std::vector<vtkSmartPointer<vtkPolyData>>> male, female;
    try {
        // Sixteen stored steps: a step of 0.00006 mm gives a grid of about 0.001 mm. The default
        // step of 0 gives a grid of 0.
        const double grid = LAP_GRID_STEPS * stored_step;
        male = lap_joint::build_lap_face(male_cs, lip.get(), true, params.height_mm, "cut lip", 0.0, nullptr, grid);
        female = lap_joint::build_lap_face(female_cs, groove.get(), false, params.height_mm, "cut groove", groove_width,
                                           nullptr, grid);
    } catch (const std::exception& e) {
        logger().warning("Lap on a plane: surfaces failed: ", e.what());
        return out;
    }
    // A lip without its groove, or the reverse, could not be assembled, so one failure drops both.
    if (!male || !female) {
        logger().warning("Lap on a plane: a face of the pair cannot be built; both stay flat");
        return out;
    }
    (MALE_ON_PLUS_SIDE ? out.plus : out.minus) = std::move(*male);
    (MALE_ON_PLUS_SIDE ? out.minus : out.plus) = std::move(*female);
    // Set last, once both halves have their surfaces, so that a non-null region guarantees a
    // complete pair.
    out.handled = united(handled);
    logger().info("Lap on a plane: ", handled.size(), " polygon(s) with a lip on the ",
                  MALE_ON_PLUS_SIDE ? "+normal" : "-normal", " side; ", out.plus.size(), " + ", out.minus.size(),
                  " surfaces");
    return out;
}

geom::GeosGeom residual_cap(const GEOSGeometry* cap, const GEOSGeometry* handled) {
    if (!cap) return {};
    if (!handled || geom::is_empty(handled)) return geom::GeosGeom(GEOSGeom_clone_r(geom::geos_context(), cap));
    geom::GeosGeom rest = geom::difference(cap, handled);
    if (geom::is_empty(rest.get())) return {};
    return rest;
}

}  // namespace morcela::cut_by_plane
