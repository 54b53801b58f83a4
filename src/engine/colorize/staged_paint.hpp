#pragma once

// The files a Colorize Save puts in place of the body's, staged before any of them lands and
// then replaced as one step: the PLY, the paint table and the sidecar (or the sidecar's
// removal). A Save killed at any point leaves the old files or, once its commit is recorded,
// the new ones the next opening of the body finishes putting in place.

#include "paint/fine_store.hpp"
#include "paint/paint_table.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::core {
class TemporaryFile;
}

namespace morcela::colorize {

// A paint table written and flushed beside the Workzone's, not yet in its place, with the
// table as written and its digest, so that the fine-cache refresh reads nothing back.
struct StagedTable {
    std::unique_ptr<core::TemporaryFile> file;
    paint::WrittenTable written;
};
StagedTable stage_table(const std::filesystem::path& workzone, paint::PaintTable table);

// What goes with the body.
struct StagedPaint {
    std::optional<StagedTable> table;
    std::unique_ptr<core::TemporaryFile> sidecar;
    bool remove_sidecar = false;  // the body keeps no sidecar
    // Once the files are in place: the fine render of the new table, best effort.
    std::function<void(const paint::WrittenTable&)> refresh;
};

// The body's PLY, then its table and sidecar, replaced as one step (a journal beside the
// body); then the new table's digest recorded and its fine render refreshed. Throws
// std::runtime_error when nothing was replaced; returns the steps that failed once the first
// was done, one line each.
std::vector<std::string> commit_save(const std::filesystem::path& body, std::unique_ptr<core::TemporaryFile> ply,
                                     StagedPaint paint);

}  // namespace morcela::colorize
