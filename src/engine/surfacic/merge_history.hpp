#pragma once

// The undo history of piece merges and separations: each operation sets its originals aside
// in an undo folder of its own (<folder>/.merge_undo/<milliseconds>/) and records one entry;
// undo and redo swap the files of an entry with their copies there, sidecars included.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morcela::surfacic {

inline constexpr std::string_view MERGE_UNDO_DIR = ".merge_undo";
inline constexpr std::size_t MERGE_MAX_UNDO = 50;

// A piece file of an operation and the place of its copy in the entry's undo folder.
struct SavedPiece {
    std::filesystem::path path;
    std::filesystem::path copy;  // relative to the undo folder
};

struct MergeEntry {
    std::filesystem::path backup_dir;
    std::vector<SavedPiece> originals;  // replaced by the operation, in processing order
    std::vector<SavedPiece> created;    // written by the operation, in writing order
};

// What an operation, an undo or a redo changed on disk.
struct PieceChange {
    std::vector<std::filesystem::path> removed;
    std::vector<std::filesystem::path> added;
};

// A new undo folder in folder: .merge_undo/<milliseconds since the epoch>, the next free
// number when another operation took that one in the same millisecond. Throws on failure.
std::filesystem::path make_undo_dir(const std::filesystem::path& folder);

// Copy places in one undo folder: a file keeps its own name there unless an earlier file of
// the same name took it, then it goes to a numbered sub-folder (1/, 2/, ...).
class CopySlots {
public:
    std::filesystem::path take(const std::filesystem::path& piece);

private:
    std::set<std::filesystem::path> taken_;
};

// Copies a piece and its sidecar to backup_dir/copy (times kept); a stale sidecar copy there
// goes when the piece has none. Throws on failure.
void backup_piece(const std::filesystem::path& piece, const std::filesystem::path& backup_dir,
                  const std::filesystem::path& copy);
// Removes a piece and its sidecar for good. Throws when the piece stays.
void remove_piece(const std::filesystem::path& piece);
// Copies backup_dir/copy back to dest with its sidecar (a sidecar at dest goes when the copy
// has none). False, logged, when the copy is missing or cannot be copied.
bool restore_piece(const std::filesystem::path& backup_dir, const std::filesystem::path& copy,
                   const std::filesystem::path& dest);

class MergeHistory {
public:
    explicit MergeHistory(std::size_t limit = MERGE_MAX_UNDO) : limit_(limit) {}

    // Appends the entry and empties the redo list; beyond the limit the oldest entries go
    // with their undo folders.
    void record(MergeEntry entry);
    // Undoes the last entry: its created files go to its undo folder, its originals come
    // back. None when there is nothing to undo.
    std::optional<PieceChange> undo();
    // Redoes the last undone entry. None when there is nothing to redo.
    std::optional<PieceChange> redo();

    bool can_undo() const { return !history_.empty(); }
    bool can_redo() const { return !redo_.empty(); }
    const std::deque<MergeEntry>& history() const { return history_; }
    const std::vector<MergeEntry>& redo_list() const { return redo_; }

private:
    std::size_t limit_;
    std::deque<MergeEntry> history_;
    std::vector<MergeEntry> redo_;
};

}  // namespace morcela::surfacic
