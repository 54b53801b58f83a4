#pragma once

// The selection cascade of the printer group: material, then brand, then model, each step
// offered first to the custom printer editor, the last one applying the printer's volume.

#include "planning/printers.hpp"

#include <optional>
#include <string>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Fills the brand selector for the material (signals blocked), then brand_changed.
void material_changed(MainWindow& win, core::Material material);
// Fills the model selector for the current brand, then printer_changed; stops when the custom
// editor handles the brand.
void brand_changed(MainWindow& win);
// Applies the chosen printer's volume (sizes reset) and rebuilds the PreSplit when ready; stops
// when the custom editor handles the choice or the printer's volume does not read.
void printer_changed(MainWindow& win);
// Rebuilds the PreSplit grid only in PreSplit with a model loaded; every error is swallowed.
void rebuild_presplit_if_ready(MainWindow& win);

// The first printer of the brand in the current material whose model is model.
std::optional<planning::PrinterRecord> find_printer(const MainWindow& win, const std::string& brand,
                                                    const std::string& model);

}  // namespace morcela::controllers
