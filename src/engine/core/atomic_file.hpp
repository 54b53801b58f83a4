#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace morcela::core {

// A new file beside target (same folder, so a rename replaces target in one step): a file
// without a name where the file system allows it (a killed writer leaves nothing), else one
// under a fresh random name; created exclusively, never through an existing file or link.
// At commit it gets a fresh random name and is renamed over target. It is removed when the
// guard goes out of scope unless commit() renamed it. Every failure throws
// std::runtime_error naming target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // The file's temporary name; empty while it has none.
    const std::filesystem::path& path() const { return path_; }
    // The file commit() replaces.
    const std::filesystem::path& target() const { return target_; }
    // The open descriptor, for writers that take one; -1 once committed.
    int fd() const { return fd_; }

    void write(const void* data, std::size_t size);
    // Every byte write() puts in the file from now on is also handed to sink, in order (a
    // digest taken while writing instead of reading the file back).
    void tee(std::function<void(const void* data, std::size_t size)> sink) { sink_ = std::move(sink); }
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Appends the bytes of source and gives the file source's modification time.
    void copy_from(const std::filesystem::path& source);
    // Flushes what is written so far to disk, best effort, so that the commit has little left
    // to flush; the commit's own flush reports any failure.
    void flush_ahead();

    // Flushes the file to disk under its temporary name (given now when it has none) and
    // flushes the folder, so that the file outlives this process until a commit renames it;
    // it stays open for writing. Failures throw as commit's.
    void stage();

    // Flushes the file to disk, renames it over target and flushes the folder. When the
    // rename has not happened, target is left as it was and the temporary file is removed.
    void commit();

private:
    [[noreturn]] void fail(const std::string& what, int error);
    void give_name();

    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
    std::function<void(const void*, std::size_t)> sink_;
};

// Writes target through a TemporaryFile. When the writer throws or the stream fails,
// target is left as it was and the temporary file is removed; the error is rethrown
// (std::runtime_error on I/O).
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(std::ostream&)>& writer);

// The same write left staged (TemporaryFile::stage): the new file flushed beside target, which
// stays as it is until the returned file is committed.
std::unique_ptr<TemporaryFile> write_file_staged(const std::filesystem::path& target,
                                                 const std::function<void(std::ostream&)>& writer);

// Copies from over to through a TemporaryFile, with from's modification time.
void copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether name is one a writer of ours gives a file before its commit: ".<name>.tmp-<random>"
// or a Save's ".<body>.saving" (a body of a mesh ending).
bool is_leftover_name(const std::string& name);

// Whether name is one a TemporaryFile over target takes: ".<target's name>.tmp-<random>".
bool is_temporary_name_of(const std::string& name, const std::filesystem::path& target);

// Whether file is a regular file (not a link) unchanged for older_than and that no live
// writer holds.
bool unused_since(const std::filesystem::path& file, std::chrono::seconds older_than);

// Removes from folder (not below it) the files a killed writer left: leftover names that are
// unused since older_than. Links are left alone. Returns the bytes freed; never throws.
std::uintmax_t remove_leftover_files(const std::filesystem::path& folder,
                                     std::chrono::seconds older_than = std::chrono::hours(1));

}  // namespace morcela::core
