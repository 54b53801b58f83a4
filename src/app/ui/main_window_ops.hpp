#pragma once

#include "controllers/body_history.hpp"
#include "core/constants.hpp"
#include "core/general_parameters.hpp"
#include "core/material.hpp"
#include "core/tenon_template_kind.hpp"
#include "planning/cubes.hpp"
#include "services/tool_registry.hpp"
#include "ui/explode_tool.hpp"
#include "ui/presplit_tool.hpp"
#include "ui/main_window_form.hpp"
#include "view/layout_engine.hpp"
#include "widgets/qt_helpers.hpp"
#include "workers/mesh_sew_worker.hpp"
#include "workers/paint_display_worker.hpp"
#include "workers/repair_worker.hpp"

#include <QMainWindow>
#include <QProgressDialog>
#include <QPointer>
#include <QString>

#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkProp.h>
#include <vtkSmartPointer.h>
#include <vtkTextActor.h>
#include <vtkType.h>

#include <any>
#include <cstdint>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QCompleter;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QAction;
class QMenu;
class QProgressBar;
class QPushButton;
class QSettings;
class QSlider;
class QCheckBox;
class QThread;
class QTimer;
class QVBoxLayout;
class vtkRenderWindowInteractor;
class vtkStaticCellLocator;
class vtkCameraOrientationWidget;

namespace morcela::view {
class Plotter;
class VtkView;
struct PlaneSpec;  // a cut plane with its display objects
}  // namespace morcela::view

namespace morcela::services {
class WindowServices;
}

namespace morcela::ui::modes {
struct ModeContext;
class ModeOverlayManager;
class ModeManager;
}  // namespace morcela::ui::modes

namespace morcela::ui {

class MainWindow;
class PaneFactory;
class SidebarManager;
struct PlaneSectionCache;

// Name of the current body's actor in the main plotter.
inline constexpr char MESH_ACTOR_NAME[] = "mesh";

// "{cells:,} triangles", followed by "  |  {:.1f} MB" (files of 1 MiB and more) or
// "  |  {:.0f} KB" when file is an existing file.
std::string model_info_text(vtkIdType cells, const std::optional<std::filesystem::path>& file);

// The shared state of the main window and the operations that every feature reaches it
// by. Features keep nothing between calls: an interactive session lives in these fields.
class MainWindowOps : public QMainWindow, public view::OverlayOwner {
    Q_OBJECT

public:
    using Path = std::filesystem::path;
    using OptPath = std::optional<Path>;
    using Rgbf = std::array<double, 3>;
    using Size3 = std::array<int, 3>;

    ~MainWindowOps() override;

    // The main 3D view, for the HUD engines of this window.
    QWidget* overlay_view_widget() const override;

    // ---- Observed properties ----
    const OptPath& project_dir() const { return project_dir_value_; }
    // An equal value changes nothing; a new one empties the Prepare selection, re-roots the
    // side trees and refreshes the previews, then emits project_dir_changed.
    void set_project_dir(OptPath value);
    const OptPath& current_stl_path() const { return current_stl_path_value_; }
    // An equal value changes nothing; a new one runs _on_current_stl_changed, then emits
    // current_stl_path_changed.
    void set_current_stl_path(OptPath value);

    // ---- Operations ----
    void _on_current_stl_changed(const OptPath& path);
    // Rebuilds the body's actor from polydata.
    void _refresh_mesh();
    // Closes every open tool but keep_active (none: closes all), in a fixed order, each once it
    // agrees. False when one stayed open (its unsaved work kept by the user).
    bool _close_other_overlays(std::optional<services::ToolId> keep_active);
    // The actor's data with its matrix applied (a new poly data); null for a null actor
    // or one without data; the actor's own data when the copy fails.
    static vtkSmartPointer<vtkPolyData> _get_world_polydata(vtkActor* mesh);
    // Applies a changed settings file to the window.
    void refresh_general_parameters();
    // Writes the Prepare HUD size and info lines.
    void _refresh_prepare_overlay_texts();
    // HUD labels of the current mode, then the Prepare lines; never throws.
    void update_overlay_labels();
    void _remove_overlay_labels() {}

    // Viewer forwards.
    void viewer_build_scene();
    void on_mouse_move(vtkRenderWindowInteractor* interactor, unsigned long event);
    bool on_left_click(vtkRenderWindowInteractor* interactor, unsigned long event);
    vtkActor* create_plane_intersection(const Rgbf& position, const Rgbf& normal, const Rgbf& colour);

    // The PreSplit and Explode tools, with the state they own.
    PresplitTool& presplit() { return *presplit_; }
    const PresplitTool& presplit() const { return *presplit_; }
    ExplodeTool& explode() { return *explode_; }
    const ExplodeTool& explode() const { return *explode_; }

private:
    // Made first by the registry, which owns them, so deleted after every other tool.
    PresplitTool* presplit_ = nullptr;
    ExplodeTool* explode_ = nullptr;

public:
    // ---- Current body and project ----
    vtkSmartPointer<vtkActor> mesh;
    vtkSmartPointer<vtkPolyData> polydata;  // the very object drawn; sewing replaces its content
    vtkIdType n_cells = 0;
    vtkSmartPointer<vtkStaticCellLocator> cell_locator;  // null while the body waits for sewing
    // The displayed body as its file last held it: the file, its size and time, and the
    // triangle data with its modification stamp then.
    struct BodyOnDisk {
        Path path;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        const vtkPolyData* polydata = nullptr;
        std::array<std::uint64_t, 3> stamp{};  // modification stamp, cells, points
    };
    std::optional<BodyOnDisk> _body_on_disk;
    vtkSmartPointer<vtkCameraOrientationWidget> _cam_orient_widget;
    bool _loading_body = false;  // a body file is being read
    OptPath project_file;
    bool project_modified = false;
    // The client block of the project file last read: its normalised absolute path and value.
    struct ClientBlock {
        Path path;
        nlohmann::ordered_json client;
    };
    std::optional<ClientBlock> _mcl_client_block;

    // ---- Background sewing (owned by the GUI thread) ----
    // Each worker deletes itself once its thread has ended; a pointer here then reads null.
    QPointer<workers::MeshSewWorker> _mesh_sew_worker;
    std::uint64_t _mesh_sew_token = 0;
    std::vector<QPointer<workers::MeshSewWorker>> _mesh_sew_zombies;
    std::vector<QPointer<workers::CacheWriteWorker>> _mesh_sew_cache_writers;
    // Incomplete split results the user has been told of in this session.
    std::set<Path> _incomplete_results_told;

    // ---- Workzone 3MF export, while it runs: its worker and its progress dialog ----
    QPointer<QThread> _export3mf_worker;
    QPointer<QDialog> _export3mf_progress;

    // ---- The quiet update check of the start, while it runs ----
    QPointer<QThread> _startup_update_worker;

    // ---- File > Open Recent Workzones ----
    QPointer<QMenu> _recent_workzones_menu;

    // ---- Split, while it runs: its worker, its progress window and the body view's paints
    // held (the body does not change, and rendering it would take cores from the Split) ----
    QPointer<QThread> _split_worker;
    QPointer<QDialog> _split_dialog;
    std::unique_ptr<morcela::widgets::PaintsHeld> _split_body_paints_held;

    // ---- Prepare view (keys are normalised paths) ----
    std::map<std::string, vtkSmartPointer<vtkActor>> _prepare_preview_meshes;
    std::map<std::string, std::filesystem::file_time_type> _prepare_preview_mtimes;
    std::set<std::string> _prepare_visible_paths;
    std::set<std::string> _prepare_selected_paths;
    std::map<std::string, Path> _prepare_selected_sources;
    std::set<std::string> _prepare_highlighted_only_paths;
    std::set<std::string> _prepare_ghost_paths;
    std::set<std::string> _prepare_meshes_in_scene;
    bool _current_mesh_visible = true;
    // The fine paint display drawn over the hidden current body, or null.
    vtkSmartPointer<vtkActor> _paint_display_actor;
    // ---- Fine paint display (GUI thread only) ----
    QPointer<workers::PaintDisplayWorker> _paint_display_worker;
    // Replaced workers whose thread still ran: kept until it ends, awaited at exit.
    std::vector<QPointer<workers::PaintDisplayWorker>> _paint_display_zombies;
    int _paint_display_token = 0;  // results and progress of another generation are dropped
    std::optional<int> _paint_display_pct;
    // The next body shown was just imported (its precise colours are computed for the first
    // time); the running display was started so.
    bool _paint_display_next_after_import = false;
    bool _paint_display_after_import = false;
    vtkSmartPointer<vtkActor> _paint_display_edge_actor;
    bool _paint_triangles_preview = false;
    double _paint_hud_last_render = 0.0;  // monotonic seconds of the last progress line drawn
    // Fine previews of Workzone-tree files: the generation (file time, preview object) asked
    // per normalised path, the request of each batch key, the items waiting, the worker.
    struct PaintPreviewGeneration {
        std::optional<std::filesystem::file_time_type> mtime;
        const void* mesh = nullptr;
        bool operator==(const PaintPreviewGeneration&) const = default;
    };
    std::map<std::string, PaintPreviewGeneration> _paint_preview_done;
    std::map<QString, std::pair<std::string, PaintPreviewGeneration>> _paint_preview_requests;
    std::vector<workers::FineBatchItem> _paint_preview_pending;
    QPointer<workers::PaintFineBatchWorker> _paint_preview_worker;
    std::uint64_t _paint_preview_serial = 0;

    // ---- Body undo history (newest last) and its shortcut hint ----
    std::vector<controllers::BodyOperation> _body_undo_stack;
    std::vector<controllers::BodyOperation> _body_redo_stack;
    std::optional<std::string> _body_history_dropped;  // the kind that ended the history
    QPointer<QLabel> _body_hint_label;
    QPointer<QFrame> _body_hint_frame;

    // ---- The window's services and the tools that reach the window through them ----
    std::unique_ptr<services::WindowServices> window_services;
    // Every tool of the window, deleted before the services (and after the interface build's
    // objects below).
    services::ToolRegistry tools;

    // ---- Keys and mouse ----
    bool key_processed = false;
    std::function<void()> _pending_key_action;
    bool _key_action_timer_scheduled = false;
    std::any _scene_context_press_info;
    double _scene_context_press_threshold_s = 0.5;
    double _scene_context_move_tolerance_px = 2.0;
    double _scene_context_menu_block_until = 0.0;
    double _scene_context_menu_consume_window_s = 0.5;
    QPointer<QMenu> _scene_context_menu;
    int _overlay_debug_click_logs = 0;

    // ---- Viewer ----
    std::array<vtkIdType, 1> last_id{-1};  // triangle highlighted under the mouse, -1 for none

    // ---- Settings snapshot ----
    core::GeneralParametersPtr general_parameters;
    double PYR_BASE = core::PYR_BASE;
    core::Rgb _part_colour{};
    Rgbf prepare_base_color{};
    Rgbf prepare_highlight_color{};
    double selection_ghost_alpha = core::SELECTION_GHOST_ALPHA;

    // ---- Prepare HUD ----
    // Monotonic seconds of the last Colorize and Extract clicks taken by the Prepare HUD.
    std::optional<double> _colorize_hud_last_click;
    std::optional<double> _extract_hud_last_click;
    std::shared_ptr<view::OverlayLayoutEngine> _overlay_engine;
    // The empty-view hint: its actor while shown, and the mark that it never returns.
    vtkSmartPointer<vtkTextActor> _empty_hint_actor;
    bool _empty_hint_done = false;

    // ---- Made by the interface build ----
    std::unique_ptr<Ui_MainWindow> ui;
    std::unique_ptr<PaneFactory> pane_factory;  // the side trees and the Explode view; none yet: no pane
    std::unique_ptr<QSettings> settings;
    SidebarManager* sidebar_manager = nullptr;
    SidebarManager* presplit_panel_manager = nullptr;
    QPointer<QWidget> _prepare_sidebar_widget;
    QPointer<QWidget> main_splitter;
    QPointer<QWidget> sidebar_container;
    QPointer<QWidget> sidebar_stack;
    QPointer<QWidget> presplit_panel_container;
    QPointer<QWidget> presplit_panel_stack;
    QPointer<QWidget> presplit_panel;
    QPointer<QWidget> presplit_panel_scroll;
    QPointer<QWidget> prepare_options_panel;
    QPointer<QWidget> prepare_options_inner;
    QPointer<QLabel> hud_text_panel;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> _hud_panel_lines;  // key -> (line, text)
    view::VtkView* vtk_widget = nullptr;
    QVBoxLayout* vtk_layout = nullptr;
    std::unique_ptr<view::Plotter> plt;
    QPointer<QWidget> mode_controls_panel;
    QPointer<QWidget> analysis_bar;
    bool _scale_ui_ready = false;
    std::unique_ptr<modes::ModeContext> mode_context;
    std::unique_ptr<modes::ModeOverlayManager> overlay_manager;
    std::unique_ptr<modes::ModeManager> mode_manager;
    bool _first_show_done = false;

signals:
    void project_dir_changed(const QString& folder);
    // The General Parameters were saved: open tools re-apply what they show of them.
    void general_parameters_changed();
    void current_stl_path_changed(const QString& path);
    // A printer or joint change in PreSplit with a body: the planes make way for a fresh grid.
    void presplit_rebuild_requested();

protected:
    // The state with its initial values, the printer sets and the settings snapshot.
    explicit MainWindowOps(QWidget* parent = nullptr);

    // The HUD line of the current mode (the interface build's part of update_overlay_labels).
    virtual void update_mode_overlay_labels() {}
    // The side trees follow a new Workzone folder (the interface build's part of set_project_dir).
    virtual void _on_project_dir_changed(const OptPath& /*folder*/) {}

private:
    void take_settings_snapshot();
    MainWindow& window();

    OptPath project_dir_value_;
    OptPath current_stl_path_value_;
};

}  // namespace morcela::ui
