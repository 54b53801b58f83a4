#include "core/mapped_file.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define MORCELA_HAS_MMAP 1
#endif

namespace morcela::core {

MappedFile::MappedFile(const std::filesystem::path& path) {
#ifdef MORCELA_HAS_MMAP
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::generic_category().message(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot size " + path.string());
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;
#endif
        void* p = ::mmap(nullptr, size_, PROT_READ, flags, fd, 0);
        if (p != MAP_FAILED) {
            mapping_ = p;
            data_ = static_cast<const char*>(p);
        }
    }
    ::close(fd);
    if (mapping_ || size_ == 0) return;
#endif
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot size " + path.string());
    buffer_.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(buffer_.data(), size)) throw std::runtime_error("cannot read " + path.string());
    size_ = buffer_.size();
    data_ = buffer_.data();
}

MappedFile::~MappedFile() {
#ifdef MORCELA_HAS_MMAP
    if (mapping_) ::munmap(mapping_, size_);
#endif
}

}  // namespace morcela::core
