#pragma once

// The Extract tool's options panel in the window's Options pane: the selection controls that
// drive the selection session, Smooth border with its segment length, the Type of Cut group
// (fill mode, Preview, Prev./Next border-curve navigation, the parameters of each mode, the
// tenon options), Extract geometry, the OK and Cancel pairs of the three previews, and Exit.
// The panel holds no geometry: every control writes the tool's ExtractSessionState, which the
// previews and the extraction read. It goes with the tool; the values stay for the whole run.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <string>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace morcela::smart_select {
class SmartSelectSession;
struct SelectionPanelRefs;
}  // namespace morcela::smart_select

namespace morcela::extract_ui {

class ExtractTool;
struct ExtractSessionState;

inline constexpr int PANEL_BTN_SIZE = 56;   // square selection buttons
inline constexpr int PANEL_ICO_SIZE = 48;
inline constexpr int SEGMENT_REFRESH_MS = 600;
inline constexpr int PREVIEW_REBUILD_MS = 1000;

// What a preview needs of the panel's controls; any may be absent.
struct ExtractPanelRefs {
    QPointer<QPushButton> smart_btn, minus_btn, plus_btn, stop_btn, erase_btn, paint_btn, sphere_btn, fill_btn, clean_btn;
    QPointer<QLabel> status_label, sel_info_label, prop_val_lbl, paint_help, sphere_help, sphere_val_lbl;
    QPointer<QSlider> prop_slider, sphere_slider;
    QPointer<QWidget> sphere_slider_row;
    QPointer<QCheckBox> holes_only_chk, by_color_chk, unselect_chk;
    QPointer<QPushButton> smooth_border_btn;
    QPointer<QDoubleSpinBox> smooth_step_spin;
    QPointer<QButtonGroup> fill_mode_grp;
    QPointer<QPushButton> interlocking_btn, patch_btn, offset_btn;
    QPointer<QPushButton> preview_btn, prev_btn, next_btn;
    QPointer<QWidget> interlock_params;
    QPointer<QDoubleSpinBox> depth_spin, conicity_spin;
    QPointer<QCheckBox> swap_side_chk;
    QPointer<QPushButton> reset_dir_btn;
    QPointer<QFrame> tenon_sep;
    QPointer<QCheckBox> tenon_chk, tenon_invert_chk;
    QPointer<QWidget> tenon_size_row, tenon_sub;
    QPointer<QSpinBox> tenon_size_spin;
    QPointer<QWidget> offset_params;
    QPointer<QDoubleSpinBox> offset_spin, offset_resolution_spin;
    QPointer<QPushButton> run_btn;
    QPointer<QPushButton> interlock_ok, interlock_cancel, offset_ok, offset_cancel, patch_ok, patch_cancel;
    QPointer<QPushButton> exit_btn;
};

class ExtractPanel : public QFrame {
    Q_OBJECT
public:
    // Builds the panel (an earlier one removed first) and puts it into the Options pane, above
    // the pane's closing item; null without a pane.
    static ExtractPanel* show_in_options_pane(ExtractTool& tool);
    ExtractPanel(ExtractTool& tool, QWidget* parent);

    // Removes the panel; its timers go with it.
    void take_down();

    ExtractPanelRefs& refs() { return refs_; }
    ExtractTool& tool() { return tool_; }

    // The enable rule of Extract geometry, Preview and the tenon switch.
    void update_run_btn();
    // Which parameter blocks show for a type of cut.
    void apply_mode_panels(const std::string& mode);
    // The SmartSelection button: clears the whole selection (no undo point).
    void clear_all_selection();
    // Pre-fills from the current selection (a failure changes nothing).
    void prefill_step_from_selection();
    void prefill_offset_from_selection();
    // Prev. (-1) and Next (+1).
    void zoom_to_loop(int delta);
    bool segment_timer_active() const { return segment_timer_.isActive(); }
    bool rebuild_timer_active() const { return rebuild_timer_.isActive(); }

private:
    void build();
    // The steps of build, top to bottom; srefs are the session's own references to the same widgets.
    void add_title_and_help(QVBoxLayout* layout);
    void add_smart_button(QVBoxLayout* layout);
    void add_status_labels(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs);
    void add_selection_actions(QVBoxLayout* layout);
    void add_propagation_limit(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs);
    void add_brushes(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs);
    void add_fill_options(QVBoxLayout* layout, smart_select::SmartSelectSession* session);
    void add_brush_helps(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs);
    void add_smooth_border(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs,
                           smart_select::SmartSelectSession* session);
    void add_cut_modes(QGroupBox* group_box, QVBoxLayout* group_layout);
    void add_preview_row(QGroupBox* group_box, QVBoxLayout* group_layout);
    void add_interlocking_block(QGroupBox* group_box, QVBoxLayout* group_layout);
    void connect_interlocking_block(QDoubleSpinBox* depth, QDoubleSpinBox* conicity, QCheckBox* swap,
                                    QPushButton* reset_dir);
    void add_tenon_section(QGroupBox* group_box, QVBoxLayout* group_layout, smart_select::SelectionPanelRefs& srefs);
    void add_offset_block(QGroupBox* group_box, QVBoxLayout* group_layout);
    void add_run_button(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs);
    void add_preview_answers(QVBoxLayout* layout);
    void add_exit_button(QVBoxLayout* layout);
    QPushButton* hud_btn(const char* action, const QString& label, const QString& tooltip);
    QPushButton* fill_option(const char* mode, const char* icon, const char* label, const QString& tooltip);
    void on_prop_changed(int value);
    void on_prop_released();
    void on_smooth_toggled(bool on);
    void on_step_changed(double value);
    void on_segment_timer();
    void on_fill_mode_clicked(QAbstractButton* button, bool checked);
    // A curve parameter (Depth, Conicity, tenon values) edited: written through to the framed
    // curve; how the shown preview follows.
    enum class Redraw { none, later, now };
    void after_param_edit(bool per_curve, Redraw interlock, Redraw offset, Redraw patch);
    void on_rebuild_timer();
    void warn_smooth_border_painted_once();
    void load_loop_params_into_ui();
    void on_exit();

    ExtractTool& tool_;
    ExtractSessionState& state_;
    ExtractPanelRefs refs_;
    QTimer segment_timer_, rebuild_timer_;
};

}  // namespace morcela::extract_ui
