/*
 * Saves a painted body as a coloured PLY together with its paint table and sidecar. One Save
 * object carries the state: the table is looked up, mode and payload are settled in memory, then
 * the body is backed up and its new files are staged and committed together. Each step reads what
 * earlier ones stored, so their order is fixed, and a false answer ends the run with the reason in
 * the result. For a brand-new table, background tasks working on the same object sort and deflate
 * while strokes are encoded and the PLY is written.
 */
#include "colorize/colorize_save.hpp"

#include "colorize/smooth_save.hpp"
#include "colorize/staged_paint.hpp"
#include "colorize/table_payload.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/parallel.hpp"
#include "io/sidecar.hpp"
#include "paint/file_digest.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"

#include <algorithm>
#include <cctype>

#include <bit>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace morcela::colorize {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_save"); }

}  // namespace

const char* save_mode_name(SaveMode mode) {
    switch (mode) {
        case SaveMode::None: return "none";
        case SaveMode::B1: return "B1";
        case SaveMode::B2: return "B2";
        case SaveMode::C1: return "C1";
        case SaveMode::C2: return "C2";
        case SaveMode::C3: return "C3";
        case SaveMode::Legacy: return "legacy";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can point out a mode added without a name.
    return "none";
}

// Writes every face with three vertices of its own, because the colour sits on the vertices and
// two faces of different colours could not share one. The result is a temporary file; the target
// path changes only when the caller commits it.
std::unique_ptr<core::TemporaryFile> stage_colorized_ply(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces,
                                                         const std::vector<Rgb>& face_rgb, const fs::path& path) {
    static_assert(std::endian::native == std::endian::little, "the PLY soup is written little-endian");
    const std::size_t n = static_cast<std::size_t>(faces.rows());
    if (face_rgb.size() != n) throw std::invalid_argument("one colour per face is needed");
    if (n > 0 && ((faces.array() < 0).any() || (faces.array() >= pts.rows()).any()))
        throw std::invalid_argument("a face names a missing point");
    // The largest index written is 3n - 1 and must fit a signed 32-bit integer, which allows
    // 715,827,882 faces.
    if (3 * n > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("too many faces for a PLY soup");
    return core::write_file_staged(path, [&](std::ostream& os) {
        os << "ply\nformat binary_little_endian 1.0\nelement vertex " << 3 * n
           << "\nproperty float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\n"
              "element face "
           << n << "\nproperty list uchar int vertex_indices\nend_header\n";
        std::vector<char> block;
        constexpr std::size_t chunk = 65536;
        // A face takes three vertex records of 15 bytes (three floats and three colour bytes),
        // hence 45. Output goes out in blocks of 65,536 faces rather than one small write per
        // record.
        block.reserve(chunk * 45);
        for (std::size_t i = 0; i < n; ++i) {
            for (int j = 0; j < 3; ++j) {
                char rec[15];
                for (int a = 0; a < 3; ++a) {
                    // Corners that share a row of pts are rounded to the same floats, so
                    // neighbouring faces still meet exactly in the soup.
                    const float v = static_cast<float>(pts(faces(static_cast<Eigen::Index>(i), j), a));
                    std::memcpy(rec + 4 * a, &v, 4);
                }
                std::memcpy(rec + 12, face_rgb[i].data(), 3);
                block.insert(block.end(), rec, rec + 15);
            }
            if (block.size() >= chunk * 45) {
                os.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        os.write(block.data(), static_cast<std::streamsize>(block.size()));
        block.clear();
        for (std::size_t i = 0; i < n; ++i) {
            char rec[13];
            // A face record is 13 bytes: the count 3, then three 32-bit indices. Face i simply
            // names vertices 3i, 3i + 1 and 3i + 2, the order in which the loop above wrote them.
            rec[0] = 3;
            for (int j = 0; j < 3; ++j) {
                const std::int32_t idx = static_cast<std::int32_t>(3 * i + static_cast<std::size_t>(j));
                std::memcpy(rec + 1 + 4 * j, &idx, 4);
            }
            block.insert(block.end(), rec, rec + 13);
            if (block.size() >= chunk * 13) {
                os.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            }
        }
        os.write(block.data(), static_cast<std::streamsize>(block.size()));
    });
}

void write_colorized_ply(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, const std::vector<Rgb>& face_rgb,
                         const fs::path& path) {
    stage_colorized_ply(pts, faces, face_rgb, path)->commit();
}

// Refusals are worded first, then a failure. The count and limit come from refuse_overflow, the
// error text from refuse_build or Save::failed.
std::string save_message_text(const SaveResult& r) {
    const std::string count = std::to_string(r.count), max = std::to_string(r.max);
    switch (r.refusal) {
        case SaveRefusal::BrushColours:
            return "You used " + count + " distinct brush colours; slicers support at most " + max +
                   " filaments.\nPlease reduce the number of colours (CTRL+Z or erase) before saving.";
        case SaveRefusal::TableColours:
            return "The paint table would need " + count + " colours; slicers support at most " + max +
                   " filaments.\nPlease reduce the number of new colours (CTRL+Z or erase) before saving.";
        case SaveRefusal::TableColoursOk:
            return "The paint table would need " + count + " colours; slicers support at most " + max +
                   " filaments.\nPlease reduce the number of new colours (CTRL+Z) before saving.";
        case SaveRefusal::BuildFailed:
            return "Could not save coloured model: the paint table could not be built (" + r.error +
                   ").\nNothing was written.";
        // The remaining refusals, such as GuardRefused and StrokesKept, have no text here and end
        // as an empty string.
        default: break;
    }
    if (r.outcome == SaveOutcome::Failed) return "Could not save coloured model: " + r.error;
    return {};
}

namespace {

bool ci_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which plain char can hold for bytes
               // above 127, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// <stem>_original<suffix> while the backup folder holds no <stem>_original piece, else
// <stem>_precolorize<suffix>.
fs::path backup_copy_path(const fs::path& backup_dir, const std::string& stem, const std::string& suffix) {
    std::error_code ec;
    bool has_original = false;
    for (fs::directory_iterator it(backup_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string ext = p.extension().string();
        // Only a mesh counts as the original, so another file with the same stem does not. For
        // bust.stl the first copy is bust_original.stl; a later Save of bust.ply finds it and
        // picks bust_precolorize.ply, leaving the original alone.
        if (ci_equal(p.stem().string(), stem + "_original") && (ci_equal(ext, ".ply") || ci_equal(ext, ".stl")))
            has_original = true;
    }
    return backup_dir / (stem + (has_original ? "_precolorize" : "_original") + suffix);
}

// Both paths are resolved first, so links and dots do not mislead the comparison. For root /w,
// folder /w/a gives "a" and is inside, /w itself gives "." and is inside, /x gives "../x" and is
// not. Paths with no common root give an empty result, also not inside.
bool inside(const fs::path& folder, const fs::path& root) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(folder, ec);
    const fs::path b = fs::weakly_canonical(root, ec);
    const fs::path rel = a.lexically_relative(b);
    return !ec && !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// The points the faces use are sorted once each, not once per corner: their coordinates copied
// beside their rows, sorted in slices on every core, the slices merged in pairs.
void index_soup(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces, Eigen::MatrixX3d& verts,
                Eigen::MatrixX3i& tri) {
    struct Point {
        std::array<double, 3> key;
        Eigen::Index row;
    };
    // Equal keys by their rows: a point given as 0.0 and as -0.0 keeps the sign of its first row.
    const auto before = [](const Point& a, const Point& b) {
        return a.key < b.key || (!(b.key < a.key) && a.row < b.row);
    };
    const Eigen::Index n = faces.rows();
    // Used twice: while collecting, -1 means not seen and 0 seen; after sorting, it holds the row
    // each used point gets in verts. Points no face uses keep -1 and never reach the output.
    std::vector<int> slot(static_cast<std::size_t>(pts.rows()), -1);
    std::vector<Point> used;
    for (Eigen::Index f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) {
            const Eigen::Index r = faces(f, k);
            if (r < 0 || r >= pts.rows()) throw std::invalid_argument("a face names a missing point");
            int& s = slot[static_cast<std::size_t>(r)];
            if (s < 0) {
                s = 0;
                used.push_back({{pts(r, 0), pts(r, 1), pts(r, 2)}, r});
            }
        }
    constexpr std::size_t kMinSlice = std::size_t{1} << 15;
    std::vector<std::pair<std::size_t, std::size_t>> runs(core::parallel_workers(), {0, 0});
    core::parallel_ranges(used.size(), kMinSlice, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::sort(used.begin() + static_cast<std::ptrdiff_t>(begin), used.begin() + static_cast<std::ptrdiff_t>(end),
                  before);
        // Each worker writes only its own entry, so no lock is needed.
        runs[w] = {begin, end};
    });
    // Entries of workers that got no slice are still {0, 0} and would spoil the merge, which takes
    // neighbouring entries as adjoining slices.
    runs.resize(core::parallel_range_count(used.size(), kMinSlice));
    while (runs.size() > 1) {
        // Rounded up, so an odd run is carried over: 5 runs become 3, then 2, then 1.
        std::vector<std::pair<std::size_t, std::size_t>> merged((runs.size() + 1) / 2);
        core::parallel_ranges(merged.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i) {
                // The second run begins where the first ends, so its start is not read. The pairs
                // cover separate stretches of used and can be merged at the same time.
                const auto [first, middle] = runs[2 * i];
                if (2 * i + 1 < runs.size()) {
                    const std::size_t last = runs[2 * i + 1].second;
                    std::inplace_merge(used.begin() + static_cast<std::ptrdiff_t>(first),
                                       used.begin() + static_cast<std::ptrdiff_t>(middle),
                                       used.begin() + static_cast<std::ptrdiff_t>(last), before);
                    merged[i] = {first, last};
                } else {
                    merged[i] = runs[2 * i];
                }
            }
        });
        runs = std::move(merged);
    }
    std::size_t uniq = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
        // Compacts in place: uniq never passes i, so nothing unread is overwritten. Keys A, A, B
        // give slots 0, 0, 1 and leave A, B at the front. Only exactly equal coordinates are
        // joined; there is no tolerance.
        if (i > 0 && used[i].key != used[uniq - 1].key) used[uniq++] = used[i];
        else if (i == 0) ++uniq;
        slot[static_cast<std::size_t>(used[i].row)] = static_cast<int>(uniq - 1);
    }
    // The points come out sorted by x, then y, then z, whatever their order in pts, while the
    // faces keep theirs.
    verts.resize(static_cast<Eigen::Index>(uniq), 3);
    for (std::size_t i = 0; i < uniq; ++i)
        verts.row(static_cast<Eigen::Index>(i)) << used[i].key[0], used[i].key[1], used[i].key[2];
    tri.resize(n, 3);
    for (Eigen::Index f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k) tri(f, k) = slot[static_cast<std::size_t>(faces(f, k))];
}

namespace {

std::vector<std::array<std::uint8_t, 3>> as_rows(const std::vector<Rgb>& v) { return {v.begin(), v.end()}; }

// Carries the colours as well as the count, so that the caller can show which ones were asked for.
void refuse_overflow(SaveResult& res, SaveRefusal why, const PaletteOverflow& e) {
    res.outcome = SaveOutcome::Refused;
    res.refusal = why;
    res.count = e.n;
    res.max = MAX_FILAMENTS;
    res.colors = e.colors;
}

// For errors met while the payload is built in memory, as opposed to Save::failed, which handles
// those met while writing.
void refuse_build(SaveResult& res, const std::exception& e) {
    logger().warning("paint table payload failed: ", e.what());
    res.outcome = SaveOutcome::Refused;
    res.refusal = SaveRefusal::BuildFailed;
    res.error = e.what();
}

}  // namespace

namespace {

// The body's distinct points and its faces on them, in C order as the archive stores them, and
// their members deflated.
struct TableGeometry {
    // Row by row storage matters: Eigen's default would lay out all x values first, and data() is
    // handed to the archive writer as it is.
    Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> verts;
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor> faces;
    std::shared_ptr<const core::PackedZipMember> packed_verts, packed_faces;
};

// Depends only on the body and not on the paint, which is what lets it run beside the stroke
// encoding.
std::unique_ptr<TableGeometry> table_geometry(const Eigen::MatrixX3d& pts, const Eigen::MatrixX3i& faces) {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i tri;
    index_soup(pts, faces, verts, tri);
    auto g = std::make_unique<TableGeometry>(TableGeometry{verts, tri, nullptr, nullptr});
    std::tie(g->packed_verts, g->packed_faces) =
        paint::pack_table_geometry({g->verts.data(), static_cast<std::size_t>(g->verts.size())},
                                   {g->faces.data(), static_cast<std::size_t>(g->faces.size())});
    return g;
}

// A new table (the body's points and faces, its strings and colours) deflated into a temporary
// file beside the Workzone's table (its folder made) and flushed to disk, left uncommitted.
// The strings are cut and deflated while the points and faces still are (geometry_ahead).
std::unique_ptr<core::TemporaryFile> new_table_file(const fs::path& workzone,
                                                    std::future<std::unique_ptr<TableGeometry>>& geometry_ahead,
                                                    const std::vector<std::string>& strings,
                                                    const std::vector<Rgb>& base, const std::vector<Rgb>& palette) {
    std::vector<std::int64_t> offsets;
    offsets.reserve(strings.size() + 1);
    // One offset more than there are strings: string i occupies bytes offsets[i] up to offsets[i +
    // 1]. The strings "ab", "" and "c" give 0, 2, 2, 3, so an empty string needs no special case.
    offsets.push_back(0);
    std::size_t total = 0;
    for (const std::string& str : strings) total += str.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    for (const std::string& str : strings) {
        bytes.insert(bytes.end(), str.begin(), str.end());
        offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }
    const auto [packed_offsets, packed_bytes] = paint::pack_table_paint(offsets, bytes);
    // Waits for the other task and passes on its exception. Asked for only after the strings are
    // packed, so both jobs overlap; the future can be read once only.
    const std::unique_ptr<TableGeometry> geometry = geometry_ahead.get();
    const auto n = static_cast<std::size_t>(geometry->faces.rows());
    // Checked before the temporary file exists, so a mismatch leaves nothing on disk.
    if (strings.size() != n) throw std::invalid_argument("paint table: one paint string per face is needed");
    const auto& v = geometry->verts;
    const auto& f = geometry->faces;
    auto file = std::make_unique<core::TemporaryFile>(paint::table_path(workzone));
    // Both the raw arrays and their packed forms are passed, and each pair must describe the same
    // data.
    paint::write_paint_table_into(*file,
                                  {{v.data(), static_cast<std::size_t>(v.size())},
                                   {f.data(), static_cast<std::size_t>(f.size())}, offsets, bytes,
                                   geometry->packed_verts, geometry->packed_faces, packed_offsets, packed_bytes},
                                  as_rows(base), as_rows(palette), static_cast<std::int64_t>(n));
    // On disk while the PLY is written.
    file->flush_ahead();
    return file;
}

}  // namespace

namespace {

// One Save: each step fills what the next ones read; a step that answers false has put its
// refusal or failure in res and nothing further is done.
struct Save {
    // Keeps references to the request and hooks, which must outlive it. Background tasks and
    // callbacks capture this, so the object must stay where it is until they are done.
    Save(const SaveRequest& req, const SaveHooks& hooks) : req(req), hooks(hooks), n(static_cast<std::size_t>(req.faces.rows())) {}

    const SaveRequest& req;
    const SaveHooks& hooks;
    const std::size_t n;
    SaveResult res;
    std::optional<fs::path> table_file;
    bool strokes = false;
    std::optional<SmoothSave> smooth;
    std::optional<NewTablePayload> b1;
    std::optional<AdoptionPayload> adoption;
    std::optional<UpdatePayload> b2;
    std::optional<paint::PaintTable> table;
    std::optional<std::vector<std::int32_t>> src_tri;
    std::optional<Eigen::Matrix4d> xform;
    fs::path shared_table;  // the Workzone's table a B1 body is appended to
    fs::path folder, output;
    std::string old_digest;
    // A new table and its body's sidecar made while the PLY is written, committed with it;
    // last, so that a Save that ends early waits for them and removes their files.
    bool made_paint_dir = false;
    // Members are destroyed in reverse order and a future from std::async waits in its destructor.
    // new_table reads geometry and b1, so it has to be declared after both, or its task could use
    // them once destroyed.
    std::future<std::unique_ptr<TableGeometry>> geometry;
    std::future<std::unique_ptr<core::TemporaryFile>> new_table;
    std::future<std::unique_ptr<core::TemporaryFile>> new_sidecar;

    // Progress is only a courtesy: an exception from the hook is logged and the Save goes on.
    void step(const std::string& label, double f) const {
        if (!hooks.progress) return;
        try {
            hooks.progress(label, std::clamp(f, 0.0, 1.0));
        } catch (const std::exception& e) {
            logger().debug("progress failed: ", e.what());
        }
    }
    Progress ranged(const std::string& label, double base, double span) const {
        // Maps a step's own 0 to 1 onto its share of the whole bar: with base 0.05 and span 0.55,
        // halfway shows as 0.325.
        return [this, label, base, span](double f) { step(label, base + span * std::clamp(f, 0.0, 1.0)); };
    }

    // The body's paint table, when it has one inside the Workzone.
    void find_table() {
        try {
            table_file = paint::find_paint_table(req.source_path, req.project_dir);
        } catch (const std::exception& e) {
            logger().debug("paint table lookup failed: ", e.what());
        }
        // The table lies in a folder directly under its Workzone, so two parents up is the
        // Workzone it belongs to. Once dropped here, the body is handled as one that has no table.
        if (table_file && req.project_dir && !inside(table_file->parent_path().parent_path(), *req.project_dir)) {
            logger().warning("paint table ", table_file->string(), " lies outside the Workzone: not used");
            table_file.reset();
        }
    }

    // Smooth triangles: the strokes become pieces of their own.
    bool smooth_payload() {
        if (req.smooth && strokes) {
            SmoothSave s;
            s.mode = choose_smooth_mode(req, table_file, s);
            // When the Workzone already has a table, C1 works with that file, which payloads later
            // takes over as shared_table.
            if (s.mode == SaveMode::C1 && req.project_dir && fs::is_regular_file(paint::table_path(*req.project_dir)))
                s.table_file = paint::table_path(*req.project_dir);
            if (s.mode == SaveMode::None) {
                // Not a refusal: the reason is noted, smooth stays unset and payloads picks one of
                // the plain modes.
                res.smooth_fallback = "the body does not match its paint table";
            } else {
                // Asked before the expensive encoding starts; without a hook the answer is taken
                // as yes.
                if (hooks.fine_ready && !hooks.fine_ready()) {
                    res.outcome = SaveOutcome::Refused;
                    res.refusal = SaveRefusal::GuardRefused;
                    return false;
                }
                try {
                    const auto progress = [&](const std::string& label, double base, double span, double f) {
                        step(label, base + span * std::clamp(f, 0.0, 1.0));
                    };
                    // A false answer means no smooth pieces could be made and leads to the plain
                    // modes, while an exception ends the Save. Only a finished result is moved
                    // into smooth, so the later steps can test that alone.
                    if (build_smooth_save(req, ok_changed_faces(req.face_rgb, req.face_rgb0), s, progress,
                                          res.smooth_fallback))
                        smooth = std::move(s);
                } catch (const SmoothOverflow& e) {
                    // Handled ahead of the general case so that the colour count reaches the
                    // message; ok_colours chooses between the two wordings.
                    refuse_overflow(res, e.ok_colours ? SaveRefusal::TableColoursOk : SaveRefusal::TableColours, e);
                    return false;
                } catch (const std::exception& e) {
                    refuse_build(res, e);
                    return false;
                }
            }
            if (smooth) {
                // The mode is set only on success; otherwise payloads decides it.
                res.mode = smooth->mode;
                res.pieces = smooth->pieces.size();
                res.table_adopted = smooth->adoption.has_value();
            } else {
                logger().warning("smooth triangles not made: ", res.smooth_fallback);
            }
        }
        return true;
    }

    // Mode and payloads, before any file is touched.
    bool payloads() {
        if (smooth) {
            // The smooth payload is complete already. Only the table's path is still needed, for
            // the archive copy and the digest in write_body.
            shared_table = smooth->table_file;
        } else if (!table_file && req.project_dir) {
            // The body has no table but there is a Workzone: either its existing table is extended
            // (adoption) or a first one is made (b1). Exactly one of the two payloads is filled.
            res.mode = SaveMode::B1;
            shared_table = paint::table_path(*req.project_dir);
            std::error_code ec;
            const bool shared = fs::is_regular_file(shared_table, ec);
            try {
                if (shared) {
                    // Other bodies are linked to this table: append this one, never replace it.
                    table = paint::load_paint_table(shared_table);
                    adoption = build_adoption_payload(*table, req.pts, req.faces, req.face_rgb, req.regions, MAX_FILAMENTS,
                                                      TARGET_BORDER_MM, ranged("Encoding painted layers…", 0.05, 0.55),
                                                      req.known.get());
                    res.table_adopted = true;
                } else {
                    // The table's points and faces need no paint: sorted while the strokes are.
                    geometry = std::async(std::launch::async,
                                          [this] { return table_geometry(req.pts, req.faces); });
                    b1 = build_new_table_payload(req.pts, req.faces, req.face_rgb, req.regions, MAX_FILAMENTS,
                                                 TARGET_BORDER_MM, ranged("Encoding painted layers…", 0.05, 0.55),
                                                 req.known.get());
                }
            } catch (const PaletteOverflow& e) {
                // With an existing table its colours take part in the limit, so the message speaks
                // of the table; with a new one it speaks of the brush colours.
                refuse_overflow(res, shared ? SaveRefusal::TableColours : SaveRefusal::BrushColours, e);
                return false;
            } catch (const std::exception& e) {
                refuse_build(res, e);
                return false;
            }
        } else if (table_file) {
            res.mode = SaveMode::B2;
            bool linked = false;
            try {
                // The sidecar tells which table triangle each face came from. It is trusted only
                // if it has one entry per face and the faces really lie on those triangles once
                // xform is taken into account.
                src_tri = io::load_sidecar(req.source_path, n);
                xform = io::load_sidecar_xform(req.source_path);
                table = paint::load_paint_table(*table_file);
                linked = src_tri && src_tri->size() == n &&
                         faces_match_whole(req.pts, req.faces, *src_tri, *table, xform, 64, 0.001, true);
            } catch (const std::exception& e) {
                // An unreadable sidecar or table is treated as no link, not as an error; linked is
                // still false.
                logger().debug("body not linked to its paint table: ", e.what());
            }
            if (linked) {
                if (hooks.fine_ready && !hooks.fine_ready()) {
                    res.outcome = SaveOutcome::Refused;
                    res.refusal = SaveRefusal::GuardRefused;
                    return false;
                }
                try {
                    // Starting colours of the wrong length cannot be compared face by face. The
                    // current ones then stand in for them, so no face differs from its baseline.
                    const std::vector<Rgb> rgb0 = req.face_rgb0.size() == n ? req.face_rgb0 : req.face_rgb;
                    b2 = build_table_update_payload(*table, *src_tri, req.face_rgb, rgb0, req.regions, req.pts, req.faces,
                                                    MAX_FILAMENTS, TARGET_BORDER_MM, xform,
                                                    ranged("Encoding painted layers…", 0.05, 0.55));
                } catch (const PaletteOverflow& e) {
                    refuse_overflow(res, SaveRefusal::TableColours, e);
                    return false;
                } catch (const std::exception& e) {
                    refuse_build(res, e);
                    return false;
                }
            } else {
                // Legacy mode keeps one colour per face and cannot hold strokes, so the user has
                // to agree first. No hook counts as a no.
                if (strokes && !(hooks.save_without_strokes && hooks.save_without_strokes())) {
                    res.outcome = SaveOutcome::Refused;
                    res.refusal = SaveRefusal::StrokesKept;
                    return false;
                }
                res.mode = SaveMode::Legacy;
            }
        } else {
            // Neither a table nor a Workzone to put one in: the PLY will carry the face colours
            // alone.
            res.mode = SaveMode::Legacy;
        }
        return true;
    }

    // Backup and archive, then the PLY and the files that go with it staged and put in place as
    // one step: a failure before that step replaces nothing.
    bool write_body() {
        folder = req.source_path.parent_path();
        const std::string stem = req.source_path.stem().string();
        // For a PLY source this is the source's own path, which is why the backup has to come
        // before the commit.
        output = folder / (stem + ".ply");
        std::unique_ptr<core::TemporaryFile> ply;
        StagedPaint paint;
        try {
            if (b1) {
                // Must precede the tasks, since the temporary table is created in this folder. The
                // answer is true only if the folder is new, which tells drop_new_table whether it
                // may remove it.
                made_paint_dir = fs::create_directories(paint::paint_dir(*req.project_dir));
                // The task reads b1, geometry and the request from another thread; they must not
                // be changed until new_table has been read.
                new_table = std::async(std::launch::async, [this] {
                    return new_table_file(*req.project_dir, geometry, b1->strings, req.face_rgb, b1->palette);
                });
                // A new table lists its triangles in the body's own face order, so the face count
                // is enough and no source list is passed.
                new_sidecar =
                    std::async(std::launch::async, [this] { return io::prepare_sidecar(output, std::nullopt, n); });
            }
            step("Backing up the current body…", 0.60);
            const fs::path backup_dir = folder / ("_backup_" + stem);
            fs::create_directories(backup_dir);
            const fs::path copy = backup_copy_path(backup_dir, stem, req.source_path.extension().string());
            // From here the old body and its sidecar exist a second time, before anything of
            // theirs can be replaced.
            paint::copy_with_times(req.source_path, copy);
            res.backup = copy;
            io::copy_sidecar(req.source_path, res.backup);
            step("Archiving the painted state…", 0.66);
            // The body's own table goes first, then the shared one; a brand-new table has no file
            // yet and archives nothing.
            const fs::path archived = table_file ? *table_file : shared_table;
            if (!archived.empty() && fs::is_regular_file(archived))
                res.table_archived = paint::archive_current_table(archived.parent_path().parent_path(), copy);
            // Taken now because the commit replaces the file; the refresh of the fine cache needs
            // to know which table it was built from.
            if ((b2 || adoption || smooth) && !archived.empty() && fs::is_regular_file(archived))
                old_digest = paint::cached_file_digest(archived);
            step("Writing the coloured mesh…", 0.92);
            if (smooth) {
                ply = stage_colorized_ply(smooth->pieces.new_pts, smooth->piece_faces, smooth->ply_rgb, output);
            } else {
                // Each payload brings PLY colours of its own that take the strokes into account;
                // Legacy falls back to the plain face colours.
                std::vector<Rgb> ply_rgb =
                    b1 ? b1->ply_rgb : b2 ? b2->ply_rgb : adoption ? adoption->ply_rgb : req.face_rgb;
                ply = stage_colorized_ply(req.pts, req.faces, ply_rgb, output);
            }
            // Comes after the PLY is staged; for a new table this is where the background work is
            // waited for.
            paint = stage_paint();
        } catch (const std::exception& e) {
            return failed(e);
        }
        try {
            // Both arguments are handed over, so on an exception this function holds no staged
            // file any more.
            res.problems = commit_save(output, std::move(ply), std::move(paint));
        } catch (const std::exception& e) {
            return failed(e);
        }
        for (const std::string& p : res.problems) logger().warning("Colorize save: ", p);
        res.output = output;
        // Problems reported by the commit do not undo the save: the output is recorded and the
        // answer is still true.
        res.outcome = res.problems.empty() ? SaveOutcome::Saved : SaveOutcome::Incomplete;
        return true;
    }

    // Answers false so that the handlers can return it directly and end the run.
    bool failed(const std::exception& e) {
        logger().warning("Colorize save failed: ", e.what());
        res.outcome = SaveOutcome::Failed;
        res.error = e.what();
        drop_new_table();
        return false;
    }

    // The new table's and sidecar's temporary files removed, and the folder made for the table.
    void drop_new_table() {
        for (auto* made : {&new_table, &new_sidecar}) {
            // Not valid means never started or already read by stage_paint; calling get on such a
            // future would be an error.
            if (!made->valid()) continue;
            try {
                // The result is dropped at once, and its temporary file with it.
                made->get();
            } catch (const std::exception& e) {
                logger().debug("new paint table or sidecar not made: ", e.what());
            }
        }
        std::error_code ec;
        // Comes after the temporaries are gone, because remove deletes a folder only when it is
        // empty. Any error, such as another file inside, is ignored and the folder stays.
        if (made_paint_dir) fs::remove(paint::paint_dir(*req.project_dir), ec);
    }

    // The sidecar and table of the mode, written beside their places; the fine cache refreshed
    // once they are in them.
    StagedPaint stage_paint() {
        StagedPaint out;
        const auto on_step = [this](const std::string& label, double f) { step(label, f); };
        if (smooth) return stage_smooth_paint(*smooth, output, req.project_dir, old_digest, on_step);
        if (b1) {
            step("Writing the paint table…", 0.62);
            std::unique_ptr<core::TemporaryFile> file;
            try {
                // Rethrows whatever the background task threw; runtime errors are turned into one
                // that names the paint table, so the user sees what could not be written.
                file = new_table.get();
                file->stage();
            } catch (const std::runtime_error& error) {
                throw core::NpyError(std::string("cannot write the paint table: ") + error.what());
            }
            out.table = StagedTable{std::move(file), {}};
            // No refresh is set in this branch, as there is no earlier table whose cache could be
            // carried over.
            out.sidecar = new_sidecar.get();
        } else if (adoption) {
            // None of the body's faces has a triangle in the table yet, so each starts without a
            // source and the extension assigns the new ones.
            const std::vector<std::int32_t> none(n, paint::SRC_NONE);
            ExtendedTable ext = extend_table_with_adopted(*table, table_strings(*table), none, adoption->adopted);
            step("Writing the paint table…", 0.62);
            out.table = stage_table(shared_table.parent_path().parent_path(),
                                    paint::make_paint_table(ext.verts, ext.faces, ext.strings, as_rows(ext.base),
                                                            as_rows(adoption->palette),
                                                            table->n_import ? table->n_import : std::optional<std::int64_t>(-1)));
            // Uses the sources from the extension, not the empty list above, which links the saved
            // faces to their new triangles.
            out.sidecar = io::prepare_sidecar(output, ext.src_tri);
            // Runs later, during the commit, when ext is gone, so the ids are moved into the
            // lambda. It also uses this, so the Save must still be alive then.
            out.refresh = [this, ids = std::move(ext.new_ids)](const paint::WrittenTable& written) {
                step("Updating the fine colour cache…", 0.72);
                if (!paint::refresh_fine_after_table_rewrite(shared_table, ids, old_digest, paint::DETAIL_DIVISOR,
                                                             std::nullopt, std::nullopt, written))
                    logger().info("fine colour cache will be rebuilt at the next load");
            };
        } else if (b2) {
            // Working copies: table, src_tri and b2 stay as they were while the lists below may be
            // replaced by longer ones.
            std::vector<std::string> strs = b2->strings;
            std::vector<std::int32_t> prov = *src_tri;
            std::vector<std::int64_t> changed = b2->changed;
            Eigen::MatrixX3d verts = table->verts;
            Eigen::MatrixX3i tri = table->faces;
            std::vector<Rgb> base(table->base_rgb.begin(), table->base_rgb.end());
            if (!b2->adopted.empty()) {
                ExtendedTable ext = extend_table_with_adopted(*table, strs, prov, b2->adopted);
                // Reads both ends of new_ids, which is why it stands inside the test for adopted
                // faces.
                logger().info("adopted ", ext.new_ids.size(), " faces as triangles ", ext.new_ids.front(), "..",
                              ext.new_ids.back());
                verts = std::move(ext.verts);
                tri = std::move(ext.faces);
                strs = std::move(ext.strings);
                base = std::move(ext.base);
                prov = std::move(ext.src_tri);
                // Adopted triangles are new to the cache, so they are refreshed along with the
                // repainted ones.
                changed.insert(changed.end(), ext.new_ids.begin(), ext.new_ids.end());
            }
            step("Writing the paint table…", 0.62);
            out.table = stage_table(table_file->parent_path().parent_path(),
                                    paint::make_paint_table(verts, tri, strs, as_rows(base), as_rows(b2->palette),
                                                            table->n_import ? table->n_import : std::optional<std::int64_t>(-1)));
            // The old transform goes into the new sidecar; without it the next Save could not
            // match the body's faces to the table again.
            out.sidecar = io::prepare_sidecar(output, prov, std::nullopt, xform);
            out.refresh = [this, changed = std::move(changed)](const paint::WrittenTable& written) {
                step("Updating the fine colour cache…", 0.72);
                if (!paint::refresh_fine_after_table_rewrite(*table_file, changed, old_digest, paint::DETAIL_DIVISOR,
                                                             std::nullopt, std::nullopt, written))
                    logger().info("fine colour cache will be rebuilt at the next load");
            };
        } else {
            // A sidecar left over from an earlier Save would link the new PLY to paint it no
            // longer carries.
            out.remove_sidecar = true;
        }
        return out;
    }

    // An STL at the Workzone root gives way to its PLY once its copy is safe.
    void remove_stl_source() {
        try {
            std::error_code ec;
            // Every condition must hold: the source differs from the output, lies directly in the
            // Workzone folder, and its backup exists with the same size. A PLY source fails the
            // second test, since it is the output itself.
            if (!io::carries_paint(req.source_path) && fs::exists(output) && fs::exists(req.source_path) &&
                !fs::equivalent(req.source_path, output, ec) && req.project_dir &&
                fs::equivalent(folder, *req.project_dir, ec) && fs::exists(res.backup) &&
                fs::file_size(res.backup) == fs::file_size(req.source_path)) {
                fs::remove(req.source_path);
                res.source_removed = true;
                logger().info("removed ", req.source_path.string(), " (kept in ", res.backup.string(), ")");
            }
        } catch (const std::exception& e) {
            // The Save has succeeded by now, so a source that cannot be removed is only logged.
            logger().warning("source not removed: ", e.what());
        }
    }
};

}  // namespace

SaveResult run_colorize_save(const SaveRequest& req, const SaveHooks& hooks) {
    Save save(req, hooks);
    SaveResult& res = save.res;
    const std::size_t n = save.n;
    // Nothing to save: the result keeps its default outcome and no hook is called.
    if (req.source_path.empty() || n == 0 || req.pts.rows() == 0) return res;
    // Later steps index the colours by face without checking again.
    if (req.face_rgb.size() != n) {
        res.outcome = SaveOutcome::Refused;
        res.refusal = SaveRefusal::BuildFailed;
        res.error = "the session colours do not match the body";
        return res;
    }
    save.find_table();
    save.step("Resolving brush strokes…", 0.0);
    save.strokes = !req.regions.empty();
    // Stops at the first false answer, with the reason already in res. The return copies res
    // before the Save is destroyed, and that destruction waits for background tasks still running.
    if (!save.smooth_payload() || !save.payloads() || !save.write_body()) return res;
    save.remove_stl_source();
    logger().info("Colorize save (", save_mode_name(res.mode), ") wrote ", save.output.string());
    return res;
}

}  // namespace morcela::colorize
