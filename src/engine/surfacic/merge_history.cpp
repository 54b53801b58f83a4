/*
 * Keeps merge operations reversible by copying files, never moving them, between the pieces'
 * places and an undo folder per operation. A caller makes the folder, takes a copy place for each
 * piece, backs the originals up and then records the entry. From there an entry shuttles between
 * the history and the redo list, whose backs are the next to undo and to redo. A piece that cannot
 * be copied or removed is logged and the rest of the entry still goes through.
 */
#include "surfacic/merge_history.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.merge_history"); }

// The error code keeps this from throwing: a path that cannot be queried counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A file already gone is no error, since fs::remove reports one only when the removal itself
// fails.
void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
}

// The sidecar of from copied to the sidecar place of to, or a stale one at to removed.
void carry_sidecar(const fs::path& from, const fs::path& to) {
    if (!io::carries_paint(to)) return;
    const fs::path source = io::sidecar_path(from);
    const fs::path target = io::sidecar_path(to);
    if (is_file(source)) core::copy_file_atomically(source, target);
    else if (is_file(target)) remove_file(target);
}

}  // namespace

fs::path make_undo_dir(const fs::path& folder) {
    const fs::path base = folder / MERGE_UNDO_DIR;
    fs::create_directories(base);
    auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    for (int attempt = 0; attempt < 10000; ++attempt, ++stamp) {
        const fs::path dir = base / std::to_string(stamp);
        // create_directory gives false for a folder that already exists, so creating it is also
        // what claims the number: with 1000 and 1001 taken, the third try returns 1002.
        if (fs::create_directory(dir)) return dir;
    }
    throw std::runtime_error("no free undo folder in " + base.string());
}

fs::path CopySlots::take(const fs::path& piece) {
    fs::path copy = piece.filename();
    // Pieces a/x.stl, b/x.stl and c/x.stl get x.stl, 1/x.stl and 2/x.stl. Uniqueness holds within
    // one CopySlots, so one object must serve the whole undo folder.
    for (int n = 1; taken_.count(copy); ++n) copy = fs::path(std::to_string(n)) / piece.filename();
    taken_.insert(copy);
    return copy;
}

void backup_piece(const fs::path& piece, const fs::path& backup_dir, const fs::path& copy) {
    const fs::path target = backup_dir / copy;
    // The copy place may lie in a numbered sub-folder, which take only names and does not create.
    fs::create_directories(target.parent_path());
    core::copy_file_atomically(piece, target);
    carry_sidecar(piece, target);
}

void remove_piece(const fs::path& piece) {
    remove_file(piece);
    io::delete_sidecar(piece, /*use_trash=*/false);
}

bool restore_piece(const fs::path& backup_dir, const fs::path& copy, const fs::path& dest) {
    const fs::path source = backup_dir / copy;
    if (!is_file(source)) return false;
    try {
        core::copy_file_atomically(source, dest);
        carry_sidecar(source, dest);
        return true;
    } catch (const std::exception& error) {
        logger().warning("restore of ", dest.string(), " failed: ", error.what());
        return false;
    }
}

void MergeHistory::record(MergeEntry entry) {
    history_.push_back(std::move(entry));
    // A new operation starts from the current files, so the undone entries no longer follow from
    // them.
    redo_.clear();
    while (history_.size() > limit_) {
        // A folder that cannot be deleted is left behind and its entry is dropped all the same.
        std::error_code ec;
        fs::remove_all(history_.front().backup_dir, ec);
        history_.pop_front();
    }
}

std::optional<PieceChange> MergeHistory::undo() {
    if (history_.empty()) return std::nullopt;
    MergeEntry entry = std::move(history_.back());
    history_.pop_back();
    PieceChange change;
    // Created files go before the originals come back: where both share a path, the later removal
    // would delete the restored original.
    for (const SavedPiece& created : entry.created) {
        change.removed.push_back(created.path);
        if (!is_file(created.path)) continue;
        try {
            // The copy comes before the removal, so a failed copy throws while the created file is
            // still in place. Redo reads this copy.
            backup_piece(created.path, entry.backup_dir, created.copy);
            remove_piece(created.path);
        } catch (const std::exception& error) {
            logger().warning("Failed to backup created file ", created.path.string(), ": ", error.what());
        }
    }
    for (const SavedPiece& original : entry.originals) {
        if (restore_piece(entry.backup_dir, original.copy, original.path)) change.added.push_back(original.path);
        else logger().warning("Failed to restore ", original.path.string());
    }
    redo_.push_back(std::move(entry));
    return change;
}

std::optional<PieceChange> MergeHistory::redo() {
    if (redo_.empty()) return std::nullopt;
    MergeEntry entry = std::move(redo_.back());
    redo_.pop_back();
    PieceChange change;
    // Originals are removed without a new backup because undo copied them out of the undo folder
    // and left its copies there. They also go first here, in case a created file takes the same
    // path.
    for (const SavedPiece& original : entry.originals) {
        if (!is_file(original.path)) continue;
        try {
            remove_piece(original.path);
            change.removed.push_back(original.path);
        } catch (const std::exception& error) {
            logger().warning("Failed to remove ", original.path.string(), " for redo: ", error.what());
        }
    }
    for (const SavedPiece& created : entry.created) {
        if (!restore_piece(entry.backup_dir, created.copy, created.path))
            logger().warning("Failed to restore created file ", created.path.string());
        change.added.push_back(created.path);
    }
    history_.push_back(std::move(entry));
    return change;
}

}  // namespace morcela::surfacic
