#pragma once

// BLAKE2b digests of files: the content key of the fine-render caches.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace morcela::paint {

inline constexpr std::size_t DIGEST_CHUNK_BYTES = 4'194'304;

// BLAKE2b (unkeyed) of bytes with a digest of out_len bytes (1..64), as lower-case hexadecimal.
std::string blake2b_hex(std::span<const std::uint8_t> bytes, std::size_t out_len = 16);

// The 16-byte BLAKE2b digest of a file's whole content, read in chunks, as 32 hexadecimal
// digits. Throws std::runtime_error when the file cannot be read.
std::string _file_digest(const std::filesystem::path& path, std::size_t chunk = DIGEST_CHUNK_BYTES);

}  // namespace morcela::paint
