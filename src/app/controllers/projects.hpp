#pragma once

// The user's file flows: open, new, save, save as, reopening a project, loading a model.

#include <vtkPolyData.h>

#include <filesystem>
#include <optional>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// "Do you want to save your Workzone?" when the project has unsaved changes: Yes saves
// (Save As without a Workzone), No goes on unsaved. False when the caller must stop:
// Cancel, a Save As dialog cancelled, or a save that failed.
bool _prompt_save_workzone_if_needed(MainWindow& win);
// File > Open: the save question, then asks for a file and opens it by its type.
void open_file(MainWindow& win);
// Opens a file by its type; false when it was not opened. A model first clears the project,
// after the save question when ask_save is set (a Cancel there stops the opening).
bool open_path(MainWindow& win, const std::filesystem::path& file, bool ask_save = true);
// Forgets the model, the Workzone and the planes; the window returns to WAITING. With prompt,
// the save question first; false, with nothing cleared, when it stops the flow.
bool new_project(MainWindow& win, bool prompt = true);
// Reopens a project file after clearing the window.
bool load_project(MainWindow& win, const std::filesystem::path& project_path);
// Writes the project file of the open Workzone; Save As without one. True when written.
bool save_project(MainWindow& win);
// Asks for a Workzone folder and saves the project into it; true when written.
bool save_project_as(MainWindow& win);
// Loads a model where it lies as the current body (big-file guard first, unit question
// after, when asked).
bool load_stl_from_path(MainWindow& win, const std::filesystem::path& file, bool show_error_dialog = true,
                        bool warn_big = true, bool ask_units = true);
// Writes the displayed body to target (or to the current body's path): a PLY piece as the
// working PLY, anything else as binary STL. None when there is no body or path; a write
// failure throws. The written path becomes the current body's.
std::optional<std::filesystem::path> sync_current_mesh_to_stl(MainWindow& win,
                                                              const std::optional<std::filesystem::path>& target = {});

// Writes a body to path as the file type that kind names: a PLY piece as the working PLY (with
// its face colours, three own vertices per face, when it has only those), else binary STL.
// Through a temporary file; throws on failure.
void write_body_file(vtkPolyData* polydata, const std::filesystem::path& path, const std::filesystem::path& kind);

// Connects File > Open, Save, Save As and New.
void connect_file_actions(MainWindow& win);

}  // namespace morcela::controllers
