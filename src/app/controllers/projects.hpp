#pragma once

// The user's file flows: open, new, save, save as, reopening a project, loading and importing
// a model, and the clearing of the window's model state. The guided Workzone creation
// (prompt_save_project_for_split) is in controllers/io.hpp.

#include <filesystem>
#include <optional>
#include <string>

namespace morcela::io {
struct BodyRead;
}
namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// "Do you want to save your Workzone?" when the project has unsaved changes: Yes saves
// (Save As without a Workzone), No goes on unsaved. False when the caller must stop:
// Cancel, a Save As dialog cancelled, or a save that failed.
bool _prompt_save_workzone_if_needed(MainWindow& win);
// Remembers the folder of a file chosen to be opened as last_workzone_dir (a failed write is
// logged) and announces it to the watchdog as the open Workzone.
void _store_last_workzone_dir(const std::filesystem::path& file_path);
// <Documents>/Morcela/Workzones, created when possible; none without a home folder.
std::optional<std::filesystem::path> default_workzone_root();

// File > Open: the save question, the "Open File" dialog, then the file opened by its type
// after every tool was closed.
void open_any(MainWindow& win);
// Opens a file by its lower-cased ending: ".mcl" reopens the project, ".stl" starts an unsaved
// project on the file where it lies, ".obj", ".ply" and ".3mf" are imported into a new
// Workzone beside the file. With ask_save, the save question first (Cancel stops). False when
// nothing was opened.
bool open_path(MainWindow& win, const std::filesystem::path& file, bool ask_save = true);

// Forgets every model-related field and scene object: the body, the planes and boxes, the
// previews, the Workzone; resets the joint and tenon template choices; the window returns to
// WAITING. Best-effort steps skip their own failures; any other failure ends the clearing.
void clear_all(MainWindow& win);
// File > New: with prompt the save question (false, with nothing cleared, when it stops the
// flow); then the tools closed, Explode left, clear_all and the body undo history cleared.
bool new_project(MainWindow& win, bool prompt = true);
// Reopens a project file after clearing the window; false, with nothing changed, when the file
// cannot be read.
bool load_project(MainWindow& win, const std::filesystem::path& project_path);
// Writes the project file of the open Workzone; Save As without one. True when written.
bool save_project(MainWindow& win);
// Asks for a Workzone folder and saves the project into it; true when written.
bool save_project_as(MainWindow& win);
// Loads a model where it lies as the current body (big-file guard first when warn_big, unit
// question after when ask_units); the project counts as modified. False when refused or not
// loaded.
bool load_stl_from_path(MainWindow& win, const std::filesystem::path& file, bool show_error_dialog = true,
                        bool warn_big = true, bool ask_units = true);
// The same with the file already read (and checked) by the caller: it is not read again.
bool load_stl_from_path(MainWindow& win, const std::filesystem::path& file, io::BodyRead&& body,
                        bool show_error_dialog, bool warn_big, bool ask_units);
// Before a body is read: what a Save killed in its commit left beside it is put in place
// (core::finish_interrupted_commits of its folder), so that the body and its paint files are
// those of one Save. Never throws.
void finish_interrupted_saves(const std::filesystem::path& body);

// base/name with name made a safe file name, or when something of that name exists there
// the first free "{name}_{index:02d}" for the index 2, 3, ...; nothing is created.
std::filesystem::path _unique_dir(const std::filesystem::path& base, const std::string& name);

// Converts an OBJ to <stem>.stl in a new Workzone <stem>_from_obj[_NN] beside it, opens it and
// writes <stem>.mcl. A warning box, "OBJ import", on any failure; true when opened.
bool load_obj(MainWindow& win, const std::filesystem::path& file_path);
// Copies a PLY (file times kept, paint files carried) into a new Workzone <stem>_from_ply[_NN]
// beside it, opens the copy and writes <stem>.mcl. Big-file guard first; a warning box, "PLY
// import", on any failure; true when opened.
bool load_ply(MainWindow& win, const std::filesystem::path& file_path);
// Imports a 3MF into a new Workzone <stem>_from_3mf beside it (a plate chosen first when there
// are several), with its paint table when it is painted; false when refused, cancelled or failed.
bool load_3mf(MainWindow& win, const std::filesystem::path& file_path);

// Writes the displayed body to target (or to the current body's path): a PLY piece as the
// working PLY, anything else as binary STL. None when there is no body or path; a write
// failure throws. The written path becomes the current body's.
std::optional<std::filesystem::path> sync_current_mesh_to_stl(MainWindow& win,
                                                              const std::optional<std::filesystem::path>& target = {});

// Notes that the displayed body is what its file holds now (read from it or written to it).
void note_body_on_disk(MainWindow& win);
// Whether the displayed body is still what its file held when last noted: the same triangle
// data, unchanged since, and the file unchanged (size and time). A Save then leaves it alone.
bool body_matches_disk(const MainWindow& win);

// Connects File > Open, Save, Save As and New.
void connect_file_actions(MainWindow& win);

}  // namespace morcela::controllers
