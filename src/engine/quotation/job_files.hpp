#pragma once

// Files and folders of a Job folder: the Job folder and its Workzones come from customers, so
// deletes stay inside a given root and never follow links, and paths written into results are
// relative to the Workzone.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::quotation {

// path relative to workzone with "/" separators; a path outside the Workzone (or the Workzone
// itself) is given by its file name alone.
std::string workzone_relative(const std::filesystem::path& workzone, const std::filesystem::path& path);

// Paths in the order of their components compared as strings (so 0.0.0_10 comes before 0.0.0_2).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes target (a file, a link or a folder with everything in it) when it lies strictly inside
// root once the folders above it are resolved. A link is removed itself, never what it points to,
// also inside a folder being removed. True when nothing is left at target; false (and why, in
// error) when target lies outside root or could not be removed whole. Never throws.
bool remove_inside(const std::filesystem::path& root, const std::filesystem::path& target,
                   std::string* error = nullptr);

// Why a Workzone folder of the Job folder is not to be processed: it is a link to a folder outside
// the Job folder (once links are resolved), where its outputs would be written and its old ones
// deleted; none when it lies inside.
std::optional<std::string> workzone_outside_job(const std::filesystem::path& job, const std::filesystem::path& workzone);

// The model file named by a project's stl_path: a regular file that lies inside the Workzone
// (links resolved); none otherwise.
std::optional<std::filesystem::path> workzone_model_path(const std::filesystem::path& workzone,
                                                         const std::string& stl_path);

// Local date and time to the second, without fraction or zone: 2026-10-01T14:03:12.
std::string local_iso_time(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// value rounded to decimals places, ties to even on the decimal text (as the stored figures are).
double round_to(double value, int decimals);

}  // namespace morcela::quotation
