#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace morcela::core {

// Folder of the running executable (resolved through /proc/self/exe on Linux).
std::filesystem::path executable_dir();

// The program's data folder: <exe>/../share/morcela in an installation and in the
// build tree (which stages one there); the executable's folder otherwise.
std::filesystem::path data_root();

// True when the data folder belongs to a build tree rather than an installation.
bool is_source_build();

// A file or folder shipped with the program. Candidates in order: the data folder,
// <exe dir>/_internal, the data folder's parent; the first that exists wins, else
// the first candidate is returned so that the caller's own existence test fails.
std::filesystem::path resource_path(std::initializer_list<std::string> parts);

}  // namespace morcela::core
