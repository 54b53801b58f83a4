#pragma once

// The table's fine render as the program uses it: one render held in memory, then the disk
// cache, then a full build; and the incremental update after a table rewrite.

#include "paint/fine_render.hpp"

#include <Eigen/Core>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

// A table's fine render with the table it was built from, shared read-only by every caller.
struct TableFine {
    std::shared_ptr<const FineRender> render;
    std::shared_ptr<const PaintTable> table;
};

// From memory, else the disk cache, else a full build (written to the disk cache). None when
// the build gives nothing. Throws Cancelled (no cache changes), and the table's
// read errors. Holds the module lock through a build: two builds of one table never run at once.
std::optional<TableFine> get_table_fine(const std::filesystem::path& table_path, int detail_divisor = DETAIL_DIVISOR,
                                        const ProgressCallback& progress = {}, const CancelProbe& cancel = {});

// From memory or the disk cache only; never builds.
std::optional<TableFine> peek_table_fine(const std::filesystem::path& table_path, int detail_divisor = DETAIL_DIVISOR);

// A table as its writer just wrote it: the rows the file holds, and the file's digest.
struct WrittenTable {
    std::shared_ptr<const PaintTable> table;
    std::string digest;
};

// After a rewrite of the table: the old render (memory or disk, found by old_digest) with
// the rows around changed re-decoded becomes the new table's render, in memory at once and on
// disk by a write in the background. old_to_new: for each old row, its new row when copied
// verbatim, else -1. old_xform: the kept leaves are moved by it. written: the new table handed
// over by its writer, so that nothing is read back (else the file is read). False (memory entry
// of this table emptied when no reference was found) on any failure: the next lookup rebuilds.
bool refresh_fine_after_table_rewrite(const std::filesystem::path& table_path, const std::vector<std::int64_t>& changed,
                                      const std::string& old_digest, int detail_divisor = DETAIL_DIVISOR,
                                      const std::optional<std::vector<std::int64_t>>& old_to_new = std::nullopt,
                                      const std::optional<Eigen::Matrix4d>& old_xform = std::nullopt,
                                      const std::optional<WrittenTable>& written = std::nullopt);

// Empties the memory entry (tests, a closed Workzone).
void clear_fine_memory();

}  // namespace morcela::paint
