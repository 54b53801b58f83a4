#pragma once

// The Cut by Plane command on the main window: the manipulator plane with its gizmo and live
// section line, the cut zones and their picking, the options panel, the cut steps on workers,
// the output of each operation and its undo while the command is open.

#include "core/tenon_template_kind.hpp"
#include "cut_by_plane/cut_output.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "workers/local_cut_worker.hpp"

#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QProgressDialog>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QRadioButton>
#include <QPointer>
#include <QString>

#include <vtkSmartPointer.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QShortcut;
class QVBoxLayout;
class QAction;
class vtkActor;
class vtkPlane;
class vtkPolyData;

namespace morcela::services {
class WindowServices;
}

namespace morcela::cut_by_plane {

class SectionLineIndex;
class SplineCutMode;
class SplineCutRun;

// One cut zone shown in the scene.
struct ZoneRecord {
    vtkSmartPointer<vtkActor> mesh;
    vtkSmartPointer<vtkPolyData> polydata;
    vtkSmartPointer<vtkPolyData> polyline;
    Vec3 origin{};
    Vec3 normal{0.0, 0.0, 1.0};
    bool gap_closed = false;
    std::string name;  // scene object name
};

// What a female/female step adds to the tenon stock.
struct PendingTenons {
    bool femfem = false;
    std::optional<std::filesystem::path> template_path;
    double size_mm = 10.0;
};

// A custom tenon template checked (an STL file holding a closed mesh) and, with a Workzone,
// copied into <workzone>/.tenons: the template's path, or the message that refused it.
struct TemplateImport {
    std::optional<std::filesystem::path> path;
    QString error;
};
TemplateImport import_tenon_template(const std::optional<std::filesystem::path>& workzone,
                                     const std::filesystem::path& source);

class CutByPlaneCommand : public QObject, public services::Tool {
    Q_OBJECT
public:
    static constexpr services::ToolId ID = services::ToolId::CutByPlane;

    bool is_open() const override { return _cut_by_plane_bar_visible; }
    void close_tool() override { toggle_cut_by_plane_bar(false); }

    explicit CutByPlaneCommand(services::WindowServices& services);
    ~CutByPlaneCommand() override;

    void confirm_cut_by_plane();
    void toggle_cut_by_plane_bar(std::optional<bool> show);
    // The user's close: asks when the cut history would be lost; true when closed.
    bool request_close_cut_by_plane();
    void execute_cut_by_plane();
    void execute_cut_all_by_plane();
    void cancel_cut_by_plane();
    void undo_cut();
    void redo_cut();

    void _setup_cut_by_plane_visuals();
    void _teardown_cut_by_plane_visuals();
    void _generate_cut_plane_surfaces(bool silent);
    void _update_cut_plane_from_gizmo(bool render, bool mouse_move);
    void _clear_cut_by_plane_planes();
    void _clear_cut_by_plane_outputs();
    void toggle_cut_by_plane_ghost(bool checked);
    // After a change of the Prepare selection: the ghost look again, zones restyled.
    void _apply_cut_plane_selection_styles();
    // Selects the zone (or none) as a pick would.
    void select_zone(int index);
    // The losses the leave question lists.
    QStringList leave_losses() const;

    bool active() const;
    // What the command reaches of the window.
    services::WindowServices& services() const { return services_; }
    // The ghost switch: the body drawn see-through while the plane mode shows.
    bool _cut_by_plane_ghost_on = false;
    // The command is open (its panel shown), and its bar counted among the open tools.
    bool _cut_by_plane_active = false;
    bool _cut_by_plane_bar_visible = false;
    // A cut step runs on a worker.
    bool _is_cutting_processing = false;
    // The Spline mode of the command (its session, panel block and routing).
    SplineCutMode* spline_mode() const { return spline_; }
    // The spline cut's run, made at its first use (spline_cut_run).
    QPointer<SplineCutRun> _spline_run;
    // Keeps the plane gizmo's pose for the return to the plane mode.
    void save_gizmo_matrix();
    // The plane visuals again (gizmo at the kept pose, zones), ghosted as at the opening.
    void restore_plane_mode();
    const std::vector<ZoneRecord>& zones() const { return zones_; }
    int selected_zone() const { return selected_; }
    CutByPlaneGizmo* gizmo() const { return gizmo_.get(); }
    vtkPolyData* section() const;
    const std::vector<CutOperation>& undo_stack() const { return undo_stack_; }
    const std::vector<CutOperation>& redo_stack() const { return redo_stack_; }
    workers::LocalCutWorker* worker() const { return worker_; }
    bool running() const;
    QPushButton* cut_selected_button() const { return cut_btn_; }
    QPushButton* cut_all_button() const { return cut_all_btn_; }
    QPushButton* cancel_button() const { return cancel_btn_; }
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* status_label() const { return status_; }
    QProgressDialog* progress_dialog() const { return dialog_; }
    std::optional<std::filesystem::path> custom_template() const { return custom_template_; }
    void set_custom_template(std::optional<std::filesystem::path> path) { custom_template_ = std::move(path); }
    // Makes the step workers; a test may replace it.
    using WorkerFactory = std::function<workers::LocalCutWorker*(workers::LocalCutInput input, QObject* parent)>;
    void set_worker_factory(WorkerFactory factory) { worker_factory_ = std::move(factory); }
    // The file chooser of the Custom template; a test may replace it (an empty answer: none chosen).
    void set_template_chooser(std::function<QString(const QString& start)> chooser) { template_chooser_ = std::move(chooser); }
    // A chosen custom template file: checked, copied into the Workzone and used; false (with
    // the warning, back to Pyramide) when refused or empty.
    bool choose_custom_template(const std::filesystem::path& file);
    QRadioButton* type_radio(int index) const {
        const QPointer<QRadioButton> radios[] = {single_, multi_, no_tenon_, lap_};
        return index >= 0 && index < 4 ? radios[index].data() : nullptr;
    }
    QRadioButton* femfem_radio() const { return femfem_; }
    QRadioButton* malefem_radio() const { return malefem_; }
    QRadioButton* pyramide_radio() const { return pyramide_; }
    QRadioButton* custom_radio() const { return custom_; }
    QDoubleSpinBox* size_spin() const { return size_; }
    QDoubleSpinBox* clearance_spin() const { return clearance_; }
    QLabel* template_label() const { return template_label_; }
    QWidget* panel() const { return panel_; }

    std::optional<lap_joint::LapParams> _read_cut_lap_params() const;
    std::optional<std::filesystem::path> _resolve_cut_by_plane_tenon_stl() const;
    void _on_tenon_size_changed(double value);
    void _sync_cut_by_plane_tenon_from_presplit();

    // Adds the body file's SRC_TRI provenance to a world copy when the sidecar fits it.
    void _attach_paint_provenance(vtkPolyData* main_poly) const;
    // The body in world coordinates, a copy of its own (the provenance never lands on the shown
    // body's arrays) with its provenance attached; null without a body.
    vtkSmartPointer<vtkPolyData> world_body() const;
    // The prepared-mesh cache key of the body: file, modification time, cell count and the
    // body actor's matrix; none when it cannot be made.
    std::optional<std::string> _cut_mesh_cache_key(vtkPolyData* main_poly) const;

    void _update_cut_by_plane_progress(int value, const QString& message);
    // No cut under way: the bar hidden, the panel's line tells what happened last (an undo).
    void _show_cut_by_plane_idle(const QString& message);
    void _process_cut_results(const std::filesystem::path& step_folder, bool sequence);
    // Writes the open session's pieces at the root, records the undo and shows the pieces;
    // false when no piece could be written (the cut taken back and said).
    bool _finalize_cut_session();
    // Ends the run on a failed step: the cut taken back (the body file as before the run, no
    // piece, no backup), the queue dropped, the failure said once with what became of the body.
    void fail_cut(const QString& why);
    // The output session of a cut of source (the body copied into _backup when it opens);
    // null, after the warning, when it cannot open.
    CutOutputSession* open_cut_session(const std::filesystem::path& source, const std::filesystem::path& root) {
        return ensure_session(source, root);
    }
    // Drops the open session whose pieces could not all be staged: its staged pieces and its
    // backup copy go, so that nothing of it reaches a later cut.
    void abandon_cut_session();
    void _display_cut_pieces(const std::vector<std::filesystem::path>& pieces);

private:
    struct StepOptions {
        LocalCutOptions options;
        PendingTenons pending;
    };
public:
    // The options of a cut step as the panel gives them (records the template kind).
    StepOptions read_options();

private:
    PendingTenons pending_tenons(const LocalCutOptions& options) const;
    void apply_type_rule();
    void custom_template_checked();
    void back_to_pyramide();
    void build_panel();
    void init_tenon_sizes();
    void add_help_and_cut_buttons(QWidget* panel, QVBoxLayout* plane_layout);
    void add_tenon_types(QWidget* panel, QVBoxLayout* plane_layout);
    void add_tenon_parameters(QWidget* panel, QVBoxLayout* plane_layout);
    void add_joint_kinds(QVBoxLayout* params);
    void add_tenon_templates(QVBoxLayout* params);
    void add_tenon_size(QVBoxLayout* params);
    void add_clearance(QWidget* panel, QVBoxLayout* plane_layout);
    void add_lap_joint(QWidget* panel, QVBoxLayout* plane_layout);
    void add_progress_and_quit(QWidget* panel, QVBoxLayout* layout);
    void connect_tenon_choices();
    void take_down_panel();
    void install_undo_shortcuts();
    void remove_undo_shortcuts();
    void refresh_ready();
    void apply_zone_styles();
    void on_press();
    void on_release();
    std::vector<std::string> gizmo_signature() const;
    std::optional<std::filesystem::path> workzone_root() const;
    std::optional<std::filesystem::path> new_step_folder();
    // Removes a step's temporary folder once its results are read or its worker failed.
    void discard_step_folder(const std::filesystem::path& folder);
    workers::LocalCutWorker* start_worker(const ZoneRecord& zone, const StepOptions& step);
    void kill_previous_worker();
    void cut_all_next();
    void end_cut_all();
    void close_dialog(bool to_maximum);
    void note_cut_tenons(const std::filesystem::path& step_folder);
    // What a step's check told (pieces unchecked, joints left flat), kept for the cut's outcome.
    void note_cut_check(const std::filesystem::path& step_folder);
    // Says which zones of the run were left uncut (after its pieces when cut), and forgets them.
    void say_skipped_zones(bool cut);
    // Says in the window what the checks told once the pieces are written: pieces not checked,
    // joints left flat, pieces kept that failed the check (by file).
    void say_cut_check(const std::vector<std::filesystem::path>& pieces, const std::vector<std::string>& unchecked,
                       const std::vector<std::string>& notes, const std::vector<std::string>& problems);
    CutOutputSession* ensure_session(const std::filesystem::path& source, const std::filesystem::path& root);
    void restore_visuals();
    void warn(const QString& text);
    void status(const QString& text, int ms);

    services::WindowServices& services_;
    SplineCutMode* spline_ = nullptr;
    std::unique_ptr<CutByPlaneGizmo> gizmo_;
    vtkSmartPointer<vtkActor> plane_actor_;
    vtkSmartPointer<vtkPlane> section_plane_;
    std::unique_ptr<SectionLineIndex> section_index_;
    vtkSmartPointer<vtkPolyData> section_line_;
    vtkSmartPointer<vtkActor> section_actor_;
    std::vector<unsigned long> observer_ids_;
    unsigned long pick_observer_ = 0;
    std::vector<ZoneRecord> zones_;
    int selected_ = -1;
    int zone_serial_ = 0;
    std::vector<std::string> last_signature_;
    bool drag_in_progress_ = false;
    std::vector<std::string> fallback_names_;
    std::optional<std::array<double, 16>> saved_matrix_;

    QPointer<QWidget> panel_;
    QPointer<QPushButton> cut_btn_;
    QPointer<QPushButton> cut_all_btn_;
    QPointer<QPushButton> cancel_btn_;
    QPointer<QPushButton> quit_btn_;
    QPointer<QProgressBar> progress_;
    QPointer<QLabel> status_;
    QPointer<QRadioButton> femfem_;
    QPointer<QRadioButton> malefem_;
    QPointer<QRadioButton> no_tenon_;
    QPointer<QRadioButton> lap_;
    QPointer<QRadioButton> single_;
    QPointer<QRadioButton> multi_;
    QPointer<QRadioButton> pyramide_;
    QPointer<QRadioButton> custom_;
    QPointer<QDoubleSpinBox> size_;
    QPointer<QDoubleSpinBox> clearance_;
    QPointer<QDoubleSpinBox> lap_d1_;
    QPointer<QDoubleSpinBox> lap_width_;
    QPointer<QDoubleSpinBox> lap_height_;
    QPointer<QDoubleSpinBox> lap_clearance_;
    QPointer<QWidget> params_group_;
    QPointer<QWidget> clearance_group_;
    QPointer<QWidget> lap_group_;
    QPointer<QLabel> template_label_;
    double tenon_size_single_ = 30.0;
    double tenon_size_multi_ = 10.0;
    bool sizes_initialised_ = false;
    bool size_mode_multi_ = false;
    core::TenonTemplateKind template_kind_ = core::TenonTemplateKind::pyramide;
    std::function<QString(const QString&)> template_chooser_;
    WorkerFactory worker_factory_;
    QPointer<QAction> escape_action_;
    std::vector<QPointer<QShortcut>> shortcuts_;
    std::optional<std::filesystem::path> custom_template_;

    QPointer<workers::LocalCutWorker> worker_;
    QPointer<QProgressDialog> dialog_;
    std::deque<ZoneRecord> queue_;
    int run_total_ = 0;
    int run_index_ = 0;
    std::optional<StepOptions> run_options_;
    std::unique_ptr<CutOutputSession> session_;
    std::optional<PendingTenons> pending_;
    std::vector<CutOperation> undo_stack_;
    std::vector<CutOperation> redo_stack_;
    std::vector<std::filesystem::path> step_dirs_;
    // The zones of the Cut All run that had nothing to cut, with why.
    QStringList skipped_;
};

// Creates the window's command, a child of the window.
CutByPlaneCommand* install_cut_by_plane(services::WindowServices& services);

}  // namespace morcela::cut_by_plane
