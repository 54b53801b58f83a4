#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::core {

// Folder of the running executable (resolved through /proc/self/exe on Linux).
std::filesystem::path executable_dir();

// The program's data folder: <exe>/../share/morcela in an installation and in the
// build tree (which stages one there); the executable's folder otherwise.
std::filesystem::path data_root();

// True when the data folder belongs to a build tree rather than an installation.
bool is_source_build();

// A file or folder shipped with the program. Candidates in order: the data folder,
// <exe dir>/_internal, the data folder's parent; the first that exists wins, else
// the first candidate is returned so that the caller's own existence test fails.
std::filesystem::path resource_path(std::initializer_list<std::string> parts);

// ---- Results folders ----

// Kind of result and the prefix of its folders, in lookup order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RESULT_DIR_PREFIXES{{
    {"split", "splits_"},
    {"extract", "extract_"},
    {"cut", "cut_"},
    {"color", "colors_"},
}};
// Older split folders: results_<stem> (and the bare "results").
inline constexpr std::array<std::string_view, 1> LEGACY_SPLIT_PREFIXES{"results_"};
// Working sub-folders of a results folder whose files are never pieces.
inline constexpr std::array<std::string_view, 4> RESERVED_RESULT_SUBDIRS{
    "tenon_used", "_tenon_used", "_tenon_manifests", "_surfacic_contours"};

// Prefix of kind (an unknown kind takes the split prefix) followed by the stem of
// source; with no source, the prefix without its trailing "_".
std::string results_dir_name_for_source(const std::filesystem::path& source = {},
                                        std::string_view kind = "split");
std::filesystem::path results_dir_for(const std::filesystem::path& base_dir,
                                      const std::filesystem::path& source = {},
                                      std::string_view kind = "split");

// "split", "extract", "cut", "color" or none, from the last component of name,
// case-insensitively; "results" and "results_*" are splits.
std::optional<std::string> result_dir_kind(const std::filesystem::path& name);

// The existing results folder of source in base_dir: with a kind only that kind's
// folder, else split, extract, cut, color, then results_<stem>. Never throws.
std::optional<std::filesystem::path> find_results_dir(const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& source,
                                                      std::optional<std::string_view> kind = std::nullopt);

// (base, index) of a piece name <base>_<digits> (file name without its last extension).
std::optional<std::pair<std::string, std::string>> parse_split_result_name(const std::filesystem::path& name);

// A piece name, possibly followed by separated-body endings "_b<n>" or "_b<n>_<m>".
bool is_split_result_path(const std::filesystem::path& path);

// Piece files at any depth under results_root, outside reserved and "."/"_"
// sub-folders, sorted by path; empty on any error.
std::vector<std::filesystem::path> list_split_result_files(const std::filesystem::path& results_root);
bool has_split_result_files(const std::filesystem::path& results_root);

// Results folders directly in base_dir that hold pieces, sorted; empty on any error.
std::vector<std::filesystem::path> list_results_dirs(const std::filesystem::path& base_dir);
bool has_any_results_dir(const std::filesystem::path& base_dir);

// ---- User folders ----

// The user's home folder, or none when it cannot be told.
std::optional<std::filesystem::path> home_dir();

// A leading "~" (alone or before a separator) replaced by the home folder.
std::filesystem::path expand_user(const std::filesystem::path& path);

// A sub-folder of the user's Documents folder (or of the home folder when there is
// no Documents folder), created when missing; none when it cannot be made.
std::optional<std::filesystem::path> user_documents_subdir(std::initializer_list<std::string_view> parts);

// The Documents known folder joined with parts, created when possible; none on
// systems other than Windows.
std::optional<std::filesystem::path> windows_documents_subdir(std::initializer_list<std::string_view> parts);

// Creates the folder and its parents; throws std::filesystem::filesystem_error
// when it cannot be made. Returns the path as text.
std::string ensure_dir(const std::filesystem::path& path);

// path when absolute, else base_dir / path (no normalisation).
std::filesystem::path make_abs(const std::filesystem::path& base_dir, const std::filesystem::path& path);
// path relative to base_dir, or its file name alone when there is no relative form.
std::filesystem::path make_rel(const std::filesystem::path& base_dir, const std::filesystem::path& path);

// ---- Time ----

// Wall-clock milliseconds since the epoch.
double now_ms();

// Whether name can stand as one file name in a folder: not empty, not "." or "..", no path
// separator, no control character. Names read from files are checked before they become paths.
bool is_plain_file_name(std::string_view name);

// Both paths name one existing file (links followed); false when either cannot be examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Scoped timer: ms is 0.0 while it runs and the elapsed milliseconds once stopped;
// the destructor stops it and reports into the optional target.
class TimerMS {
public:
    TimerMS() = default;
    explicit TimerMS(double& target) : target_(&target) {}
    ~TimerMS() { stop(); }
    TimerMS(const TimerMS&) = delete;
    TimerMS& operator=(const TimerMS&) = delete;

    void stop();

    double ms = 0.0;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    double* target_ = nullptr;
    bool stopped_ = false;
};

}  // namespace morcela::core
