/*
 * Tells PLY and STL pieces apart by file name alone and swaps one extension for the other. The
 * type tests share real_suffix, so "Part.STL" counts as ".stl"; no file is opened.
 */
#include "core/piece_files.hpp"

#include <stdexcept>
#include <system_error>

namespace morcela::core {

namespace fs = std::filesystem;

std::array<std::string_view, 2> piece_suffixes() { return CLEAR_SUFFIXES; }

std::array<std::string_view, 2> piece_globs() { return {"*.ply", "*.stl"}; }

std::string real_suffix(const fs::path& path) {
    std::string ext = path.filename().extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_piece_file(const fs::path& path) {
    const std::string ext = real_suffix(path);
    return ext == PLY_SUFFIX || ext == STL_SUFFIX;
}

bool is_ply_piece(const fs::path& path) { return real_suffix(path) == PLY_SUFFIX; }

bool is_stl_piece(const fs::path& path) { return real_suffix(path) == STL_SUFFIX; }

fs::path with_type(const fs::path& path, std::string_view suffix) {
    if (suffix != PLY_SUFFIX && suffix != STL_SUFFIX)
        throw std::invalid_argument("not a piece type: " + std::string(suffix));
    // replace_extension would turn "dir/" into "dir/.stl", a name with no stem.
    if (path.filename().empty()) throw std::invalid_argument("no file name in " + path.string());
    fs::path out = path;
    out.replace_extension(fs::path(std::string(suffix)));
    return out;
}

bool any_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace morcela::core
