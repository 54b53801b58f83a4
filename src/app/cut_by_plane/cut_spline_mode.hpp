#pragma once

// The Spline mode of the Cut by Plane/Spline command: the Plane/Spline switch, the drawing
// session that lives as long as the mode, the Spline block of the panel and its button rules,
// the mouse routing to the session, Escape and the context menu. The runs themselves (saving
// the curve, Preview, Cut, loading a saved curve) are the command's SplineCutRun, reached
// through SplineRunHooks; the mode is the run's client for the current session.

#include "cut_by_plane/cut_spline_panel.hpp"
#include "cut_by_plane/draw_session.hpp"
#include "cut_by_plane/skin_build.hpp"
#include "cut_by_plane/spline_cut_run.hpp"

#include <QMenu>
#include <QPushButton>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QBoxLayout;
class QEvent;
class QWidget;

namespace morcela::services {
class WindowServices;
}

namespace morcela::cut_by_plane {

class CutByPlaneCommand;

// What the spline cut run offers the mode; each absent call is reported as not available.
struct SplineRunHooks {
    std::function<void()> execute_cut_spline;
    std::function<void()> preview_cut_spline;
    std::function<void()> load_cut_spline_curve;
    std::function<bool()> preview_shown;
    std::function<void(const std::string& outcome)> leave_preview;
    std::function<void()> stop_worker;
    // A size change of the tenon while a preview is shown (restarts its debounce), or another
    // tenon change (refinalizes at once).
    std::function<void(const QString& source)> tenon_changed_during_preview;
};

class SplineCutMode : public QObject, public SplineCutClient {
    Q_OBJECT
public:
    explicit SplineCutMode(CutByPlaneCommand& command);
    ~SplineCutMode() override;

    // ---- mode and visuals ----
    void _set_cut_by_plane_mode(const std::string& mode, bool force = false);
    void _apply_cut_by_plane_mode_ui(const std::string& mode);
    void _enter_cut_spline_visuals();
    void _leave_cut_spline_visuals();
    void _apply_cut_spline_opacity();
    void _reapply_cut_ghost_from_button();
    bool spline_active() const { return _cut_by_plane_mode == "spline"; }

    // ---- session ----
    void _ensure_cut_spline_session();
    void _dispose_cut_spline_session();
    void _on_cut_spline_changed();
    // The body changed under the session (a cut, an undo, a redo): a new session on the new
    // body takes over the curve, its plane, its state and the finished curves.
    void follow_body();
    SplineDrawSession* session() const { return session_.get(); }
    // The skin build of the current session (started with it, off the GUI thread), or null.
    SkinBuild* skin_build() const { return skin_build_; }

    // ---- panel ----
    // Builds the Plane/Spline buttons and the Spline block into the panel's layout; the plane
    // widgets given are shown only in plane mode.
    void build_into(QWidget* panel, QBoxLayout* layout, QWidget* plane_block);
    void take_down();
    void _on_cut_spline_closed_toggled(bool checked);
    void clear_cut_spline();
    void _on_cut_spline_tenon_changed(const QString& source = {});
    std::pair<double, double> _cut_spline_areas() const;
    void _refresh_cut_spline_buttons();
    const SplinePanelWidgets& widgets() const { return widgets_; }
    QPushButton* plane_button() const { return plane_btn_; }
    QPushButton* spline_button() const { return spline_btn_; }

    // ---- keys, menu, mouse ----
    bool _finish_cut_spline();
    void _on_cut_escape();
    void _request_cut_spline_menu(int x, int y);
    void _show_cut_spline_menu(int x, int y);
    // The menu last built (for tests); closing it leaves it null.
    QMenu* last_menu() const { return last_menu_; }
    // Ctrl+Z while the session has something of its own to undo; true when it did.
    bool session_undo();
    // The loss the leave question names, or empty.
    QString curve_loss() const;
    bool handle_mouse_event(QObject* source, QEvent* event);

    // ---- the run's client: the current session ----
    bool closed_mode() const override;
    bool editing() const override;
    nlohmann::ordered_json state_dict() const override;
    std::vector<spline::PatchPtr> all_patches() override;
    std::optional<std::string> patch_error() const override;
    std::optional<OpenInputs> open_inputs() override;
    std::optional<std::filesystem::path> debug_dir() const override;
    std::pair<double, double> recut_areas() const override { return _cut_spline_areas(); }
    std::optional<spline::TenonSettings> tenon_settings() const override;
    void add_current_to_finished() override;
    void clear_finished() override;
    void show_defects(const std::vector<spline::Defect>& defects) override;
    void show_section_curves(const std::vector<spline::SectionCurve>& curves) override;
    void clear_section_curves() override;
    void set_cut_since_edit(bool value) override;
    void refresh_buttons() override { _refresh_cut_spline_buttons(); }
    bool drawing() const override;
    bool load_state(const nlohmann::ordered_json& record) override;

    // ---- state kept across openings ----
    std::string _cut_by_plane_mode = "plane";
    bool _cut_spline_closed = true;
    bool _cut_spline_tenon_enabled = false;
    double _cut_spline_tenon_size_pct = 100.0;
    bool _cut_spline_tenon_invert = false;
    SplineRunHooks run_hooks;

private:
    bool preview_shown() const { return run_hooks.preview_shown && run_hooks.preview_shown(); }
    void leave_preview(const std::string& outcome);
    void status(const QString& text, int ms = 4000);
    void run_hook(const std::function<void()>& hook, const char* name);
    // The session's skin is built ahead on a thread; a build no longer wanted is asked to stop
    // and deletes itself once ended (the mode waits for it when it goes).
    void start_skin_build(vtkSmartPointer<vtkPolyData> body);
    void retire_skin_build();

    services::WindowServices& services_;
    CutByPlaneCommand& command_;
    std::unique_ptr<SplineDrawSession> session_;
    QPointer<SkinBuild> skin_build_;
    SplinePanelWidgets widgets_;
    QPointer<QPushButton> plane_btn_, spline_btn_;
    QPointer<QWidget> plane_block_;
    QPointer<QMenu> last_menu_;
    std::optional<std::pair<std::pair<const void*, int>, bool>> _cut_spline_last_event;
    // The last right press opened the curve's menu: the context-menu event that follows it is ours.
    bool _cut_spline_right_taken = false;
};

}  // namespace morcela::cut_by_plane
