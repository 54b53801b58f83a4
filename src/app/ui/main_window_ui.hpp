#pragma once

#include "ui/main_window_ops.hpp"

namespace morcela::ui {

// The interface builder of the main window: the form, the 3D view and its plotter, the
// modes, and the window's own texts.
class MainWindowUI : public MainWindowOps {
    Q_OBJECT

public:
    // "Morcela {version} - {project_name}", or "... - Unsaved Project" without a Workzone.
    void update_window_title();
    // The plane-step label from plane_move_step_mm.
    void _update_plane_step_label();
    // The plane-step slider moved (tenths of a millimetre): the step is kept and stored.
    void _on_plane_step_changed(int value);

protected:
    explicit MainWindowUI(QWidget* parent = nullptr) : MainWindowOps(parent) {}

    // Builds the interface in its fixed order; runs once, on a fully made window.
    void build_interface();

private:
    void init_options_column();
    void init_plane_step();
    void init_view();
    void init_modes();
    void init_scene();
};

}  // namespace morcela::ui
