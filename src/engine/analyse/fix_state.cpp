/*
 * Turns a repair of a mesh into a small diff against the welded file, steps through such diffs
 * with undo and redo, and writes the chosen one to disk. The two try functions load or reuse a
 * base, run a repair on its arrays and pass the result to state_from_result, which keeps just the
 * removed face numbers and the appended rows. Face numbers are the link throughout: welding
 * renumbers vertices but leaves faces in file order, so a mask built on the base also applies to
 * the file that save_fix reads again. Vertex numbers of the base do not fit that file, which is
 * why added triangles are saved as coordinates.
 */
#include "analyse/fix_state.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/exact_weld.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace morcela::analyse {

namespace fs = std::filesystem;

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.fix_state"); }

// Identifies one revision of a file; the cached load treats an equal size and time as unchanged
// content.
struct Stamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
};

// Throws when the file cannot be queried, so a missing file stops a load before any reading
// starts.
Stamp stamp_of(const fs::path& path) {
    Stamp s;
    s.size = fs::file_size(path);
    s.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(path).time_since_epoch()).count();
    return s;
}

// The colour at least two corners share, else the first corner's.
geom::Rgb face_colour(const geom::Rgb& a, const geom::Rgb& b, const geom::Rgb& c) {
    // With corners red, blue, blue the first test fails and the second returns blue; three
    // different colours give the first corner's.
    if (a == b || a == c) return a;
    if (b == c) return b;
    return a;
}

geom::Rgb rgb_of(const Rgba& c) { return {c[0], c[1], c[2]}; }

// Looks up the corners of row f in colours, so faces and colours must use the same vertex
// numbering. Alpha is dropped before the vote.
geom::Rgb dominant_of_corners(const std::vector<Rgba>& colours, const Eigen::MatrixX3i& faces, Eigen::Index f) {
    return most_frequent_rgb({rgb_of(colours[std::size_t(faces(f, 0))]), rgb_of(colours[std::size_t(faces(f, 1))]),
                              rgb_of(colours[std::size_t(faces(f, 2))])});
}

// Vertices of bit-identical coordinates (0 and -0 alike) become one, numbered in order of first
// appearance; every face stays in its place. remap[i] is the new number of vertex i.
Eigen::MatrixX3d weld(const Eigen::MatrixX3d& V, std::vector<int>& remap) {
    // Eigen stores this matrix column by column, while the weld takes x, y, z of each point side
    // by side, hence the copy.
    std::vector<double> xyz(3 * std::size_t(V.rows()));
    for (Eigen::Index i = 0; i < V.rows(); ++i)
        for (int d = 0; d < 3; ++d) xyz[3 * std::size_t(i) + std::size_t(d)] = V(i, d);
    geom::PointOrderWeld w = geom::weld_in_point_order(xyz.data(), std::size_t(V.rows()));
    remap = std::move(w.new_id);
    Eigen::MatrixX3d out(Eigen::Index(w.kept.size()), 3);
    // kept[k] is the old number of the vertex that became k, so its coordinates are copied
    // unchanged and nothing is averaged.
    for (std::size_t k = 0; k < w.kept.size(); ++k) out.row(Eigen::Index(k)) = V.row(w.kept[k]);
    return out;
}

// Resolves an id in the combined numbering: with 100 base vertices, id 99 is the last base row and
// id 102 is row 2 of the added ones. The range is not checked here; save_fix does that before
// calling.
Eigen::Vector3d vertex_at(const FixState& s, std::int64_t id) {
    const Eigen::Index n = s.base->V.rows();
    return id < n ? Eigen::Vector3d(s.base->V.row(id).transpose()) : Eigen::Vector3d(s.added_vertices.row(id - n).transpose());
}

// Gives colours in the combined numbering, or none when either half lacks them, since a partial
// list would not cover every vertex id.
std::optional<std::vector<Rgba>> all_colours(const FixState& s) {
    if (!s.base->colors || !s.added_vertex_colors) return std::nullopt;
    std::vector<Rgba> out = *s.base->colors;
    out.insert(out.end(), s.added_vertex_colors->begin(), s.added_vertex_colors->end());
    return out;
}

// Copies under a temporary name in the target's folder and then renames, so a copy that breaks off
// halfway does not leave a partial file under the final name.
void copy_preserving_time(const fs::path& from, const fs::path& to) {
    const fs::path tmp = to.parent_path() / (to.filename().string() + ".tmp");
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::last_write_time(tmp, fs::last_write_time(from), ec);
    fs::rename(tmp, to, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw fs::filesystem_error("cannot write the backup copy", to, ec);
    }
}

}  // namespace

std::shared_ptr<const FixBase> load_full_mesh_for_fix(const fs::path& path) {
    auto base = std::make_shared<FixBase>();
    // The stamp is taken before the content is read. If the file changes during the read, the
    // stored stamp is the older one and the next comparison leads to a reload.
    const Stamp st = stamp_of(path);
    base->path = path;
    base->size = st.size;
    base->mtime_ns = st.mtime_ns;
    // This branch returns without colors or face_rgb, and needs no weld because the reader has
    // already shared the corners.
    if (core::is_stl_piece(path)) {
        // The STL reader shares the corners of identical coordinates, in order of first use.
        auto mesh = io::read_stl(path, io::StlPoints::Shared);
        base->V = std::move(mesh.V);
        base->F = std::move(mesh.F);
        return base;
    }
    RawMesh raw = load_raw_mesh(path);
    // Face colours are taken from the file's own corners before welding. Afterwards, touching
    // corners of different colours share one vertex and one colour, and the colour of each face
    // could no longer be told.
    if (raw.rgb) {
        std::vector<geom::Rgb> per_face(std::size_t(raw.F.rows()));
        for (Eigen::Index f = 0; f < raw.F.rows(); ++f)
            per_face[std::size_t(f)] = face_colour((*raw.rgb)[std::size_t(raw.F(f, 0))], (*raw.rgb)[std::size_t(raw.F(f, 1))],
                                                   (*raw.rgb)[std::size_t(raw.F(f, 2))]);
        base->face_rgb = std::move(per_face);
    }
    std::vector<int> remap;
    base->V = weld(raw.V, remap);
    base->F.resize(raw.F.rows(), 3);
    for (Eigen::Index f = 0; f < raw.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) {
            const int v = raw.F(f, c);
            if (v < 0 || v >= raw.V.rows()) throw std::invalid_argument("a face refers to a missing vertex");
            base->F(f, c) = remap[std::size_t(v)];
        }
    // A welded vertex takes the colour of the first file vertex that maps to it. With remap {0, 1,
    // 0}, vertex 0 sets colour 0 and vertex 2 is skipped. Alpha is set to fully opaque.
    if (raw.rgb) {
        std::vector<Rgba> colours(std::size_t(base->V.rows()));
        std::vector<std::uint8_t> set(colours.size(), 0);
        for (std::size_t i = 0; i < remap.size(); ++i) {
            const auto w = std::size_t(remap[i]);
            if (set[w]) continue;
            set[w] = 1;
            const auto& c = (*raw.rgb)[i];
            colours[w] = {c[0], c[1], c[2], 255};
        }
        base->colors = std::move(colours);
    }
    return base;
}

// Returning the same pointer is what lets successive states share one mesh. When the stamp cannot
// be read, the error is swallowed here and the full load below reports it instead.
std::shared_ptr<const FixBase> load_full_mesh_for_fix(const fs::path& path, const std::shared_ptr<const FixBase>& cached) {
    if (cached && cached->path == path) {
        std::error_code ec;
        try {
            const Stamp st = stamp_of(path);
            if (st.size == cached->size && st.mtime_ns == cached->mtime_ns) return cached;
        } catch (const std::exception&) {
        }
    }
    return load_full_mesh_for_fix(path);
}

// Counts without building the mask: 100 base faces, 4 removed and 6 added give 102. This holds
// only while removed has no duplicates, and materialise sizes its face array by it.
std::int64_t FixState::face_count() const {
    return base->F.rows() - std::int64_t(removed.size()) + added_faces.rows();
}

// One byte per base face, 1 for kept. The entries of removed must be valid base face numbers, as
// they index the mask directly.
std::vector<std::uint8_t> FixState::keep_mask() const {
    std::vector<std::uint8_t> keep(std::size_t(base->F.rows()), 1);
    for (auto f : removed) keep[std::size_t(f)] = 0;
    return keep;
}

// Base vertices keep their numbers and the added ones follow, so both base faces and added faces
// can be copied without shifting an index.
FixView materialise(const FixState& s) {
    FixView view;
    const Eigen::Index nv = s.base->V.rows();
    view.verts.resize(nv + s.added_vertices.rows(), 3);
    view.verts.topRows(nv) = s.base->V;
    view.verts.bottomRows(s.added_vertices.rows()) = s.added_vertices;
    const auto keep = s.keep_mask();
    // The loop below fills the leading rows with kept faces and bottomRows takes the rest; the two
    // parts meet exactly because face_count is kept plus added.
    view.faces.resize(s.face_count(), 3);
    Eigen::Index row = 0;
    for (Eigen::Index f = 0; f < s.base->F.rows(); ++f)
        if (keep[std::size_t(f)]) view.faces.row(row++) = s.base->F.row(f);
    view.faces.bottomRows(s.added_faces.rows()) = s.added_faces;
    view.colors = all_colours(s);
    const auto& file_rgb = s.base->face_rgb;
    // A per-face preview needs a colour for every shown face, so both lists must match their face
    // counts; otherwise face_rgb stays empty. The colours are appended in the same order as the
    // faces.
    if (file_rgb && Eigen::Index(file_rgb->size()) == s.base->F.rows() && s.added_rgb &&
        Eigen::Index(s.added_rgb->size()) == s.added_faces.rows()) {
        std::vector<geom::Rgb> preview;
        preview.reserve(std::size_t(view.faces.rows()));
        for (std::size_t f = 0; f < keep.size(); ++f)
            if (keep[f]) preview.push_back((*file_rgb)[f]);
        preview.insert(preview.end(), s.added_rgb->begin(), s.added_rgb->end());
        view.face_rgb = std::move(preview);
    }
    return view;
}

// Relies on the layout of the result: r.V starts with the base's vertices, and r.F holds the kept
// faces first and the new ones after them. The check rejects a mask of another length or a vertex
// list shorter than the base's.
FixState state_from_result(const std::shared_ptr<const FixBase>& base, const FixResult& r, const std::string& layer) {
    if (Eigen::Index(r.keep_mask.size()) != base->F.rows() || r.V.rows() < base->V.rows())
        throw std::invalid_argument("the repair does not belong to this mesh");
    FixState s;
    s.layer = layer;
    s.left = r.n_left;
    s.base = base;
    // Walking the mask upwards leaves removed ascending and free of duplicates, which face_count
    // and the colour pairing below depend on.
    for (std::size_t f = 0; f < r.keep_mask.size(); ++f)
        if (!r.keep_mask[f]) s.removed.push_back(std::int64_t(f));
    const Eigen::Index nv = base->V.rows();
    s.added_vertices = r.V.bottomRows(r.V.rows() - nv);
    const Eigen::Index kept = r.kept_count();
    // With 10 base faces, 8 kept and 11 rows in r.F, the last 3 rows are the added faces.
    s.added_faces = r.F.bottomRows(r.F.rows() - kept);
    if (r.colors && Eigen::Index(r.colors->size()) == r.V.rows())
        s.added_vertex_colors = std::vector<Rgba>(r.colors->begin() + nv, r.colors->end());
    const Eigen::Index n_added = s.added_faces.rows();
    const auto& file_rgb = base->face_rgb;
    // In this layer the i-th removed face is paired with the i-th added face by position, so the
    // rule applies only when the counts are equal. Otherwise the colours come from the corners, if
    // the result has any.
    if (layer == "pinched" && file_rgb && Eigen::Index(file_rgb->size()) == base->F.rows() &&
        Eigen::Index(s.removed.size()) == n_added) {
        // A moved face keeps its own colour.
        std::vector<geom::Rgb> own;
        for (auto f : s.removed) own.push_back((*file_rgb)[std::size_t(f)]);
        s.added_rgb = std::move(own);
    } else if (r.colors && Eigen::Index(r.colors->size()) == r.V.rows() && n_added > 0) {
        std::vector<geom::Rgb> dom;
        // Row kept + t skips the kept faces, and r.F and r.colors share the result's numbering.
        for (Eigen::Index t = 0; t < n_added; ++t) dom.push_back(dominant_of_corners(*r.colors, r.F, kept + t));
        s.added_rgb = std::move(dom);
    }
    return s;
}

// The first push stores an empty entry, which is the analysis view: after push(A), undo_ holds one
// empty entry and current_ is A. Moving from an optional does not empty it, so current_ must be
// assigned afterwards, here as in undo and redo.
void FixHistory::push(FixState state) {
    undo_.push_back(std::move(current_));
    redo_.clear();
    current_ = std::move(state);
}

// Moves the shown state to redo_ before taking the last undo entry, so each state lives in exactly
// one place.
bool FixHistory::undo() {
    if (undo_.empty()) return false;
    redo_.push_back(std::move(current_));
    current_ = std::move(undo_.back());
    undo_.pop_back();
    return true;
}

bool FixHistory::redo() {
    if (redo_.empty()) return false;
    undo_.push_back(std::move(current_));
    current_ = std::move(redo_.back());
    redo_.pop_back();
    return true;
}

// Also drops the history's hold on the shared mesh, so newest_base returns null until the next
// push.
void FixHistory::clear() {
    current_.reset();
    undo_.clear();
    redo_.clear();
}

// Empty entries are skipped because they carry no base. The redo list matters after stepping back
// to the start: push(A) then undo leaves current_ and undo_ empty, and only redo_ still holds the
// mesh.
std::shared_ptr<const FixBase> FixHistory::newest_base() const {
    if (current_) return current_->base;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
        if (*it) return (*it)->base;
    for (auto it = redo_.rbegin(); it != redo_.rend(); ++it)
        if (*it) return (*it)->base;
    return nullptr;
}

// Load and repair errors are returned in the outcome, not thrown. The status starts as failed and
// is changed only on a known ending, so the catch blocks need to fill in just the message.
TryOutcome try_fix_foldovers(const fs::path& body, const AnalysisResult& result, const std::shared_ptr<const FixBase>& cached) {
    TryOutcome out;
    if (!result.foldover_face_indices || result.foldover_face_indices->empty()) {
        out.status = TryOutcome::Status::none_to_fix;
        return out;
    }
    std::shared_ptr<const FixBase> base;
    try {
        base = load_full_mesh_for_fix(body, cached);
    } catch (const std::exception& e) {
        log().error("Try to fix: failed to reload mesh: ", e.what());
        out.error = e.what();
        return out;
    }
    try {
        std::vector<std::int64_t> ids;
        // The ids come from the earlier analysis, while the mesh is what is on disk now, so ids
        // outside the present face range are dropped before the repair.
        for (auto f : *result.foldover_face_indices)
            if (f >= 0 && f < base->F.rows()) ids.push_back(f);
        const FixResult r = repair_foldovers(base->V, base->F, base->colors, ids);
        out.fixed = r.n_fixed;
        out.left = r.n_left;
        // No state is set here, so there is nothing to push, but the fixed and left counts are
        // still reported.
        if (r.n_fixed == 0) {
            out.status = TryOutcome::Status::nothing_fixed;
            return out;
        }
        out.state = state_from_result(base, r, "foldovers");
    } catch (const std::exception& e) {
        log().error("Try to fix: repair failed: ", e.what());
        out.error = e.what();
        return out;
    }
    out.status = TryOutcome::Status::fixed;
    return out;
}

// The analysis only decides whether to try at all; unpinch gets no list of points. Loading and
// repairing share one try block, so either failure ends as failed with its message.
TryOutcome try_unpinch(const fs::path& body, const AnalysisResult& result, const std::shared_ptr<const FixBase>& cached) {
    TryOutcome out;
    if (result.pinched_count <= 0) {
        out.status = TryOutcome::Status::none_to_fix;
        return out;
    }
    try {
        const auto base = load_full_mesh_for_fix(body, cached);
        const FixResult r = unpinch(base->V, base->F, base->colors);
        out.fixed = r.n_fixed;
        out.left = r.n_left;
        if (r.n_fixed == 0) {
            out.status = TryOutcome::Status::nothing_fixed;
            return out;
        }
        out.state = state_from_result(base, r, "pinched");
        // An unpinch replaces faces, so the number removed from the base is the number moved.
        out.moved_faces = std::int64_t(out.state->removed.size());
    } catch (const std::exception& e) {
        log().error("Try to fix: unpinch failed: ", e.what());
        out.error = e.what();
        return out;
    }
    log().info("Try to fix: unpinched ", out.fixed, " point(s), ", out.left, " left, ", out.moved_faces, " face(s) moved");
    out.status = TryOutcome::Status::fixed;
    return out;
}

FixSaveOutcome save_fix(const FixState& state, const fs::path& body, const std::optional<fs::path>& project_dir) {
    if (!state.base) throw std::invalid_argument("no repair to save");
    // The file is read again because the base holds welded vertices, whereas kept faces are
    // written from the file's own vertices.
    const RawMesh raw = load_raw_mesh(body);
    const auto keep = state.keep_mask();
    // The mask is applied to the file by face number, so both must have the same number of faces.
    // This runs before anything is written.
    if (Eigen::Index(keep.size()) != raw.F.rows())
        throw std::runtime_error("repair state out of sync (" + std::to_string(keep.size()) + " faces vs " +
                                 std::to_string(raw.F.rows()) + " in file)");
    std::vector<std::int64_t> kept;
    kept.reserve(keep.size());
    for (std::size_t f = 0; f < keep.size(); ++f)
        if (keep[f]) kept.push_back(std::int64_t(f));

    const Eigen::Index n_added = state.added_faces.rows();
    const Eigen::Index n_all = state.base->V.rows() + state.added_vertices.rows();
    // Nine numbers per triangle, corner after corner: the y of corner 2 lands at 3 * 2 + 1 = 7.
    std::vector<std::array<double, 9>> added(static_cast<std::size_t>(n_added));
    for (Eigen::Index t = 0; t < n_added; ++t)
        for (int c = 0; c < 3; ++c) {
            const std::int64_t id = state.added_faces(t, c);
            if (id < 0 || id >= n_all) throw std::invalid_argument("a repair face refers to a missing vertex");
            const Eigen::Vector3d p = vertex_at(state, id);
            for (int d = 0; d < 3; ++d) added[std::size_t(t)][std::size_t(3 * c + d)] = p[d];
        }
    std::optional<std::vector<geom::Rgb>> added_rgb;
    // Colours already stored with the state win; otherwise they are voted from the corners, and
    // added_rgb stays empty if vertex colours are incomplete.
    if (state.added_rgb && Eigen::Index(state.added_rgb->size()) == n_added) {
        added_rgb = state.added_rgb;
    } else if (const auto colours = all_colours(state)) {
        std::vector<geom::Rgb> dom;
        for (Eigen::Index t = 0; t < n_added; ++t) dom.push_back(dominant_of_corners(*colours, state.added_faces, t));
        added_rgb = std::move(dom);
    }
    const auto paint_src = analysis_paint_source(body, raw.F.rows(), project_dir);

    const std::string stem = body.stem().string();
    const std::string ext = body.extension().string();
    // The backup has to be finished before the write below, because the output can have the same
    // path as the body. The first copy gets the _original name; once that is taken, later saves
    // use _prefix and leave the first copy alone.
    const fs::path backup_dir = body.parent_path() / ("_backup_" + stem);
    fs::create_directories(backup_dir);
    fs::path backup = backup_dir / (stem + "_original" + ext);
    if (core::any_exists(backup)) backup = backup_dir / (stem + "_prefix" + ext);
    copy_preserving_time(body, backup);
    io::copy_sidecar(body, backup);

    FixSaveOutcome out;
    out.backup = backup;
    // Colours decide the format, not the old extension: an uncoloured part.obj is saved as
    // part.stl beside it.
    out.output = body.parent_path() / (stem + (raw.has_colors() ? ".ply" : ".stl"));
    write_faces_file(raw, kept, added, added_rgb, out.output, paint_src);
    out.kept = std::int64_t(kept.size());
    out.added = n_added;
    // Having a paint source is not enough; the written file is asked whether it carries the paint.
    out.provenance = paint_src.has_value() && io::carries_paint(out.output);
    log().info("Try to fix: saved ", out.kept, " kept face(s) and ", out.added, " added triangle(s) to ",
               out.output.filename().string(), out.provenance ? " with" : " without", " paint provenance");
    return out;
}

}  // namespace morcela::analyse
