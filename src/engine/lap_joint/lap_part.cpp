#include "lap_joint/lap_part.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "lap_joint/lap_registry.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/tenons.hpp"

#include <cmath>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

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
// piece's cut points may lie a hair off the plane, and the cap weld may have merged some), so
// that an exact weld joins them.
void snap_outline_to_piece(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces, vtkPolyData* piece,
                           const surfacic::ContourSet& cs, double tol) {
    const auto fixed = static_cast<std::size_t>(cs.fixed_idx);
    const auto u = static_cast<std::size_t>(cs.u_idx), v = static_cast<std::size_t>(cs.v_idx);
    const float plane = static_cast<float>(cs.plane_value);
    std::set<std::pair<float, float>> outline;
    for (const auto& loop : cs.loops)
        for (const auto& p : loop.coords_2d) outline.insert({static_cast<float>(p[0]), static_cast<float>(p[1])});
    if (outline.empty() || !piece || tol <= 0.0) return;

    // Piece points near the plane, bucketed on a (u, v) grid of cell tol.
    std::map<std::pair<long long, long long>, std::vector<vtkIdType>> grid;
    auto cell = [tol](double a) { return static_cast<long long>(std::floor(a / tol)); };
    for (vtkIdType i = 0; i < piece->GetNumberOfPoints(); ++i) {
        double p[3];
        piece->GetPoint(i, p);
        if (std::abs(p[fixed] - cs.plane_value) > tol) continue;
        grid[{cell(p[u]), cell(p[v])}].push_back(i);
    }
    for (const auto& s : surfaces) {
        vtkPoints* pts = s ? s->GetPoints() : nullptr;
        if (!pts) continue;
        for (vtkIdType i = 0; i < pts->GetNumberOfPoints(); ++i) {
            double p[3];
            pts->GetPoint(i, p);
            if (static_cast<float>(p[fixed]) != plane ||
                !outline.count({static_cast<float>(p[u]), static_cast<float>(p[v])}))
                continue;
            double best = tol * tol;
            vtkIdType found = -1;
            const long long cu = cell(p[u]), cv = cell(p[v]);
            for (long long du = -1; du <= 1; ++du)
                for (long long dv = -1; dv <= 1; ++dv) {
                    auto it = grid.find({cu + du, cv + dv});
                    if (it == grid.end()) continue;
                    for (vtkIdType id : it->second) {
                        double q[3];
                        piece->GetPoint(id, q);
                        const double d = (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                         (q[2] - p[2]) * (q[2] - p[2]);
                        if (d <= best) best = d, found = id;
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

geom::GeosGeom covered_lip(const GEOSGeometry* lip_region, const std::vector<geom::GeosGeom>& grooves,
                           const std::string& tag, const std::vector<std::string>& missing) {
    std::vector<const GEOSGeometry*> raw;
    for (const auto& g : grooves) raw.push_back(g.get());
    const geom::GeosGeom groove_union = geom::union_all(raw);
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

LapResult apply_lap_to_part(vtkPolyData* part, const CubeSpec& box_spec, const surfacic::CapResult& caps,
                            const LapParams& p, const std::optional<geom::Rgb>& cap_color, vtkPolyData* model,
                            LapRegistry* registry) {
    const std::string& box = box_spec.name;
    const double height = p.height_mm;
    const double groove_width = p.width_mm + p.clearance_mm;
    const double total_depth = FEMALE_DEPTH_FACTOR * height + female_extra_depth(groove_width);
    {
        std::ostringstream with_neighbour;
        for (BoxFace face : planning::BOX_FACES)
            if (caps.polygons[face] && box_spec.has_neighbor(face)) with_neighbour << " " << face;
        logger().debug("LapJoint[", box, "] d1 ", p.d1_mm, " width ", p.width_mm, " height ", height, " clearance ",
                       p.clearance_mm, "; ", caps.face_count(), " cut face(s), with neighbour:", with_neighbour.str());
    }

    // Parameters a project file may carry but no lip can be made of: every face stays flat.
    const bool usable = p.usable();
    if (!usable)
        logger().warning("LapJoint[", box, "] unusable lap parameters (d1 ", p.d1_mm, ", width ", p.width_mm,
                         ", height ", height, ", clearance ", p.clearance_mm, "): flat caps");

    // Grooves first, so that a lip of this box across from a groove of its own never waits.
    std::vector<BoxFace> faces;
    for (BoxFace face : planning::BOX_FACES)
        if (caps.polygons[face] && !planning::is_positive(face)) faces.push_back(face);
    for (BoxFace face : planning::BOX_FACES)
        if (caps.polygons[face] && planning::is_positive(face)) faces.push_back(face);

    LapResult result;
    std::vector<vtkSmartPointer<vtkPolyData>> surfaces;
    std::vector<std::pair<std::size_t, const surfacic::ContourSet*>> face_surfaces;  // first surface, contour
    planning::PerFace<bool> lap_faces{};
    for (BoxFace face : faces) {
        const std::string tag = box + "] " + std::string(planning::face_name(face));
        VerdictGuard verdict(registry, box, face);
        try {
            if (!caps.contours[face]) {
                logger().warning("LapJoint[", tag, " cap from the fallback path: no lap joint");
                continue;
            }
            if (!box_spec.has_neighbor(face) || !usable) continue;
            if (!model) {
                logger().warning("LapJoint[", tag, " no model to cut sections from");
                continue;
            }
            const surfacic::ContourSet& cs = *caps.contours[face];
            const geom::GeosGeom s_plane =
                outer_section_region(model, cs.fixed_idx, cs.plane_value, cs.u_idx, cs.v_idx, tag);
            const geom::GeosGeom s_deep =
                outer_section_region(model, cs.fixed_idx, cs.plane_value + total_depth, cs.u_idx, cs.v_idx, tag);
            if (geom::is_empty(s_plane.get()) || geom::is_empty(s_deep.get())) continue;
            const geom::GeosGeom safe = geom::intersection(s_plane.get(), s_deep.get());
            if (geom::is_empty(safe.get())) continue;

            const geom::GeosGeom cap_region = cap_region_from_cs(cs, tag);
            auto curves = build_lap_curves(cs, box_spec, p, safe.get(), cap_region.get(), box);
            if (!curves) continue;
            const bool male = planning::is_positive(face);
            geom::GeosGeom lap_region = male ? std::move(curves->cm) : std::move(curves->cf);
            if (geom::is_empty(lap_region.get())) continue;

            if (male && registry) {
                std::vector<geom::GeosGeom> grooves;
                std::vector<std::string> missing;
                const BoxFace opposite = planning::opposite(face);
                for (const auto& partner : box_spec.partners_of(face)) {
                    const FaceVerdict v = registry->wait_face(partner, opposite, LAP_WAIT_TIMEOUT_S);
                    geom::GeosGeom region = v.built ? v.region_geometry() : geom::GeosGeom();
                    if (v.built && !geom::is_empty(region.get()))
                        grooves.push_back(std::move(region));
                    else
                        missing.push_back(partner + ":" + std::string(planning::face_name(opposite)) + " (" +
                                          v.reason + ")");
                }
                lap_region = covered_lip(lap_region.get(), grooves, tag, missing);
                if (!lap_region) {
                    logger().info("LapJoint[", tag, " no groove opposite: face stays flat");
                    std::string list;
                    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
                    verdict.reason = "groove opposite missing: " + list;
                    continue;
                }
            }

            std::optional<std::vector<vtkSmartPointer<vtkPolyData>>> built;
            try {
                built = build_lap_face(cs, lap_region.get(), male, height, tag, groove_width);
            } catch (const std::exception& e) {
                logger().warning("LapJoint[", tag, " surfaces failed: ", e.what());
            }
            if (!built) {
                verdict.reason = "construction impossible, flat face";
                continue;
            }
            face_surfaces.emplace_back(surfaces.size(), &cs);
            for (auto& s : *built) surfaces.push_back(std::move(s));
            lap_faces[face] = true;
            verdict.built = true;
            if (male) {
                verdict.reason = "lip";
                ++result.lips;
            } else {
                verdict.reason = "groove";
                verdict.region = std::move(lap_region);
            }
        } catch (const std::exception& e) {
            // The face keeps its flat cap; the other faces go on.
            logger().warning("LapJoint[", tag, " failed, flat cap kept: ", e.what());
        }
    }

    surfacic::CapResult flat;
    for (BoxFace face : planning::BOX_FACES) {
        if (lap_faces[face]) continue;
        if (caps.polygons[face]) flat.polygons[face] = caps.polygons[face].clone();
        flat.contours[face] = caps.contours[face];
    }
    const auto lap_face_count = std::count(lap_faces.begin(), lap_faces.end(), true);
    logger().info("LapJoint[", box, "] ", lap_face_count, " lap face(s), ", flat.face_count(), " flat face(s), ",
                  surfaces.size(), " lap surface(s)");

    surfacic::TenonParams tp;
    tp.mode = surfacic::JointMode::None;
    tp.tenon_color = cap_color;
    const double tol_fraction = 1e-5;
    auto assemble = [&](surfacic::PieceMerge merge) {
        tp.piece_merge = merge;
        auto assembled = surfacic::apply_tenons_to_part(part, box_spec, nullptr, flat, tp);
        vtkSmartPointer<vtkPolyData> piece = assembled.piece ? assembled.piece : vtkSmartPointer<vtkPolyData>(part);
        if (surfaces.empty()) return piece;
        std::vector<vtkSmartPointer<vtkPolyData>> copies;
        for (const auto& s : surfaces) {
            auto c = vtkSmartPointer<vtkPolyData>::New();
            c->DeepCopy(s);
            copies.push_back(c);
        }
        const double tol = tol_fraction * surfacic::polydata_diagonal(piece);
        for (std::size_t k = 0; k < face_surfaces.size(); ++k) {
            const std::size_t end = k + 1 < face_surfaces.size() ? face_surfaces[k + 1].first : copies.size();
            const std::vector<vtkSmartPointer<vtkPolyData>> own(copies.begin() + static_cast<long>(face_surfaces[k].first),
                                                                copies.begin() + static_cast<long>(end));
            snap_outline_to_piece(own, piece, *face_surfaces[k].second, tol);
        }
        return surfacic::weld_to_piece(piece, copies, cap_color, 0.0);
    };
    // Flat caps are welded first as every cap is; then the lap surfaces, which share their points
    // exactly with each other and with the cut outline (a merge within a tolerance would collapse
    // the dense points of their offset curves). When that leaves the piece open, the caps' weld
    // keeps the piece's own points apart.
    vtkSmartPointer<vtkPolyData> piece =
        assemble(surfaces.empty() ? surfacic::PieceMerge::Auto : surfacic::PieceMerge::Plain);
    if (!surfaces.empty() && !surfacic::is_closed_manifold(piece)) {
        auto careful = assemble(surfacic::PieceMerge::KeepApart);
        if (surfacic::is_closed_manifold(careful)) piece = careful;
    }
    result.piece = piece;
    return result;
}

}  // namespace morcela::lap_joint
