#include "core/log.hpp"
#include "ui/main_window.hpp"

#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "view/plotter.hpp"

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window"); }

}  // namespace

MainWindow::MainWindow() {
    build_interface();
    guarded_debug(logger(), "_apply_prepare_selection_styles",
                  [&] { call_optional(optional_ops._apply_prepare_selection_styles); });
    call_optional(optional_ops._install_printer_combobox_key_filter);
}

MainWindow::~MainWindow() = default;

}  // namespace morcela::ui
