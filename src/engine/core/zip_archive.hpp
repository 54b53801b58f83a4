#pragma once

// Writing a ZIP archive (NPZ files, 3MF packages) through a temporary file.

#include "core/atomic_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::core {

// One member: its name in the archive and its bytes (head, then the borrowed data, which lives
// until the write returns).
struct ZipEntry {
    std::string name;
    const void* data = nullptr;
    std::size_t size = 0;
    bool compressed = true;  // deflate, else stored
    std::uint32_t level = 0;  // deflate level 1-9; 0 is zlib's default
    bool zip64 = false;       // sizes in a ZIP64 record even when they fit 32 bits
    std::string head{};       // bytes before data
};

// Writes the entries, in order, as one archive into file, deflating on every core. Throws
// std::runtime_error.
void write_zip_archive(TemporaryFile& file, const std::vector<ZipEntry>& entries);

}  // namespace morcela::core
