#pragma once

// The piece files a Split wrote into its results folder.

#include <algorithm>
#include <filesystem>
#include <vector>

namespace morcela::test {

// Every .stl and .ply under dir, sorted, except those in folders whose name starts with "_"
// (tenon copies, manifests, contours).
inline std::vector<std::filesystem::path> pieces_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".stl" || ext == ".ply") &&
            e.path().parent_path().filename().string().rfind("_", 0) != 0)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace morcela::test
