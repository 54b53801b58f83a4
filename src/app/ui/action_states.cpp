/*
 * Keeps the window's menu and toolbar actions in step with the loaded body, the project's results
 * and the current mode, and connects them to their handlers. update_action_states works out what
 * is possible and enables the actions to match, and it may ask the mode manager for another mode
 * first. A toggled mode action only requests a mode; _on_mode_changed then sets the check marks
 * from the mode actually reached. Some actions have a mirror, a second action that follows the
 * first in enabled and checked state and passes its clicks back. Check marks set by code are set
 * with signals blocked, otherwise they would count as new requests.
 */
#include "ui/main_window.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/split_launch.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "ui/hud_templates.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/printer_ops.hpp"
#include "ui/section_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/model_size_guard.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QRadioButton>

#include <vtkPolyData.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace morcela::ui {

using morcela::widgets::SignalBlocker;
using morcela::widgets::connect_if;
using morcela::widgets::guarded_debug;

namespace {

// The window this part of the interface belongs to.
MainWindow& whole(MainWindowUI& part) { return static_cast<MainWindow&>(part); }

using modes::AppMode;

const core::Logger& logger() { return core::get_logger("morcela.ui.action_states"); }

// An unset path and an empty one both mean that there is none.
bool has_path(const std::optional<std::filesystem::path>& path) { return path && !path->empty(); }

void set_enabled(QAction* action, bool enabled) {
    if (action) action->setEnabled(enabled);
}

}  // namespace

// Call this after a change of the body, the project or the mode. With skip_mode_adjust the mode is
// taken as it is; _on_mode_changed passes true so that no further mode is requested while a change
// is being reported.
void MainWindowUI::update_action_states(bool skip_mode_adjust) {
    const bool has_stl = has_path(current_stl_path());
    std::optional<AppMode> current;
    std::optional<AppMode> effective;
    const auto read_modes = [&] {
        current = mode_manager ? mode_manager->current_mode() : std::nullopt;
        // The mode context may resolve the current mode to a different, effective one. Without a
        // context the two are the same, and without a manager both are empty.
        effective = mode_context ? mode_context->effective_mode(current) : current;
    };
    read_modes();
    if (mode_manager && !skip_mode_adjust) {
        std::optional<AppMode> target;
        // No body means WAITING, and a body that arrives in WAITING means PREPARE. In any other
        // case the mode stays: a body replaced during PRESPLIT leaves the window in PRESPLIT.
        if (!has_stl) target = AppMode::WAITING;
        else if (effective == AppMode::WAITING) target = AppMode::PREPARE;
        if (target && target != effective) {
            guarded_debug(logger(), "Mode after a change of the body", [&] { mode_manager->request(*target); });
            // The request may have been refused or have led elsewhere, so the modes are read again
            // instead of assuming the target was reached.
            read_modes();
        }
    }
    // The mode is adjusted even without a form; only the actions below need one.
    if (!ui) return;

    bool has_presplit_data = false;
    bool has_explode_files = false;
    // Either finished grid cubes or planes still pending are enough to split. Without a body
    // neither counts.
    if (has_stl) has_presplit_data = !presplit().grid_cubes.empty() || (presplit().pending_presplit_planes && !presplit().pending_presplit_planes->empty());
    // The results depend on the project folder and not on the body, so Explode can be available
    // with no body loaded. If the lookup fails the flag stays false.
    if (has_path(project_dir()))
        guarded_debug(logger(), "Results lookup", [&] { has_explode_files = core::has_any_results_dir(*project_dir()); });

    for (QAction* action : {ui->actionSave, ui->actionSave_As, ui->actionExportObj, ui->actionExportStl,
                            ui->actionExport3mf, ui->actionPrepareMode, ui->actionPreSplitPart})
        set_enabled(action, has_stl);
    set_enabled(ui->actionExportWorkzone3mf, has_path(project_dir()));
    // The Prepare tools need the effective mode to be PREPARE, whereas the actions above need just
    // a body.
    const bool prepare = has_stl && effective == AppMode::PREPARE;
    for (QAction* action : {ui->actionPrepareAnalyze, ui->actionPrepareRepair, ui->actionPrepareSimplify,
                            ui->actionPrepareRotate, ui->actionPrepareScale, ui->actionPrepareCreateCutPlane,
                            ui->actionPrepareCutByPlane, ui->actionPrepareColorize, ui->actionPrepareExtract,
                            ui->actionPrepareDuzeZorur})
        set_enabled(action, prepare);
    // Splitting also waits until no split worker is held, so a second run can't be started from
    // here while one is under way.
    set_enabled(ui->actionSplit_Part_2, has_stl && has_presplit_data && effective == AppMode::PRESPLIT && !_split_worker);
    set_enabled(ui->actionExplode, has_explode_files);

    if (!has_stl && ui->actionPrepareMode) {
        // Unchecking with signals on would call _on_prepare_action_toggled, which would request a
        // mode in the middle of this update.
        const SignalBlocker blocker{ui->actionPrepareMode};
        ui->actionPrepareMode->setChecked(false);
    }
    // A change out of the Explode mode under way leaves it already.
    const bool leaving_explode = mode_context && mode_context->next_mode && *mode_context->next_mode != AppMode::EXPLODE;
    // Explode can't stay on when its results are gone. The check is skipped while a change to
    // another mode is under way, since leaving twice would run the exit steps again.
    if (!has_explode_files && !leaving_explode && ui->actionExplode && ui->actionExplode->isChecked())
        guarded_debug(logger(), "Leaving Explode without results",
                      [&] { controllers::exit_explode_mode(static_cast<MainWindow&>(*this)); });

    if (ui->radioButton_Custom) ui->radioButton_Custom->setEnabled(has_stl);
    if (!has_stl) {
        // Both buttons are blocked because checking one of an exclusive pair also unchecks the
        // other, and either signal could be taken for the user's choice.
        const SignalBlocker blocker{ui->radioButton_Custom, ui->radioButton_Pyramide};
        if (ui->radioButton_Pyramide) ui->radioButton_Pyramide->setChecked(true);
        // A custom tenon template goes with its body, so the stored kind and path return to the
        // default together with the button.
        presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
        presplit().tenon_template_project_path.reset();
    }
    // This comes after the reset above, so the indicator shows the template that is now in force.
    guarded_debug(logger(), "Custom tenon indicator", [&] { refresh_custom_tenon_indicator(whole(*this)); });

    if (!mode_manager || !mode_context) return;
    // The flags are stored before the refresh, so whatever reads them during it sees the new
    // values. Their order must match the fields of action_state.
    mode_context->action_state = {has_stl, has_presplit_data, has_explode_files};
    guarded_debug(logger(), "Mode action states", [&] { mode_manager->refresh_action_states(); });
}

void MainWindowUI::_on_mode_changed(AppMode, AppMode current) {
    if (ui) {
        const std::array<std::pair<QAction*, AppMode>, 3> actions{{{ui->actionPrepareMode, AppMode::PREPARE},
                                                                   {ui->actionPreSplitPart, AppMode::PRESPLIT},
                                                                   {ui->actionExplode, AppMode::EXPLODE}}};
        // At most one of the three actions ends up checked, and in WAITING none is.
        for (const auto& [action, mode] : actions) {
            if (!action) continue;
            {
                const SignalBlocker blocker{action};
                action->setChecked(current == mode);
            }
            // The blocker also held back the changed signal that normally updates the mirror, so
            // the mirror is refreshed by hand.
            _refresh_linked_action(action);
        }
    }
    guarded_debug(logger(), "Action states after a mode change", [&] { update_action_states(true); });
}

void MainWindowUI::_on_prepare_action_toggled(bool checked) {
    if (!mode_manager) return;
    // Unchecking Prepare leads to WAITING, while unchecking Presplit or Explode leads back to
    // PREPARE.
    const AppMode target = checked ? AppMode::PREPARE : AppMode::WAITING;
    // When the mode already matches, the check mark is only following it and a request would be a
    // repeat.
    if (mode_manager->current_mode() != target) mode_manager->request(target);
}

void MainWindowUI::_on_presplit_action_toggled(bool checked) {
    if (!mode_manager) return;
    const AppMode target = checked ? AppMode::PRESPLIT : AppMode::PREPARE;
    if (mode_manager->current_mode() == target) return;
    // Both conditions apply only on the way in; leaving Presplit is not held up. The sewing check
    // comes first, and the size question is asked only if it succeeds.
    if (checked && (!controllers::ensure_sewn_ready(static_cast<MainWindow&>(*this)) || !_presplit_model_size_allowed())) {
        if (ui && ui->actionPreSplitPart) {
            {
                // Presplit was refused, so the check mark is taken back. With signals on, this
                // would come in again as an uncheck and request PREPARE, although the mode had not
                // changed.
                const SignalBlocker blocker{ui->actionPreSplitPart};
                ui->actionPreSplitPart->setChecked(false);
            }
            _refresh_linked_action(ui->actionPreSplitPart);
        }
        return;
    }
    mode_manager->request(target);
}

void MainWindowUI::_on_explode_action_toggled(bool checked) {
    if (!mode_manager) return;
    // Unlike Presplit, no readiness check is made here, because update_action_states enables the
    // action only when results exist.
    const AppMode target = checked ? AppMode::EXPLODE : AppMode::PREPARE;
    if (mode_manager->current_mode() != target) mode_manager->request(target);
}

bool MainWindowUI::_presplit_model_size_allowed() {
    // An empty body has no meaningful bounds, so there is nothing to question.
    if (!polydata || polydata->GetNumberOfPoints() == 0) return true;
    double bounds[6];
    polydata->GetBounds(bounds);
    // VTK gives the bounds as min and max pairs for x, y and z, so an x range from -10 to 40 makes
    // a size of 50.
    const std::array<double, 3> sizes{bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]};
    // Sizes that are infinite, not a number or negative can't be judged, and the user is not asked
    // about them.
    if (std::any_of(sizes.begin(), sizes.end(), [](double s) { return !std::isfinite(s) || s < 0.0; })) return true;
    return morcela::widgets::confirm_model_size(this, sizes, morcela::widgets::translated("presplit dialog title", "Presplit"), false);
}

// ---- Mirrored actions ----

bool MainWindowUI::_register_action_mirror(QAction* primary, QAction* mirror) {
    // An action that mirrored itself would feed its own changes back. False tells _link_actions to
    // make no connections.
    if (!primary || !mirror || primary == mirror) return false;
    auto& mirrors = _mirrored_actions[primary];
    // A mirror is listed only once, but a known pair still returns true. Link each pair a single
    // time, because _link_actions would add its connections again.
    if (std::none_of(mirrors.begin(), mirrors.end(), [&](const QPointer<QAction>& m) { return m == mirror; }))
        mirrors.emplace_back(mirror);
    return true;
}

void MainWindowUI::_refresh_linked_action(QAction* primary) {
    const auto found = _mirrored_actions.find(primary);
    if (!primary || found == _mirrored_actions.end()) return;
    for (const QPointer<QAction>& mirror : found->second) {
        // The list holds QPointers, so the entry of a deleted mirror is null and is passed over.
        if (!mirror) continue;
        mirror->setEnabled(primary->isEnabled());
        // Checkability is copied before the check mark, because _sync_action_checked ignores an
        // action that is not checkable.
        mirror->setCheckable(primary->isCheckable());
        if (primary->isCheckable()) _sync_action_checked(mirror, primary->isChecked());
    }
}

void MainWindowUI::_sync_action_checked(QAction* action, bool checked) {
    if (!action || !action->isCheckable()) return;
    // Without the blocker the mirror's toggled signal would go back to the primary and start the
    // round again.
    const SignalBlocker blocker{action};
    action->setChecked(checked);
}

void MainWindowUI::_link_actions(QAction* primary, QAction* mirror) {
    if (!_register_action_mirror(primary, mirror)) return;
    // Brings the mirror into line at once, since the connection below reacts only to later
    // changes.
    _refresh_linked_action(primary);
    QObject::connect(primary, &QAction::changed, this, [this, primary] { _refresh_linked_action(primary); });
    // Checkability is read once, here, and decides which connections are made. Call setCheckable
    // on the primary before linking it.
    if (primary->isCheckable()) {
        // These connections live as long as the window or the primary, so the mirror is held by a
        // QPointer in case it is deleted earlier.
        QPointer<QAction> twin = mirror;
        // The primary's state when the signal has gone round: its own handler may have refused.
        QObject::connect(primary, &QAction::toggled, this,
                         [twin, primary](bool) { _sync_action_checked(twin, primary->isChecked()); });
        // A click on the mirror changes the primary, whose own handler then does the work. If both
        // already agree nothing happens, which ends the loop.
        QObject::connect(mirror, &QAction::toggled, this, [primary](bool on) {
            if (primary->isCheckable() && primary->isChecked() != on) primary->setChecked(on);
        });
    } else {
        QObject::connect(mirror, &QAction::triggered, this, [primary] {
            try {
                // QAction::trigger does nothing on a disabled action, so the mirror can't get
                // round the primary's enabled state.
                primary->trigger();
            } catch (const std::exception& e) {
                logger().debug("Mirrored action: ", e.what());
            }
        });
    }
}

// ---- Prepare tool triggers ----

void MainWindowUI::_on_prepare_rotate_triggered() {
    // The argument is a fixed true, so triggering the action asks for the bar to be shown and does
    // not flip it. The bar is placed only after that.
    if (PrepareTools* tools = prepare_tools_of(whole(*this))) tools->toggle_rotate_bar(true);
    guarded_debug(logger(), "Rotate bar placement", [&] { place_prepare_bar(whole(*this), services::ToolId::Rotate); });
}

void MainWindowUI::_on_prepare_scale_triggered() {
    if (PrepareTools* tools = prepare_tools_of(whole(*this))) tools->toggle_scale_bar(true);
    place_prepare_bar(whole(*this), services::ToolId::Scale);
}

void MainWindowUI::_on_prepare_duzezorur_triggered() {
    if (PrepareTools* tools = prepare_tools_of(whole(*this))) tools->toggle_duzezorur_bar(true);
    guarded_debug(logger(), "Auto-Shell bar placement", [&] { place_prepare_bar(whole(*this), services::ToolId::Hollow); });
}

void MainWindowUI::_on_prepare_simplify_triggered() {
    morcela::widgets::guarded_error(logger(), "Failed to show Simplify options panel", [&] {
        if (PrepareTools* tools = prepare_tools_of(whole(*this))) tools->show_simplify_panel();
    });
}

void MainWindowUI::_on_prepare_create_cut_plane_triggered() {
    if (PrepareTools* tools = prepare_tools_of(whole(*this))) tools->toggle_cut_by_plane_bar(true);
}

void MainWindowUI::toggle_section_view() {
    ui::toggle(whole(*this));
}

// ---- Wiring ----

void MainWindowUI::connect_mode_actions() {
    if (!ui) return;
    Ui_MainWindow& form = *ui;
    // For tools that start on a click. The tools object is looked up at each click, so the wiring
    // may run before it exists and a missing one is simply ignored.
    const auto connect_tool = [this](QAction* action, void (PrepareTools::*start)()) {
        connect_if(action, &QAction::triggered, this, [this, start] {
            if (PrepareTools* tools = prepare_tools_of(whole(*this))) (tools->*start)();
        });
    };
    // For tools that stay on, where the new check state is passed to the tool. The guard keeps one
    // failed connection from stopping the wiring of the others.
    const auto connect_toggle = [this](QAction* action, void (PrepareTools::*toggle)(bool), const char* failure) {
        morcela::widgets::guarded_error(logger(), failure, [&] {
            connect_if(action, &QAction::toggled, this, [this, toggle](bool on) {
                if (PrepareTools* tools = prepare_tools_of(whole(*this))) (tools->*toggle)(on);
            });
        });
    };

    if (form.actionPrepareMode) {
        form.actionPrepareMode->setCheckable(true);
        // The handler is connected before the link is made. Qt calls slots in the order of
        // connection, so a refusal has already unchecked the primary when the mirror copies its
        // state.
        connect_if(form.actionPrepareMode, &QAction::toggled, this, &MainWindowUI::_on_prepare_action_toggled);
        _link_actions(form.actionPrepareMode, form.actionPrepare_Mode_Menu);
    }
    if (form.actionPreSplitPart) {
        form.actionPreSplitPart->setCheckable(true);
        connect_if(form.actionPreSplitPart, &QAction::toggled, this, &MainWindowUI::_on_presplit_action_toggled);
        _link_actions(form.actionPreSplitPart, form.actionPre_Split_the_Part);
    }
    _link_actions(form.actionSplit_Part_2, form.actionSplit_the_Part_Add_centering_Pyramides);
    connect_if(form.actionSplit_Part_2, &QAction::triggered, this,
               [this] { controllers::generate_split_models(whole(*this)); });
    if (form.actionExplode) {
        form.actionExplode->setCheckable(true);
        connect_if(form.actionExplode, &QAction::toggled, this, &MainWindowUI::_on_explode_action_toggled);
        _link_actions(form.actionExplode, form.actionExplode_Mode_Menu);
    }
    connect_tool(form.actionPrepareAnalyze, &PrepareTools::start_analysis);
    connect_tool(form.actionPrepareRepair, &PrepareTools::start_repair);
    connect_if(form.actionPrepareSimplify, &QAction::triggered, this, &MainWindowUI::_on_prepare_simplify_triggered);
    connect_if(form.actionPrepareRotate, &QAction::triggered, this, &MainWindowUI::_on_prepare_rotate_triggered);
    connect_if(form.actionPrepareScale, &QAction::triggered, this, &MainWindowUI::_on_prepare_scale_triggered);
    connect_if(form.actionPrepareDuzeZorur, &QAction::triggered, this, &MainWindowUI::_on_prepare_duzezorur_triggered);
    // The toggled signal comes only from checkable actions, so this has to be set for the tool to
    // be switched at all.
    if (form.actionPrepareColorize) form.actionPrepareColorize->setCheckable(true);
    connect_toggle(form.actionPrepareColorize, &PrepareTools::toggle_colorize,
                   "Failed to connect actionPrepareColorize");
    if (form.actionPrepareExtract) form.actionPrepareExtract->setCheckable(true);
    connect_toggle(form.actionPrepareExtract, &PrepareTools::toggle_extract,
                   "Failed to connect actionPrepareExtract");
    connect_if(form.actionPrepareCreateCutPlane, &QAction::triggered, this,
               &MainWindowUI::_on_prepare_create_cut_plane_triggered);
    connect_if(form.actionPrepareCutByPlane, &QAction::triggered, this, [this] {
        if (auto* command = tools.get<cut_by_plane::CutByPlaneCommand>()) command->execute_cut_by_plane();
    });
}

}  // namespace morcela::ui
