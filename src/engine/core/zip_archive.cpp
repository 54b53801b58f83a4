#include "core/zip_archive.hpp"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace morcela::core {

namespace {

struct ZipDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct ZipSourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string zip_error_message(zip_error_t* error) {
    std::string message = zip_error_strerror(error);
    zip_error_fini(error);
    return message;
}

}  // namespace

void write_zip_archive(TemporaryFile& file, const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipSourceFreer> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!memory) throw std::runtime_error("cannot create an archive in memory: " + zip_error_message(&error));
    std::unique_ptr<zip_t, ZipDiscarder> archive(zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error));
    if (!archive) throw std::runtime_error("cannot create an archive in memory: " + zip_error_message(&error));
    zip_error_fini(&error);
    zip_source_keep(memory.get());  // the archive holds one reference, memory the other

    // libzip reads the entries' bytes at zip_close.
    for (const ZipEntry& entry : entries) {
        zip_source_t* source = zip_source_buffer(archive.get(), entry.data, entry.size, 0);
        if (!source) throw std::runtime_error("cannot add '" + entry.name + "': " + zip_strerror(archive.get()));
        const zip_int64_t index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("cannot add '" + entry.name + "': " + zip_strerror(archive.get()));
        }
        if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                     entry.compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                     entry.compressed ? entry.level : 0) != 0)
            throw std::runtime_error("cannot set the compression of '" + entry.name + "': " +
                                     zip_strerror(archive.get()));
    }
    if (zip_close(archive.get()) != 0) throw std::runtime_error(zip_strerror(archive.get()));
    archive.release();

    if (zip_source_open(memory.get()) != 0)
        throw std::runtime_error(zip_error_strerror(zip_source_error(memory.get())));
    std::vector<char> chunk(std::size_t{1} << 16);
    for (;;) {
        const zip_int64_t n = zip_source_read(memory.get(), chunk.data(), chunk.size());
        if (n < 0) throw std::runtime_error(zip_error_strerror(zip_source_error(memory.get())));
        if (n == 0) break;
        file.write(chunk.data(), static_cast<std::size_t>(n));
    }
    zip_source_close(memory.get());
}

}  // namespace morcela::core
