#pragma once

// The Colorize tool of the window: a session over the displayed body that colours it face by
// face. Regions picked with the shared smart selection take the current colour with OK, the
// round brush paints and erases sub-face strokes, Ctrl+Z and Ctrl+Y step back and forth
// through both, and Save turns the session into a coloured PLY with the project paint table
// and the body's provenance sidecar. The tool owns every piece of state of the session; the
// window closes it as any other tool when another one opens.

#include "colorize/colour_table.hpp"
#include "colorize/stroke_journal.hpp"
#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include "smart_select/smart_select_session.hpp"

#include <QObject>
#include <QPointer>

#include <vtkSmartPointer.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QProgressDialog;
class QPushButton;
class QRadioButton;
class QShortcut;
class QSlider;
class QVBoxLayout;
class QWidget;
class vtkActor;
class vtkPolyData;
class vtkUnsignedCharArray;

namespace morcela::services {
class WindowServices;
}

namespace morcela::colorize_ui {

class ColorizeBrush;
class PreviewColourJob;

// The widgets of the options panel the tool writes to; any may be absent.
struct ColorizePanelRefs {
    QPointer<QWidget> frame;
    QPointer<QLabel> current_lbl;
    QPointer<QRadioButton> mode_paint, mode_select;
    QPointer<QPushButton> brush_btn;
    QPointer<QLabel> brush_help;
    QPointer<QWidget> brush_slider_row;
    QPointer<QSlider> brush_slider;
    QPointer<QLabel> brush_val_lbl;
    QPointer<QPushButton> apply_btn, save_btn, cancel_btn, triangles_btn;
    QPointer<QCheckBox> smooth_chk;
    QPointer<QPushButton> custom_btn;
    std::vector<QPointer<QPushButton>> custom_swatches;
    QPointer<QLabel> status;
};

// One colour undo step: the whole table and the brush's journal (shared geometries).
struct ColourUndoEntry {
    std::vector<Rgb8> table;
    std::shared_ptr<const colorize::StrokeJournal::Snapshot> journal;  // none: no brush yet
};

inline constexpr std::size_t UNDO_MAX = 50;

class ColorizeTool : public QObject, public services::Tool {
    Q_OBJECT
public:
    static constexpr services::ToolId ID = services::ToolId::Colorize;

    bool is_open() const override { return active(); }
    // Asks Save / Don't save when something is unsaved: false when the painting is kept (no
    // answer, or its Save refused); a Save that lands has closed the session.
    bool can_close() override;
    void close_tool() override;

    explicit ColorizeTool(services::WindowServices& services);
    ~ColorizeTool() override;

    services::WindowServices& services() const { return services_; }

    // ---- session ----
    void toggle(bool active);
    // True when the session is open (also when one was already open or starting).
    bool start();
    void stop(bool restart_fine = true);
    // The stop of another command: stops once can_close agrees.
    void stop_or_ask(bool restart_fine = true);
    bool active() const { return open_; }
    bool starting() const { return starting_; }
    bool has_unsaved_changes() const;
    bool fine_mode() const { return fine_mode_; }
    smart_select::SmartSelectSession* session() const { return session_.data(); }
    smart_select::SmartSelector* selector() const { return selector_.get(); }
    const std::filesystem::path& source_path() const { return source_path_; }
    const std::optional<colorize::SoupView>& soup() const { return soup_; }
    // The engine built now when it was deferred; null when it cannot be built.
    std::shared_ptr<smart_select::SmartSelector> lazy_build_selector();

    // ---- colour table, preview and undo ----
    const std::vector<Rgb8>& face_rgb() const { return face_rgb_; }
    const std::vector<Rgb8>& face_rgb0() const { return face_rgb0_; }
    const Rgb8& current_rgb() const { return current_rgb_; }
    const std::optional<std::vector<Rgb8>>& table_palette() const { return table_palette_; }
    void set_current_color(const Rgb8& rgb);
    PaletteSlots palette_slots_info() const;
    // The 16-filament guard: false (after its warning) when the colour would be a 17th.
    bool ensure_palette_slot(const Rgb8& rgb);
    void push_color_undo();
    // An undo step back to before, the colours as they were before a change just made.
    void push_color_undo(ColourUndoEntry before);
    // The colours as they are now: a step to push once a change has happened.
    ColourUndoEntry color_undo_point() const { return undo_snapshot(); }
    void undo();
    void redo();
    const std::vector<ColourUndoEntry>& undo_stack() const { return undo_; }
    const std::vector<ColourUndoEntry>& redo_stack() const { return redo_; }
    void apply();   // OK
    void reset();   // Reset
    void cancel();  // Cancel
    void refresh_preview();
    void refresh_selection_highlight();
    void clear_selection_highlight();
    vtkActor* preview_actor() const { return preview_actor_; }
    // The selection's colours over the full preview are still being worked out.
    bool preview_colours_pending() const { return colours_wanted_; }

    // ---- brush ----
    ColorizeBrush* brush() const { return brush_.get(); }
    ColorizeBrush& get_brush();
    bool brush_mode() const;
    // The brush can paint this body: no paint table, or a sidecar of one entry per face.
    bool brush_allowed() const;
    void toggle_brush();
    void exit_brush();
    static double& brush_radius();  // mm, kept for the run of the program

    // ---- panel ----
    ColorizePanelRefs& panel() { return refs_; }
    void show_options_panel();
    void hide_options_panel();
    void pick_custom();
    void pick_custom_slot(int index);
    const std::array<std::optional<Rgb8>, 8>& custom_slots() const { return custom_slots_; }
    bool smooth() const { return smooth_; }
    // Leaves brush mode, then hands the action to the selection session.
    void smart(const std::string& action);

    // ---- save ----
    void save();

signals:
    void session_changed(bool open);

private:
    bool start_session();
    void init_color_table();
    void connect_events();
    void disconnect_events();
    void drop_session_state();
    void sync_action_checked(bool checked);
    void clear_selection();
    ColourUndoEntry undo_snapshot() const;
    void undo_restore(const ColourUndoEntry& entry);
    bool recolor_preview_in_place();
    bool recolour_preview(const smart_select::FaceSet* sel);
    // The preview's colour array when it can take the table's colours in place (else null).
    vtkUnsignedCharArray* preview_colours() const;
    // Asks a job for the preview's colours with the current selection over them.
    void start_colour_job();
    void on_colours_ready(PreviewColourJob* job);
    void table_changed();
    vtkSmartPointer<vtkActor> build_preview_actor(bool delta);
    void save_impl();

    // Sections of the options panel, top to bottom.
    void add_panel_title(QFrame* frame, QVBoxLayout* layout);
    void add_filaments(QFrame* frame, QVBoxLayout* layout, const std::vector<Rgb8>& palette);
    void add_fixed_palette(QFrame* frame, QVBoxLayout* layout);
    void add_custom_colours(QFrame* frame, QVBoxLayout* layout, std::size_t filaments);
    void add_current_colour(QFrame* frame, QVBoxLayout* layout);
    QRadioButton* add_paint_mode(QFrame* frame, QVBoxLayout* layout);
    void add_brush_size(QFrame* frame, QVBoxLayout* layout);
    void add_smooth_and_triangles(QFrame* frame, QVBoxLayout* layout);
    void add_status_labels(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection);
    QPushButton* smart_button(QFrame* frame, const char* action, const QString& label, const QString& tooltip);
    void add_selection_mode(QFrame* frame, QVBoxLayout* layout, QRadioButton* mode_paint);
    void add_propagation_limit(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection);
    void connect_propagation_limit(smart_select::SmartSelectSession* session, QSlider* prop, QLabel* prop_val);
    void add_touch_up_tools(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection);
    void add_select_by_colour(QFrame* frame, QVBoxLayout* layout);
    void add_sphere_size(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection);
    void add_ok_save_cancel(QFrame* frame, QVBoxLayout* layout);
    void link_selection_panel(const smart_select::SelectionPanelRefs& selection);

    services::WindowServices& services_;
    bool open_ = false;  // from the engine's arrival until the session's state is dropped
    bool starting_ = false;
    bool building_ = false;
    std::shared_ptr<smart_select::SmartSelector> selector_;
    vtkSmartPointer<vtkActor> base_mesh_;
    std::filesystem::path source_path_;
    QPointer<smart_select::SmartSelectSession> session_;
    std::optional<colorize::SoupView> soup_;
    // The preview of all faces made with the soup (classic mode).
    vtkSmartPointer<vtkPolyData> preview_mesh_;
    std::vector<Rgb8> face_rgb_, face_rgb0_;
    // The colours of the faces the table changed, for the filament guard (none: to work out).
    mutable std::optional<std::set<Rgb8>> changed_colours_;
    Rgb8 current_rgb_ = DEFAULT_RGB;
    std::optional<std::vector<Rgb8>> table_palette_;
    bool fine_mode_ = false;
    bool smooth_ = false;
    vtkSmartPointer<vtkActor> preview_actor_, sel_actor_;
    // The selection is shown (or about to be) in the full preview's colours.
    bool highlight_in_preview_ = false;
    // The table as the colour jobs read it (none: to copy again after a change).
    std::shared_ptr<const std::vector<Rgb8>> shared_table_;
    // Bumped at every change of what the preview should show: a job's colours for an older
    // state are not shown.
    std::uint64_t colours_generation_ = 0;
    bool colours_wanted_ = false;  // colours asked for and not shown yet
    QPointer<PreviewColourJob> colour_job_;
    std::vector<smart_select::FaceId> spare_selection_;  // the room of the last job's selection
    unsigned long click_observer_ = 0;
    std::vector<ColourUndoEntry> undo_, redo_;
    QPointer<QShortcut> shortcut_undo_, shortcut_redo_;
    std::unique_ptr<ColorizeBrush> brush_;
    ColorizePanelRefs refs_;
    std::array<std::optional<Rgb8>, 8> custom_slots_;
    QPointer<QProgressDialog> save_progress_;
    friend class ColorizeSave;
};

// Creates the window's tool, a child of the window.
ColorizeTool* install_colorize_tool(services::WindowServices& services);

}  // namespace morcela::colorize_ui
