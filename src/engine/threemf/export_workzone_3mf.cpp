/*
 * Exports the PLY and STL pieces found under a project folder as 3MF files, and the stocked tenons
 * as one file per kind with their total count. The entry point lists both, shares the workers out
 * between files and paint encoding, runs the pieces on threads that draw from one counter, then
 * does the tenons on the calling thread. A PLY piece is written with exact paint strings if its
 * sidecar and the paint table allow it, else with one colour per face, else as plain geometry. The
 * threads share the paint table, which is read once, and one mutex guards the results.
 * Cancellation is a flag that stays set; files already exported remain.
 */
#include "threemf/export_workzone_3mf.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "paint/piece_fine.hpp"
#include "paint/subregion_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace morcela::threemf {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.threemf.export_workzone_3mf"); }

// The leading underscore makes the piece listing pass this folder over, so its files are reached
// only through _tenon_export_jobs. The same name is used for the tenons' folder inside the export.
constexpr const char* kStockDir = "_tenon_used";

// An empty name is not hidden, so files directly under the root pass.
bool hidden_or_technical(const fs::path& name) {
    const std::string s = name.string();
    return !s.empty() && (s[0] == '_' || s[0] == '.');
}

// A folder between the root and the file (or the folder itself) that is not exported.
bool skipped_folder(const fs::path& relative_folder) {
    // One excluded component anywhere in the path is enough. Excluding the export folder keeps
    // earlier results from being taken as input.
    for (const fs::path& part : relative_folder)
        if (hidden_or_technical(part) || part == EXPORT_DIR_NAME) return true;
    return false;
}

std::vector<fs::path> files_with_suffix(const fs::path& root, std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // The increment overwrites ec, so the condition sees only a failure of the walk itself, not
    // one from the queries in the body. A failed step ends the walk with the files found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), root, ec);
        if (it->is_directory(ec)) {
            // Stops the descent here, so nothing below an excluded folder is visited.
            if (skipped_folder(rel.filename())) it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        // The name must be longer than the suffix, so a file called just ".ply" is passed over.
        // The comparison is case-sensitive.
        if (name.size() <= suffix.size() || !name.ends_with(suffix) || !it->is_regular_file(ec)) continue;
        if (skipped_folder(rel.parent_path())) continue;
        out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the export order repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// A position in single precision. Points that differ only beyond float precision become equal
// here, which is what lets them merge.
struct Key3 {
    float x, y, z;
    bool operator==(const Key3&) const = default;
    bool operator<(const Key3& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
};
struct Key3Hash {
    // Equal keys must give equal hashes. That also holds for 0.0 and -0.0, which compare equal,
    // because std::hash<float> returns the same value for both.
    std::size_t operator()(const Key3& k) const noexcept {
        auto h = [](float f) { return std::hash<float>()(f); };
        return h(k.x) * 73856093u ^ h(k.y) * 19349663u ^ h(k.z) * 83492791u;
    }
};
Key3 key_of(const Eigen::MatrixX3d& p, Eigen::Index i) {
    return {static_cast<float>(p(i, 0)), static_cast<float>(p(i, 1)), static_cast<float>(p(i, 2))};
}

// Exactly coincident points merged in the order they are met; faces that lose a corner drop out.
struct Merged {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    // One colour per merged point, or empty when the soup has none.
    std::vector<Rgb8> rgb;
};
// Walks the face corners, so a point no face uses does not appear in the result. The first corner
// met at a position supplies the point's colour; later ones with another colour are ignored.
Merged merge_points(const Soup& soup) {
    std::unordered_map<Key3, int, Key3Hash> index;
    std::vector<Key3> pts;
    std::vector<Rgb8> rgb;
    std::vector<Eigen::Vector3i> faces;
    for (Eigen::Index f = 0; f < soup.faces.rows(); ++f) {
        Eigen::Vector3i face;
        for (int k = 0; k < 3; ++k) {
            const Eigen::Index v = soup.faces(f, k);
            // The current size of pts is the index the point gets if it is new. For a known
            // position emplace leaves the stored index alone and returns it.
            const auto [it, fresh] = index.emplace(key_of(soup.points, v), static_cast<int>(pts.size()));
            if (fresh) {
                pts.push_back(it->first);
                if (!soup.rgb.empty()) rgb.push_back(soup.rgb[static_cast<std::size_t>(v)]);
            }
            face(k) = it->second;
        }
        // Only the face is dropped; its points have been added already and stay in the list.
        if (face(0) != face(1) && face(1) != face(2) && face(0) != face(2)) faces.push_back(face);
    }
    Merged m;
    m.points.resize(static_cast<Eigen::Index>(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) m.points.row(static_cast<Eigen::Index>(i)) << pts[i].x, pts[i].y, pts[i].z;
    m.faces.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i) m.faces.row(static_cast<Eigen::Index>(i)) = faces[i].transpose();
    m.rgb = std::move(rgb);
    return m;
}

// Equal single-precision positions become one vertex, sorted (x, y, z); faces keep the soup's
// order and those left with two equal corners are dropped with their strings.
void index_soup_exact(const Soup& soup, std::vector<std::string>& strings, Eigen::MatrixX3d& points,
                      Eigen::MatrixX3i& faces) {
    // Unlike merge_points, this keeps points no face uses, as it starts from the whole point list.
    std::vector<Key3> keys(static_cast<std::size_t>(soup.points.rows()));
    for (Eigen::Index i = 0; i < soup.points.rows(); ++i) keys[static_cast<std::size_t>(i)] = key_of(soup.points, i);
    std::vector<Key3> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    points.resize(static_cast<Eigen::Index>(sorted.size()), 3);
    for (std::size_t i = 0; i < sorted.size(); ++i) points.row(static_cast<Eigen::Index>(i)) << sorted[i].x, sorted[i].y, sorted[i].z;
    // Every key is in the sorted list, so the lower bound is an exact hit. Points (1,0,0),
    // (0,0,0), (1,0,0) sort to two entries and get the ids 1, 0, 1.
    auto id = [&](Eigen::Index v) {
        return static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), keys[static_cast<std::size_t>(v)]) - sorted.begin());
    };
    std::vector<Eigen::Vector3i> kept;
    std::vector<std::string> kept_strings;
    for (Eigen::Index f = 0; f < soup.faces.rows(); ++f) {
        const Eigen::Vector3i face(id(soup.faces(f, 0)), id(soup.faces(f, 1)), id(soup.faces(f, 2)));
        if (face(0) == face(1) || face(1) == face(2) || face(0) == face(2)) continue;
        kept.push_back(face);
        // Each string moves with its face, so entry i of both lists still belongs together. This
        // needs one string per soup face on entry.
        kept_strings.push_back(std::move(strings[static_cast<std::size_t>(f)]));
    }
    if (kept.size() != static_cast<std::size_t>(soup.faces.rows()))
        logger().info("Export: ", soup.faces.rows() - static_cast<Eigen::Index>(kept.size()),
                      " flat face(s) left out of the exact paint");
    faces.resize(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i) faces.row(static_cast<Eigen::Index>(i)) = kept[i].transpose();
    // The caller's list is replaced, so it matches the reduced faces and no longer the soup.
    strings = std::move(kept_strings);
}

Soup read_soup(const fs::path& ply) {
    std::vector<geom::Rgb> rgb;
    geom::IndexedMesh mesh = io::read_ply(ply, &rgb);
    Soup s;
    s.points = std::move(mesh.V);
    s.faces = std::move(mesh.F);
    // Indexed by vertex, like the points.
    s.rgb.assign(rgb.begin(), rgb.end());
    return s;
}

// An empty probe means the work cannot be cancelled.
void check(const paint::CancelProbe& cancel) {
    if (cancel && cancel()) throw Cancelled();
}

// Splits at the last " x" and then at the last underscore before it, so the stem may hold
// underscores itself: "part_a_peg x12.stl" gives stem "part_a", base "peg" and count 12. A name
// that does not fit gives nullopt.
std::optional<std::pair<TenonJob, bool>> parse_stock_name(const fs::path& file) {
    // "<stem>_<base> x<count>.stl"
    if (file.extension() != ".stl") return std::nullopt;
    const std::string name = file.stem().string();
    const auto x = name.rfind(" x");
    if (x == std::string::npos) return std::nullopt;
    long long count = 0;
    const std::string digits = name.substr(x + 2);
    // At most nine digits keeps the conversion, and sums of many counts, well inside long long.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
    count = std::stoll(digits);
    const std::string head = name.substr(0, x);
    const auto u = head.rfind('_');
    // Both stem and base must be non-empty, so "_peg" and "part_" are refused.
    if (u == std::string::npos || u == 0 || u + 1 >= head.size()) return std::nullopt;
    return std::pair{TenonJob{head.substr(0, u), head.substr(u + 1), count, file}, true};
}

fs::path export_tenon_job(const fs::path& export_dir, const TenonJob& job) {
    const fs::path dir = export_dir / kStockDir;
    fs::create_directories(dir);
    const std::string name = _tenon_job_name(job);
    // Finds totals of the same kind with another count. When the count goes from 12 to 15, "p_peg
    // x12.3mf" is removed and "p_peg x15.3mf" written, so two totals do not lie side by side.
    const std::string prefix = job.stem + "_" + job.base + " x";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string other = entry.path().filename().string();
        if (other != name && other.starts_with(prefix) && entry.path().extension() == ".3mf") {
            std::error_code rm;
            fs::remove(entry.path(), rm);
            // An old total that cannot be deleted does not stop the new one from being written.
            if (rm) logger().warning("Cannot delete the older tenon total ", entry.path().string(), ": ", rm.message());
        }
    }
    const geom::IndexedMesh mesh = io::read_stl(job.src);
    const fs::path dest = dir / name;
    _write_3mf_plain(mesh.V, mesh.F, dest);
    logger().info("Tenons exported: ", name, " (", job.count, ")");
    return dest;
}

using BarCb = std::function<void(int, const std::string&)>;

void export_one_piece(const fs::path& root, const fs::path& src, const fs::path& dest, const ExportSettings& settings,
                      const BarCb& bar, const paint::CancelProbe& should_cancel, unsigned enc_workers,
                      const TableSource& table_source) {
    // An exception from the progress callback is swallowed, so it cannot abort the piece.
    auto bar_safe = [&](int pct, const std::string& label) {
        try {
            if (bar) bar(pct, label);
        } catch (...) {
        }
    };
    check(should_cancel);
    fs::create_directories(dest.parent_path());
    bar_safe(0, "starting");
    // Pieces that are not PLY are read as STL and go out as plain geometry, with no merging and no
    // paint lookup.
    if (!core::is_ply_piece(src)) {
        const geom::IndexedMesh mesh = io::read_stl(src);
        bar_safe(10, "");
        check(should_cancel);
        bar_safe(90, "");
        _write_3mf_plain(mesh.V, mesh.F, dest);
        bar_safe(100, "done");
        return;
    }
    Soup soup = read_soup(src);
    bar_safe(10, "");
    const Merged merged = merge_points(soup);
    // An empty result means the piece falls back to its vertex colours; a cancellation passes
    // through as an exception. Encoding moves the bar from 10 to 85: a fraction of 0.5 gives 10 +
    // 37 = 47.
    std::optional<ExactPaint> exact = _load_exact_paint(
        root, src, soup,
        [&](double fraction) { bar_safe(10 + static_cast<int>(75 * std::clamp(fraction, 0.0, 1.0)), ""); },
        should_cancel, enc_workers, table_source);
    check(should_cancel);
    bar_safe(90, "");
    // The paint strings run parallel to the soup's faces, so this branch indexes the soup itself
    // and drops flat faces together with their strings, rather than using the merged mesh.
    if (exact) {
        Eigen::MatrixX3d points;
        Eigen::MatrixX3i faces;
        index_soup_exact(soup, exact->strings, points, faces);
        _write_3mf_exact_paint(points, faces, exact->strings, exact->base_slot, exact->palette, dest, settings.project,
                               settings.prusa);
    } else if (!soup.rgb.empty()) {
        // The colours must match the merged faces row by row. If merging dropped no face, the
        // soup's faces are in the same order and each corner keeps its own colour. Otherwise the
        // merged faces and the first colour of each merged point are used.
        const std::vector<Rgb8> colours = merged.faces.rows() == soup.faces.rows()
                                              ? _faces_majority_color(soup.rgb, soup.faces)
                                              : _faces_majority_color(merged.rgb, merged.faces);
        _write_3mf_colored(merged.points, merged.faces, colours, dest, settings.project, settings.prusa);
    } else {
        _write_3mf_plain(merged.points, merged.faces, dest);
    }
    bar_safe(100, "done");
}

}  // namespace

// All PLY files come first, then all STL files; each group is sorted by itself.
std::vector<fs::path> list_export_files(const fs::path& workzone) {
    std::vector<fs::path> out = files_with_suffix(workzone, ".ply");
    std::vector<fs::path> stl = files_with_suffix(workzone, ".stl");
    out.insert(out.end(), stl.begin(), stl.end());
    return out;
}

std::string _tenon_job_name(const TenonJob& job) {
    return job.stem + "_" + job.base + " x" + std::to_string(job.count) + ".3mf";
}

// Collects the stock folders first, then adds up the files in them by stem and base.
std::vector<TenonJob> _tenon_export_jobs(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        const fs::path rel = fs::relative(it->path(), root, ec);
        if (rel.filename() == kStockDir) {
            // The test is on the parent, because the stock folder's own name starts with an
            // underscore and would fail it. Only files directly inside the folder are taken, as
            // the walk does not go deeper.
            if (!skipped_folder(rel.parent_path())) folders.push_back(it->path());
            it.disable_recursion_pending();
        } else if (skipped_folder(rel.filename())) {
            it.disable_recursion_pending();
        }
    }
    std::sort(folders.begin(), folders.end());
    std::map<std::pair<std::string, std::string>, TenonJob> groups;
    for (const fs::path& folder : folders) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file(ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            const auto parsed = parse_stock_name(f);
            // Files whose name does not parse, or whose count is 0, add nothing.
            if (!parsed || parsed->first.count <= 0) continue;
            const TenonJob& j = parsed->first;
            // The first file of a kind, in sorted order, supplies the mesh and later ones only
            // their count. "p_peg x4.stl" in one folder and "p_peg x6.stl" in the next give one
            // job of 10 with the first file's mesh.
            auto [g, fresh] = groups.try_emplace({j.stem, j.base}, j);
            if (!fresh) g->second.count += j.count;
        }
    }
    std::vector<TenonJob> jobs;
    // The map yields the jobs ordered by stem, then base.
    for (auto& [key, job] : groups) jobs.push_back(job);
    return jobs;
}

std::optional<ExactPaint> _load_exact_paint(const fs::path& root, const fs::path& src_ply, const Soup& soup,
                                            const EncoderProgress& progress, const paint::CancelProbe& should_cancel,
                                            unsigned enc_workers, const TableSource& table_source) {
    try {
        const auto n_faces = static_cast<std::size_t>(soup.faces.rows());
        const auto src = io::load_sidecar(src_ply);
        if (!src) return std::nullopt;
        // Entry i of the sidecar names the paint table row that face i came from. With another
        // length the entries cannot be matched to faces.
        if (src->size() != n_faces) {
            logger().info("Export ", src_ply.filename().string(), ": sidecar of ", src->size(), " entries for ", n_faces,
                          " faces, exported with its colours");
            return std::nullopt;
        }
        std::shared_ptr<const paint::PaintTable> loaded;
        // A given source takes precedence over reading the table from the project, so several
        // pieces can share one copy.
        if (table_source) {
            loaded = table_source();
        } else if (const fs::path tp = paint::table_path(root); fs::exists(tp)) {
            loaded = std::make_shared<const paint::PaintTable>(paint::load_paint_table(tp));
        }
        if (!loaded) return std::nullopt;
        const paint::PaintTable& table = *loaded;
        if (table.palette.empty() || table.palette.size() > _MAX_FILAMENTS) {
            logger().info("Export ", src_ply.filename().string(), ": palette of ", table.palette.size(),
                          " colours, exported with its colours");
            return std::nullopt;
        }
        if (table.base_rgb.empty()) return std::nullopt;
        // Paint states count from 1: the first palette colour is state 1. State 0 is kept for "the
        // triangle's own base" and is resolved by the state map further down.
        std::vector<int> base_state(table.rows());
        for (std::size_t r = 0; r < table.rows(); ++r) {
            const auto it = std::find(table.palette.begin(), table.palette.end(), table.base_rgb[r]);
            if (it == table.palette.end()) {
                logger().info("Export ", src_ply.filename().string(), ": a base colour is not in the palette");
                return std::nullopt;
            }
            base_state[r] = static_cast<int>(it - table.palette.begin()) + 1;
        }
        const auto rows = static_cast<std::int64_t>(table.rows());
        bool any = false;
        for (std::int32_t s : *src) {
            // Caught at the end of this function, so the piece is exported with its colours.
            // Negative entries are valid and mean that the face has no source row.
            if (s >= rows) throw std::runtime_error("provenance beyond the paint table");
            any = any || s >= 0;
        }
        // Without a single source row there is no exact paint to carry over.
        if (!any) return std::nullopt;
        // Row r owns the bytes from offset r up to offset r + 1, so the offsets need one entry
        // more than there are rows. Offsets 0, 3, 3 give row 0 three bytes and row 1 an empty
        // string.
        auto table_string = [&](std::int64_t r) {
            const auto b = table.paint_offsets[static_cast<std::size_t>(r)], e = table.paint_offsets[static_cast<std::size_t>(r) + 1];
            return std::string(table.paint_bytes.begin() + b, table.paint_bytes.begin() + e);
        };

        // Base slot: the most frequent base state of the faces with provenance, smallest on a tie.
        std::map<int, std::size_t> freq;
        for (std::int32_t s : *src)
            if (s >= 0) ++freq[base_state[static_cast<std::size_t>(s)]];
        int base_slot = freq.begin()->first;
        // The map goes through the states in rising order and the comparison is strict, so an
        // equal count does not replace the smaller state. It has at least one entry, since some
        // face has a source row.
        for (const auto& [state, count] : freq)
            if (count > freq[base_slot]) base_slot = state;

        ExactPaint out;
        out.base_slot = base_slot;
        out.palette = table.palette;
        const bool single_base = std::all_of(base_state.begin(), base_state.end(), [&](int b) { return b == base_state[0]; });
        const auto xform = io::load_sidecar_xform(src_ply);
        // An untouched piece takes the table's strings unchanged. This needs a single base colour,
        // as otherwise some strings would have to be rewritten, and no transform.
        if (paint::is_identity_src(*src, rows) && n_faces == table.rows() && single_base && !xform) {
            for (std::size_t f = 0; f < n_faces; ++f) out.strings.push_back(table_string(static_cast<std::int64_t>(f)));
            return out;
        }

        const double tol = paint::_piece_scale_tol(soup.points);
        // Puts the source triangles through the sidecar's transform, so they can be compared with
        // the piece's faces by position.
        const Eigen::MatrixX3d tverts = paint::apply_xform(xform, table.verts);
        // Decoded paint per source row. A source triangle cut into several faces is decoded once
        // and shared by their items.
        std::unordered_map<std::int32_t, std::shared_ptr<const paint::LeafSet>> leafsets;
        std::vector<paint::SubregionItem> items;
        std::vector<std::size_t> item_face;
        std::size_t n_whole = 0, n_rewritten = 0, n_none = 0, n_fallback = 0;
        const bool has_rgb = soup.rgb.size() == static_cast<std::size_t>(soup.points.rows());
        // Paints a face in one colour, taken from its first corner. The string is empty when the
        // piece has no colours, the colour is not in the palette, or it is the base slot's own,
        // which needs no paint.
        auto uniform = [&](std::size_t f) -> std::string {
            if (!has_rgb) return {};
            const Rgb8 c = soup.rgb[static_cast<std::size_t>(soup.faces(static_cast<Eigen::Index>(f), 0))];
            int state = 0;
            for (std::size_t k = 0; k < table.palette.size(); ++k)
                if (table.palette[k] == c) state = static_cast<int>(k) + 1;
            if (state == 0 || state == base_slot) return {};
            return paint::encode_paint_state(state);
        };
        out.strings.assign(n_faces, {});
        for (std::size_t f = 0; f < n_faces; ++f) {
            // Asked at face 0 and then every 4096 faces, which keeps the cost of the probe small.
            if (f % 4096 == 0) check(should_cancel);
            const std::int32_t k = (*src)[f];
            if (k < 0) {
                out.strings[f] = uniform(f);
                ++n_none;
                continue;
            }
            std::array<Eigen::Vector3d, 3> face, source;
            for (int c = 0; c < 3; ++c) {
                face[static_cast<std::size_t>(c)] = soup.points.row(soup.faces(static_cast<Eigen::Index>(f), c)).transpose();
                source[static_cast<std::size_t>(c)] = tverts.row(table.faces(k, c)).transpose();
            }
            const int b = base_state[static_cast<std::size_t>(k)];
            const bool mapped = b != base_slot;
            // An unpainted area, state 0, shows the base slot. If this triangle's own base is
            // another colour, 0 has to become that state: with base slot 1 and b = 3, 0 becomes 3
            // and 2 stays 2.
            const paint::StateMap map = mapped ? paint::StateMap([b](int s) { return s == 0 ? b : s; }) : paint::StateMap{};
            if (paint::_whole_face(face, source, tol)) {
                ++n_whole;
                const std::string pc = table_string(k);
                if (!mapped) {
                    out.strings[f] = pc;
                } else {
                    // An empty string has no states to rewrite, so the whole face is encoded in
                    // its own base colour.
                    out.strings[f] = pc.empty() ? paint::encode_paint_state(b) : paint::rewrite_paint_states(pc, map);
                    ++n_rewritten;
                }
                continue;
            }
            // The face covers only part of its source triangle, so the paint inside that part must
            // be encoded anew. If no position within the source is found, the face gets a single
            // colour.
            const auto uv = paint::_face_subregion_uv(face, source, tol);
            if (!uv) {
                out.strings[f] = uniform(f);
                ++n_fallback;
                continue;
            }
            // A reference into the cache, null on the first visit to this row; the decode below
            // fills it for later faces.
            auto& set = leafsets[k];
            if (!set) set = std::make_shared<paint::LeafSet>(paint::decode_leaves_uv(table_string(k)));
            items.push_back({*uv, set, map, {}, {}});
            // Remembers which face item i belongs to, as items holds only the cut faces and its
            // indices differ from the face numbers.
            item_face.push_back(f);
        }
        if (!items.empty()) {
            const auto encoded = paint::encode_subregions_chunked(
                items, paint::SUBREGION_MAX_DEPTH, std::nullopt,
                [&](std::size_t done, std::size_t total) {
                    try {
                        if (progress) progress(static_cast<double>(done) / static_cast<double>(total));
                    } catch (...) {
                    }
                    // Returning true asks the encoder to stop. It then gives no result, which is
                    // turned into Cancelled below.
                    return should_cancel && should_cancel();
                },
                enc_workers);
            if (!encoded) throw Cancelled();
            for (std::size_t i = 0; i < items.size(); ++i) out.strings[item_face[i]] = (*encoded)[i];
        }
        logger().info("Export ", src_ply.filename().string(), ": ", n_whole, " whole faces (", n_rewritten,
                      " rewritten), ", items.size(), " cut faces re-encoded, ", n_none, " without provenance, ",
                      n_fallback, " fallbacks");
        return out;
    } catch (const Cancelled&) {
        // Handled apart from other errors, so that a stop reaches the caller and is not taken as a
        // reason to fall back to colours.
        throw;
    } catch (const std::exception& e) {
        // Any other standard exception costs the piece its exact paint, not its export.
        logger().warning("Export ", src_ply.filename().string(), ": exact paint unavailable: ", e.what());
        return std::nullopt;
    }
}

ExportResult export_workzone_to_3mf(const fs::path& project_dir, const ExportProgress& progress_cb,
                                    const paint::CancelProbe& should_cancel, const ThreadProgress& thread_cb,
                                    unsigned workers) {
    ExportResult result;
    const fs::path export_dir = project_dir / EXPORT_DIR_NAME;
    result.output_dir = export_dir.string();
    const ExportSettings settings = _load_export_settings(project_dir);
    const std::vector<fs::path> files = list_export_files(project_dir);
    const std::vector<TenonJob> jobs = _tenon_export_jobs(project_dir);
    const int total = static_cast<int>(files.size() + jobs.size());
    const unsigned w = workers ? workers : paint::default_workers();
    // Shares the workers out: n files at a time, each with e encoder threads. With 8 workers and 3
    // files, n = 3 and e = (8 + 2) / 3 = 3. The division rounds up, so n times e can exceed the
    // number of workers.
    const unsigned n = std::max(1u, std::min(w, static_cast<unsigned>(std::max(1, total))));
    const unsigned e = std::max(1u, (w + n - 1) / n);
    if (total > 0 && progress_cb)
        progress_cb(0, total, files.empty() ? _tenon_job_name(jobs.front()) : files.front().filename().string(), 0);

    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    int done = 0;
    // Gives each thread a small slot number in the order the threads first take a file.
    std::map<std::thread::id, int> slots;
    // The flag stays set, so once one thread has seen the request the others stop too, whatever
    // the probe answers later.
    auto cancel_now = [&] { return cancelled.load() || (should_cancel && should_cancel()); };
    // The paint table is read once, by the first file that needs it; an unreadable one is
    // reported by each file that falls back.
    std::mutex table_mutex;
    bool table_read = false;
    std::shared_ptr<const paint::PaintTable> table;
    std::string table_error;
    const TableSource table_source = [&]() -> std::shared_ptr<const paint::PaintTable> {
        std::lock_guard lock(table_mutex);
        if (!table_read) {
            // Set before the read, so that a missing or unreadable table is not tried again. The
            // lock is held during the read, and other files wait for its result.
            table_read = true;
            const fs::path tp = paint::table_path(project_dir);
            try {
                if (fs::exists(tp)) table = std::make_shared<const paint::PaintTable>(paint::load_paint_table(tp));
            } catch (const std::exception& ex) {
                table_error = ex.what();
            }
        }
        if (!table_error.empty()) throw std::runtime_error(table_error);
        return table;
    };
    auto run_file = [&](const fs::path& src) {
        if (cancel_now()) {
            cancelled = true;
            return;
        }
        int slot = 0;
        if (n > 1) {
            std::lock_guard lock(mutex);
            slot = slots.try_emplace(std::this_thread::get_id(), static_cast<int>(slots.size())).first->second;
        }
        const fs::path rel = fs::relative(src, project_dir);
        // The suffix keeps "part.ply" and "part.stl" of one folder apart: they become "part.3mf"
        // and "part_STL.3mf".
        const std::string out_name = core::is_ply_piece(src) ? src.stem().string() + ".3mf" : src.stem().string() + "_STL.3mf";
        const fs::path dest = export_dir / rel.parent_path() / out_name;
        fs::create_directories(dest.parent_path());
        try {
            export_one_piece(project_dir, src, dest, settings,
                             [&](int pct, const std::string& label) {
                                 if (thread_cb) thread_cb(slot, pct, label);
                             },
                             cancel_now, e, table_source);
            int now = 0;
            {
                std::lock_guard lock(mutex);
                result.exported.push_back(dest.string());
                // Counted under the lock and reported after it is released, so a slow callback
                // does not hold up the other threads.
                now = ++done;
            }
            if (progress_cb) progress_cb(now, total, src.filename().string(), 0);
        } catch (const Cancelled&) {
            std::size_t already = 0;
            {
                std::lock_guard lock(mutex);
                // Makes the remaining files return at once; this one is listed neither as exported
                // nor as an error.
                cancelled = true;
                already = result.exported.size();
            }
            logger().info("Export cancelled by the user before ", src.string(), " (", already, " file(s) already exported)");
        } catch (const std::exception& ex) {
            logger().error("Failed to export ", src.string(), ": ", ex.what());
            std::lock_guard lock(mutex);
            // One failed file is noted and the others go on.
            result.errors.emplace_back(src.string(), ex.what());
        }
    };

    if (n == 1) {
        for (const fs::path& f : files) run_file(f);
    } else {
        std::atomic<std::size_t> next{0};
        std::exception_ptr fatal;
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < n; ++t)
            pool.emplace_back([&] {
                for (;;) {
                    // The atomic counter hands each index to one thread only, so quick threads
                    // simply take more files.
                    const std::size_t i = next.fetch_add(1);
                    if (i >= files.size()) return;
                    try {
                        run_file(files[i]);
                    } catch (...) {
                        // An exception leaving a thread function would end the program. The first
                        // one is kept, and the flag makes the other threads stop early.
                        std::lock_guard lock(mutex);
                        if (!fatal) fatal = std::current_exception();
                        cancelled = true;
                    }
                }
            });
        // All threads are joined before the rethrow, because they use locals of this function by
        // reference and destroying a joinable thread ends the program.
        for (std::thread& t : pool) t.join();
        if (fatal) std::rethrow_exception(fatal);
    }

    // The threads have ended, so done can change here without the lock. The tenons use slot 0.
    for (const TenonJob& job : jobs) {
        if (cancel_now()) {
            cancelled = true;
            break;
        }
        if (thread_cb) thread_cb(0, 0, "starting");
        try {
            const fs::path out = export_tenon_job(export_dir, job);
            std::lock_guard lock(mutex);
            result.exported.push_back(out.string());
        } catch (const std::exception& ex) {
            logger().error("Failed to export tenon ", job.src.string(), ": ", ex.what());
            result.errors.emplace_back(job.src.string(), ex.what());
        }
        // A failed tenon job counts as done as well, so the bar keeps moving.
        ++done;
        if (thread_cb) thread_cb(0, 100, "done");
        if (progress_cb) progress_cb(done, total, _tenon_job_name(job), 0);
    }
    result.cancelled = cancelled.load();
    // Closes the bar at the full count even if some files failed, since those did not advance it.
    if (!result.cancelled && total > 0 && progress_cb) progress_cb(total, total, "", 0);
    // Threads finish in no fixed order; sorting makes the list repeatable.
    std::sort(result.exported.begin(), result.exported.end());
    return result;
}

}  // namespace morcela::threemf
