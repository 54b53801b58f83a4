/*
 * Runs the editor for custom printers on top of the normal brand and model selectors. The two
 * handle_ hooks look at each selection and either open, keep or close the editor;
 * _activate_custom_editor and _maybe_prepare_non_custom_mode do the switching of selectors,
 * buttons and size limits. Save and Delete change the stored printers, rebuild the printer sets
 * and refill the selectors. The state shared by all of them lives on the presplit tool: whether
 * the editor is open, the id being edited (empty for a new printer) and a flag that silences the
 * hooks during a refill.
 */
#include "ui/custom_printer_editor.hpp"

#include "controllers/printers.hpp"
#include "core/log.hpp"
#include "planning/custom_printers.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/printer_ops.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <array>
#include <exception>

namespace morcela::ui {

using morcela::widgets::guarded_error;

namespace {

using json = nlohmann::ordered_json;

const core::Logger& logger() { return core::get_logger("morcela.ui.custom_printer_editor"); }

std::array<QSpinBox*, 3> size_fields(const MainWindow& win) {
    if (!win.ui) return {nullptr, nullptr, nullptr};
    return {win.ui->XspinBox, win.ui->YYspinBox_2, win.ui->ZspinBox_3};
}

// The brand is shown in comboBox_Model and the model in comboBox_Brand, so reach the selectors
// through these two helpers and not by widget name.
QComboBox* brand_selector(const MainWindow& win) { return win.ui ? win.ui->comboBox_Model : nullptr; }
QComboBox* model_selector(const MainWindow& win) { return win.ui ? win.ui->comboBox_Brand : nullptr; }

std::string placeholder(const MainWindow& win) { return win.presplit()._custom_printer_placeholder.toStdString(); }

// The user typed into the selector since the editor last set its text.
bool edited(const QComboBox* combo) {
    return combo && combo->isEditable() && combo->lineEdit() && combo->lineEdit()->isModified();
}

void make_field(MainWindow& win, QComboBox* combo, const std::string& text, const QString& hint) {
    if (!combo) return;
    // Without the blocker, changing the mode or text here would set off the selection handlers in
    // the middle of a switch.
    const morcela::widgets::SignalBlocker blocker{combo};
    combo->setEditable(true);
    if (QLineEdit* line = combo->lineEdit()) line->setPlaceholderText(hint);
    _set_printer_combo_completion_enabled(win, combo, false);
    combo->setEditText(QString::fromStdString(text));
    if (QLineEdit* line = combo->lineEdit()) {
        // Sets the baseline for edited(): from here on only the user's typing turns the flag on.
        line->setModified(false);
        if (text.empty()) line->selectAll();
    }
}

void make_list(MainWindow& win, QComboBox* combo) {
    if (!combo || !combo->isEditable()) return;
    const morcela::widgets::SignalBlocker blocker{combo};
    // The line edit exists only while the combo is editable, so its hint and completion are reset
    // before setEditable(false) removes it.
    if (QLineEdit* line = combo->lineEdit()) line->setPlaceholderText(QString());
    _set_printer_combo_completion_enabled(win, combo, true);
    combo->setEditable(false);
}

// All three axes or nothing: an entry with x and y but no z, or with 220.5 for one of them, gives
// nullopt and not a half-filled volume.
std::optional<planning::BuildVolume> entry_sizes(const json& entry) {
    planning::BuildVolume sizes{};
    static constexpr std::array<const char*, 3> AXES{"x", "y", "z"};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto found = entry.find(AXES[axis]);
        if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
        sizes[axis] = found->get<int>();
    }
    return sizes;
}

// Prefers a _custom_dimensions array of three integers. Anything else falls back to parse_dims for
// the whole record, so [220, 220, "250"] does not keep its first two numbers.
std::optional<planning::BuildVolume> record_sizes(const json& record) {
    if (const auto found = record.find("_custom_dimensions");
        found != record.end() && found->is_array() && found->size() == 3) {
        planning::BuildVolume sizes{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!(*found)[axis].is_number_integer()) return planning::parse_dims(record);
            sizes[axis] = (*found)[axis].get<int>();
        }
        return sizes;
    }
    return planning::parse_dims(record);
}

// Nullopt for a missing or null custom_id, which the callers take as the mark of a predefined
// printer.
std::optional<std::string> custom_id_of(const json& record) {
    const auto found = record.find("custom_id");
    if (found == record.end() || found->is_null()) return std::nullopt;
    return planning::json_text(*found);
}

// The printers of the brand in the current material.
const std::vector<planning::PrinterRecord>* brand_printers(const MainWindow& win, const std::string& brand) {
    const PresplitTool& presplit = win.presplit();
    const auto material = presplit.printer_sets.find(presplit.current_material);
    if (material == presplit.printer_sets.end()) return nullptr;
    const auto found = material->second.find(brand);
    return found == material->second.end() ? nullptr : &found->second;
}

// Points into the tool's lookup, not at a copy; null when the current material or the brand and
// model pair is not there.
const json* stored_custom(const MainWindow& win, const std::string& brand, const std::string& model) {
    const PresplitTool& presplit = win.presplit();
    const auto material = presplit._custom_printer_lookup.find(presplit.current_material);
    if (material == presplit._custom_printer_lookup.end()) return nullptr;
    const auto found = material->second.find({brand, model});
    return found == material->second.end() ? nullptr : &found->second;
}

QString message_title() {
    return QString::fromStdString(support::pgettext("custom printer message", "Custom printer"));
}

void warn(MainWindow& win, const std::string& text) {
    QMessageBox::warning(&win, message_title(), QString::fromStdString(text));
}

void fail(MainWindow& win, const std::string& text) {
    QMessageBox::critical(&win, message_title(), QString::fromStdString(text));
}

}  // namespace

void _install_custom_printer_controls(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    if (!win.ui) return;
    QBoxLayout* group = win.ui->verticalLayout_2 ? static_cast<QBoxLayout*>(win.ui->verticalLayout_2)
                                                 : static_cast<QBoxLayout*>(win.ui->verticalLayout);
    // The save button doubles as the sign that the row is already installed, so a second call adds
    // nothing.
    if (!group || presplit._custom_save_button) return;
    auto* row = new QHBoxLayout();
    row->setObjectName("customPrinterControlsLayout");
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->setAlignment(Qt::AlignLeft);
    const auto button = [&](const char* name, const std::string& text, const std::string& tip) {
        auto* b = new QPushButton(QString::fromStdString(text));
        b->setObjectName(name);
        b->setToolTip(QString::fromStdString(tip));
        // Both buttons start disabled; _activate_custom_editor enables Save, and Delete only when
        // there is an id to delete.
        b->setEnabled(false);
        row->addWidget(b);
        return b;
    };
    presplit._custom_save_button = button("buttonSaveCustomPrinter", support::pgettext("custom printer controls", "Save"),
                                     support::pgettext("custom printer controls", "Save custom printer"));
    presplit._custom_delete_button =
        button("buttonDeleteCustomPrinter", support::pgettext("custom printer controls", "Delete"),
               support::pgettext("custom printer controls", "Delete custom printer"));
    group->addLayout(row);
    // Passing the window as context ends the connection with it, so the captured reference is not
    // used after the window is gone.
    QObject::connect(presplit._custom_save_button, &QPushButton::clicked, &win, [&win] {
        guarded_error(logger(), "Saving the custom printer failed", [&] { _on_save_custom_printer(win); });
    });
    QObject::connect(presplit._custom_delete_button, &QPushButton::clicked, &win, [&win] {
        guarded_error(logger(), "Deleting the custom printer failed", [&] { _on_delete_custom_printer(win); });
    });
}

// ---- Hooks of the selection cascade ----

bool handle_custom_brand_change(MainWindow& win, const std::string& brand) {
    PresplitTool& presplit = win.presplit();
    // During a refill the hook stands aside, so the changes made by code pass through the normal
    // handling and leave the editor's state alone.
    if (presplit._suspend_custom_handlers) return false;
    if (brand == placeholder(win)) {
        _activate_custom_editor(win, std::nullopt, "", "");
        return true;
    }
    if (!presplit._custom_creation_active) return false;
    // A blank or typed brand is part of the edit under way, so the editor stays open and keeps the
    // change to itself.
    if (planning::trim_text(brand).empty() || edited(brand_selector(win))) return true;
    // The brand also stays with the editor when one of its printers is the one being edited. The
    // id is known to be set here, so predefined printers, which have none, cannot match.
    if (presplit._custom_editing_id)
        if (const auto* printers = brand_printers(win, brand))
            for (const auto& printer : *printers)
                if (custom_id_of(printer) == presplit._custom_editing_id) return true;
    // Another brand was picked while the editor was open: close it and let the normal handling go
    // on.
    _maybe_prepare_non_custom_mode(win);
    return false;
}

bool handle_custom_printer_selection(MainWindow& win, const std::string& brand, const std::string& model) {
    PresplitTool& presplit = win.presplit();
    if (presplit._suspend_custom_handlers) return false;
    const std::string ph = placeholder(win);
    if (brand == ph) {
        _activate_custom_editor(win, std::nullopt, "", "");
        return true;
    }
    if (model == ph) {
        if (!presplit._custom_creation_active) {
            // The exact placeholder was dealt with above; this catches one with spaces around it,
            // which becomes an empty brand. The model field starts with the last model used for
            // that brand.
            const std::string b = planning::trim_text(brand) == ph ? std::string() : planning::trim_text(brand);
            _activate_custom_editor(win, std::nullopt, b, _last_printer_model_for_brand(win, b));
            if (QComboBox* combo = model_selector(win); combo && combo->lineEdit()) {
                combo->lineEdit()->setFocus();
                combo->lineEdit()->selectAll();
            }
        }
        return true;
    }
    if (const json* entry = stored_custom(win, brand, model)) {
        _remember_last_printer_selection(win, brand, model);
        // Picked from the lists it stays a list; typed into the fields, the fields stay (a list
        // would show its current item, not the name typed).
        const QComboBox* brands = brand_selector(win);
        // Loads the stored printer under its own id, so that a later Save updates it and Delete
        // becomes available.
        _activate_custom_editor(win, planning::json_text(entry->value("id", json())), brand, model, entry_sizes(*entry),
                                brands && brands->isEditable());
        return true;
    }
    // With the editor closed and no custom printer of that name, this is an ordinary selection: it
    // is remembered and left to the normal handling.
    if (!presplit._custom_creation_active) {
        _remember_last_printer_selection(win, brand, model);
        return false;
    }
    if (const auto* printers = brand_printers(win, brand)) {
        for (const auto& printer : *printers) {
            if (planning::json_text(printer.value("model", json())) != model) continue;
            // A custom printer found in the printer sets though not in the lookup is opened the
            // same way, with sizes read from its record.
            if (const auto id = custom_id_of(printer)) {
                _remember_last_printer_selection(win, brand, model);
                _activate_custom_editor(win, id, brand, model, record_sizes(printer), true);
                return true;
            }
            // A typed name may pass through an existing one: on the way to "Q70" the text is "Q7"
            // for a moment. If "Q7" is predefined, the editor must not close under the user's
            // hands.
            if (edited(model_selector(win))) return true;
            // The predefined model was picked, not typed, so the editor closes and the normal
            // handling takes over.
            _remember_last_printer_selection(win, brand, model);
            _maybe_prepare_non_custom_mode(win);
            return false;
        }
    }
    return true;  // a new name being typed
}

// ---- Editor state ----

void _activate_custom_editor(MainWindow& win, const std::optional<std::string>& editing_id, const std::string& brand,
                             const std::string& model, const std::optional<planning::BuildVolume>& sizes,
                             bool make_editable) {
    win.presplit()._custom_creation_active = true;
    // editing_id may refer to this very field, as in the call from _repopulate_printer_selectors;
    // assigning it to itself leaves the value as it was.
    win.presplit()._custom_editing_id = editing_id;
    if (make_editable) {
        make_field(win, brand_selector(win), brand, win.presplit()._custom_brand_placeholder_text);
        make_field(win, model_selector(win), model, win.presplit()._custom_model_placeholder_text);
    } else {
        make_list(win, brand_selector(win));
        make_list(win, model_selector(win));
    }
    if (win.presplit()._custom_save_button) win.presplit()._custom_save_button->setEnabled(true);
    if (win.presplit()._custom_delete_button) win.presplit()._custom_delete_button->setEnabled(editing_id.has_value());
    // The limits go up before the values are set, because a spin box clamps to its maximum: with a
    // maximum of 300, a size of 400 would be stored as 300.
    _set_custom_spinbox_limits(win, true);
    if (sizes) {
        // The boxes are filled with their signals blocked, so the volume is stored here directly
        // and the rebuild is called by hand afterwards. Without sizes the boxes and the volume
        // keep their values and nothing is rebuilt.
        win.presplit()._current_printer_build_volume = *sizes;
        const auto boxes = size_fields(win);
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (!boxes[axis]) continue;
            const morcela::widgets::SignalBlocker blocker{boxes[axis]};
            boxes[axis]->setValue((*sizes)[axis]);
        }
        controllers::rebuild_presplit_if_ready(win);
    }
    // An empty brand means a new printer, so typing starts there.
    if (make_editable && brand.empty())
        if (QComboBox* combo = brand_selector(win); combo && combo->lineEdit()) {
            combo->lineEdit()->setFocus();
            combo->lineEdit()->selectAll();
        }
}

void _maybe_prepare_non_custom_mode(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    // Nothing to undo when the editor is closed; lists, buttons and limits are left as they are.
    if (!presplit._custom_creation_active) return;
    presplit._custom_creation_active = false;
    presplit._custom_editing_id.reset();
    make_list(win, brand_selector(win));
    make_list(win, model_selector(win));
    if (presplit._custom_save_button) presplit._custom_save_button->setEnabled(false);
    if (presplit._custom_delete_button) presplit._custom_delete_button->setEnabled(false);
    _set_custom_spinbox_limits(win, false);
}

void _set_custom_spinbox_limits(MainWindow& win, bool enable) {
    PresplitTool& presplit = win.presplit();
    const auto boxes = size_fields(win);
    if (!boxes[0] || !boxes[1] || !boxes[2]) return;
    // Recorded once, on the first call and before any maximum is raised. Taken later, the raised
    // maximum would pass for the default and closing the editor could not bring the old limits
    // back.
    if (!presplit._default_build_volume_limits)
        presplit._default_build_volume_limits =
            MainWindow::Size3{boxes[0]->maximum(), boxes[1]->maximum(), boxes[2]->maximum()};
    const MainWindow::Size3 defaults = *presplit._default_build_volume_limits;
    {
        // Lowering a maximum clamps the value and would emit a change for each box; the blocker
        // holds those back until all three limits are set.
        const morcela::widgets::SignalBlocker blocker{boxes[0], boxes[1], boxes[2]};
        // One limit for all axes, and not below any default: a custom maximum of 350 with defaults
        // 300, 300 and 400 gives 400 for each box.
        const int raised = std::max({presplit._custom_build_volume_max, defaults[0], defaults[1], defaults[2]});
        for (std::size_t axis = 0; axis < 3; ++axis) boxes[axis]->setMaximum(enable ? raised : defaults[axis]);
    }
    // Comes after the defaults are back, since it works on the limits for normal printers, and
    // outside the block above, so the signals are no longer held.
    if (!enable) _apply_tenon_mode_build_volume_limits(win, false, false);
}

void _repopulate_printer_selectors(MainWindow& win, const std::string& brand, const std::string& model,
                                   const planning::BuildVolume& sizes) {
    // Silences both hooks while the selectors are refilled; otherwise the selections made below
    // could open or close the editor.
    win.presplit()._suspend_custom_handlers = true;
    try {
        material_changed(win, win.presplit().current_material);
        const auto select = [](QComboBox* combo, const std::string& text) {
            if (!combo) return;
            const int at = combo->findText(QString::fromStdString(text), Qt::MatchExactly);
            // A name not in the list gives -1, and the current item then stays.
            if (at >= 0) combo->setCurrentIndex(at);
        };
        // Brand before model, because the models on offer belong to a brand.
        select(brand_selector(win), brand);
        select(model_selector(win), model);
    } catch (const std::exception& e) {
        logger().error("Refilling the printer selectors failed: ", e.what());
    }
    // Reached after a failed refill too, since the exception is caught above. If the flag stayed
    // set, both hooks would go on returning false and the editor would stop reacting to
    // selections.
    win.presplit()._suspend_custom_handlers = false;
    // The refill works with list items; this puts the editable fields back with the saved names
    // and sizes, under the same id.
    _activate_custom_editor(win, win.presplit()._custom_editing_id, brand, model, sizes, true);
}

// ---- Save and Delete ----

void _on_save_custom_printer(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    const QComboBox* brands = brand_selector(win);
    const QComboBox* models = model_selector(win);
    const std::string brand = brands ? brands->currentText().trimmed().toStdString() : std::string();
    const std::string model = models ? models->currentText().trimmed().toStdString() : std::string();
    const std::string ph = placeholder(win);
    // Names are trimmed first, so one made of spaces counts as empty. The placeholder is the entry
    // that opens the editor and cannot be a printer's name.
    if (brand.empty() || model.empty() || brand == ph || model == ph) {
        warn(win, support::pgettext("custom printer message", "Enter a brand and model name before saving."));
        return;
    }
    // Keeping the same name is allowed for the printer being edited. With "c1" stored under this
    // name, editing "c1" passes, while editing "c2" or a new printer, compared as an empty id, is
    // refused.
    if (const json* stored = stored_custom(win, brand, model);
        stored && planning::json_text(stored->value("id", json())) != presplit._custom_editing_id.value_or("")) {
        warn(win, support::pgettext("custom printer message", "A custom printer with this name already exists."));
        return;
    }
    // The printer sets are checked as well, because they also hold predefined printers, whose
    // names a custom one may not take.
    if (const auto* printers = brand_printers(win, brand))
        for (const auto& printer : *printers) {
            if (planning::json_text(printer.value("model", json())) != model) continue;
            const auto id = custom_id_of(printer);
            if (!id) {
                warn(win, support::pgettext("custom printer message",
                                            "A predefined printer already uses this brand and model."));
                return;
            }
            if (id != presplit._custom_editing_id) {
                warn(win,
                     support::pgettext("custom printer message", "A custom printer with this name already exists."));
                return;
            }
        }

    const auto boxes = size_fields(win);
    json entry = json::object();
    // A null id stands for a printer not saved before; the id it receives is read back from the
    // saved entry below.
    entry["id"] = presplit._custom_editing_id ? json(*presplit._custom_editing_id) : json();
    entry["name"] = brand;
    entry["model"] = model;
    entry["x"] = boxes[0] ? boxes[0]->value() : 0;
    entry["y"] = boxes[1] ? boxes[1]->value() : 0;
    entry["z"] = boxes[2] ? boxes[2]->value() : 0;
    planning::CustomPrinterSave saved;
    try {
        saved = planning::upsert_custom_printer(presplit.current_material, entry);
    } catch (const planning::InvalidCustomPrinter&) {
        warn(win,
             support::pgettext("custom printer message", "Unable to save this printer. Check the entered values."));
        return;
    } catch (const std::exception& e) {
        logger().error("Saving the custom printer failed: ", e.what());
        fail(win, support::pgettext("custom printer message", "Saving the custom printer failed."));
        return;
    }
    if (saved.set_aside)
        QMessageBox::warning(&win, message_title(),
                             QString::fromStdString(support::translate_text(
                                 "custom printer message",
                                 "The custom printer file could not be read. It was kept as {file} and a new file "
                                 "was started with this printer.",
                                 {{"file", saved.set_aside->string()}})));
    // From now on the editor works on the stored printer, so a second Save updates it and does not
    // clash with its own name.
    presplit._custom_editing_id = planning::json_text(saved.entry["id"]);
    // Takes the sizes as they were stored and falls back to the entered ones when the saved entry
    // lacks three integers.
    const planning::BuildVolume sizes =
        entry_sizes(saved.entry)
            .value_or(planning::BuildVolume{entry["x"].get<int>(), entry["y"].get<int>(), entry["z"].get<int>()});
    // The sets are rebuilt before the selectors are refilled, so that the new name can be found in
    // the lists.
    guarded_error(logger(), "Failed to rebuild the printer sets", [&] { _refresh_printer_sets(win); });
    _repopulate_printer_selectors(win, saved.entry["name"].get<std::string>(), saved.entry["model"].get<std::string>(),
                                  sizes);
}

void _on_delete_custom_printer(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    // A new printer that was not saved has no id and so nothing to delete.
    if (!presplit._custom_editing_id) return;
    bool removed = false;
    try {
        removed = planning::delete_custom_printer(presplit.current_material, *presplit._custom_editing_id);
    } catch (const std::exception& e) {
        logger().error("Deleting the custom printer failed: ", e.what());
        fail(win, support::pgettext("custom printer message", "Deleting the custom printer failed."));
        return;
    }
    // False means no printer was removed; the editor and the lists then stay as they are.
    if (!removed) return;
    presplit._custom_editing_id.reset();
    guarded_error(logger(), "Failed to rebuild the printer sets", [&] { _refresh_printer_sets(win); });
    // The hooks are silenced for the refill, as in _repopulate_printer_selectors. guarded_error
    // wraps the call so that a failure is logged and the flag is still cleared.
    presplit._suspend_custom_handlers = true;
    guarded_error(logger(), "Failed to refill the printer selectors",
                  [&] { material_changed(win, presplit.current_material); });
    presplit._suspend_custom_handlers = false;
    // The editor is closed only after the refill, so the selectors turn back into plain lists that
    // no longer hold the deleted printer.
    _maybe_prepare_non_custom_mode(win);
    // The first printer of the first brand, now that the editor is closed.
    controllers::printer_changed(win);
}

}  // namespace morcela::ui
