#pragma once

// Reading the members of a ZIP archive (3MF packages) in tests.

#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::test {

// The names of the members of an archive, in their stored order (empty when it cannot be opened).
inline std::vector<std::string> zip_entry_names(const std::filesystem::path& archive_path) {
    std::vector<std::string> names;
    int code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) return names;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
    zip_discard(archive);
    return names;
}

// The bytes of one member, or none when the archive or the member cannot be read.
inline std::optional<std::string> zip_entry(const std::filesystem::path& archive_path, const std::string& name) {
    int code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!archive) return std::nullopt;
    std::optional<std::string> text;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(archive, name.c_str(), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
            std::string bytes(static_cast<std::size_t>(stat.size), '\0');
            if (zip_fread(file, bytes.data(), stat.size) == static_cast<zip_int64_t>(stat.size)) text = std::move(bytes);
            zip_fclose(file);
        }
    }
    zip_discard(archive);
    return text;
}

// How many times needle occurs in text.
inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace morcela::test
