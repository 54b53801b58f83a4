/*
 * Reads members by name from a ZIP archive through libzip, which stays open as long as the reader
 * lives. read and read_head both go through read_up_to, which inflates in chunks of up to 64 KiB:
 * for the first the limit is an error, for the second the place to stop. A missing member gives
 * nullopt, while failures throw with the archive's path in the message.
 */
#include "core/zip_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <stdexcept>

namespace morcela::core {

namespace {

struct ArchiveCloser {
    // Discarding closes the archive without trying to write anything back.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

struct ZipReader::Impl {
    std::unique_ptr<zip_t, ArchiveCloser> archive;
    std::string where;
};

ZipReader::ZipReader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
    impl_->where = path.string();
    int code = 0;
    // ZIP_CHECKCONS adds consistency checks, so an archive whose structures disagree is refused
    // here rather than at a later read.
    impl_->archive.reset(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!impl_->archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Copied into a string before zip_error_fini releases the error's own text.
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("cannot read " + impl_->where + ": " + message);
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
ZipReader::~ZipReader() = default;

std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(impl_->archive.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(impl_->archive.get(), static_cast<zip_uint64_t>(i), 0)) out.push_back(name);
    return out;
}

bool ZipReader::has(const std::string& name) const { return zip_name_locate(impl_->archive.get(), name.c_str(), 0) >= 0; }

std::optional<std::string> ZipReader::read(const std::string& name, std::size_t max_bytes) const {
    return read_up_to(name, max_bytes, true);
}

std::optional<std::string> ZipReader::read_head(const std::string& name, std::size_t bytes) const {
    return read_up_to(name, bytes, false);
}

std::optional<std::string> ZipReader::read_up_to(const std::string& name, std::size_t bytes, bool whole) const {
    const zip_int64_t index = zip_name_locate(impl_->archive.get(), name.c_str(), 0);
    if (index < 0) return std::nullopt;
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(impl_->archive.get(), zip_uint64_t(index), 0));
    if (!file)
        throw std::runtime_error("cannot open " + name + " in " + impl_->where + ": " + zip_strerror(impl_->archive.get()));
    std::string out;
    char chunk[65536];
    for (;;) {
        // A head asks only for what is still wanted: 100000 bytes are read as at most 65536, then
        // 34464, and then room is 0. A whole read asks for full chunks so that it notices bytes
        // beyond the limit.
        const std::size_t room = whole ? sizeof chunk : std::min(sizeof chunk, bytes - out.size());
        if (room == 0) break;
        const zip_int64_t got = zip_fread(file.get(), chunk, room);
        if (got < 0)
            throw std::runtime_error("cannot read " + name + " in " + impl_->where + ": " + zip_file_strerror(file.get()));
        if (got == 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so memory exceeds the limit by one chunk at most, whatever
        // size the archive declares. A member of exactly the limit passes.
        if (whole && out.size() > bytes)
            throw std::runtime_error(name + " in " + impl_->where + " is larger than " + std::to_string(bytes) + " bytes");
    }
    return out;
}

}  // namespace morcela::core
