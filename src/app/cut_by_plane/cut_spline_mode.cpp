/*
 * Manages the Spline mode of the cut panel: it swaps the plane visuals for a drawing session on
 * the current body, keeps the panel's buttons in step with the curve, and serves the spline run as
 * its client. Panel actions go through run_hooks to the run, while the run reads the curve, plane
 * and tenon settings back through the client methods. A change to the curve first leaves a shown
 * preview and then refreshes the buttons. session_ is the shared state and may be null at times,
 * so the methods test it before use. A session is made on entering the mode, rebuilt when the body
 * changes and disposed of on leaving or when the panel is taken down.
 */
#include "cut_by_plane/cut_spline_mode.hpp"

#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "services/window_services.hpp"
#include "spline/debug_dump.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/preview_button.hpp"
#include "widgets/translation.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.spline_mode"); }

QString dialog(const char* key) { return widgets::translated("cut by plane dialog", key); }

}  // namespace

// The command is the QObject parent and so owns this mode. Each hook looks the run up when it is
// called and does not hold on to it from construction.
SplineCutMode::SplineCutMode(CutByPlaneCommand& command)
    : QObject(&command), services_(command.services()), command_(command) {
    setObjectName(QStringLiteral("cut_spline_mode"));
    const auto run = [this]() -> SplineCutRun& { return spline_cut_run(command_); };
    run_hooks.execute_cut_spline = [run] { run().execute_cut_spline(); };
    run_hooks.preview_cut_spline = [run] { run().preview_cut_spline(); };
    run_hooks.load_cut_spline_curve = [run] { run().load_cut_spline_curve(); };
    run_hooks.preview_shown = [run] { return run().previewing(); };
    run_hooks.leave_preview = [run](const std::string& outcome) { run()._exit_cut_spline_preview(outcome); };
    run_hooks.stop_worker = [run] { run()._stop_cut_spline_worker(); };
    // The run is told just whether the size was what changed: "size" gives true, and another
    // source gives false.
    run_hooks.tenon_changed_during_preview = [run](const QString& source) { run().tenon_changed(source == "size"); };
}

// The session's callbacks capture this object, so the session goes first, while the other members
// still exist.
SplineCutMode::~SplineCutMode() { session_.reset(); }

void SplineCutMode::status(const QString& text, int ms) {
    services_.show_status(text, ms);
}

// Does nothing unless a preview is shown, so callers can use it on each change without checking
// first. The outcome text is passed on to the run.
void SplineCutMode::leave_preview(const std::string& outcome) {
    if (preview_shown() && run_hooks.leave_preview) run_hooks.leave_preview(outcome);
}

// Runs a hook under the error guard. An empty hook is logged and reported in the status bar, so a
// button press does not pass in silence.
void SplineCutMode::run_hook(const std::function<void()>& hook, const char* name) {
    if (hook) {
        widgets::guarded_error(logger(), name, hook);
        return;
    }
    logger().warning("Spline: ", name, " is not installed");
    status(dialog("The spline cut is not available."));
}

// ---- mode and visuals ----

void SplineCutMode::_set_cut_by_plane_mode(const std::string& wanted, bool force) {
    // Text other than "spline" means the plane mode. Asking for the current mode does nothing
    // unless force is set, which applies its UI and visuals again.
    const std::string mode = wanted == "spline" ? "spline" : "plane";
    if (mode == _cut_by_plane_mode && !force) return;
    _cut_by_plane_mode = mode;
    logger().info("Cut by Plane/Spline: mode ", mode);
    _apply_cut_by_plane_mode_ui(mode);
    if (mode == "spline")
        _enter_cut_spline_visuals();
    else
        _leave_cut_spline_visuals();
}

void SplineCutMode::_apply_cut_by_plane_mode_ui(const std::string& mode) {
    const bool spline = mode == "spline";
    if (plane_block_) plane_block_->setVisible(!spline);
    if (widgets_.box) widgets_.box->setVisible(spline);
    if (plane_btn_ && spline_btn_) {
        // The blockers keep this update from emitting the buttons' signals. In an exclusive group
        // the checked button cannot be unchecked directly; checking the other one is what releases
        // it.
        const QSignalBlocker a(plane_btn_), b(spline_btn_);
        plane_btn_->setChecked(!spline);
        spline_btn_->setChecked(spline);
    }
    if (spline) _on_cut_spline_changed();
}

void SplineCutMode::_enter_cut_spline_visuals() {
    // The gizmo's matrix is saved before the teardown, while the plane visuals it belongs to are
    // still there.
    command_.save_gizmo_matrix();
    widgets::guarded_error(logger(), "Plane visuals", [&] { command_._teardown_cut_by_plane_visuals(); });
    _apply_cut_spline_opacity();
    _ensure_cut_spline_session();
    services_.render();
}

void SplineCutMode::_leave_cut_spline_visuals() {
    // The session goes before the plane visuals return, so the two do not share the view. The
    // plane mode is restored just while the command is active.
    _dispose_cut_spline_session();
    if (command_.active()) widgets::guarded_error(logger(), "Plane visuals", [&] { command_.restore_plane_mode(); });
    _reapply_cut_ghost_from_button();
    services_.render();
}

void SplineCutMode::_apply_cut_spline_opacity() {
    widgets::guarded_error(logger(), "Spline opacity", [&] {
        // A closed curve is placed by clicking on the body's surface, so the ghost view is
        // switched off for it. An open curve keeps the ghost setting chosen with the button.
        if (_cut_spline_closed) {
            if (command_._cut_by_plane_ghost_on) command_.toggle_cut_by_plane_ghost(false);
        } else {
            _reapply_cut_ghost_from_button();
        }
    });
}

void SplineCutMode::_reapply_cut_ghost_from_button() {
    if (command_._cut_by_plane_ghost_on) command_.toggle_cut_by_plane_ghost(true);
}

// ---- session ----

void SplineCutMode::_ensure_cut_spline_session() {
    // An existing session is kept, so a caller that wants a new one has to release the old one
    // first.
    if (session_) return;
    vtkActor* body = services_.body_actor();
    view::Plotter* plt = services_.plotter();
    if (!body || !plt) {
        logger().info("Spline: no current body or view, no session");
        return;
    }
    vtkSmartPointer<vtkPolyData> world;
    spline::Bounds bounds{};
    try {
        world = services_.body_world_polydata();
        // Thrown into the catch below, so missing geometry and unreadable bounds end the same way,
        // with a warning and no session.
        if (!world) throw std::runtime_error("no geometry");
        double b[6];
        world->GetBounds(b);
        for (int i = 0; i < 6; ++i) bounds[std::size_t(i)] = b[i];
    } catch (const std::exception& e) {
        logger().warning("Spline: body bounds unreadable: ", e.what());
        return;
    }
    // Held in a local until installation succeeds. The change callback may run before session_ is
    // set, and the refresh it leads to accepts a null session.
    auto session = std::make_unique<SplineDrawSession>(plt, bounds, [this] { _on_cut_spline_changed(); }, world,
                                                       _cut_spline_closed, body);
    session->set_menu_handler([this](int x, int y) { _request_cut_spline_menu(x, y); });
    session->set_end_handler([this] { _finish_cut_spline(); });
    session->set_refusal_handler([this](SplineDrawSession::Refusal why) {
        status(why == SplineDrawSession::Refusal::off_body
                   ? dialog("A closed curve is drawn on the body: click on its surface to place a point.")
                   : dialog("Point not placed: it lies too close to another point of the curve."));
    });
    std::optional<std::filesystem::path> workzone = services_.project_dir();
    // Without a project the debug folder is placed relative to the directory of the current file.
    // With neither, debug_dir stays unset.
    if (const auto file = services_.current_file(); !workzone && file) workzone = file->parent_path();
    if (workzone) {
        try {
            session->debug_dir = spline::debug_root(*workzone);
        } catch (const std::exception& e) {
            logger().warning("Spline: debug folder: ", e.what());
        }
    }
    // On failure the local session is freed and session_ stays null. The skin build starts after
    // this point, so none is left running for a session that does not exist.
    if (!session->install()) return;
    start_skin_build(world);
    // The guarded pointer is captured, not the member, so this session keeps to the build started
    // for it. Once that build has been deleted the source returns null.
    session->set_skin_source([build = QPointer<SkinBuild>(skin_build_)]() -> std::shared_ptr<const spline::Skin> {
        return build ? build->wait_ready() : nullptr;
    });
    session_ = std::move(session);
    spline_cut_run(command_).set_client(this);
    _on_cut_spline_changed();
}

void SplineCutMode::start_skin_build(vtkSmartPointer<vtkPolyData> body) {
    retire_skin_build();
    skin_build_ = new SkinBuild(std::move(body), this);
    skin_build_->start();
}

// Lets go of the build without waiting for its thread. It is asked to stop and deletes itself once
// finished.
void SplineCutMode::retire_skin_build() {
    SkinBuild* build = skin_build_;
    skin_build_ = nullptr;
    if (!build) return;
    build->requestInterruption();
    connect(build, &QThread::finished, build, &QObject::deleteLater);
    // If the thread finished before the connection was made, the signal may not come again, so
    // deletion is requested here. Asking for it twice is harmless.
    if (build->isFinished()) build->deleteLater();
}

// Work that depends on the session ends before the session does: the preview first, then the
// worker and the skin build, and then the run's client link. The first three steps also run when
// no session exists.
void SplineCutMode::_dispose_cut_spline_session() {
    leave_preview("preview abandoned");
    if (run_hooks.stop_worker) widgets::guarded_error(logger(), "Spline worker stop", run_hooks.stop_worker);
    retire_skin_build();
    if (!session_) return;
    widgets::guarded_error(logger(), "Spline run", [&] { spline_cut_run(command_).set_client(nullptr); });
    session_->dispose();
    session_.reset();
    services_.render();
}

void SplineCutMode::_on_cut_spline_changed() {
    leave_preview("curve changed");
    _refresh_cut_spline_buttons();
}

// Called when the body may have changed. An unchanged body keeps its session; otherwise a new
// session is built and the curve, the finished curves and the editing state are carried over.
void SplineCutMode::follow_body() {
    if (!session_ || !spline_active()) return;
    if (vtkActor* body = services_.body_actor(); body && session_->model_actor.Get() == body) {
        // The same actor may show a new body: compare the geometry it carries.
        auto world = services_.body_world_polydata();
        if (world && session_->model_polydata && world->GetNumberOfCells() == session_->model_polydata->GetNumberOfCells()) {
            double b[6];
            world->GetBounds(b);
            bool same = true;
            // Equal cell counts and exactly equal bounds count as the same body. One differing
            // bound is enough for a rebuild.
            for (int i = 0; i < 6; ++i) same = same && b[i] == session_->bounds[std::size_t(i)];
            if (same) return;
        }
    }
    logger().info("Spline: the body changed, session rebuilt");
    // The run keeps this mode as its client: the new session takes over under it.
    std::unique_ptr<SplineDrawSession> old = std::move(session_);
    const auto curve = old->curve;
    const auto plane = old->plane;
    const auto state = old->state;
    const bool cut_since_edit = old->cut_since_edit;
    auto finished = old->finished;
    old->dispose();
    old.reset();
    // start_skin_build would retire the old build too, but it is not reached when no new session
    // can be made, and a build for the former body must not go on in that case.
    retire_skin_build();
    _ensure_cut_spline_session();
    if (!session_) return;
    session_->finished = std::move(finished);
    if (curve.size() > 0 && plane) {
        // The curve travels as a state record, through the same load_state that the client
        // interface offers. A curve that was still being drawn gets that state back afterwards.
        nlohmann::ordered_json record = spline::curve_state(curve, plane);
        session_->load_state(record);
        if (state == SplineDrawSession::State::drawing) session_->state = SplineDrawSession::State::drawing;
    }
    // Set after the load, so the old value holds whatever load_state did to it.
    session_->cut_since_edit = cut_since_edit;
    _refresh_cut_spline_buttons();
}

// ---- panel ----

void SplineCutMode::build_into(QWidget* panel, QBoxLayout* layout, QWidget* plane_block) {
    // Builds the mode switch and the spline block into a panel that already has its plane block.
    // Choices made earlier are kept in members, so a rebuilt panel starts from them.
    plane_block_ = plane_block;
    auto* row = new QHBoxLayout;
    plane_btn_ = new QPushButton(dialog("Plane"), panel);
    plane_btn_->setObjectName(QStringLiteral("cut_mode_plane_button"));
    spline_btn_ = new QPushButton(dialog("Spline"), panel);
    spline_btn_->setObjectName(QStringLiteral("cut_mode_spline_button"));
    auto* group = new QButtonGroup(panel);
    group->setExclusive(true);
    for (QPushButton* b : {plane_btn_.data(), spline_btn_.data()}) {
        b->setCheckable(true);
        group->addButton(b);
        row->addWidget(b);
    }
    layout->insertLayout(0, row);
    SplinePanelCallbacks cb;
    cb.on_clear = [this] { clear_cut_spline(); };
    // run_hook receives the hook at the moment of the click, so one installed or replaced after
    // the panel was built is still used.
    cb.on_cut = [this] { run_hook(run_hooks.execute_cut_spline, "execute_cut_spline"); };
    cb.on_closed = [this](bool checked) { _on_cut_spline_closed_toggled(checked); };
    cb.on_load = [this] { run_hook(run_hooks.load_cut_spline_curve, "load_cut_spline_curve"); };
    cb.on_tenon_changed = [this](const QString& source) { _on_cut_spline_tenon_changed(source); };
    cb.on_preview = [this] { run_hook(run_hooks.preview_cut_spline, "preview_cut_spline"); };
    widgets_ = build_spline_panel(panel, cb, _cut_spline_tenon_enabled, _cut_spline_tenon_size_pct, _cut_spline_tenon_invert,
                                  _cut_spline_closed);
    // The button row has already moved the earlier contents down by one. A layout of A, B becomes
    // row, A, B, and index 2 puts the box between A and B.
    layout->insertWidget(2, widgets_.box);
    // clicked is emitted for a user's click and not for setChecked, so updating the buttons from
    // code does not switch the mode again.
    connect(plane_btn_, &QPushButton::clicked, this, [this] { _set_cut_by_plane_mode("plane"); });
    connect(spline_btn_, &QPushButton::clicked, this, [this] { _set_cut_by_plane_mode("spline"); });
    // Applied directly, because _set_cut_by_plane_mode returns early when the mode has not
    // changed, and the new widgets still have to be set up.
    _apply_cut_by_plane_mode_ui(_cut_by_plane_mode);
    if (spline_active()) _enter_cut_spline_visuals();
}

// The session is disposed of while the panel's pointers are still held. The pointers are then
// dropped, not deleted, and the tenon and closed settings stay for the next panel.
void SplineCutMode::take_down() {
    _dispose_cut_spline_session();
    widgets_ = {};
    plane_btn_ = nullptr;
    spline_btn_ = nullptr;
    plane_block_ = nullptr;
}

void SplineCutMode::_on_cut_spline_closed_toggled(bool checked) {
    _cut_spline_closed = checked;
    leave_preview("mode changed");
    // A session with points keeps its kind, since its curve was drawn for it. The refresh disables
    // the box once there are points, so the two normally agree.
    if (session_ && session_->point_count() == 0) session_->set_closed(checked);
    if (spline_active()) _apply_cut_spline_opacity();
    _refresh_cut_spline_buttons();
}

void SplineCutMode::clear_cut_spline() {
    if (session_) session_->clear();
}

void SplineCutMode::_on_cut_spline_tenon_changed(const QString& source) {
    // All three values are read whichever control changed. An empty source stores them without
    // touching a shown preview.
    if (widgets_.tenon_chk) _cut_spline_tenon_enabled = widgets_.tenon_chk->isChecked();
    if (widgets_.tenon_size) _cut_spline_tenon_size_pct = widgets_.tenon_size->value();
    if (widgets_.tenon_invert) _cut_spline_tenon_invert = widgets_.tenon_invert->isChecked();
    if (!source.isEmpty() && preview_shown() && run_hooks.tenon_changed_during_preview)
        widgets::guarded_error(logger(), "Tenon preview", [&] { run_hooks.tenon_changed_during_preview(source); });
}

std::pair<double, double> SplineCutMode::_cut_spline_areas() const {
    // Without a panel the areas fall back to the library's constants.
    return {widgets_.area ? widgets_.area->value() : spline::SUBTRIANGLE_AREA,
            widgets_.surface_area ? widgets_.surface_area->value() : spline::SUBTRIANGLE_AREA_SURFACE};
}

void SplineCutMode::_refresh_cut_spline_buttons() {
    const SplineDrawSession* s = session_.get();
    const int count = s ? s->point_count() : 0;
    const bool editing = s && s->state == SplineDrawSession::State::editing;
    // A session's own kind comes before the stored choice, which may already differ while the
    // session has points.
    const bool closed = s ? s->closed : _cut_spline_closed;
    const bool preview = preview_shown();
    if (widgets_.clear) widgets_.clear->setEnabled(count > 0 || (s && s->finished_count() > 0));
    // An open curve can be cut as soon as it is being edited. A closed one has to be previewed
    // first: editing and closed without a preview leaves Cut disabled and Preview enabled.
    if (widgets_.cut) widgets_.cut->setEnabled(editing && (preview || !closed));
    if (widgets_.preview) {
        const bool ready = (editing && closed) || preview;
        widgets_.preview->setEnabled(ready);
        // Blocked so that showing the preview's state on the button does not set off the button's
        // own action.
        const QSignalBlocker block(widgets_.preview);
        widgets_.preview->setChecked(preview);
        widgets::style_preview_button(widgets_.preview, ready);
    }
    if (widgets_.load) widgets_.load->setEnabled(s && s->closed && !s->is_drawing());
    // The kind of curve is fixed by its first point, so the choice is open just while there are
    // none.
    if (widgets_.closed) widgets_.closed->setEnabled(count == 0);
}

// ---- keys and menu ----

bool SplineCutMode::_finish_cut_spline() {
    if (!session_) return false;
    if (session_->finish()) {
        status(dialog("Curve finished, rotation is free again."));
        return true;
    }
    // A refused finish leaves the session as it is and names the minimum: four points for a closed
    // curve, two for an open one.
    status(session_->closed ? dialog("Place at least four points before ending the curve.")
                            : dialog("Place at least two points before ending the curve."));
    return false;
}

void SplineCutMode::_on_cut_escape() {
    // While a curve is being drawn, Escape tries to end the curve and does not close the command,
    // even when it has too few points to end.
    if (session_ && session_->is_drawing()) {
        _finish_cut_spline();
        return;
    }
    command_.request_close_cut_by_plane();
}

bool SplineCutMode::session_undo() {
    // Returns false when there is no curve to step back in, or when a cut has been made since the
    // last edit, so the caller can tell that nothing was undone here.
    if (!session_ || session_->state == SplineDrawSession::State::idle || session_->cut_since_edit) return false;
    return session_->undo();
}

QString SplineCutMode::curve_loss() const {
    return session_ && session_->point_count() > 0 ? dialog("the curve being edited") : QString();
}

void SplineCutMode::_request_cut_spline_menu(int x, int y) {
    // Opened from the event loop, so the session's mouse handler has returned before a menu action
    // can change or remove the session.
    QTimer::singleShot(0, this, [this, x, y] { _show_cut_spline_menu(x, y); });
}

void SplineCutMode::_show_cut_spline_menu(int x, int y) {
    QWidget* canvas = services_.view_widget();
    view::Plotter* plt = services_.plotter();
    if (!session_ || !canvas || !plt) return;
    const auto context = session_->menu_context();
    auto* menu = new QMenu(services_.window_widget());
    menu->setObjectName(QStringLiteral("cut_spline_menu"));
    // The menu frees itself on closing. It is shown with popup, which returns at once, so a local
    // object would not live long enough.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (context.can_end) menu->addAction(dialog("End curve"), this, [this] { _finish_cut_spline(); });
    if (context.point_index) {
        menu->addAction(dialog("Delete point"), this, [this, index = *context.point_index] {
            // The session may go while the menu is open, so the actions test it again when they
            // are chosen.
            if (session_) session_->delete_point(index);
        });
    } else if (context.can_insert) {
        menu->addAction(dialog("Add point"), this, [this, at = context.position] {
            if (session_ && at) session_->insert_point_at_screen(at->first, at->second);
        });
    }
    if (context.can_move) {
        if (!menu->actions().isEmpty()) menu->addSeparator();
        const bool shown = session_->gizmo_visible();
        // The state read for the label is captured too, so the action does what its text says even
        // if the gizmo has changed since.
        menu->addAction(shown ? dialog("Hide gizmo") : dialog("Display gizmo"), this, [this, shown] {
            if (session_) session_->set_gizmo_visible(!shown);
        });
    }
    if (!menu->actions().isEmpty()) menu->addSeparator();
    menu->addAction(dialog("Load saved curve..."), this, [this] { run_hook(run_hooks.load_cut_spline_curve, "load_cut_spline_curve"); });
    const double r = canvas->devicePixelRatioF() > 0 ? canvas->devicePixelRatioF() : 1.0;
    const int h = plt->render_window() ? plt->render_window()->GetSize()[1] : 0;
    // Turns display coordinates back into the canvas's logical pixels. With h = 1200 and a ratio
    // of 2, the point (200, 1100) gives (100, 50).
    const QPoint local(int(x / r), int((h - y) / r));
    last_menu_ = menu;
    menu->popup(canvas->mapToGlobal(local));
}

// ---- the run's client ----

bool SplineCutMode::closed_mode() const { return session_ ? session_->closed : _cut_spline_closed; }

bool SplineCutMode::editing() const { return session_ && session_->state == SplineDrawSession::State::editing; }

bool SplineCutMode::drawing() const { return session_ && session_->is_drawing(); }

nlohmann::ordered_json SplineCutMode::state_dict() const {
    return session_ ? session_->state_dict() : nlohmann::ordered_json::object();
}

std::vector<spline::PatchPtr> SplineCutMode::all_patches() {
    if (!session_) return {};
    // No session and no patches both give an empty list; patch_error may hold the reason.
    return session_->all_patches().value_or(std::vector<spline::PatchPtr>{});
}

std::optional<std::string> SplineCutMode::patch_error() const { return session_ ? session_->patch_error() : std::nullopt; }

std::optional<SplineCutClient::OpenInputs> SplineCutMode::open_inputs() {
    // Serves open curves alone. It gives nothing without a plane or with fewer than two points on
    // the line, because no segment exists then.
    if (!session_ || session_->closed || !session_->plane) return std::nullopt;
    const auto inputs = session_->cut_inputs();
    if (!inputs || inputs->line.size() < 2) return std::nullopt;
    return OpenInputs{inputs->line, *session_->plane};
}

std::optional<std::filesystem::path> SplineCutMode::debug_dir() const { return session_ ? session_->debug_dir : std::nullopt; }

std::optional<spline::TenonSettings> SplineCutMode::tenon_settings() const {
    // No settings means no tenon. The size is passed on as the percentage stored from the panel.
    if (!_cut_spline_tenon_enabled) return std::nullopt;
    return spline::TenonSettings{_cut_spline_tenon_size_pct, _cut_spline_tenon_invert};
}

void SplineCutMode::add_current_to_finished() {
    // Like the calls after it, this does nothing without a session, so the run need not check for
    // one before reporting back.
    if (session_) session_->add_current_to_finished();
}

void SplineCutMode::clear_finished() {
    if (session_) session_->clear_finished();
}

void SplineCutMode::show_defects(const std::vector<spline::Defect>& defects) {
    if (session_) session_->show_defects(defects);
}

void SplineCutMode::show_section_curves(const std::vector<spline::SectionCurve>& curves) {
    if (session_) session_->show_section_curves(curves);
}

void SplineCutMode::clear_section_curves() {
    if (session_) session_->clear_section_curves();
}

void SplineCutMode::set_cut_since_edit(bool value) {
    // While this is true, session_undo refuses to step the curve back.
    if (session_) session_->cut_since_edit = value;
}

// False means either that there is no session or that the session did not accept the record.
bool SplineCutMode::load_state(const nlohmann::ordered_json& record) { return session_ && session_->load_state(record); }

}  // namespace morcela::cut_by_plane
