/*
 * Opens, imports, saves and clears the project of the main window. The file ending picks the way
 * in: a .mcl is read before the session is cleared, a .stl is loaded where it lies, and .obj, .3mf
 * and .ply are first converted or copied into a new folder beside the source. The imports share
 * one ending, which clears the window, sets the folder and body path, loads the body and saves the
 * project. These flows work on the window's project folder, project file, body path and modified
 * flag, and refuse to start while a body is loading. A stamp taken of the body and its file tells
 * later whether the two still agree.
 */
#include "controllers/projects.hpp"

#include "controllers/big_file_guard.hpp"
#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_loader.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/printers.hpp"
#include "core/atomic_file.hpp"
#include "core/commit_set.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/safe_names.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "geom/polydata.hpp"
#include "io/big_file_guard.hpp"
#include "io/body_files.hpp"
#include "io/format_error.hpp"
#include "io/obj.hpp"
#include "io/ply.hpp"
#include "io/sew_cache.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "services/window_services.hpp"
#include "support/app_identity.hpp"
#include "support/session_log.hpp"
#include "surfacic/split_results.hpp"
#include "threemf/import_3mf.hpp"
#include "threemf/import_memory.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/import_3mf_dialogs.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/printer_ops.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"
#include "workers/import3mf_worker.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRadioButton>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.projects"); }

// Lower case and with the dot, to compare with real_suffix. An ending added here needs a branch in
// open_by_type too, or open_path would ask about saving and then refuse the file.
constexpr std::array<std::string_view, 5> OPENED_SUFFIXES{".mcl", ".stl", ".obj", ".3mf", ".ply"};

// For the steps whose failure must not stop the flow around them, such as a title refresh in the
// middle of an opening.
void best_effort(std::string_view what, const std::function<void()>& step) {
    widgets::guarded_debug(logger(), what, step);
}

// The one refresh of the action states after an opening or a clearing: the mode follows the
// body (PREPARE with one, WAITING without), then the actions follow the mode.
void refresh_action_states(MainWindow& win) {
    widgets::guarded_error(logger(), "Action states", [&] { win.update_action_states(); });
}

void refresh_title(MainWindow& win) {
    best_effort("Window title", [&] { win.update_window_title(); });
}

// False when a tool stayed open (its unsaved work kept by the user): the command stops there.
bool close_tools(MainWindow& win) {
    // Starts as true, so an exception while closing does not block the command; it takes an
    // explicit false from the window to stop it.
    bool closed = true;
    best_effort("Close tools", [&] { closed = win._close_other_overlays(std::nullopt); });
    return closed;
}

// Takes a prop out of the main scene, by its name when the plotter knows it.
void remove_prop(MainWindow& win, vtkProp* prop) {
    if (!win.plt || !prop) return;
    // The plotter looks its actors up by name, so the prop is matched by pointer to find that
    // name. A prop the plotter has no name for is taken straight from the renderer. The return
    // right after the removal leaves the loop before the name list is used again.
    for (const std::string& name : win.plt->actor_names()) {
        if (win.plt->actor(name) == prop) {
            win.plt->remove_actor(name, false);
            return;
        }
    }
    if (vtkRenderer* renderer = win.plt->renderer()) renderer->RemoveViewProp(prop);
}

void uncheck_presplit_action(MainWindow& win) {
    if (!win.ui || !win.ui->actionPreSplitPart) return;
    // With signals blocked, whatever listens to the action is not started by a mere reset of its
    // check mark.
    const widgets::SignalBlocker blocker{win.ui->actionPreSplitPart};
    win.ui->actionPreSplitPart->setChecked(false);
}

// The cube grid and the cut planes leave the scene.
void clear_grid_and_planes(MainWindow& win) {
    // The actors leave the scene before the list is emptied, because the list is what tells which
    // props to remove.
    for (const auto& actor : win.presplit().cube_grid_actors) remove_prop(win, actor);
    win.presplit().cube_grid_actors.clear();
    ui::clear_planes(win);
}

// True, with a log line, while a body file is being read: no flow starts inside another.
bool still_loading(const MainWindow& win, std::string_view flow) {
    if (!win._loading_body) return false;
    logger().warning(flow, " refused: a model is still loading");
    return true;
}

// A file or folder name from a translatable pattern, made safe to stand in its folder.
std::string pattern_name(std::string_view context, std::string_view pattern, const core::TextArgs& args) {
    return core::safe_file_name(widgets::translated(context, pattern, args).toStdString());
}

void warn_import(MainWindow& win, std::string_view title, std::string_view text, const core::TextArgs& args = {}) {
    QMessageBox::warning(&win, widgets::translated("dialog title", title), widgets::translated("import dialog", text, args));
}

// The slicer parts an import left out of the body, named in the window.
void say_left_out_parts(MainWindow& win, const std::vector<threemf::LeftOutParts>& left_out) {
    QStringList parts;
    for (const threemf::LeftOutParts& p : left_out) {
        std::string name = p.kind;
        // Builds the plural as a translation key: "volume of type x" becomes "volumes of type x",
        // since substr(6) keeps what follows "volume", and another kind gets a final s, as
        // "modifier" gives "modifiers". Singular and plural are thus separate entries for the
        // translator.
        if (p.parts != 1) name = name.rfind("volume of type", 0) == 0 ? "volumes" + name.substr(6) : name + "s";
        const QString kind = widgets::translated("3mf part kind", name);
        parts << widgets::translated("import dialog", "{count} {kind} ({triangles} triangles)",
                                     {{"count", static_cast<long long>(p.parts)},
                                      {"kind", kind.toStdString()},
                                      {"triangles", static_cast<long long>(p.triangles)}});
    }
    services::Message message;
    message.icon = QMessageBox::Information;
    message.title = widgets::translated("dialog title", "3MF Import");
    message.text = widgets::translated("import dialog",
                                       "These parts of the package are slicer settings, not material: they were left "
                                       "out of the body.\n\n{parts}",
                                       {{"parts", parts.join("\n").toStdString()}});
    message.object_name = QStringLiteral("threemf_left_out");
    // As plain text, a character such as < in a part name is shown as it is and not read as
    // markup.
    message.format = Qt::PlainText;
    win.window_services->show_message(message);
}

// Tries the last used folder, then the default Workzone root; an empty string leaves the choice to
// Qt. The error_code forms make a folder that has gone, or cannot be reached, count as absent
// instead of throwing.
QString open_start_folder() {
    std::error_code ec;
    const std::string last = core::get_general_parameters()->last_workzone_dir;
    if (!last.empty() && fs::is_directory(last, ec)) return QString::fromStdString(last);
    if (const auto root = default_workzone_root(); root && fs::is_directory(*root, ec))
        return QString::fromStdString(root->string());
    return {};
}

std::optional<fs::path> ask_file_to_open(MainWindow& win) {
    constexpr char FILTER[] = "file filter";
    const QStringList filters{
        widgets::translated(FILTER, "Project / STL / OBJ / 3MF / PLY (*.mcl *.stl *.obj *.3mf *.ply)"),
        widgets::translated(FILTER, "Project Files (*.mcl)"),
        widgets::translated(FILTER, "STL Files (*.stl)"),
        widgets::translated(FILTER, "OBJ Files (*.obj)"),
        widgets::translated(FILTER, "3MF Files (*.3mf)"),
        widgets::translated(FILTER, "PLY Files (*.ply)"),
        widgets::translated(FILTER, "All Files (*)"),
    };
    QFileDialog dialog(&win, widgets::translated("file dialog title", "Open File"), open_start_folder());
    dialog.setObjectName(QStringLiteral("openFileDialog"));
    dialog.setNameFilters(filters);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
}

// The file opened by its lower-cased ending; false for any other ending or when not opened.
bool open_by_type(MainWindow& win, const fs::path& file) {
    const std::string suffix = core::real_suffix(file);
    if (suffix == ".mcl") return load_project(win, file);
    if (suffix == ".stl") {
        // The .stl branch clears the session itself, because load_stl_from_path keeps the project
        // folder and file. The other branches clear further in: load_project after reading its
        // file, the imports in open_imported.
        best_effort("New project", [&] { new_project(win, false); });
        const bool loaded = load_stl_from_path(win, file);
        refresh_title(win);
        return loaded;
    }
    if (suffix == ".obj") return load_obj(win, file);
    if (suffix == ".3mf") return load_3mf(win, file);
    if (suffix == ".ply") return load_ply(win, file);
    logger().info("Not a file this window opens: ", file.string());
    return false;
}

// The Workzone folder an import makes beside its source: removed, with what the import put
// in it, unless the import kept it.
class ImportFolder {
public:
    ImportFolder() = default;
    // Copies are ruled out because two objects with the same folder would each remove it, even
    // after one of them had kept it.
    ImportFolder(const ImportFolder&) = delete;
    ImportFolder& operator=(const ImportFolder&) = delete;
    ~ImportFolder() {
        // An empty folder_ means that make was not called or threw, so there is nothing to remove.
        if (folder_.empty() || kept_) return;
        // The error_code form reports a failed removal without throwing; an exception that left
        // this destructor would end the program.
        std::error_code ec;
        fs::remove_all(folder_, ec);  // never follows links inside
        if (ec) logger().warning("The folder of a failed import was not removed whole: ", folder_.string(), ": ", ec.message());
        else logger().info("Removed the folder of a failed import: ", folder_.string());
    }
    // Makes the folder, which did not exist.
    void make(const fs::path& folder) {
        // folder_ is set after the creation has succeeded, so a failed creation leaves the
        // destructor idle. The path must be new, as _unique_dir gives it, because the destructor
        // deletes whatever the folder holds.
        fs::create_directories(folder);
        folder_ = folder;
    }
    void keep() { kept_ = true; }

private:
    fs::path folder_;
    bool kept_ = false;
};

// The end of every import: a cleared window opened on the new Workzone folder and its working
// model, and the project file written. A model that cannot be shown leaves the window empty.
bool open_imported(MainWindow& win, const fs::path& folder, const fs::path& model, const std::string& stem) {
    // Comes before the setters below, because new_project resets the folder, the project file and
    // the body path.
    best_effort("New project", [&] { new_project(win, false); });
    win.set_project_dir(folder);
    best_effort("Workzone announce", [&] { support::announce_workzone(folder); });
    win.project_file = folder / pattern_name("project file name", "{stem}.mcl", {{"stem", stem}});
    win.set_current_stl_path(model);
    if (!load_stl(win, model)) {
        // Undoes what was set above. The import's folder is about to be removed, and a later Save
        // must not be aimed into it.
        win.set_current_stl_path(std::nullopt);
        win.set_project_dir(std::nullopt);
        win.project_file.reset();
        win.project_modified = false;
        refresh_action_states(win);
        refresh_title(win);
        return false;
    }
    // Set before the save, not after it, where it would mark a project that has just been written
    // as changed.
    win.project_modified = true;
    save_project(win);  // writes the project file; the body already lies in the Workzone
    refresh_action_states(win);
    refresh_title(win);
    return true;
}

}  // namespace

// Tells the caller whether it may go on and drop the current state. True when nothing changed,
// when the user answers No, or when the save succeeded; false on Cancel, on a dismissed question
// and on a failed or abandoned save.
bool _prompt_save_workzone_if_needed(MainWindow& win) {
    if (!win.project_modified) return true;
    const auto answer = QMessageBox::question(
        &win, widgets::translated("project dialogs", "Save Workzone"),
        widgets::translated("project dialogs", "Do you want to save your Workzone?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    // A save that failed must not let the caller drop the changes.
    if (win.project_dir() && win.project_file) return write_project_file(win, *win.project_file);
    return save_project_as(win);
}

void _store_last_workzone_dir(const fs::path& file_path) {
    std::error_code ec;
    // Made absolute first, because the parent of a bare name such as part.stl is an empty path. If
    // that fails, the parent of the path as given is used.
    fs::path folder = fs::absolute(file_path, ec).parent_path();
    if (ec) folder = file_path.parent_path();
    try {
        core::update_general_parameters([&](core::GeneralParameters& p) { p.last_workzone_dir = folder.string(); });
    } catch (const std::exception& e) {
        // A setting that cannot be stored costs the next dialog its start folder, which is no
        // reason to stop the opening.
        logger().warning("The last Workzone folder was not stored: ", e.what());
    }
    best_effort("Workzone announce", [&] { support::announce_workzone(folder); });
}

// The root may be returned although it could not be created, so callers check that it exists, as
// open_start_folder does. Without a home folder there is no root at all.
std::optional<fs::path> default_workzone_root() {
#if defined(_WIN32)
    return core::windows_documents_subdir({support::APP_NAME, "Workzones"});
#else
    const auto home = core::home_dir();
    if (!home) return std::nullopt;
    const fs::path root = *home / "Documents" / std::string(support::APP_NAME) / "Workzones";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) logger().debug("Default Workzone folder not created: ", ec.message());
    return root;
#endif
}

void open_any(MainWindow& win) {
    if (still_loading(win, "Open")) return;
    if (!_prompt_save_workzone_if_needed(win)) return;
    const auto file = ask_file_to_open(win);
    if (!file) return;
    _store_last_workzone_dir(*file);
    // Tools are closed after the file is chosen, so cancelling the dialog leaves them open with
    // their work.
    if (!close_tools(win)) return;
    open_by_type(win, *file);
}

bool open_path(MainWindow& win, const fs::path& file, bool ask_save) {
    if (still_loading(win, "Open")) return false;
    // The ending is checked before the save question, so a file of another type is refused without
    // asking the user anything. With ask_save false, unsaved changes are dropped without a
    // question.
    const std::string suffix = core::real_suffix(file);
    if (std::find(OPENED_SUFFIXES.begin(), OPENED_SUFFIXES.end(), suffix) == OPENED_SUFFIXES.end()) {
        logger().warning("Not a file this window opens: ", file.string());
        return false;
    }
    if (ask_save && !_prompt_save_workzone_if_needed(win)) return false;
    return open_by_type(win, file);
}

// Empties the window without asking; new_project does the asking and closes the tools first. The
// running analysis is cancelled before the body is let go. The previews and visuals at the top are
// separate best-effort steps, while the rest runs as one block.
void clear_all(MainWindow& win) {
    best_effort("Cancel analysis", [&] { win.tools.get<tools::AnalysisTool>()->cancel_running(); });
    best_effort("Close analysis view", [&] { tools::close_analysis_view(*win.tools.get<tools::AnalysisTool>()); });
    best_effort("Cut by plane visuals", [&] {
        if (auto* cut = win.tools.get<cut_by_plane::CutByPlaneCommand>()) cut->_teardown_cut_by_plane_visuals();
    });
    best_effort("Prepare previews", [&] { ui::_clear_prepare_preview_meshes(win); });
    best_effort("Prepare previews in the scene", [&] {
        // The actors are taken out of the scene while the map still holds them; the map itself is
        // emptied further down.
        for (const auto& [key, actor] : win._prepare_preview_meshes) remove_prop(win, actor);
    });
    // The first exception in this block skips the steps after it and leaves just a debug line,
    // which is why new_project sets the project fields once more.
    try {
        if (win.polydata && win.plt) {
            win.plt->clear(false);
            remove_prop(win, win.mesh);
        }
        clear_grid_and_planes(win);
        uncheck_presplit_action(win);
        if (win.ui) {
            // Signals are blocked so that no handler acts on a half-cleared window. In an
            // exclusive group the setChecked(true) does the switching, since Qt ignores an attempt
            // to uncheck the button that is checked.
            const widgets::SignalBlocker blocker{win.ui->radioButton_FemFem, win.ui->radioButton_MaleFem};
            if (win.ui->radioButton_FemFem) win.ui->radioButton_FemFem->setChecked(true);
            if (win.ui->radioButton_MaleFem) win.ui->radioButton_MaleFem->setChecked(false);
        }
        ui::enable_move_mode(win, false);
        // These fields go together: the scale reference, the cell count and the locator describe
        // the old body and would give wrong answers beside a null polydata.
        win.mesh = nullptr;
        win.polydata = nullptr;
        win.tools.get<tools::ScaleTool>()->scale_reference_polydata = nullptr;
        win.n_cells = 0;
        win.cell_locator = nullptr;
        best_effort("Forget the sewing", [&] { clear_sewing(win); });
        best_effort("Fine paint display", [&] { clear_fine_display(win); });
        // Both the boxes and the planes still pending are dropped; otherwise the old project's
        // grid could come back on the next body.
        win.presplit().grid_cubes.clear();
        win.presplit().pending_presplit_planes.reset();
        win.explode().results_dir.reset();
        win._prepare_preview_meshes.clear();
        win._prepare_selected_sources.clear();
        win._prepare_visible_paths.clear();
        win._prepare_selected_paths.clear();
        win._prepare_highlighted_only_paths.clear();
        win._prepare_meshes_in_scene.clear();
        win._current_mesh_visible = true;
        win.explode()._explode_sidebar_selection.clear();
        win.set_current_stl_path(std::nullopt);
        win.set_project_dir(std::nullopt);
        win.project_file.reset();
        win.project_modified = false;
        // The template choice goes back to the pyramid and the project's own template path is
        // forgotten, so the next project does not inherit them.
        win.presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
        win.presplit().tenon_template_project_path.reset();
        if (win.ui) {
            const widgets::SignalBlocker blocker{win.ui->radioButton_Custom, win.ui->radioButton_Pyramide};
            if (win.ui->radioButton_Custom) win.ui->radioButton_Custom->setChecked(false);
            if (win.ui->radioButton_Pyramide) win.ui->radioButton_Pyramide->setChecked(true);
        }
        ui::refresh_custom_tenon_indicator(win);
        refresh_title(win);
        if (win.plt) win.plt->render();
        // Comes after the body is dropped, because the mode is worked out from it: refreshed
        // earlier, the window would still count as having one.
        refresh_action_states(win);
    } catch (const std::exception& e) {
        logger().debug("Clearing stopped: ", e.what());
    }
}

// False means that the user cancelled, that a save failed or that a tool stayed open, and nothing
// has been cleared in those cases. Past those two checks the steps are best effort and the result
// is true, even if one of them failed.
bool new_project(MainWindow& win, bool prompt) {
    if (prompt && !_prompt_save_workzone_if_needed(win)) return false;
    if (!close_tools(win)) return false;
    // Explode is left while its results folder and the body are still set; clear_all resets both.
    best_effort("Leave Explode", [&] { exit_explode_mode(win); });
    best_effort("Clear", [&] { clear_all(win); });
    // clear_all resets the same four fields, but an exception may stop it before it gets there.
    // Left in place, the old project file would be the target of the next Save.
    best_effort("Forget the Workzone", [&] {
        win.set_project_dir(std::nullopt);
        win.project_file.reset();
        win.set_current_stl_path(std::nullopt);
        win.project_modified = false;
    });
    // This clear empties the undo history, not the scene. Kept, the history could bring the old
    // body back into the new project.
    best_effort("Body undo history", [&] { clear(win); });
    refresh_title(win);
    refresh_action_states(win);
    logger().info("New project: state cleared");
    return true;
}

namespace {

// What a killed Save, writer or Split left in the folder of the body and in the Workzone (its
// sewn-mesh cache and paint folders too): hidden files and folders no live writer uses any more.
void remove_leftovers(MainWindow& win, const fs::path& body) {
    // The set folds equal paths, so a body that lies in the Workzone has its folder searched once.
    // A bare name such as part.stl has an empty parent, and "." stands for the current folder.
    std::set<fs::path> folders{body.parent_path().empty() ? fs::path(".") : body.parent_path()};
    if (win.project_dir()) folders.insert(*win.project_dir());
    for (const fs::path& folder : folders) {
        // The three calls return the bytes they freed, and their sum decides with the folder count
        // whether a line is logged.
        const std::uintmax_t freed = core::remove_leftover_files(folder) +
                                     core::remove_leftover_files(folder / io::SEW_CACHE_DIR) +
                                     core::remove_leftover_files(paint::paint_dir(folder));
        const int splits = surfacic::remove_leftover_split_folders(folder);
        if (freed > 0 || splits > 0)
            logger().info("Removed what interrupted writes left in ", folder.string(), ": ", freed, " bytes of files, ",
                          splits, " Split folder(s)");
    }
}

// The common way of both load_stl_from_path overloads; read holds a body the caller has already
// read, or nothing when the file is to be read here. A refusal before the scene is cleared leaves
// the session untouched, while a load that fails later leaves the window without a body path.
bool load_body_from_path(MainWindow& win, const fs::path& file, std::optional<io::BodyRead> read,
                         bool show_error_dialog, bool warn_big, bool ask_units) {
    if (still_loading(win, "Open")) return false;
    // Must come before the reading, since finishing a save can change the files in the folder.
    // With a body already read it is skipped, or memory and disk could part.
    if (!read) finish_interrupted_saves(file);
    if (warn_big && !confirm_big_file(*win.window_services, file)) return false;
    // Takes away the scene and the grid of the previous body. The project folder and project file
    // stay, unlike in new_project, so a body can be replaced within its project.
    if (win.polydata) {
        best_effort("Clear scene", [&] {
            if (win.plt) win.plt->clear(false);
        });
        clear_grid_and_planes(win);
        uncheck_presplit_action(win);
        ui::enable_move_mode(win, false);
        win.presplit().grid_cubes.clear();
    }
    win.set_current_stl_path(file);
    refresh_title(win);
    bool unit_saved = false;
    // The body is moved, not copied, as it can be very large; read must not be used after this
    // line.
    const bool loaded = read ? load_stl(win, file, std::move(*read), show_error_dialog, ask_units, &unit_saved)
                             : load_stl(win, file, show_error_dialog, ask_units, &unit_saved);
    if (!loaded) {
        best_effort("Forget the body path", [&] { win.set_current_stl_path(std::nullopt); });
        refresh_title(win);
        refresh_action_states(win);
        return false;
    }
    // Another body counts as an unsaved change, so leaving the project asks first.
    win.project_modified = !unit_saved;  // a body scaled by the unit question is saved already
    // Run once the load has succeeded, so a refused or unreadable file causes no deletions in its
    // folder.
    best_effort("Leftovers of interrupted writes", [&] { remove_leftovers(win, file); });
    refresh_action_states(win);
    // The grid of the previous body was removed above; in PreSplit a new one is built around the
    // new body.
    best_effort("Pre-split rebuild", [&] {
        if (win.mode_manager && win.mode_manager->current_mode() == ui::modes::AppMode::PRESPLIT)
            rebuild_presplit_if_ready(win);
    });
    return true;
}

}  // namespace

// Works on the whole folder of the body, because a save can span several files. It has to run
// before any of them is read; a failure is logged and the opening goes on.
void finish_interrupted_saves(const fs::path& body) {
    best_effort("Interrupted saves", [&] {
        for (const std::string& line : core::finish_interrupted_commits(body.parent_path().empty() ? fs::path(".") : body.parent_path()))
            logger().info("Opening ", body.filename().string(), ": ", line);
    });
}

bool load_stl_from_path(MainWindow& win, const fs::path& file, bool show_error_dialog, bool warn_big,
                        bool ask_units) {
    return load_body_from_path(win, file, std::nullopt, show_error_dialog, warn_big, ask_units);
}

// For a body the caller has read beforehand. Interrupted saves in its folder are not finished
// here, because that has to happen before the reading.
bool load_stl_from_path(MainWindow& win, const fs::path& file, io::BodyRead&& body,
                        bool show_error_dialog, bool warn_big, bool ask_units) {
    return load_body_from_path(win, file, std::move(body), show_error_dialog, warn_big, ask_units);
}

// Reads the file twice at most: once here as a test, and again through load_project_file if that
// failed, so that the error is reported in one place. True says that the file was read and its
// opening was run.
bool load_project(MainWindow& win, const fs::path& project_path) {
    if (still_loading(win, "Open")) return false;
    // A file that cannot be read leaves the session as it is: it is read before the clearing.
    core::ProjectData data;
    try {
        data = core::read_project_file(project_path);
    } catch (const std::exception&) {
        return load_project_file(win, project_path);  // which reports it and changes nothing
    }
    // From here on the old session is gone. The data already read is handed on, so what was tested
    // is what gets opened, even if the file changes in between.
    best_effort("New project", [&] { new_project(win, false); });
    load_project_file(win, project_path, data);
    // The colours are set again once the planes of the project exist, and a further render makes
    // them show.
    best_effort("Plane colours", [&] {
        ui::enforce_plane_colors_after_load(win);
        if (win.plt) win.plt->render();
    });
    refresh_action_states(win);
    return true;
}

bool save_project(MainWindow& win) {
    if (still_loading(win, "Save")) return false;
    // Without both a folder and a project file there is no place to write to, so Save turns into
    // Save As.
    if (!win.project_dir() || !win.project_file) return save_project_as(win);
    return write_project_file(win, *win.project_file);
}

// A dismissed dialog returns false, which _prompt_save_workzone_if_needed passes on, so backing
// out of Save As also stops the command that asked for it.
bool save_project_as(MainWindow& win) {
    if (still_loading(win, "Save As")) return false;
    const auto chosen = save_project_as_dialog(win);
    if (!chosen) return false;
    return ensure_project_dir(win, chosen->string());
}

// Finds a free name but does not create it. With vase_from_obj present it tries vase_from_obj_02,
// then _03, and after _99 comes _100.
fs::path _unique_dir(const fs::path& base, const std::string& name) {
    // Room is left for the index, so that a long name still gives distinct candidates.
    const std::string safe = core::safe_file_name(name, "project", core::SAFE_NAME_MAX_BYTES - 16);
    fs::path candidate = base / safe;
    for (long long index = 2; core::any_exists(candidate); ++index) {
        const core::TextArgs args{{"name", safe}, {"index", index}};
        std::string next = pattern_name("project directory candidate", "{name}_{index:02d}", args);
        // A translated pattern that lacks the index would give the same name on each turn and the
        // loop would not end. With "{name}_copy" and both x and x_copy present, index 3 gives
        // x_copy again, equal to the last candidate, so the built-in pattern is used and x_03 is
        // tried.
        if (next == safe || next == candidate.filename().string())  // a pattern without its index
            next = core::safe_file_name(core::format_text("{name}_{index:02d}", args));
        candidate = base / next;
    }
    return candidate;
}

// Counts the faces, asks about a big file, converts to an STL in a new folder and opens that. The
// count and the conversion run in the background, and the source is not changed.
bool load_obj(MainWindow& win, const fs::path& file_path) {
    if (still_loading(win, "OBJ import")) return false;
    const std::string stem = file_path.stem().string();
    // The faces a text file announces are counted by a scan, away from the window.
    std::optional<std::uint64_t> triangles;
    try {
        triangles = workers::call_in_background<std::optional<std::uint64_t>>(
            &win, widgets::translated("dialog title", "OBJ import"),
            widgets::translated("import dialog", "Analyzing {name}...", {{"name", file_path.filename().string()}}),
            [file_path] { return io::estimate_triangles(file_path); });
    } catch (const std::exception& e) {
        logger().warning("OBJ size not estimated: ", e.what());
    }
    // Without a count, after a failed estimate or for a file that gives none, the question is
    // skipped and the import goes on.
    if (triangles && !confirm_big_file(*win.window_services, file_path, triangles)) return false;
    ImportFolder made;
    try {
        const fs::path folder =
            _unique_dir(file_path.parent_path(), widgets::translated("project directory from OBJ", "{stem}_from_obj",
                                                                     {{"stem", stem}})
                                                     .toStdString());
        made.make(folder);
        const fs::path stl = folder / pattern_name("project STL filename", "{stem}.stl", {{"stem", stem}});
        bool empty = false;
        // A file that breaks the format is reported like one without faces, with the same message.
        // Any other exception passes on to the outer catch, which shows its text.
        try {
            empty = workers::call_in_background<bool>(
                &win, widgets::translated("dialog title", "OBJ import"),
                widgets::translated("import dialog", "Loading {name}...", {{"name", file_path.filename().string()}}),
                [file_path, stl] {
                    const geom::IndexedMesh mesh = io::read_obj(file_path);
                    // Returning before the write means that no STL without triangles is made.
                    if (mesh.num_faces() == 0) return true;
                    io::write_stl(stl, mesh);
                    return false;
                });
        } catch (const io::FormatError& e) {
            logger().warning("OBJ not read: ", e.what());
            empty = true;
        }
        if (empty) {
            warn_import(win, "OBJ import", "The OBJ file is empty or invalid.");
            return false;
        }
        if (!open_imported(win, folder, stl, stem)) return false;
        // The folder stays from here on; any return or exception before this line lets made remove
        // it with the STL inside.
        made.keep();
        return true;
    } catch (const std::exception& e) {
        logger().error("OBJ import of ", file_path.string(), " failed: ", e.what());
        warn_import(win, "OBJ import", "Failed to load OBJ file:\n{error}", {{"error", std::string(e.what())}});
        return false;
    }
}

// The PLY is copied as it is, not converted, and the copy becomes the working body, so later edits
// do not touch the source. The work runs on the window's own thread, which is why the dialog has
// no Cancel button.
bool load_ply(MainWindow& win, const fs::path& file_path) {
    if (still_loading(win, "PLY import")) return false;
    if (!confirm_big_file(*win.window_services, file_path)) return false;
    // A range of 0 to 0 makes a busy bar, as the length of the copy and the load is not measured.
    QProgressDialog dialog(
        widgets::translated("import dialog", "Loading {name}...", {{"name", file_path.filename().string()}}), QString(), 0,
        0, &win);
    dialog.setObjectName(QStringLiteral("plyImportProgress"));
    dialog.setWindowTitle(widgets::translated("dialog title", "PLY Import"));
    dialog.setCancelButton(nullptr);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.show();
    // Gives the dialog a chance to be drawn before the copy holds up the event loop; the same is
    // done after the label changes.
    QCoreApplication::processEvents();

    bool opened = false;
    const std::string stem = file_path.stem().string();
    ImportFolder made;
    try {
        const fs::path folder =
            _unique_dir(file_path.parent_path(), widgets::translated("project directory from PLY", "{stem}_from_ply",
                                                                     {{"stem", stem}})
                                                     .toStdString());
        made.make(folder);
        const fs::path copy = folder / core::safe_file_name(stem + ".ply");
        core::copy_file_atomically(file_path, copy);
        // Paint files that cannot be carried over cost the paint, not the import. If no face count
        // is found, faces stays empty and is passed on that way.
        try {
            std::optional<std::int64_t> faces;
            if (const auto count = io::ply_face_count(file_path)) faces = static_cast<std::int64_t>(*count);
            carry_paint_files(file_path, copy, folder, faces);
        } catch (const std::exception& e) {
            logger().warning("PLY import: paint files not carried into the project: ", e.what());
        }
        dialog.setLabelText(widgets::translated("import dialog", "Loading mesh..."));
        QCoreApplication::processEvents();
        opened = open_imported(win, folder, copy, stem);
        if (opened) made.keep();
    } catch (const std::exception& e) {
        logger().error("PLY import of ", file_path.string(), " failed: ", e.what());
        warn_import(win, "PLY import", "Failed to load PLY file:\n{error}", {{"error", std::string(e.what())}});
    }
    // Reached after success and after an error alike, because the catch above does not return.
    dialog.close();
    return opened;
}

// The plate choice, the scan, the memory check and the questions come first, while nothing is on
// disk yet. Then the folder is made, a worker thread writes the PLY, and the window opens it.
// Giving up at any of these points ends in false, and made removes the folder if it exists.
bool load_3mf(MainWindow& win, const fs::path& file_path) {
    if (still_loading(win, "3MF import")) return false;
    const std::string stem = file_path.stem().string();
    std::string folder_stem = stem;

    // Several plates: the user picks one, whose objects alone are imported.
    std::optional<std::vector<std::string>> plate_ids;
    const auto plates = workers::call_in_background<std::vector<io::Plate>>(
        &win, widgets::translated("dialog title", "3MF Import"), widgets::translated("import dialog", "Reading plates..."),
        [&] { return io::list_3mf_plates(file_path); });
    // With a single plate nothing is asked and plate_ids stays empty, which stands for the whole
    // package.
    if (plates.size() > 1) {
        const auto chosen = ui::_choose_plate(&win, plates);
        if (!chosen) return false;
        const auto& plate = plates[*chosen];
        plate_ids = plate.object_ids;
        // The plate goes into the names, so two plates of one package do not look alike: box.3mf
        // with plate 2 gives the folder box_plate2_from_3mf and the body box_plate2.ply. A plate
        // without an id gets x.
        folder_stem += "_plate" + (plate.plater_id.empty() ? std::string("x") : plate.plater_id);
    }

    // The size the model will have, from a scan the user can stop.
    std::uint64_t triangles = 0;
    std::optional<std::array<double, 3>> dims;
    io::PackageCensus census;  // stays empty when the placements cannot be told
    {
        QProgressDialog scan(widgets::translated("import dialog", "Analyzing {name}...", {{"name", file_path.filename().string()}}),
                             widgets::translated("dialog button", "Cancel"), 0, 100, &win);
        scan.setObjectName(QStringLiteral("threemfScanProgress"));
        scan.setWindowTitle(widgets::translated("dialog title", "3MF Import"));
        scan.setWindowModality(Qt::WindowModal);
        scan.setMinimumDuration(0);
        scan.setAutoClose(false);
        scan.setAutoReset(false);
        scan.show();
        QCoreApplication::processEvents();
        dims = io::estimate_3mf_dims(
            file_path,
            [&scan](int percent) {
                // The scan calls this as it goes; handling events here lets a click on Cancel
                // arrive, and returning false asks the scan to stop.
                scan.setValue(std::clamp(percent, 0, 100));
                QCoreApplication::processEvents();
                return !scan.wasCanceled();
            },
            &triangles, plate_ids, &census);
        // Read before close(), because closing a QProgressDialog emits canceled and sets the flag,
        // so a finished scan would look cancelled.
        const bool cancelled = scan.wasCanceled();
        scan.close();
        if (cancelled) return false;
    }
    // The memory the import and the opening of its body take, told before anything is built: a
    // package that needs more than this process may take is refused, as its conversion would be.
    std::optional<std::uint64_t> need;
    // An empty census gives no estimate: the memory check is skipped, and the question below goes
    // by the triangle count with need left empty.
    if (census.placed.meshes > 0) {
        const auto output =
            census.stored.paint_bytes > 0 ? threemf::ImportOutput::PaintTable : threemf::ImportOutput::Soup;
        const threemf::ImportNeed import = threemf::import_need(census, output, true);
        need = import.peak();
        try {
            threemf::check_import_memory(file_path, census, import);
        } catch (const io::ThreeMfError& e) {
            logger().warning("3MF import refused: ", e.what());
            warn_import(win, "3MF import", "Failed to load 3MF file:\n{error}", {{"error", std::string(e.what())}});
            return false;
        }
    }
    if (!confirm_big_file(*win.window_services, file_path, triangles, need)) return false;
    // The sizes are shown when the scan found them and at least one is above zero; dismissing that
    // dialog ends the import too.
    if (dims && std::max({(*dims)[0], (*dims)[1], (*dims)[2]}) > 0 && !ui::_show_3mf_dims(&win, *dims)) return false;

    fs::path folder;
    ImportFolder made;
    try {
        folder = _unique_dir(file_path.parent_path(),
                             widgets::translated("project directory from 3MF", "{stem}_from_3mf", {{"stem", folder_stem}})
                                 .toStdString());
        made.make(folder);
    } catch (const std::exception& e) {
        // This early failure has its own handler, since the worker below needs an existing folder
        // to write into.
        warn_import(win, "3MF import", "Failed to load 3MF file:\n{error}", {{"error", std::string(e.what())}});
        return false;
    }
    const fs::path ply = folder / core::safe_file_name(folder_stem + ".ply");

    QProgressDialog dialog(widgets::translated("import dialog", "Converting {name}...", {{"name", file_path.filename().string()}}),
                           widgets::translated("dialog button", "Cancel"), 0, 100, &win);
    dialog.setObjectName(QStringLiteral("threemfImportProgress"));
    dialog.setWindowTitle(widgets::translated("dialog title", "3MF Import"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    // The worker gets copies or values of its input, and it outlives the dialog and the loop only
    // in name: the wait below ends its thread before either is destroyed.
    workers::Import3mfWorker worker(file_path, ply, plate_ids, std::nullopt, 3000.0, folder);
    QEventLoop loop;
    QObject::connect(&worker, &workers::Import3mfWorker::sub_progress, &dialog,
                     [&dialog](int percent, const QString& label) {
                         dialog.setLabelText(label);
                         // A negative percent means that the length of the step is unknown and
                         // turns the bar into a busy one; the next real percent restores the 0 to
                         // 100 range.
                         if (percent < 0) {
                             dialog.setRange(0, 0);
                         } else {
                             dialog.setRange(0, 100);
                             dialog.setValue(percent);
                         }
                     },
                     Qt::QueuedConnection);
    // Queued, so that a worker that ends before loop.exec() still stops the loop: the quit waits
    // in the event queue, while a direct call made before exec would be lost and the window would
    // hang.
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    // This only raises a flag. The loop keeps running until the worker notices it and its thread
    // ends.
    QObject::connect(&dialog, &QProgressDialog::canceled, &worker, [&worker] { worker.requestInterruption(); });
    dialog.show();
    worker.start();
    loop.exec();
    // finished is emitted just before the thread really ends; waiting makes sure that the result
    // is complete and that the QThread is not destroyed while running.
    worker.wait();
    // Closed after the wait, since closing emits canceled, which asks the worker to stop; by now
    // that has no effect.
    dialog.close();

    const workers::Import3mfResult result = worker.result();
    if (!result.ok) {
        // A result that is not ok and carries no error text ends quietly, without a message.
        if (result.error)
            warn_import(win, "3MF import", "Failed to load 3MF file:\n{error}", {{"error", *result.error}});
        return false;
    }
    // The slicer settings are an extra beside the body; losing them is logged and does not undo a
    // finished conversion.
    try {
        io::copy_source_settings(file_path, folder / "_source_3mf");
    } catch (const std::exception& e) {
        logger().warning("3MF import: slicer settings not copied: ", e.what());
    }
    // Raised for this one opening and lowered right after it, so that a body opened later in
    // another way does not pick it up.
    win._paint_display_next_after_import = true;
    const bool opened = open_imported(win, folder, ply, folder_stem);
    win._paint_display_next_after_import = false;
    if (!opened) return false;
    made.keep();
    if (!result.left_out.empty()) say_left_out_parts(win, result.left_out);
    return true;
}

namespace {

// What changes when the triangle data changes: its stamps (points and cells keep their own)
// and its counts, which a cell appended without a stamp still moves.
std::array<std::uint64_t, 3> body_stamp(vtkPolyData* polydata) {
    vtkMTimeType stamp = polydata->GetMTime();
    if (vtkPoints* points = polydata->GetPoints()) stamp = std::max(stamp, points->GetMTime());
    if (vtkCellArray* polys = polydata->GetPolys()) stamp = std::max(stamp, polys->GetMTime());
    return {static_cast<std::uint64_t>(stamp), static_cast<std::uint64_t>(polydata->GetNumberOfCells()),
            static_cast<std::uint64_t>(polydata->GetNumberOfPoints())};
}

}  // namespace

// Must be called right after the body was read from or written to its file, as it records the two
// as equal without comparing them. The old record is dropped first, so a missing path or an
// unreadable file leaves none, and body_matches_disk then answers false.
void note_body_on_disk(MainWindow& win) {
    win._body_on_disk.reset();
    const auto& path = win.current_stl_path();
    if (!win.polydata || !path) return;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec) return;
    const auto time = fs::last_write_time(*path, ec);
    if (ec) return;
    win._body_on_disk = ui::MainWindow::BodyOnDisk{*path, size, time, win.polydata.Get(), body_stamp(win.polydata)};
}

// Compares the recorded identity, stamp, size and time without reading the contents, the checks in
// memory first. If a file of 684 bytes is rewritten at the same length, the size passes and the
// new write time gives false. A doubt or a file error also gives false, so equality is not claimed
// without proof.
bool body_matches_disk(const MainWindow& win) {
    const auto& known = win._body_on_disk;
    const auto& path = win.current_stl_path();
    if (!known || !win.polydata || !path || known->path != *path || known->polydata != win.polydata.Get() ||
        known->stamp != body_stamp(win.polydata))
        return false;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec || size != known->size) return false;
    const auto time = fs::last_write_time(*path, ec);
    return !ec && time == known->time;
}

// Writes the body to target, or to its current file when no target is given, and returns the path
// written. An absent or empty body, or no path at all, gives nullopt and leaves the disk alone.
std::optional<fs::path> sync_current_mesh_to_stl(MainWindow& win, const std::optional<fs::path>& target) {
    if (!win.polydata || win.polydata->GetNumberOfCells() == 0) return std::nullopt;
    const std::optional<fs::path> previous = win.current_stl_path();
    const std::optional<fs::path> path = target ? target : previous;
    if (!path || path->empty()) return std::nullopt;
    try {
        io::write_body_file(win.polydata, *path, *path);
    } catch (const std::exception& e) {
        logger().error("Writing the body to ", path->string(), " failed: ", e.what());
        // Passed on after logging, so that a caller cannot take a failed write for a saved body.
        throw;
    }
    // The window moves to the new path once the write has succeeded; after a failure it still
    // points at the old file. note_body_on_disk reads this path, so it has to come second.
    win.set_current_stl_path(*path);
    note_body_on_disk(win);
    // Uses the path saved before the change above. The sidecar is copied when the body moved to
    // another file, and a failed copy is logged without undoing the written body.
    if (previous && *previous != *path) {
        try {
            io::copy_sidecar(*previous, *path);
        } catch (const std::exception& e) {
            logger().warning("Sidecar copy failed: ", e.what());
        }
    }
    return path;
}

void connect_file_actions(MainWindow& win) {
    if (!win.ui) return;
    auto& form = *win.ui;
    // Passing the window as context object ends the connections with it, so the captured reference
    // is not used after the window is gone. The results are dropped here, since the commands
    // report to the user themselves.
    widgets::connect_if(form.actionOpen, &QAction::triggered, &win, [&win] { open_any(win); });
    widgets::connect_if(form.actionSave, &QAction::triggered, &win, [&win] { save_project(win); });
    widgets::connect_if(form.actionSave_As, &QAction::triggered, &win, [&win] { save_project_as(win); });
    widgets::connect_if(form.actionNew, &QAction::triggered, &win, [&win] { new_project(win); });
}

}  // namespace morcela::controllers
