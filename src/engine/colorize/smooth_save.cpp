/*
 * Saves painted strokes as real triangles: the body is cut along its strokes, and the resulting
 * pieces get colours, a paint table and a sidecar. One SmoothSave carries the state.
 * choose_smooth_mode fills it with the old links, transform and table and returns a mode.
 * build_smooth_save reads that mode from the struct, so the caller must store it first, then adds
 * pieces, palette and payloads. stage_smooth_paint finally turns these into staged files plus a
 * deferred cache refresh. The modes differ in what happens to existing table rows: C1 starts or
 * extends a table, C2 renumbers it, C3 keeps the rows where they are.
 */
#include "colorize/smooth_save.hpp"

#include "colorize/smooth_triangles.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_render.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"

#include <algorithm>
#include <map>

namespace morcela::colorize {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.smooth_save"); }

// The table holds no row that the body does not use.
bool table_of_body_alone(const std::vector<std::int32_t>& src_tri, std::size_t rows) {
    // Links that are negative or past the end mark nothing. With 4 rows and links {0, 1, 1, 3},
    // row 2 stays unmarked and the answer is false; the doubled link to row 1 does no harm.
    std::vector<char> used(rows, 0);
    for (std::int32_t k : src_tri)
        if (k >= 0 && static_cast<std::size_t>(k) < rows) used[static_cast<std::size_t>(k)] = 1;
    return std::all_of(used.begin(), used.end(), [](char u) { return u != 0; });
}

// Pieces elsewhere in the Workzone that point at the table's rows; a Workzone that cannot be
// walked is taken as holding some, so that no row is renumbered under a piece.
std::vector<std::string> pieces_sharing_rows(const fs::path& table_file, const fs::path& body) {
    std::vector<std::string> names;
    try {
        for (const fs::path& p : paint::pieces_on_table(table_file, body)) names.push_back(p.string());
    } catch (const std::exception& e) {
        logger().warning("the Workzone could not be searched for split pieces: ", e.what());
        names.push_back("(unknown)");
    }
    return names;
}

// An absent n_import is handed on as an explicit -1, for the tables that keep their old rows. The
// regenerated tables leave the argument out instead.
std::optional<std::int64_t> stored_n_import(const paint::PaintTable& table) {
    return table.n_import ? table.n_import : std::optional<std::int64_t>(-1);
}

// Two levels up: a table at W/paint/table gives W.
fs::path workzone_of(const fs::path& table_file) { return table_file.parent_path().parent_path(); }

// Appends the stroke colours the palette lacks, in the order of the regions; SmoothOverflow
// (with the appended colours) past the filament limit.
void grow_by_strokes(std::vector<Rgb>& palette, const BrushRegions& regions) {
    // Collected separately from the palette so that the exception can name just the colours
    // responsible.
    std::vector<Rgb> added;
    for (const Rgb& c : stroke_colours(regions))
        if (std::find(palette.begin(), palette.end(), c) == palette.end()) {
            palette.push_back(c);
            added.push_back(c);
        }
    // Tested after the loop, so the report covers the whole need: a palette one short of the limit
    // that lacks three colours throws with limit + 2 and all three colours.
    if (palette.size() > static_cast<std::size_t>(MAX_FILAMENTS))
        throw SmoothOverflow(PaletteOverflow(static_cast<int>(palette.size()), added), false);
}

}  // namespace

// Marks the faces whose colour differs from the one at session start. When the two lists differ in
// length they cannot be compared, and no face is marked.
std::vector<bool> ok_changed_faces(const std::vector<Rgb>& face_rgb, const std::vector<Rgb>& face_rgb0) {
    std::vector<bool> out(face_rgb.size(), false);
    if (face_rgb0.size() != face_rgb.size()) return out;
    for (std::size_t i = 0; i < face_rgb.size(); ++i) out[i] = face_rgb[i] != face_rgb0[i];
    return out;
}

// Fills the free filament places with the body's most frequent colours. Entries already present
// keep their positions, and colours beyond the limit are dropped without an error, unlike in
// grow_by_strokes.
std::vector<Rgb> fill_palette(std::vector<Rgb> palette, const std::vector<Rgb>& colours) {
    std::map<Rgb, std::size_t> count;
    for (const Rgb& c : colours) ++count[c];
    std::vector<std::pair<Rgb, std::size_t>> order(count.begin(), count.end());
    // The sort is stable over the map's order, so the result does not depend on face order: with
    // counts blue 9, red 5, green 5, blue comes first and the other two follow in Rgb order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [c, k] : order) {
        if (palette.size() >= static_cast<std::size_t>(MAX_FILAMENTS)) break;
        if (std::find(palette.begin(), palette.end(), c) == palette.end()) palette.push_back(c);
    }
    return palette;
}

// Returns the mode without storing it in out. C1 returns before out is touched, so a table that
// the pieces shall join must be entered in table_file by the caller. With None, out may be partly
// filled, since a read can fail halfway.
SaveMode choose_smooth_mode(const SaveRequest& req, const std::optional<fs::path>& table_file, SmoothSave& out) {
    if (!table_file) return SaveMode::C1;
    const std::size_t n = static_cast<std::size_t>(req.faces.rows());
    try {
        out.src_tri = io::load_sidecar(req.source_path, n);
        out.xform = io::load_sidecar_xform(req.source_path);
        out.table = paint::load_paint_table(*table_file);
        out.table_file = *table_file;
        // Everything below indexes the links by face, so a missing sidecar or one of another
        // length ends the choice here.
        if (!out.src_tri || out.src_tri->size() != n) return SaveMode::None;
        const std::vector<std::int32_t>& st = *out.src_tri;
        // C2 needs a row behind each face, because its new table is built from the old rows; a
        // single negative link leaves only C3 possible.
        const bool all_linked = std::all_of(st.begin(), st.end(), [](std::int32_t k) { return k >= 0; });
        if (all_linked && faces_match_whole(req.pts, req.faces, st, *out.table, out.xform, 64, 0.001, false)) {
            if (!table_of_body_alone(st, out.table->rows())) {
                // Regenerating would renumber rows that other files point at: keep the table.
                logger().info("the paint table holds rows of other bodies: it is kept, the pieces point into it");
            } else if (const auto pieces = pieces_sharing_rows(*table_file, req.source_path); !pieces.empty()) {
                logger().info("pieces split from this body point at its paint table rows (", pieces.front(),
                              pieces.size() > 1 ? " and others" : "", "): the table is kept");
            } else {
                return SaveMode::C2;
            }
        }
        // Reached by bodies with unlinked faces and by those whose table must be kept. The call
        // differs from the C2 test only in its last argument.
        if (faces_match_whole(req.pts, req.faces, st, *out.table, out.xform, 64, 0.001, true)) return SaveMode::C3;
    } catch (const std::exception& e) {
        logger().warning("smooth triangles: the body's paint table or sidecar could not be read: ", e.what());
    }
    return SaveMode::None;
}

// Failures come back in two ways. A false return with why set means the smooth triangles could not
// be made; a palette past the filament limit is thrown as SmoothOverflow. An error while loading
// the shared table in C1 is also left to the caller.
bool build_smooth_save(const SaveRequest& req, const std::vector<bool>& ok_changed, SmoothSave& s,
                       const StepProgress& progress, std::string& why) {
    const std::size_t n = static_cast<std::size_t>(req.faces.rows());
    // The returned callback holds progress by reference, so it must not outlive this call. The
    // shares join up: 0.05 + 0.35 gives 0.40, where the next one starts, and that ends at 0.60,
    // before the 0.62 of the staging.
    auto ranged = [&](const char* label, double base, double span) {
        return [&progress, label, base, span](double f) {
            if (progress) progress(label, base, span, f);
        };
    };
    try {
        s.pieces = materialize_strokes(req.pts, req.faces, req.face_rgb, req.regions, TARGET_EDGE_MM,
                                       ranged("Re-triangulating painted faces…", 0.05, 0.35));
    } catch (const std::exception& e) {
        why = std::string("the strokes could not be re-triangulated (") + e.what() + ")";
        logger().warning("smooth triangles failed: ", e.what());
        return false;
    }
    const std::size_t m = s.pieces.size();
    if (m == 0) {
        why = "no triangle was left after the re-triangulation";
        logger().warning("smooth triangles: ", why);
        return false;
    }
    s.piece_faces.resize(static_cast<Eigen::Index>(m), 3);
    // The pieces share no vertices: piece 2 owns points 6, 7 and 8. index_soup merges equal points
    // later, when a table is regenerated.
    for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(m); ++j)
        s.piece_faces.row(j) << static_cast<int>(3 * j), static_cast<int>(3 * j + 1), static_cast<int>(3 * j + 2);
    // The cut's colours hold for C1 and C3; C2 replaces them with the colours that come with its
    // strings.
    s.ply_rgb = s.pieces.new_rgb;

    switch (s.mode) {
        case SaveMode::C1:
            if (!s.table_file.empty()) {
                // The Workzone's table belongs to other bodies: the pieces join it, nothing moves.
                s.table = paint::load_paint_table(s.table_file);
                try {
                    // The regions passed are empty because the strokes are already pieces with
                    // colours of their own. That is also why their colours have to be added to the
                    // palette separately below.
                    s.adoption = build_adoption_payload(*s.table, s.pieces.new_pts, s.piece_faces, s.pieces.new_rgb,
                                                        BrushRegions{}, MAX_FILAMENTS, TARGET_BORDER_MM);
                } catch (const PaletteOverflow& e) {
                    throw SmoothOverflow(e, false);
                }
                // The stroke colours get filaments of the shared palette, as a body without smooth
                // triangles would give them.
                grow_by_strokes(s.adoption->palette, req.regions);
            }
            break;
        case SaveMode::C2:
            try {
                // Relies on the table and links that choose_smooth_mode has read.
                s.strings = build_smooth_table_strings(*s.table, *s.src_tri, ok_changed, s.pieces,
                                                       ranged("Rebuilding fine paint…", 0.40, 0.20));
            } catch (const std::exception& e) {
                why = std::string("the paint of the pieces could not be built (") + e.what() + ")";
                logger().warning("smooth table strings failed: ", e.what());
                return false;
            }
            s.ply_rgb = s.strings->ply_rgb;
            break;
        case SaveMode::C3: {
            // Strokes alone change no table row here, so the update payload is built only if some
            // face was recoloured with OK.
            if (std::find(ok_changed.begin(), ok_changed.end(), true) != ok_changed.end()) {
                const std::vector<Rgb>& rgb0 = req.face_rgb0.size() == n ? req.face_rgb0 : req.face_rgb;
                try {
                    s.ok_payload = build_table_update_payload(*s.table, *s.src_tri, req.face_rgb, rgb0, BrushRegions{},
                                                              req.pts, req.faces, MAX_FILAMENTS, TARGET_BORDER_MM,
                                                              s.xform, ranged("Rebuilding fine paint…", 0.40, 0.20));
                } catch (const PaletteOverflow& e) {
                    // The true flag tells the caller that OK colours caused the overflow;
                    // overflows from strokes carry false.
                    throw SmoothOverflow(e, true);
                }
            }
            // Strokes are added on top of the palette that already includes the OK colours, so the
            // limit applies to both together.
            s.palette = s.ok_payload ? s.ok_payload->palette
                                     : std::vector<Rgb>(s.table->palette.begin(), s.table->palette.end());
            grow_by_strokes(s.palette, req.regions);
            break;
        }
        default: throw std::logic_error("not a smooth save mode");
    }
    return true;
}

// Prepares the table and sidecar for a SmoothSave that build_smooth_save has completed. The
// refresh is only returned, because it needs the written table.
StagedPaint stage_smooth_paint(const SmoothSave& s, const fs::path& output, const std::optional<fs::path>& project_dir,
                               const std::string& old_digest,
                               const std::function<void(const std::string&, double)>& step) {
    const std::size_t m = s.pieces.size();
    StagedPaint out;
    // The fine render of the body's table brought to the new one once it is in place.
    const auto refresh = [&](std::vector<std::int64_t> changed, std::optional<std::vector<std::int64_t>> old_to_new) {
        // Captured by value, since the callback runs after this function has returned.
        out.refresh = [table_file = s.table_file, xform = s.xform, old_digest, step, changed = std::move(changed),
                       old_to_new = std::move(old_to_new)](const paint::WrittenTable& written) {
            step("Updating the fine colour cache…", 0.72);
            if (!paint::refresh_fine_after_table_rewrite(table_file, changed, old_digest, paint::DETAIL_DIVISOR, old_to_new,
                                                         xform, written))
                logger().info("fine colour cache will be rebuilt at the next load");
        };
    };
    // A table on the pieces, one row per piece, and the identity sidecar.
    const auto regenerate = [&](const fs::path& workzone, const std::vector<std::string>& strings,
                                const std::vector<Rgb>& base, const std::vector<Rgb>& palette) {
        // The table is built from the pieces' own points, so its sidecar is prepared without a
        // transform; C3 keeps the old rows and passes s.xform along.
        Eigen::MatrixX3d verts;
        Eigen::MatrixX3i tri;
        index_soup(s.pieces.new_pts, s.piece_faces, verts, tri);
        step("Writing the paint table…", 0.62);
        out.table = stage_table(workzone, paint::make_paint_table(verts, tri, strings, base, fill_palette(palette, s.ply_rgb)));
        out.sidecar = io::prepare_sidecar(output, std::nullopt, m);
    };

    switch (s.mode) {
        case SaveMode::C1: {
            if (s.adoption) {
                // No piece has a row yet, so all enter as unlinked and take their links from the
                // adopted rows in ext.src_tri.
                const std::vector<std::int32_t> none(m, paint::SRC_NONE);
                ExtendedTable ext = extend_table_with_adopted(*s.table, table_strings(*s.table), none, s.adoption->adopted);
                step("Writing the paint table…", 0.62);
                out.table = stage_table(workzone_of(s.table_file),
                                        paint::make_paint_table(ext.verts, ext.faces, ext.strings, ext.base,
                                                                s.adoption->palette, stored_n_import(*s.table)));
                out.sidecar = io::prepare_sidecar(output, ext.src_tri);
                // The old rows keep their numbers, so no row map is needed and only the new ids
                // are listed as changed.
                refresh(std::move(ext.new_ids), std::nullopt);
            } else if (!project_dir) {
                // Without a project there is no table to link to, and a sidecar left from before
                // would describe the faces as they were before the cut.
                out.remove_sidecar = true;
            } else {
                regenerate(*project_dir, std::vector<std::string>(m), s.ply_rgb, {});
            }
            break;
        }
        case SaveMode::C2: {
            regenerate(workzone_of(s.table_file), s.strings->strings, s.strings->base,
                       {s.table->palette.begin(), s.table->palette.end()});
            // Old rows copied verbatim into a piece keep their fine render.
            std::vector<std::int64_t> old_to_new(s.table->rows(), -1);
            // The map holds one new row per old row. If verbatim piece 5 comes from a face linked
            // to row 7, old_to_new[7] becomes 5; a second verbatim piece from row 7 cannot be
            // expressed, so the loop stops and no refresh is set.
            bool twice = false;
            for (std::size_t j = 0; j < m && !twice; ++j) {
                if (!s.pieces.verbatim[j]) continue;
                const std::int32_t old = (*s.src_tri)[static_cast<std::size_t>(s.pieces.new_src[j])];
                // Rows without a verbatim copy stay at -1.
                if (old < 0 || static_cast<std::size_t>(old) >= old_to_new.size()) continue;
                twice = old_to_new[static_cast<std::size_t>(old)] >= 0;
                old_to_new[static_cast<std::size_t>(old)] = static_cast<std::int64_t>(j);
            }
            if (twice) {
                logger().info("a table row is copied into two pieces: the fine render is rebuilt at the next load");
                break;
            }
            refresh(s.strings->changed, std::move(old_to_new));
            break;
        }
        case SaveMode::C3: {
            std::vector<std::int32_t> prov(m);
            std::size_t strokes = 0;
            for (std::size_t j = 0; j < m; ++j) {
                if (s.pieces.from_stroke[j]) ++strokes;
                // Goes from piece to source face to table row: a piece cut from face 12, whose
                // link is 40, gets 40. A stroke piece gets no link, as the row still holds the
                // paint from before the stroke.
                prov[j] = s.pieces.from_stroke[j] ? paint::SRC_NONE
                                                  : (*s.src_tri)[static_cast<std::size_t>(s.pieces.new_src[j])];
            }
            out.sidecar = io::prepare_sidecar(output, prov, std::nullopt, s.xform);
            const bool changed = s.ok_payload && !s.ok_payload->changed.empty();
            // Without a payload the palette is a copy of the table's that can only gain entries,
            // so comparing sizes is enough to detect a new stroke colour.
            const bool grown = s.palette.size() > s.table->palette.size();
            // If neither holds, the table stays as it is and only the sidecar is staged.
            if (changed || grown) {
                step("Writing the paint table…", 0.62);
                out.table = stage_table(workzone_of(s.table_file),
                                        paint::make_paint_table(s.table->verts, s.table->faces,
                                                                s.ok_payload ? s.ok_payload->strings : table_strings(*s.table),
                                                                s.table->base_rgb, s.palette, stored_n_import(*s.table)));
                refresh(changed ? s.ok_payload->changed : std::vector<std::int64_t>{}, std::nullopt);
            }
            logger().info("smooth cut piece: ", m, " pieces, ", strokes, " from strokes, ",
                          changed ? s.ok_payload->changed.size() : 0, " table triangles changed");
            break;
        }
        default: break;
    }
    return out;
}

}  // namespace morcela::colorize
