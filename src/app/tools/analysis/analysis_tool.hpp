#pragma once

// The Analyze tool: the running analysis (its worker, progress dialog and number), the result
// shown over the 3D view with its layers, the navigation between defects, the Analyze panel and
// the state of a repair session. It reaches the window through WindowServices only; the work
// that needs the body files (repairs, multi-body actions, deleting a body) is asked for by its
// signals.

#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "analyse/multibody.hpp"
#include "workers/analysis_worker.hpp"

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QString>

#include <vtkActor.h>
#include <vtkProp.h>
#include <vtkSmartPointer.h>
#include <vtkType.h>

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

class AnalysisTool : public QObject, public services::Tool {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Analysis;

    bool is_open() const override { return analysis_bar_visible; }
    void close_tool() override;

    explicit AnalysisTool(services::WindowServices& services, QObject* parent = nullptr);
    ~AnalysisTool() override;

    services::WindowServices& services;

    // ---- The running analysis ----
    int analysis_token = 0;  // raised at each cancel: a worker carrying another number is stale
    QPointer<workers::AnalysisWorker> analysis_worker;
    QPointer<QProgressDialog> analysis_progress;

    // ---- The displayed result ----
    workers::AnalysisResultPtr analysis_result;
    std::vector<vtkSmartPointer<vtkProp>> analysis_actors;  // in the order added to the view
    std::vector<std::string> analysis_actor_names;          // their names in the plotter
    std::map<std::string, std::vector<vtkSmartPointer<vtkProp>>> analysis_layer_actors;
    vtkSmartPointer<vtkActor> analysis_bodies_actor;
    std::vector<std::uint8_t> analysis_body_base_colors;  // RGBA per cell (several bodies only)
    std::vector<int> analysis_body_order;                 // components, largest first
    std::vector<std::pair<vtkIdType, vtkIdType>> analysis_body_cell_ranges;  // in body order
    std::vector<std::string> analysis_text_lines;  // HUD lines in place of the model's
    bool analysis_hidden_base_mesh = false;
    bool analysis_hidden_paint_actor = false;  // the fine paint display was hidden too
    bool analysis_bar_visible = false;
    std::optional<double> analysis_view_angle0;
    // Navigation: stops (x0, x1, y0, y1, z0, z1) per layer, the stop of each focused layer,
    // the focused layer, and the layers made transparent.
    std::map<std::string, std::vector<std::array<double, 6>>> analysis_layer_targets;
    std::map<std::string, int> analysis_nav_index;
    std::optional<std::string> analysis_active_layer;
    std::map<std::string, bool> analysis_layer_transparent;
    // The Analyze panel (an AnalysisPanel) and its repair offers.
    QPointer<QFrame> analysis_options_widget;
    bool analysis_has_foldover_fix = false;
    bool analysis_has_pinch_fix = false;
    // Try-to-fix session: the repaired body shown, the analysis body put aside, the shown
    // state and its history (owned by the repair session), the layer whose markers it hides,
    // and the repair row's buttons.
    vtkSmartPointer<vtkActor> analysis_fix_actor;
    vtkSmartPointer<vtkActor> analysis_fix_orig_bodies_actor;
    std::any analysis_fix_state;
    std::vector<std::any> analysis_fix_undo_stack;
    std::vector<std::any> analysis_fix_redo_stack;
    std::optional<std::string> analysis_fix_hidden_layer;
    QPointer<QPushButton> analysis_fix_undo_btn;
    QPointer<QPushButton> analysis_fix_redo_btn;
    QPointer<QPushButton> analysis_fix_save_btn;

    // True while a worker runs.
    bool running() const;
    // Opens the modal progress dialog of a new analysis.
    void show_progress();
    // Starts a worker made for the current body; its signals come back to this tool.
    void start(workers::AnalysisWorker* worker);
    // Slots of the worker's signals.
    void on_progress(const QString& label, int percent);
    void on_finished(const workers::AnalysisResultPtr& result);
    // Makes every running analysis stale and asks it to stop; true when one was running.
    bool cancel_running();
    // At exit: asks a running analysis to stop and waits for its thread.
    void wait_before_exit();
    // True while the analysis view shows something.
    bool view_active() const;

signals:
    // The panel's buttons whose work needs the body files.
    void try_fix_requested();
    void fix_undo_requested();
    void fix_redo_requested();
    void save_fix_requested();
    void multibody_apply_requested(analyse::MultiBodyAction action, int keep_n);
    void delete_body_requested(int component);
    // The repair row was built: its buttons wait for their state.
    void fix_row_shown();
};

}  // namespace morcela::tools
