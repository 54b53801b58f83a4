#include "lap_joint/lap_part.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "lap_joint/lap_registry.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/box_record.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/tenons.hpp"

#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_part"); }

using json = nlohmann::ordered_json;

// Publishes the face's verdict when its turn ends, whatever ends it.
class VerdictGuard {
public:
    VerdictGuard(LapRegistry* registry, std::string box, std::string face)
        : registry_(registry), box_(std::move(box)), face_(std::move(face)) {}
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
    std::string face_;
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

LapResult apply_lap_to_part(vtkPolyData* part, const json& cube_data, const surfacic::CapResult& caps,
                            const LapParams* params, const std::optional<geom::Rgb>& cap_color, vtkPolyData* model,
                            LapRegistry* registry) {
    const std::string box = surfacic::box_name(cube_data);
    const LapParams p = params ? *params : LapParams{};
    const double height = lap_param(&p, "height");
    const double groove_width = lap_param(&p, "width") + lap_param(&p, "clearance");
    const double total_depth = FEMALE_DEPTH_FACTOR * height + female_extra_depth(groove_width);
    {
        std::ostringstream with_neighbour;
        for (const auto& [face, polygon] : caps.polygons)
            if (surfacic::has_neighbor(cube_data, face)) with_neighbour << " " << face;
        logger().debug("LapJoint[", box, "] d1 ", lap_param(&p, "d1"), " width ", lap_param(&p, "width"), " height ",
                       height, " clearance ", lap_param(&p, "clearance"), "; ", caps.polygons.size(),
                       " cut face(s), with neighbour:", with_neighbour.str());
    }

    // Parameters a project file may carry but no lip can be made of: every face stays flat.
    const bool usable = height > 0.0 && lap_param(&p, "width") > 0.0 && lap_param(&p, "d1") >= 0.0 &&
                        lap_param(&p, "clearance") >= 0.0;
    if (!usable)
        logger().warning("LapJoint[", box, "] unusable lap parameters (d1 ", lap_param(&p, "d1"), ", width ",
                         lap_param(&p, "width"), ", height ", height, ", clearance ", lap_param(&p, "clearance"),
                         "): flat caps");

    std::vector<std::string> faces;
    for (const auto& [face, polygon] : caps.polygons)
        if (face.rfind("negative", 0) == 0) faces.push_back(face);
    for (const auto& [face, polygon] : caps.polygons)
        if (face.rfind("negative", 0) != 0) faces.push_back(face);

    LapResult result;
    std::vector<vtkSmartPointer<vtkPolyData>> surfaces;
    std::vector<std::pair<std::size_t, const surfacic::ContourSet*>> face_surfaces;  // first surface, contour
    std::set<std::string> lap_faces;
    for (const auto& face : faces) {
        const std::string tag = box + "] " + face;
        VerdictGuard verdict(registry, box, face);
        try {
            auto cs_it = caps.contours.find(face);
            if (cs_it == caps.contours.end()) {
                logger().warning("LapJoint[", tag, " cap from the fallback path: no lap joint");
                continue;
            }
            if (!surfacic::has_neighbor(cube_data, face) || !usable) continue;
            if (!model) {
                logger().warning("LapJoint[", tag, " no model to cut sections from");
                continue;
            }
            const surfacic::ContourSet& cs = cs_it->second;
            const geom::GeosGeom s_plane =
                outer_section_region(model, cs.fixed_idx, cs.plane_value, cs.u_idx, cs.v_idx, tag);
            const geom::GeosGeom s_deep =
                outer_section_region(model, cs.fixed_idx, cs.plane_value + total_depth, cs.u_idx, cs.v_idx, tag);
            if (geom::is_empty(s_plane.get()) || geom::is_empty(s_deep.get())) continue;
            const geom::GeosGeom safe = geom::intersection(s_plane.get(), s_deep.get());
            if (geom::is_empty(safe.get())) continue;

            const geom::GeosGeom cap_region = cap_region_from_cs(cs, tag);
            auto curves = build_lap_curves(cs, cube_data, &p, safe.get(), cap_region.get(), box);
            if (!curves) continue;
            const bool male = face.rfind("positive", 0) == 0;
            geom::GeosGeom lap_region = male ? std::move(curves->cm) : std::move(curves->cf);
            if (geom::is_empty(lap_region.get())) continue;

            if (male && registry) {
                std::vector<geom::GeosGeom> grooves;
                std::vector<std::string> missing;
                const std::string opposite = opposite_face(face);
                for (const auto& partner : partners_of(cube_data, face)) {
                    const FaceVerdict v = registry->wait_face(partner, opposite, LAP_WAIT_TIMEOUT_S);
                    geom::GeosGeom region = v.built ? v.region_geometry() : geom::GeosGeom();
                    if (v.built && !geom::is_empty(region.get()))
                        grooves.push_back(std::move(region));
                    else
                        missing.push_back(partner + ":" + opposite + " (" + v.reason + ")");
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
            lap_faces.insert(face);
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
    for (const auto& [face, polygon] : caps.polygons)
        if (!lap_faces.count(face)) flat.polygons.emplace(face, polygon.clone());
    for (const auto& [face, cs] : caps.contours)
        if (!lap_faces.count(face)) flat.contours.emplace(face, cs);
    logger().info("LapJoint[", box, "] ", lap_faces.size(), " lap face(s), ", flat.polygons.size(),
                  " flat face(s), ", surfaces.size(), " lap surface(s)");

    surfacic::TenonParams tp;
    tp.tenon_mode = "none";
    tp.tenon_color = cap_color;
    const double tol_fraction = 1e-5;
    auto assemble = [&](surfacic::PieceMerge merge) {
        tp.piece_merge = merge;
        auto assembled = surfacic::apply_tenons_to_part(part, cube_data, nullptr, flat, tp);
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
