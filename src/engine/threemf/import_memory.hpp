#pragma once

// The memory a 3MF import takes at its peak, told from what the package holds and places
// before anything is built, and the check of it against what this process may still take.
// The figures are peaks measured on generated packages (bench/import3mf_memory.sh): nested
// components placing one prism, painted or not, and single painted meshes.

#include "io/three_mf_placements.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morcela::threemf {

// What the conversion builds: the corners of a soup (or vertices a colour group indexes), or
// the rows of a paint table and the soup of their colours.
enum class ImportOutput { Soup, PaintTable };

// The conversion: the package read (its meshes as stored, their arrays grown while read) and
// the output built whole in memory.
inline constexpr std::uint64_t IMPORT_FIXED_BYTES = std::uint64_t{64} << 20;
inline constexpr std::uint64_t IMPORT_BYTES_PER_PLACED_MESH = 512;
inline constexpr std::uint64_t IMPORT_BYTES_PER_STORED_TRIANGLE = 170;
inline constexpr std::uint64_t IMPORT_BYTES_PER_STORED_PAINT_BYTE = 2;
inline constexpr std::uint64_t IMPORT_BYTES_PER_SOUP_TRIANGLE = 90;
inline constexpr std::uint64_t IMPORT_BYTES_PER_TABLE_TRIANGLE = 95;
inline constexpr std::uint64_t IMPORT_BYTES_PER_TABLE_PAINT_BYTE = 1;
// The opening of the result in the window: the body, its copy, its cell locator and its drawing,
// and the fine render of its paint.
inline constexpr std::uint64_t OPEN_FIXED_BYTES = std::uint64_t{300} << 20;
inline constexpr std::uint64_t OPEN_BYTES_PER_TRIANGLE = 360;
inline constexpr std::uint64_t OPEN_BYTES_PER_PAINT_BYTE = 450;

struct ImportNeed {
    std::uint64_t conversion = 0;  // the conversion to the working PLY
    std::uint64_t opening = 0;     // the opening of the result in this process; 0 when it is not opened
    // The two run one after the other.
    std::uint64_t peak() const { return conversion > opening ? conversion : opening; }
};

// The bytes an import takes beyond what the process holds already (saturating).
ImportNeed import_need(const io::PackageCensus& census, ImportOutput output, bool opened);

// Throws io::ThreeMfError for package when need.peak() exceeds budget (none: what
// core::memory_budget_bytes() gives; nothing is checked when that is unknown too), saying what
// the build places, the need and the budget in GB.
void check_import_memory(const std::filesystem::path& package, const io::PackageCensus& census, const ImportNeed& need,
                         std::optional<std::uint64_t> budget = std::nullopt);

}  // namespace morcela::threemf
