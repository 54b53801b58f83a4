#pragma once

// SmartSelectSession: the selection tool of the window, opened by Extract (and Colorize, with
// its own display hooks). It owns the selection engine of the current body and everything the
// user does to its selection: Ctrl+click scans with the automatic tolerance on a worker thread,
// Shift+click fills up to the selection's border, the triangle and sphere brushes, the panel's
// actions, undo and redo, saved selections and the selection display.
//
// One scan at a time: while it runs on its thread, every gesture and action that would grow,
// clean or repaint the engine is refused with a message (Stop excepted), so the engine is never
// used from two threads at once.

#include "smart_select/brush_stroke.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"
#include "smart_select/smooth_border.hpp"
#include "smart_select/undo_stacks.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <vtkSmartPointer.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QShortcut;
class QSlider;
class QTimer;
class QWidget;
class vtkActor;
class vtkInteractorObserver;
class vtkPoints;
class vtkProp;
class vtkRenderer;

namespace morcela::services {
class WindowServices;
}
namespace morcela::geom {
class KdTree;
}

namespace morcela::smart_select {

class AutoTuneWorker;

// The display hooks a host may replace (Colorize); an empty one is the Extract display.
struct SessionHooks {
    std::function<void()> refresh_visuals;
    std::function<void()> clear_visuals;
    std::function<void()> update_run_btn;
    std::function<void()> update_sel_info;
    std::function<void(const QString&)> set_status;
    std::function<std::shared_ptr<SmartSelector>()> build_selector;
    // A host's own surface whose cells are displayed faces (Colorize's preview), picked as the body.
    std::function<bool(vtkProp*)> accepts_pick;
    // A handle of the host's claims the current left click: nothing is selected or painted.
    std::function<bool()> owns_click;
    // A handle of the host's is being dragged: the brushes ignore the pointer.
    std::function<bool()> pointer_busy;
};

// The widgets of the host panel the session drives; any may be absent.
struct SelectionPanelRefs {
    QPointer<QSlider> prop_slider;
    QPointer<QLabel> prop_val_lbl;
    QPointer<QPushButton> clean_btn;
    QPointer<QPushButton> smooth_border_btn;
    QPointer<QPushButton> sphere_btn;
    QPointer<QLabel> sphere_help;
    QPointer<QWidget> sphere_slider_row;
    QPointer<QSlider> sphere_slider;
    QPointer<QLabel> sphere_val_lbl;
    QPointer<QPushButton> paint_btn;
    QPointer<QLabel> paint_help;
    QPointer<QPushButton> run_btn;
    QPointer<QPushButton> preview_btn;
    QPointer<QCheckBox> tenon_chk;
    QPointer<QWidget> tenon_sub;
    QPointer<QLabel> status_label;
    QPointer<QLabel> sel_info_label;
};

enum class BrushKind { none, paint, sphere };

// What the last smooth-border display drew.
struct SmoothBorderView {
    int guide_loops = 0;
    bool recut = false;  // the re-cut gave a result
    std::size_t recut_faces = 0, entering = 0, leaving = 0, fail_points = 0, zip_starts = 0, jagged_loops = 0;
};

class SmartSelectSession : public QObject {
    Q_OBJECT
public:
    SmartSelectSession(services::WindowServices& services, std::shared_ptr<SmartSelector> selector,
                       SessionHooks hooks = {});
    ~SmartSelectSession() override;

    services::WindowServices& services() const { return services_; }
    SmartSelector* _selector() const { return selector_.get(); }
    const std::shared_ptr<SmartSelector>& selector_ptr() const { return selector_; }
    // A new engine (after a rebuild): the session works on it at once; caches are dropped.
    void set_selector(std::shared_ptr<SmartSelector> selector);
    SelectionPanelRefs& panel() { return refs_; }
    SelectionUndoStacks& undo_stacks() { return undo_; }

    // ---- interaction state ----
    FaceSet frozen_snapshot;
    bool has_frozen_snapshot = false;
    FaceId frozen_seed = -1;
    int smart_prop_pct = 100;
    bool clean_active = false;
    bool smooth_border = false;
    double smooth_step_mm = 1.0;
    bool select_by_color = false;
    bool unselect_mode = false;
    bool fill_holes_only = false;
    std::string fill_mode = "interlocking";
    // The centroid tree of the engine's faces for loading saved selections, and the engine
    // state it was built for.
    std::shared_ptr<const geom::KdTree> centroid_tree;
    std::vector<FaceId> centroid_tree_faces;  // the engine face of each tree point
    std::pair<const SmartSelector*, std::uint64_t> centroid_tree_key{nullptr, 0};
    // Sphere radius, mm; kept for the rest of the run, across tools.
    static double& sphere_radius();

    // ---- clicks and scan ----
    // The 3D view's left press (positions and keys from the interactor). True when the press
    // was taken (a Ctrl or Shift click on the body): the camera must not start a drag from it.
    bool on_left_click();
    void start_auto_tune(FaceId face);
    // Makes the scan workers; a test may replace it.
    using WorkerFactory = std::function<AutoTuneWorker*(std::shared_ptr<SmartSelector>, std::optional<double> max_angle,
                                                        FaceSet blocked, QObject* parent)>;
    void set_worker_factory(WorkerFactory factory) { worker_factory_ = std::move(factory); }
    bool scan_running() const;
    AutoTuneWorker* autotune_worker() const;
    // Regrow at the current tolerance: "done", "stopped", "cancelled", or empty.
    std::string refresh_tol_selection();
    void release_border_tools();

    // ---- panel actions ----
    void handle_smart_action(const std::string& name);

    // ---- brushes ----
    void toggle_paint_mode();
    void toggle_sphere_mode();
    void enter_paint_mode();
    void exit_paint_mode();
    void enter_sphere_mode();
    void exit_sphere_mode();
    bool paint_mode() const { return brush_ == BrushKind::paint; }
    bool sphere_mode() const { return brush_ == BrushKind::sphere; }
    bool stroke_active() const { return painting_; }
    void on_sphere_slider_changed(int value);
    void on_sphere_wheel(int sign);
    void sync_slider_to_radius();
    // Adds (or erases) the faces inside the sphere at point; during a stroke they are recorded.
    void sphere_paint_at(const Eigen::Vector3d& point, bool erase);
    void paint_face(FaceId face, bool erase);
    // The engine face and surface point under display position (x, y), from the depth buffer.
    std::optional<std::pair<FaceId, Eigen::Vector3d>> _pick_surface(int x, int y);
    // Current Ctrl and Alt; tests may replace the source of the keyboard state.
    using ModifierSource = std::function<std::pair<bool, bool>()>;
    void set_modifier_source(ModifierSource source) { modifiers_ = std::move(source); }
    std::pair<bool, bool> ctrl_alt() const;
    const BrushStroke& stroke() const { return stroke_; }
    vtkInteractorObserver* saved_style() const;
    // The brush's hover mark (the sphere ring or the highlighted face) is drawn.
    bool hover_mark_shown() const { return !sphere_actors_.empty() || hover_actor_ != nullptr; }

    // ---- display ----
    void refresh_visuals();
    void clear_visuals();
    void update_run_btn();
    void update_sel_info();
    void set_status(const QString& text);
    // The edge-connected components of the selection, largest first (memoised).
    const std::vector<FaceSet>& selection_components();
    const std::vector<vtkSmartPointer<vtkActor>>& visual_actors() const { return visual_actors_; }
    void add_visual_actor(vtkSmartPointer<vtkActor> actor);
    vtkPoints* engine_points();
    // Border overlays: the raw staircase border, the smoothed guide line.
    void show_raw_border_curve();
    void show_smooth_border_curve();
    int last_guide_loops() const { return smooth_view_.guide_loops; }
    const SmoothBorderView& last_smooth_view() const { return smooth_view_; }
    // The smoothed border of the current selection, kept for the previews and the extraction.
    SmoothBorderCache& smooth_border_cache() { return smooth_cache_; }

    // After a brush stroke, a Shift+click, an undo or redo: Smooth border released, Clean again
    // when latched (true: Clean ran and refreshed).
    bool _after_paint_change();
    void _run_clean(bool interactive);
    // The question before Clean's tip fixes change the geometry (OK / Cancel); true on OK.
    bool ask_tip_fixes(const QString& text);

    // The undo target of the stacks.
    SelectionTarget target();
    // Called at every recorded selection change: Extract drops its undone extractions there.
    void set_drop_extract_redo(std::function<void()> drop) { drop_extract_redo_ = std::move(drop); }
    void push_undo(StateTag tag = StateTag::none);

    // Refusal of an action while a scan runs (message shown); true when refused.
    bool refuse_while_scanning();

signals:
    void selection_changed();

private:
    void ctrl_click(FaceId face);
    // A Shift+click (Ctrl wins) with select-by-colour on grows by the fine colour mask.
    bool wants_colour_mask(bool ctrl, bool shift) const;
    // mask: the fine colour mask taken at the pick, when there was one.
    void shift_click(FaceId face, const Mask* mask = nullptr);
    // The engine face under (x, y); with colour_mask, also the fine colour mask of that pick.
    std::optional<FaceId> pick_click_face(int x, int y, std::optional<Mask>* colour_mask = nullptr);
    FaceSet _blocked_for_growth(FaceId seed) const;
    FaceSet _apply_smart_region(FaceSet region) const;
    // faces: the scan's region, taken by the selection.
    void on_angle_done(AutoTuneWorker* worker, double angle, FaceSet& faces);
    void on_autotune_finished(AutoTuneWorker* worker, FaceId face, double angle, FaceSet& faces);
    void on_autotune_failed(AutoTuneWorker* worker);
    void tolerance_step(double delta);
    void fill_action();
    void clean_action();
    void smooth_border_action();
    void _release_smooth_border();
    void _release_clean();
    void undo_action();
    void redo_action();
    void erase_action();

    void brush_press(int x, int y);
    void brush_release();
    // Hover and stroke dabs with the keys held (a move's own, or the poll's current state).
    void brush_hover(std::pair<bool, bool> keys);
    void brush_key(const std::string& key);
    void install_brush_callbacks();
    void remove_brush_callbacks();
    void record_stroke(const std::vector<FaceId>& faces, bool erase);
    void refresh_stroke_overlay();
    void finalize_stroke();
    void restore_camera_style();
    void show_sphere_at(const Eigen::Vector3d& point, bool erase);
    void clear_sphere_actor();
    void show_paint_hover(FaceId face, bool erase);
    void clear_paint_hover();
    void modifier_tick();

    services::WindowServices& services_;
    std::shared_ptr<SmartSelector> selector_;
    SessionHooks hooks_;
    SelectionPanelRefs refs_;
    SelectionUndoStacks undo_;
    std::function<void()> drop_extract_redo_;
    QPointer<AutoTuneWorker> worker_;
    // The scan whose result is still to be applied (its thread may have ended already).
    QPointer<AutoTuneWorker> awaited_;
    WorkerFactory worker_factory_;
    bool wait_cursor_ = false;
    unsigned long click_observer_ = 0;

    // display
    std::vector<vtkSmartPointer<vtkActor>> visual_actors_;
    vtkSmartPointer<vtkPoints> points_;
    std::vector<FaceSet> comps_;
    std::optional<std::pair<std::uint64_t, FaceSet>> comps_key_;
    QString run_btn_tip_;
    bool run_btn_tip_kept_ = false;
    SmoothBorderView smooth_view_;
    SmoothBorderCache smooth_cache_;

    // brushes
    BrushKind brush_ = BrushKind::none;
    bool painting_ = false;
    BrushStroke stroke_;
    std::vector<vtkSmartPointer<vtkActor>> stroke_actors_;
    vtkSmartPointer<vtkInteractorObserver> saved_style_;
    std::vector<unsigned long> brush_observers_;
    QPointer<QObject> wheel_filter_;
    QPointer<QTimer> modifier_timer_;
    std::pair<bool, bool> last_mods_{false, false};
    ModifierSource modifiers_;
    std::vector<vtkSmartPointer<vtkActor>> sphere_actors_;
    std::optional<Eigen::Vector3d> sphere_last_pos_;
    bool sphere_last_erase_ = false;
    vtkSmartPointer<vtkActor> hover_actor_;
    FaceId hover_face_ = -1;
    bool hover_erase_ = false;
};

}  // namespace morcela::smart_select
