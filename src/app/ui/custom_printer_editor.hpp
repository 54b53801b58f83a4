#pragma once

// The custom printer editor: a state of the printer group in which the brand and model
// selectors become editable fields, the size fields accept up to 10000 mm, and Save and
// Delete store or remove the user's own printer. It hooks into the selection cascade through
// two operations that answer whether they handled the change.

#include "planning/printers.hpp"

#include <optional>
#include <string>

namespace morcela::ui {

class MainWindow;

// Adds the Save and Delete row under the printer group (disabled at first).
void _install_custom_printer_controls(MainWindow& win);

// True when the editor took the brand change (the cascade then stops).
bool handle_custom_brand_change(MainWindow& win, const std::string& brand);
// True when the editor took the printer choice.
bool handle_custom_printer_selection(MainWindow& win, const std::string& brand, const std::string& model);

void _activate_custom_editor(MainWindow& win, const std::optional<std::string>& editing_id, const std::string& brand,
                             const std::string& model, const std::optional<planning::BuildVolume>& sizes = std::nullopt,
                             bool make_editable = true);
// Leaves the editor: lists again, buttons off, the printer's limits back.
void _maybe_prepare_non_custom_mode(MainWindow& win);
void _set_custom_spinbox_limits(MainWindow& win, bool enable);
void _repopulate_printer_selectors(MainWindow& win, const std::string& brand, const std::string& model,
                                  const planning::BuildVolume& sizes);

void _on_save_custom_printer(MainWindow& win);
void _on_delete_custom_printer(MainWindow& win);

}  // namespace morcela::ui
