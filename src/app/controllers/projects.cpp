#include "controllers/projects.hpp"

#include "controllers/big_file_guard.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_loader.hpp"
#include "controllers/mesh_sew.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "core/project_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"
#include "paint/paint_layer.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"

#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QRadioButton>

#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkStaticCellLocator.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.projects"); }

// The mode that follows the body: PREPARE with one, WAITING without.
void follow_body_mode(MainWindow& win) {
    ui::guarded_error(logger(), "Mode after the body changed", [&] {
        if (!win.mode_manager) return;
        const auto mode = win.mode_manager->current_mode();
        const bool body = win.polydata != nullptr;
        if (body && mode == ui::modes::AppMode::WAITING) win.mode_manager->request(ui::modes::AppMode::PREPARE);
        else if (!body && mode != ui::modes::AppMode::WAITING) win.mode_manager->request(ui::modes::AppMode::WAITING);
        else win.mode_manager->refresh_action_states();
    });
}

void clear_scene_state(MainWindow& win) {
    ui::guarded_debug(logger(), "Close tools", [&] { win._close_other_overlays(""); });
    ui::guarded_debug(logger(), "Clear scene", [&] {
        if (win.plt) win.plt->clear(false);
    });
    win.cube_grid_actors.clear();
    win.planes.clear();
    if (win.ui && win.ui->actionPreSplitPart) {
        const ui::SignalBlocker blocker{win.ui->actionPreSplitPart};
        win.ui->actionPreSplitPart->setChecked(false);
    }
    ui::call_optional(win.optional_ops.enable_move_mode, false);
    win.grid_cubes.clear();
}

// True, with a log line, while a body file is being read: no flow starts inside another.
bool still_loading(const MainWindow& win, std::string_view flow) {
    if (!win._loading_body) return false;
    logger().warning(flow, " refused: a model is still loading");
    return true;
}

}  // namespace

bool _prompt_save_workzone_if_needed(MainWindow& win) {
    if (!win.project_modified) return true;
    const auto answer = QMessageBox::question(
        &win, ui::translated("project dialogs", "Save Workzone"),
        ui::translated("project dialogs", "Do you want to save your Workzone?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    // A save that failed must not let the caller drop the changes.
    if (win.project_dir() && win.project_file) return write_project_file(win, *win.project_file);
    return save_project_as(win);
}

bool new_project(MainWindow& win, bool prompt) {
    if (prompt && !_prompt_save_workzone_if_needed(win)) return false;
    clear_scene_state(win);
    clear_sewing(win);
    win.mesh = nullptr;
    win.polydata = nullptr;
    win._scale_reference_polydata = nullptr;
    win.n_cells = 0;
    win.cell_locator = nullptr;
    win.pending_presplit_planes.reset();
    win.results_dir.reset();
    win.set_current_stl_path(std::nullopt);
    win.set_project_dir(std::nullopt);
    win.project_file.reset();
    win.project_modified = false;
    win.tenon_template_kind = "pyramide";
    win.tenon_template_project_path.reset();
    if (win.ui) {
        const ui::SignalBlocker blocker{win.ui->radioButton_Custom, win.ui->radioButton_Pyramide};
        if (win.ui->radioButton_Custom) win.ui->radioButton_Custom->setChecked(false);
        if (win.ui->radioButton_Pyramide) win.ui->radioButton_Pyramide->setChecked(true);
    }
    ui::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
    ui::guarded_debug(logger(), "Render", [&] {
        if (win.plt) win.plt->render();
    });
    follow_body_mode(win);
    logger().info("New project: state cleared");
    return true;
}

bool load_stl_from_path(MainWindow& win, const fs::path& file, bool show_error_dialog, bool warn_big,
                        bool ask_units) {
    if (still_loading(win, "Open")) return false;
    if (warn_big && !confirm_big_file(win, file)) return false;
    if (win.polydata) clear_scene_state(win);
    win.set_current_stl_path(file);
    ui::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
    bool unit_saved = false;
    if (!load_stl(win, file, show_error_dialog, ask_units, &unit_saved)) {
        win.set_current_stl_path(std::nullopt);
        ui::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
        follow_body_mode(win);
        return false;
    }
    win.project_modified = !unit_saved;  // a body scaled by the unit question is saved already
    follow_body_mode(win);
    return true;
}

bool load_project(MainWindow& win, const fs::path& project_path) {
    if (still_loading(win, "Open")) return false;
    // A file that cannot be read leaves the session as it is: it is read before the clearing.
    core::ProjectData data;
    try {
        data = core::read_project_file(project_path);
    } catch (const std::exception&) {
        return load_project_file(win, project_path);  // which reports it and changes nothing
    }
    ui::guarded_debug(logger(), "New project", [&] { new_project(win); });
    load_project_file(win, project_path, data);
    follow_body_mode(win);
    return true;
}

bool save_project(MainWindow& win) {
    if (still_loading(win, "Save")) return false;
    if (!win.project_dir() || !win.project_file) return save_project_as(win);
    return write_project_file(win, *win.project_file);
}

bool save_project_as(MainWindow& win) {
    if (still_loading(win, "Save As")) return false;
    const auto chosen = save_project_as_dialog(win);
    if (!chosen) return false;
    return ensure_project_dir(win, chosen->string());
}

bool open_path(MainWindow& win, const fs::path& file, bool ask_save) {
    if (still_loading(win, "Open")) return false;
    const std::string suffix = core::real_suffix(file);
    const auto ends = [&](std::string_view ext) { return suffix == ext; };
    if (ends(".mcl")) return load_project(win, file);
    if (ends(".stl") || ends(".ply")) {
        if (!new_project(win, ask_save)) return false;
        const bool loaded = load_stl_from_path(win, file);
        ui::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
        return loaded;
    }
    if (ends(".obj") || ends(".3mf")) {
        QMessageBox::information(&win, QStringLiteral("Morcela"),
                                 ui::translated("load dialog", "This version cannot open {kind} files yet:\n{name}",
                                                {{"kind", file.extension().string()}, {"name", file.filename().string()}}));
        return false;
    }
    logger().warning("Not a file this window opens: ", file.string());
    return false;
}

void open_file(MainWindow& win) {
    if (!_prompt_save_workzone_if_needed(win)) return;
    QFileDialog dialog(&win, ui::translated("file dialog title", "Open"), QString(),
                       ui::translated("file filter", "Models and projects (*.stl *.STL *.ply *.PLY *.mcl *.MCL)"));
    dialog.setObjectName(QStringLiteral("openFileDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const fs::path file = dialog.selectedFiles().front().toStdString();
    ui::guarded_debug(logger(), "Close tools", [&] { win._close_other_overlays(""); });
    open_path(win, file, false);
}

void write_body_file(vtkPolyData* polydata, const fs::path& path, const fs::path& kind) {
    if (!core::is_ply_piece(kind)) {
        io::write_stl(path, geom::from_polydata(polydata));
    } else if (!polydata->GetPointData()->GetArray(geom::kRgbArray) &&
               polydata->GetCellData()->GetArray(geom::kRgbArray)) {
        io::write_ply(path, geom::from_polydata(polydata));  // face colours: three own vertices per face
    } else {
        io::write_ply_from_polydata(polydata, path);
    }
}

std::optional<fs::path> sync_current_mesh_to_stl(MainWindow& win, const std::optional<fs::path>& target) {
    if (!win.polydata || win.polydata->GetNumberOfCells() == 0) return std::nullopt;
    const std::optional<fs::path> previous = win.current_stl_path();
    const std::optional<fs::path> path = target ? target : previous;
    if (!path || path->empty()) return std::nullopt;
    try {
        write_body_file(win.polydata, *path, *path);
    } catch (const std::exception& e) {
        logger().error("Writing the body to ", path->string(), " failed: ", e.what());
        throw;
    }
    win.set_current_stl_path(*path);
    if (previous && *previous != *path) {
        try {
            paint::copy_sidecar(*previous, *path);
        } catch (const std::exception& e) {
            logger().warning("Sidecar copy failed: ", e.what());
        }
    }
    return path;
}

void connect_file_actions(MainWindow& win) {
    if (!win.ui) return;
    auto& form = *win.ui;
    ui::connect_if(form.actionOpen, &QAction::triggered, &win, [&win] { open_file(win); });
    ui::connect_if(form.actionSave, &QAction::triggered, &win, [&win] { save_project(win); });
    ui::connect_if(form.actionSave_As, &QAction::triggered, &win, [&win] { save_project_as(win); });
    ui::connect_if(form.actionNew, &QAction::triggered, &win, [&win] { new_project(win); });
}

}  // namespace morcela::controllers
