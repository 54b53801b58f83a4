#pragma once

// The Workzone: its project file, its folder, and the model placed into it.

#include "core/project_file.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Places the current body into the Workzone, then writes the project file at path. True on
// success; a failure (the body or the file not written) shows "Failed to save project" and
// leaves the previous files whole.
bool write_project_file(MainWindow& win, const std::filesystem::path& path);

// Reads a project file into the window; false, with "Failed to load project", when the file
// is unreadable (then nothing changes). A body that cannot be loaded is reported and the
// rest is restored.
bool load_project_file(MainWindow& win, const std::filesystem::path& project_path);
// The same with the file's members read already.
void load_project_file(MainWindow& win, const std::filesystem::path& project_path, const core::ProjectData& data);

// The Workzone folder chosen in the save dialog, or none when cancelled.
std::optional<std::filesystem::path> save_project_as_dialog(MainWindow& win);

// Creates the Workzone folder (".mcl", then a model extension, cut off), makes it the window's
// Workzone and writes its project file; false for an empty path or when the folder or the
// project could not be written (the window's Workzone is then the previous one).
bool ensure_project_dir(MainWindow& win, const std::string& dir_path);

// The guided save: asks where to create the Workzone; true once one exists.
bool prompt_save_project_for_split(MainWindow& win);

// Makes the paint sidecar and table of src_model follow its copy dest_model into project_dir.
void carry_paint_files(const std::filesystem::path& src_model, const std::filesystem::path& dest_model,
                       const std::filesystem::path& project_dir, std::optional<std::int64_t> n_body);

// The folder where a Workzone for a model in body_folder is proposed: the parent of a folder
// that holds a project file, else the folder itself.
std::filesystem::path start_folder_outside_workzone(const std::filesystem::path& body_folder);
// <start>/<name>, or the first free <name>_02, <name>_03, ... (_unique_dir: the name made safe).
std::filesystem::path free_workzone_path(const std::filesystem::path& start, const std::string& name);

}  // namespace morcela::controllers
