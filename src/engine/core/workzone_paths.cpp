/*
 * Decides whether a path stays under a root by resolving the folders that hold it and comparing
 * whole components. The write and folder checks build on that one test. The answers describe the
 * disk at the moment of the call.
 */
#include "core/workzone_paths.hpp"

#include <system_error>

namespace morcela::core {

namespace fs = std::filesystem;

namespace {

bool has_prefix(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        // Compares components, not characters, so /w/ab is not inside /w/a. A path equal to root
        // passes.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

bool stays_inside(const fs::path& root, const fs::path& path) {
    if (root.empty() || path.empty() || !path.has_filename()) return false;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return false;
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (ec || !absolute.has_filename()) return false;
    // A dangling link on the way resolves nowhere yet: it could lead anywhere once made.
    fs::path prefix;
    for (const fs::path& part : absolute.parent_path()) {
        prefix /= part;
        if (fs::is_symlink(fs::symlink_status(prefix, ec)) && !fs::exists(prefix, ec)) return false;
    }
    // With root /w and a link /w/out to /tmp, /w/out/a resolves to /tmp/a and is refused.
    const fs::path holder = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return false;
    const fs::path name = absolute.filename();
    if (name == "." || name == "..") return false;
    return has_prefix(holder / name, base);
}

bool writable_inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    // A path that does not exist yet is not a link, so new files are allowed.
    return stays_inside(root, path) && !fs::is_symlink(fs::symlink_status(path, ec));
}

bool make_folder_inside(const fs::path& root, const fs::path& folder) {
    // The folder must stay inside whatever part of it exists already.
    if (!stays_inside(root, folder / "x")) return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The "x" is never created; it makes folder itself one of the resolved holders. The test is
    // repeated on what now exists.
    return !ec && fs::is_directory(fs::symlink_status(folder, ec)) && stays_inside(root, folder / "x");
}

}  // namespace morcela::core
