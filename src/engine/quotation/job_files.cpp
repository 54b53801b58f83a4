/*
 * Answers where a path lies, deletes within a given root, and formats times and rounded figures.
 * The checks that guard a folder first resolve links with resolved and then compare components
 * with strictly_inside; workzone_relative works on the path text alone. File system errors come
 * back as values, through error_code, and not as exceptions from those calls.
 */
#include "quotation/job_files.hpp"

#include "core/project_file.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <system_error>
#include <vector>

namespace morcela::quotation {

namespace fs = std::filesystem;

namespace {

// Empty components are dropped because a trailing separator yields one: "a/b/" and "a/b" give the
// same list.
std::vector<std::string> parts_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path)
        if (!part.empty()) parts.push_back(part.string());
    return parts;
}

// dir with its existing part resolved (links followed), the rest kept lexically; empty on failure.
fs::path resolved(const fs::path& dir) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return {};
    return out;
}

// Whole components are compared, so "/job2" is not inside "/job", and the root is not inside
// itself. Both paths must be resolved before, as ".." would be plain text here.
bool strictly_inside(const fs::path& root, const fs::path& path) {
    const auto r = parts_of(root), p = parts_of(path);
    if (p.size() <= r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i]) return false;
    return true;
}

}  // namespace

std::string workzone_relative(const fs::path& workzone, const fs::path& path) {
    std::error_code ec;
    const fs::path base = fs::absolute(workzone, ec).lexically_normal();
    const fs::path full = fs::absolute(path, ec).lexically_normal();
    const fs::path rel = full.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return path.filename().generic_string();
    return rel.generic_string();
}

bool path_less(const fs::path& a, const fs::path& b) { return parts_of(a) < parts_of(b); }

bool remove_inside(const fs::path& root, const fs::path& target, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Joined to its parent, ".." would count as one more component and pass strictly_inside while
    // meaning the folder above.
    if (target.empty() || !target.has_filename() || target.filename() == "." || target.filename() == "..")
        return fail("not a file name: " + target.string());
    const fs::path base = resolved(root);
    const fs::path parent = resolved(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    if (base.empty() || parent.empty()) return fail("cannot resolve " + target.string());
    // Only the parent is resolved. Resolving the last name too would replace a link by what it
    // points to, and that would be deleted.
    const fs::path item = parent / target.filename();
    if (!strictly_inside(base, item)) return fail(target.string() + " lies outside " + root.string());
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(item, ec);
    if (ec || st.type() == fs::file_type::not_found) return true;
    // remove_all never follows a link: a link found inside the folder goes as a link.
    if (st.type() == fs::file_type::directory)
        fs::remove_all(item, ec);
    else
        fs::remove(item, ec);
    if (ec) return fail("cannot remove " + item.string() + ": " + ec.message());
    return true;
}

std::optional<std::string> workzone_outside_job(const fs::path& job, const fs::path& workzone) {
    const fs::path base = resolved(job), real = resolved(workzone);
    if (!base.empty() && !real.empty() && strictly_inside(base, real)) return std::nullopt;
    const std::string name = workzone.filename().string();
    if (real.empty()) return "Workzone " + name + " skipped: its folder cannot be resolved";
    return "Workzone " + name + " skipped: it is a link to " + real.string() + ", outside the job folder";
}

std::optional<fs::path> workzone_model_path(const fs::path& workzone, const std::string& stl_path) {
    const auto path = core::resolve_in_workzone(workzone, stl_path);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    return path;
}

std::string local_iso_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills this local struct, so threads do not share the static buffer of localtime.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

double round_to(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    char text[400];
    // Rounding happens on the exact binary value: 0.125 to two decimals is a true tie and gives
    // 0.12, while 2.675 is stored slightly lower and gives 2.67. Text that does not fit the buffer
    // leaves the value unrounded.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return value;
    double out = value;
    std::from_chars(text, end, out);
    return out;
}

}  // namespace morcela::quotation
