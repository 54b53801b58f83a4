#pragma once

// Symbolic links planted where a writer might put its temporary file, all pointing at a
// victim file elsewhere: a writer that opened one of them would overwrite the victim.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace morcela::test {

// Links at "."<name>".tmp-"<pid>"-"<n>" beside target for every n below count: the names
// a writer that numbers its temporaries per process would choose.
inline void plant_links_at_temporary_names(const std::filesystem::path& target,
                                           const std::filesystem::path& victim, int count = 200) {
    const std::string prefix = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int n = 0; n < count; ++n)
        std::filesystem::create_symlink(victim, target.parent_path() / (prefix + std::to_string(n)));
}

// The names of the entries of dir that are not symbolic links, sorted.
inline std::vector<std::string> non_link_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (!entry.is_symlink()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace morcela::test
