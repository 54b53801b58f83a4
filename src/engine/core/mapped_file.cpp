#include "core/mapped_file.hpp"

#include "core/parallel.hpp"

#include <atomic>
#include <cstdint>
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

constexpr std::size_t kLargePage = std::size_t(2) << 20;

// Anonymous memory of size bytes rounded up to whole large pages, starting on a large page's
// boundary (a part of a large page at either end would be faulted in small pages, at several
// times the cost); nullptr when it cannot be had. Its length is mapped_size.
void* large_page_memory(std::size_t size, std::size_t& mapped_size) {
    mapped_size = (size + kLargePage - 1) / kLargePage * kLargePage;
    const std::size_t reserved = mapped_size + kLargePage;
    void* reservation = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reservation == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(reservation);
    const std::uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
    if (aligned > start) ::munmap(reservation, aligned - start);
    const std::size_t tail = start + reserved - (aligned + mapped_size);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + mapped_size), tail);
    void* memory = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(memory, mapped_size, MADV_HUGEPAGE);
#endif
    return memory;
}

// The file's bytes in large-page memory (its length is mapped_size), read by slices on every
// core; nullptr when such memory cannot be had. Throws when the file cannot be read whole.
void* read_into_memory(int fd, std::size_t size, const std::filesystem::path& path, std::size_t& mapped_size) {
    void* memory = large_page_memory(size, mapped_size);
    if (!memory) return nullptr;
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
        ::munmap(memory, mapped_size);
        throw std::runtime_error("cannot read " + path.string() + ": " + std::generic_category().message(failure));
    }
    ::mprotect(memory, mapped_size, PROT_READ);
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
        if (size_ >= kReadFrom) mapping_ = read_into_memory(fd, size_, path, mapped_size_);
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
        if (p != MAP_FAILED) {
            mapping_ = p;
            mapped_size_ = size_;
        }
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
    if (mapping_) ::munmap(mapping_, mapped_size_);
#endif
}

}  // namespace morcela::core
