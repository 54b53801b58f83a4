#pragma once

// A whole file's bytes, read-only. A large file is read once, on every core, into memory of
// large pages (scanning a file mapping of small pages costs several times more than the read);
// a small one is mapped (no copy, pages come from the file cache); where neither is possible,
// it is read into a buffer.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace morcela::core {

class MappedFile {
public:
    // Throws std::runtime_error when the file cannot be opened, sized or read.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view bytes() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;   // the mapped region (the file, or memory the file was read into)
    std::size_t mapped_size_ = 0;
    std::vector<char> buffer_;  // the bytes, when read without a mapping
};

}  // namespace morcela::core
