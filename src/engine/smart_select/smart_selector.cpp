/*
 * Takes a displayed triangle mesh into the selection engine as its own mesh, with exactly merged
 * points, coherent outward winding, normals, adjacency and a pick locator. Ingestion first empties
 * the selector, then reads the display arrays in place, merges the points, orients the faces, and
 * derives the rest from that winding, so a step that turns faces has to come before normals and
 * adjacency. One flag per face records whether its winding differs from the file's, and a separate
 * map leads from displayed faces to engine faces. Readiness is declared once the adjacency stands;
 * earlier returns leave the selector not ready. The smaller functions convert tolerances,
 * translate picks, hand out the mesh and drop caches derived from it.
 */
#include "smart_select/smart_selector.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/polydata.hpp"
#include "smart_select/edge_pairing.hpp"
#include "smart_select/exact_merge.hpp"
#include "smart_select/inner_shells.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/unselected_regions.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <numbers>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace morcela::smart_select {

namespace {

// Faces per parallel range. A two-pass count and fill relies on both passes being cut alike, so
// they must share this grain.
constexpr std::size_t kGrain = std::size_t(1) << 15;

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smart_selector"); }

using Clock = std::chrono::steady_clock;

// Ingestion reads this several times off one start in the winding phase, so those logged figures
// are cumulative there, not the cost of each step.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The displayed mesh's arrays, read without copies.
struct Displayed {
    // One of floats or doubles is set. It points into the mesh's own array or into the caller's
    // conversion buffer, so both must outlive this view.
    PointView points;
    // One of ids64 or ids32 is set, following the cell array's storage width. Face f has its
    // corners at 3f, 3f+1 and 3f+2.
    CornerView corners;
    std::size_t faces = 0;
    vtkUnsignedCharArray* rgb = nullptr;  // point colours, three or more bytes a point
};

// The displayed mesh as views over its arrays; faces 0 when it has no polygons. Throws when a
// polygon is not a triangle or the points are neither float nor double.
Displayed read_displayed(vtkPolyData* mesh, std::vector<double>& converted) {
    Displayed d;
    // A null or empty mesh is no error at this point: the zero face count makes ingest_mesh skip
    // the merge and raise its own message in the winding phase.
    if (!mesh || !mesh->GetPolys() || mesh->GetPolys()->GetNumberOfCells() == 0) return d;
    vtkCellArray* polys = mesh->GetPolys();
    const vtkIdType n = polys->GetNumberOfCells();
    // Neither test is enough alone: a quad and a two-point cell also have 6 = 3 * 2 ids. With no
    // cell above three corners, a total of 3n forces every cell to have exactly three.
    if (polys->GetNumberOfConnectivityIds() != 3 * n || polys->GetMaxCellSize() != 3)
        throw std::invalid_argument("the mesh has polygons that are not triangles");
    if (polys->IsStorage64Bit())
        d.corners.ids64 = reinterpret_cast<const std::int64_t*>(polys->GetConnectivityArray64()->GetPointer(0));
    else
        d.corners.ids32 = reinterpret_cast<const std::int32_t*>(polys->GetConnectivityArray32()->GetPointer(0));
    d.corners.count = static_cast<std::size_t>(3 * n);
    d.faces = static_cast<std::size_t>(n);
    vtkPoints* points = mesh->GetPoints();
    if (!points) throw std::invalid_argument("the mesh has no points");
    d.points.count = static_cast<std::size_t>(points->GetNumberOfPoints());
    if (auto* f = vtkFloatArray::FastDownCast(points->GetData())) {
        d.points.floats = f->GetPointer(0);
    } else if (auto* dd = vtkDoubleArray::FastDownCast(points->GetData())) {
        d.points.doubles = dd->GetPointer(0);
    } else {
        // Point types other than float and double are converted to double rather than refused. The
        // view then points into the caller's buffer, which must not be resized or destroyed while
        // the view is in use.
        converted.resize(3 * d.points.count);
        for (std::size_t i = 0; i < d.points.count; ++i) points->GetPoint(vtkIdType(i), &converted[3 * i]);
        d.points.doubles = converted.data();
    }
    return d;
}

std::string joined(auto&&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

}  // namespace

// The lock is shared by all callers, so lines printed from several threads do not mix. The stream
// is flushed on each line.
void console_line(const std::string& text) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::cout << text << std::endl;
}

SmartSelector::SmartSelector(double flat_tol_deg) : flat_tol_deg(flat_tol_deg) {}

// Drops the selection and the seed only; the mesh, its adjacency and the derived caches stay
// usable. A seed of -1 means none.
void SmartSelector::clear() {
    _sel.clear();
    _seed = -1;
}

double tolerance_rad(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The table is filled on the first call through tolerance_rad, so entry k is the very same double
// as tolerance_rad(k * 0.5). An index outside the table throws, including the -1 that
// grid_tolerance_index returns for values off the grid.
double grid_tolerance_rad(int k) {
    static const auto table = [] {
        std::array<double, GRID_TOLERANCES> t{};
        for (int i = 0; i < GRID_TOLERANCES; ++i) t[std::size_t(i)] = tolerance_rad(i * 0.5);
        return t;
    }();
    return table.at(std::size_t(k));
}

// Finds the index of a whole half degree by truncating and checking back exactly: 12.5 gives k =
// 25 and 25 * 0.5 equals it, so 25; 12.3 gives k = 24, which stands for 12.0, so -1.
int grid_tolerance_index(double degrees) {
    // Written as a negated comparison so that NaN is turned away as well. The upper bound is
    // tested before the cast, which keeps the doubled value within the range of int.
    if (!(degrees >= 0) || degrees > 0.5 * (GRID_TOLERANCES - 1)) return -1;
    const int k = static_cast<int>(degrees * 2);
    return k * 0.5 == degrees ? k : -1;
}

double SmartSelector::_tol_rad() const { return tolerance_rad(flat_tol_deg); }

// Without a map the displayed id is passed through unchecked. With one, -1 comes back both for an
// id out of range and for a displayed face that the merge dropped, so callers have to test for it.
FaceId SmartSelector::pick_to_face(std::int64_t displayed) const {
    if (!_pick_to_face) return static_cast<FaceId>(displayed);
    if (displayed < 0 || displayed >= static_cast<std::int64_t>(_pick_to_face->size())) return -1;
    return (*_pick_to_face)[std::size_t(displayed)];
}

// The faces have the engine's winding, after any reversal; faces_as_ingested is the one that puts
// kept rows back. Colours and provenance are filled in only when ingestion found them.
geom::IndexedMesh SmartSelector::engine_mesh() const {
    geom::IndexedMesh mesh;
    mesh.V = _pts;
    mesh.F = _faces;
    if (_face_rgb) mesh.face_rgb = *_face_rgb;
    if (_src_tri) mesh.src_tri = *_src_tri;
    return mesh;
}

// Has to run whenever faces or adjacency are replaced, since these caches are computed from them.
// A complete ingestion runs it twice, once when emptying the selector and once when the new
// adjacency is in place.
void SmartSelector::drop_derived_caches() {
    _edge_kinds.reset();
    _edge_kind_map.reset();
    _twin_mask.reset();
    _defect_nbrs.reset();
    _face_pairs.reset();
    _unsel_labels_cache.reset();
    _adj_csr.reset();
    _extreme_faces.reset();
    // Goes up with each drop, so a number noted earlier tells that the mesh data has been replaced
    // since.
    ++mesh_revision_;
}

void SmartSelector::reset_for_ingestion() {
    clear();
    // Stays false until ingest_mesh has the adjacency. An ingestion that returns early can leave
    // faces and points behind, so this flag, not their row count, tells whether the engine can be
    // used.
    _topology_ready = false;
    _face_rgb.reset();
    _src_tri.reset();
    _pick_to_face.reset();
    _adj.reset();
    _pts.resize(0, 3);
    _faces.resize(0, 3);
    _cell_n.resize(0, 3);
    _centroids.resize(0, 3);
    _vnorms.resize(0, 3);
    _n_flipped_faces = 0;
    _flipped_mask.reset();
    _point_bounds.reset();
    _pick_cell_locator.reset();
    _debug_border_segments.reset();
    _debug_tip_fixes.clear();
    _debug_broken_borders = 0;
    _ingested_rows.clear();
    drop_derived_caches();
}

// Lays the rows kept in _ingested_rows over a copy of the current faces, skipping ids that are no
// longer valid rows. With nothing kept, the result equals _faces.
FaceArray SmartSelector::faces_as_ingested() const {
    FaceArray faces = _faces;
    for (const auto& [f, row] : _ingested_rows)
        if (f >= 0 && f < faces.rows())
            for (int k = 0; k < 3; ++k) faces(f, k) = row[std::size_t(k)];
    return faces;
}

namespace {

// The displayed mesh with its points merged exactly: faces whose corners collapsed are dropped,
// the others keep their order with the colour of their first corner's point (when the points
// carry "RGB") and their provenance; the pick of each displayed face (-1 for a dropped one).
struct MergedMesh {
    // Corner indices refer to the merged points below, not to the displayed ones.
    FaceArray faces;
    std::optional<std::vector<geom::Rgb>> face_rgb;
    std::optional<std::vector<std::int32_t>> src_tri;
    PointArray points;
    // One entry per displayed face, not per kept face. If the second of four faces collapses, it
    // holds 0, -1, 1, 2.
    std::vector<std::int32_t> pick;
};

// None when the merge fails (a warning is printed).
std::optional<MergedMesh> merge_displayed(vtkPolyData* mesh, const Displayed& shown,
                                          const std::vector<std::int32_t>* provenance) {
    const std::size_t n = shown.faces;
    vtkUnsignedCharArray* rgb = nullptr;
    if (mesh->GetPointData() && mesh->GetPointData()->GetAbstractArray(geom::kRgbArray)) {
        rgb = vtkUnsignedCharArray::SafeDownCast(mesh->GetPointData()->GetAbstractArray(geom::kRgbArray));
        // Colours are later read by displayed point id, so there must be a tuple for each
        // displayed point and three bytes to read in it. An array that fails this costs only the
        // colours; the merge goes on.
        if (!rgb || rgb->GetNumberOfComponents() < 3 || rgb->GetNumberOfTuples() < vtkIdType(shown.points.count)) {
            console_line("[SmartSelector] face color warning: RGB is not three bytes per point");
            rgb = nullptr;
        }
    }
    // An exception anywhere in the merge becomes an empty result, on which ingest_mesh falls back
    // to the unmerged mesh.
    try {
        MergedMesh out;
        MergedCorners m = merge_corners_exact(shown.points, shown.corners);
        // Flat view of the merged corners, corner k of face f at 3f + k. It points into m, and the
        // branch that moves those corners out no longer reads through it.
        const std::int32_t* corner = m.corner_point.data();
        // Must be asked with the same count and grain as the parallel passes below, because the
        // range number indexes the table of row offsets.
        const unsigned ranges = core::parallel_range_count(n, kGrain);
        std::vector<std::int64_t> before(ranges + 1, 0);
        // Merging can give two corners of a thin or zero-size triangle the same point; such a face
        // has no area and no proper edges.
        const auto collapsed = [&](std::size_t f) {
            const VertexId a = corner[3 * f], b = corner[3 * f + 1], c = corner[3 * f + 2];
            return a == b || b == c || a == c;
        };
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            std::int64_t k = 0;
            for (std::size_t f = b; f < e; ++f) k += !collapsed(f);
            before[w + 1] = k;
        });
        // Turns the counts into start rows. Ranges keeping 5, 3 and 4 faces give 0, 5, 8, 12: the
        // second range writes rows 5 to 7, and the last entry is the total kept.
        for (unsigned w = 0; w < ranges; ++w) before[w + 1] += before[w];
        const auto kept = static_cast<Eigen::Index>(before[ranges]);
        const bool all_kept = std::size_t(kept) == n;
        if (rgb) out.face_rgb.emplace(static_cast<std::size_t>(kept));
        if (provenance) out.src_tri.emplace(static_cast<std::size_t>(kept));
        // The step between colours, which may exceed three, as with RGBA; only the first three
        // bytes are used.
        const int rgb_components = rgb ? rgb->GetNumberOfComponents() : 0;
        const unsigned char* colours = rgb ? rgb->GetPointer(0) : nullptr;
        if (all_kept) {
            // Every face kept, in place: the merged corners are the faces, each its own pick.
            out.faces = std::move(m.corner_point);
            out.pick.resize(n);
            std::iota(out.pick.begin(), out.pick.end(), std::int32_t(0));
            if (colours || provenance)
                core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
                    for (std::size_t f = b; f < e; ++f) {
                        if (colours) {
                            // Indexed by the displayed corner, not the merged one, since the
                            // colour array still has one entry per displayed point.
                            const unsigned char* c = colours + std::size_t(shown.corners[3 * f]) * std::size_t(rgb_components);
                            (*out.face_rgb)[f] = {c[0], c[1], c[2]};
                        }
                        if (provenance) (*out.src_tri)[f] = (*provenance)[f];
                    }
                });
        } else {
            out.faces.resize(kept, 3);
            out.pick.resize(n);
            core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
                // Each range begins at its own start row, so the ranges write separate rows
                // without locks and the kept faces stay in their displayed order.
                auto at = before[w];
                for (std::size_t f = b; f < e; ++f) {
                    if (collapsed(f)) {
                        out.pick[f] = -1;
                        continue;
                    }
                    out.pick[f] = static_cast<std::int32_t>(at);
                    for (int k = 0; k < 3; ++k) out.faces(at, k) = corner[3 * f + std::size_t(k)];
                    if (colours) {
                        const unsigned char* c = colours + std::size_t(shown.corners[3 * f]) * std::size_t(rgb_components);
                        (*out.face_rgb)[std::size_t(at)] = {c[0], c[1], c[2]};
                    }
                    if (provenance) (*out.src_tri)[std::size_t(at)] = (*provenance)[f];
                    ++at;
                }
            });
        }
        out.points = std::move(m.points);
        if (std::size_t(kept) < n)
            console_line(joined("[SmartSelector] ", n - std::size_t(kept),
                                " degenerate face(s) dropped by the merge, pick->face mapping aligned."));
        console_line("[SmartSelector] Vertices merged (coloured PLY).");
        if (rgb) console_line(joined("[SmartSelector] Colors loaded: ", out.points.rows(), " vertices"));
        return out;
    } catch (const std::exception& e) {
        console_line(joined("[SmartSelector] merge warning: ", e.what()));
        return std::nullopt;
    }
}

// The faces of a separate piece enclosed in the body (an inner shell) keep the winding the file
// gives them: those the reordering flipped are turned back and no longer count as reversed.
void restore_inner_shells(const PointArray& pts, FaceArray& faces, EdgePartners& partners, Mask& reversed) {
    // When no face was reversed there is nothing to turn back, and the enclosure test is skipped.
    // The flag is atomic because several ranges may set it at once.
    std::atomic<bool> any{false};
    core::parallel_ranges(reversed.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        if (std::any_of(reversed.begin() + std::ptrdiff_t(b), reversed.begin() + std::ptrdiff_t(e), [](std::uint8_t r) { return r != 0; }))
            any = true;
    });
    if (!any) return;
    const Mask enclosed = _enclosed_separate_faces(pts, faces, reversed);
    std::int64_t restored = 0, restored_changed = 0;
    // Marks only faces that are both enclosed and reversed. Enclosed faces that already have the
    // file's winding are counted for the log but must not be turned.
    Mask back(reversed.size(), 0);
    for (std::size_t f = 0; f < enclosed.size(); ++f) {
        if (!enclosed[f]) continue;
        ++restored;
        if (reversed[f]) {
            ++restored_changed;
            back[f] = 1;
            // Cleared together with the turn below, so that the flip mask and count taken from it
            // later agree with the actual winding.
            reversed[f] = 0;
        }
    }
    if (restored > 0) {
        reverse_faces(faces, partners, back);
        logger().info("[SmartSelector] winding: ", restored,
                      " face(s) of a separate piece enclosed in the body (inner shell) kept as the file "
                      "winds them, of which ",
                      restored_changed, " the reordering had flipped");
    }
}

}  // namespace

// Replaces whatever the selector held. Failures in reading, winding or vertex normals are printed
// and end the call with _topology_ready still false, so callers check that flag instead of
// expecting an exception. A failed merge, inner shell step or locator does not stop it.
void SmartSelector::ingest_mesh(vtkPolyData* mesh, const std::vector<std::int32_t>* src_tri,
                                const IngestProgress& progress_cb) {
    const auto t_all = Clock::now();
    // An exception thrown by the callback at steps 2, 3 or 5 is caught below and ends the
    // ingestion; at steps 1 and 6 it reaches the caller.
    const auto report = [&](int percent, int step) {
        if (progress_cb) progress_cb(percent, step);
    };
    reset_for_ingestion();
    report(5, 1);

    // Phase 1: the exact point merge, carrying displayed ids, colours and provenance.
    auto t = Clock::now();
    bool merged = false;
    // Declared at this level because the view read next may point into it until the merge is done.
    std::vector<double> converted;
    Displayed shown;
    // Kept instead of reported at once, so that a reading failure goes through the same message
    // and early return as the other extraction errors.
    std::optional<std::string> early_failure;
    try {
        shown = read_displayed(mesh, converted);
    } catch (const std::exception& e) {
        early_failure = e.what();
    }
    if (!early_failure && shown.faces > 0) {
        const std::size_t n = shown.faces;
        const std::vector<std::int32_t>* provenance = nullptr;
        // Provenance is matched to displayed faces by position, so a list of any other length
        // cannot be aligned and is left out with a message; the mesh itself is still ingested.
        if (src_tri && src_tri->size() == n) provenance = src_tri;
        else if (src_tri)
            console_line(joined("[SmartSelector] sidecar ignored: ", src_tri->size(), " entries for ", n, " faces."));
        if (auto m = merge_displayed(mesh, shown, provenance)) {
            _faces = std::move(m->faces);
            _face_rgb = std::move(m->face_rgb);
            _src_tri = std::move(m->src_tri);
            _pts = std::move(m->points);
            _pick_to_face = std::move(m->pick);
            merged = true;
        } else {
            _faces.resize(0, 3);
            _face_rgb.reset();
            _src_tri.reset();
            _pick_to_face.reset();
        }
    }
    logger().debug("[CHRONO ingest] fusion ", ms_since(t), " ms");

    // Phase 2: the file rows, then coherent and outward winding.
    EdgePartners partners;
    WindingBlocks blocks;
    Mask reversed;
    try {
        console_line("[SmartSelector] Extracting data...");
        t = Clock::now();
        if (early_failure) throw std::invalid_argument(*early_failure);
        if (!merged) {
            if (shown.faces == 0) throw std::invalid_argument("the mesh has no polygons");
            // The fallback when the merge failed: faces and points are read straight from the
            // mesh, without a pick map, face colours or provenance.
            _faces = mesh_faces(mesh);
            _pts = mesh_points(mesh);
        }
        // Reached, for example, when every displayed triangle collapsed in the merge.
        if (_faces.rows() == 0) throw std::invalid_argument("no face left after the point merge");
        report(15, 2);
        partners = pair_face_edges(_faces, false, true, merged ? _pts.rows() : 0);
        logger().debug("[CHRONO ingest] pairing ", ms_since(t), " ms");
        blocks = winding_blocks(_faces, partners);
        logger().debug("[CHRONO ingest] winding blocks ", ms_since(t), " ms");
        // The first of two turns: it applies the flags that winding_blocks set, and the outward
        // test then works on the turned faces. The pairing is passed along each time because the
        // adjacency is later built from it.
        reverse_faces(_faces, partners, blocks.reversed);
        reversed = std::move(blocks.reversed);
        logger().debug("[CHRONO ingest] repair reversal ", ms_since(t), " ms");
        const Mask inward = inward_blocks(_pts, _faces, blocks.block, partners);
        logger().debug("[CHRONO ingest] outward test ", ms_since(t), " ms");
        reverse_faces(_faces, partners, inward);
        core::parallel_ranges(reversed.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            // A face turned by both steps is back in the file's winding, hence the exclusive or: 1
            // and 1 give 0, 1 and 0 give 1. The values must stay 0 or 1, as the count below looks
            // for exactly 1.
            for (std::size_t f = b; f < e; ++f) reversed[f] ^= inward[f];
        });
        logger().debug("[CHRONO ingest] winding ", ms_since(t), " ms");
        // Phase 3.
        report(26, 3);
        _n_flipped_faces = 0;
        _flipped_mask.reset();
    } catch (const std::exception& e) {
        console_line(joined("[SmartSelector] Extraction error: ", e.what()));
        return;
    } catch (...) {
        console_line("[SmartSelector] Extraction error: interrupted");
        return;
    }

    // The repair's share, the inner shells, normals and the flip mask.
    t = Clock::now();
    // Tells the fallback after the catch blocks whether the normals were finished before something
    // threw.
    bool normals_done = false;
    try {
        // The remaining incoherent pairs lie in non-orientable blocks, which the repair leaves.
        const std::int64_t repair_before = blocks.after, repair_reversed = 0;
        const std::int64_t repair_blocks = repair_before > 0 ? blocks.blocks : 0;
        // Comes before the normals because it may turn faces, and a face normal follows the
        // winding.
        restore_inner_shells(_pts, _faces, partners, reversed);
        face_normals_and_centroids(_pts, _faces, &_cell_n, &_centroids);
        // Set before the progress report, so an exception from there on does not cause the normals
        // to be computed again.
        normals_done = true;
        report(62, 4);
        std::atomic<std::int64_t> flipped{0};
        core::parallel_ranges(reversed.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            flipped += std::count(reversed.begin() + std::ptrdiff_t(b), reversed.begin() + std::ptrdiff_t(e), std::uint8_t(1));
        });
        _n_flipped_faces = flipped;
        // Moved only after the count above has read it.
        _flipped_mask = std::move(reversed);
        logger().info("[SmartSelector] winding: ", _n_flipped_faces, " face(s) flipped in all (",
                      repair_reversed, " by our own propagation, ", repair_blocks,
                      " block(s)); inconsistent edges before=", repair_before, " after=", blocks.after, " (",
                      blocks.after, " not orientable)");
    } catch (const std::exception& e) {
        logger().warning("[SmartSelector] own reorientation failed: ", e.what());
    } catch (...) {
        logger().warning("[SmartSelector] own reorientation failed: interrupted");
    }
    // Runs when the block above threw before its normals were complete. The faces are then taken
    // in the winding they have, the flip count is 0 and there is no flip mask.
    if (!normals_done) face_normals_and_centroids(_pts, _faces, &_cell_n, &_centroids);
    logger().debug("[CHRONO ingest] repair and normals ", ms_since(t), " ms");

    // Phase 5: vertex normals.
    try {
        t = Clock::now();
        report(75, 5);
        // Built from the face normals, so it needs them final; they already reflect the turns made
        // for outward winding and inner shells.
        _vnorms = compute_vertex_normals(_cell_n, _faces, _pts.rows());
        logger().debug("[CHRONO ingest] vertex normals ", ms_since(t), " ms");
    } catch (const std::exception& e) {
        console_line(joined("[SmartSelector] Extraction error: ", e.what()));
        return;
    } catch (...) {
        console_line("[SmartSelector] Extraction error: interrupted");
        return;
    }

    // Phase 6: the adjacency; from here on the engine is ready.
    report(80, 6);
    t = Clock::now();
    const bool repeated_corner = !merged;  // only an unmerged mesh may have one
    // A merged mesh has lost its collapsed faces, so the pairing made for the winding can be
    // reused. An unmerged one gets its adjacency from the faces directly.
    _adj = std::make_shared<const FaceAdjacency>(repeated_corner ? build_adjacency_only(_faces, face_count())
                                                                 : adjacency_from_partners(partners, face_count()));
    _topology_ready = true;
    drop_derived_caches();
    console_line("[SmartSelector] Topology computed (in-process).");
    logger().debug("[CHRONO ingest] adjacency ", ms_since(t), " ms");
    // The defect faces while the pairing is at hand (Fill and Clean need them at once).
    if (!repeated_corner) {
        t = Clock::now();
        DefectData defects = defect_data(_faces, partners);
        // Has to come after the derived caches are dropped, since that clears the defect data
        // along with the rest. The time is passed in seconds.
        store_defects(*this, std::move(defects), ms_since(t) / 1000.0);
    }
    // Releases the pairing, which nothing below needs, before the locator is built.
    partners = {};
    const auto bounds = point_bounds(_pts);
    // The three coordinates of one corner, then the three of the other, not the pairs per axis
    // that VTK uses for bounds.
    _point_bounds = {bounds.first.x(), bounds.first.y(), bounds.first.z(), bounds.second.x(), bounds.second.y(), bounds.second.z()};

    // The pick locator over the engine mesh.
    t = Clock::now();
    // The locator is optional: if building it throws, the pointer stays null from the reset while
    // the engine remains ready, so users of it must allow for null.
    try {
        _pick_cell_locator = std::make_shared<FaceLocator>(_pts, _faces, _centroids, bounds);
    } catch (const std::exception& e) {
        logger().warning("[SmartSelector] cell locator build failed: ", e.what());
    }
    logger().debug("[CHRONO ingest] locator ", ms_since(t), " ms");
    logger().debug("[CHRONO ingest] total ", ms_since(t_all), " ms");
}

}  // namespace morcela::smart_select
