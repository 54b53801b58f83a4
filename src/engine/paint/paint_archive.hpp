#pragma once

// Paint tables archived beside backup copies of a body, the step copies of a body's history
// folder, and the count of split pieces that share the project paint table. File operations
// only; no user-interface code.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

// <copy folder>/<copy stem>.paint_table.npz and <copy folder>/<copy stem>_paint_cache.
std::filesystem::path archived_table_path(const std::filesystem::path& copy);
std::filesystem::path archived_cache_dir(const std::filesystem::path& copy);

// Copies a file with its modification time through a temporary name in the destination's
// folder, replacing the destination; throws std::filesystem::filesystem_error.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// The first free <folder>/<stem>_step<NNN><ext> (NNN from 001, at least three digits).
std::filesystem::path next_step_copy_path(const std::filesystem::path& folder, const std::string& stem,
                                          const std::string& ext);

// Copies the project table and its fine cache beside copy; true when a table was archived.
// Never throws.
bool archive_current_table(const std::filesystem::path& workzone, const std::filesystem::path& copy);

// Puts the table archived beside backup back as the project table, with its fine cache;
// false when backup has none. Throws std::filesystem::filesystem_error when a copy fails.
bool restore_archived_table(const std::filesystem::path& backup, const std::filesystem::path& workzone);

// Piece files at the Workzone root (not body, nor of body's stem) whose sidecar length differs
// from the face count of the project table: pieces of another geometry that share its
// colours. 0 without a table or on any failure. Reads sidecars and the table, never meshes.
int count_split_pieces(const std::filesystem::path& workzone, const std::filesystem::path& body);

// Piece files anywhere in the Workzone that holds table_file (backup folders and their copies,
// which keep their own archived table, aside), other than body, whose sidecar names a row of
// that table: renumbering its rows would give them another paint. Sidecars that cannot be read
// name nothing. Throws std::filesystem::filesystem_error when a folder cannot be walked.
std::vector<std::filesystem::path> pieces_on_table(const std::filesystem::path& table_file,
                                                   const std::filesystem::path& body);

}  // namespace morcela::paint
