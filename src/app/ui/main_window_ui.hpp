#pragma once

#include "ui/main_window_ops.hpp"
#include "ui/modes/base_mode.hpp"

#include <map>
#include <vector>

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

    // ---- Toolbars, Prepare actions, side trees, tool bar panel, options (main_window_panes) ----
    // The four main steps centred in the top row between two spacers.
    void _layout_top_toolbars();
    // The ten Prepare tool actions exist and close the Prepare menu in their order.
    void _ensure_prepare_actions();
    // The Workzone tree and the results tree, made on first use; null while no maker exists.
    QWidget* get_prepare_sidebar();
    QWidget* get_explode_sidebar();
    // Hides the left pane when it shows this tree, then deletes the tree; field becomes null.
    void _release_sidebar_widget(QPointer<QWidget>& field);
    void release_explode_sidebar();
    // Re-roots the side trees on a new Workzone folder and refreshes the previews.
    void _on_project_dir_changed(const OptPath& folder) override;
    // The lap-joint group, or the tenon size, template, margin and clearance groups.
    void _update_tenon_option_zones(bool checked = false);
    // Wires the three size fields to _on_manual_build_volume_change once that hook is bound;
    // later calls do nothing.
    void _connect_build_volume_spinboxes();

    // ---- Tool bar panel over the 3D view (tool_bar_panel) ----
    // The Rotate, Scale, DuzeZorur and Analysis bars; built once, rebuilt if destroyed.
    void _ensure_scale_ui();
    // Shows the panel at (12, 12) while one of its bars is visible, else hides it.
    void _update_mode_controls_panel_visibility();
    void _reposition_mode_controls_panel();

    // ---- Window texts, notices and repaint (main_window_texts) ----
    std::string _title_version_text() const;
    void _apply_presplit_tooltips();
    void _apply_toolbar_tooltips();
    void _update_plotter_title();
    // After a language change: form texts, tooltips, title, labels and HUD lines.
    void apply_translations();
    // Clears a band left undrawn by the render window after a show or a restore.
    void _force_full_refresh();
    void _on_pyr_base_changed(double value);
    void _pyr_notice_arm(double value);
    void _pyr_notice_check();
    void _on_tenon_margin_changed(double value);
    void _margin_notice_arm(double value);
    void _margin_notice_check();

    // ---- Action states and linked actions (action_states) ----
    // Enables the actions for the body, the Workzone and the results; unless skip_mode_adjust,
    // WAITING without a body and PREPARE for a body in WAITING.
    void update_action_states(bool skip_mode_adjust = false);
    void _on_mode_changed(modes::AppMode previous, modes::AppMode current);
    void _on_prepare_action_toggled(bool checked);
    // PRESPLIT after the sewing and model-size guards; a refusal unchecks the action.
    void _on_presplit_action_toggled(bool checked);
    void _on_explode_action_toggled(bool checked);
    bool _presplit_model_size_allowed();
    // The mirror follows the primary's enabled and checked states; a mirror's click acts
    // as the primary's.
    void _link_actions(QAction* primary, QAction* mirror);
    bool _register_action_mirror(QAction* primary, QAction* mirror);
    void _refresh_linked_action(QAction* primary);
    static void _sync_action_checked(QAction* action, bool checked);
    void _on_prepare_rotate_triggered();
    void _on_prepare_scale_triggered();
    void _on_prepare_duzezorur_triggered();
    void _on_prepare_simplify_triggered();
    void _on_prepare_create_cut_plane_triggered();
    void toggle_section_view();
    std::map<QAction*, std::vector<QPointer<QAction>>> _mirrored_actions;

    // ---- Mode overlays and HUD lines (mode_overlays) ----
    void _configure_mode_overlays();
    void refresh_presplit_overlays();
    void refresh_always_on_overlays();
    // "Model Size (X,Y,Z): ..." of the current body, or "... N/A".
    std::string model_size_line() const;

protected:
    explicit MainWindowUI(QWidget* parent = nullptr) : MainWindowOps(parent) {}

    void update_mode_overlay_labels() override;

    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Builds the interface in its fixed order; runs once, on a fully made window.
    void build_interface();

private:
    void render_hud_panel();
    // Keeps the window within the screen's available area.
    void fit_to_screen();
    // The options page as tall as its content; its pane wide enough for its controls.
    void fit_options_page();
    void init_plane_step();
    // The tenon size and margin fields from the settings, with their notices.
    void init_tenon_fields();
    // The filament printers listed and the last printer restored, without storing it again.
    void init_printer();
    void init_view();
    void init_modes();
    // The mode and Prepare actions, with their menu twins.
    void connect_mode_actions();
    void init_scene();
    // The options panel's printer, joint and build-volume fields to their handlers.
    void connect_options_panel();
};

}  // namespace morcela::ui
