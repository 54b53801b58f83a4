#pragma once

// BLAKE2b digests of files: the content key of the fine-render caches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace morcela::paint {

inline constexpr std::size_t DIGEST_CHUNK_BYTES = 4'194'304;

// Unkeyed BLAKE2b fed in pieces: the bytes given in order hash as one buffer would.
class Blake2b {
public:
    explicit Blake2b(std::size_t out_len = 16);
    void update(const void* data, std::size_t size);
    // The digest as lower-case hexadecimal; ends the hash (call once).
    std::string hex();

private:
    void compress(bool last);

    std::size_t out_len_;
    std::array<std::uint64_t, 8> h_{};
    std::array<std::uint8_t, 128> block_{};
    std::size_t fill_ = 0;
    std::uint64_t count_ = 0;
};

// BLAKE2b (unkeyed) of bytes with a digest of out_len bytes (1..64), as lower-case hexadecimal.
std::string blake2b_hex(std::span<const std::uint8_t> bytes, std::size_t out_len = 16);

// The 16-byte BLAKE2b digest of a file's whole content, read in chunks, as 32 hexadecimal
// digits. Throws std::runtime_error when the file cannot be read.
std::string _file_digest(const std::filesystem::path& path, std::size_t chunk = DIGEST_CHUNK_BYTES);

// _file_digest of a file, taken from a record while the file's inode, size, modification and
// change times (nanoseconds) are those seen when the digest was recorded; else hashed, and
// recorded when the file did not change meanwhile. Throws as _file_digest.
std::string cached_file_digest(const std::filesystem::path& path);

// Records digest as the content digest of the file as it is now: its writer hashed the bytes
// it wrote. Nothing is recorded when the file cannot be examined.
void record_file_digest(const std::filesystem::path& path, const std::string& digest);

}  // namespace morcela::paint
