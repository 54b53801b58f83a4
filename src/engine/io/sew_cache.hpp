#pragma once

// The sewn-mesh cache of a Workzone: one uncompressed NPZ per sewn source file, found by the
// source's size, time and content fingerprint, never by its path.

#include "geom/sewing.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::io {

inline constexpr char SEW_CACHE_DIR[] = "_cache";
inline constexpr char SEW_CACHE_SUFFIX[] = ".sewn.npz";
inline constexpr std::int64_t SEW_CACHE_FORMAT = 1;

// What identifies a source file's content: byte size, modification time in nanoseconds,
// and a 64-bit hash of the size and of the first and last 64 KiB (for a binary STL the
// first block holds the triangle count), so two files of one size and time that differ
// there never share a cache.
struct SourceKey {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t fingerprint = 0;
    bool operator==(const SourceKey&) const = default;
};

// The key of a file as it is now; none when it cannot be examined or read.
std::optional<SourceKey> source_key(const std::filesystem::path& source);

// "sewn_<size>_<mtime_ns>_<fingerprint as 16 hex digits>.sewn.npz".
std::string cache_file_name(const SourceKey& key);

// The cache file exists and belongs to the source as it is now: "format" 1 and the stored
// size, time and fingerprint equal the source's (only those members are read). Never throws.
bool cache_matches(const std::filesystem::path& cache, const std::filesystem::path& source);

// The sewn arrays of a cache that belongs to the source, with points (p, 3) float32 and faces
// (m, 3) int32 or int64 whose every id lies in 0..p-1; none for a missing, stale, foreign,
// other-format, unreadable or inconsistent cache (logged: stale at INFO, unreadable or
// inconsistent at WARNING, missing or another format silently). Never throws.
std::optional<geom::SewnArrays> load_cache(const std::filesystem::path& cache, const std::filesystem::path& source);

// Writes the cache of source into the folder that holds cache_hint (a path in the cache
// folder; its file name is not used; the folder is created when missing) under
// cache_file_name of the source as it is now, after purging the stale caches of that folder
// (the Workzone being its parent); faces as int32 when every id is below 2147483647, else
// int64; through a temporary file beside it and one rename (core::write_npz). Returns the
// path written. Throws (core::InputError or std::runtime_error) when the source cannot be
// examined or the file cannot be written, InternalError when a face refers to a
// missing point; no partial file keeps the name. Given the key the source had when the sewn
// mesh was read from it, a source that no longer has that key is refused (InputError), so a
// file rewritten meanwhile never gets the old content as its cache.
std::filesystem::path write_cache(const std::filesystem::path& cache_hint, const std::filesystem::path& source,
                                  const geom::SewnArrays& sewn,
                                  const std::optional<SourceKey>& expected = std::nullopt);

// Deletes every "*.sewn.npz" directly in cache_dir, except keep_name, whose stored size and
// time match neither the source's nor those of a piece file directly in workzone or in its
// "_backup" folder. A cache that cannot be read stays. Never throws; returns the count deleted.
int purge_stale_caches(const std::filesystem::path& cache_dir, const std::filesystem::path& workzone,
                       const std::filesystem::path& source, const std::string& keep_name);

}  // namespace morcela::io
