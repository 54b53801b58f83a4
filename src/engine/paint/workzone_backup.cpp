/*
 * Moves mesh bodies and paint tables between a Workzone folder and its backup folder by renaming,
 * so that a step that fails later can be undone by renaming back. Body moves go through
 * move_body_detail, which keeps a paint sidecar with its body; table moves rename a whole folder
 * through rename_new, which refuses a taken destination. exchange_bodies ties the body half
 * together: it archives the root, brings one body back from the backup and undoes the journalled
 * moves when a move fails. The table half parks the current table before another is swapped in or
 * written, and picks an archived table by its face count. Both functions that replace a table
 * first wait for pending cache writes.
 */
#include "paint/workzone_backup.hpp"

#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/piece_files.hpp"
#include "core/workzone_paths.hpp"
#include "io/mesh_header.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_cache.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.workzone_backup"); }

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to
    // pass through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_dir(const fs::path& path) {
    // The error_code overload makes a path that cannot be examined answer false instead of
    // throwing; is_file works the same way.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The same file or folder, also when one of them no longer resolves.
bool same_location(const fs::path& a, const fs::path& b) {
    // Two separate codes, because a success on b would otherwise clear a failure on a.
    std::error_code ec_a, ec_b;
    const fs::path ra = fs::weakly_canonical(a, ec_a);
    const fs::path rb = fs::weakly_canonical(b, ec_b);
    // If either path cannot be resolved, the spelling decides: "w/./a.stl" and "w/a.stl" still
    // compare equal, while links are no longer followed.
    if (ec_a || ec_b) return a.lexically_normal() == b.lexically_normal();
    return ra == rb;
}

// A rename that never replaces what exists at the destination.
bool rename_new(const fs::path& from, const fs::path& to, std::string* error) {
    // On POSIX a rename silently replaces an existing file, so this test is what makes a taken
    // destination fail. The error pointer may be null in this function and in move_body_detail.
    if (core::any_exists(to)) {
        if (error) *error = "the destination exists: " + to.string();
        return false;
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        if (error) *error = ec.message();
        return false;
    }
    return true;
}

// Moves a body together with its paint sidecar, or leaves both where they were: the body goes
// first, and if the sidecar cannot follow, the body is renamed back and the result is false.
bool move_body_detail(const fs::path& from, const fs::path& to, std::string* error) {
    if (!rename_new(from, to, error)) return false;
    const fs::path sc_from = io::sidecar_path(from);
    // The sidecar follows when both the old and the new name can carry paint and a sidecar exists;
    // otherwise the body's move alone is the whole job.
    if (!io::carries_paint(from) || !io::carries_paint(to) || !core::any_exists(sc_from)) return true;
    const fs::path sc_to = io::sidecar_path(to);
    std::error_code ec;
    if (core::any_exists(sc_to)) fs::remove(sc_to, ec);  // a stale sidecar of that name
    // Skipped when the stale sidecar could not be removed, so that ec still holds the first
    // failure for the message below.
    if (!ec) fs::rename(sc_from, sc_to, ec);
    if (!ec) return true;
    if (error) *error = "its paint sidecar cannot follow: " + ec.message();
    // The way back gets its own code; the caller's error text has already been set and keeps
    // telling why the move failed.
    std::error_code back;
    fs::rename(to, from, back);
    if (back)
        logger().error("Body ", to.string(), " could not go back beside its sidecar ", sc_from.string(), ": ",
                       back.message());
    return false;
}

// Moves made by one exchange, undone in reverse order when a later step fails.
class MoveJournal {
public:
    // Add a move after it has succeeded, because rollback renames every entry from its destination
    // back to its source.
    void add(const fs::path& from, const fs::path& to) { moves_.emplace_back(from, to); }
    void rollback() {
        // The reverse order matters when names are reused: if part.stl was archived and another
        // body then took the name part.stl, that body must leave first, or rename_new would refuse
        // to put the archived one back. A move that cannot be undone is logged and the remaining
        // ones are still tried.
        for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
            std::string error;
            if (!move_body_detail(it->second, it->first, &error))
                logger().error("Could not put ", it->second.string(), " back to ", it->first.string(), ": ", error);
        }
        // Emptied so that a second rollback does not try the same moves again.
        moves_.clear();
    }

private:
    std::vector<MovePair> moves_;
};

// Lists the piece files lying directly in the Workzone, without descending into subfolders, and
// leaves out keep_path unless that is empty. An unreadable folder gives an empty list too; listed,
// when given, tells the two cases apart.
std::vector<fs::path> root_bodies(const fs::path& workzone, const fs::path& keep_path, bool* listed) {
    std::vector<fs::path> bodies;
    std::error_code ec;
    fs::directory_iterator it(workzone, ec);
    if (ec) {
        logger().warning("Cannot list the Workzone ", workzone.string(), ": ", ec.message());
        if (listed) *listed = false;
        return bodies;
    }
    for (const fs::directory_entry& entry : it) {
        // A code per entry: one whose type cannot be read is passed over and does not end the
        // listing.
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || !core::is_piece_file(entry.path())) continue;
        if (!keep_path.empty() && same_location(entry.path(), keep_path)) continue;
        bodies.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the archiving order, and with it any
    // _2, _3 numbering, repeatable.
    std::sort(bodies.begin(), bodies.end());
    if (listed) *listed = true;
    return bodies;
}

// The backup folder, made when missing; never one that leads out of the Workzone.
bool ensure_backup_dir(const fs::path& workzone, std::string* error) {
    const fs::path dir = workzone / BACKUP_DIR;
    if (core::make_folder_inside(workzone, dir)) return true;
    if (error) *error = "cannot be made, or leads out of the Workzone through a link: " + dir.string();
    return false;
}

// A body that could not be archived and is still listed under its root path, with the reason;
// exchange_bodies reports the first of these.
struct ArchiveFailure {
    fs::path body;
    std::string error;
};

// Archives the root bodies but keep_path; failed moves are listed, the others journalled.
std::vector<fs::path> archive_root(const fs::path& workzone, const fs::path& keep_path, std::vector<MovePair>* pairs,
                                   MoveJournal* journal, std::vector<ArchiveFailure>* failures) {
    std::vector<fs::path> archived;
    const std::vector<fs::path> bodies = root_bodies(workzone, keep_path, nullptr);
    // Leaving here means that no backup folder is created when there is nothing to archive.
    if (bodies.empty()) return archived;
    std::string error;
    if (!ensure_backup_dir(workzone, &error)) {
        logger().warning("Cannot create ", (workzone / BACKUP_DIR).string(), ": ", error);
        if (failures)
            for (const fs::path& body : bodies) failures->push_back({body, error});
        return archived;
    }
    for (const fs::path& body : bodies) {
        const std::string stem = body.stem().string();
        fs::path dest;
        try {
            // A stem that base_stem leaves unchanged counts as an original: part.stl becomes
            // part_original.stl, while part-R10.stl keeps its name. backup_destination throws when
            // the folder is unusable, hence the try.
            dest = backup_destination(workzone, body, stem == base_stem(stem));
        } catch (const std::exception& e) {
            error = e.what();
            logger().warning("No backup name for ", body.string(), ": ", error);
            if (failures) failures->push_back({body, error});
            // One body's failure does not stop the others. A caller that needs all or nothing
            // passes failures and a journal and rolls back itself.
            continue;
        }
        if (!move_body_detail(body, dest, &error)) {
            logger().warning("Cannot archive ", body.string(), " (left in place): ", error);
            if (failures) failures->push_back({body, error});
            continue;
        }
        if (journal) journal->add(body, dest);
        archived.push_back(dest);
        if (pairs) pairs->emplace_back(body, dest);
    }
    std::ostringstream names;
    for (const fs::path& dest : archived) names << ' ' << dest.filename().string();
    if (!archived.empty()) logger().info("Archived into ", BACKUP_DIR, ":", names.str());
    return archived;
}

// Today's local date as eight digits, year first, as in 20310405. The buffer of 16 leaves room for
// the terminating null.
std::string today_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas std::localtime shares one static buffer
    // between threads.
    localtime_r(&now, &local);
    char text[16] = {};
    std::strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}

// The first free <name>_<k> for a folder (no extension rule).
fs::path free_dir_path(const fs::path& wanted) {
    if (!core::any_exists(wanted)) return wanted;
    for (int k = 2;; ++k) {
        // The number goes after the complete name, since a dot in a folder name does not start an
        // extension: "a.b" gives "a.b_2", where free_path would give "a_2.b".
        fs::path candidate = wanted.parent_path() / (wanted.filename().string() + "_" + std::to_string(k));
        if (!core::any_exists(candidate)) return candidate;
    }
}

}  // namespace

// ---- Names ----

std::string base_stem(std::string_view stem) {
    // Compiled once, on the first call. The -O pattern is the one without icase, so "part-O2"
    // loses its ending and "part-o2" keeps it.
    static const std::regex suffixes[] = {
        std::regex("-SIM[0-9]*$", std::regex::icase),
        std::regex("\\+Sca$", std::regex::icase),
        std::regex("-O[0-9]*$"),
        std::regex("-R[0-9]+(-[0-9]+)*$", std::regex::icase),
        std::regex("-repaired$", std::regex::icase),
    };
    std::string current(stem);
    // Strips one suffix per pass and starts over with the full list, so suffixes come off in
    // whatever order they were added: "part+Sca-R10-20-SIM1" becomes "part+Sca-R10-20", then
    // "part+Sca", then "part". Each strip shortens the text, so the loop ends.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::regex& suffix : suffixes) {
            std::smatch match;
            // A match at position 0 would leave an empty stem, so a name that is nothing but a
            // suffix, such as "-O2", is returned whole.
            if (!std::regex_search(current, match, suffix) || match.position(0) == 0) continue;
            current.resize(static_cast<std::size_t>(match.position(0)));
            stripped = true;
            break;
        }
    }
    return current;
}

// Returns the wanted path when it is free, else numbers the stem from 2 and keeps the extension:
// part.stl, part_2.stl, part_3.stl. Nothing is reserved, so the caller should use the path at
// once.
fs::path free_path(const fs::path& wanted) {
    if (!core::any_exists(wanted)) return wanted;
    const std::string stem = wanted.stem().string();
    const std::string ext = wanted.extension().string();
    for (int k = 2;; ++k) {
        fs::path candidate = wanted.parent_path() / (stem + "_" + std::to_string(k) + ext);
        if (!core::any_exists(candidate)) return candidate;
    }
}

// Picks a free name in the backup folder and creates that folder if needed, but moves nothing.
// Throws filesystem_error when the folder cannot be made or leads outside.
fs::path backup_destination(const fs::path& workzone, const fs::path& body_path, bool is_original) {
    const fs::path dir = workzone / BACKUP_DIR;
    if (std::string error; !ensure_backup_dir(workzone, &error))
        throw fs::filesystem_error("the backup folder " + error, dir, std::make_error_code(std::errc::not_a_directory));
    std::string stem = body_path.stem().string();
    constexpr std::string_view original = "_original";
    // A stem that already ends in _original is not marked twice, so a body brought back under its
    // backup name can be archived again as it is.
    if (is_original && !(stem.size() >= original.size() && stem.ends_with(original))) stem += original;
    return free_path(dir / (stem + body_path.extension().string()));
}

// ---- Moves ----

bool move_body(const fs::path& from, const fs::path& to) {
    std::string error;
    if (move_body_detail(from, to, &error)) return true;
    logger().warning("Cannot move ", from.string(), " to ", to.string(), ": ", error);
    return false;
}

std::vector<fs::path> archive_previous_bodies(const fs::path& workzone, const fs::path& keep_path,
                                              std::vector<MovePair>* pairs) {
    // Without a failure list, bodies that could not be moved appear in the log alone; the result
    // holds the backup paths of those that were.
    return archive_root(workzone, keep_path, pairs, nullptr, nullptr);
}

// Takes the new body's parent folder as the Workzone, so the body must already lie at the root.
// Exceptions become a warning and an empty result, so trouble with archiving does not fail the
// operation that produced the body.
std::vector<fs::path> archive_after_op(const fs::path& new_body_path, std::vector<MovePair>* pairs) {
    try {
        return archive_previous_bodies(new_body_path.parent_path(), new_body_path, pairs);
    } catch (const std::exception& e) {
        logger().warning("Archiving after the operation on ", new_body_path.string(), " failed: ", e.what());
        return {};
    }
}

std::optional<fs::path> move_piece_to_root(const fs::path& workzone, const fs::path& piece_path) {
    try {
        if (workzone.empty() || piece_path.empty()) return std::nullopt;
        std::error_code ec;
        // Both paths are resolved first: the relative path below is computed from the text alone,
        // and a link inside the Workzone that points elsewhere must show up as outside.
        const fs::path root = fs::canonical(workzone, ec);
        if (ec) return std::nullopt;
        const fs::path piece = fs::canonical(piece_path, ec);
        if (ec || !is_dir(root) || !is_file(piece) || !core::is_piece_file(piece)) return std::nullopt;
        const fs::path rel = piece.lexically_relative(root);
        // An empty result or a leading ".." means that the piece does not lie under the root.
        if (rel.empty() || *rel.begin() == "..") return std::nullopt;
        const fs::path folders = rel.parent_path();
        if (folders.empty()) return std::nullopt;  // already at the root
        // Every folder between the root and the piece is checked, not just the nearest, so a file
        // deep inside a backup, undo or cut plane folder stays put. Names are compared in lower
        // case.
        for (const fs::path& part : folders) {
            const std::string name = lower(part.string());
            if (name.starts_with("_backup") || name == "_undo") return std::nullopt;
            if (name.find("cut_plane") != std::string::npos || name.find("cutplane") != std::string::npos)
                return std::nullopt;
        }
        const fs::path target = root / piece.filename();
        std::optional<fs::path> made_way;
        // A file already holding the name is set aside at the root under OLD_PREFIX plus the date,
        // numbered if that is taken too, because move_body will not replace it.
        if (core::any_exists(target)) {
            const fs::path old = free_path(root / (std::string(OLD_PREFIX) + today_stamp() + target.extension().string()));
            if (!move_body(target, old)) return std::nullopt;
            made_way = old;
        }
        if (!move_body(piece, target)) {
            // The piece did not arrive, so the file that made way gets its old name back.
            if (made_way) move_body(*made_way, target);
            return std::nullopt;
        }
        logger().info("Moved ", piece.string(), " to the Workzone root");
        return target;
    } catch (const std::exception& e) {
        logger().warning("Moving ", piece_path.string(), " to the Workzone root failed: ", e.what());
        return std::nullopt;
    }
}

// ---- Paint table generations ----

std::optional<std::size_t> table_face_count(const fs::path& tbl_path) {
    try {
        // Loads just the base_rgb array, whose first dimension is the face count. A missing or
        // unreadable file ends in the catch and gives no count.
        const core::NpzArrays arrays = core::read_npz(tbl_path, {.names = {"base_rgb"}});
        const auto it = arrays.find("base_rgb");
        // An array without dimensions has an empty shape, on which front() would be undefined.
        if (it == arrays.end() || it->second.ndim() == 0) return std::nullopt;
        return it->second.shape().front();
    } catch (const std::exception& e) {
        logger().debug("No face count for ", tbl_path.string(), ": ", e.what());
        return std::nullopt;
    }
}

// Returns the most recently written archived table with exactly n_faces faces. Without a count
// there is nothing to match, so the answer is none.
std::optional<fs::path> find_matching_paint_archive(const fs::path& workzone, std::optional<std::size_t> n_faces) {
    const fs::path backup = workzone / BACKUP_DIR;
    if (!n_faces || !is_dir(backup)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(backup, ec);
    if (ec) {
        logger().warning("Cannot list ", backup.string(), ": ", ec.message());
        return std::nullopt;
    }
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : it)
        if (is_dir(entry.path()) && entry.path().filename().string().starts_with(PAINT_ARCHIVE_PREFIX))
            folders.push_back(entry.path());
    // Because the comparison below is strict, tables with equal times resolve to the first folder
    // by name, independent of listing order.
    std::sort(folders.begin(), folders.end());
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const fs::path& folder : folders) {
        const fs::path table = folder / TABLE_NAME;
        // A table whose count cannot be read compares unequal to n_faces, which holds a value
        // here, and is skipped.
        if (!is_file(table) || table_face_count(table) != n_faces) continue;
        const auto time = fs::last_write_time(table, ec);
        if (ec) continue;
        if (!best || time > best_time) {
            best = folder;
            best_time = time;
        }
    }
    return best;
}

// Exchanges the current paint folder with an archived one in two renames. The archive is checked
// before anything moves, and if the second rename fails the first is undone, so a false result
// normally leaves the old table in use.
bool swap_paint_from_archive(const fs::path& workzone, const fs::path& archive_dir, const std::string& current_stem) {
    wait_fine_cache_writes();  // a cache write still running would land in the folder swapped in
    std::string error;
    if (!ensure_backup_dir(workzone, &error)) {
        logger().warning("Paint table exchange in ", workzone.string(), " failed: ", error);
        return false;
    }
    if (!is_dir(archive_dir)) {
        logger().warning("Paint table exchange in ", workzone.string(), " failed: no archive ", archive_dir.string());
        return false;
    }
    const fs::path current = paint_dir(workzone);
    std::optional<fs::path> parked;
    // With no current table there is nothing to park, and the archive simply moves in.
    if (is_dir(current)) {
        // Parked under the same prefix that find_matching_paint_archive looks for, so a later undo
        // or redo can find this table again.
        const fs::path dest =
            free_dir_path(workzone / BACKUP_DIR / (std::string(PAINT_ARCHIVE_PREFIX) + current_stem));
        if (!rename_new(current, dest, &error)) {
            logger().warning("Paint table exchange in ", workzone.string(), " failed: ", error);
            return false;
        }
        parked = dest;
    }
    if (rename_new(archive_dir, current, &error)) return true;
    logger().warning("Paint table exchange in ", workzone.string(), " failed: ", error);
    if (parked) {
        std::string back;
        if (!rename_new(*parked, current, &back))
            logger().error("The paint table of ", workzone.string(), " stays archived as ", parked->string(), ": ",
                           back);
    }
    return false;
}

// Parks the current table in the backup folder, then writes the new table and the new body's
// sidecar. Unlike the swap, it reports failure by throwing; a parked table is put back first.
void install_new_paint_table(const fs::path& workzone, const std::string& old_stem, const fs::path& new_body_path,
                             const Eigen::MatrixX3d& verts, const Eigen::MatrixX3i& faces,
                             const std::vector<std::string>& paint_strs,
                             const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                             const std::vector<std::array<std::uint8_t, 3>>& palette) {
    wait_fine_cache_writes();  // a cache write still running would land beside the new table
    const fs::path current = paint_dir(workzone);
    std::optional<fs::path> parked;
    if (is_dir(current)) {
        std::string error;
        if (!ensure_backup_dir(workzone, &error))
            throw fs::filesystem_error("cannot create the backup folder: " + error, workzone / BACKUP_DIR,
                                       std::error_code());
        const fs::path dest = free_dir_path(workzone / BACKUP_DIR / (std::string(PAINT_ARCHIVE_PREFIX) + old_stem));
        if (!rename_new(current, dest, &error))
            throw fs::filesystem_error("cannot archive the paint table: " + error, current, dest, std::error_code());
        parked = dest;
    }
    try {
        write_paint_table(workzone, verts, faces, paint_strs, base_rgb, palette);
        // The sidecar is written after the table, inside the same try, so failing here also brings
        // the previous table back.
        io::write_sidecar(new_body_path, std::nullopt, static_cast<std::size_t>(faces.rows()));
    } catch (...) {
        if (parked) {
            std::error_code ec;
            // The half-written folder must go first, since rename_new refuses an existing
            // destination.
            fs::remove_all(current, ec);
            std::string back;
            if (!rename_new(*parked, current, &back))
                logger().error("The previous paint table stays archived as ", parked->string(), ": ", back);
        }
        // Rethrows the original exception; trouble while restoring is logged and does not replace
        // it.
        throw;
    }
}

// Makes the paint table fit a body just brought back, by face count. True means that a table was
// exchanged; false also covers the case where the current one already fits.
bool restore_matching_table(const fs::path& workzone, const fs::path& restored, const std::string& current_stem) {
    if (!io::carries_paint(restored)) return false;
    const auto faces = io::ply_face_count(restored);
    if (!faces) return false;
    const fs::path current = table_path(workzone);
    // Equal counts mean that the table in place is kept, even if an archive would match as well.
    if (is_file(current) && table_face_count(current) == faces) return false;
    const auto archive = find_matching_paint_archive(workzone, static_cast<std::size_t>(*faces));
    if (!archive) return false;
    return swap_paint_from_archive(workzone, *archive, current_stem);
}

// ---- Signatures ----

std::optional<MeshSignature> mesh_signature(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // Suffix and size are filled in for any readable file; the count is added below where it can
    // be determined and otherwise stays unset.
    MeshSignature signature{core::real_suffix(path), size};
    if (signature.ext == core::PLY_SUFFIX) {
        if (const auto faces = io::ply_face_count(path)) signature.count = *faces;
    } else if (signature.ext == core::STL_SUFFIX && size >= 84) {
        // A binary STL has an 80-byte header, a 4-byte little-endian triangle count and 50 bytes
        // per triangle, so a file under 84 bytes cannot be one.
        std::ifstream in(path, std::ios::binary);
        unsigned char bytes[4] = {};
        in.seekg(80);
        if (in.read(reinterpret_cast<char*>(bytes), 4)) {
            // Assembled byte by byte, so the result does not depend on the machine's byte order;
            // 64 bits keep 50 * count from overflowing.
            const std::uint64_t count = std::uint64_t(bytes[0]) | (std::uint64_t(bytes[1]) << 8) |
                                        (std::uint64_t(bytes[2]) << 16) | (std::uint64_t(bytes[3]) << 24);
            // The count is accepted when it explains the file size exactly: 12 triangles need 84 +
            // 600 = 684 bytes. In a text STL these bytes are ordinary characters, and the size
            // normally does not fit.
            if (size == 84 + 50 * count) signature.count = count;
        }
    }
    return signature;
}

// ---- Exchange of undo and redo ----

ExchangeResult exchange_bodies(const fs::path& workzone, const fs::path& incoming, const std::string& incoming_name,
                               const std::string& outgoing_name, const std::vector<ExtraBody>& extras) {
    ExchangeResult result;
    // Clears what the result had gathered, because the moves it describes have been rolled back.
    // Call journal.rollback() before it once anything has moved.
    const auto fail = [&](ExchangeFailure::Kind kind, std::string name, std::string detail = {}) {
        result.failure = ExchangeFailure{kind, std::move(name), std::move(detail)};
        result.pairs.clear();
        result.outgoing_backup.reset();
        result.extras_restored.clear();
        return result;
    };
    if (!is_file(incoming)) return fail(ExchangeFailure::Kind::NotInBackup, incoming.filename().string());
    const fs::path arrival = workzone / incoming_name;
    // Checked before any move. When both names are equal, the arrival path is expected to be
    // occupied by the outgoing body, which archiving is about to take away.
    if (core::any_exists(arrival) && incoming_name != outgoing_name)
        return fail(ExchangeFailure::Kind::NameTaken, incoming_name);

    MoveJournal journal;
    std::vector<ArchiveFailure> failures;
    // Passing incoming as the path to keep prevents it from being archived should it lie at the
    // root itself.
    archive_root(workzone, incoming, &result.pairs, &journal, &failures);
    if (!failures.empty()) {
        journal.rollback();
        return fail(ExchangeFailure::Kind::MoveFailed, failures.front().body.filename().string(),
                    failures.front().error);
    }
    // Archiving takes away piece files only, so a folder or another kind of file may still hold
    // the name.
    if (core::any_exists(arrival)) {
        journal.rollback();
        return fail(ExchangeFailure::Kind::NameTaken, incoming_name);
    }
    for (const MovePair& pair : result.pairs)
        if (pair.first.filename().string() == outgoing_name) result.outgoing_backup = pair.second;

    std::string error;
    if (!move_body_detail(incoming, arrival, &error)) {
        journal.rollback();
        return fail(ExchangeFailure::Kind::MoveFailed, incoming_name, error);
    }
    journal.add(incoming, arrival);

    // Extras come after archiving, which may have freed their names. One that is gone or whose
    // name is taken is skipped with a warning; a move that fails undoes the entire exchange,
    // including the body already brought in.
    for (const ExtraBody& extra : extras) {
        const fs::path target = workzone / extra.name;
        if (!is_file(extra.backup)) {
            logger().warning("Extra body ", extra.name, " is no longer in the backup folder: skipped");
            continue;
        }
        if (core::any_exists(target)) {
            logger().warning("A file named ", extra.name, " already exists in the Workzone: extra body skipped");
            continue;
        }
        if (!move_body_detail(extra.backup, target, &error)) {
            journal.rollback();
            return fail(ExchangeFailure::Kind::MoveFailed, extra.name, error);
        }
        journal.add(extra.backup, target);
        result.extras_restored.push_back(extra.name);
    }
    result.restored = arrival;
    return result;
}

}  // namespace morcela::paint
