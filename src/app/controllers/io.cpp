/*
 * Moves the state of a Workzone between the window and its folder. A save puts the body at the
 * folder's root, brings in the custom tenon, collects the window's fields and writes the project
 * file last, so that the file names a body already in place. A load sets the paths first, then
 * restores printer, joints, tenon, body and planes in that order, because field ranges come from
 * the printer and the plane test needs the body. Both directions share the window's paths, its
 * client block and the PreSplit tool's data. The dialogs only pick a path; ensure_project_dir
 * turns it into a folder and puts the former paths back if the save fails.
 */
#include "controllers/io.hpp"

#include "controllers/mesh_sew.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "controllers/recent_workzones.hpp"
#include "core/atomic_file.hpp"
#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/npz.hpp"
#include "core/piece_files.hpp"
#include "core/project_file.hpp"
#include "core/utils.hpp"
#include "core/workzone_paths.hpp"
#include "io/body_files.hpp"
#include "io/sidecar.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "paint/paint_layer.hpp"
#include "paint/workzone_backup.hpp"
#include "planning/plane_fit.hpp"
#include "planning/planes.hpp"
#include "support/app_identity.hpp"
#include "support/session_log.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/printer_ops.hpp"
#include "ui/scene_capture.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.io"); }

constexpr char IO_DIALOGS[] = "io dialogs";

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes of non-ASCII names.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only the text is lowered, so the suffix must be given in lower case: "Part.STL" matches ".stl"
// but would not match ".STL".
bool ends_with_ci(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix;
}

// The absolute, normalised form used to compare project file paths.
fs::path normalised(const fs::path& path) {
    // Works on the text of the path and resolves no links: "/w/a/../p.mcl" becomes "/w/p.mcl",
    // while two links to one file still compare as different. If no absolute form can be had, the
    // path is normalised as given.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    return absolute.lexically_normal();
}

void warn(MainWindow& win, const char* title, const char* text, const core::TextArgs& args = {}) {
    QMessageBox::warning(&win, widgets::translated(IO_DIALOGS, title), widgets::translated(IO_DIALOGS, text, args));
}

std::string today_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// old_<YYYYMMDD><ext>, then old_<YYYYMMDD>_2<ext>, ... in folder.
fs::path free_old_name(const fs::path& folder, const std::string& ext) {
    const std::string stem = "old_" + today_stamp();
    fs::path candidate = folder / (stem + ext);
    for (int n = 2; core::any_exists(candidate); ++n) candidate = folder / (stem + "_" + std::to_string(n) + ext);
    return candidate;
}

// Step 2 of a save: the body at the Workzone root under its own name. False, with the reason
// in why, when it could not be written there; the files of the Workzone then stay as they were.
bool place_body(MainWindow& win, const fs::path& project_dir, std::string& why) {
    // Needs a current body path; write_project_file checks for one before it calls this.
    const fs::path source = *win.current_stl_path();
    const fs::path target = project_dir / source.filename();
    try {
        std::error_code ec;
        // The body may already be the file at the root, even when reached by another path. Nothing
        // is then staged or renamed, so a repeated save does not pile up old_ files.
        if (fs::exists(target, ec) && core::same_file(target, source)) {
            // Rewritten only when the displayed body differs from what the file holds.
            if (body_matches_disk(win)) return true;
            if (auto written = sync_current_mesh_to_stl(win)) win.set_current_stl_path(*written);
            return true;
        }
        // The new body is complete on disk before the file that bears its name makes way.
        const fs::path staged = project_dir / ("." + target.filename().string() + ".saving");
        // A mesh with cells on display is written out, so changes not yet on disk reach the
        // Workzone. Without one the source file is copied as it is.
        const bool from_display = win.polydata && win.polydata->GetNumberOfCells() > 0;
        try {
            // The staged name ends in ".saving", so the target goes along as the path that still
            // shows the body's format.
            if (from_display) io::write_body_file(win.polydata, staged, target);
            else core::copy_file_atomically(source, staged);
        } catch (...) {
            // Removes the half-written stage and rethrows; the outer handler turns the exception
            // into the reason and false.
            fs::remove(staged, ec);
            throw;
        }
        std::optional<fs::path> old;
        if (core::any_exists(target)) {
            old = free_old_name(project_dir, target.extension().string());
            // The file that holds the name is set aside, not overwritten: "part.stl" becomes
            // "old_", the day's stamp and ".stl" in the same folder.
            fs::rename(target, *old);
        }
        try {
            fs::rename(staged, target);
        } catch (...) {
            // Gives the former body its name back. The error_code form keeps a failure of this
            // step from replacing the exception that is rethrown below.
            if (old) fs::rename(*old, target, ec);
            fs::remove(staged, ec);
            throw;
        }
        if (old) {
            // Waits until both renames have worked, so a rollback never has to move the sidecar
            // back. It must also precede carry_paint_files, which writes or deletes the sidecar
            // under the target's name and would otherwise hit the old body's.
            io::move_sidecar(target, *old);
            logger().info("Moved ", target.string(), " to ", old->string());
        }
        // An unknown face count is passed as empty, which switches off the count checks in
        // carry_paint_files.
        std::optional<std::int64_t> n;
        if (win.n_cells > 0) n = win.n_cells;
        carry_paint_files(source, target, project_dir, n);
        win.set_current_stl_path(target);
        // Only a file written from the display is known to hold the displayed mesh;
        // body_matches_disk at the next save asks about exactly that.
        if (from_display) note_body_on_disk(win);
        return true;
    } catch (const std::exception& e) {
        logger().error("Error writing the model into the project directory: ", e.what());
        why = e.what();
        return false;
    }
}

// Step 3 of a save: the custom tenon template copied into the Workzone, or the pyramid.
void place_custom_tenon(MainWindow& win, const fs::path& project_dir) {
    // Never makes the save fail: a missing template or a failed copy is logged and the project
    // goes on with the pyramid.
    ui::PresplitTool& presplit = win.presplit();
    if (presplit.tenon_template_kind != core::TenonTemplateKind::custom || !presplit.tenon_template_project_path) return;
    const fs::path source = *presplit.tenon_template_project_path;
    // Kind and path change together, so project_from_window cannot record a custom template that
    // has no file.
    const auto fall_back = [&] {
        presplit.tenon_template_kind = core::TenonTemplateKind::pyramide;
        presplit.tenon_template_project_path.reset();
    };
    try {
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) {
            logger().warning("Custom tenon missing: ", source.string());
            fall_back();
            return;
        }
        const fs::path imports = project_dir / core::CUSTOM_TENON_STORAGE_DIRNAME;
        if (!core::make_folder_inside(project_dir, imports))
            throw std::runtime_error(imports.string() + " cannot be made, or leads out of the Workzone through a link");
        const fs::path copy = imports / source.filename();
        // From the second save on, the source is usually the copy itself, which must not be copied
        // onto itself.
        if (!core::same_file(source, copy)) core::copy_file_atomically(source, copy);
        // The tool points at the copy from now on, which lets project_from_window store a path
        // relative to the Workzone.
        presplit.tenon_template_project_path = copy;
    } catch (const std::exception& e) {
        logger().error("Error copying custom tenon: ", e.what());
        fall_back();
    }
}

QWidget* child(MainWindow& win, const char* name) { return win.findChild<QWidget*>(QString::fromLatin1(name)); }

// A widget that is absent or is no button counts as unchecked, so callers need no null test.
bool checked(MainWindow& win, const char* name) {
    auto* button = qobject_cast<QAbstractButton*>(child(win, name));
    return button && button->isChecked();
}

// Used to show restored values: with the signals blocked, the button's handlers do not run as if
// the user had clicked.
void set_checked_blocked(QAbstractButton* button, bool on) {
    if (!button) return;
    const widgets::SignalBlocker blocker{button};
    button->setChecked(on);
}

// Runs after place_body and place_custom_tenon: the bare file name stored for the body is right
// only once the body lies at the root.
core::ProjectData project_from_window(MainWindow& win, const fs::path& project_dir) {
    ui::PresplitTool& presplit = win.presplit();
    core::ProjectData data;
    auto& form = *win.ui;
    data.stl_path = win.current_stl_path()->filename().string();
    // The size fields hold the sizes in every joint type: the joint's protrusion is taken off
    // where the planes are laid, never from the fields.
    if (form.XspinBox && form.YYspinBox_2 && form.ZspinBox_3)
        data.size = {form.XspinBox->value(), form.YYspinBox_2->value(), form.ZspinBox_3->value()};
    const core::JointMode joint = ui::joint_mode_of(form);
    if (form.comboBox_Model) {
        // The names cross here: the text of comboBox_Model goes into printer_brand and that of
        // comboBox_Brand into printer_model. restore_printer reads them back the same way, so a
        // change on one side alone would mix up saved projects. An empty combo has index -1, which
        // is stored as 0.
        data.printer_index = std::max(0, form.comboBox_Model->currentIndex());
        data.printer_brand = form.comboBox_Model->currentText().toStdString();
    }
    if (form.comboBox_Brand) data.printer_model = form.comboBox_Brand->currentText().toStdString();
    // The current printer's volume comes first, then the default limits, then zeros when neither
    // is known.
    data.printer_size = presplit._current_printer_build_volume   ? *presplit._current_printer_build_volume
                        : presplit._default_build_volume_limits ? *presplit._default_build_volume_limits
                                                           : std::array<int, 3>{0, 0, 0};
    // Planes on display win. Otherwise the pending ones are taken, those read from a project but
    // not laid out yet, so that saving straight after loading does not lose them.
    std::vector<planning::GridPlane> planes;
    if (!presplit.planes.empty())
        planes = ui::current_planes_config(win);
    else if (presplit.pending_presplit_planes)
        planes = *presplit.pending_presplit_planes;
    for (const auto& plane : planes) data.planes.push_back({plane.normal, plane.position});
    data.tenon_mode = joint;
    // All four fields or none: with one missing, lap_joint stays empty and restore_joints then
    // leaves the fields alone.
    if (form.doubleSpinBox_LapD1 && form.doubleSpinBox_LapWidth && form.doubleSpinBox_LapHeight &&
        form.doubleSpinBox_LapClearance)
        data.lap_joint = core::LapParams{form.doubleSpinBox_LapD1->value(), form.doubleSpinBox_LapWidth->value(),
                                        form.doubleSpinBox_LapHeight->value(),
                                        form.doubleSpinBox_LapClearance->value()};
    else
        logger().warning("Failed to persist Lap Joint parameters");
    data.tenon_template.kind = presplit.tenon_template_kind;
    if (data.tenon_template.kind == core::TenonTemplateKind::custom && presplit.tenon_template_project_path) {
        // A template inside the Workzone is stored relative to it, with its subfolder. One
        // outside, where the relative form is absolute or starts with "..", is reduced to its file
        // name: "../other/peg.stl" becomes "peg.stl", which restore_tenon then looks for in the
        // import folder.
        const fs::path relative = core::make_rel(project_dir, *presplit.tenon_template_project_path);
        const std::string text = relative.string();
        data.tenon_template.custom_path =
            relative.is_absolute() || text.starts_with("..") ? presplit.tenon_template_project_path->filename().string()
                                                              : text;
    }
    data.tenon_template.pyr_base = presplit.project_pyr_base;
    data.morcela_version = support::VERSION;
    data.optimize = core::ProjectOptimize{checked(win, "btnOptimizeSplit"), checked(win, "btnCenteredSplit"),
                                          checked(win, "btnSwapSide")};
    data.equal_pieces = checked(win, "chkEqualPieces");
    return data;
}

// Works from the brand down: each choice is set with its signals blocked where it is found by
// text, then its handler is called by hand, so the handlers run at known points.
void restore_printer(MainWindow& win, const core::ProjectData& data) {
    auto& form = *win.ui;
    if (form.comboBox_Model) {
        if (!data.printer_brand.empty()) {
            const widgets::SignalBlocker blocker{form.comboBox_Model};
            const int at = form.comboBox_Model->findText(QString::fromStdString(data.printer_brand), Qt::MatchExactly);
            // The text decides, because a position can shift when the list of printers changes;
            // the saved index serves only when the text is not found (-1).
            form.comboBox_Model->setCurrentIndex(at >= 0 ? at : data.printer_index);
        } else {
            form.comboBox_Model->setCurrentIndex(data.printer_index);
        }
    }
    // Must come before the search in comboBox_Brand, which has to see the list as this call leaves
    // it.
    brand_changed(win);
    if (form.comboBox_Brand && !data.printer_model.empty()) {
        const int at = form.comboBox_Brand->findText(QString::fromStdString(data.printer_model), Qt::MatchExactly);
        // Without a match the selection stays as brand_changed left it.
        if (at >= 0) {
            const widgets::SignalBlocker blocker{form.comboBox_Brand};
            form.comboBox_Brand->setCurrentIndex(at);
        }
    }
    printer_changed(win);
    // Comes after printer_changed so that the saved volume has the last word. With {220, 220, 250}
    // the X and Y fields are capped at 220 and Z at 250; Qt lowers a field that stands above its
    // new maximum.
    if (data.printer_size) {
        const auto& size = *data.printer_size;
        QSpinBox* boxes[3] = {form.XspinBox, form.YYspinBox_2, form.ZspinBox_3};
        for (std::size_t axis = 0; axis < 3; ++axis)
            if (boxes[axis]) boxes[axis]->setMaximum(size[axis]);
        win.presplit()._current_printer_build_volume = size;
    }
}

// Runs after restore_printer, since QSpinBox::setValue clamps to the range in force. Under a
// maximum of 220 a saved size of 300 shows as 220.
void restore_joints(MainWindow& win, const core::ProjectData& data) {
    auto& form = *win.ui;
    widgets::guarded_debug(logger(), "Joint type", [&] { ui::check_joint_mode(form, data.tenon_mode); });
    if (data.lap_joint)
        widgets::guarded_error(logger(), "Failed to restore Lap Joint parameters", [&] {
            const auto& lap = *data.lap_joint;
            if (form.doubleSpinBox_LapD1) form.doubleSpinBox_LapD1->setValue(lap.d1_mm);
            if (form.doubleSpinBox_LapWidth) form.doubleSpinBox_LapWidth->setValue(lap.width_mm);
            if (form.doubleSpinBox_LapHeight) form.doubleSpinBox_LapHeight->setValue(lap.height_mm);
            if (form.doubleSpinBox_LapClearance) form.doubleSpinBox_LapClearance->setValue(lap.clearance_mm);
        });
    // The three sizes are taken together or not at all: {100, 0, 80} leaves every field as it is.
    if (data.size[0] > 0 && data.size[1] > 0 && data.size[2] > 0)
        widgets::guarded_error(logger(), "Failed to restore cut dimensions to spinboxes", [&] {
            QSpinBox* boxes[3] = {form.XspinBox, form.YYspinBox_2, form.ZspinBox_3};
            for (std::size_t axis = 0; axis < 3; ++axis) {
                if (!boxes[axis]) continue;
                const widgets::SignalBlocker blocker{boxes[axis]};
                boxes[axis]->setValue(data.size[axis]);
            }
        });
}

// Returns true when the custom template was asked for and not found.
bool restore_tenon(MainWindow& win, const core::ProjectData& data, const fs::path& project_dir) {
    ui::PresplitTool& presplit = win.presplit();
    auto& form = *win.ui;
    std::optional<fs::path> found;
    if (data.tenon_template.custom_path) {
        const std::string& value = *data.tenon_template.custom_path;
        std::error_code ec;
        // The recorded path is tried first. If it leads outside or names no file, its bare file
        // name is looked up in the import folder, so "old/peg.stl" can still be found as "peg.stl"
        // there.
        if (auto inside = core::resolve_in_workzone(project_dir, value); inside && fs::is_regular_file(*inside, ec)) {
            found = inside;
        } else {
            if (!inside) logger().warning("Custom tenon outside the Workzone refused: ", value);
            const std::string name = fs::path(value).filename().string();
            // The name is about to be joined to a folder, and the last part of a path such as
            // "a/.." is not a file name.
            if (core::is_plain_file_name(name)) {
                const auto imported = core::resolve_in_workzone(
                    project_dir, (fs::path(core::CUSTOM_TENON_STORAGE_DIRNAME) / name).string());
                if (imported && fs::is_regular_file(*imported, ec)) found = imported;
            }
        }
    }
    // Stored even when the project uses the pyramid, so a template that was found stays at hand;
    // an empty result clears the path left by the project open before.
    presplit.tenon_template_project_path = found;
    const bool custom = data.tenon_template.kind == core::TenonTemplateKind::custom;
    const bool missing = custom && !found;
    // Custom only with a file behind it; otherwise the pyramid, with the loss reported through the
    // return value.
    presplit.tenon_template_kind = custom && found ? core::TenonTemplateKind::custom : core::TenonTemplateKind::pyramide;
    set_checked_blocked(form.radioButton_Custom, presplit.tenon_template_kind == core::TenonTemplateKind::custom);
    set_checked_blocked(form.radioButton_Pyramide, presplit.tenon_template_kind != core::TenonTemplateKind::custom);
    widgets::guarded_debug(logger(), "Custom tenon label",
                           [&] { ui::refresh_custom_tenon_indicator(win); });
    if (data.tenon_template.pyr_base) {
        // Clamped before it is stored, so the tool and the field both start from a value within
        // the limits.
        presplit.project_pyr_base = std::clamp(*data.tenon_template.pyr_base, core::TENON_BASE_MIN_MM, core::TENON_BASE_MAX_MM);
        if (form.doubleSpinBox_PyrBase) {
            const widgets::SignalBlocker blocker{form.doubleSpinBox_PyrBase};
            form.doubleSpinBox_PyrBase->setValue(presplit.project_pyr_base);
        }
    }
    // Returned rather than shown here, so that the caller can warn after the body has been
    // restored.
    return missing;
}

// Loads the body only from inside the Workzone. When that is refused or fails, the current path is
// emptied, so the body of the project open before cannot be saved into this one.
void restore_body(MainWindow& win, const core::ProjectData& data, const fs::path& project_dir) {
    if (data.stl_path.empty()) return;
    const auto body = core::resolve_in_workzone(project_dir, data.stl_path);
    if (!body) {
        logger().warning("Model outside the Workzone refused: ", data.stl_path);
        win.set_current_stl_path(std::nullopt);
        warn(win, "Missing STL",
             "The model named by this project lies outside its Workzone and was not loaded:\n{path}",
             {{"path", data.stl_path}});
        return;
    }
    std::error_code ec;
    finish_interrupted_saves(*body);  // a body a killed Save was putting in place comes first
    // No unit question here: its save would write the project before the rest is restored.
    const bool loaded = fs::is_regular_file(*body, ec) && load_stl_from_path(win, *body, false, false, false);
    if (loaded) {
        // What is shown now is what the project file describes, so the project starts out
        // unmodified.
        win.project_modified = false;
        return;
    }
    // Reached both when the file is missing and when it is there but does not load, which is why
    // the message names both.
    win.set_current_stl_path(std::nullopt);
    warn(win, "Missing STL",
         "The current STL file of this project no longer exists or is corrupted.\nPlease drag and drop an STL file.");
}

// Order counts here: the tool is cleared, the saved planes are checked, the switches are set, and
// only then are the planes tested against the body, since that test reads the Optimize switch. The
// planes that remain are kept as pending and are not shown.
void restore_presplit(MainWindow& win, const core::ProjectData& data) {
    ui::PresplitTool& presplit = win.presplit();
    widgets::guarded_error(logger(), "Failed to clear PreSplit data while loading project", [&] {
        clear_presplit(win, false);
    });
    std::vector<planning::GridPlane> planes;
    for (const auto& plane : data.planes) planes.push_back({plane.normal, plane.position});
    const planning::Vec3 cut_sizes{double(data.size[0]), double(data.size[1]), double(data.size[2])};
    // One problem drops the whole set, not just the plane concerned; with no planes left, the fit
    // test and the boxes below are skipped.
    if (const auto problem = planning::grid_config_problem(planes, cut_sizes)) {
        logger().warning("Saved planes refused: ", *problem);
        warn(win, "Cut planes",
             "The cut planes of this project were not restored: {reason}.\nPreSplit lays out a new grid.",
             {{"reason", *problem}});
        planes.clear();
    }
    // Emptied first, so that a project without planes does not inherit the pending ones of the
    // project before.
    presplit.pending_presplit_planes.reset();
    if (!planes.empty()) presplit.pending_presplit_planes = planes;

    // A project that holds no Optimize entry gets the defaults of the structure.
    const core::ProjectOptimize optimize = data.optimize.value_or(core::ProjectOptimize{});
    widgets::guarded_error(logger(), "Failed to restore Optimize state from project", [&] {
        auto* opt = qobject_cast<QAbstractButton*>(child(win, "btnOptimizeSplit"));
        auto* centered = qobject_cast<QAbstractButton*>(child(win, "btnCenteredSplit"));
        set_checked_blocked(opt, optimize.enabled);
        set_checked_blocked(centered, optimize.centered);
        set_checked_blocked(qobject_cast<QAbstractButton*>(child(win, "btnSwapSide")), optimize.swap);
        // Centering can be chosen only while Optimize is on. The buttons were set with their
        // signals blocked, so the dependent states are brought up to date by hand here and in the
        // next two calls.
        if (centered) centered->setEnabled(optimize.enabled);
        optimizesplit::_update_swap_enabled(*win.tools.get<optimizesplit::OptimizeTool>());
        optimizesplit::update_optimize_for_legacy(*win.tools.get<optimizesplit::OptimizeTool>());
        set_checked_blocked(qobject_cast<QAbstractButton*>(child(win, "chkEqualPieces")), data.equal_pieces);
    });

    presplit.planes_visible = false;
    presplit.show_planes = false;
    presplit.move_plane_mode = false;
    ui::enable_move_mode(win, false);
    if (win.ui->actionPreSplitPart) {
        // Unchecking the action would otherwise emit toggled and run whatever is connected to it
        // in the middle of the load.
        const widgets::SignalBlocker blocker{win.ui->actionPreSplitPart};
        win.ui->actionPreSplitPart->setChecked(false);
    }

    // Without a body there are no bounds to test against, and the planes stay pending untested.
    if (!planes.empty())
        if (const auto bounds = ui::body_bounds(win))
            widgets::guarded_error(logger(), "Plane fit test failed", [&] {
                const std::array<double, 3> sizes{double(data.size[0]), double(data.size[1]), double(data.size[2])};
                if (!planning::planes_fit_bounds(planes, sizes, checked(win, "btnOptimizeSplit"), *bounds,
                                                 presplit.PLANE_MARGIN_MM)) {
                    logger().info("The saved planes no longer fit the body: dropped");
                    // Both copies go: the local list decides whether boxes are built below, the
                    // pending one is what a later save would write back.
                    planes.clear();
                    presplit.pending_presplit_planes.reset();
                }
            });

    // Emptied before the rebuild, so that a failure there leaves no boxes of the former project.
    presplit.grid_cubes.clear();
    if (!planes.empty())
        widgets::guarded_error(logger(), "Boxes of the saved planes",
                               [&] { presplit.grid_cubes = generate_grid_cubes_list(win, planes); });
    presplit.planes_created = false;
}

// A file dialog of Qt's own, the same on every platform.
std::optional<fs::path> ask_project_path(QWidget* parent, const fs::path& proposed) {
    QFileDialog dialog(parent, widgets::translated("file dialog title", "Save Project"), qpath(proposed),
                       widgets::translated("file filter", "All Files (*)"));
    dialog.setObjectName(QStringLiteral("saveProjectDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // prompt_save_project_for_split turns the chosen name into a folder, so Qt's question about
    // replacing a file would not fit.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!proposed.empty()) dialog.selectFile(qpath(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
}

}  // namespace

// A folder that holds a project file is itself a Workzone, so the parent is returned and a new one
// is not nested in it: for a body in "/w/dragon" beside "dragon.mcl" the result is "/w". The
// error_code forms keep an unreadable folder from throwing; it is then returned itself.
fs::path start_folder_outside_workzone(const fs::path& body_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(body_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (ends_with_ci(it->path().filename().string(), ".mcl")) return body_folder.parent_path();
    }
    return body_folder;
}

fs::path free_workzone_path(const fs::path& start, const std::string& name) { return _unique_dir(start, name); }

bool write_project_file(MainWindow& win, const fs::path& path) {
    if (!win.current_stl_path() || win.current_stl_path()->empty()) {
        warn(win, "No STL", "Please load an STL file first.");
        return false;
    }
    // An open Workzone decides where the body goes, whatever folder path lies in. A caller that
    // moves to a new Workzone must therefore set the window's folder first, as ensure_project_dir
    // does.
    const fs::path project_dir = win.project_dir() ? *win.project_dir() : path.parent_path();
    std::string why;
    bool ok = place_body(win, project_dir, why);
    // Nothing more is written when the body could not be placed, so the project file on disk keeps
    // its former content.
    if (ok) {
        place_custom_tenon(win, project_dir);
        core::ProjectData data = project_from_window(win, project_dir);
        // The client block is carried over only into the file it was read from; saving under
        // another path leaves it out. Both sides of the comparison are normalised, so different
        // spellings of one path still match.
        if (win._mcl_client_block && !win._mcl_client_block->client.is_null() &&
            win._mcl_client_block->path == normalised(path))
            data.client = win._mcl_client_block->client;
        try {
            // The text is complete before the file is touched, so a failure while building it
            // leaves the existing project file alone.
            const std::string text = core::dump_json_text(core::project_to_json(data));
            core::write_file_atomically(path, [&](std::ostream& out) { out << text; });
        } catch (const std::exception& e) {
            logger().error("Project file not written: ", e.what());
            why = e.what();
            ok = false;
        }
    }
    if (ok) {
        win.project_modified = false;
        // The steps from here on are extras: each is guarded on its own, and the result stays true
        // whatever becomes of them.
        widgets::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
        widgets::guarded_error(logger(), "Failed to update recent workzones",
                               [&] { remember_workzone(path); });
        widgets::guarded_error(logger(), "Failed to write the workzone thumbnail",
                               [&] { ui::save_workzone_thumbnail(win); });
        logger().info("Project saved: ", path.string());
        write_cache_from_display(win);  // the body may have been rewritten: a new time, a new cache
    } else {
        QString text = widgets::translated(IO_DIALOGS, "Failed to save project: {path}", {{"path", path.string()}});
        if (!why.empty()) text += "\n" + QString::fromStdString(why);
        QMessageBox::warning(&win, widgets::translated(IO_DIALOGS, "Error"), text);
    }
    return ok;
}

bool load_project_file(MainWindow& win, const fs::path& project_path) {
    core::ProjectData data;
    try {
        // Reading comes before any change to the window, so a file that cannot be read leaves the
        // open project as it was.
        data = core::read_project_file(project_path);
    } catch (const std::exception& e) {
        logger().error("Project not read: ", e.what());
        warn(win, "Error", "Failed to load project: {path}", {{"path", project_path.string()}});
        return false;
    }
    load_project_file(win, project_path, data);
    return true;
}

void load_project_file(MainWindow& win, const fs::path& project_path, const core::ProjectData& data) {
    // Made absolute first, because the parent of a bare name such as "p.mcl" would be an empty
    // path.
    const fs::path project_dir = normalised(project_path).parent_path();
    win.set_project_dir(project_dir);
    win.project_file = project_path;
    win.project_modified = false;
    widgets::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
    widgets::guarded_error(logger(), "Failed to update recent workzones",
                           [&] { remember_workzone(project_path); });
    // Emptied even when the new file has no client entry, so that the block of the project before
    // is not kept.
    win._mcl_client_block.reset();
    if (!data.client.is_null()) win._mcl_client_block = MainWindow::ClientBlock{normalised(project_path), data.client};
    // The fields keep their own ranges: a value outside is brought within them, and said.
    for (const std::string& problem : core::project_range_problems(data))
        logger().warning("Project value out of range, kept within its field: ", problem);

    widgets::guarded_error(logger(), "Failed to restore the printer", [&] { restore_printer(win, data); });
    restore_joints(win, data);
    bool tenon_missing = false;
    widgets::guarded_error(logger(), "Failed to restore the tenon template",
                           [&] { tenon_missing = restore_tenon(win, data, project_dir); });
    // Before restore_presplit, which tests the saved planes against the bounds of this body.
    restore_body(win, data, project_dir);
    if (tenon_missing)
        warn(win, "Custom tenon", "Custom tenon file not found. Default template will be used.");
    restore_presplit(win, data);
    widgets::guarded_debug(logger(), "Action states", [&] {
        win.update_action_states();
    });
}

// Proposes a free folder name beside the open Workzone, or near the body when no project is open,
// and returns the choice without creating anything.
std::optional<fs::path> save_project_as_dialog(MainWindow& win) {
    fs::path start;
    std::string name = "project";
    if (win.project_dir() && win.project_file) {
        const fs::path folder = win.project_dir()->lexically_normal();
        // A path with a trailing slash has an empty last part: "/w/dragon/" is cut to "/w/dragon",
        // which gives the start "/w" and the name "dragon".
        const fs::path trimmed = folder.filename().empty() ? folder.parent_path() : folder;
        start = trimmed.parent_path();
        name = trimmed.filename().string();
    } else if (win.current_stl_path()) {
        start = start_folder_outside_workzone(win.current_stl_path()->parent_path());
        name = support::workzone_name(win.current_stl_path()->stem().string());
    }
    const fs::path proposed = start.empty() ? fs::path(name) : free_workzone_path(start, name);
    return ask_project_path(&win, proposed);
}

// Takes a folder path or a file name typed in its place, makes that folder the window's Workzone
// and saves into it. Returns true only when the project file was written.
bool ensure_project_dir(MainWindow& win, const std::string& dir_path) {
    if (dir_path.empty()) return false;
    std::string text = dir_path;
    // The project ending goes first, then at most one model ending, all four characters long:
    // "dragon.stl.mcl" becomes "dragon", and so does "dragon.3MF".
    if (ends_with_ci(text, ".mcl")) text.resize(text.size() - 4);
    for (const char* ext : {".stl", ".obj", ".3mf", ".ply"}) {
        if (ends_with_ci(text, ext)) {
            text.resize(text.size() - 4);
            break;
        }
    }
    fs::path folder = fs::path(text).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    if (folder.empty()) return false;
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        logger().error("Workzone folder not created: ", e.what());
        warn(win, "Error", "Failed to save project: {path}", {{"path", folder.string()}});
        return false;
    }
    widgets::guarded_debug(logger(), "last_workzone_dir", [&] {
        core::update_general_parameters([&](core::GeneralParameters& p) { p.last_workzone_dir = folder.string(); });
    });
    widgets::guarded_debug(logger(), "Workzone announce", [&] { support::announce_workzone(folder); });

    // Kept so that a failed save can return the window to the Workzone it had, or to none.
    const auto previous_dir = win.project_dir();
    const auto previous_file = win.project_file;
    // Must precede the save: write_project_file places the body in the window's folder and would
    // otherwise use the former Workzone.
    win.set_project_dir(folder);
    // The project file bears the folder's name: "/w/dragon" gives "/w/dragon/dragon.mcl".
    win.project_file = folder / (folder.filename().string() + ".mcl");
    const bool written = write_project_file(win, *win.project_file);
    // Only the window's paths are put back; the folder created above stays on disk.
    if (!written) {
        win.set_project_dir(previous_dir);
        win.project_file = previous_file;
    }
    widgets::guarded_debug(logger(), "Window title", [&] { win.update_window_title(); });
    widgets::guarded_debug(logger(), "Action states", [&] {
        win.update_action_states();
    });
    return written;
}

// Asks for a folder before a split and saves the project there. False covers a missing body, a
// cancelled dialog and a failed save alike, so the caller need only stop on it.
bool prompt_save_project_for_split(MainWindow& win) {
    if (!win.current_stl_path() || win.current_stl_path()->empty()) {
        warn(win, "No STL", "Please load an STL file first.");
        return false;
    }
    const fs::path body = *win.current_stl_path();
    const fs::path proposed =
        free_workzone_path(start_folder_outside_workzone(body.parent_path()), support::workzone_name(body.stem().string()));

    constexpr char CTX[] = "project save wizard";
    QDialog dialog(&win);
    dialog.setObjectName(QStringLiteral("projectSaveWizard"));
    dialog.setModal(true);
    dialog.resize(640, 140);
    dialog.setWindowTitle(widgets::translated(CTX, "Where do you want to save your project?"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(widgets::translated(CTX, "Choose where the project folder should be created:"), &dialog));
    auto* row = new QHBoxLayout();
    auto* edit = new QLineEdit(qpath(proposed), &dialog);
    edit->setObjectName(QStringLiteral("projectFolderEdit"));
    edit->setMinimumWidth(400);
    edit->setPlaceholderText(widgets::translated(CTX, "Project folder"));
    auto* browse = new QPushButton(widgets::translated(CTX, "Browse\u2026"), &dialog);
    browse->setObjectName(QStringLiteral("projectFolderBrowse"));
    browse->setToolTip(widgets::translated(CTX, "Browse for a project folder"));
    row->addWidget(edit);
    row->addWidget(browse);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Capturing by reference holds because exec() below keeps the dialog and these locals alive
    // for as long as the button can be clicked.
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        if (auto chosen = ask_project_path(&dialog, proposed)) edit->setText(qpath(*chosen));
    });
    if (dialog.exec() != QDialog::Accepted) return false;
    // The field can be edited freely, so blanks at its ends are cut; an empty entry makes
    // ensure_project_dir return false without a message.
    return ensure_project_dir(win, edit->text().trimmed().toStdString());
}

// Brings the paint of a body along to its new place: first the sidecar, then the paint table with
// its folder. Failures are only logged, so lost paint does not fail the save. Without n_body no
// count is checked.
void carry_paint_files(const fs::path& src_model, const fs::path& dest_model, const fs::path& project_dir,
                       std::optional<std::int64_t> n_body) {
    try {
        if (!io::carries_paint(src_model)) return;
    } catch (const std::exception& e) {
        logger().warning("Paint carry check failed: ", e.what());
    }
    bool sidecar_copied = false;
    try {
        const auto sidecar = io::load_sidecar(src_model);
        // A sidecar whose length differs from the face count, say 12000 entries for 11800 faces,
        // describes another mesh. It is not copied, and one already beside the destination is
        // deleted, since its values would land on the wrong faces.
        if (sidecar && n_body && static_cast<std::int64_t>(sidecar->size()) != *n_body) {
            logger().info("The sidecar of ", src_model.string(), " belongs to another body: not carried");
            io::delete_sidecar(dest_model, false);
        } else {
            io::copy_sidecar(src_model, dest_model);
            // True only if there was a sidecar to copy; it then vouches for the paint table below
            // as well.
            sidecar_copied = sidecar.has_value();
        }
    } catch (const std::exception& e) {
        logger().warning("Sidecar copy into project directory failed: ", e.what());
    }
    try {
        const auto table = paint::find_paint_table(src_model);
        if (!table) return;
        // The table is accepted at once when the face count is unknown or the sidecar was carried.
        // Otherwise its own count is read and must equal the body's; a table whose count cannot be
        // read is left behind.
        bool take = !n_body || sidecar_copied;
        if (!take) {
            const auto faces = paint::table_face_count(*table);
            take = faces && static_cast<std::int64_t>(*faces) == *n_body;
        }
        if (!take) {
            logger().info("Paint table ", table->string(), " belongs to another body: ignored");
            return;
        }
        const fs::path dest_table = paint::table_path(project_dir);
        std::error_code ec;
        // A table already in the Workzone is kept and not overwritten, so repeated saves do not
        // undo what it holds.
        if (fs::exists(dest_table, ec) || core::same_file(*table, dest_table)) return;
        if (!core::stays_inside(project_dir, dest_table)) {
            logger().warning("Paint table not copied: ", paint::paint_dir(project_dir).string(),
                             " leads out of the Workzone through a link");
            return;
        }
        // Links inside the folder are copied as links and not followed, so the copy does not pull
        // in what they point to.
        const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                             fs::copy_options::copy_symlinks;
        try {
            fs::copy(table->parent_path(), paint::paint_dir(project_dir), options);
        } catch (...) {
            // The test for an existing table above would take a partial one for a finished copy.
            fs::remove(dest_table, ec);  // a table cut short is no table: a later save copies it again
            throw;
        }
        // Two levels up from the table is the folder that holds the paint folder; the source
        // settings are looked for beside it.
        const fs::path source_settings = table->parent_path().parent_path() / "_source_3mf";
        const fs::path dest_settings = project_dir / "_source_3mf";
        // symlink_status looks at the link itself, so even a dangling link under this name counts
        // as present and nothing is copied through it.
        if (fs::is_directory(source_settings, ec) && !fs::exists(fs::symlink_status(dest_settings, ec)))
            fs::copy(source_settings, dest_settings, options);
    } catch (const std::exception& e) {
        logger().warning("Paint table copy into project dir failed: ", e.what());
    }
}

}  // namespace morcela::controllers
