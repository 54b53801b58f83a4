#include "core/log.hpp"
#include "ui/main_window.hpp"

#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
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
    controllers::connect_file_actions(*this);
}

// A worker thread must never be destroyed while it runs.
MainWindow::~MainWindow() { controllers::wait_sew_worker_before_exit(*this); }

}  // namespace morcela::ui
