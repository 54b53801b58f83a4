/*
 * Keeps the result of sewing a mesh in an NPZ file and hands it back only while the source still
 * has the size, time and fingerprint stored with it. source_key computes that identity from the
 * source; write_cache purges old files and names the new one after the key. load_cache and
 * cache_matches read the small scalar members first and compare them with a fresh key, so points
 * and faces are read only after a match. The archive's members are the one contract between writer
 * and reader. Failed loads end as an empty result, failed writes as exceptions.
 */
#include "io/sew_cache.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "core/workzone_paths.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.sew_cache"); }

// Part of the cache identity: another value changes the fingerprint of any source longer than the
// smaller of the two block sizes, so caches already written for such sources stop matching.
constexpr std::size_t kFingerprintBlock = std::size_t{64} << 10;
constexpr char kBackupDir[] = "_backup";
constexpr std::size_t kGrain = 1 << 16;

// Member names. src_fingerprint holds the uint64 fingerprint's bits as an int64 scalar;
// src_path the source's path as UTF-8 bytes in a uint8 1-d array (NPZ text arrays are not
// supported by core/npz); the other src_ members and format are int64 scalars.
constexpr char kFormat[] = "format";
// Size, time and format are required by read_stored. A cache in which one of these is missing
// counts as unreadable, and purge_stale_caches keeps such a file instead of deleting it.
constexpr char kSrcSize[] = "src_size";
constexpr char kSrcMtime[] = "src_mtime_ns";
constexpr char kSrcFingerprint[] = "src_fingerprint";
constexpr char kSrcPath[] = "src_path";
constexpr char kPoints[] = "points";
constexpr char kFaces[] = "faces";

// Seconds are widened before the multiplication so that the product is formed in 64 bits: 5 s and
// 7 ns give 5000000007. source_key and size_and_time both use this, which lets the purge compare
// stored and current times exactly.
std::int64_t mtime_ns_of(const struct stat& info) {
    return std::int64_t(info.st_mtim.tv_sec) * 1000000000 + std::int64_t(info.st_mtim.tv_nsec);
}

// Size and modification time of a regular file; none when it cannot be examined.
std::optional<std::pair<std::uint64_t, std::int64_t>> size_and_time(const fs::path& path) {
    struct stat info {};
    // stat follows links, so a link to a regular file yields the size and time of its target; a
    // folder or a device yields none.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::pair{std::uint64_t(info.st_size), mtime_ns_of(info)};
}

// FNV-1a, 64 bits.
class Fnv1a {
public:
    // Successive calls continue one hash, so the order of the calls matters but not how the bytes
    // are split among them. The unsigned product wraps modulo 2^64, as the algorithm requires.
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ p[i]) * 0x100000001B3ull;
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// Reads size bytes at offset; false on an error or a short read.
bool read_at(std::FILE* file, std::uint64_t offset, std::vector<char>& block, std::size_t size) {
    // Seeks before each read, so the position left by an earlier read has no effect. A size of 0
    // succeeds with an empty block, which is what gives an empty source a key.
    block.resize(size);
    return ::fseeko(file, off_t(offset), SEEK_SET) == 0 && std::fread(block.data(), 1, size, file) == size;
}

// The scalar member of an archive as int64; throws core::NpyError when it is missing or not
// an int64 scalar.
std::int64_t int64_scalar(const core::NpzArrays& arrays, const char* name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw core::NpyError(std::string("no '") + name + "' member");
    if (it->second.dtype() != core::NpyDtype::Int64 || it->second.ndim() != 0)
        throw core::NpyError(std::string("'") + name + "' is not an int64 scalar");
    std::int64_t value;
    // The dtype and dimension checks above make this exactly one 8-byte value; copying it avoids
    // any demand on the buffer's alignment.
    std::memcpy(&value, it->second.bytes().data(), 8);
    return value;
}

// What a cache says of its source.
struct Stored {
    std::int64_t format = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    // Empty when the cache has no such member: belongs then refuses the cache, while the purge can
    // still judge it by size and time.
    std::optional<std::uint64_t> fingerprint;
};

// The stored source of a cache, its scalar members alone read; throws core::NpyError (or
// another std::exception) when they cannot be read.
Stored read_stored(const fs::path& cache) {
    core::NpzExpect expect;
    // Leaves points and faces out, which matters because the purge calls this for each cache in
    // the folder. One element is enough for every member named here.
    expect.names = {kFormat, kSrcSize, kSrcMtime, kSrcFingerprint};
    expect.max_elements = 1;
    const core::NpzArrays arrays = core::read_npz(cache, expect);
    Stored stored;
    stored.format = int64_scalar(arrays, kFormat);
    stored.size = std::uint64_t(int64_scalar(arrays, kSrcSize));
    stored.mtime_ns = int64_scalar(arrays, kSrcMtime);
    // The cast restores the unsigned bits: a fingerprint of all ones is stored as -1 and comes
    // back as 2^64 - 1. Absence is tolerated for this member alone; the three above throw.
    if (arrays.count(kSrcFingerprint)) stored.fingerprint = std::uint64_t(int64_scalar(arrays, kSrcFingerprint));
    return stored;
}

// The test for a fingerprint must stand before its dereference at the end of the chain.
bool belongs(const Stored& stored, const SourceKey& key) {
    return stored.format == SEW_CACHE_FORMAT && stored.fingerprint && stored.size == key.size &&
           stored.mtime_ns == key.mtime_ns && *stored.fingerprint == key.fingerprint;
}

// The (p, 3) or (m, 3) shape of a member; throws core::NpyError otherwise.
std::size_t rows_of(const core::NpyArray& array, const char* name) {
    // The dimension count is tested first so that shape()[1] exists. An array of shape (0, 3)
    // passes and gives 0 rows.
    if (array.ndim() != 2 || array.shape()[1] != 3)
        throw core::NpyError(std::string("'") + name + "' has shape " + core::npy_shape_string(array.shape()) +
                             ", not (n, 3)");
    return array.shape()[0];
}

// The face ids of an int32 or int64 (m, 3) array, each checked to lie in 0..points-1.
template <typename Id>
std::vector<std::int64_t> face_ids(const core::NpyArray& array, std::size_t points) {
    // Counts single ids, three per face. Id must match the array's dtype, since the loop steps
    // through raw bytes by sizeof(Id).
    const std::size_t n = array.size();
    std::vector<std::int64_t> ids(n);
    const std::uint8_t* bytes = array.bytes().data();
    // Workers only ever set this to false, so their order is irrelevant. Each gathers its findings
    // in a local flag and touches the shared one at most once, and the exception is thrown after
    // the parallel part has ended.
    std::atomic<bool> in_range{true};
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        bool outside = false;
        for (std::size_t j = begin; j < end; ++j) {
            Id id;
            std::memcpy(&id, bytes + j * sizeof(Id), sizeof(Id));
            // With 4 points the ids 0 to 3 pass, while 4 and -1 are refused.
            outside |= id < 0 || std::uint64_t(id) >= points;
            ids[j] = id;
        }
        if (outside) in_range = false;
    });
    if (!in_range) throw core::NpyError("a face refers to a point outside the " + std::to_string(points) + " points");
    return ids;
}

// The empty shape makes the array zero-dimensional, which int64_scalar insists on when reading it
// back.
core::NpyArray int64_array(std::int64_t value) {
    return core::NpyArray(std::vector<std::int64_t>{value}, std::vector<std::size_t>{});
}

// Works in two passes: the first checks the ids and finds the largest of each range, the second
// copies them at the width that the first pass allows. No faces at all gives an int32 array of
// shape (0, 3).
core::NpyArray faces_array(const geom::SewnArrays& sewn) {
    const std::span<const std::int64_t> faces = sewn.faces;
    const std::size_t points = sewn.num_points();
    // Must use the same length and grain as the loop below, because the range number w indexes the
    // array sized here.
    const unsigned ranges = core::parallel_range_count(faces.size(), kGrain);
    std::vector<std::int64_t> largest(ranges, -1);
    std::atomic<bool> in_range{true};
    core::parallel_ranges(faces.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        bool outside = false;
        std::int64_t most = -1;
        for (std::size_t j = begin; j < end; ++j) {
            // The cast turns a negative id into a huge number, so one comparison refuses both
            // ends.
            outside |= std::uint64_t(faces[j]) >= points;
            most = std::max(most, faces[j]);
        }
        largest[w] = most;
        if (outside) in_range = false;
    });
    if (!in_range) throw InternalError("write_cache: a face refers to a missing point");
    // The bound is strict: a largest id of 2147483646 is written as int32, 2147483647 already as
    // int64.
    const bool narrow = std::all_of(largest.begin(), largest.end(),
                                    [](std::int64_t id) { return id < std::numeric_limits<std::int32_t>::max(); });
    const std::size_t item = narrow ? 4 : 8;
    std::vector<std::uint8_t> bytes(faces.size() * item);
    core::parallel_ranges(faces.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t j = begin; j < end; ++j) {
            if (narrow) {
                const auto id = static_cast<std::int32_t>(faces[j]);
                std::memcpy(bytes.data() + 4 * j, &id, 4);
            } else {
                std::memcpy(bytes.data() + 8 * j, &faces[j], 8);
            }
        }
    });
    return core::NpyArray(narrow ? core::NpyDtype::Int32 : core::NpyDtype::Int64, {faces.size() / 3, 3},
                          std::move(bytes));
}

}  // namespace

// Gives none when the file cannot be opened, is not a regular file, or has become shorter than the
// size taken from fstat before a read reaches its end.
std::optional<SourceKey> source_key(const fs::path& source) {
    // One open file for the time and the bytes, so that both are of the same file.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(source.c_str(), "rbe"), &std::fclose);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    SourceKey key;
    key.size = std::uint64_t(info.st_size);
    key.mtime_ns = mtime_ns_of(info);
    // The size in 8 little-endian bytes, then the first and the last block (one and the same
    // bytes for a small file).
    Fnv1a hash;
    std::array<unsigned char, 8> size_bytes{};
    // Shifting rather than copying memory makes the hash independent of the machine's byte order:
    // size 300 gives the bytes 44, 1 and six zeros.
    for (std::size_t i = 0; i < 8; ++i) size_bytes[i] = static_cast<unsigned char>(key.size >> (8 * i));
    hash.add(size_bytes.data(), size_bytes.size());
    std::vector<char> block;
    // For 100000 bytes head is 65536 and the second read starts at 34464, so the blocks overlap.
    // For 200000 bytes it starts at 134464, and bytes 65536 to 134463 are not hashed; a change
    // there shows only through the time. As head never exceeds the size, the subtraction below
    // cannot wrap.
    const std::size_t head = std::size_t(std::min<std::uint64_t>(key.size, kFingerprintBlock));
    if (!read_at(file.get(), 0, block, head)) return std::nullopt;
    hash.add(block.data(), head);
    if (!read_at(file.get(), key.size - head, block, head)) return std::nullopt;
    hash.add(block.data(), head);
    key.fingerprint = hash.value();
    return key;
}

// Size 684, time 5000000007 and fingerprint 0xab give
// "sewn_684_5000000007_00000000000000ab.sewn.npz". Sources with equal keys share one name and so
// one cache. The buffer holds 16 digits and the terminating zero.
std::string cache_file_name(const SourceKey& key) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key.fingerprint));
    return "sewn_" + std::to_string(key.size) + "_" + std::to_string(key.mtime_ns) + "_" + hex + SEW_CACHE_SUFFIX;
}

bool cache_matches(const fs::path& cache, const fs::path& source) {
    try {
        const std::optional<SourceKey> key = source_key(source);
        // The source comes first: without a key the cache is not opened.
        return key && belongs(read_stored(cache), *key);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<geom::SewnArrays> load_cache(const fs::path& cache, const fs::path& source) {
    try {
        std::error_code ec;
        if (!fs::exists(cache, ec)) return std::nullopt;  // nothing cached yet
        Stored stored;
        try {
            stored = read_stored(cache);
        } catch (const std::exception& e) {
            logger().warning("cannot read the sewn cache ", cache.string(), ": ", e.what());
            return std::nullopt;
        }
        // Tested before source_key, so a cache of another format costs no reading of the source.
        if (stored.format != SEW_CACHE_FORMAT) return std::nullopt;
        const std::optional<SourceKey> key = source_key(source);
        if (!key || !belongs(stored, *key)) {
            logger().info("the sewn cache ", cache.string(), " is not that of ", source.string(), " as it is now");
            return std::nullopt;
        }

        core::NpzExpect expect;
        expect.names = {kPoints, kFaces};
        core::NpzArrays arrays = core::read_npz(cache, expect);
        const auto points = arrays.find(kPoints);
        const auto faces = arrays.find(kFaces);
        if (points == arrays.end() || faces == arrays.end()) throw core::NpyError("no 'points' or no 'faces' member");
        const std::size_t np = rows_of(points->second, kPoints);
        // Called for its check alone: it guarantees that the ids come in threes.
        rows_of(faces->second, kFaces);
        if (points->second.dtype() != core::NpyDtype::Float32) throw core::NpyError("'points' is not float32");

        geom::SewnArrays sewn;
        sewn.points = points->second.as<float>();
        // The iterator is dead after this, which is why the row count was taken beforehand.
        arrays.erase(points);  // one copy of the points at a time
        // Both widths that faces_array can write are accepted, and either way the ids come out as
        // int64 and checked against the point count.
        switch (faces->second.dtype()) {
            case core::NpyDtype::Int32: sewn.faces = face_ids<std::int32_t>(faces->second, np); break;
            case core::NpyDtype::Int64: sewn.faces = face_ids<std::int64_t>(faces->second, np); break;
            default: throw core::NpyError("'faces' is neither int32 nor int64");
        }
        return sewn;
    } catch (const std::exception& e) {
        logger().warning("the sewn cache ", cache.string(), " is not usable: ", e.what());
        return std::nullopt;
    }
}

fs::path write_cache(const fs::path& cache_hint, const fs::path& source, const geom::SewnArrays& sewn,
                     const std::optional<SourceKey>& expected) {
    if (sewn.points.size() % 3 != 0 || sewn.faces.size() % 3 != 0)
        throw InternalError("write_cache: points or faces not in threes");
    std::error_code ec;
    const fs::path dir = fs::absolute(cache_hint, ec).parent_path();
    if (ec) throw InternalError("cannot locate the cache " + cache_hint.string() + ": " + ec.message());
    // The Workzone is the cache folder's parent: nothing is written through a link out of it.
    if (!core::make_folder_inside(dir.parent_path(), dir))
        throw InputError(dir, "the cache folder cannot be made, or leads out of the Workzone through a link");
    // Taken before the purge and the write, so a source that is missing or has changed stops the
    // call with the existing caches untouched.
    const std::optional<SourceKey> key = source_key(source);
    if (!key) throw InputError(source, "cannot examine the file");
    if (expected && *key != *expected) throw InputError(source, "the file changed since it was read");
    // The name is needed before the purge, which spares a cache already stored under it.
    const std::string name = cache_file_name(*key);
    purge_stale_caches(dir, dir.parent_path(), source, name);

    const std::u8string path_text = fs::absolute(source, ec).u8string();
    core::NpzArrays arrays;
    arrays.emplace(kFormat, int64_array(SEW_CACHE_FORMAT));
    arrays.emplace(kSrcSize, int64_array(std::int64_t(key->size)));
    arrays.emplace(kSrcMtime, int64_array(key->mtime_ns));
    arrays.emplace(kSrcFingerprint, int64_array(std::int64_t(key->fingerprint)));
    // Neither read_stored nor load_cache looks at this member, so renaming the source does not
    // make its cache stale.
    arrays.emplace(kSrcPath, core::NpyArray(std::vector<std::uint8_t>(path_text.begin(), path_text.end())));
    arrays.emplace(kPoints, core::NpyArray(sewn.points, {sewn.num_points(), 3}));
    // A face with a bad id throws here, after the purge but before the target is written.
    arrays.emplace(kFaces, faces_array(sewn));
    // write_npz writes a temporary file beside the target and renames it over the target.
    const fs::path target = dir / name;
    core::write_npz(target, arrays);
    logger().debug("wrote the sewn cache ", target.string(), " of ", source.string());
    return target;
}

int purge_stale_caches(const fs::path& cache_dir, const fs::path& workzone, const fs::path& source,
                       const std::string& keep_name) {
    int deleted = 0;
    // Must precede the listing, since the deletions below would otherwise reach files in a folder
    // outside the Workzone.
    if (!core::stays_inside(workzone, cache_dir / SEW_CACHE_SUFFIX)) {
        logger().warning("the cache folder ", cache_dir.string(), " leads out of the Workzone through a link: not purged");
        return 0;
    }
    try {
        // The (size, time) of every file a cache may belong to.
        std::set<std::pair<std::uint64_t, std::int64_t>> bodies;
        // The source is added on its own because it may lie outside the two folders listed next.
        if (const auto st = size_and_time(source)) bodies.insert(*st);
        for (const fs::path& folder : {workzone, workzone / kBackupDir}) {
            std::error_code ec;
            // A folder that cannot be opened, such as a missing "_backup", sets ec and the loop is
            // skipped.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (core::is_piece_file(it->path()))
                    if (const auto st = size_and_time(it->path())) bodies.insert(*st);
        }
        std::error_code ec;
        // Deletion waits until the listing is over, because it is unspecified whether a running
        // directory iterator notices removed entries.
        std::vector<fs::path> stale;
        for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == keep_name || !name.ends_with(SEW_CACHE_SUFFIX) || !it->is_regular_file(ec)) continue;
            try {
                const Stored stored = read_stored(it->path());
                // Fingerprints are not compared, which spares reading every piece; a cache that
                // differs from a piece only in its fingerprint therefore stays.
                if (!bodies.count({stored.size, stored.mtime_ns})) stale.push_back(it->path());
            } catch (const std::exception& e) {
                logger().debug("kept the unreadable cache ", it->path().string(), ": ", e.what());
            }
        }
        for (const fs::path& path : stale) {
            // A file that has already gone gives false without an error, so it is neither counted
            // nor logged.
            if (fs::remove(path, ec)) {
                ++deleted;
                logger().debug("deleted the stale sewn cache ", path.string());
            } else if (ec) {
                logger().warning("cannot delete the stale sewn cache ", path.string(), ": ", ec.message());
            }
        }
    } catch (const std::exception& e) {
        logger().warning("purging the sewn caches of ", cache_dir.string(), " stopped: ", e.what());
    }
    return deleted;
}

}  // namespace morcela::io
