#pragma once

// Reading members of a ZIP archive (3MF packages), each member bounded in size.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::core {

class ZipReader {
public:
    // Opens the archive; throws std::runtime_error when it is not a readable ZIP archive.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::vector<std::string> names() const;
    bool has(const std::string& name) const;
    // The whole member; none when there is no such member. Throws std::runtime_error when it
    // holds more than max_bytes or cannot be inflated.
    std::optional<std::string> read(const std::string& name, std::size_t max_bytes = std::size_t{64} << 20) const;
    // At most the first bytes of the member; none when there is no such member. Throws as read.
    std::optional<std::string> read_head(const std::string& name, std::size_t bytes) const;

private:
    std::optional<std::string> read_up_to(const std::string& name, std::size_t bytes, bool whole) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morcela::core
