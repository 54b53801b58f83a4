/*
 * Carries the paint table along with copies of a mesh, and answers which pieces depend on a table.
 * archive_current_table puts the table and its fine cache beside a copy, under names made from the
 * copy's stem, and restore_archived_table looks for those same names to bring them back. Archiving
 * and counting log their errors and return false or 0; restoring and pieces_on_table let them
 * reach the caller.
 */
#include "paint/paint_archive.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_cache.hpp"
#include "paint/paint_layer.hpp"
#include "paint/workzone_backup.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.paint_archive"); }

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

// body_step001.stl gives body_step001.paint_table.npz; only the last extension is removed.
// Archiving and restoring both rely on this name, so changing it cuts off existing archives.
fs::path archived_table_path(const fs::path& copy) {
    return copy.parent_path() / (copy.stem().string() + ".paint_table.npz");
}

fs::path archived_cache_dir(const fs::path& copy) {
    return copy.parent_path() / (copy.stem().string() + "_paint_cache");
}

// The copy is made under a temporary name in the target folder, given its time, then renamed, so
// the final name does not show a half-written file. Staying in one folder also spares the rename a
// move between volumes. On failure the temporary is removed and the first error goes on to the
// caller.
void copy_with_times(const fs::path& from, const fs::path& to) {
    const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".copying");
    try {
        fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
        fs::last_write_time(temporary, fs::last_write_time(from));
        fs::rename(temporary, to);
    } catch (...) {
        std::error_code ec;
        fs::remove(temporary, ec);
        throw;
    }
}

// Takes the first free number, so a gap is reused: with 001 and 003 present the answer is 002.
// Three digits are a minimum, and 1000 gives _step1000. Nothing is created here.
fs::path next_step_copy_path(const fs::path& folder, const std::string& stem, const std::string& ext) {
    for (int n = 1;; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", n);
        const fs::path candidate = folder / (stem + "_step" + number + ext);
        if (!core::any_exists(candidate)) return candidate;
    }
}

bool archive_current_table(const fs::path& workzone, const fs::path& copy) {
    try {
        const fs::path table = table_path(workzone);
        if (!is_file(table)) return false;
        copy_with_times(table, archived_table_path(copy));
        // The cache is optional: a table without one still counts as archived.
        const auto cache = fine_cache_files(workzone);
        if (!cache.empty()) {
            const fs::path dir = archived_cache_dir(copy);
            fs::create_directories(dir);
            for (const fs::path& file : cache) copy_with_times(file, dir / file.filename());
        }
        return true;
    } catch (const std::exception& e) {
        logger().debug("paint table not archived beside ", copy.string(), ": ", e.what());
        return false;
    }
}

bool restore_archived_table(const fs::path& backup, const fs::path& workzone) {
    const fs::path archived = archived_table_path(backup);
    if (!is_file(archived)) return false;
    wait_fine_cache_writes();  // a later write would land over the restored cache
    fs::create_directories(paint_dir(workzone));
    copy_with_times(archived, table_path(workzone));
    const fs::path cache = archived_cache_dir(backup);
    std::error_code ec;
    if (fs::is_directory(cache, ec))
        for (const auto& entry : fs::directory_iterator(cache))
            if (entry.is_regular_file()) copy_with_times(entry.path(), paint_dir(workzone) / entry.path().filename());
    return true;
}

int count_split_pieces(const fs::path& workzone, const fs::path& body) {
    try {
        const auto faces = table_face_count(table_path(workzone));
        if (!faces) return 0;
        const std::string body_stem = body.stem().string();
        int count = 0;
        for (const auto& entry : fs::directory_iterator(workzone)) {
            const fs::path& file = entry.path();
            if (!entry.is_regular_file() || !core::is_piece_file(file)) continue;
            if (file.filename() == body.filename() || file.stem().string() == body_stem) continue;
            const auto src = io::load_sidecar(file);
            // A sidecar with as many entries as the table has faces is not taken as a split: with
            // 1000 faces, a piece with 400 entries counts and one with 1000 does not.
            if (src && src->size() != *faces) ++count;
        }
        return count;
    } catch (const std::exception& e) {
        logger().debug("split pieces not counted: ", e.what());
        return 0;
    }
}

std::vector<fs::path> pieces_on_table(const fs::path& table_file, const fs::path& body) {
    std::vector<fs::path> found;
    const auto rows = table_face_count(table_file);
    if (!rows || *rows == 0) return found;
    // The table lies one folder below the Workzone, hence two steps up.
    const fs::path workzone = table_file.parent_path().parent_path();
    std::error_code ec;
    auto same = [](const fs::path& a, const fs::path& b) {
        std::error_code e;
        return fs::equivalent(a, b, e);
    };
    for (auto it = fs::recursive_directory_iterator(workzone, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot walk the Workzone", workzone, ec);
        const fs::path& file = it->path();
        const std::string name = file.filename().string();
        if (it->is_directory(ec)) {
            // Backups and the paint folder are not entered; otherwise archived copies could be
            // listed as pieces in use.
            if (name.starts_with(BACKUP_DIR) || name == paint_dir(workzone).filename()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || !core::is_piece_file(file) || !io::carries_paint(file)) continue;
        if (!is_file(io::sidecar_path(file)) || same(file, body)) continue;
        const auto table = find_paint_table(file, workzone);
        if (!table || !same(*table, table_file)) continue;
        const auto src = io::load_sidecar(file);
        // One row inside the table is enough; -1 and numbers past the end do not count.
        if (src && std::any_of(src->begin(), src->end(),
                               [&](std::int32_t k) { return k >= 0 && static_cast<std::size_t>(k) < *rows; }))
            found.push_back(file);
    }
    // A failed step makes the iterator equal to the end, so the loop stops as if finished. This
    // test tells the two apart and throws instead of returning a partial list.
    if (ec) throw fs::filesystem_error("cannot walk the Workzone", workzone, ec);
    return found;
}

}  // namespace morcela::paint
