/*
 * Prepares a paint table for a Save, then swaps the staged files into place through one commit
 * set: the PLY first, the table next, the sidecar last. Staging shares one constant table between
 * the writer and the later refresh. Recording the digest and refreshing come after the commit and
 * depend on its success.
 */
#include "colorize/staged_paint.hpp"

#include "core/atomic_file.hpp"
#include "core/commit_set.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/file_digest.hpp"

#include <stdexcept>

namespace morcela::colorize {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.staged_paint"); }

}  // namespace

StagedTable stage_table(const fs::path& workzone, paint::PaintTable table) {
    auto shared = std::make_shared<const paint::PaintTable>(std::move(table));
    std::string digest;
    auto file = paint::stage_paint_table(workzone, *shared, &digest);
    return {std::move(file), {shared, std::move(digest)}};
}

std::vector<std::string> commit_save(const fs::path& body, std::unique_ptr<core::TemporaryFile> ply, StagedPaint paint) {
    core::CommitSet set(body.parent_path(), body.filename().string());
    set.replace(std::move(ply));
    std::optional<fs::path> table_path;
    if (paint.table) {
        // The target is read before the next line moves the file away, because it is needed again
        // after the commit.
        table_path = paint.table->file->target();
        set.replace(std::move(paint.table->file));
    }
    if (paint.sidecar) set.replace(std::move(paint.sidecar));
    else if (paint.remove_sidecar) set.remove(io::sidecar_path(body));
    std::vector<std::string> problems = set.commit();
    // One failed step is enough to skip both, since the table on disk may then not be the one just
    // written.
    if (table_path && problems.empty()) {
        if (!paint.table->written.digest.empty()) paint::record_file_digest(*table_path, paint.table->written.digest);
        if (paint.refresh) {
            try {
                paint.refresh(paint.table->written);
            } catch (const std::exception& e) {
                logger().warning("fine colour cache not refreshed (it is rebuilt at the next load): ", e.what());
            }
        }
    }
    return problems;
}

}  // namespace morcela::colorize
