/*
 * Carries the printer choice and the joint type of the PreSplit panel through to the size fields
 * and the cut planes. A selector's slot hands the choice to the controllers, then stores the
 * printer in the general parameters. A printer's volume is kept in PresplitTool, sets the maxima
 * of the three size fields and, on request, leads to a rebuild of the grid; a joint change first
 * tries to keep the planes the user has placed. Two flags in PresplitTool steer this:
 * _skip_printer_save holds back saving during a restore, and _custom_creation_active suspends the
 * limits.
 */
#include "ui/printer_ops.hpp"

#include "controllers/presplit.hpp"
#include "controllers/printers.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "planning/custom_printers.hpp"
#include "support/i18n.hpp"
#include "ui/custom_printer_editor.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/presplit_planes.hpp"
#include "widgets/event_utils.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>

#include <array>
#include <exception>
#include <functional>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.printer_ops"); }

constexpr char KEY_FILTER_NAME[] = "_printer_combo_key_filter";
constexpr std::array<core::Material, 2> MATERIALS{core::Material::Filament, core::Material::Resin};

// Gives the boxes in X, Y, Z order, the order of the size arrays used below. Without an interface
// the three pointers are null, so callers test them before use.
std::array<QSpinBox*, 3> size_spin_boxes(const MainWindow& win) {
    if (!win.ui) return {nullptr, nullptr, nullptr};
    return {win.ui->XspinBox, win.ui->YYspinBox_2, win.ui->ZspinBox_3};
}

// A missing combo box reads as an empty text, which the callers treat as no choice.
std::string trimmed_text(const QComboBox* combo) {
    return combo ? combo->currentText().trimmed().toStdString() : std::string();
}

std::string sizes_text(const std::array<int, 3>& sizes) {
    return std::to_string(sizes[0]) + " x " + std::to_string(sizes[1]) + " x " + std::to_string(sizes[2]);
}

}  // namespace

void init_printer_sets(MainWindow& win) {
    morcela::widgets::guarded_error(logger(), "Failed to build the printer sets", [&] { _refresh_printer_sets(win); });
}

// ---- Printer sets ----

void _refresh_printer_sets(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    for (const core::Material material : MATERIALS) {
        // Catalogue and custom printers are merged per material, and the three resulting maps
        // replace the old ones together, so the lookups by id and by name stay in step with the
        // brands shown.
        planning::PrinterSet set =
            planning::build_printer_set(planning::load_printers(material), planning::load_custom_printers(material));
        presplit.printer_sets[material] = std::move(set.brands);
        presplit._custom_printers[material] = std::move(set.custom_by_id);
        presplit._custom_printer_lookup[material] = std::move(set.custom_by_name);
        // An unreadable custom file does not stop the refresh: the user gets a message for ten
        // seconds and the loop goes on to the next material.
        const std::string problem = planning::custom_printer_file_problem(material);
        if (!problem.empty()) {
            const std::string file = planning::get_custom_printer_storage_path(material).filename().string();
            _emit_status_message(
                win,
                QString::fromStdString(support::translate_text(
                    "custom printer message",
                    "The custom printer file {file} cannot be read; it will be kept as {file}.bak at the next save.",
                    {{"file", file}})),
                10000);
        }
    }
}

// ---- The selectors' slots ----

void material_changed(MainWindow& win, core::Material material) {
    PresplitTool& presplit = win.presplit();
    // Must come before the controller call: the comparison needs the old material, and the custom
    // editor is left while that material is still current.
    if (material != presplit.current_material) _maybe_prepare_non_custom_mode(win);
    controllers::material_changed(win, material);
    if (!presplit._skip_printer_save) _save_last_printer_to_settings(win);
}

void brand_changed(MainWindow& win) {
    controllers::brand_changed(win);
    // The choice is applied first and saved afterwards. During a restore the flag is set, so the
    // half-restored brand and model do not overwrite the stored printer.
    if (!win.presplit()._skip_printer_save) _save_last_printer_to_settings(win);
}

void printer_changed(MainWindow& win) {
    controllers::printer_changed(win);
    if (!win.presplit()._skip_printer_save) _save_last_printer_to_settings(win);
}

// ---- Joints ----

core::JointMode selected_joint_mode(const MainWindow& win) {
    return win.ui ? joint_mode_of(*win.ui) : core::JointMode::FemaleFemale;
}

double split_tenon_base(const MainWindow& win) {
    // Reads the loaded settings if there are any, otherwise the window's own PYR_BASE, so a base
    // is available before the settings are.
    const double settings_base = win.general_parameters ? win.general_parameters->pyr_base : win.PYR_BASE;
    return planning::split_tenon_base(win.presplit().project_pyr_base, settings_base);
}

double cut_protrusion_mm(const MainWindow& win) {
    const core::JointMode mode = selected_joint_mode(win);
    // The lap height counts as 0 when its field does not exist; the mode and both measures are
    // passed on, and the planning code picks what applies.
    const double lap_height =
        win.ui && win.ui->doubleSpinBox_LapHeight ? win.ui->doubleSpinBox_LapHeight->value() : 0.0;
    return planning::cut_protrusion_mm(mode, lap_height, split_tenon_base(win));
}

// ---- Size limits ----

void _apply_printer_build_volume(MainWindow& win, const planning::BuildVolume& volume, bool reset_values,
                                 bool trigger_rebuild) {
    // The volume has to be stored before the limits are applied, because they read it from here.
    // The baseline is cleared first, so it stays empty if the limits return early, for instance
    // while the custom editor is active.
    win.presplit()._current_printer_build_volume = volume;
    win.presplit()._femfem_build_volume_baseline.reset();
    _apply_tenon_mode_build_volume_limits(win, reset_values, trigger_rebuild);
}

void _apply_tenon_mode_build_volume_limits(MainWindow& win, bool reset_values, bool trigger_rebuild) {
    PresplitTool& presplit = win.presplit();
    if (presplit._custom_creation_active) return;
    const auto boxes = size_spin_boxes(win);
    if (!boxes[0] || !boxes[1] || !boxes[2]) return;
    // The chosen printer's volume wins over the default limits; with neither of them the fields
    // are left as they are.
    const auto base =
        presplit._current_printer_build_volume ? presplit._current_printer_build_volume : presplit._default_build_volume_limits;
    if (!base) return;
    std::array<planning::SizeField, 3> fields{};
    for (std::size_t axis = 0; axis < 3; ++axis)
        fields[axis] = {boxes[axis]->minimum(), boxes[axis]->maximum(), boxes[axis]->value()};
    const auto limited =
        planning::limit_size_fields(fields, *base, reset_values, planning::material_size_step(presplit.current_material));
    {
        // With signals blocked, the new maxima and values do not set off the fields' change
        // handlers, which would treat them as edits by the user. The block ends with this scope,
        // before any rebuild.
        const morcela::widgets::SignalBlocker blocker{boxes[0], boxes[1], boxes[2]};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            boxes[axis]->setMaximum(limited[axis].maximum);
            boxes[axis]->setValue(limited[axis].value);
        }
    }
    // Read back from the boxes rather than from the computed values, since a spin box clamps what
    // it is given to its own range.
    presplit._femfem_build_volume_baseline = MainWindow::Size3{boxes[0]->value(), boxes[1]->value(), boxes[2]->value()};
    logger().debug("Build volume limits: joint ", selected_joint_mode(win), ", base ", sizes_text(*base),
                   ", maxima ", sizes_text({limited[0].maximum, limited[1].maximum, limited[2].maximum}),
                   ", protrusion ", cut_protrusion_mm(win), " mm");
    if (trigger_rebuild)
        morcela::widgets::guarded_error(logger(), "PreSplit rebuild after a build volume change failed",
                                        [&] { controllers::rebuild_presplit_if_ready(win); });
}

namespace {

// Planes of the PreSplit grid placed by the user follow a new protrusion instead of giving
// way to a new grid; true when they did.
bool respace_after_joint_change(MainWindow& win, const planning::Vec3& old_steps) {
    // Respacing needs PreSplit as the current mode, a loaded body and at least one plane. In the
    // other cases the caller falls back to its normal rebuild.
    if (!win.mode_manager || win.mode_manager->current_mode() != modes::AppMode::PRESPLIT) return false;
    if (!win.polydata || win.presplit().planes.empty()) return false;
    if (optimizesplit::is_optimize_active(*win.tools.get<optimizesplit::OptimizeTool>()) || optimizesplit::is_equal_pieces_active(*win.tools.get<optimizesplit::OptimizeTool>()))
        return false;
    // A step of 0 means the cell size is unknown, so there is no old spacing to start from: steps
    // of 200, 0 and 180 end here with false. Written as a negated comparison, the test also turns
    // away NaN.
    for (double step : old_steps)
        if (!(step > 0.0)) return false;
    if (!respace_grid_planes(win, old_steps)) return false;
    _emit_status_message(win,
                         morcela::widgets::translated("presplit", "Cut planes kept where you placed them; their spacing follows the new "
                                                "joint type."),
                         8000);
    return true;
}

}  // namespace

void _on_tenon_mode_changed(MainWindow& win, bool selected) {
    PresplitTool& presplit = win.presplit();
    // Radio buttons of a group report both the one switched off and the one switched on; ignoring
    // the first makes the work below run once per change.
    if (!selected) return;
    const auto boxes = size_spin_boxes(win);
    if (boxes[0] && boxes[1] && boxes[2])
        presplit._femfem_build_volume_baseline = MainWindow::Size3{boxes[0]->value(), boxes[1]->value(), boxes[2]->value()};
    // Copied before the limits and the planes are touched, because respacing has to compare with
    // the spacing that the existing planes were placed with.
    const planning::Vec3 old_steps{presplit.cube_size_x, presplit.cube_size_y, presplit.cube_size_z};
    // The rebuild is turned off in this call: a new grid at this point would discard the placed
    // planes before the step below can try to keep them.
    morcela::widgets::guarded_error(logger(), "Failed to apply the build volume limits of the joint type",
                                    [&] { _apply_tenon_mode_build_volume_limits(win, false, false); });
    // The planes move by the new protrusion; a grid nobody moved is simply built anew.
    morcela::widgets::guarded_error(logger(), "PreSplit planes after a joint change failed", [&] {
        if (!respace_after_joint_change(win, old_steps)) controllers::rebuild_presplit_if_ready(win);
    });
}

void _on_lap_height_changed(MainWindow& win, double) {
    // The lap height matters to the protrusion in lap joint mode, so in the other modes an edit
    // leaves the grid alone.
    if (selected_joint_mode(win) == core::JointMode::LapJoint) _on_manual_build_volume_change(win);
}

void _on_manual_build_volume_change(MainWindow& win) { controllers::_on_manual_build_volume_change(win); }

// The tenon base of the Workzone moves the planes in male/female mode, as the joint type does.
void connect_tenon_base_to_spacing(MainWindow& win) {
    if (!win.ui || !win.ui->doubleSpinBox_PyrBase) return;
    // Passing the window as context ends the connection when the window is destroyed, so the
    // captured reference is not used after that. The joint mode is read at each change, not when
    // connecting.
    QObject::connect(win.ui->doubleSpinBox_PyrBase, &QDoubleSpinBox::valueChanged, &win, [&win](double) {
        if (selected_joint_mode(win) == core::JointMode::MaleFemale) _on_manual_build_volume_change(win);
    });
}

// ---- Last printer ----

void _remember_last_printer_selection(MainWindow& win, const std::string& brand, const std::string& model) {
    PresplitTool& presplit = win.presplit();
    const std::string b = planning::trim_text(brand);
    const std::string m = planning::trim_text(model);
    const std::string placeholder = presplit._custom_printer_placeholder.toStdString();
    // Empty names and the placeholder entry are not printers and must not become a remembered
    // choice.
    if (b.empty() || m.empty() || b == placeholder || m == placeholder) return;
    // Brands are stored trimmed and looked up trimmed, so " Brand " and "Brand" share one entry; a
    // later model of the same brand replaces the earlier one.
    presplit._last_printer_selections[presplit.current_material][b] = m;
}

std::string _last_printer_model_for_brand(const MainWindow& win, const std::string& brand) {
    const PresplitTool& presplit = win.presplit();
    // Uses find rather than the index operator, which would insert an entry and cannot be used on
    // a const map. An unknown material or brand gives an empty text.
    const auto material = presplit._last_printer_selections.find(presplit.current_material);
    if (material == presplit._last_printer_selections.end()) return {};
    const auto found = material->second.find(planning::trim_text(brand));
    return found == material->second.end() ? std::string() : found->second;
}

void _save_last_printer_to_settings(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    if (!win.ui) return;
    // The widget names are crossed: comboBox_Model lists the brands and comboBox_Brand the models.
    // The restore and the key filter below rely on the same pairing.
    const std::string brand = trimmed_text(win.ui->comboBox_Model);
    const std::string model = trimmed_text(win.ui->comboBox_Brand);
    const std::string placeholder = presplit._custom_printer_placeholder.toStdString();
    if (brand.empty() || model.empty() || brand == placeholder || model == placeholder) return;
    // A name still being typed in the custom editor is no printer yet.
    if (!controllers::find_printer(win, brand, model)) return;
    try {
        const core::Material material = presplit.current_material;
        const auto params = core::update_general_parameters([&](core::GeneralParameters& p) {
            p.last_presplit_printer_material = material;
            p.last_presplit_printer_brand = brand;
            p.last_presplit_printer_model = model;
        });
        // The window takes over the updated parameters, so later readers of win.general_parameters
        // see the stored printer. If storing throws, the old ones stay and the failure is just
        // logged.
        win.general_parameters = params;
    } catch (const std::exception& e) {
        logger().debug("Storing the last printer failed: ", e.what());
    }
}

void _restore_last_printer_from_settings(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    try {
        const core::GeneralParametersPtr params =
            win.general_parameters ? win.general_parameters : core::get_general_parameters();
        const std::optional<core::Material> material = params->last_presplit_printer_material;
        const std::string brand = params->last_presplit_printer_brand;
        const std::string model = params->last_presplit_printer_model;
        if (brand.empty() || model.empty() || !win.ui) return;
        // Set after the early return above and cleared after the catch, so neither a missing
        // selection nor an exception leaves saving switched off.
        presplit._skip_printer_save = true;
        // The order follows the nesting of the printer sets: material, then brand, then model.
        // Each lookup searches the list as the previous selection left it; a brand that is not
        // found leaves both selectors unchanged.
        if (material && *material != presplit.current_material) {
            QRadioButton* radio = *material == core::Material::Resin ? win.ui->radioResin : win.ui->radioFilament;
            if (radio) radio->setChecked(true);
        }
        QComboBox* brands = win.ui->comboBox_Model;
        QComboBox* models = win.ui->comboBox_Brand;
        const int at = brands ? brands->findText(QString::fromStdString(brand), Qt::MatchExactly) : -1;
        if (at >= 0) {
            brands->setCurrentIndex(at);
            const int model_at = models ? models->findText(QString::fromStdString(model), Qt::MatchExactly) : -1;
            if (model_at >= 0) models->setCurrentIndex(model_at);
        }
    } catch (const std::exception& e) {
        logger().error("Restoring the last printer failed: ", e.what());
    }
    presplit._skip_printer_save = false;
}

// ---- Custom tenon indicator ----

void refresh_custom_tenon_indicator(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    QLabel* label = win.ui ? win.ui->label_CustomTenonPath : nullptr;
    if (!label) return;
    // Both conditions are needed: a custom kind without a path, or a path left over under another
    // kind, hides the label and clears its texts.
    if (presplit.tenon_template_kind == core::TenonTemplateKind::custom && presplit.tenon_template_project_path) {
        const QString prefix = QString::fromStdString(support::pgettext("dialog title", "Custom tenon"));
        const QString name = QString::fromStdString(presplit.tenon_template_project_path->filename().string());
        // The label shows the file name alone, with the full path in the tooltip. A path without a
        // file name leaves just the prefix.
        label->setText(name.isEmpty() ? prefix : prefix + ": " + name);
        label->setToolTip(QString::fromStdString(presplit.tenon_template_project_path->string()));
        label->setVisible(true);
    } else {
        label->clear();
        label->setToolTip(QString());
        label->setVisible(false);
    }
}

// ---- Key filter and completers ----

void _install_printer_combobox_key_filter(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    if (!win.ui) return;
    // Looked up by object name among the window's direct children, so a second call reuses the
    // filter instead of adding another. Qt keeps one installation per filter and object, which
    // makes repeated calls harmless.
    auto* filter = win.findChild<morcela::widgets::PrinterComboKeyFilter*>(KEY_FILTER_NAME, Qt::FindDirectChildrenOnly);
    if (!filter) {
        filter = new morcela::widgets::PrinterComboKeyFilter(&win);
        filter->setObjectName(KEY_FILTER_NAME);
    }
    std::vector<QComboBox*> combos;
    for (QComboBox* combo : {win.ui->comboBox_Model, win.ui->comboBox_Brand})
        if (combo) combos.push_back(combo);
    filter->set_targets(combos);
    for (QComboBox* combo : combos) {
        // Recorded at the first call for a combo and not again: a later call made while completion
        // is switched off would otherwise replace the completer with null.
        if (!presplit._printer_combo_completers.count(combo)) presplit._printer_combo_completers[combo] = combo->completer();
        combo->installEventFilter(filter);
        // The drop-down list is a widget of its own and receives its own key events, so it needs
        // the filter too.
        if (combo->view()) combo->view()->installEventFilter(filter);
    }
}

void _set_printer_combo_completion_enabled(MainWindow& win, QComboBox* combo, bool enabled) {
    if (!combo || !combo->isEditable()) return;
    QPointer<QCompleter>& remembered = win.presplit()._printer_combo_completers[combo];
    if (!enabled) {
        if (combo->completer()) {
            // Kept before it is taken off, so that enabling can put the same completer back.
            if (!remembered) remembered = combo->completer();
            combo->setCompleter(nullptr);
        }
        return;
    }
    if (combo->completer()) return;
    // The remembered pointer is a QPointer and turns null if the completer has been destroyed. A
    // new one is then made on the combo's model and owned by the combo.
    if (!remembered) {
        remembered = new QCompleter(combo->model(), combo);
        remembered->setCaseSensitivity(Qt::CaseInsensitive);
        remembered->setCompletionMode(QCompleter::InlineCompletion);
    }
    combo->setCompleter(remembered);
}

}  // namespace morcela::ui
