#pragma once

// Nothing the program writes or deletes in a Workzone may leave it through a link: a folder
// of the Workzone that is a link to elsewhere is refused, never written through.

#include <filesystem>

namespace morcela::core {

// Whether path lies inside root once the links of the folders that hold it are resolved (as
// far as they exist; root is resolved too). The last component is not resolved: a writer
// that renames over it replaces a link there, a deleter removes the link.
bool stays_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// stays_inside, and path itself is not a link: for writers that open the file in place
// (appending, copying over), which would follow a link.
bool writable_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Creates folder and its missing parents inside root and returns true when it then is a real
// folder inside root; false, creating nothing through it, when a link on its way leads out.
bool make_folder_inside(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace morcela::core
