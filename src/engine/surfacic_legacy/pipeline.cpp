/*
 * Cuts one box out of the model and writes what is left as pieces. The surface is clipped,
 * separated into parts, capped and jointed, closed on buried faces, mended, engraved, checked as a
 * whole and then exported with its contours. The parts travel as one vector whose index ties them
 * to their joint volumes and zones, so after capping starts the entries are replaced in place and
 * not reordered. A box without surface whose centre lies in the material takes the same path with
 * an empty part. Failures in the optional steps are logged and cost that step, not the box.
 */
#include "surfacic_legacy/pipeline.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"
#include "geom/geos_ops.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "geom/seam_repair.hpp"
#include "surfacic/face_contour.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic_legacy/capping.hpp"
#include "surfacic_legacy/clip.hpp"

#include <vtkAppendPolyData.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace morcela::surfacic_legacy {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.pipeline"); }

// Progress is a courtesy to the caller: a missing callback is skipped and whatever one throws is
// swallowed, so a failing listener cannot stop a cut.
void report(const CubeOptions& options, int percent, const std::string& label) {
    if (!options.progress_callback) return;
    try {
        options.progress_callback(percent, label);
    } catch (...) {
    }
}

// Adds the time from its construction to the end of its scope to one stage. The destructor does
// the adding, so early returns and exceptions are counted too; the bare braces in
// process_cube_surfacic exist to end a stage on time. Null stats make it do nothing.
struct StageTimer {
    PipelineStats* stats;
    PipelineStats::Stage stage;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~StageTimer() {
        if (stats) stats->add(stage, std::chrono::steady_clock::now() - start);
    }
};

std::string triple(const Xyz& p) {
    std::ostringstream s;
    s << "(" << p[0] << ", " << p[1] << ", " << p[2] << ")";
    return s.str();
}

}  // namespace

// Closes faces that got no cap from an edge loop although a neighbour adjoins them. It first
// collects a flat cap for each such face that has material on both sides, then welds to each
// fragment the caps it can reach. It needs the capped flags of the whole box, so it runs after the
// loop that caps the fragments.
void add_inner_flat_caps(std::vector<vtkSmartPointer<vtkPolyData>>& fragments, const planning::CubeSpec& box,
                         const PerFace<bool>& capped, const std::optional<geom::Rgb>& cap_color,
                         surfacic::EnclosedPointChecker& checker) {
    if (fragments.empty()) return;
    // Each cap with the axis and value of its plane.
    struct InnerCap {
        vtkSmartPointer<vtkPolyData> mesh;
        int axis;
        double plane;
    };
    std::vector<InnerCap> caps;
    for (BoxFace face : surfacic::BOX_FACES) {
        // A face already capped is left out, as a full rectangle there would lie over the existing
        // cap; a face without a neighbour has no piece beyond it to meet.
        if (capped[face] || !box.has_neighbor(face)) continue;
        const surfacic::FaceFrame f = surfacic::face_frame(face);
        // No surface crosses the face: the material just beyond it and just inside it, at its
        // centre, buries the whole face (farther out, the neighbour may hold a hollow).
        const double plane = surfacic::face_plane_value(f, box.center, box.size);
        const double delta = surfacic::inner_cap_probe_delta(plane);
        Xyz probe = box.center, inner = box.center;
        // The sign points out of the box: with the plane at 100 and sign +1 the probe sits at 100
        // + delta and the inner point at 100 - delta; with sign -1 they swap.
        probe[static_cast<std::size_t>(f.fixed_idx)] = plane + f.sign * delta;
        inner[static_cast<std::size_t>(f.fixed_idx)] = plane - f.sign * delta;
        try {
            if (!checker.is_inside(probe) || !checker.is_inside(inner)) continue;
        } catch (const std::exception&) {
            // A test that fails counts as not buried: this face stays without a flat cap and the
            // others are still tried.
            continue;
        }
        logger().info("Cube ", box.name, ": inner flat cap on ", face, " (neighbor ", (*box.neighbors)[face].value_or(""),
                      " inside solid)");
        caps.push_back({surfacic::build_flat_cap_pd(face, box.center, box.size, cap_color), f.fixed_idx,
                        surfacic::face_plane_value(f, box.center, box.size)});
    }
    if (caps.empty()) return;
    for (auto& fragment : fragments) {
        // A fragment that stays away from the face cannot meet its cap: that would be a loose sheet.
        // A cap it takes widens its reach: one across the whole box meets the faces beyond it.
        if (!fragment->GetPoints()) continue;
        double bounds[6];
        geom::point_bounds(fragment->GetPoints(), bounds);
        std::vector<char> taken(caps.size(), 0);
        // Repeats until a pass takes no cap, so the order of the caps does not matter. With a
        // reach of 0.5, a fragment spanning x 0 to 40 misses a cap at x = 100; once it takes a
        // bottom cap spanning x 0 to 100, its bounds widen and the next look takes that one too.
        // The taken flags keep a cap from being added twice and make the loop end.
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t c = 0; c < caps.size(); ++c) {
                const InnerCap& cap = caps[c];
                if (taken[c] || !(bounds[2 * cap.axis] - CAP_REACH_MM <= cap.plane &&
                                  cap.plane <= bounds[2 * cap.axis + 1] + CAP_REACH_MM))
                    continue;
                taken[c] = 1, grew = true;
                double b[6];
                cap.mesh->GetBounds(b);
                for (int k = 0; k < 3; ++k)
                    bounds[2 * k] = std::min(bounds[2 * k], b[2 * k]), bounds[2 * k + 1] = std::max(bounds[2 * k + 1], b[2 * k + 1]);
            }
        }
        auto append = vtkSmartPointer<vtkAppendPolyData>::New();
        append->AddInputData(fragment);
        for (std::size_t c = 0; c < caps.size(); ++c)
            if (taken[c]) append->AddInputData(caps[c].mesh);
        // One input means the fragment took no cap, so it is left exactly as it was, without a
        // needless weld.
        if (append->GetNumberOfInputConnections(0) == 1) continue;
        append->Update();
        // Appending only lays the meshes side by side; merging close points is what joins cap and
        // wall. When the merge gives nothing, the fragment stays without the caps.
        if (auto welded = geom::merge_close_points(append->GetOutput(), INNER_CAP_WELD_TOL, true)) fragment = welded;
    }
}

namespace {

// Whether every point of the part lies within CAP_SEGMENT_PLANE_TOL of one box plane: a sheet
// with no room in the box, whose caps would only lie over it.
bool flat_on_a_box_plane(vtkPolyData* part, const planning::CubeSpec& box) {
    if (!part || !part->GetPoints() || part->GetNumberOfPoints() == 0) return false;
    double b[6];
    geom::point_bounds(part->GetPoints(), b);
    // Both ends of the part's extent on one axis must be near the same plane. With a plane at 50
    // and the tolerance of 0.001, an extent of 49.9995 to 50.0005 is flat, while 49.9 to 50 has
    // thickness and stays.
    for (std::size_t k = 0; k < 3; ++k)
        for (const double plane : {box.center[k] - box.size[k] / 2.0, box.center[k] + box.size[k] / 2.0})
            if (b[2 * k] >= plane - CAP_SEGMENT_PLANE_TOL && b[2 * k + 1] <= plane + CAP_SEGMENT_PLANE_TOL) return true;
    return false;
}

// Where a cap edge runs past a wall's cut point, or caps of sheets lying on one another
// double back on each other, the seam is mended before the piece is written.
void mend_seams(std::vector<vtkSmartPointer<vtkPolyData>>& fragments, const std::string& name) {
    for (auto& fragment : fragments) {
        try {
            std::size_t inserted = 0, dropped = 0;
            // The weld tolerance is a fraction of the diagonal, so it is worked out anew for each
            // fragment from its present size.
            const double tol = TENON_WELD_TOL * surfacic::polydata_diagonal(fragment);
            // The split result is stored at once: if the twin search after it throws, the fragment
            // keeps its closed T-junctions.
            fragment = geom::split_t_junctions(fragment, tol, &inserted);
            auto untwinned = geom::drop_opposite_twins(fragment, &dropped);
            // A fragment made up wholly of opposite twins would vanish here; it is kept as it was
            // instead, so the number of parts does not change.
            if (untwinned->GetNumberOfPolys() > 0) fragment = untwinned;
            if (inserted || dropped)
                logger().info("Cube ", name, ": ", inserted, " T-junction(s) closed, ", dropped,
                              " doubled-back triangle(s) dropped");
        } catch (const std::exception& e) {
            logger().warning("Cube ", name, ": seam repair failed (non-critical): ", e.what());
        }
    }
}

// The piece with its name engraved on a cap, and what that took from it; the piece as it was
// when engraving fails.
void engrave_piece(surfacic::PieceAccount& account, const planning::CubeSpec& box, const CubeOptions& options,
                   const std::optional<geom::Rgb>& cap_color) {
    StageTimer t{options.stats, PipelineStats::Engrave};
    try {
        surfacic::EngraveOptions eo;
        eo.char_height_mm = options.engrave.height_mm;
        eo.depth_ratio = options.engrave.depth_ratio;
        eo.min_height_mm = ENGRAVE_MIN_HEIGHT_MM;
        eo.cap_color = cap_color;
        eo.limit_depth_by_material = false;
        eo.record_steps = false;  // the step viewer follows the current engine only
        // Measured before the engraving so that the difference below is signed: a piece going from
        // 1000 to 988 mm³ records -12. The check of the box receives this with the account.
        const double before = surfacic::enclosed_volume(account.piece);
        surfacic::EngraveReport report;
        auto engraved = surfacic::engrave_part(account.piece, account.label, box.center, box.size,
                                               options.engrave.glyph_set, eo, &report);
        // Null or the very same object back means that nothing was engraved, so neither volume nor
        // zone is recorded.
        if (!engraved || engraved == account.piece) return;
        account.piece = engraved;
        account.engraving_volume = surfacic::enclosed_volume(engraved) - before;
        if (const auto zone = surfacic::engraving_zone(report, box)) account.zones.push_back(*zone);
    } catch (const std::exception& e) {
        logger().warning(account.label, ": engraving failed (non-critical): ", e.what());
    }
}

// The box's pieces judged before they are written; what fails is said and sends them apart.
bool box_is_sound(const planning::CubeSpec& box, const std::vector<surfacic::PieceAccount>& pieces,
                  const CubeOptions& options, CubeResult& result) {
    // A box the model's account does not hold cannot be judged; it counts as sound and its pieces
    // are not sent apart for it.
    if (!options.model_account.holds(box, options.joints_reach_mm)) return true;
    report(options, 50, box.name + ": checking");
    StageTimer t{options.stats, PipelineStats::Check};
    surfacic::CutReach reach;
    reach.joints_mm = options.joints_reach_mm;
    // The depth of the engraving is its height times the ratio: 8 mm at 0.1 reaches 0.8 mm.
    // Without active engraving the reach keeps its default.
    if (options.engrave.active()) reach.engraving_mm = options.engrave.height_mm * options.engrave.depth_ratio;
    const surfacic::BoxVerdict verdict = surfacic::check_box(box, pieces, options.model_account, reach);
    for (const std::string& problem : verdict.problems) {
        logger().warning("Check failed: ", problem);
        result.check_failures.push_back(problem);
    }
    return verdict.sound();
}

// Whether a box the model's surface does not enter lies in its material (its centre inside).
bool box_in_material(const planning::CubeSpec& box, const CubeOptions& options) {
    // Without a checker, or when its test throws, the answer is no, and a box without surface is
    // then treated as empty space.
    if (!options.enclosed_checker) return false;
    try {
        return options.enclosed_checker->is_inside(box.center);
    } catch (const std::exception& e) {
        logger().warning("Cube ", box.name, ": inside test failed (", e.what(), ")");
        return false;
    }
}

// The six face rectangles as the caps of a part that fills the box.
PerFace<geom::GeosGeom> whole_box_caps(const planning::CubeSpec& box) {
    PerFace<geom::GeosGeom> caps;
    for (BoxFace face : surfacic::BOX_FACES) {
        const surfacic::FaceFrame f = surfacic::face_frame(face);
        // The rectangle is in the face's own (u, v) axes but at model coordinates, as the caps
        // from build_all_caps are: a centre of 10 and a size of 20 give 0 to 20.
        const auto u = static_cast<std::size_t>(f.u_idx), v = static_cast<std::size_t>(f.v_idx);
        caps[face] = geom::make_rectangle(box.center[u] - box.size[u] / 2.0, box.center[u] + box.size[u] / 2.0,
                                          box.center[v] - box.size[v] / 2.0, box.center[v] + box.size[v] / 2.0);
    }
    return caps;
}

}  // namespace

// Errors that concern the box or an export go into the result, where the caller finds them. Folder
// creation is not guarded, so a failure there reaches the caller as an exception.
CubeResult process_cube_surfacic(vtkPolyData* mesh, const planning::CubeSpec& box, const fs::path& output_dir,
                                 const CubeOptions& options) {
    CubeResult result;
    const std::string name = box.name.empty() ? "Cube" : box.name;
    result.cube_name = name;
    if (!core::is_plain_file_name(name)) {
        // Box records come from project files: a name is a file name, never a path.
        logger().error("A box name is not a plain file name: box skipped");
        // Returning here comes before the name is used in a file path, so nothing is written for
        // such a box.
        result.errors.push_back("the box name is not a plain file name");
        return result;
    }

    report(options, 10, name + ": clipping");
    logger().info("Cube ", name, ": center=", triple(box.center), " size=", triple(box.size));
    vtkSmartPointer<vtkPolyData> clipped;
    {
        StageTimer t{options.stats, PipelineStats::Clip};
        clipped = surfacic_legacy::clip_by_box(mesh, box.center, box.size, options.face_grid);
    }
    // No surface in the box: empty space, or the box lies wholly in the material and is a piece
    // of its own, closed by its six faces.
    const bool whole_box = !clipped && box_in_material(box, options);
    if (!clipped && !whole_box) {
        logger().debug("Cube ", name, ": no intersection");
        box_is_sound(box, {}, options, result);  // no piece: the model has no material here either
        result.errors.push_back(surfacic::NO_INTERSECTION);
        return result;
    }
    if (whole_box) logger().info("Cube ", name, ": no surface, inside the material: the whole box is a piece");
    else logger().info("Cube ", name, ": ", clipped->GetNumberOfCells(), " cells after clip");
    std::optional<geom::Rgb> cap_color;
    // A box without surface has no clipped faces to take a colour from, so the whole model's
    // dominant colour is used; a model without colours leaves the caps uncoloured.
    if (surfacic::has_rgb(mesh)) cap_color = surfacic::dominant_color(whole_box ? mesh : clipped.Get());

    report(options, 30, name + ": separating");
    std::vector<vtkSmartPointer<vtkPolyData>> fragments;
    if (whole_box) {
        // The part starts without faces and gets its surface from the six caps applied further
        // down.
        fragments.push_back(surfacic::empty_part());
    } else {
        StageTimer t{options.stats, PipelineStats::Bodies};
        fragments = surfacic::separate_parts(clipped);
        logger().info("Cube ", name, ": ", fragments.size(), " raw part(s) after separate");
        if (fragments.size() > 1) {
            report(options, 35, name + ": reconnecting");
            // Clipping can cut one body into several parts. A single-body model may join them all,
            // whereas otherwise the body ids of the model's vertices decide which parts belong
            // together.
            if (options.is_single_body) fragments = surfacic::merge_all_parts(fragments);
            else fragments = surfacic::reconnect_by_body_ids(fragments, options.vertex_body_ids, options.mesh_kdtree);
            logger().info("Cube ", name, ": ", fragments.size(), " part(s) after reconnect");
        }
        // Comes after reconnecting, so a flat sheet that was joined to a part with thickness stays
        // with it, and before the per-part vectors below are sized.
        std::erase_if(fragments, [&](const auto& part) { return flat_on_a_box_plane(part, box); });
    }
    if (fragments.empty()) {
        logger().debug("Cube ", name, ": only sheets lying on its faces");
        box_is_sound(box, {}, options, result);
        result.errors.push_back(surfacic::NO_INTERSECTION);
        return result;
    }
    result.n_parts = static_cast<int>(fragments.size());

    report(options, 50, name + ": capping + tenons");
    PerFace<bool> capped{};
    // Indexed like the fragments; parts whose joints fail or that get no cap keep a zero volume
    // and no zones.
    std::vector<double> joint_volume(fragments.size(), 0.0);
    std::vector<std::vector<cutkit::Zone>> joint_zones(fragments.size());
    TenonParams params;
    params.mode = options.mode;
    params.sizes = options.tenons;
    params.tenon_color = cap_color;
    params.material = options.enclosed_checker;
    // A box filled by the material meets its neighbours only through their buried faces, which
    // get flat caps: its faces stay flat as well, or its tenons would run into them.
    if (whole_box) params.mode = core::JointMode::None;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        vtkSmartPointer<vtkPolyData>& fragment = fragments[i];
        PerFace<geom::GeosGeom> caps;
        {
            StageTimer t{options.stats, PipelineStats::Caps};
            try {
                caps = whole_box ? whole_box_caps(box)
                                 : surfacic_legacy::build_all_caps(fragment, box.center, box.size, name);
            } catch (const std::exception& e) {
                logger().warning("Cube ", name, ": capping failed for part, continuing without caps (", e.what(), ")");
            }
        }
        bool any = false;
        for (BoxFace face : surfacic::BOX_FACES)
            if (caps[face]) capped[face] = any = true;
        if (!any) continue;
        StageTimer t{options.stats, PipelineStats::Joints};
        try {
            TenonResult joined = surfacic_legacy::apply_tenons_to_part(fragment, box, options.tenon_template, caps, params);
            // Without a new piece the open fragment stays in place and goes on through the later
            // steps.
            if (joined.piece) fragment = joined.piece;
            result.tenon_count += joined.tenon_count;
            joint_volume[i] = joined.volume_change;
            joint_zones[i] = std::move(joined.zones);
        } catch (const std::exception& e) {
            logger().warning(name, ": cap/tenon application failed, using open part (", e.what(), ")");
        }
    }
    if (options.enclosed_checker) {
        try {
            add_inner_flat_caps(fragments, box, capped, cap_color, *options.enclosed_checker);
        } catch (const std::exception& e) {
            logger().warning("Cube ", name, ": inner absent caps failed (non-critical): ", e.what());
        }
    }

    // Runs once the last caps are on and before engraving, so that volumes are measured and text
    // is cut on mended seams.
    mend_seams(fragments, name);

    const fs::path contours_dir = output_dir / surfacic::CONTOURS_SUBDIR;
    fs::create_directories(contours_dir);
    const std::size_t n = fragments.size();
    std::vector<surfacic::PieceAccount> pieces(n);
    for (std::size_t i = 0; i < n; ++i) {
        surfacic::PieceAccount& account = pieces[i];
        // Numbered from 1, so the first part of box A is A_1; the label also names its STL and
        // contour files.
        account.label = name + "_" + std::to_string(i + 1);
        account.piece = fragments[i];
        account.joint_volume = joint_volume[i];
        // The joint zones go in first, since engraving appends its own zone to the same list.
        account.zones = std::move(joint_zones[i]);
        logger().info(account.label, ": ", account.piece->GetNumberOfCells(), " cells");
        if (options.engrave.active()) engrave_piece(account, box, options, cap_color);
    }
    // The pieces are judged together before the first is written, because one problem sends all
    // pieces of the box to the folder for checking.
    const bool sound = box_is_sound(box, pieces, options, result);
    for (std::size_t i = 0; i < n; ++i) {
        const int k = static_cast<int>(i) + 1;
        const std::string& piece_name = pieces[i].label;
        // Integer steps between 50 and 90: with four parts the bases are 50, 60, 70 and 80, and
        // the reports below add 5 and 8 to them.
        const int base = 50 + static_cast<int>(40 * i / n);
        const vtkSmartPointer<vtkPolyData>& piece = pieces[i].piece;
        const double diag = surfacic::polydata_diagonal(piece);
        fs::path folder = output_dir;
        // A piece with a diagonal below the limit is set apart even when the box is sound.
        if (!sound || diag < options.small_part_max_diagonal_mm) {
            folder = output_dir / surfacic::TO_CHECK_SUBDIR;
            fs::create_directories(folder);
        }
        report(options, base + 5, piece_name + ": exporting");
        fs::path written;
        {
            StageTimer t{options.stats, PipelineStats::Write};
            try {
                written = surfacic::export_piece(piece, folder / (piece_name + ".stl"));
            } catch (const std::exception& e) {
                logger().error("Export failed for ", piece_name, ": ", e.what());
                result.errors.push_back(piece_name + ": export: " + e.what());
                // A piece that could not be exported gets no contour file either and is not
                // counted in the stats, while the remaining pieces still go on. It stays included
                // in n_parts.
                continue;
            }
        }
        result.exported_files.push_back(written);
        if (options.stats) ++options.stats->pieces;
        logger().info(piece_name, " → ", written.string(), " (diag=", diag, " mm)");

        report(options, base + 8, piece_name + ": contours");
        try {
            const auto contours = surfacic::build_face_contour_set(piece, box.center, box.size);
            // A piece without a contour on any face gets no JSON file. The contours go to their
            // own folder under the output folder, even when the STL was set apart.
            const bool any = std::any_of(contours.begin(), contours.end(), [](const auto& c) { return c.has_value(); });
            if (any) {
                const fs::path path = contours_dir / (piece_name + ".json");
                // k is the same number as in the piece's label, which ties the contour record to
                // its STL.
                if (surfacic::save_contour_json(contours, path, box, k)) result.contour_files.push_back(path);
                else logger().warning("Failed to write contour JSON to ", path.string());
            }
        } catch (const std::exception& e) {
            logger().warning(piece_name, ": contour extraction failed (non-critical): ", e.what());
        }
    }
    report(options, 100, name + ": done (" + std::to_string(result.n_parts) + " part(s))");
    return result;
}

}  // namespace morcela::surfacic_legacy
