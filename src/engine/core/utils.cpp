#include "core/utils.hpp"

#include <system_error>

namespace morcela::core {

namespace fs = std::filesystem;

fs::path executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

fs::path data_root() {
    const fs::path exe_dir = executable_dir();
    const fs::path shared = exe_dir.parent_path() / "share" / "morcela";
    std::error_code ec;
    if (fs::is_directory(shared, ec)) return shared;
    return exe_dir;
}

bool is_source_build() {
    std::error_code ec;
    return fs::exists(data_root() / ".source-build", ec);
}

fs::path resource_path(std::initializer_list<std::string> parts) {
    fs::path rel;
    for (const auto& p : parts) rel /= p;
    const fs::path root = data_root();
    const fs::path candidates[] = {root / rel, executable_dir() / "_internal" / rel, root.parent_path() / rel};
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    return candidates[0];
}

}  // namespace morcela::core
