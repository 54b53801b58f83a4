#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>

namespace morcela::core {

// A unique temporary name beside target (same folder, so a rename replaces it in one step).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes target through a temporary file in the same folder, then renames it over
// target. When the writer throws or the stream fails, target is left as it was and
// the temporary file is removed; the error is rethrown (std::runtime_error on I/O).
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(std::ostream&)>& writer);

// Renames a finished temporary file over target; removes it and throws on failure.
void commit_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace morcela::core
