#pragma once

// Writing a ZIP archive (NPZ files, 3MF packages) through a temporary file.

#include "core/atomic_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::core {

// One member: its name in the archive and its bytes, which live until the write returns.
struct ZipEntry {
    std::string name;
    const void* data = nullptr;
    std::size_t size = 0;
    bool compressed = true;  // deflate, else stored
    std::uint32_t level = 0;  // deflate level 1-9; 0 is libzip's default
};

// Writes the entries, in order, as one archive into file. The archive is built in memory:
// given a path, libzip would write a temporary file of its own and rename it there.
// Throws std::runtime_error with libzip's reason.
void write_zip_archive(TemporaryFile& file, const std::vector<ZipEntry>& entries);

}  // namespace morcela::core
