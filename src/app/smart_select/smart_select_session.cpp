/*
 * Turns left clicks in the 3D view into changes of the engine's selected faces, selector_->_sel,
 * and shows them in the view and the panel. A Ctrl click starts a worker thread whose regions come
 * back through queued signals; a Shift click grows on the GUI thread before it returns. Both
 * record an undo state first and leave frozen_snapshot and frozen_seed for later: the snapshot is
 * the base that a region is added to or taken from, the seed is where a tolerance change regrows
 * from. Clean and Smooth border are latches, released or run again when the selection changes.
 * Drawing and status text go through the host's hooks where set, else to the Extract display.
 */
#include "smart_select/smart_select_session.hpp"

#include "core/log.hpp"
#include "services/fine_color_mask.hpp"
#include "services/window_services.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/border_tips.hpp"
#include "smart_select/clean.hpp"
#include "smart_select/grow_progress_box.hpp"
#include "smart_select/selection_display.hpp"
#include "smart_select/selector_grow.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QLabel>
#include <QDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMovie>
#include <QVBoxLayout>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.session"); }

// The placeholder is part of the translation key, so a translated text must keep {pct:.0f} letter
// for letter; without it the text comes back with no number. A pct of 72.6 is shown as 73.
QString pct_text(const char* key, double pct) {
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", pct);
    QString text = widgets::translated("extract", key);
    return text.replace(QStringLiteral("{pct:.0f}"), QString::fromLatin1(number));
}

}  // namespace

// The window widget is the QObject parent, so Qt deletes the session with its window. The selector
// may be null: on_left_click then builds one through hooks_.build_selector at the first Ctrl or
// Shift click.
SmartSelectSession::SmartSelectSession(services::WindowServices& services, std::shared_ptr<SmartSelector> selector,
                                       SessionHooks hooks)
    : QObject(services.window_widget()), services_(services), selector_(std::move(selector)), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("smart_select_session"));
}

SmartSelectSession::~SmartSelectSession() {
    // A scan still running is asked to stop; its results are no longer wanted.
    if (worker_) {
        // The connections go first so that no result is delivered to a session being destroyed.
        // wait() then blocks until the thread has returned, because a QThread must not be
        // destroyed while it runs.
        worker_->disconnect(this);
        worker_->requestInterruption();
        worker_->wait();
    }
    // The disconnect above also cut the finished handler that normally restores the cursor. Qt
    // keeps override cursors on a stack, so the one pushed by start_auto_tune has to be popped
    // here.
    if (wait_cursor_) QApplication::restoreOverrideCursor();
}

double& SmartSelectSession::sphere_radius() {
    static double radius = _SPHERE_RADIUS_DEFAULT;
    return radius;
}

// Drops what was computed from the old engine: its points, the selection's components and the
// smoothed border. The snapshot, the frozen seed and the undo stacks are left as they are.
void SmartSelectSession::set_selector(std::shared_ptr<SmartSelector> selector) {
    selector_ = std::move(selector);
    points_ = nullptr;
    comps_key_.reset();
    comps_.clear();
    smooth_cache_.clear();
}

// Built anew at each call so that it follows set_selector. The stacks get the addresses of the
// session's own snapshot and seed, not copies, so the order of push_undo and a change to either
// matters.
SelectionTarget SmartSelectSession::target() {
    return SelectionTarget{selector_.get(), &frozen_snapshot, &frozen_seed, drop_extract_redo_};
}

void SmartSelectSession::push_undo(StateTag tag) {
    undo_.push_undo(target(), tag);
}

// A scan runs until its result is applied: its thread may have ended with the result still queued.
bool SmartSelectSession::scan_running() const { return !awaited_.isNull(); }
AutoTuneWorker* SmartSelectSession::autotune_worker() const { return worker_.data(); }

bool SmartSelectSession::refuse_while_scanning() {
    if (!scan_running()) return false;
    set_status(widgets::translated("extract", "A selection is still being calculated: wait for it or press Stop."));
    logger().info("Action refused: a scan is running");
    return true;
}

std::pair<bool, bool> SmartSelectSession::ctrl_alt() const {
    if (modifiers_) return modifiers_();
    // Asks the system for the keys held now; keyboardModifiers() would give the state of the last
    // event delivered, which can be stale when no event has arrived.
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    return {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier)};
}

// ---- clicks ----

bool SmartSelectSession::wants_colour_mask(bool ctrl, bool shift) const { return shift && !ctrl && select_by_color; }

// Without colour_mask the face comes from the depth buffer; with it, a cell picker casts a ray, as
// the mask needs a picked cell. An empty result means that nothing selectable lies under the
// pixel, and the mask is written only once a face is found.
std::optional<FaceId> SmartSelectSession::pick_click_face(int x, int y, std::optional<Mask>* colour_mask) {
    view::Plotter* plt = services_.plotter();
    vtkRenderer* renderer = plt ? plt->renderer() : nullptr;
    if (!renderer || !selector_) return std::nullopt;
    if (!colour_mask) {
        // The depth of the last frame under the click and the engine face nearest that point
        // (within 0.5 mm: another object in front of the body picks nothing). A ray cast
        // through every triangle of a body of millions held the window for seconds.
        const auto hit = _pick_surface(x, y);
        const auto world = hit ? view::zbuffer_pick(renderer, x, y) : std::nullopt;
        if (!hit || !world) return std::nullopt;
        // Compares squared lengths, so 0.25 is 0.5 mm squared: a gap of 0.3 mm gives 0.09 and
        // passes, one of 0.6 mm gives 0.36 and is refused.
        if ((hit->second - Eigen::Vector3d((*world)[0], (*world)[1], (*world)[2])).squaredNorm() > 0.25)
            return std::nullopt;
        return hit->first;
    }
    // Select by colour reads the fine paint under the pick: the picker's own cell is needed.
    auto picker = vtkSmartPointer<vtkCellPicker>::New();
    picker->SetTolerance(0.001);
    if (!picker->Pick(x, y, 0, renderer)) return std::nullopt;
    vtkActor* hit = picker->GetActor();
    vtkActor* fine = services_.paint_display_actor();
    if (hit != services_.body_actor() && hit != fine && !(hooks_.accepts_pick && hit && hooks_.accepts_pick(hit)))
        return std::nullopt;
    vtkIdType cell = picker->GetCellId();
    if (fine && hit == fine && cell >= 0) {
        // The fine display's triangles are not the body's: the body triangle under the pick.
        std::array<double, 3> pos{};
        picker->GetPickPosition(pos.data());
        const auto nearest = services_.nearest_body_cell(pos);
        // With no body triangle near the pick the cell becomes -1, which the test below turns into
        // no pick.
        cell = nearest ? vtkIdType(nearest->cell) : -1;
    }
    if (cell < 0) return std::nullopt;
    const FaceId face = selector_->pick_to_face(cell);
    if (face < 0) return std::nullopt;
    // The picker is only valid now: the mask is taken here for a later grow.
    *colour_mask = services::fine_color_mask(fine, picker, *selector_, services_.current_file(), services_.project_dir());
    return face;
}

// The order of the tests sets the priorities: the host's handle, then a missing engine, then an
// active brush, so Ctrl or Shift with a brush on neither scans nor fills. A failure is logged and
// returns false, which leaves the press to the camera.
bool SmartSelectSession::on_left_click() {
    try {
        if (hooks_.owns_click && hooks_.owns_click()) return false;
        view::Plotter* plt = services_.plotter();
        vtkRenderWindowInteractor* iren = plt ? plt->interactor() : nullptr;
        if (!iren || !plt->renderer()) return false;
        const int* pos = iren->GetEventPosition();
        const int x = pos[0], y = pos[1];
        const bool ctrl = iren->GetControlKey() != 0;
        const bool shift = iren->GetShiftKey() != 0;
        if (!selector_) {
            if (!hooks_.build_selector || (!ctrl && !shift)) return false;
            // The build is put off and may hold the event loop for a while, so the release is sent
            // now to end the press for the interactor's observers.
            iren->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
            // Position and keys are captured by value because the interactor may hold others by
            // the time this runs. With this as the context, Qt drops the call if the session is
            // destroyed first.
            QTimer::singleShot(0, this, [this, x, y, ctrl, shift] {
                try {
                    selector_ = hooks_.build_selector();
                } catch (const std::exception& e) {
                    logger().debug("lazy selector build failed: ", e.what());
                }
                // A failed build leaves selector_ null, so the next Ctrl or Shift click tries
                // again. An engine whose topology is not ready is kept, but this click is dropped.
                if (!selector_ || !selector_->_topology_ready) return;
                std::optional<Mask> mask;
                const auto face = pick_click_face(x, y, wants_colour_mask(ctrl, shift) ? &mask : nullptr);
                if (!face) return;
                ctrl ? ctrl_click(*face) : shift_click(*face, mask ? &*mask : nullptr);
            });
            return true;
        }
        if (brush_ != BrushKind::none) {
            brush_press(x, y);
            return false;
        }
        if (!ctrl && !shift) return false;
        std::optional<Mask> mask;
        const auto face = pick_click_face(x, y, wants_colour_mask(ctrl, shift) ? &mask : nullptr);
        if (!face) return false;
        if (!selector_->_topology_ready) return false;
        if (scan_running() && !ctrl) {
            // The scan grows on its thread: Shift+click waits for it like the panel's actions.
            refuse_while_scanning();
            return true;
        }
        if (scan_running()) {
            // One scan at a time: the click changes nothing, the seed included.
            iren->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
            // exec() runs an event loop of its own; opening the box from a timer keeps that loop
            // out of the interactor's press handling.
            QTimer::singleShot(0, this, [this] {
                QMessageBox box(QMessageBox::Information, widgets::translated("extract", "SmartSelect / Extract"),
                                widgets::translated("extract",
                                                    "A selection is still being calculated.\nPlease wait until it finishes "
                                                    "(the percentage is shown at the top right) before selecting again."),
                                QMessageBox::Ok, services_.window_widget());
                box.setObjectName(QStringLiteral("smart_select_busy"));
                box.exec();
            });
            return true;
        }
        if (ctrl) {
            ctrl_click(*face);
            refresh_visuals();
        } else {
            shift_click(*face, mask ? &*mask : nullptr);
        }
        return true;
    } catch (const std::exception& e) {
        logger().debug("Error in left-click handler: ", e.what());
    }
    return false;
}

// The undo state is pushed before the snapshot is replaced, and the snapshot is taken before the
// scan, which overwrites _sel at each angle. frozen_seed is left alone until the scan finishes, so
// after a stopped scan a tolerance change still regrows from the earlier seed.
void SmartSelectSession::ctrl_click(FaceId face) {
    selector_->_seed = face;
    push_undo();
    frozen_snapshot = selector_->_sel;
    has_frozen_snapshot = true;
    start_auto_tune(face);
}

// Unlike ctrl_click, the snapshot is taken after the growth. The filled area thus becomes the
// base, and a later refresh_tol_selection adds its region to it, or subtracts it in unselect mode.
void SmartSelectSession::shift_click(FaceId face, const Mask* mask) {
    SmartSelector& s = *selector_;
    const std::size_t before = s._sel.size();
    s._seed = face;
    push_undo();
    // When the engine holds no face colours, the click falls back to the fill up to the border
    // even with select_by_color on.
    const bool colour = select_by_color && s._face_rgb.has_value();
    if (colour)
        grow_color(s, mask);
    else
        grow_until_selected_boundary_topo(s);
    frozen_snapshot = s._sel;
    has_frozen_snapshot = true;
    frozen_seed = face;
    logger().debug("Shift+click seed=", face, " mode=", colour ? "color" : "smart",
                   " mask=", !colour ? "-" : mask ? "fine" : "dominant", " clean=", clean_active,
                   " faces ", before, " -> ", s._sel.size());
    // A true return means that Clean ran and has already redrawn, so a second refresh is spared.
    if (!_after_paint_change()) refresh_visuals();
    emit selection_changed();
}

// ---- scan ----

FaceSet SmartSelectSession::_blocked_for_growth(FaceId seed) const {
    // Selected faces act as a wall for the growth, except where a wall would defeat it. With
    // snapshot {1, 2, 3}, seed 7 is stopped at those faces; seed 2 starts inside them and unselect
    // mode has to grow through them, so both get an empty set.
    if (unselect_mode || !has_frozen_snapshot || frozen_snapshot.empty() || frozen_snapshot.contains(seed)) return {};
    return frozen_snapshot;
}

// Combines the region with the snapshot, not with the current selection, so successive regions do
// not pile up. Snapshot {1, 2, 3} and region {3, 4} give {1, 2, 3, 4}, or {1, 2} in unselect mode;
// with no base to subtract from, unselect mode gives an empty set.
FaceSet SmartSelectSession::_apply_smart_region(FaceSet region) const {
    const bool based = has_frozen_snapshot && !frozen_snapshot.empty();
    // Without a snapshot the region is the selection (not a merge of millions of faces).
    if (!based) return unselect_mode ? FaceSet{} : std::move(region);
    return unselect_mode ? set_difference(frozen_snapshot, region) : set_union(frozen_snapshot, region);
}

// The caller must have checked that no scan is running, since this starts a worker without asking.
// It returns at once, and the selection changes later, as the worker's signals are handled.
void SmartSelectSession::start_auto_tune(FaceId face) {
    if (!selector_) return;
    selector_->_seed = face;
    if (!selector_->_topology_ready) return;
    // A new scan may start once the last result is applied, even before the old thread's finished
    // signal is handled. The flag keeps one override cursor for both, so a single restore is
    // enough.
    if (!wait_cursor_) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        wait_cursor_ = true;
    }
    set_status(pct_text("Scanning Geometry: {pct:.0f}%\u2026", selector_->flat_tol_deg * 10.0));
    std::optional<double> cap;
    // The panel works in tenths of a degree shown as percent: a slider at 120 caps the scan at
    // 12.0. Without a slider no cap is passed.
    if (refs_.prop_slider) cap = refs_.prop_slider->value() / 10.0;
    auto* worker = worker_factory_ ? worker_factory_(selector_, cap, _blocked_for_growth(face), this)
                                   : new AutoTuneWorker(selector_, cap, _blocked_for_growth(face), this);
    worker_ = worker;
    awaited_ = worker;
    // Queued delivery runs the handlers on the GUI thread, where the selection is written and
    // drawn. The captured worker lets them tell a late signal of an earlier scan from the current
    // one.
    connect(worker, &AutoTuneWorker::angle_done, this,
            [this, worker](double angle, const AutoTuneWorker::Region& faces) {
                if (faces) on_angle_done(worker, angle, *faces);
            },
            Qt::QueuedConnection);
    connect(worker, &AutoTuneWorker::finished_ok, this,
            [this, worker, face](double angle, const AutoTuneWorker::Region& faces) {
                if (faces) on_autotune_finished(worker, face, angle, *faces);
            },
            Qt::QueuedConnection);
    connect(worker, &AutoTuneWorker::failed, this, [this, worker] { on_autotune_failed(worker); },
            Qt::QueuedConnection);
    // Emitted from the worker's thread, this is queued behind the results already posted to the
    // session. They are therefore handled while worker_ is still set; cleared earlier, it would
    // make their handlers discard them.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker_ == worker) worker_ = nullptr;
        if (awaited_ == worker) awaited_ = nullptr;  // ended without a result (stopped)
        // The scan's one wait cursor, whatever its outcome.
        if (wait_cursor_ && !worker_) {
            QApplication::restoreOverrideCursor();
            wait_cursor_ = false;
        }
        worker->deleteLater();
    });
    worker->start();
}

// Shows an intermediate region without selection_changed or an undo state, as ctrl_click recorded
// one for the whole scan. The move empties the caller's region, so nothing may read it afterwards.
// A scan that ends without a result leaves the last region shown here selected.
void SmartSelectSession::on_angle_done(AutoTuneWorker* worker, double angle, FaceSet& faces) {
    if (worker != worker_ || !selector_) return;
    // Taken, not copied: millions of faces on the GUI thread at every step otherwise.
    selector_->_sel = _apply_smart_region(std::move(faces));
    set_status(pct_text("Scanning Geometry: {pct:.0f}%\u2026", angle * 10.0));
    refresh_visuals();
}

void SmartSelectSession::on_autotune_finished(AutoTuneWorker* worker, FaceId face, double angle, FaceSet& faces) {
    if (worker != worker_ || !selector_) return;
    awaited_ = nullptr;  // applied: the next scan may start
    selector_->flat_tol_deg = angle;
    selector_->_sel = _apply_smart_region(std::move(faces));
    frozen_seed = face;
    // The slider's value is rounded and kept within 5 to 150, while flat_tol_deg and the status
    // text keep the real angle: 7.26 gives 73, 0.2 gives 5 and 20 gives 150.
    const int pct = std::clamp(static_cast<int>(std::lround(angle * 10.0)), 5, 150);
    smart_prop_pct = pct;
    if (refs_.prop_slider) {
        // The slider is moved to report a result, not to ask for one. With its signals blocked no
        // slot on valueChanged reacts, so the value label has to be set by hand below.
        const QSignalBlocker block(refs_.prop_slider);
        refs_.prop_slider->setValue(pct);
    }
    if (refs_.prop_val_lbl) refs_.prop_val_lbl->setText(QString::number(pct) + "%");
    set_status(pct_text("Current: {pct:.0f}%", angle * 10.0));
    refresh_visuals();
    update_run_btn();
    emit selection_changed();
}

// Clears awaited_ alone, which lets actions through again. The worker's deletion and the wait
// cursor are left to the finished handler, and the regions already applied stay selected.
void SmartSelectSession::on_autotune_failed(AutoTuneWorker* worker) {
    if (worker != worker_) return;
    awaited_ = nullptr;
    set_status(widgets::translated("extract", "Scan failed"));
}

// ---- regrow ----

std::string SmartSelectSession::refresh_tol_selection() {
    if (!selector_) return {};
    if (refuse_while_scanning()) return {};
    SmartSelector& s = *selector_;
    if (!has_frozen_snapshot && s._sel.empty()) return {};
    // A selection without a snapshot gets an empty base, so the regrown region replaces it and is
    // not merged with it.
    if (!has_frozen_snapshot) {
        frozen_snapshot = {};
        has_frozen_snapshot = true;
    }
    GrowProgressBox box(services_.window_widget());
    std::string result = "done";
    const FaceId seed = frozen_seed;
    // The region is grown from the seed afresh and applied to the snapshot, so lowering the
    // tolerance can also take faces away that a higher one had added.
    if (seed >= 0) {
        s._seed = seed;
        const FaceSet blocked = _blocked_for_growth(seed);
        try {
            // Stop still returns a region, which is applied. Cancel throws before _sel is
            // assigned, so the selection stays as it was and selection_changed is not emitted. A
            // null pointer stands for no blocked faces.
            FaceSet region = compute_region_at_tolerance(
                s, s.flat_tol_deg, [&box](std::size_t n) { return box.on_progress(n); },
                blocked.empty() ? nullptr : &blocked);
            s._sel = _apply_smart_region(std::move(region));
            if (box.command() == GrowOrder::stop) result = "stopped";
        } catch (const Cancelled&) {
            result = "cancelled";
        }
    } else {
        // With no seed there is nothing to grow from, so the selection goes back to the snapshot.
        s._sel = frozen_snapshot;
    }
    box.enter_display_phase();
    refresh_visuals();
    box.close();
    if (result != "cancelled") emit selection_changed();
    return result;
}

// ---- latches ----

bool SmartSelectSession::_after_paint_change() {
    _release_smooth_border();
    if (clean_active) {
        // Passing false keeps the tip question from popping up after each stroke or click; true
        // tells the caller that the display is already up to date.
        _run_clean(false);
        return true;
    }
    return false;
}

void SmartSelectSession::_release_smooth_border() {
    if (!smooth_border) return;
    smooth_border = false;
    if (refs_.smooth_border_btn) {
        // Unchecking the button would otherwise emit toggled and could start the button's own
        // action again.
        const QSignalBlocker block(refs_.smooth_border_btn);
        refs_.smooth_border_btn->setChecked(false);
    }
    logger().info("[SmoothBorder] released: selection changed by painting");
}

void SmartSelectSession::_release_clean() {
    if (!clean_active) return;
    clean_active = false;
    if (refs_.clean_btn) {
        const QSignalBlocker block(refs_.clean_btn);
        refs_.clean_btn->setChecked(false);
    }
    logger().info("[Clean] released");
}

// Resets both latches and their buttons without redrawing or undoing their effect on the
// selection; the caller refreshes the display if it needs to.
void SmartSelectSession::release_border_tools() {
    _release_smooth_border();
    _release_clean();
}

// A failed clean is logged and the display is still refreshed, so the view matches whatever the
// engine now holds. The question and the geometry change below are reached only from an
// interactive run that found tips to fix.
void SmartSelectSession::_run_clean(bool interactive) {
    if (!selector_) return;
    try {
        do_clean(*selector_, [](const std::string& line) { logger().debug(line); });
    } catch (const std::exception& e) {
        logger().warning("clean action failed: ", e.what());
    }
    refresh_visuals();
    show_clean_overlay(*this);
    if (!interactive || selector_->_debug_tip_fixes.empty()) return;
    // The Clean button asks before the tip fixes change the geometry.
    QString text = widgets::translated(
        "extract",
        "There are <b>{count}</b> area(s) that can be improved,<br>but Morcela needs to slightly modify the "
        "geometry.<br><br>Do you accept that Morcela modifies it?<br><small>(the previous version of the file is "
        "saved in the WorkZone)</small>");
    text.replace(QStringLiteral("{count}"), QString::number(qulonglong(selector_->_debug_tip_fixes.size())));
    if (!ask_tip_fixes(text)) return;
    try {
        apply_tip_fixes(*selector_);
        // The fixes change the engine's geometry, so the cached points no longer match it.
        points_ = nullptr;
    } catch (const std::exception& e) {
        logger().warning("Tip validation dialog ERROR: ", e.what());
    }
    refresh_visuals();
    show_clean_overlay(*this);
    // When no border segments are left after the fixes, Clean runs once more. The call is not
    // interactive and returns before the question, so the recursion stops at one level.
    if (clean_active && !selector_->_debug_border_segments) _run_clean(false);
}

// Blocks in a modal event loop until the user answers; Esc or closing the window counts as Cancel.
// The widgets are children of the dialog and are destroyed with it on return.
bool SmartSelectSession::ask_tip_fixes(const QString& text) {
    QDialog dialog(services_.window_widget());
    dialog.setObjectName(QStringLiteral("tip_validation"));
    dialog.setWindowTitle(widgets::translated("extract", "Selection improvement"));
    dialog.setModal(true);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 16);
    // The animated Clean icon when the program ships it, else the still one.
    auto* icon = new QLabel(&dialog);
    icon->setObjectName(QStringLiteral("tip_validation_icon"));
    icon->setAlignment(Qt::AlignCenter);
    if (const auto gif = widgets::resolve_icon_path(QStringLiteral("clean.gif"))) {
        auto* movie = new QMovie(QString::fromStdString(gif->string()), QByteArray(), icon);
        movie->setScaledSize(QSize(64, 64));
        icon->setMovie(movie);
        movie->start();
    } else if (const QPixmap still = widgets::qpixmap(QStringLiteral("smart_clean.png")); !still.isNull()) {
        icon->setPixmap(still.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // With neither picture available the label is deleted, so the layout keeps no empty gap above
    // the text.
    if (icon->movie() || icon->pixmap(Qt::ReturnByValue).isNull() == false)
        layout->addWidget(icon, 0, Qt::AlignHCenter);
    else
        delete icon;
    auto* label = new QLabel(text, &dialog);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(widgets::translated("dialog button", "OK"), &dialog);
    ok->setObjectName(QStringLiteral("tip_validation_ok"));
    auto* cancel = new QPushButton(widgets::translated("dialog button", "Cancel"), &dialog);
    cancel->setObjectName(QStringLiteral("tip_validation_cancel"));
    ok->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    return dialog.exec() == QDialog::Accepted;
}

// ---- display hooks ----

void SmartSelectSession::refresh_visuals() {
    // A hook that is set replaces the Extract display wholly; the default is not called as well.
    // The four methods below follow the same rule.
    if (hooks_.refresh_visuals) return hooks_.refresh_visuals();
    refresh_extract_visuals(*this);
}

void SmartSelectSession::clear_visuals() {
    if (hooks_.clear_visuals) return hooks_.clear_visuals();
    clear_selection_visuals(*this);
}

void SmartSelectSession::update_run_btn() {
    if (hooks_.update_run_btn) return hooks_.update_run_btn();
    update_extract_buttons(*this);
}

void SmartSelectSession::update_sel_info() {
    if (hooks_.update_sel_info) return hooks_.update_sel_info();
    update_sel_info_label(*this);
}

// The session's own messages are translated before they get here, so a host's hook receives text
// ready to show.
void SmartSelectSession::set_status(const QString& text) {
    if (hooks_.set_status) return hooks_.set_status(text);
    set_status_label(refs_.status_label, text);
}

}  // namespace morcela::smart_select
