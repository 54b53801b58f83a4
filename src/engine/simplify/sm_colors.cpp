/*
 * Simplifies a coloured mesh one colour at a time and gives the simplified mesh its colours or
 * paint table. _decimate_by_color takes each face's colour from the nearest reference face, lets
 * _color_groups plan the groups, runs the engine on them and joins the parts into one mesh with a
 * colour per face. _direct_table_from_groups turns those face colours into a table, so they must
 * be filled in first; _reencode_colors builds a table from the fine paint instead, and
 * _transfer_colors copies colours without one. Throughout, face colours and table rows go by face
 * index, so a step that drops or reorders faces must treat both alike.
 */
#include "simplify/sm_colors.hpp"

#include "core/log.hpp"
#include "geom/kdtree.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_reencode.hpp"
#include "paint/piece_fine.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

namespace morcela::simplify {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_colors"); }

Eigen::MatrixX3d centroids_of(const geom::IndexedMesh& mesh) {
    Eigen::MatrixX3d c(mesh.F.rows(), 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        c.row(f) = (mesh.V.row(mesh.F(f, 0)) + mesh.V.row(mesh.F(f, 1)) + mesh.V.row(mesh.F(f, 2))) / 3.0;
    return c;
}

// For each face of mesh, the nearest reference face by centroid, and the largest distance.
std::vector<Eigen::Index> nearest_reference(const geom::IndexedMesh& mesh, const ColorReference& ref, double* worst) {
    const Eigen::MatrixX3d c = centroids_of(mesh);
    // The index stays -1 where no reference face exists. With an empty reference the function
    // returns before worst is written, so the caller has to initialise it.
    std::vector<Eigen::Index> idx(static_cast<std::size_t>(mesh.F.rows()), -1);
    double far = 0;
    if (ref.centroids.rows() == 0) return idx;
    const geom::KdTree tree(ref.centroids);
    const auto hits = tree.nearest_all(c);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        idx[i] = hits[i].index;
        far = std::max(far, hits[i].distance);
    }
    if (worst) *worst = far;
    return idx;
}

}  // namespace

std::pair<bool, std::string> _table_belongs_to_body(const fs::path& body_path, const geom::IndexedMesh& body,
                                                    const paint::PaintTable& table) {
    std::error_code ec;
    // A sidecar settles the question by itself: neither the triangle count nor the geometry is
    // compared then.
    if (fs::exists(io::sidecar_path(body_path), ec)) return {true, "the body has a provenance sidecar"};
    const std::size_t n = static_cast<std::size_t>(body.F.rows());
    // The cheap count test comes first; the geometry test below pairs face i with row i and needs
    // equal counts.
    if (table.rows() != n)
        return {false, "table has " + std::to_string(table.rows()) + " triangles, body " + std::to_string(n)};
    paint::PieceMesh piece;
    piece.points = body.V;
    piece.faces = body.F;
    // The whole body is passed as one piece whose face i comes from table row i, hence the
    // identity list.
    std::vector<std::int32_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    if (!paint::piece_matches_table(piece, identity, table))
        return {false, "same triangle count (" + std::to_string(n) + ") but other geometry"};
    return {true, "same triangles as the body"};
}

// Looks at the length of each face's paint, the difference of neighbouring offsets, not at its
// content. Offsets 0, 4, 4, 12 give lengths 4, 0 and 8, and the 8 makes the answer false. A table
// with fewer than two offsets passes.
bool _table_single_color_per_face(const paint::PaintTable& table) {
    const auto& off = table.paint_offsets;
    for (std::size_t i = 1; i < off.size(); ++i)
        if (off[i] - off[i - 1] > 4) return false;
    return true;
}

ColorDecimation _decimate_by_color(const geom::IndexedMesh& mesh, const ColorReference& ref, double reduction,
                                   const IsolatedRun& run) {
    const Eigen::Index m = mesh.F.rows();
    if (m == 0) throw EngineError("no triangles to decimate");
    // Colour of each face: its reference face (the same triangles, so at distance 0).
    double worst = 0;
    const std::vector<Eigen::Index> nearest = nearest_reference(mesh, ref, &worst);
    logger().info("Colour reference matched, largest centroid distance ", worst);
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(m));
    for (Eigen::Index f = 0; f < m; ++f) {
        const Eigen::Index r = nearest[static_cast<std::size_t>(f)];
        // A face without a reference is packed as 0, which the unpacking below turns into black
        // (0, 0, 0).
        packed[static_cast<std::size_t>(f)] = r >= 0 ? paint::_pack_rgb(ref.colors[static_cast<std::size_t>(r)]) : 0u;
    }
    ColorGroups plan = _color_groups(packed, reduction);
    // Swapping with an empty vector gives the memory back before the engine run, which clear()
    // alone would not do.
    std::vector<std::uint32_t>().swap(packed);

    // The code below takes parts[k] as the result for group plan.order[k]; the colours depend on
    // this pairing.
    std::vector<Decimated> parts = _run_engine_isolated(run, mesh.V, mesh.F, plan.targets, true, &plan.group, plan.order, plan.sizes);
    // Reassembly in processing order, then the exact float32 weld.
    Eigen::Index n_points = 0, n_faces = 0;
    for (const Decimated& d : parts) n_points += d.points.rows(), n_faces += d.faces.rows();
    Eigen::MatrixX3d points(n_points, 3);
    FacesI64 faces(n_faces, 3);
    std::vector<geom::Rgb> rgb;
    rgb.reserve(static_cast<std::size_t>(n_faces));
    Eigen::Index p = 0, f = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Decimated& d = parts[k];
        points.middleRows(p, d.points.rows()) = d.points;
        // Each part numbers its points from 0, so its faces are shifted by the points already
        // placed. After a first part of 100 points, face (0, 1, 2) of the second becomes (100,
        // 101, 102).
        faces.middleRows(f, d.faces.rows()) = d.faces.array() + static_cast<std::int64_t>(p);
        const std::uint32_t c = plan.colors[static_cast<std::size_t>(plan.order[k])];
        // The packed colour holds red in the high byte: 0xFF8000 gives 255, 128, 0, the casts
        // cutting off the higher bits.
        rgb.insert(rgb.end(), static_cast<std::size_t>(d.faces.rows()),
                   geom::Rgb{static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
        p += d.points.rows();
        f += d.faces.rows();
    }
    parts.clear();
    // The parts bring their own copies of the points on a colour border, and the weld joins them
    // again. The loop below reads rgb[i] for welded face i, so the weld must leave the faces in
    // number and order as they are.
    geom::IndexedMesh welded = weld_float_exact(points, faces);
    // Faces collapsed by the weld go, with their colours; then the points no face uses.
    Eigen::MatrixX3i live(welded.F.rows(), 3);
    std::vector<geom::Rgb> live_rgb;
    live_rgb.reserve(rgb.size());
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < welded.F.rows(); ++i) {
        const auto r = welded.F.row(i);
        if (r(0) == r(1) || r(1) == r(2) || r(0) == r(2)) continue;
        // The face and its colour are kept in the same step, so live and live_rgb stay parallel.
        live.row(k++) = r;
        live_rgb.push_back(rgb[static_cast<std::size_t>(i)]);
    }
    live.conservativeResize(k, 3);
    // Points get new numbers in order of first use, -1 marking the unused. Faces (5, 2, 9) and (2,
    // 5, 7) map 5 to 0, 2 to 1, 9 to 2 and 7 to 3, and become (0, 1, 2) and (1, 0, 3).
    std::vector<int> remap(static_cast<std::size_t>(welded.V.rows()), -1);
    int used = 0;
    for (Eigen::Index i = 0; i < live.rows(); ++i)
        for (int c = 0; c < 3; ++c) {
            int& slot = remap[static_cast<std::size_t>(live(i, c))];
            if (slot < 0) slot = used++;
        }
    ColorDecimation out;
    out.mesh.V.resize(used, 3);
    for (std::size_t i = 0; i < remap.size(); ++i)
        if (remap[i] >= 0) out.mesh.V.row(remap[i]) = welded.V.row(static_cast<Eigen::Index>(i));
    for (Eigen::Index i = 0; i < live.rows(); ++i)
        for (int c = 0; c < 3; ++c) live(i, c) = remap[static_cast<std::size_t>(live(i, c))];
    // Comes after the renumbering, as the faces must index the compacted points. stats.keep is
    // read per face of live and filters the colours the same way, so it has to be used before
    // stats is moved.
    auto [kept, stats] = _drop_duplicate_triangles(out.mesh.V, live);
    out.mesh.F = std::move(kept);
    for (std::size_t i = 0; i < live_rgb.size(); ++i)
        if (stats.keep[i]) out.mesh.face_rgb.push_back(live_rgb[i]);
    out.stats = std::move(stats);
    out.tag = std::string(ENGINE_TAG) + "/color";
    return out;
}

// Numbers the colours from the most frequent down. The map yields them in ascending packed value
// and the sort is stable, so ties go to the smaller value and the plan is repeatable: 0xFF0000
// with 50 faces, 0x00FF00 with 80 and 0x0000FF with 50 become groups 2, 0 and 1.
ColorGroups _color_groups(const std::vector<std::uint32_t>& packed, double reduction) {
    std::map<std::uint32_t, std::int64_t> count;
    for (const std::uint32_t p : packed) ++count[p];
    std::vector<std::pair<std::uint32_t, std::int64_t>> groups(count.begin(), count.end());
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ColorGroups plan;
    std::unordered_map<std::uint32_t, std::int32_t> number;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        number[groups[k].first] = static_cast<std::int32_t>(k);
        plan.colors.push_back(groups[k].first);
        plan.order.push_back(static_cast<std::int64_t>(k));
        // The target comes from the group's own size, so the reduction applies to each colour
        // separately and not to the mesh as a whole.
        plan.targets.push_back(target_count(groups[k].second, reduction));
        plan.sizes.push_back(groups[k].second);
    }
    plan.group.resize(packed.size());
    for (std::size_t f = 0; f < packed.size(); ++f) plan.group[f] = number[packed[f]];
    return plan;
}

// State 0 or below is written as an empty string, which stands for the base colour.
std::string _single_state_str(int state) { return state <= 0 ? std::string() : paint::encode_paint_state(state); }

NewTable _direct_table_from_groups(const geom::IndexedMesh& out, const paint::PaintTable& table,
                                   const ColorReference& ref, const std::optional<std::vector<std::int32_t>>& sidecar) {
    const std::size_t n = static_cast<std::size_t>(out.F.rows());
    // The colours are read by face index below, so a mismatch is refused before any row is made.
    if (out.face_rgb.size() != n) {
        char text[96];
        std::snprintf(text, sizeof text, "face colors (%zu) != faces (%zu)", out.face_rgb.size(), n);
        throw std::runtime_error(text);
    }
    NewTable result;
    result.palette = table.palette;
    result.base_rgb.resize(n);
    std::map<paint::Rgb8, std::size_t> bases;
    for (const auto& b : table.base_rgb) ++bases[b];
    // With a single base colour no nearest-face search is needed; a table without rows gives
    // black.
    if (bases.size() <= 1) {
        const paint::Rgb8 only = bases.empty() ? paint::Rgb8{0, 0, 0} : bases.begin()->first;
        std::fill(result.base_rgb.begin(), result.base_rgb.end(), only);
    } else {
        paint::Rgb8 common = bases.begin()->first;
        std::size_t best = 0;
        for (const auto& [colour, k] : bases)
            if (k > best) best = k, common = colour;  // ties: the smallest colour, met first
        const std::vector<Eigen::Index> nearest = nearest_reference(out, ref, nullptr);
        // The sidecar list leads from a reference face to its table row and is used only if it has
        // one entry per reference face. Otherwise the face number itself is the row, provided the
        // counts agree. For nearest face 7, a sidecar entry of 3 gives row 3, without a sidecar
        // row 7.
        const bool via_sidecar = sidecar && sidecar->size() == ref.colors.size();
        const bool own_rows = ref.colors.size() == table.rows();
        std::size_t orphans = 0;
        for (std::size_t f = 0; f < n; ++f) {
            const Eigen::Index r = nearest[f];
            std::int64_t row = -1;
            if (r >= 0 && via_sidecar) row = (*sidecar)[static_cast<std::size_t>(r)];
            else if (r >= 0 && own_rows) row = r;
            // A sidecar entry may be negative or past the table, so the row is checked here before
            // it is used as an index.
            if (row >= 0 && static_cast<std::size_t>(row) < table.rows()) {
                result.base_rgb[f] = table.base_rgb[static_cast<std::size_t>(row)];
            } else {
                result.base_rgb[f] = common;
                ++orphans;
            }
        }
        if (orphans > 0) logger().warning(orphans, " face(s) without a table triangle take the most frequent base colour");
    }
    result.paint_strs.resize(n);
    std::size_t strangers = 0;
    for (std::size_t f = 0; f < n; ++f) {
        const paint::Rgb8& colour = out.face_rgb[f];
        int state = 0;
        // The base is compared first, so a face in its base colour gets state 0 even when the
        // palette holds that colour too. Otherwise the state is the palette position plus one: the
        // third entry, index 2, gives state 3.
        if (colour != result.base_rgb[f]) {
            const auto it = std::find(result.palette.begin(), result.palette.end(), colour);
            if (it != result.palette.end()) state = 1 + static_cast<int>(it - result.palette.begin());
            else ++strangers;
        }
        try {
            result.paint_strs[f] = _single_state_str(state);
        } catch (const std::invalid_argument&) {
            // A state that cannot be encoded leaves the empty string from the resize, so the face
            // falls back to its base colour and is counted in the warning.
            ++strangers;
        }
    }
    if (strangers > 0) logger().warning(strangers, " face colour(s) neither base nor in the palette: state 0");
    return result;
}

NewTable _reencode_colors(geom::IndexedMesh& out, const fs::path& tbl_path, const std::optional<Eigen::Matrix4d>& xform,
                          const paint::ProgressCallback& progress, const paint::CancelProbe& cancel) {
    const std::optional<paint::TableFine> fine = paint::get_table_fine(tbl_path, paint::DETAIL_DIVISOR, progress, cancel);
    // Both the render data and the table are dereferenced below, so either one missing ends the
    // call with an exception.
    if (!fine || !fine->render || !fine->table) throw std::runtime_error("global fine paint unavailable");
    const paint::ReencodeResult reenc = paint::reencode_paint_on_mesh(out.V, out.F, *fine->render, *fine->table,
                                                                      paint::DETAIL_DIVISOR, xform, progress, cancel);
    // The face colours are replaced after the re-encoding has returned, so an exception from it
    // leaves the old ones in place.
    out.face_rgb.assign(reenc.dominant_rgb.begin(), reenc.dominant_rgb.end());
    return NewTable{reenc.paint_strs, reenc.base_rgb, reenc.palette};
}

// A mesh without faces returns false with its colours untouched. An empty reference still returns
// true, each face then taking the default colour.
bool _transfer_colors(geom::IndexedMesh& out, const ColorReference& ref) {
    if (out.F.rows() == 0) return false;
    const std::vector<Eigen::Index> nearest = nearest_reference(out, ref, nullptr);
    out.face_rgb.resize(nearest.size());
    for (std::size_t f = 0; f < nearest.size(); ++f)
        out.face_rgb[f] = nearest[f] >= 0 ? ref.colors[static_cast<std::size_t>(nearest[f])] : geom::DEFAULT_RGB;
    return true;
}

void _install_new_table(const NewTable& table, const geom::IndexedMesh& out, const fs::path& input_path,
                        const fs::path& output_path) {
    // The table must have been made for this very mesh, since its rows follow the faces of out.
    // The source is named by folder and stem: parts/cup.stl gives "parts" and "cup".
    paint::install_new_paint_table(input_path.parent_path(), input_path.stem().string(), output_path, out.V, out.F,
                                   table.paint_strs, table.base_rgb, table.palette);
}

}  // namespace morcela::simplify
