#pragma once

// The Extract tool of the window and its session. Opening it (after the sewing, shelled-model
// and Workzone guards) builds the selection engine of the current body, its selection session
// and the options panel, binds the 3D view's left click and the shortcuts Ctrl+Z, Ctrl+Y,
// Ctrl+S, Ctrl+L and Ctrl+Shift+S (the dump of the selection and the rest of the body) and
// the context menu's Save Selection and Load Selection; closing it undoes all of that. After an extraction
// or a whole-extraction undo or redo, the engine is rebuilt on the new body in the background;
// a rebuild that failed blocks Extract until one succeeds.

#include "extract/extract_panel.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/extract_session_state.hpp"
#include "extract/mode_preview.hpp"
#include "extract/extraction_undo.hpp"
#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "smart_select/smart_select_session.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QShortcut;
class QWidget;

namespace morcela::services {
class WindowServices;
}

namespace morcela::extract_ui {

class DirectionGizmo;
class SelectorRebuildWorker;

// What the tool calls in the extraction's undo, pipeline and previews; an empty slot is absent.
// The tool binds the extraction's own calls at its creation; tests may replace any of them.
struct ExtractOperations {
    // Whole-extraction undo: whether one can be undone (redone), and the undo (redo) itself,
    // which moves the files back and answers the body to reload and the selection history to
    // put back after the rebuild; none when it failed (it reported why).
    std::function<bool()> has_undoable, has_redoable;
    struct Step {
        std::filesystem::path body;
        std::optional<extract::SelectionHistory> history;
    };
    std::function<std::optional<Step>()> undo, redo;
    // Nothing of this session can be undone any more; parked files are deleted.
    std::function<void()> purge;
    // Reloads a body as the window's current one (then the tool starts its rebuild).
    std::function<bool(const std::filesystem::path& body)> reload_body;
    // Runs the extraction of the current selection (Extract geometry).
    std::function<void()> run_pipeline;
    // The inverted-face notice for an engine that found that many inverted faces.
    std::function<void(std::int64_t count)> notify_flipped;
    // Leaves every shown preview without confirming it (the tool closes).
    std::function<void()> exit_previews;

    // The previews, as the panel drives them.
    enum class Preview { interlocking, offset, patch };
    std::function<void(bool pressed)> preview_toggled;          // the Preview button
    std::function<void()> reenter_preview;                      // leave the shown one, enter again
    std::function<void(Preview which, bool confirmed)> exit_preview;  // OK and Cancel
    std::function<void()> redraw_interlocking;                  // full redraw, no history entry
    std::function<void()> push_interlocking_history;
    std::function<void()> rebuild_offset, rebuild_patch;
    std::function<void()> reset_direction;                      // Reset direction
    // The ring role of each border loop while the interlocking preview shows a ring ("inner",
    // "head", "body", "island", ...); empty otherwise.
    std::function<std::vector<std::string>()> ring_kinds;
};

class ExtractTool : public QObject, public services::Tool {
    Q_OBJECT
public:
    static constexpr services::ToolId ID = services::ToolId::Extract;

    bool is_open() const override { return active(); }
    // Closes without asking, its action unchecked: another tool opens.
    void close_tool() override;

    explicit ExtractTool(services::WindowServices& services);
    ~ExtractTool() override;

    services::WindowServices& services() const { return services_; }

    // Opens on the current body; false (with the guard's message) when it cannot.
    bool open();
    // Closes without asking.
    void close();
    // The toolbar action: open, or close after the leave confirmation.
    void toggle(bool active);
    // True when the user may leave (nothing to lose, or Yes to the question).
    bool confirm_leave();
    // The toolbar action's check state, without a signal.
    void sync_action_checked(bool checked);
    // Puts the compact Extract panel, hidden, under the Workzone tree sidebar (its property
    // "extract_panel" names it).
    void attach_sidebar_panel(QWidget* sidebar);
    bool active() const { return session_ != nullptr; }
    smart_select::SmartSelectSession* session() const { return session_.data(); }
    ExtractPanel* panel() const { return panel_; }
    // The tool's previews (bind_mode_previews gives them).
    ModePreviews* previews() const { return previews_; }
    void set_previews(ModePreviews* previews) { previews_ = previews; }
    // The interlocking preview's direction handle, while it is shown.
    DirectionGizmo* direction_gizmo();
    // Reset direction: the active curve of the interlocking preview goes back to its automatic
    // direction (nothing when it had none).
    void reset_active_direction();
    // The tool's values, kept for the whole run.
    ExtractSessionState& state() { return state_; }
    const ExtractSessionState& state() const { return state_; }
    ExtractOperations& operations() { return ops_; }

    void connect_vtk_events();
    void disconnect_vtk_events();

    // ---- engine rebuild ----
    // Rebuilds the engine on the body file in the background; a running rebuild is superseded.
    // mesh: the body already read, given to the rebuild for its own use; null: the file is read.
    void start_selector_rebuild(const std::filesystem::path& body, vtkSmartPointer<vtkPolyData> mesh = nullptr);
    SelectorRebuildWorker* rebuild_worker() const;
    bool rebuilding() const { return rebuild_worker() != nullptr; }
    // The last rebuild failed and none succeeded since: the engine is the previous body's.
    bool engine_failed() const { return engine_failed_; }
    // Replaces the rebuild's engine builder (tests).
    using RebuildBuilder = std::function<std::shared_ptr<smart_select::SmartSelector>(
        vtkPolyData*, const std::filesystem::path&, const smart_select::IngestProgress&)>;
    void set_rebuild_builder(RebuildBuilder builder) { rebuild_builder_ = std::move(builder); }

    // ---- extraction ----
    // Extract geometry: refused while the engine builds or after a failed rebuild.
    void run_extract();
    // Whether Extract may run now; otherwise says why in the status bar.
    bool extract_ready();
    // Ctrl+Z / Ctrl+Y once the selection undo has nothing left: true when the key was taken.
    bool undo_last_extraction();
    bool redo_last_extraction();
    bool extract_undo_ready();
    // The selection history waiting for the rebuild that follows a whole-extraction undo.
    const std::optional<extract::SelectionHistory>& pending_restore() const { return pending_restore_; }
    // The whole-extraction undo and redo stacks of this session.
    extract::ExtractOperationStacks& operation_stacks() { return stacks_; }
    // The panel's enable rule (the session calls it after every selection change).
    void update_run_btn();
    // The values the session changes by itself (Smooth border, Clean, propagation limit)
    // copied back into the state.
    void pull_from_session();

signals:
    // The engine in use changed (a rebuild landed).
    void engine_replaced();

private:
    QPointer<ModePreviews> previews_;

    void build_panel();
    void take_down_panel();
    // "Save Selection" and "Load Selection" in the 3D view's context menu while the tool is open.
    void add_menu_entries();
    void remove_menu_entries();
    void on_rebuilt(SelectorRebuildWorker* worker);
    void on_rebuild_failed(SelectorRebuildWorker* worker, const QString& error);
    void notify_flipped(const smart_select::SmartSelector& selector);
    void install_close_guard();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void bind_extraction_operations();
    void bind_previews();
    void run_pipeline(const PreviewConfirmation& confirmed);

    services::WindowServices& services_;
    ExtractSessionState state_;
    ExtractOperations ops_;
    QPointer<smart_select::SmartSelectSession> session_;
    QPointer<ExtractPanel> panel_;
    std::vector<QPointer<QShortcut>> shortcuts_;
    unsigned long click_observer_ = 0;
    bool close_guard_ = false;
    std::vector<QPointer<QAction>> menu_entries_;
    QMetaObject::Connection gloss_connection_;
    QPointer<SelectorRebuildWorker> rebuild_worker_;
    RebuildBuilder rebuild_builder_;
    bool engine_failed_ = false;
    std::optional<std::filesystem::path> source_path_;
    std::optional<extract::SelectionHistory> pending_restore_;
    extract::ExtractOperationStacks stacks_;
};

// Creates the window's tool with its mode previews, a child of the window.
ExtractTool* install_extract_tool(services::WindowServices& services);

}  // namespace morcela::extract_ui
