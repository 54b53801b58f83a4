/*
 * Does the file moves behind undo and redo of an extraction and keeps two stacks in step with
 * where the files stand. Each operation checks its two body files first, then moves; its undone
 * flag says on which side the files are. The stacks read that flag after a failure to tell a
 * refusal, which leaves the operation where it is, from a run that got as far as moving, which
 * changes its side. Purging deletes only undo folders, so it costs files only for operations whose
 * pieces are parked there.
 */
#include "extract/extraction_undo.hpp"

#include "core/log.hpp"
#include "cut_by_plane/cut_output.hpp"

#include <ctime>
#include <system_error>

namespace morcela::extract {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extraction_undo"); }

// Eight digits, an underscore and six digits, 15 characters in all, fit well inside buf. Two calls
// within one second give the same text, which new_undo_dir settles with a counter.
std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// The error_code overload makes a path that cannot be queried count as no file instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// For moves whose failure is logged but does not change the result of undo or redo.
void move_logged(const fs::path& src, const fs::path& dest) {
    if (!cut_by_plane::move_mesh_file(src, dest)) logger().warning("Not moved: ", src.string(), " -> ", dest.string());
}

}  // namespace

ExtractOperation::ExtractOperation(fs::path original, fs::path remain, fs::path backup, std::vector<fs::path> pieces_,
                                   fs::path undo, std::optional<SelectionHistory> hist)
    : original_path(std::move(original)), remain_path(std::move(remain)), backup_path(std::move(backup)),
      pieces(std::move(pieces_)), undo_dir(std::move(undo)), history(std::move(hist)) {}

// The folder is not created here, so a name already held by a recorded operation may not exist on
// disk yet; taken covers that case. With stamp S on disk and S_1 in taken, the result is S_2.
fs::path ExtractOperation::new_undo_dir(const fs::path& backup_folder, const std::set<fs::path>& taken) {
    const fs::path root = backup_folder / "_undo";
    const std::string stamp = local_stamp();
    std::error_code ec;
    for (int n = 0;; ++n) {
        fs::path candidate = root / (n == 0 ? stamp : stamp + "_" + std::to_string(n));
        if (!fs::exists(candidate, ec) && !taken.contains(candidate)) return candidate;
    }
}

// The subfolder keeps the remainder apart from the pieces, which lie directly in undo_dir, so
// equal file names cannot collide.
fs::path ExtractOperation::parked_remain() const { return undo_dir / "remain" / remain_path.filename(); }

bool ExtractOperation::undo(std::string* why) {
    // Nothing moves unless the previous body can come back and the remainder is there to park.
    std::string reason;
    if (!is_file(backup_path))
        reason = "the backup of the previous body is missing: " + backup_path.string();
    else if (!is_file(remain_path))
        reason = "the body written by the extraction is missing: " + remain_path.string();
    if (!reason.empty()) {
        logger().warning("Extraction undo refused, nothing moved: ", reason);
        if (why) *why = reason;
        return false;
    }
    for (const auto& piece : pieces) move_logged(piece, undo_dir / piece.filename());
    // Parked before the backup comes back: where remain_path and original_path are the same file,
    // its place must be free first.
    move_logged(remain_path, parked_remain());
    const bool ok = cut_by_plane::move_mesh_file(backup_path, original_path);
    // Set even when the last move failed, because the moves have been attempted by then;
    // undo_extraction relies on this to tell it from a refusal.
    undone = true;
    logger().info("Extraction undone: ", pieces.size(), " piece(s) parked in ", undo_dir.string(),
                  ok ? "; previous body restored" : "; previous body NOT restored");
    if (!ok && why) *why = "the previous body could not be moved back to " + original_path.string();
    return ok;
}

bool ExtractOperation::redo(std::string* why) {
    std::string reason;
    if (!is_file(parked_remain()))
        reason = "the parked body is missing: " + parked_remain().string();
    else if (!is_file(original_path))
        reason = "the current body is missing: " + original_path.string();
    if (!reason.empty()) {
        logger().warning("Extraction redo refused, nothing moved: ", reason);
        if (why) *why = reason;
        return false;
    }
    // The mirror of undo: the current body returns to the backup place first, which frees
    // remain_path where both paths are one.
    move_logged(original_path, backup_path);
    const bool ok = cut_by_plane::move_mesh_file(parked_remain(), remain_path);
    for (const auto& piece : pieces) move_logged(undo_dir / piece.filename(), piece);
    undone = false;
    logger().info("Extraction redone: ", pieces.size(), " piece(s) back from ", undo_dir.string(),
                  ok ? "; body back in place" : "; body NOT back in place");
    if (!ok && why) *why = "the parked body could not be moved back to " + remain_path.string();
    return ok;
}

void ExtractOperation::purge() {
    std::error_code ec;
    if (!fs::exists(undo_dir, ec)) return;
    fs::remove_all(undo_dir, ec);
    if (ec) {
        logger().error("Could not delete ", undo_dir.string(), ": ", ec.message());
        return;
    }
    const fs::path parent = undo_dir.parent_path();
    // The parent goes only under the name _undo and when empty, so the folders of other operations
    // beside this one survive.
    if (parent.filename() == "_undo" && fs::is_empty(parent, ec)) fs::remove(parent, ec);
}

// ---- stacks ----

void ExtractOperationStacks::push(ExtractOperation op) {
    // The parked files of undone operations are deleted here, so nothing can be redone after a new
    // extraction.
    drop_redo();
    undo_.push_back(std::move(op));
}

OperationStep ExtractOperationStacks::undo_extraction() {
    OperationStep step;
    if (undo_.empty()) return step;
    ExtractOperation& top = undo_.back();
    step.ok = top.undo(&step.why);
    // A refused undo moved nothing: the extraction still stands.
    if (!step.ok && !top.undone) {
        step.op = &top;
        return step;
    }
    // Reached on success and also when the moves ran but the body did not return. The operation is
    // moved over before the pop, while top still refers to a live element.
    redo_.push_back(std::move(top));
    undo_.pop_back();
    // The pointer goes into the vector and holds only until that stack next changes.
    step.op = &redo_.back();
    return step;
}

OperationStep ExtractOperationStacks::redo_extraction() {
    OperationStep step;
    if (redo_.empty()) return step;
    ExtractOperation& top = redo_.back();
    step.ok = top.redo(&step.why);
    // Still marked undone means redo refused before moving anything, so the operation stays on the
    // redo side.
    if (!step.ok && top.undone) {
        step.op = &top;
        return step;
    }
    undo_.push_back(std::move(top));
    redo_.pop_back();
    step.op = &undo_.back();
    return step;
}

void ExtractOperationStacks::drop_redo() {
    for (auto& op : redo_) op.purge();
    redo_.clear();
}

void ExtractOperationStacks::purge_all() {
    // For operations not undone, the pieces are at their own paths and only what is left in the
    // undo folder goes.
    for (auto& op : undo_) op.purge();
    for (auto& op : redo_) op.purge();
    undo_.clear();
    redo_.clear();
}

fs::path ExtractOperationStacks::new_undo_dir(const fs::path& backup_folder) const {
    std::set<fs::path> taken;
    for (const auto& op : undo_) taken.insert(op.undo_dir);
    for (const auto& op : redo_) taken.insert(op.undo_dir);
    return ExtractOperation::new_undo_dir(backup_folder, taken);
}

}  // namespace morcela::extract
