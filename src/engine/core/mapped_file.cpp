#include "core/mapped_file.hpp"

#include "core/parallel.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define MORCELA_HAS_MMAP 1
#endif

namespace morcela::core {

#ifdef MORCELA_HAS_MMAP
namespace {

// Files from this size are read rather than mapped.
constexpr std::size_t kReadFrom = std::size_t(16) << 20;
constexpr std::size_t kReadSlice = std::size_t(8) << 20;

// Anonymous memory of size bytes holding the file's bytes, read by slices on every core;
// nullptr when such memory cannot be had. Throws when the file cannot be read whole.
void* read_into_memory(int fd, std::size_t size, const std::filesystem::path& path) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(memory, size, MADV_HUGEPAGE);
#endif
    std::atomic<int> failure{0};
    parallel_ranges(size, kReadSlice, [&](std::size_t begin, std::size_t end, unsigned) {
        char* at = static_cast<char*>(memory) + begin;
        while (begin < end && failure.load(std::memory_order_relaxed) == 0) {
            const ssize_t n = ::pread(fd, at, end - begin, static_cast<off_t>(begin));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = n < 0 ? errno : EIO;  // 0: the file ended early (it shrank)
                return;
            }
            begin += static_cast<std::size_t>(n);
            at += n;
        }
    });
    if (failure != 0) {
        ::munmap(memory, size);
        throw std::runtime_error("cannot read " + path.string() + ": " + std::generic_category().message(failure));
    }
    ::mprotect(memory, size, PROT_READ);
    return memory;
}

}  // namespace
#endif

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
    try {
        if (size_ >= kReadFrom) mapping_ = read_into_memory(fd, size_, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (size_ > 0 && !mapping_) {
        int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
        flags |= MAP_POPULATE;
#endif
        void* p = ::mmap(nullptr, size_, PROT_READ, flags, fd, 0);
        if (p != MAP_FAILED) mapping_ = p;
    }
    ::close(fd);
    if (mapping_) data_ = static_cast<const char*>(mapping_);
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
