#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morcela::test {

// The shared real meshes beside the checkout; absent in a user's clone.
inline std::optional<std::filesystem::path> shared_data_dir() {
    std::filesystem::path dir = std::filesystem::path(MORCELA_SOURCE_DIR) / ".." / "shared" / "data";
    if (std::filesystem::is_directory(dir)) return std::filesystem::canonical(dir);
    return std::nullopt;
}

inline std::optional<std::filesystem::path> shared_mesh(const std::string& name) {
    auto dir = shared_data_dir();
    if (!dir) return std::nullopt;
    auto path = *dir / "meshes" / name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return path;
}

// A fresh empty folder under the build tree for one test.
inline std::filesystem::path scratch_dir(const std::string& name) {
    auto dir = std::filesystem::path(MORCELA_BUILD_DIR) / "test-scratch" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::filesystem::path artifacts_dir() {
    auto dir = std::filesystem::path(MORCELA_BUILD_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace morcela::test
