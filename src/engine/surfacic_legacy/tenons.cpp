/*
 * Closes the open cross-sections of one clipped piece and gives them their joints. For a face with
 * a cap region it places scaled copies of the template, keeps the half on one side of the face
 * plane, cuts that half's footprint out of the region, triangulates the rest and moves the cap
 * points onto the piece's own. The halves and caps gather in one list, which is appended to the
 * piece and welded in a single pass at the end. Holes must be cut before the triangulation, and
 * points moved before the weld, whose tolerance can be finer than the rounding of the cap points.
 */
#include "surfacic_legacy/tenons.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/cap_triangulation.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"

#include <vtkAppendPolyData.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPoints.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace morcela::surfacic_legacy {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.tenons"); }

using geom::GeosGeom;

std::string text_of(const Xyz& p) {
    std::ostringstream s;
    s << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    return s.str();
}

// Scans the points up to the first NaN or infinite coordinate, so a single bad point rejects the
// mesh. A mesh made of lines alone fails too, since polygons are what is counted.
bool usable(vtkPolyData* mesh) {
    if (!mesh || !mesh->GetPoints() || mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfPolys() == 0) return false;
    double p[3];
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
        mesh->GetPoints()->GetPoint(i, p);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    }
    return true;
}

// The positive face of the face's axis: its template rotation serves both faces of a joint.
BoxFace axis_face(BoxFace face) { return planning::is_positive(face) ? face : planning::opposite(face); }

// One half of a placed template: the geometry to add, and its footprint on the face plane.
struct Half {
    // Both members stay null when the template could not be placed or the clip left nothing
    // usable, so test them before use.
    vtkSmartPointer<vtkPolyData> mesh;
    GeosGeom footprint;
};

Half make_half(vtkPolyData* tenon_template, const Xyz& position, BoxFace face, double plane, double across,
               double along, bool outward) {
    Half out;
    vtkSmartPointer<vtkPolyData> placed =
        surfacic::detail::transform_tenon(tenon_template, position, axis_face(face), across, along);
    if (!usable(placed)) {
        logger().warning("[tenons] _transform_tenon: invalid output (NaN/empty) at ", text_of(position));
        return out;
    }
    vtkSmartPointer<vtkPolyData> half = surfacic::detail::clip_half(placed, face, plane, outward);
    if (!usable(half)) return out;
    out.footprint = surfacic::detail::get_exact_footprint(half, face, plane);
    // The frame is that of the real face, not of axis_face, which serves the placement alone; the
    // two differ on a negative face.
    out.mesh = surfacic::detail::orient_pd_normals(half, surfacic::face_frame(face).outward_normal());
    return out;
}

// Where joints may stand on a cap: the region itself, or, when its sections cross one another
// (sheets of the model crossing), their union less the overlaps, so a footprint lies in one
// section only.
GeosGeom placement_region(const GEOSGeometry* region) {
    // A valid region is cloned because the result is owned by the caller while region is only
    // borrowed.
    if (geom::is_valid(region)) return GeosGeom(GEOSGeom_clone_r(geom::geos_context(), region));
    const std::vector<GeosGeom> parts = geom::polygon_parts(region);
    std::vector<const GEOSGeometry*> all, overlaps_raw;
    std::vector<GeosGeom> overlaps;
    for (const auto& p : parts) all.push_back(p.get());
    // Takes each unordered pair once. GEOS answers 1 for true and 2 for an error, so a pair whose
    // test fails counts as not overlapping.
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j = i + 1; j < parts.size(); ++j)
            if (GEOSIntersects_r(geom::geos_context(), all[i], all[j]) == 1)
                overlaps.push_back(geom::intersection(all[i], all[j]));
    GeosGeom whole = geom::union_all(all);
    if (overlaps.empty()) return whole;
    for (const auto& o : overlaps) overlaps_raw.push_back(o.get());
    // For example, sections spanning 0 to 10 and 8 to 18 give a union of 0 to 18; less the overlap
    // of 8 to 10, joints may stand on 0 to 8 and on 10 to 18.
    return geom::difference(whole.get(), geom::union_all(overlaps_raw).get());
}

// The cap region with one hole cut and repaired; the region itself when the cut fails. The
// polygons of a region cut one by one stay apart (they may touch).
GeosGeom cut_hole(const GEOSGeometry* cap, const GEOSGeometry* hole, int number, bool male) {
    try {
        std::vector<GeosGeom> parts = geom::polygon_parts(cap);
        std::vector<GEOSGeometry*> cut_parts;
        for (const GeosGeom& part : parts) {
            GeosGeom cut = geom::difference(part.get(), hole);
            // A zero-width buffer rebuilds the polygon and mends self-touching rings left by the
            // difference. If it gives nothing, the raw cut is used.
            GeosGeom fixed = geom::buffer(cut.get(), 0.0, 8);
            for (GeosGeom& piece : geom::polygon_parts((fixed ? fixed : cut).get())) cut_parts.push_back(piece.release());
        }
        // The collection takes ownership of the polygons handed to it, which is why they were
        // released from their GeosGeom above; otherwise they would be freed twice.
        return GeosGeom(GEOSGeom_createCollection_r(geom::geos_context(), GEOS_MULTIPOLYGON, cut_parts.data(),
                                                    static_cast<unsigned>(cut_parts.size())));
    } catch (const std::exception&) {
        logger().warning(male ? "tenons: male hole subtraction failed (tenon " : "tenons: hole subtraction failed (tenon ",
                         number, ")");
        return GeosGeom(GEOSGeom_clone_r(geom::geos_context(), cap));
    }
}

// Cap points may be stored as floats: a rounded value compares within this.
constexpr double kFloatSlack = 1e-4;
// A cap point is the piece point nearest to it within this (mm, on either axis of the face).
constexpr double kNodeReach = 0.001;

// The piece's own points on a face plane, by their (u, v) rounded as the cap nodes are.
using ExactNodes = std::unordered_map<Uv, std::vector<Xyz>, surfacic::detail::UvHash>;

// A null piece gives an empty map, and the cap points then fall back on the box sides. Several
// points can share one rounded key, so a key holds a list.
ExactNodes exact_nodes(vtkPolyData* part, const surfacic::FaceFrame& f, double plane) {
    ExactNodes out;
    if (!part || !part->GetPoints()) return out;
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx),
               w = static_cast<std::size_t>(f.fixed_idx);
    Xyz p;
    for (vtkIdType i = 0; i < part->GetNumberOfPoints(); ++i) {
        part->GetPoints()->GetPoint(i, p.data());
        // Points off the plane are left out, or a cap point could be pulled to a piece point with
        // the same u and v but at another depth.
        if (std::abs(p[w] - plane) > CAP_SEGMENT_PLANE_TOL) continue;
        out[Uv{detail::round3(p[u]), detail::round3(p[v])}].push_back(p);
    }
    return out;
}

// Cap points moved onto the nearest piece point within the node grid (the caps carry the
// piece's own coordinates where they can; sheets a hair apart keep theirs), and from the
// rounded face rectangle onto the box's own sides: the rounding (up to 0.0007 mm) exceeds
// the weld tolerance on pieces under about 70 mm.
void snap_to_exact(vtkPolyData* cap, const ExactNodes& nodes, const surfacic::FaceFrame& f,
                   const planning::CubeSpec& box) {
    if (!cap->GetPoints()) return;
    const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx);
    // The order matters: the first two entries are u sides and the last two v sides, as the k < 2
    // test below expects.
    const std::array<double, 4> sides = {box.center[u] - box.size[u] / 2.0, box.center[u] + box.size[u] / 2.0,
                                         box.center[v] - box.size[v] / 2.0, box.center[v] + box.size[v] / 2.0};
    Xyz p;
    for (vtkIdType i = 0; i < cap->GetNumberOfPoints(); ++i) {
        cap->GetPoints()->GetPoint(i, p.data());
        const Xyz* best = nullptr;
        double best_d = kNodeReach;
        // Neighbouring keys are searched as well, because a close point may round into the next
        // cell. A cap point at 10.000 and a piece point at 10.0006 are within reach, yet the
        // latter is filed under 10.001.
        for (int du = -1; du <= 1; ++du)
            for (int dv = -1; dv <= 1; ++dv) {
                const auto it = nodes.find(Uv{detail::round3(p[u] + du * 0.001), detail::round3(p[v] + dv * 0.001)});
                if (it == nodes.end()) continue;
                for (const Xyz& q : it->second) {
                    const double d = std::max(std::abs(q[u] - p[u]), std::abs(q[v] - p[v]));
                    // Starting from the reach itself, this accepts a point exactly at the limit.
                    // With piece points at 10.0004 and 9.9998 around a cap point at 10.000, the
                    // second wins, at 0.0002.
                    if (d <= best_d) best_d = d, best = &q;
                }
            }
        if (best) {
            // All three coordinates are taken over, depth included, so the two points coincide for
            // the weld. The box sides are then skipped, as they could shift the point off its
            // match.
            cap->GetPoints()->SetPoint(i, best->data());
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            double& c = p[k < 2 ? u : v];
            const double side = sides[static_cast<std::size_t>(k)];
            // A side at 12.34567 rounds to 12.346; a cap coordinate stored as 12.346001 matches
            // that and becomes 12.34567. The loop runs on after a match, so a corner point can be
            // set on both axes.
            if (std::abs(c - detail::round3(side)) < kFloatSlack) c = side;
        }
        cap->GetPoints()->SetPoint(i, p.data());
    }
    // SetPoint does not mark the points as changed; without this call VTK may go on using cached
    // bounds.
    cap->GetPoints()->Modified();
}

// The triangles of every cap polygon. Small ones too: a section left without its cap leaves
// the piece open around it (the regions have their own floor, CAP_MIN_AREA).
std::vector<vtkSmartPointer<vtkPolyData>> triangulate_cap(const GEOSGeometry* cap, BoxFace face, double plane) {
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    const surfacic::FaceFrame f = surfacic::face_frame(face);
    // Empty or zero-area polygons are passed over silently, and one that yields no triangles gets
    // a warning. The others still get their mesh, so the list may be shorter than the number of
    // polygons.
    for (const GeosGeom& part : geom::polygon_parts(cap)) {
        if (geom::is_empty(part.get()) || geom::area_of(part.get()) <= 0.0) continue;
        auto mesh = surfacic::vtk_cdt_cap(part.get(), f.u_idx, f.v_idx, f.fixed_idx, plane, f.outward_normal());
        if (mesh && mesh->GetNumberOfPolys() > 0) out.push_back(mesh);
        else logger().warning("tenons: cap triangulation failed on ", face);
    }
    return out;
}

}  // namespace

TenonResult apply_tenons_to_part(vtkPolyData* part, const planning::CubeSpec& box, vtkPolyData* tenon_template,
                                 const PerFace<GeosGeom>& cap_polygons, const TenonParams& params) {
    TenonResult result;
    // Until something is welded on, the result is the input piece itself, not a copy.
    result.piece = part;
    const auto& s = params.sizes;
    // Without a template, or in a mode without tenons, the regions are still closed with plain
    // caps.
    const bool joints_wanted = core::uses_tenons(params.mode) && tenon_template;
    const double male_across = s.base_mm / surfacic::DEFAULT_TENON_BASE_MM * s.scale;
    const double male_along = s.height_mm / surfacic::DEFAULT_TENON_HEIGHT_MM * s.scale;
    // The gap is added before scaling, so it scales too. Taking a default base of 4 mm, a base of
    // 4, a gap of 0.2 and a scale of 1, the male factor is 1.0 and the socket factor 1.05.
    const double socket_across = (s.base_mm + s.gap_mm) / surfacic::DEFAULT_TENON_BASE_MM * s.scale;
    const double socket_along = (s.height_mm + s.gap_mm) / surfacic::DEFAULT_TENON_HEIGHT_MM * s.scale;
    const double half_base = s.base_mm / 2.0 * s.scale;
    const int max_per_face = box.max_tenons_per_face.value_or(s.max_per_face);

    std::vector<vtkSmartPointer<vtkPolyData>> added;
    for (BoxFace face : surfacic::BOX_FACES) {
        const GEOSGeometry* region = cap_polygons[face].get();
        if (!region || geom::is_empty(region)) continue;
        const surfacic::FaceFrame f = surfacic::face_frame(face);
        const double plane = surfacic::face_plane_value(f, box.center, box.size);
        // Cutting replaces cap hole by hole, so it works on a clone; region belongs to the caller.
        GeosGeom cap(GEOSGeom_clone_r(geom::geos_context(), region));
        std::vector<vtkSmartPointer<vtkPolyData>> sockets;

        if (joints_wanted && box.has_neighbor(face)) {
            // A shared face is positive for one box and negative for its neighbour, so in
            // MaleFemale mode one side gets the male half and the other the socket. In the other
            // modes that use tenons, both sides get sockets.
            const bool male = params.mode == core::JointMode::MaleFemale && planning::is_positive(face);
            std::vector<Xyz> positions;
            // A failure here leaves the positions empty, and the face goes on to get a plain cap.
            try {
                const GeosGeom placement = placement_region(region);
                positions = surfacic::detail::generate_positions_on_face(placement.get(), f, plane, s.spacing_mm,
                                                                         s.margin_mm, half_base, max_per_face);
            } catch (const std::exception& e) {
                logger().warning("tenons: positions failed on ", face, ": ", e.what());
            }
            if (params.material)
                std::erase_if(positions, [&](const Xyz& p) {
                    return !surfacic::detail::socket_has_room(*params.material, p, f, plane, s, params.mode);
                });
            if (positions.empty()) logger().debug("tenons: face ", face, " no valid positions found");
            // Counted on positive faces alone, so a joint shared by two boxes counts once. The
            // count is of positions, taken before the halves are made, and does not drop if one of
            // them fails.
            if (planning::is_positive(face)) result.tenon_count += static_cast<int>(positions.size());
            if (!positions.empty())
                logger().info("tenons: face ", face, " (", male ? "male" : "female", ") → ", positions.size(),
                              " position(s)");
            std::vector<GeosGeom> holes;
            for (const Xyz& position : positions) {
                try {
                    // Clearance moves a socket against the face's sign: with 0.5 mm, a coordinate
                    // of 50 becomes 49.5 on a face of sign 1, and -50 becomes -49.5 on one of sign
                    // -1. The clipping plane stays where it is.
                    Xyz at = position;
                    if (!male && s.clearance_mm > 0.0)
                        at[static_cast<std::size_t>(f.fixed_idx)] -= f.sign * s.clearance_mm;
                    Half half = male ? make_half(tenon_template, at, face, plane, male_across, male_along, true)
                                     : make_half(tenon_template, at, face, plane, socket_across, socket_along, false);
                    if (half.mesh && half.mesh->GetNumberOfPolys() > 0) {
                        // Volume and bounds are taken while the half is still a mesh of its own;
                        // after the weld it can no longer be told apart from the piece.
                        result.volume_change += cutkit::volume_against_plane(half.mesh, f.fixed_idx, plane);
                        result.zones.push_back(surfacic::bounds_of(half.mesh));
                        if (male) added.push_back(half.mesh);
                        else sockets.push_back(half.mesh);
                    }
                    if (half.footprint) holes.push_back(std::move(half.footprint));
                } catch (const std::exception& e) {
                    logger().warning(male ? "tenons: male transform failed at " : "tenons: female transform failed at ",
                                     text_of(position), ": ", e.what());
                }
            }
            // Each cut starts from the result of the one before. A failed cut hands back the cap
            // as it was, and the next hole is still tried.
            for (std::size_t i = 0; i < holes.size(); ++i)
                cap = cut_hole(cap.get(), holes[i].get(), static_cast<int>(i) + 1, male);
            // Applies only where holes were cut; a small cap without joints is still triangulated.
            // The flat cap is given up here, but the sockets are kept, and male halves are already
            // in the list.
            if (!holes.empty() && (geom::is_empty(cap.get()) || geom::area_of(cap.get()) < TENON_MIN_CAP_AREA)) {
                logger().warning(male ? "tenons: male cap empty after hole subtraction on "
                                      : "tenons: female cap empty after hole subtraction on ",
                                 face);
                added.insert(added.end(), sockets.begin(), sockets.end());
                continue;
            }
        }
        std::vector<vtkSmartPointer<vtkPolyData>> caps = triangulate_cap(cap.get(), face, plane);
        const auto nodes = exact_nodes(part, f, plane);
        for (auto& mesh : caps) snap_to_exact(mesh, nodes, f, box);
        if (caps.empty()) logger().warning("tenons: CDT produced no triangles for face ", face);
        added.insert(added.end(), caps.begin(), caps.end());
        added.insert(added.end(), sockets.begin(), sockets.end());
    }
    // With nothing to add, the piece goes back as it came, neither welded nor given new normals.
    if (added.empty()) return result;

    auto append = vtkSmartPointer<vtkAppendPolyData>::New();
    append->AddInputData(part);
    for (auto& mesh : added) {
        if (!usable(mesh)) continue;
        // Takes over points and polygons without other arrays. vtkAppendPolyData passes on only
        // the arrays that its inputs have in common, so a cell array of the piece survives only if
        // these meshes carry it too.
        auto clean = vtkSmartPointer<vtkPolyData>::New();
        clean->SetPoints(mesh->GetPoints());
        clean->SetPolys(mesh->GetPolys());
        if (params.tenon_color) surfacic::set_uniform_cell_rgb(clean, *params.tenon_color);
        append->AddInputData(clean);
    }
    append->Update();
    vtkSmartPointer<vtkPolyData> assembled = append->GetOutput();
    if (!usable(assembled)) {
        logger().warning("[tenons] assembly produced invalid polydata — returning original part");
        // The returned piece holds none of the halves, so the volume change is zero and the zones
        // are empty, while the count of positions is kept.
        return {part, result.tenon_count, 0.0, {}};
    }
    vtkSmartPointer<vtkPolyData> welded = geom::merge_close_points(assembled, TENON_WELD_TOL, true);
    if (!usable(welded)) {
        logger().warning("[tenons] clean output invalid — returning original part");
        return {part, result.tenon_count, 0.0, {}};
    }
    // Normals are computed last because they need one entry per polygon of the final, welded mesh.
    welded->GetCellData()->SetNormals(geom::winding_normals(welded));
    result.piece = welded;
    return result;
}

}  // namespace morcela::surfacic_legacy
