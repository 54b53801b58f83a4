/*
 * Locates the program's own data, the user's folders and the results folders of a source file, and
 * holds small path, time and file name helpers. A results folder is named by a kind's prefix plus
 * the source's stem; lookups rebuild that name, while listings scan a folder for known prefixes
 * and keep those that hold at least one piece. Pieces are recognised by name alone, through a
 * trailing "_<digits>" and a known suffix. Most lookups report trouble as an empty result, whereas
 * ensure_dir throws.
 */
#include "core/utils.hpp"

#include "core/piece_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace morcela::core {

namespace fs = std::filesystem;

fs::path executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc/self/exe the current folder stands in, so the result then depends
    // on where the program was started.
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

fs::path data_root() {
    const fs::path exe_dir = executable_dir();
    // For /opt/app/bin/prog this is /opt/app/share/morcela.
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
    // The second candidate starts from the executable's folder, which differs from root when the
    // shared data folder exists.
    const fs::path candidates[] = {root / rel, executable_dir() / "_internal" / rel, root.parent_path() / rel};
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    return candidates[0];
}

namespace {

// Changes A to Z only, independently of the locale, so the bytes of UTF-8 names pass through
// untouched.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool starts_with_name(std::string_view name, std::string_view prefix) {
#if defined(_WIN32)
    return ascii_lower(std::string(name)).starts_with(ascii_lower(std::string(prefix)));
#else
    return name.starts_with(prefix);
#endif
}

bool ends_with_name(std::string_view name, std::string_view suffix) {
#if defined(_WIN32)
    return ascii_lower(std::string(name)).ends_with(ascii_lower(std::string(suffix)));
#else
    return name.ends_with(suffix);
#endif
}

// Last component, also for a path written with a trailing separator.
fs::path last_component(const fs::path& path) {
    // "splits_a/" has an empty file name, and its parent path "splits_a" then supplies the
    // component.
    if (path.has_filename()) return path.filename();
    return path.parent_path().filename();
}

std::string source_stem(const fs::path& source) {
    // Drops the last extension only: "part.v2.stl" gives "part.v2". Sources that differ only in
    // extension, such as "a.stl" and "a.obj", therefore share a results folder name.
    return last_component(source).stem().string();
}

std::string_view prefix_of_kind(std::string_view kind) {
    for (const auto& [k, prefix] : RESULT_DIR_PREFIXES)
        if (k == kind) return prefix;
    return RESULT_DIR_PREFIXES[0].second;
}

bool all_digits(std::string_view text) {
    // The explicit empty test is needed because all_of is true for an empty range; without it
    // "part_" would pass as a piece.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_piece_stem(std::string_view stem) {
    const auto cut = stem.rfind('_');
    // Requires a non-empty base: "a_12" is a piece stem, while "_12" and "a_" are not.
    return cut != std::string_view::npos && cut > 0 && all_digits(stem.substr(cut + 1));
}

// True when ending reads "_b<digits>" optionally followed by "_<digits>".
bool is_separated_ending(std::string_view ending) {
    if (!ending.starts_with("_b")) return false;
    ending.remove_prefix(2);
    // Cuts at the first "_" after the number, so "_b2" and "_b2_1" match, but "_b2_1_3" does not,
    // as "1_3" is not all digits.
    const auto cut = ending.find('_');
    if (cut == std::string_view::npos) return all_digits(ending);
    return all_digits(ending.substr(0, cut)) && all_digits(ending.substr(cut + 1));
}

bool is_hidden_or_reserved(std::string_view name) {
    if (name.starts_with('.') || name.starts_with('_')) return true;
    return std::find(RESERVED_RESULT_SUBDIRS.begin(), RESERVED_RESULT_SUBDIRS.end(), name) !=
           RESERVED_RESULT_SUBDIRS.end();
}

bool matches_piece_glob(std::string_view name) {
    for (std::string_view suffix : piece_suffixes())
        if (ends_with_name(name, suffix)) return true;
    return false;
}

}  // namespace

std::string results_dir_name_for_source(const fs::path& source, std::string_view kind) {
    const std::string_view prefix = prefix_of_kind(kind);
    // Removes one character, which relies on every prefix ending in a single "_": "splits_"
    // becomes "splits".
    if (source.empty()) return std::string(prefix.substr(0, prefix.size() - 1));
    return std::string(prefix) + source_stem(source);
}

fs::path results_dir_for(const fs::path& base_dir, const fs::path& source, std::string_view kind) {
    return base_dir / results_dir_name_for_source(source, kind);
}

std::optional<std::string> result_dir_kind(const fs::path& name) {
    // The name is lowered once and compared with prefixes that are themselves lower case, so
    // "Splits_A" is a split on every system.
    const std::string last = ascii_lower(last_component(name).string());
    for (const auto& [kind, prefix] : RESULT_DIR_PREFIXES)
        if (last.starts_with(prefix)) return std::string(kind);
    if (last == "results") return std::string("split");
    for (std::string_view prefix : LEGACY_SPLIT_PREFIXES)
        if (last.starts_with(prefix)) return std::string("split");
    return std::nullopt;
}

std::optional<fs::path> find_results_dir(const fs::path& base_dir, const fs::path& source,
                                         std::optional<std::string_view> kind) {
    if (base_dir.empty() || source.empty()) return std::nullopt;
    std::vector<fs::path> candidates;
    if (kind) {
        candidates.push_back(results_dir_for(base_dir, source, *kind));
    } else {
        // The order of insertion is the order of preference, since the first existing candidate is
        // returned.
        for (const auto& entry : RESULT_DIR_PREFIXES) candidates.push_back(results_dir_for(base_dir, source, entry.first));
        for (std::string_view prefix : LEGACY_SPLIT_PREFIXES)
            candidates.push_back(base_dir / (std::string(prefix) + source_stem(source)));
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // A candidate that cannot be examined counts as absent and the search goes on.
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_split_result_name(const fs::path& name) {
    const std::string stem = last_component(name).stem().string();
    if (!is_piece_stem(stem)) return std::nullopt;
    const auto cut = stem.rfind('_');
    // The index stays text, which keeps leading zeros: "part_003.stl" gives "part" and "003". Only
    // the last "_" separates, so "a_1_2.stl" gives "a_1" and "2".
    return std::make_pair(stem.substr(0, cut), stem.substr(cut + 1));
}

bool is_split_result_path(const fs::path& path) {
    // stem is a view into this string, which must outlive the loop.
    const std::string name = last_component(path).stem().string();
    std::string_view stem = name;
    while (true) {
        // For "part_3_b2" the first test fails on "b2", the ending "_b2" is stripped, and "part_3"
        // then passes. "part_b2" shrinks to "part", which has no ending left, and is refused. Each
        // round shortens the stem, so the loop ends.
        if (is_piece_stem(stem)) return true;
        // Strip the shortest separated-body ending that leaves a non-empty rest.
        std::size_t cut = std::string_view::npos;
        // Runs from the last character down to index 1. Index 0 is left out so that something
        // remains before the ending.
        for (std::size_t i = stem.size(); i-- > 1;) {
            if (stem[i] == '_' && is_separated_ending(stem.substr(i))) {
                cut = i;
                break;
            }
        }
        if (cut == std::string_view::npos) return false;
        stem = stem.substr(0, cut);
    }
}

std::vector<fs::path> list_split_result_files(const fs::path& results_root) {
    std::vector<fs::path> files;
    if (results_root.empty()) return files;
    std::error_code ec;
    fs::recursive_directory_iterator it(results_root, ec);
    if (ec) return {};
    // A failed increment sets ec and turns the iterator into the end, which leaves the loop at
    // once. The test after the loop is what catches this and discards the partial list.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Type queries use their own error code, so one unreadable entry is skipped instead of
        // voiding the whole listing.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            // Reserved and "."/"_" folders never hold listed pieces: do not walk them.
            if (is_hidden_or_reserved(name)) it.disable_recursion_pending();
            continue;
        }
        // The name is tested first, which spares a type query for files with other suffixes.
        if (!matches_piece_glob(name) || !it->is_regular_file(type_ec)) continue;
        if (!is_split_result_path(path)) continue;
        files.push_back(path);
    }
    if (ec) return {};
    std::sort(files.begin(), files.end());
    return files;
}

bool has_split_result_files(const fs::path& results_root) {
    // Costs a full walk of the folder, and an error during that walk reads as "no pieces".
    return !list_split_result_files(results_root).empty();
}

std::vector<fs::path> list_results_dirs(const fs::path& base_dir) {
    if (base_dir.empty()) return {};
    std::vector<std::string_view> prefixes;
    for (const auto& entry : RESULT_DIR_PREFIXES) prefixes.push_back(entry.second);
    for (std::string_view prefix : LEGACY_SPLIT_PREFIXES) prefixes.push_back(prefix);

    std::vector<fs::path> dirs;
    std::error_code ec;
    fs::directory_iterator it(base_dir, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        const std::string name = it->path().filename().string();
        const bool named = std::any_of(prefixes.begin(), prefixes.end(),
                                       [&](std::string_view prefix) { return starts_with_name(name, prefix); });
        // A plain file with a matching name drops out here: it cannot be iterated, so its listing
        // is empty.
        if (named && has_split_result_files(it->path())) dirs.push_back(it->path());
    }
    // As in the piece listing, a failed increment ends the loop and is caught here.
    if (ec) return {};
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
}

bool has_any_results_dir(const fs::path& base_dir) { return !list_results_dirs(base_dir).empty(); }

std::optional<fs::path> home_dir() {
#if defined(_WIN32)
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return fs::path(profile);
    const char* drive = std::getenv("HOMEDRIVE");
    const char* home = std::getenv("HOMEPATH");
    // HOMEPATH carries no drive letter, so the two are joined as text.
    if (drive && home && *home) return fs::path(std::string(drive) + home);
    return std::nullopt;
#else
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // getpwuid_r stores the strings of the entry in this buffer, so pw_dir is copied into a path
    // before the function returns. The account database is consulted only when HOME is unset or
    // empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
#endif
}

fs::path expand_user(const fs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    const bool bare = text.size() == 1;
    const bool separated = text.size() > 1 && (text[1] == '/' || text[1] == fs::path::preferred_separator);
    // "~name" is returned unchanged: other users' home folders are not looked up.
    if (!bare && !separated) return path;
    const auto home = home_dir();
    if (!home) return path;
    // substr(2) drops "~" and the separator, so "~/a/b" becomes home / "a/b".
    return bare ? *home : *home / text.substr(2);
}

std::optional<fs::path> windows_documents_subdir(std::initializer_list<std::string_view> parts) {
#if defined(_WIN32)
    fs::path base;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &known)) && known) base = fs::path(known);
    // The system allocates this string and the caller must free it; base already holds its own
    // copy.
    if (known) CoTaskMemFree(known);
    if (base.empty()) {
        const auto home = home_dir();
        if (!home) return std::nullopt;
        base = *home / "Documents";
    }
    for (const auto& part : parts) base /= part;
    std::error_code ec;
    fs::create_directories(base, ec);  // a failure still returns the path
    return base;
#else
    (void)parts;
    return std::nullopt;
#endif
}

std::optional<fs::path> user_documents_subdir(std::initializer_list<std::string_view> parts) {
#if defined(_WIN32)
    return windows_documents_subdir(parts);
#else
    const auto home = home_dir();
    if (!home) return std::nullopt;
    std::error_code ec;
    fs::path target = fs::is_directory(*home / "Documents", ec) ? *home / "Documents" : *home;
    for (const auto& part : parts) target /= part;
    fs::create_directories(target, ec);
    // Unlike the Windows branch, a folder that could not be created yields none.
    if (ec || !fs::is_directory(target, ec)) return std::nullopt;
    return target;
#endif
}

std::string ensure_dir(const fs::path& path) {
    // This overload throws on failure by itself; the test below covers a path that exists without
    // being a folder.
    fs::create_directories(path);
    if (!fs::is_directory(path))
        throw fs::filesystem_error("not a folder", path, std::make_error_code(std::errc::not_a_directory));
    return path.string();
}

fs::path make_abs(const fs::path& base_dir, const fs::path& path) {
    if (path.is_absolute()) return path;
    return base_dir / path;
}

fs::path make_rel(const fs::path& base_dir, const fs::path& path) {
    const auto normal = [](const fs::path& p) {
        std::error_code ec;
        fs::path out = fs::absolute(p, ec).lexically_normal();
        // Drops a trailing separator, which would otherwise count as an extra empty component. The
        // root is kept, as it has nothing else.
        if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
        return out;
    };
    // Works on the text of the paths without resolving links: /w/a/b seen from /w/c is "../a/b",
    // and a path seen from itself is ".".
    fs::path rel = normal(path).lexically_relative(normal(base_dir));
    if (rel.empty()) return path.filename();
    return rel;
}

double now_ms() {
    using namespace std::chrono;
    // The system clock can be adjusted while the program runs, so durations are measured by
    // TimerMS on the steady clock.
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void TimerMS::stop() {
    // Only the first call counts. After an explicit stop the destructor changes nothing, and the
    // target, which must outlive the timer, is written once.
    if (stopped_) return;
    stopped_ = true;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    if (target_) *target_ = ms;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // The cast matters where char is signed: UTF-8 bytes above 0x7F would be negative and be
        // refused as control characters. The backslash is refused on every system.
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    // An error, such as a missing file, gives false.
    return !ec && same;
}

}  // namespace morcela::core
