#include "lap_joint/lap_part.hpp"

#include "core/log.hpp"
#include "cutkit/piece_judge.hpp"
#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "lap_joint/lap_registry.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/tenons.hpp"

#include <vtkCellData.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <sstream>
#include <tuple>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_part"); }

using planning::BoxFace;
using planning::CubeSpec;

// Publishes the face's verdict when its turn ends, whatever ends it.
class VerdictGuard {
public:
    VerdictGuard(LapRegistry* registry, std::string box, BoxFace face)
        : registry_(registry), box_(std::move(box)), face_(face) {}
    ~VerdictGuard() {
        if (!registry_) return;
        try {
            registry_->set_face(box_, face_, built, reason, region.get());
        } catch (const std::exception& e) {
            logger().warning("LapJoint[", box_, "] ", face_, " verdict not published: ", e.what());
        }
    }
    VerdictGuard(const VerdictGuard&) = delete;
    VerdictGuard& operator=(const VerdictGuard&) = delete;

    bool built = false;
    std::string reason = "no lip";
    geom::GeosGeom region;

private:
    LapRegistry* registry_;
    std::string box_;
    BoxFace face_;
};

// Moves the lap surfaces' points on a cap outline onto the welded piece's own points (the
// piece's points may lie a hair off the plane, as far as the clip counts them on it, and the
// cap weld may have merged some), so that an exact weld joins them.
void snap_outline_to_piece(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces, vtkPolyData* piece,
                           const surfacic::ContourSet& cs, double tol) {
    const auto fixed = static_cast<std::size_t>(cs.fixed_idx);
    const auto u = static_cast<std::size_t>(cs.u_idx), v = static_cast<std::size_t>(cs.v_idx);
    const float plane = static_cast<float>(cs.plane_value);
    std::vector<std::pair<float, float>> outline;
    for (const auto& loop : cs.loops)
        for (const auto& p : loop.coords_2d) outline.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]));
    if (outline.empty() || !piece || tol <= 0.0) return;
    std::sort(outline.begin(), outline.end());

    // Piece points near the plane, bucketed on a (u, v) grid of cell tol: sorted by cell, each
    // cell's points in id order.
    struct Entry {
        long long cu, cv;
        vtkIdType id;
        bool operator<(const Entry& o) const { return std::tie(cu, cv, id) < std::tie(o.cu, o.cv, o.id); }
    };
    const double off_plane = std::max(tol, surfacic::on_plane_band(cs.plane_value));
    std::vector<Entry> grid;
    auto cell = [tol](double a) { return static_cast<long long>(std::floor(a / tol)); };
    for (vtkIdType i = 0; i < piece->GetNumberOfPoints(); ++i) {
        double p[3];
        piece->GetPoint(i, p);
        if (std::abs(p[fixed] - cs.plane_value) > off_plane) continue;
        grid.push_back({cell(p[u]), cell(p[v]), i});
    }
    std::sort(grid.begin(), grid.end());
    for (const auto& s : surfaces) {
        vtkPoints* pts = s ? s->GetPoints() : nullptr;
        if (!pts) continue;
        for (vtkIdType i = 0; i < pts->GetNumberOfPoints(); ++i) {
            double p[3];
            pts->GetPoint(i, p);
            if (static_cast<float>(p[fixed]) != plane ||
                !std::binary_search(outline.begin(), outline.end(),
                                    std::pair<float, float>{static_cast<float>(p[u]), static_cast<float>(p[v])}))
                continue;
            // Nearest in the plane, then nearest to it: of a point on the plane and one a hair
            // off it at the same place, the one on it.
            std::pair<double, double> best{tol * tol, 0.0};
            vtkIdType found = -1;
            const long long cu = cell(p[u]), cv = cell(p[v]);
            for (long long du = -1; du <= 1; ++du)
                for (long long dv = -1; dv <= 1; ++dv) {
                    const Entry first{cu + du, cv + dv, std::numeric_limits<vtkIdType>::min()};
                    for (auto it = std::lower_bound(grid.begin(), grid.end(), first);
                         it != grid.end() && it->cu == first.cu && it->cv == first.cv; ++it) {
                        double q[3];
                        piece->GetPoint(it->id, q);
                        const std::pair<double, double> d{
                            (q[u] - p[u]) * (q[u] - p[u]) + (q[v] - p[v]) * (q[v] - p[v]),
                            std::abs(q[fixed] - cs.plane_value)};
                        if (d.first > tol * tol) continue;
                        if (found < 0 || d < best) best = d, found = it->id;
                    }
                }
            if (found >= 0) {
                double q[3];
                piece->GetPoint(found, q);
                pts->SetPoint(i, q);
            }
        }
        pts->Modified();
    }
}

}  // namespace

namespace {

struct Bounds {
    double x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    bool meets(const Bounds& o, double tol) const {
        return x0 <= o.x1 + tol && o.x0 <= x1 + tol && y0 <= o.y1 + tol && o.y0 <= y1 + tol;
    }
};

Bounds bounds_of(const GEOSGeometry* g) {
    GEOSContextHandle_t ctx = geom::geos_context();
    Bounds b;
    if (!GEOSGeom_getXMin_r(ctx, g, &b.x0) || !GEOSGeom_getXMax_r(ctx, g, &b.x1) || !GEOSGeom_getYMin_r(ctx, g, &b.y0) ||
        !GEOSGeom_getYMax_r(ctx, g, &b.y1))
        return Bounds{-1e300, 1e300, -1e300, 1e300};  // unknown: meets everything
    return b;
}

// The polygons of the grooves whose bounds meet the lip's: far grooves (the other strips of a
// dense section) cannot cover it, and leaving them out keeps a face's cost linear.
std::vector<const GEOSGeometry*> grooves_near(const GEOSGeometry* lip_region, const std::vector<geom::GeosGeom>& grooves) {
    GEOSContextHandle_t ctx = geom::geos_context();
    std::vector<const GEOSGeometry*> near;
    if (geom::is_empty(lip_region)) return near;
    const Bounds lip = bounds_of(lip_region);
    for (const auto& g : grooves) {
        if (!g || geom::is_empty(g.get())) continue;
        const int n = GEOSGetNumGeometries_r(ctx, g.get());
        for (int i = 0; i < n; ++i) {
            const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, g.get(), i);
            if (part && !geom::is_empty(part) && bounds_of(part).meets(lip, 1e-6)) near.push_back(part);
        }
    }
    return near;
}

// The polygons of region whose bounds come within tol of near's, as one geometry; null when none.
geom::GeosGeom parts_near(const GEOSGeometry* region, const GEOSGeometry* near, double tol) {
    GEOSContextHandle_t ctx = geom::geos_context();
    const Bounds around = bounds_of(near);
    std::vector<GEOSGeometry*> kept;
    const int n = GEOSGetNumGeometries_r(ctx, region);
    for (int i = 0; i < n; ++i) {
        const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, region, i);
        if (part && !geom::is_empty(part) && bounds_of(part).meets(around, tol))
            kept.push_back(geom::geos_checked(GEOSGeom_clone_r(ctx, part), "clone").release());
    }
    if (kept.empty()) return {};
    if (n == 1 && kept.size() == 1) return geom::GeosGeom(kept.front());
    return geom::geos_checked(GEOSGeom_createCollection_r(ctx, GEOS_MULTIPOLYGON, kept.data(),
                                                         static_cast<unsigned>(kept.size())),
                              "section parts");
}

}  // namespace

geom::GeosGeom covered_lip(const GEOSGeometry* lip_region, const std::vector<geom::GeosGeom>& grooves,
                           const std::string& tag, const std::vector<std::string>& missing) {
    const geom::GeosGeom groove_union = geom::union_all(grooves_near(lip_region, grooves));
    const auto parts = components(lip_region);
    std::vector<const GEOSGeometry*> kept;
    std::ostringstream dropped;
    for (const auto& c : parts) {
        const double whole = geom::area_of(c.get());
        const double uncovered =
            groove_union ? geom::area_of(geom::difference(c.get(), groove_union.get()).get()) : whole;
        if (uncovered <= LIP_COVER_TOL_MM2) {
            kept.push_back(c.get());
        } else {
            dropped << " [" << whole << " mm2, " << uncovered << " mm2 uncovered]";
        }
    }
    std::ostringstream missing_text;
    for (const auto& m : missing) missing_text << " " << m;
    if (kept.size() < parts.size())
        logger().info("LapJoint[", tag, " lip pieces without groove opposite dropped:", dropped.str(),
                      missing.empty() ? "" : "; missing:", missing_text.str());
    if (kept.empty()) return {};
    if (!missing.empty()) logger().debug("LapJoint[", tag, " missing grooves had no effect on the kept lip:", missing_text.str());
    if (kept.size() == parts.size()) return geom::geos_checked(GEOSGeom_clone_r(geom::geos_context(), lip_region), "clone");
    return geom::union_all(kept);
}

namespace {

void log_lap_parameters(const CubeSpec& box_spec, const surfacic::CapResult& caps, const LapParams& p) {
    std::ostringstream with_neighbour;
    for (BoxFace face : planning::BOX_FACES)
        if (caps.polygons[face] && box_spec.has_neighbor(face)) with_neighbour << " " << face;
    logger().debug("LapJoint[", box_spec.name, "] d1 ", p.d1_mm, " width ", p.width_mm, " height ", p.height_mm,
                   " clearance ", p.clearance_mm, "; ", caps.face_count(), " cut face(s), with neighbour:",
                   with_neighbour.str());
}

// The faces with a cap, grooves first, so that a lip of this box across from a groove of its
// own never waits.
std::vector<BoxFace> faces_grooves_first(const surfacic::CapResult& caps) {
    std::vector<BoxFace> faces;
    for (BoxFace face : planning::BOX_FACES)
        if (caps.polygons[face] && !planning::is_positive(face)) faces.push_back(face);
    for (BoxFace face : planning::BOX_FACES)
        if (caps.polygons[face] && planning::is_positive(face)) faces.push_back(face);
    return faces;
}

// What every face of one part shares.
struct PartLapJob {
    const CubeSpec& box_spec;
    const surfacic::CapResult& caps;
    const LapParams& params;
    vtkPolyData* model;
    LapRegistry* registry;
    LapBudget& budget;
    bool usable;
    double groove_width;
    double total_depth;
};

// Where the model has material behind the face past the groove's full depth by a wall, and in
// front of it under the whole width of the lip (what the lip stands on), far enough inside for
// the lap (which keeps d1 from it, less half the play); null when none. Both boxes of the face
// find the same region.
geom::GeosGeom safe_section(vtkPolyData* model, const surfacic::ContourSet& cs, const LapParams& p,
                            double total_depth, const GEOSGeometry* cap_region, const std::string& tag) {
    const double inset = (p.d1_mm - p.clearance_mm / 2) / 2;
    geom::GeosGeom solid = solid_region(model, cs.fixed_idx, cs.plane_value, total_depth + GROOVE_WALL_MM, inset,
                                        cs.u_idx, cs.v_idx, tag);
    if (geom::is_empty(solid.get())) return {};
    const geom::GeosGeom footing =
        solid_region(model, cs.fixed_idx, cs.plane_value, -p.width_mm, inset, cs.u_idx, cs.v_idx, tag);
    if (geom::is_empty(footing.get())) return {};
    solid = geom::intersection(solid.get(), footing.get());
    if (geom::is_empty(solid.get()) || !cap_region || geom::is_empty(cap_region)) return solid;
    // Only the polygons near this part's cap shape its lap: the others (the rest of a dense
    // section) are left out, so a face costs as much as its own part.
    return parts_near(solid.get(), cap_region, total_depth);
}

// Whether the box is deep enough across the face for its side of the joint: a groove and a wall
// behind it; a lip's width of material under it, and under that the groove of the face across
// the box when this part has one there.
bool box_holds_joint(const PartLapJob& job, BoxFace face, const LapSurfaces& laps, const std::string& tag) {
    const double depth = job.box_spec.size[static_cast<std::size_t>(planning::face_axis(face))];
    const double groove = job.total_depth + GROOVE_WALL_MM;
    const bool male = planning::is_positive(face);
    const double needed = male ? job.params.width_mm + (laps.faces[planning::opposite(face)] ? groove : 0.0) : groove;
    if (depth >= needed) return true;
    logger().info("LapJoint[", tag, " box only ", depth, " mm deep across the face, ", needed,
                  " mm needed: face stays flat");
    return false;
}

// Where this face's lap would come too near a groove of one of the box's other negative faces:
// along each lower edge of the face, the stretches where the model's section on that face's
// plane lies within the groove's depth of this face, kept out to the depth of a groove there
// and its play plus a wall. Both boxes of the face find the same stretches. Null when none.
geom::GeosGeom near_other_grooves(vtkPolyData* model, const surfacic::ContourSet& cs, const CubeSpec& box,
                                  const LapParams& p, double total_depth, const std::string& tag) {
    const double margin = p.clearance_mm / 2 + GROOVE_WALL_MM;
    const double reach = total_depth + margin;
    const int a = cs.fixed_idx;
    std::vector<geom::GeosGeom> strips;
    double bounds[6];
    model->GetBounds(bounds);
    for (const bool along_u : {true, false}) {
        const int edge_axis = along_u ? cs.u_idx : cs.v_idx, other = along_u ? cs.v_idx : cs.u_idx;
        const double edge = box.center[std::size_t(edge_axis)] - box.size[std::size_t(edge_axis)] / 2;
        if (!(edge > bounds[2 * edge_axis] && edge < bounds[2 * edge_axis + 1])) continue;  // no face there
        // The other face's section, in (this face's fixed axis, the axis along the edge).
        const geom::GeosGeom section = outer_section_region(model, edge_axis, edge, a, other, tag);
        if (geom::is_empty(section.get())) continue;
        const Bounds all = bounds_of(section.get());
        const geom::GeosGeom slab =
            geom::make_rectangle(cs.plane_value - margin, cs.plane_value + reach, all.y0 - 1.0, all.y1 + 1.0);
        const geom::GeosGeom near = geom::intersection(section.get(), slab.get());
        for (const auto& part : geom::polygon_parts(near.get())) {
            const Bounds b = bounds_of(part.get());
            const double lo = b.y0 - margin, hi = b.y1 + margin;
            strips.push_back(along_u ? geom::make_rectangle(edge - STRIP_PAD_MM, edge + reach, lo, hi)
                                     : geom::make_rectangle(lo, hi, edge - STRIP_PAD_MM, edge + reach));
        }
    }
    std::vector<const GEOSGeometry*> raw;
    for (const auto& s : strips) raw.push_back(s.get());
    return geom::union_all(raw);
}

struct OppositeGrooves {
    std::vector<geom::GeosGeom> grooves;
    std::vector<std::string> missing;  // "partner:face (reason)" of each partner without a groove
};

// Waits for the verdict of the face across from a lip face on every partner box.
OppositeGrooves wait_opposite_grooves(LapRegistry& registry, const CubeSpec& box_spec, BoxFace face) {
    OppositeGrooves out;
    const BoxFace opposite = planning::opposite(face);
    for (const auto& partner : box_spec.partners_of(face)) {
        const FaceVerdict v = registry.wait_face(partner, opposite, LAP_WAIT_TIMEOUT_S);
        geom::GeosGeom region = v.built ? v.region_geometry() : geom::GeosGeom();
        if (v.built && !geom::is_empty(region.get()))
            out.grooves.push_back(std::move(region));
        else
            out.missing.push_back(partner + ":" + std::string(planning::face_name(opposite)) + " (" + v.reason + ")");
    }
    return out;
}

std::string comma_list(const std::vector<std::string>& items) {
    std::string list;
    for (const auto& m : items) list += (list.empty() ? "" : ", ") + m;
    return list;
}

// The lip or groove of one face added to laps, its verdict set; returns early, the face left
// flat, wherever none can be made.
void lap_one_face(const PartLapJob& job, BoxFace face, const std::string& tag, VerdictGuard& verdict,
                  LapSurfaces& laps) {
    if (!job.caps.contours[face]) {
        logger().warning("LapJoint[", tag, " cap from the fallback path: no lap joint");
        return;
    }
    if (!job.box_spec.has_neighbor(face) || !job.usable) return;
    if (!box_holds_joint(job, face, laps, tag)) {
        verdict.reason = "box too thin for the joint, flat face";
        return;
    }
    if (!job.model) {
        logger().warning("LapJoint[", tag, " no model to cut sections from");
        return;
    }
    const surfacic::ContourSet& cs = *job.caps.contours[face];
    const geom::GeosGeom cap_region = cap_region_from_cs(cs, tag);
    const geom::GeosGeom safe = safe_section(job.model, cs, job.params, job.total_depth, cap_region.get(), tag);
    if (!safe || geom::is_empty(safe.get())) return;

    const geom::GeosGeom keep_out = near_other_grooves(job.model, cs, job.box_spec, job.params, job.total_depth, tag);
    auto curves = build_lap_curves(cs, job.box_spec, job.params, safe.get(), cap_region.get(), job.box_spec.name,
                                   keep_out.get());
    if (!curves) return;
    const bool male = planning::is_positive(face);
    geom::GeosGeom lap_region = male ? std::move(curves->cm) : std::move(curves->cf);
    if (geom::is_empty(lap_region.get())) return;

    if (male && job.registry) {
        const OppositeGrooves opposite = wait_opposite_grooves(*job.registry, job.box_spec, face);
        lap_region = covered_lip(lap_region.get(), opposite.grooves, tag, opposite.missing);
        if (!lap_region) {
            logger().info("LapJoint[", tag, " no groove opposite: face stays flat");
            verdict.reason = "groove opposite missing: " + comma_list(opposite.missing);
            return;
        }
    }

    std::optional<std::vector<vtkSmartPointer<vtkPolyData>>> built;
    try {
        built = build_lap_face(cs, lap_region.get(), male, job.params.height_mm, tag, job.groove_width, &job.budget);
    } catch (const LapBudgetExceeded& e) {
        logger().warning("LapJoint[", tag, " over the box's memory budget, flat cap kept: ", e.what());
        verdict.reason = "over the box's memory budget, flat face";
        return;
    } catch (const std::exception& e) {
        logger().warning("LapJoint[", tag, " surfaces failed: ", e.what());
    }
    if (!built) {
        verdict.reason = "construction impossible, flat face";
        return;
    }
    laps.face_surfaces.emplace_back(laps.surfaces.size(), &cs);
    for (auto& s : *built) laps.surfaces.push_back(std::move(s));
    laps.faces[face] = true;
    verdict.built = true;
    if (male) {
        verdict.reason = "lip";
        ++laps.lips;
    } else {
        verdict.reason = "groove";
        verdict.region = std::move(lap_region);
    }
}

// The caps of the faces that got no lap.
surfacic::CapResult flat_caps(const surfacic::CapResult& caps, const planning::PerFace<bool>& lap_faces) {
    surfacic::CapResult flat;
    for (BoxFace face : planning::BOX_FACES) {
        if (lap_faces[face]) continue;
        if (caps.polygons[face]) flat.polygons[face] = caps.polygons[face].clone();
        flat.contours[face] = caps.contours[face];
    }
    return flat;
}

// The part with its flat caps welded (merge says how), then copies of the lap surfaces snapped
// onto its cut outlines and welded exactly.
vtkSmartPointer<vtkPolyData> assemble(vtkPolyData* part, const CubeSpec& box_spec, const surfacic::CapResult& flat,
                                      const LapSurfaces& laps, const std::optional<geom::Rgb>& cap_color,
                                      surfacic::PieceMerge merge) {
    surfacic::TenonParams tp;
    tp.mode = core::JointMode::None;
    tp.tenon_color = cap_color;
    tp.piece_merge = merge;
    tp.normals = laps.surfaces.empty();  // the lap surfaces' weld gives them
    const double tol_fraction = 1e-5;
    auto assembled = surfacic::apply_tenons_to_part(part, box_spec, nullptr, flat, tp);
    vtkSmartPointer<vtkPolyData> piece = assembled.piece ? assembled.piece : vtkSmartPointer<vtkPolyData>(part);
    if (laps.surfaces.empty()) return piece;
    std::vector<vtkSmartPointer<vtkPolyData>> copies;
    for (const auto& s : laps.surfaces) {
        auto c = vtkSmartPointer<vtkPolyData>::New();
        c->DeepCopy(s);
        copies.push_back(c);
    }
    const auto& face_surfaces = laps.face_surfaces;
    const double tol = tol_fraction * surfacic::polydata_diagonal(piece);
    for (std::size_t k = 0; k < face_surfaces.size(); ++k) {
        const std::size_t end = k + 1 < face_surfaces.size() ? face_surfaces[k + 1].first : copies.size();
        const std::vector<vtkSmartPointer<vtkPolyData>> own(copies.begin() + static_cast<long>(face_surfaces[k].first),
                                                            copies.begin() + static_cast<long>(end));
        snap_outline_to_piece(own, piece, *face_surfaces[k].second, tol);
    }
    vtkSmartPointer<vtkPolyData> welded = surfacic::weld_to_piece(piece, copies, cap_color, 0.0);
    // A weld that kept the piece leaves it the normals the flat caps' weld would have given.
    if (welded == piece && piece != part) piece->GetCellData()->SetNormals(geom::winding_normals(piece));
    return welded;
}

// Flat caps are welded first as every cap is, the piece's own points kept apart (a plain merge
// within a tolerance would fold a sliver of the model a hair off the plane onto the cap); then
// the lap surfaces, which share their points exactly with each other and with the cut outline
// (a merge within a tolerance would collapse the dense points of their offset curves). When
// that leaves the piece open, the plain merge is tried.
vtkSmartPointer<vtkPolyData> assembled_piece(vtkPolyData* part, const CubeSpec& box_spec,
                                             const surfacic::CapResult& flat, const LapSurfaces& laps,
                                             const std::optional<geom::Rgb>& cap_color) {
    vtkSmartPointer<vtkPolyData> piece = assemble(part, box_spec, flat, laps, cap_color,
                                                  laps.surfaces.empty() ? surfacic::PieceMerge::Auto
                                                                        : surfacic::PieceMerge::KeepApart);
    if (!laps.surfaces.empty() && !surfacic::is_closed_manifold(piece)) {
        auto plain = assemble(part, box_spec, flat, laps, cap_color, surfacic::PieceMerge::Plain);
        if (surfacic::is_closed_manifold(plain)) piece = plain;
    }
    return piece;
}

}  // namespace

namespace {

// The lap faces of a part among faces (grooves or lips), each verdict given.
void lap_faces(vtkPolyData* /*part*/, const CubeSpec& box_spec, const surfacic::CapResult& caps, const LapParams& p,
               vtkPolyData* model, LapRegistry* registry, LapBudget* budget, bool lips, LapSurfaces& laps) {
    const std::string& box = box_spec.name;
    const double groove_width = p.width_mm + p.clearance_mm;
    const double total_depth = groove_depth(p.height_mm, groove_width);
    LapBudget own;
    const PartLapJob job{box_spec, caps, p, model, registry, budget ? *budget : own, p.usable(), groove_width, total_depth};
    for (BoxFace face : faces_grooves_first(caps)) {
        if (planning::is_positive(face) != lips) continue;
        const std::string tag = box + "] " + std::string(planning::face_name(face));
        VerdictGuard verdict(registry, box, face);
        try {
            lap_one_face(job, face, tag, verdict, laps);
        } catch (const std::exception& e) {
            // The face keeps its flat cap; the other faces go on.
            logger().warning("LapJoint[", tag, " failed, flat cap kept: ", e.what());
        }
    }
}

}  // namespace

LapSurfaces lap_grooves(vtkPolyData* part, const CubeSpec& box_spec, const surfacic::CapResult& caps, const LapParams& p,
                        vtkPolyData* model, LapRegistry* registry, LapBudget* budget) {
    log_lap_parameters(box_spec, caps, p);
    // Parameters a project file may carry but no lip can be made of: every face stays flat.
    if (!p.usable())
        logger().warning("LapJoint[", box_spec.name, "] unusable lap parameters (d1 ", p.d1_mm, ", width ", p.width_mm,
                         ", height ", p.height_mm, ", clearance ", p.clearance_mm, "): flat caps");
    LapSurfaces laps;
    lap_faces(part, box_spec, caps, p, model, registry, budget, false, laps);
    return laps;
}

LapResult lap_lips(vtkPolyData* part, const CubeSpec& box_spec, const surfacic::CapResult& caps, const LapParams& p,
                   const std::optional<geom::Rgb>& cap_color, vtkPolyData* model, LapRegistry* registry,
                   LapSurfaces laps, LapBudget* budget) {
    lap_faces(part, box_spec, caps, p, model, registry, budget, true, laps);
    const surfacic::CapResult flat = flat_caps(caps, laps.faces);
    const auto lap_face_count = std::count(laps.faces.begin(), laps.faces.end(), true);
    logger().info("LapJoint[", box_spec.name, "] ", lap_face_count, " lap face(s), ", flat.face_count(),
                  " flat face(s), ", laps.surfaces.size(), " lap surface(s)");
    LapResult result;
    result.piece = assembled_piece(part, box_spec, flat, laps, cap_color);
    result.lips = laps.lips;
    // Each face's stepped surfaces against its plane: what they add to or take from the flat cap.
    for (std::size_t k = 0; k < laps.face_surfaces.size(); ++k) {
        const std::size_t end =
            k + 1 < laps.face_surfaces.size() ? laps.face_surfaces[k + 1].first : laps.surfaces.size();
        const surfacic::ContourSet& cs = *laps.face_surfaces[k].second;
        for (std::size_t i = laps.face_surfaces[k].first; i < end; ++i) {
            result.volume_change += cutkit::volume_against_plane(laps.surfaces[i], cs.fixed_idx, cs.plane_value);
            result.zones.push_back(surfacic::bounds_of(laps.surfaces[i]));
        }
    }
    return result;
}

LapResult apply_lap_to_part(vtkPolyData* part, const CubeSpec& box_spec, const surfacic::CapResult& caps,
                            const LapParams& p, const std::optional<geom::Rgb>& cap_color, vtkPolyData* model,
                            LapRegistry* registry, LapBudget* budget) {
    return lap_lips(part, box_spec, caps, p, cap_color, model, registry,
                    lap_grooves(part, box_spec, caps, p, model, registry, budget), budget);
}

}  // namespace morcela::lap_joint
