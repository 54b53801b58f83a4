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

    // The three-pane splitter (side tree, 3D view, options), the options pages and the HUD
    // text panel; both side panes start collapsed.
    void _initialize_main_splitter();
    // Shows the HUD text panel while the setting hud_text_in_panel is on.
    void refresh_hud_panel_visibility();

    // The HUD text panel under the side tree; the three operations do nothing before the
    // splitter exists. An empty text removes the line.
    bool offers_hud_panel() const override;
    void hud_panel_set_line(const std::string& key, const std::string& text, int line_index) override;
    void hud_panel_remove_line(const std::string& key) override;
    void hud_panel_clear() override;

protected:
    explicit MainWindowUI(QWidget* parent = nullptr) : MainWindowOps(parent) {}

    // Builds the interface in its fixed order; runs once, on a fully made window.
    void build_interface();

private:
    void render_hud_panel();
    // Keeps the window within the screen's available area.
    void fit_to_screen();
    // The options page as tall as its content; its pane wide enough for its controls.
    void fit_options_page();
    void init_plane_step();
    void init_view();
    void init_modes();
    void init_scene();
};

}  // namespace morcela::ui
