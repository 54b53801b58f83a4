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

// A temporary file beside target, removed when the guard goes out of scope unless
// commit() renamed it over target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : target_(target), path_(temporary_path_for(target)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    bool committed_ = false;
};

}  // namespace morcela::core
