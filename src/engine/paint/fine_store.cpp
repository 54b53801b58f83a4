/*
 * Keeps one fine render in memory and finds it again by table path, file digest and divisor, so a
 * rewritten table no longer matches its old entry. A lookup tries memory, then the disk cache, and
 * get_table_fine alone goes on to a full build. After a rewrite, refresh_fine_after_table_rewrite
 * decodes only the rows around the change, copies the other triangles from the old render and
 * stores the result under the new digest. _FINE_LOCK is held throughout the work on the entry,
 * disk reads and decoding included.
 */
#include "paint/fine_store.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "paint/fine_cache.hpp"
#include "paint/file_digest.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <tuple>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.fine_store"); }

using Key = std::tuple<std::string, std::string, int>;  // resolved table path, digest, divisor

// key and value go together: without a key, value means nothing. A new entry replaces the previous
// one, whichever table that was for.
struct RamFine {
    std::optional<Key> key;
    TableFine value;
};

// Guards _RAM_FINE. It is not recursive, so from_disk and refresh_locked, which run with it held,
// must not call the public functions of this file.
std::mutex _FINE_LOCK;
RamFine _RAM_FINE;

// Gives one spelling per table, so that relative and absolute paths meet in the same entry. If the
// path cannot be resolved on disk, it is only tidied as text.
std::string resolved(const fs::path& path) {
    std::error_code ec;
    const fs::path abs = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : abs.string();
}

// A cached render is trusted only when every row it names is a row of the table.
bool fits_table(const FineRender& render, const PaintTable& table) {
    const auto rows = static_cast<std::int64_t>(table.rows());
    return render.consistent() &&
           std::all_of(render.src_of_fine.begin(), render.src_of_fine.end(),
                       [&](std::int32_t r) { return r >= 0 && r < rows; });
}

std::optional<TableFine> from_disk(const fs::path& table_path, const std::string& digest, int divisor) {
    auto render = load_fine_cache_for_digest(table_path.parent_path(), digest, divisor);
    if (!render) return std::nullopt;
    auto table = std::make_shared<const PaintTable>(load_paint_table(table_path));
    if (!fits_table(*render, *table)) {
        logger().warning("Fine cache beside ", table_path.string(), " names rows the table lacks: rebuilt");
        return std::nullopt;
    }
    logger().debug("Fine render loaded from the disk cache beside ", table_path.string());
    return TableFine{std::make_shared<const FineRender>(std::move(*render)), std::move(table)};
}

// Rows sharing a vertex with any row of seeds (seeds included): the seeds' vertices marked,
// then one parallel pass over the rows (no vertex-to-row index for a handful of seeds).
std::vector<char> ring_of(const PaintTable& table, const std::vector<char>& seeds) {
    const auto nv = static_cast<std::size_t>(table.verts.rows());
    std::vector<char> touched(nv, 0);
    for (std::size_t r = 0; r < seeds.size(); ++r)
        if (seeds[r])
            for (int k = 0; k < 3; ++k) touched[static_cast<std::size_t>(table.faces(static_cast<Eigen::Index>(r), k))] = 1;
    // One char per row, since workers write neighbouring entries at the same time; vector<bool>
    // packs several into one word, which would be a data race.
    std::vector<char> ring(seeds.size(), 0);
    core::parallel_ranges(seeds.size(), 65536, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t r = begin; r < end; ++r) {
            const auto row = static_cast<Eigen::Index>(r);
            ring[r] = seeds[r] || touched[static_cast<std::size_t>(table.faces(row, 0))] ||
                      touched[static_cast<std::size_t>(table.faces(row, 1))] ||
                      touched[static_cast<std::size_t>(table.faces(row, 2))];
        }
    });
    return ring;
}

// Needs _FINE_LOCK held by the caller. It may throw at several points, but a new render enters
// memory only through commit, once it is complete, so a throw leaves no half-made render behind.
bool refresh_locked(const fs::path& table_path, const std::vector<std::int64_t>& changed_in,
                    const std::string& old_digest, int divisor, const std::optional<std::vector<std::int64_t>>& map,
                    const std::optional<Eigen::Matrix4d>& xform, const std::optional<WrittenTable>& written) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path_key = resolved(table_path);
    std::shared_ptr<const FineRender> reference;
    // The old render is looked up under the old digest, since the file on disk already has the new
    // content.
    if (_RAM_FINE.key && *_RAM_FINE.key == Key{path_key, old_digest, divisor}) reference = _RAM_FINE.value.render;
    if (!reference) {
        if (auto disk = load_fine_cache_for_digest(table_path.parent_path(), old_digest, divisor))
            reference = std::make_shared<const FineRender>(std::move(*disk));
    }
    if (!reference) {
        if (_RAM_FINE.key && std::get<0>(*_RAM_FINE.key) == path_key) _RAM_FINE = {};
        logger().info("No fine render of the old table: the next load rebuilds it");
        return false;
    }
    // Both parts are needed: a table without its digest could not be stored under the right key.
    const bool handed = written && written->table && !written->digest.empty();
    const std::string new_digest = handed ? written->digest : cached_file_digest(table_path);
    std::shared_ptr<const PaintTable> table =
        handed ? written->table : std::make_shared<const PaintTable>(load_paint_table(table_path));
    const auto loaded = std::chrono::steady_clock::now();
    const std::size_t n = table->rows();
    std::vector<std::int64_t> changed;
    // Rows outside the new table are dropped here, because the steps below use these numbers as
    // indexes.
    for (std::int64_t r : changed_in)
        if (r >= 0 && static_cast<std::size_t>(r) < n) changed.push_back(r);
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    auto commit = [&](std::shared_ptr<const FineRender> render) {
        // Called before render is moved into the memory entry on the next line; swapped, the
        // writer would get an empty pointer.
        write_table_fine_cache_later(table_path, render, divisor, new_digest);
        _RAM_FINE = {Key{path_key, new_digest, divisor}, TableFine{std::move(render), table}};
    };
    // No row to decode and none renumbered: the old render is kept as it is and stored under the
    // new digest.
    if (changed.empty() && !map) {
        commit(reference);
        return true;
    }

    // New rows no old row maps to are decoded anew as well.
    std::vector<char> seeds(n, 0);
    for (std::int64_t r : changed) seeds[static_cast<std::size_t>(r)] = 1;
    if (map) {
        std::vector<char> mapped(n, 0);
        for (std::int64_t r : *map)
            if (r >= 0 && static_cast<std::size_t>(r) < n) mapped[static_cast<std::size_t>(r)] = 1;
        for (std::size_t r = 0; r < n; ++r)
            if (!mapped[r]) seeds[r] = 1;
    }
    const std::vector<char> ring1 = ring_of(*table, seeds);
    // A row's leaves depend on its neighbours, so a change reaches one ring out, and that ring
    // needs its own neighbours as context. In a strip where row r has vertices r, r + 1 and r + 2,
    // a change to row 5 gives ring1 rows 3 to 7, which are emitted, and ring2 rows 1 to 9, which
    // are decoded.
    const std::vector<char> ring2 = ring_of(*table, ring1);
    std::vector<std::int64_t> rows;
    std::vector<bool> emit;
    for (std::size_t r = 0; r < n; ++r)
        if (ring2[r]) {
            rows.push_back(static_cast<std::int64_t>(r));
            emit.push_back(ring1[r] != 0);
        }
    const auto ringed = std::chrono::steady_clock::now();
    const FineRender fresh = decode_table_rows(*table, rows, emit, fine_leaf_target(*table, divisor));
    const auto decoded = std::chrono::steady_clock::now();

    auto render = std::make_shared<FineRender>();
    const FineRender& old = *reference;
    if (!old.consistent()) throw std::runtime_error("old fine render is inconsistent");
    // Rows kept from the old render, renumbered: one mask, then one parallel copy.
    const std::size_t m = old.src_of_fine.size();
    // -1 marks an old triangle that is not kept: its row vanished, or lies in ring1 and comes from
    // fresh. Keeping the latter too would draw that row twice.
    std::vector<std::int32_t> new_row(m, -1);
    for (std::size_t t = 0; t < m; ++t) {
        std::int64_t row = old.src_of_fine[t];
        if (map) {
            // A map too short for the old render's rows does not belong to it; throwing makes the
            // refresh report failure.
            if (row < 0 || static_cast<std::size_t>(row) >= map->size()) throw std::runtime_error("old row beyond the map");
            row = (*map)[static_cast<std::size_t>(row)];
        }
        if (row >= 0 && static_cast<std::size_t>(row) < n && !ring1[static_cast<std::size_t>(row)])
            new_row[t] = static_cast<std::int32_t>(row);
    }
    // Running count of kept triangles, which gives each its place: new_row 4, -1, 7 gives slot 0,
    // 1, 1, 2, so the first and third go to places 0 and 1, and slot[m] is 2, where the fresh ones
    // start.
    std::vector<std::size_t> slot(m + 1, 0);
    for (std::size_t t = 0; t < m; ++t) slot[t + 1] = slot[t] + (new_row[t] >= 0 ? 1 : 0);
    const std::size_t total = slot[m] + fresh.src_of_fine.size();
    render->soup.points.resize(9 * total);
    render->soup.rgb.resize(9 * total);
    render->src_of_fine.resize(total);

    // Each kept triangle has a place of its own, so the ranges can be copied at once without a
    // lock.
    core::parallel_ranges(m, 65536, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t t = begin; t < end; ++t) {
            if (new_row[t] < 0) continue;
            const std::size_t k = slot[t];
            float* dst = &render->soup.points[9 * k];
            const float* src = &old.soup.points[9 * t];
            if (xform) {
                for (int c = 0; c < 3; ++c) {
                    const Eigen::Vector3d q = xform->topLeftCorner<3, 3>() * Eigen::Vector3d(src[3 * c], src[3 * c + 1], src[3 * c + 2]) +
                                              xform->topRightCorner<3, 1>();
                    for (int x = 0; x < 3; ++x) dst[3 * c + x] = static_cast<float>(q[x]);
                }
            } else {
                std::memcpy(dst, src, 9 * sizeof(float));
            }
            std::memcpy(&render->soup.rgb[9 * k], &old.soup.rgb[9 * t], 9);
            render->src_of_fine[k] = new_row[t];
        }
    });

    // resize left this tail unset, so these three copies must fill it exactly. The soup is thus
    // not in row order; src_of_fine is what ties a triangle to its row.
    std::copy(fresh.soup.points.begin(), fresh.soup.points.end(), render->soup.points.begin() + static_cast<std::ptrdiff_t>(9 * slot[m]));
    std::copy(fresh.soup.rgb.begin(), fresh.soup.rgb.end(), render->soup.rgb.begin() + static_cast<std::ptrdiff_t>(9 * slot[m]));
    std::copy(fresh.src_of_fine.begin(), fresh.src_of_fine.end(), render->src_of_fine.begin() + static_cast<std::ptrdiff_t>(slot[m]));
    const std::size_t kept = slot[m];
    if (!render->consistent()) throw std::runtime_error("refreshed fine render is inconsistent");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto ms_between = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
    logger().info("Fine render refreshed: ", changed.size(), " changed, ", fresh.src_of_fine.size(), " emitted from ",
                  rows.size(), " decoded rows, ", old.src_of_fine.size(), " -> ", render->src_of_fine.size(),
                  " fine triangles (", kept, " kept) in ", ms.count(), " ms (table ", handed ? "handed over" : "read",
                  " in ", ms_between(start, loaded), " ms, rows found in ", ms_between(loaded, ringed), " ms, decoded in ",
                  ms_between(ringed, decoded), " ms)");
    commit(std::move(render));
    return true;
}

}  // namespace

std::optional<TableFine> get_table_fine(const fs::path& table_path, int divisor, const ProgressCallback& progress,
                                        const CancelProbe& cancel) {
    const std::string digest = cached_file_digest(table_path);
    const Key key{resolved(table_path), digest, divisor};
    std::lock_guard lock(_FINE_LOCK);
    // An empty key equals no Key, so a cleared entry never matches.
    if (_RAM_FINE.key == key) return _RAM_FINE.value;
    std::optional<TableFine> found = from_disk(table_path, digest, divisor);
    if (!found) {
        auto table = std::make_shared<const PaintTable>(load_paint_table(table_path));
        auto render = build_fine_polydata(*table, divisor, progress, cancel);
        // Nothing is stored when the build gives nothing, so the next call tries again.
        if (!render) return std::nullopt;
        write_table_fine_cache(table_path, *render, divisor, digest);
        found = TableFine{std::make_shared<const FineRender>(std::move(*render)), std::move(table)};
    }
    _RAM_FINE = {key, *found};
    return found;
}

std::optional<TableFine> peek_table_fine(const fs::path& table_path, int divisor) {
    const std::string digest = cached_file_digest(table_path);
    const Key key{resolved(table_path), digest, divisor};
    std::lock_guard lock(_FINE_LOCK);
    if (_RAM_FINE.key == key) return _RAM_FINE.value;
    std::optional<TableFine> found = from_disk(table_path, digest, divisor);
    if (found) _RAM_FINE = {key, *found};
    return found;
}

bool refresh_fine_after_table_rewrite(const fs::path& table_path, const std::vector<std::int64_t>& changed,
                                      const std::string& old_digest, int divisor,
                                      const std::optional<std::vector<std::int64_t>>& old_to_new,
                                      const std::optional<Eigen::Matrix4d>& old_xform,
                                      const std::optional<WrittenTable>& written) {
    std::lock_guard lock(_FINE_LOCK);
    // Turns a standard exception into false. An entry left from before still carries its old
    // digest, so a lookup with the new one passes it by.
    try {
        return refresh_locked(table_path, changed, old_digest, divisor, old_to_new, old_xform, written);
    } catch (const std::exception& error) {
        logger().warning("Fine render refresh of ", table_path.string(), " failed: ", error.what());
        return false;
    }
}

void clear_fine_memory() {
    std::lock_guard lock(_FINE_LOCK);
    // Callers that hold a TableFine keep their render and table through its shared pointers.
    _RAM_FINE = {};
}

}  // namespace morcela::paint
