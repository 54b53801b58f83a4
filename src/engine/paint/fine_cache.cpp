/*
 * Keeps a table's fine render on disk and gives it back only when the stored meta names the same
 * table digest and detail divisor. A lookup checks the meta first, then reads the soup and the
 * source rows and compares their counts. Writes go through one routine, run either on the caller's
 * thread or on a background thread chained to the write before it. The public lookups and the
 * direct write first wait for that chain, so they do not meet a half-replaced set of files. The
 * chain's end is the only state shared between threads here, and a mutex guards it.
 */
#include "paint/fine_cache.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "paint/file_digest.hpp"
#include "paint/paint_layer.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

namespace morcela::paint {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.fine_cache"); }

// Serves both the writer and the reader, which compares a file's header with this text byte by
// byte. Any change here turns the caches already on disk into misses.
std::string ply_header(std::size_t points, std::size_t faces) {
    return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points) +
           "\nproperty float x\nproperty float y\nproperty float z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nelement face " +
           std::to_string(faces) + "\nproperty list uchar int vertex_indices\nend_header\n";
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_cache_files(const fs::path& table_path, const FineRender& render, int detail_divisor,
                       const std::optional<std::string>& table_digest);

// The last write started on a thread of its own; each write waits for the one before.
struct LaterWrites {
    // Guards last, both when it is copied and when it is replaced.
    std::mutex mutex;
    std::shared_future<void> last;
};

LaterWrites& later_writes() {
    // Never destroyed: a write may still run while the program's statics go away.
    static LaterWrites* writes = new LaterWrites;
    return *writes;
}

bool meta_matches(const fs::path& folder, const std::string& digest, int divisor) {
    const auto text = read_text(folder / FINE_META_NAME);
    if (!text) return false;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // treats as no match.
    const nlohmann::json meta = nlohmann::json::parse(*text, nullptr, false);
    if (meta.is_discarded() || !meta.is_object() || meta.size() != 2) return false;
    const auto d = meta.find("table_digest");
    const auto v = meta.find("detail_divisor");
    // The divisor must be stored as an integer: 4 matches a divisor of 4, while 4.0 or "4" does
    // not.
    return d != meta.end() && v != meta.end() && d->is_string() && *d == digest && v->is_number_integer() &&
           v->get<std::int64_t>() == divisor;
}

}  // namespace

// Put together by hand to keep table_digest first, as a default nlohmann object would sort its
// keys. dump adds the quotes and any escapes to the digest.
std::string _table_cache_meta(const std::string& table_digest, int detail_divisor) {
    return "{\"table_digest\": " + nlohmann::json(table_digest).dump() +
           ", \"detail_divisor\": " + std::to_string(detail_divisor) + "}";
}

void write_soup_ply(const fs::path& path, const FineSoup& soup) {
    if (!soup.consistent()) throw std::invalid_argument("fine soup points and colours differ");
    const std::size_t n = soup.triangles();
    core::TemporaryFile file(path);
    file.write(ply_header(3 * n, n));
    // Counted in triangles: a full chunk is 65536 * 45 = 2949120 bytes of points or 65536 * 13 =
    // 851968 bytes of faces, so memory use does not grow with the soup.
    constexpr std::size_t kChunk = 65536;
    std::vector<std::uint8_t> buffer;
    for (std::size_t t0 = 0; t0 < n; t0 += kChunk) {
        const std::size_t t1 = std::min(n, t0 + kChunk);
        // A point takes 15 bytes, three 4-byte floats and three colour bytes, and each triangle
        // has three points of its own.
        buffer.resize((t1 - t0) * 3 * 15);
        std::uint8_t* out = buffer.data();
        for (std::size_t p = 3 * t0; p < 3 * t1; ++p, out += 15) {
            std::memcpy(out, &soup.points[3 * p], 12);
            std::memcpy(out + 12, &soup.rgb[3 * p], 3);
        }
        file.write(buffer.data(), buffer.size());
    }
    for (std::size_t t0 = 0; t0 < n; t0 += kChunk) {
        const std::size_t t1 = std::min(n, t0 + kChunk);
        // A face takes 13 bytes: the corner count and three 4-byte indices.
        buffer.resize((t1 - t0) * 13);
        std::uint8_t* out = buffer.data();
        for (std::size_t t = t0; t < t1; ++t, out += 13) {
            out[0] = 3;
            // Corners are not shared, so triangle t is always 3t, 3t+1, 3t+2; triangle 2 is 6, 7,
            // 8. read_soup_ply refuses any other numbering.
            const std::int32_t ids[3] = {static_cast<std::int32_t>(3 * t), static_cast<std::int32_t>(3 * t + 1),
                                         static_cast<std::int32_t>(3 * t + 2)};
            std::memcpy(out + 1, ids, 12);
        }
        file.write(buffer.data(), buffer.size());
    }
    file.commit();
}

std::optional<FineSoup> read_soup_ply(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string header;
    for (std::string line; std::getline(in, line);) {
        header += line + "\n";
        if (line == "end_header") break;
        // Stops a file that has no end_header line from being read in whole as a header.
        if (header.size() > 4096) return std::nullopt;
    }
    const std::size_t at = header.find("element vertex ");
    const std::size_t af = header.find("element face ");
    if (at == std::string::npos || af == std::string::npos) return std::nullopt;
    std::size_t points = 0, faces = 0;
    try {
        // 15 and 13 are the lengths of the two search texts, so parsing begins at the number and
        // ends at the line break.
        points = std::stoull(header.substr(at + 15));
        faces = std::stoull(header.substr(af + 13));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Rebuilding the header from the two counts checks every property line at once. A soup without
    // triangles can be written, but it reads back as none because of the last test.
    if (header != ply_header(points, faces) || points != 3 * faces || faces == 0) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Tested before the vectors are sized, so a cut file is refused without reserving memory for
    // the points it lacks. One triangle needs 3 * 15 + 13 = 58 bytes after the header.
    if (ec || size != header.size() + 15 * points + 13 * faces) return std::nullopt;
    FineSoup soup;
    soup.points.resize(3 * points);
    soup.rgb.resize(3 * points);
    std::vector<std::uint8_t> block(15 * points);
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (static_cast<std::size_t>(in.gcount()) != block.size()) return std::nullopt;
    for (std::size_t p = 0; p < points; ++p) {
        std::memcpy(&soup.points[3 * p], &block[15 * p], 12);
        std::memcpy(&soup.rgb[3 * p], &block[15 * p + 12], 3);
    }
    block.resize(13 * faces);
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (static_cast<std::size_t>(in.gcount()) != block.size()) return std::nullopt;
    for (std::size_t t = 0; t < faces; ++t) {
        std::int32_t ids[3];
        std::memcpy(ids, &block[13 * t + 1], 12);
        if (block[13 * t] != 3 || ids[0] != static_cast<std::int32_t>(3 * t) ||
            ids[1] != static_cast<std::int32_t>(3 * t + 1) || ids[2] != static_cast<std::int32_t>(3 * t + 2))
            return std::nullopt;
    }
    return soup;
}

std::optional<FineRender> _read_fine_cache_files(const fs::path& folder) {
    const fs::path ply = folder / FINE_PLY_NAME;
    try {
        auto soup = read_soup_ply(ply);
        if (!soup) {
            // A missing PLY is an ordinary miss and stays quiet; only one that exists but does not
            // read back is worth a warning.
            if (fs::exists(ply)) logger().warning("Unreadable fine cache ", ply.string());
            return std::nullopt;
        }
        const auto bytes = read_text(folder / FINE_SRC_NAME);
        if (!bytes) return std::nullopt;
        const core::NpyArray array =
            core::parse_npy(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        // src_of_fine is indexed by triangle, so a row count that differs would pair triangles
        // with wrong rows or run past the end.
        if (array.ndim() != 1 || array.size() != soup->triangles()) {
            logger().warning("Fine cache ", ply.string(), ": rows and triangles differ");
            return std::nullopt;
        }
        FineRender render;
        render.src_of_fine = array.as<std::int32_t>();
        render.soup = std::move(*soup);
        return render;
    } catch (const std::exception& error) {
        logger().warning("Unreadable fine cache ", ply.string(), ": ", error.what());
        return std::nullopt;
    }
}

std::optional<FineRender> load_fine_cache_for_digest(const fs::path& folder, const std::string& table_digest,
                                                     int detail_divisor) {
    wait_fine_cache_writes();
    try {
        if (!meta_matches(folder, table_digest, detail_divisor)) return std::nullopt;
    } catch (const std::exception& error) {
        logger().warning("Unreadable fine cache meta in ", folder.string(), ": ", error.what());
        return std::nullopt;
    }
    return _read_fine_cache_files(folder);
}

std::optional<FineRender> load_table_fine_cache(const fs::path& table_path, int detail_divisor) {
    wait_fine_cache_writes();
    try {
        const fs::path folder = table_path.parent_path();
        // Looking for the meta first spares hashing the table when there is no cache at all.
        if (!fs::exists(folder / FINE_META_NAME)) return std::nullopt;
        return load_fine_cache_for_digest(folder, cached_file_digest(table_path), detail_divisor);
    } catch (const std::exception& error) {
        // Also reached when the table itself cannot be read, as cached_file_digest throws then;
        // the caller just sees a miss.
        logger().warning("Fine cache beside ", table_path.string(), " not read: ", error.what());
        return std::nullopt;
    }
}

void write_table_fine_cache(const fs::path& table_path, const FineRender& render, int detail_divisor,
                            const std::optional<std::string>& table_digest) {
    // Without this wait a background write to the same folder could mix its files with these.
    wait_fine_cache_writes();
    write_cache_files(table_path, render, detail_divisor, table_digest);
}

void write_table_fine_cache_later(const fs::path& table_path, std::shared_ptr<const FineRender> render,
                                  int detail_divisor, const std::string& table_digest) {
    LaterWrites& writes = later_writes();
    // Held from reading last until replacing it, so two callers cannot both chain to the same
    // write and then run side by side.
    std::lock_guard lock(writes.mutex);
    std::shared_future<void> before = writes.last;
    writes.last = std::async(std::launch::async, [before, table_path, render = std::move(render), detail_divisor,
                                                  table_digest]() mutable {
                      // wait does not rethrow, so a failed earlier write does not stop this one.
                      // The task must not call wait_fine_cache_writes, which could make it wait
                      // for itself.
                      if (before.valid()) before.wait();
                      before = {};  // no chain of finished writes kept alive
                      std::error_code ec;
                      // write_cache_files would create the folder again, so one deleted while the
                      // write was queued is noticed here and left deleted.
                      if (fs::is_directory(table_path.parent_path(), ec))
                          write_cache_files(table_path, *render, detail_divisor, table_digest);
                      else
                          logger().debug("Fine cache not written: ", table_path.parent_path().string(), " is gone");
                      render.reset();  // the memory cache may have moved on
                  }).share();
}

void wait_fine_cache_writes() {
    LaterWrites& writes = later_writes();
    std::shared_future<void> last;
    {
        // The lock covers only the copy, so others can queue writes during the wait. Waiting for
        // the last is enough, as each write waits for its predecessor: with A, B and C queued, C
        // ends after B, and B after A.
        std::lock_guard lock(writes.mutex);
        last = writes.last;
    }
    if (last.valid()) last.wait();
}

namespace {

// The three files; failures are logged, never raised.
void write_cache_files(const fs::path& table_path, const FineRender& render, int detail_divisor,
                       const std::optional<std::string>& table_digest) {
    const fs::path folder = table_path.parent_path();
    try {
        if (!render.consistent()) throw std::invalid_argument("fine render points, colours and rows differ");
        fs::create_directories(folder);
        // Settled before anything is removed, so a table that cannot be read leaves the old cache
        // as it was. A digest given by the caller saves reading the table.
        const std::string digest = table_digest ? *table_digest : cached_file_digest(table_path);
        fs::remove(folder / FINE_META_NAME);  // the old meta never names the new files
        write_soup_ply(folder / FINE_PLY_NAME, render.soup);
        const auto npy = core::serialize_npy(core::NpyArray(render.src_of_fine));
        core::TemporaryFile src(folder / FINE_SRC_NAME);
        src.write(npy.data(), npy.size());
        src.commit();
        core::TemporaryFile meta(folder / FINE_META_NAME);
        meta.write(_table_cache_meta(digest, detail_divisor));
        // Committed last: a failure in any step after the old meta's removal leaves the folder
        // without a meta, which lookups take as a miss.
        meta.commit();
    } catch (const std::exception& error) {
        logger().warning("Fine cache not written in ", folder.string(), ": ", error.what());
        return;
    }
    std::error_code ec;
    // Reached only after all three files are in place. An entry that cannot be removed is skipped
    // without a log line.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("display_") || name == FINE_PLY_NAME || name == FINE_SRC_NAME || name == FINE_META_NAME)
            continue;
        std::error_code rm;
        fs::remove(entry.path(), rm);
    }
}

}  // namespace

std::vector<fs::path> fine_cache_files(const fs::path& workzone) {
    wait_fine_cache_writes();
    std::vector<fs::path> out;
    for (std::string_view name : {FINE_PLY_NAME, FINE_SRC_NAME, FINE_META_NAME}) {
        const fs::path p = paint_dir(workzone) / name;
        // An error while examining a file counts as the file not being there.
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) out.push_back(p);
    }
    return out;
}

}  // namespace morcela::paint
