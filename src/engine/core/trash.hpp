#pragma once

#include <filesystem>
#include <optional>

namespace morcela::core {

// The user's home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash; none when
// neither can be told.
std::optional<std::filesystem::path> home_trash_dir();

// Moves a file or folder into the home trash (the freedesktop.org trash layout):
// info/<name>.trashinfo is created first (exclusively, with Path= and DeletionDate=),
// then the item is renamed to files/<name>, <name> being made unique when taken.
// Returns false, leaving the item in place, when it does not exist, lies on another
// file system than the home trash or cannot be moved; the caller then deletes it.
bool move_to_trash(const std::filesystem::path& path);

}  // namespace morcela::core
