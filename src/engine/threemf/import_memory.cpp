/*
 * Estimates the peak memory of a 3MF import from the census of its package and refuses the import
 * when the budget is smaller. import_need turns the counts into bytes for two phases, and
 * check_import_memory compares the larger phase with the budget. The sums saturate, so huge counts
 * give a huge need instead of wrapping round to a small one.
 */
#include "threemf/import_memory.hpp"

#include "core/system_memory.hpp"
#include "io/three_mf.hpp"

#include <cstdio>
#include <limits>
#include <string>

namespace morcela::threemf {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both tests subtract or divide first, because a + b or a * k would already have wrapped before it
// could be compared.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t times(std::uint64_t a, std::uint64_t k) { return k != 0 && a > kMax / k ? kMax : a * k; }

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

ImportNeed import_need(const io::PackageCensus& census, ImportOutput output, bool opened) {
    const io::Placements& stored = census.stored;
    const io::Placements& placed = census.placed;
    ImportNeed need;
    // Reading costs by what is stored, building by what is placed: one mesh of 1,000 triangles
    // placed 50 times is read as 1,000 and built as 50,000.
    std::uint64_t read = add(times(stored.triangles, IMPORT_BYTES_PER_STORED_TRIANGLE),
                             times(stored.paint_bytes, IMPORT_BYTES_PER_STORED_PAINT_BYTE));
    read = add(read, times(placed.meshes, IMPORT_BYTES_PER_PLACED_MESH));
    const std::uint64_t built =
        output == ImportOutput::PaintTable
            ? add(times(placed.triangles, IMPORT_BYTES_PER_TABLE_TRIANGLE),
                  times(placed.paint_bytes, IMPORT_BYTES_PER_TABLE_PAINT_BYTE))
            : times(placed.triangles, IMPORT_BYTES_PER_SOUP_TRIANGLE);
    need.conversion = add(IMPORT_FIXED_BYTES, add(read, built));
    if (opened) {
        const std::uint64_t paint =
            output == ImportOutput::PaintTable ? times(placed.paint_bytes, OPEN_BYTES_PER_PAINT_BYTE) : 0;
        need.opening = add(OPEN_FIXED_BYTES, add(times(placed.triangles, OPEN_BYTES_PER_TRIANGLE), paint));
    }
    return need;
}

void check_import_memory(const std::filesystem::path& package, const io::PackageCensus& census, const ImportNeed& need,
                         std::optional<std::uint64_t> budget) {
    if (!budget) budget = core::memory_budget_bytes();
    // A need equal to the budget still passes.
    if (!budget || need.peak() <= *budget) return;
    throw io::ThreeMfError(
        package, "the package places " + std::to_string(census.placed.triangles) + " triangles in " +
                     std::to_string(census.placed.meshes) + " meshes, which need about " + gigabytes(need.peak()) +
                     " GB of memory to " + (need.opening > 0 ? "import and open" : "import") + "; no more than " +
                     gigabytes(*budget) + " GB can be taken now without crowding this computer");
}

}  // namespace morcela::threemf
