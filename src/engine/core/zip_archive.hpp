#pragma once

// Writing a ZIP archive (NPZ files, 3MF packages) through a temporary file.

#include "core/atomic_file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace morcela::core {

// A member deflated ahead of its archive (see pack_zip_member).
struct PackedZipMember;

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
    // Deflated ahead by pack_zip_member from this same entry (its data, head and level), else none.
    std::shared_ptr<const PackedZipMember> packed{};
};

// Deflates entry now, on every core, as write_zip_archive would: an archive given the result
// in the entry writes the same bytes without deflating it again. The entry's data must live
// until that write returns.
std::shared_ptr<const PackedZipMember> pack_zip_member(const ZipEntry& entry);

// Writes the entries, in order, as one archive into file, deflating on every core. Throws
// std::runtime_error.
void write_zip_archive(TemporaryFile& file, const std::vector<ZipEntry>& entries);

}  // namespace morcela::core
