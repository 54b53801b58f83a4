#pragma once

// The printer group of the PreSplit panel, as operations of the main window: the printer
// sets, the selectors' slots, the size limits that follow the chosen printer, the joint's
// protrusion, the last printer in the settings, the custom tenon indicator and the
// selectors' key filter.

#include "planning/printers.hpp"

#include <optional>
#include <string>

class QComboBox;

namespace morcela::ui {

class MainWindow;

// Builds the printer sets; before the interface is built, which fills the selectors.
void init_printer_sets(MainWindow& win);

// Catalogue and custom printers of both materials into printer_sets and the custom maps.
void _refresh_printer_sets(MainWindow& win);

// The selectors' slots: the choice applied, then the printer remembered in the settings
// (unless _skip_printer_save). material_changed first leaves the custom editor when the
// material really changes.
void material_changed(MainWindow& win, core::Material material);
void brand_changed(MainWindow& win);
void printer_changed(MainWindow& win);

// The joint type of the radios (female/female when none is selected).
core::JointMode selected_joint_mode(const MainWindow& win);
// The tenon base the Split will use: the Workzone's base unless zero, else the settings'.
double split_tenon_base(const MainWindow& win);
// What a finished piece adds beyond its cut face in the chosen joint mode, in mm.
double cut_protrusion_mm(const MainWindow& win);

// Stores the volume as the printer's, forgets the recorded sizes, then updates the limits.
void _apply_printer_build_volume(MainWindow& win, const planning::BuildVolume& volume, bool reset_values = false,
                                 bool trigger_rebuild = true);
// The size fields' maxima become the printer's volume (the defaults without a printer);
// nothing while the custom editor is active.
void _apply_tenon_mode_build_volume_limits(MainWindow& win, bool reset_values = false, bool trigger_rebuild = true);

void _on_tenon_mode_changed(MainWindow& win, bool selected);
void _on_lap_height_changed(MainWindow& win, double value);
// In male/female mode a new tenon base of the Workzone rebuilds the grid like a size edit.
void connect_tenon_base_to_spacing(MainWindow& win);
// Restarts the PreSplit's single-shot timer that rebuilds the grid 500 ms after the last size edit.
void _on_manual_build_volume_change(MainWindow& win);

void _remember_last_printer_selection(MainWindow& win, const std::string& brand, const std::string& model);
std::string _last_printer_model_for_brand(const MainWindow& win, const std::string& brand);
void _save_last_printer_to_settings(MainWindow& win);
void _restore_last_printer_from_settings(MainWindow& win);

void refresh_custom_tenon_indicator(MainWindow& win);

void _install_printer_combobox_key_filter(MainWindow& win);
void _set_printer_combo_completion_enabled(MainWindow& win, QComboBox* combo, bool enabled);

}  // namespace morcela::ui
