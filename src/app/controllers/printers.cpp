/*
 * Turns a change in the printer group into a new build volume, step by step: the material fills
 * the brand selector, the brand fills the model selector, and the model gives the printer whose
 * volume is applied. comboBox_Model holds the brands and comboBox_Brand the models, so the two
 * names read crosswise. Each step calls the next one directly after filling its selector with
 * signals blocked. The steps share the printer_sets and current_material of the PreSplit tool, and
 * the texts shown in the selectors serve as the lookup keys.
 */
#include "controllers/printers.hpp"

#include "core/log.hpp"
#include "ui/custom_printer_editor.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/printer_ops.hpp"
#include "widgets/qt_helpers.hpp"

#include <QComboBox>
#include <QStringList>

#include <exception>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.printers"); }

void fill(QComboBox* combo, const std::vector<std::string>& items) {
    if (!combo) return;
    QStringList texts;
    for (const std::string& item : items) texts << QString::fromStdString(item);
    // Emptying and refilling a combo box each move its current index; unblocked, a connected
    // handler would run on an empty selector and again on the first item.
    const widgets::SignalBlocker blocker{combo};
    combo->clear();
    combo->addItems(texts);
}

std::string text_of(const QComboBox* combo) { return combo ? combo->currentText().toStdString() : std::string(); }

}  // namespace

void material_changed(MainWindow& win, core::Material material) {
    ui::PresplitTool& presplit = win.presplit();
    presplit.current_material = material;
    // operator[] adds an empty set for a material that has none yet, whereas find_printer takes a
    // const window and looks up without adding.
    const auto& brands = presplit.printer_sets[material];
    if (win.ui)
        fill(win.ui->comboBox_Model,
             planning::selector_items(planning::sorted_brands(brands), presplit._custom_printer_placeholder.toStdString()));
    controllers::brand_changed(win);
}

void brand_changed(MainWindow& win) {
    ui::PresplitTool& presplit = win.presplit();
    if (!win.ui) return;
    const std::string brand = text_of(win.ui->comboBox_Model);
    bool handled = false;
    try {
        handled = ui::handle_custom_brand_change(win, brand);
    } catch (const std::exception& e) {
        // A hook that throws leaves handled at false, so the selection goes on as for a listed
        // brand.
        logger().debug("Custom brand hook failed: ", e.what());
    }
    if (handled) return;
    std::vector<std::string> models;
    const auto& brands = presplit.printer_sets[presplit.current_material];
    // A text that is no listed brand, such as the placeholder, leaves models empty, and the
    // selector gets just what selector_items makes of an empty list.
    if (const auto found = brands.find(brand); found != brands.end())
        for (const planning::PrinterRecord& printer : found->second)
            models.push_back(planning::json_text(printer.value("model", planning::PrinterRecord())));
    fill(win.ui->comboBox_Brand, planning::selector_items(models, presplit._custom_printer_placeholder.toStdString()));
    controllers::printer_changed(win);
}

void printer_changed(MainWindow& win) {
    if (!win.ui) return;
    const std::string brand = text_of(win.ui->comboBox_Model);
    const std::string model = text_of(win.ui->comboBox_Brand);
    bool handled = false;
    try {
        handled = ui::handle_custom_printer_selection(win, brand, model);
    } catch (const std::exception& e) {
        logger().debug("Custom printer hook failed: ", e.what());
    }
    if (handled) return;
    const auto printer = find_printer(win, brand, model);
    // An empty selector or the placeholder finds no record here; the build volume then stays as it
    // was.
    if (!printer) return;
    const auto dims = planning::parse_dims(*printer);
    if (!dims) {
        logger().debug("Unreadable build volume of ", brand, " ", model);
        return;
    }
    ui::_apply_printer_build_volume(win, *dims, true, false);
    rebuild_presplit_if_ready(win);
}

void rebuild_presplit_if_ready(MainWindow& win) {
    try {
        if (!win.mode_manager || win.mode_manager->current_mode() != ui::modes::AppMode::PRESPLIT) return;
        // Either the actor or the polydata is enough to count as a loaded model; the rebuild stops
        // when both are absent.
        if (!win.mesh && !win.polydata) return;
        emit win.presplit_rebuild_requested();
    } catch (const std::exception& e) {
        logger().debug("PreSplit rebuild failed: ", e.what());
    }
}

// Compares through json_text, the same conversion that filled the model selector, so a text picked
// there finds its record again. An unknown material, brand or model gives nullopt.
std::optional<planning::PrinterRecord> find_printer(const MainWindow& win, const std::string& brand,
                                                    const std::string& model) {
    const auto material = win.presplit().printer_sets.find(win.presplit().current_material);
    if (material == win.presplit().printer_sets.end()) return std::nullopt;
    const auto found = material->second.find(brand);
    if (found == material->second.end()) return std::nullopt;
    for (const planning::PrinterRecord& printer : found->second)
        if (planning::json_text(printer.value("model", planning::PrinterRecord())) == model) return printer;
    return std::nullopt;
}

}  // namespace morcela::controllers
