/*
 * Runs one selection and extraction session at a time over the window's current body. open()
 * passes a chain of guards, ingests the body into a selector, wraps it in a session, and then
 * hooks up clicks, shortcuts, panel and menu; close() takes these down before it deletes the
 * session. Extraction, undo and redo go through the slots of ops_, which are bound once in the
 * constructor and look up the session when called. A rebuild worker later swaps a new selector
 * into the living session, and comparing its pointer with rebuild_worker_ filters out stale
 * results. Values in state_ outlive the session and seed the next one.
 */
#include "extract/extract_tool.hpp"

#include "core/log.hpp"
#include "extract/direction_gizmo.hpp"
#include "extract/extract_panel.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/extract_sidebar_panel.hpp"
#include "extract/extract_undo.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/inverted_faces.hpp"
#include "extract/mode_preview.hpp"
#include "extract/offset_preview.hpp"
#include "extract/patch_preview.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "io/mesh_polydata.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/selection_display.hpp"
#include "smart_select/selection_store.hpp"
#include "surfacic/piece_io.hpp"
#include "widgets/translation.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>

#include <vtkCommand.h>
#include <vtkRenderWindowInteractor.h>


namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_tool"); }

// The key is the English wording itself, looked up in the "extract" context; the progress labels
// in open() use contexts of their own.
QString text(const char* key) { return widgets::translated("extract", key); }
QString title() { return text("SmartSelect / Extract"); }

}  // namespace

// The window widget becomes the QObject parent, so the window owns the tool. The operations are
// bound here, before any session exists, which is why their lambdas must not keep a session or
// panel pointer from this moment.
ExtractTool::ExtractTool(services::WindowServices& services)
    : QObject(services.window_widget()), services_(services) {
    setObjectName(QStringLiteral("extract_tool"));
    bind_extraction_operations();
}

// The request is put together anew for each run because session_ and panel_ change with every open
// and close. Without a panel the fill mode group is passed as null.
void ExtractTool::run_pipeline(const PreviewConfirmation& confirmed) {
    ExtractPipelineHooks hooks;
    hooks.start_rebuild = [this](const std::filesystem::path& body, vtkSmartPointer<vtkPolyData> mesh) {
        start_selector_rebuild(body, std::move(mesh));
    };
    // previews() is asked when the hook runs: bind_mode_previews comes after the constructor, and
    // the QPointer may have become null since.
    hooks.enter_mode_preview = [this] {
        if (ModePreviews* p = previews()) p->enter();
    };
    ExtractPipelineRequest r{services_, session_.data(), state_, stacks_, confirmed, std::move(hooks),
                             panel_ ? panel_->refs().fill_mode_grp.data() : nullptr, {}, this};
    run_extract_pipeline(r);
}

void ExtractTool::bind_extraction_operations() {
    // A factory rather than a stored request, so that each reload sees the session and panel of
    // that moment. It carries a default PreviewConfirmation, as a reload confirms no preview.
    const auto request = [this] {
        ExtractPipelineHooks hooks;
        hooks.start_rebuild = [this](const std::filesystem::path& body, vtkSmartPointer<vtkPolyData> mesh) {
            start_selector_rebuild(body, std::move(mesh));
        };
        return ExtractPipelineRequest{services_, session_.data(), state_, stacks_, PreviewConfirmation{},
                                      std::move(hooks), panel_ ? panel_->refs().fill_mode_grp.data() : nullptr, {},
                                      this};
    };
    ops_.run_pipeline = [this] { run_pipeline(PreviewConfirmation{}); };
    ops_.reload_body = [this, request](const std::filesystem::path& body) {
        ExtractPipelineRequest r = request();
        reload_body_for_session(r, body);
        return true;
    };
    ops_.has_undoable = [this] { return stacks_.has_undoable(); };
    ops_.has_redoable = [this] { return stacks_.has_redoable(); };
    // A refused move is said as a failure and does not take the key.
    const auto step = [this](ExtractUndoStep s) -> std::optional<ExtractOperations::Step> {
        if (!s.failure.isEmpty()) QMessageBox::warning(services_.window_widget(), title(), s.failure);
        // The empty answer makes undo_last_extraction or redo_last_extraction return false, and
        // the shortcut then goes on to the selection's own undo or redo.
        if (!s.reload) return std::nullopt;
        return ExtractOperations::Step{*s.reload, std::move(s.history)};
    };
    ops_.undo = [this, step] { return step(undo_extraction(stacks_)); };
    ops_.redo = [this, step] { return step(redo_extraction(stacks_)); };
    ops_.purge = [this] { stacks_.purge_all(); };
    ops_.notify_flipped = [this](std::int64_t count) { _notify_flipped_faces(services(), session_.data(), count); };
    bind_previews();
}

void ExtractTool::bind_previews() {
    // The previews bind the rest of their calls themselves (bind_mode_previews).
    ops_.reset_direction = [this] { reset_active_direction(); };
}

// Null when no previews are bound or no handle exists, so callers test it before each use.
DirectionGizmo* ExtractTool::direction_gizmo() {
    ModePreviews* previews = this->previews();
    return previews ? previews->interlocking().direction_gizmo() : nullptr;
}

void ExtractTool::reset_active_direction() {
    ModePreviews* previews = this->previews();
    if (!previews || !state_.interlock_preview_active) return;
    InterlockingPreview& preview = previews->interlocking();
    const std::optional<ActiveLoop> active = preview.active_loop_context();
    if (!active) return;
    extract::LoopParams* entry = extract::loop_params_for(state_.loop_params, active->pts);
    // A loop that has no direction of its own leaves here, before push_history, so a reset that
    // changes nothing adds no history entry.
    if (!entry || !entry->direction) return;
    // Both parts of the direction are cleared together, and before the history push and the
    // rebuild, so that those two work from the loop without its override.
    entry->direction.reset();
    entry->direction_u.reset();
    preview.push_history();
    preview.rebuild();
}

ExtractTool::~ExtractTool() {
    // A rebuild still running ends before the window that owns it.
    if (rebuild_worker_) rebuild_worker_->supersede();
}

// The guards run before anything is built, and any refusal leaves session_ null, so active() stays
// false. Calling it on an open tool answers true and keeps the running session as it is.
bool ExtractTool::open() {
    if (session_) return true;
    if (!services_.body_sewn()) return false;
    // A refusal to close another tool stops the opening, but an exception is only logged and the
    // opening goes on. The Workzone check further down is stricter: there an exception also
    // refuses.
    try {
        if (!services_.close_other_tools(services::ToolId::Extract)) return false;
    } catch (const std::exception& e) {
        logger().debug("Closing the other tools: ", e.what());
    }
    std::optional<std::filesystem::path> body = services_.current_file();
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be checked counts as missing and
    // gives the same warning.
    if (!body || !std::filesystem::exists(*body, ec)) {
        QMessageBox::warning(services_.window_widget(), title(),
                             text("No STL file loaded. Please load a file before starting SmartSelect."));
        return false;
    }
    if (!services_.confirm_edit_of_shelled_model()) return false;
    try {
        if (!services_.workzone_ready()) return false;
    } catch (const std::exception& e) {
        logger().error("Workzone check failed: ", e.what());
        return false;
    }
    // The Workzone guard may have moved the body.
    if (const auto now = services_.current_file()) body = *now;

    QProgressDialog progress(services_.window_widget());
    progress.setWindowTitle(title());
    progress.setWindowModality(Qt::WindowModal);
    // The ingest runs on this thread with no way to stop it halfway, so the dialog offers no
    // Cancel button.
    progress.setCancelButton(nullptr);
    // Qt otherwise waits a few seconds before it shows a progress dialog; zero drops that delay.
    progress.setMinimumDuration(0);
    progress.setRange(0, 100);
    const auto step = [&progress](int value, const char* label) {
        progress.setValue(value);
        progress.setLabelText(widgets::translated("extract progress", label));
        // Lets the dialog repaint while this thread is busy. User input is held back so that a
        // click or a key cannot re-enter the tool while session_ is still null.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    step(0, "Loading mesh...");
    progress.show();
    auto selector = std::make_shared<smart_select::SmartSelector>();
    // Failures are collected here instead of being reported on the spot, so that the message box
    // appears only after the wait cursor is restored and the progress dialog closed.
    QString error;
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Restores the cursor when the block ends, by an exception as well; override cursors stack
        // in Qt, so each set needs its own restore.
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        try {
            step(2, "Reading geometry...");
            vtkSmartPointer<vtkPolyData> shown;
            // The sources are tried in order: the body in world coordinates, then the window's
            // polydata if it has cells, and the file on disk last.
            shown = services_.body_world_polydata();
            vtkPolyData* body_polydata = services_.body_polydata();
            if (!shown && body_polydata && body_polydata->GetNumberOfCells() > 0) shown = body_polydata;
            if (!shown) shown = io::read_piece_polydata(*body);
            step(4, "Building selection engine...");
            // The body's paint provenance; a sidecar that does not read means none.
            std::optional<std::vector<std::int32_t>> src_tri;
            // Has its own try so that an unreadable sidecar does not fail the whole opening:
            // src_tri stays empty and ingest_mesh receives a null pointer. The cell count passed
            // in is that of the mesh about to be ingested.
            try {
                src_tri = io::load_sidecar(*body, static_cast<std::size_t>(shown->GetNumberOfCells()));
            } catch (const std::exception& e) {
                logger().debug("Paint provenance not read: ", e.what());
            }
            selector->ingest_mesh(shown, src_tri ? &*src_tri : nullptr, [&](int percent, int phase) {
                progress.setValue(percent);
                progress.setLabelText(widgets::translated(smart_select::INGEST_PROGRESS_CONTEXT,
                                                          smart_select::INGEST_PROGRESS_TEXT, {{"step", std::to_string(phase)}}));
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            });
            // The ingest can return normally and still have no usable topology, so the flag is
            // checked and turned into an error that takes the same path as an exception.
            if (!selector->_topology_ready) error = text("the selection engine could not be built for this body (see log)");
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        step(100, "Ready.");
    }
    progress.close();
    if (!error.isEmpty()) {
        logger().error("SmartSelect start failed: ", error.toStdString());
        QMessageBox::critical(services_.window_widget(), title(),
                              widgets::translated("extract", "Failed to initialize SmartSelect: {error}", {{"error", error.toStdString()}}));
        return false;
    }
    // Only schedules the notice; it is shown once control is back in the event loop, when the
    // session and panel below exist.
    if (selector->_n_flipped_faces > 0) notify_flipped(*selector);
    source_path_ = body;
    engine_failed_ = false;
    smart_select::SessionHooks hooks;
    hooks.update_run_btn = [this] { update_run_btn(); };
    // A click on the direction gizmo turns it; it never selects.
    hooks.owns_click = [this] {
        const DirectionGizmo* gizmo = direction_gizmo();
        return gizmo && gizmo->owns_click();
    };
    hooks.pointer_busy = [this] {
        const DirectionGizmo* gizmo = direction_gizmo();
        return gizmo && gizmo->moving();
    };
    // Created only once the selector is ready, because a non-null session_ is what active(), the
    // shortcuts and the click handler take as an open tool.
    session_ = new smart_select::SmartSelectSession(services_, selector, hooks);
    // A new recorded selection change means the undone extractions cannot come back.
    session_->set_drop_extract_redo([this] { stacks_.drop_redo(); });
    // Seeds the new session from the values kept in state_. pull_from_session copies in the other
    // direction, and must not run before this or the session's initial values would replace the
    // kept ones.
    session_->smart_prop_pct = state_.smart_prop_pct;
    session_->fill_holes_only = state_.fill_holes_only;
    session_->smooth_step_mm = state_.smooth_step_mm;
    session_->fill_mode = state_.fill_mode;
    // The stored value is in tenths of a degree: 25 gives a tolerance of 2.5. on_rebuilt applies
    // the same conversion to each new selector.
    selector->flat_tol_deg = state_.smart_prop_pct / 10.0;
    // Needs session_ to be set already, since it returns at once without one.
    connect_vtk_events();
    install_close_guard();
    build_panel();
    add_menu_entries();
    // A gloss changed in the General Parameters shows at once.
    gloss_connection_ = services_.watch_general_parameters(this, [this] {
        if (session_) smart_select::apply_selection_gloss(*session_);
    });
    session_->refresh_visuals();
    logger().info("SmartSelect session started on ", body->string());
    return true;
}

void ExtractTool::notify_flipped(const smart_select::SmartSelector& selector) {
    // The count is copied now because the timer fires after this call, when the selector reference
    // may no longer be valid.
    const std::int64_t count = selector._n_flipped_faces;
    // After the session is fully set up.
    QTimer::singleShot(0, this, [this, count] {
        if (ops_.notify_flipped) ops_.notify_flipped(count);
    });
}

void ExtractTool::install_close_guard() {
    // The flag keeps install and remove paired: close() takes the filter off only when it was put
    // on here.
    if (close_guard_) return;
    QWidget* window = services_.window_widget();
    if (!window) return;
    window->installEventFilter(this);
    close_guard_ = true;
}

bool ExtractTool::eventFilter(QObject* watched, QEvent* event) {
    // The window's close drops the session without a question; the event goes on. The window is
    // the tool's parent (its services are gone while it is destroyed).
    if (event->type() == QEvent::Close && watched == parent() && session_) {
        try {
            close();
        } catch (const std::exception& e) {
            logger().debug("Closing Extract with the window: ", e.what());
        }
    }
    return QObject::eventFilter(watched, event);
}

void ExtractTool::add_menu_entries() {
    QMenu* menu = services_.view_context_menu();
    if (!menu) return;
    // The separator is tracked like the two actions, otherwise each opening of the tool would
    // leave one more line in the menu.
    menu_entries_.push_back(menu->addSeparator());
    QAction* save = menu->addAction(text("Save Selection"));
    save->setObjectName(QStringLiteral("extract_save_selection_action"));
    connect(save, &QAction::triggered, this, [this] {
        if (session_) smart_select::save_selection(*session_);
    });
    QAction* load = menu->addAction(text("Load Selection"));
    load->setObjectName(QStringLiteral("extract_load_selection_action"));
    connect(load, &QAction::triggered, this, [this] {
        if (session_) smart_select::load_selection_dialog(*session_);
    });
    menu_entries_.push_back(save);
    menu_entries_.push_back(load);
}

void ExtractTool::remove_menu_entries() {
    for (QPointer<QAction>& entry : menu_entries_)
        if (entry) {
            // QMenu::addAction makes the menu the action's parent, so the menu is found from the
            // entry itself and not asked from the services again. An entry already deleted with
            // its menu reads as null and is skipped.
            if (auto* menu = qobject_cast<QMenu*>(entry->parent())) menu->removeAction(entry);
            entry->deleteLater();
        }
    menu_entries_.clear();
}

// Asks only if there is a selection or an extraction to lose. Undoable extractions take precedence
// in the wording, which then mentions the selection too. No is the default button, so pressing
// Enter stays in the tool.
bool ExtractTool::confirm_leave() {
    const smart_select::SmartSelector* s = session_ ? session_->_selector() : nullptr;
    const bool selection = s && !s->_sel.empty();
    const bool undoable = ops_.has_undoable && ops_.has_undoable();
    if (!selection && !undoable) return true;
    const QString question =
        undoable ? text("Once you leave, the extractions made in this session can no longer be undone (CTRL+Z). The "
                        "current selection and its undo history will be lost too.\nExit SmartSelect?")
                 : text("The current selection will be lost, and the selection undo history (CTRL+Z / CTRL+Y) will be "
                        "cleared.\nExit SmartSelect?");
    return QMessageBox::question(services_.window_widget(), title(), question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// The toolbar action has changed its check mark by the time this runs, so an opening that fails or
// a leave that is declined must set it back.
void ExtractTool::toggle(bool active) {
    if (active) {
        if (!open()) sync_action_checked(false);
        return;
    }
    if (!session_) return;
    if (!confirm_leave()) {
        sync_action_checked(true);
        return;
    }
    close();
}

void ExtractTool::sync_action_checked(bool checked) { services_.set_tool_action_checked(services::ToolId::Extract, checked); }

void ExtractTool::close_tool() {
    close();
    // close() returns early when no session runs and then does not touch the action, so it is
    // unchecked here for that case too.
    sync_action_checked(false);
}

void ExtractTool::close() {
    if (!session_) return;
    // Each risky step is wrapped on its own: an exception in one is logged and the following steps
    // still run, so the session is deleted in the end.
    const auto guarded = [](const char* what, const auto& step) {
        try {
            step();
        } catch (const std::exception& e) {
            logger().error("Closing Extract, ", what, ": ", e.what());
        }
    };
    // Brushes and previews are left first, while the session, the panel and the 3D view they work
    // on still exist.
    guarded("brushes", [this] {
        session_->exit_paint_mode();
        session_->exit_sphere_mode();
    });
    guarded("previews", [this] {
        if (ops_.exit_previews) ops_.exit_previews();
    });
    guarded("undo purge", [this] {
        if (ops_.purge) ops_.purge();
    });
    // A history still waiting belongs to this session's body; kept, it would be put into the next
    // session by its first rebuild.
    pending_restore_.reset();
    // A running rebuild is left to end by itself; its result is no longer wanted.
    if (rebuild_worker_) rebuild_worker_->supersede();
    // With the pointer cleared, a late ready or failed signal no longer matches and is dropped by
    // on_rebuilt or on_rebuild_failed.
    rebuild_worker_ = nullptr;
    guarded("events", [this] { disconnect_vtk_events(); });
    remove_menu_entries();
    disconnect(gloss_connection_);
    // Must come before the delete below, as it works through the session.
    guarded("display", [this] { smart_select::clear_selection_visuals(*session_); });
    take_down_panel();
    if (close_guard_) {
        if (QWidget* window = services_.window_widget()) window->removeEventFilter(this);
        close_guard_ = false;
    }
    // The session's end asks a running scan to stop and waits for the step under way.
    delete session_.data();
    session_ = nullptr;
    source_path_.reset();
    engine_failed_ = false;
    state_.reset_for_session_end();
    sync_action_checked(false);
    logger().info("SmartSelect session closed");
}

void ExtractTool::connect_vtk_events() {
    view::Plotter* plt = services_.plotter();
    if (!plt || !session_) return;
    if (vtkRenderWindowInteractor* iren = plt->interactor()) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // The lambda needs the command to set its abort flag, but the command stores the lambda. A
        // raw pointer avoids a reference cycle that would keep both alive for good; the interactor
        // holds the command while it is observed.
        vtkCommand* raw = command;
        command->set_function([this, raw](vtkObject*, unsigned long) {
            if (!session_) return;
            const DirectionGizmo* gizmo = direction_gizmo();
            // Returns without setting the abort flag, so the press still reaches the observers
            // that come after this one.
            if (gizmo && gizmo->owns_click()) return;
            // The engine is being replaced: a click would select on the old body.
            if (rebuilding()) {
                session_->set_status(text("Building engine…"));
                return;
            }
            // A click that selects moves no camera.
            if (session_->on_left_click()) raw->SetAbortFlag(1);
        });
        // Before the camera style, so that a brush press can take the drag from it.
        click_observer_ = iren->AddObserver(vtkCommand::LeftButtonPressEvent, command, 1.0f);
    }
    // Each shortcut is recorded so that disconnect_vtk_events can remove it. They are added even
    // when the view has no interactor.
    const auto add = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, services_.window_widget());
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        shortcuts_.push_back(shortcut);
        return shortcut;
    };
    // The selection's own undo first; once it has nothing left, the last extraction.
    const auto undo = [this] {
        if (!session_) return;
        // With entries on the selection's stack, the second test is skipped and the session undoes
        // one. With an empty stack the last extraction is tried, and only if that answers false
        // does the key reach the session after all.
        if (!session_->undo_stacks().undo_stack().empty() || !undo_last_extraction())
            session_->handle_smart_action("undo");
    };
    const auto redo = [this] {
        if (!session_) return;
        if (!session_->undo_stacks().redo_stack().empty() || !redo_last_extraction())
            session_->handle_smart_action("redo");
    };
    add(QKeySequence::Undo, undo);
    add(QKeySequence::Redo, redo);
    const QKeySequence ctrl_y(Qt::CTRL | Qt::Key_Y);
    // Where the platform's Redo already includes Ctrl+Y, a second shortcut on the same keys would
    // be ambiguous, and Qt then does not emit activated for it.
    if (!QKeySequence::keyBindings(QKeySequence::Redo).contains(ctrl_y)) add(ctrl_y, redo);
    add(QKeySequence(Qt::CTRL | Qt::Key_S), [this] {
        if (session_) smart_select::save_selection(*session_);
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_L), [this] {
        if (session_) smart_select::load_selection_dialog(*session_);
    });
    // The dump of the selection and the rest of the body, for replaying a case elsewhere.
    add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] {
        if (session_) smart_select::_save_selection_debug(*session_);
    });
    // Connecting also empties the selection's undo and redo, so calling this on a session in use
    // loses its history.
    session_->undo_stacks().clear_stacks();
}

void ExtractTool::disconnect_vtk_events() {
    view::Plotter* plt = services_.plotter();
    if (plt && click_observer_)
        if (vtkRenderWindowInteractor* iren = plt->interactor()) iren->RemoveObserver(click_observer_);
    // VTK observer tags start at 1, so zero means that nothing is registered.
    click_observer_ = 0;
    for (QPointer<QShortcut>& shortcut : shortcuts_)
        if (shortcut) {
            // deleteLater waits for the event loop, so the shortcut is disabled at once; until
            // then it would still fire, or clash with a new one on the same keys.
            shortcut->setEnabled(false);
            shortcut->deleteLater();
        }
    shortcuts_.clear();
    if (session_ && session_->scan_running()) {
        session_->autotune_worker()->requestInterruption();
        // The wait is bounded to half a second so that a long scan step does not freeze the window
        // here.
        session_->autotune_worker()->wait(500);
    }
}

// ---- engine rebuild ----

SelectorRebuildWorker* ExtractTool::rebuild_worker() const { return rebuild_worker_.data(); }

// The engine in place stays in the session while the worker runs; clicks, Extract and
// whole-extraction undo are held off through rebuilding() meanwhile.
void ExtractTool::start_selector_rebuild(const std::filesystem::path& body, vtkSmartPointer<vtkPolyData> mesh) {
    if (rebuild_worker_) rebuild_worker_->supersede();
    auto* worker = new SelectorRebuildWorker(body, services_.window_widget(), rebuild_builder_, std::move(mesh));
    // Set before launch, because both result handlers accept only the worker stored here.
    rebuild_worker_ = worker;
    connect(worker, &SelectorRebuildWorker::ready, this, [this, worker] { on_rebuilt(worker); });
    connect(worker, &SelectorRebuildWorker::failed, this,
            [this, worker](const QString& error) { on_rebuild_failed(worker, error); });
    worker->launch();
    if (session_) session_->set_status(text("Building engine…"));
    // Runs after rebuild_worker_ is set, so that the panel's rule sees the rebuild as under way.
    update_run_btn();
}

void ExtractTool::on_rebuilt(SelectorRebuildWorker* worker) {
    if (worker != rebuild_worker_) return;  // superseded
    // Cleared before the updates below, which would otherwise still find rebuilding() true.
    rebuild_worker_ = nullptr;
    if (!session_) return;
    std::shared_ptr<smart_select::SmartSelector> selector = worker->selector();
    if (!selector) return;
    // A newly built selector does not know the user's propagation limit, so it is applied again
    // before the session takes it.
    selector->flat_tol_deg = state_.smart_prop_pct / 10.0;
    source_path_ = worker->path();
    engine_failed_ = false;
    // The new engine goes in before the history is restored, since the saved selection belongs to
    // the body this engine was built on.
    session_->set_selector(selector);
    if (pending_restore_) {
        std::optional<extract::SelectionHistory> history = std::move(pending_restore_);
        // A moved-from optional still counts as holding a value, so without this reset
        // pending_restore_ would look as if it were still waiting.
        pending_restore_.reset();
        try {
            if (restore_selection_history(session_.data(), history)) session_->refresh_visuals();
        } catch (const std::exception& e) {
            logger().error("Selection not restored after the rebuild: ", e.what());
        }
    }
    if (selector->_n_flipped_faces > 0) notify_flipped(*selector);
    session_->set_status(QString());
    session_->update_sel_info();
    update_run_btn();
    emit engine_replaced();
}

void ExtractTool::on_rebuild_failed(SelectorRebuildWorker* worker, const QString& error) {
    if (worker != rebuild_worker_) return;
    rebuild_worker_ = nullptr;
    logger().error("Selection engine rebuild failed: ", error.toStdString());
    if (!session_) return;
    // The engine left in place is the previous body's: no extraction on it.
    engine_failed_ = true;
    session_->set_status(text("Engine error — restart Extract"));
    update_run_btn();
}

// ---- extraction ----

bool ExtractTool::extract_ready() {
    if (rebuilding()) {
        services_.show_status(text("The engine is still building, try again in a moment."), 5000);
        return false;
    }
    // Tested after the rebuild check: while a new rebuild runs it may still clear this flag, so
    // the message to wait is the one that applies.
    if (engine_failed_) {
        services_.show_status(text("The selection engine does not match the body (its rebuild failed): restart Extract."),
                              8000);
        return false;
    }
    return true;
}

void ExtractTool::run_extract() {
    if (!session_ || !extract_ready()) return;
    if (ops_.run_pipeline) ops_.run_pipeline();
}

// Unlike extract_ready, a failed rebuild does not refuse here: going back to another body starts a
// new rebuild, and its success clears engine_failed_. An active preview does refuse.
bool ExtractTool::extract_undo_ready() {
    if (rebuilding()) {
        services_.show_status(text("The engine is still building, try again in a moment."), 5000);
        return false;
    }
    if (state_.any_preview_active()) {
        services_.show_status(text("Release the Preview button first."), 5000);
        return false;
    }
    return true;
}

// The answer says whether the key was taken, not whether an extraction was undone. False hands the
// key back to the selection's own undo.
bool ExtractTool::undo_last_extraction() {
    if (!ops_.has_undoable || !ops_.has_undoable() || !ops_.undo) return false;
    // The status bar has already said why, so the key counts as taken.
    if (!extract_undo_ready()) return true;
    std::optional<ExtractOperations::Step> step = ops_.undo();
    if (!step) return false;  // the undo said why
    // Stored before the reload, because the rebuild that the reload starts is what consumes it in
    // on_rebuilt.
    pending_restore_ = std::move(step->history);
    if (ops_.reload_body && !ops_.reload_body(step->body)) {
        // The body was not reloaded, so the history is dropped; otherwise a later rebuild would
        // put it on a body it does not belong to.
        pending_restore_.reset();
        return true;
    }
    services_.show_status(
        text("Extraction undone: the previous body is back, the selection returns once the engine is ready."), 5000);
    return true;
}

bool ExtractTool::redo_last_extraction() {
    if (!ops_.has_redoable || !ops_.has_redoable() || !ops_.redo) return false;
    if (!extract_undo_ready()) return true;
    std::optional<ExtractOperations::Step> step = ops_.redo();
    if (!step) return false;
    // A redo brings back no selection. A history left by an earlier undo is discarded, so that the
    // coming rebuild does not apply it to the redone body.
    pending_restore_.reset();
    if (ops_.reload_body && !ops_.reload_body(step->body)) return true;
    services_.show_status(text("Extraction redone."), 5000);
    return true;
}

void ExtractTool::update_run_btn() {
    // The session's values are copied into state_ first, so that the panel works out its buttons
    // from current ones.
    pull_from_session();
    if (panel_) panel_->update_run_btn();
}

void ExtractTool::pull_from_session() {
    if (!session_) return;
    state_.smooth_border = session_->smooth_border;
    state_.clean_active = session_->clean_active;
    state_.smart_prop_pct = session_->smart_prop_pct;
}

// ---- panel ----

void ExtractTool::build_panel() {
    // Any earlier panel is removed first, so two are never shown for the same tool.
    take_down_panel();
    panel_ = ExtractPanel::show_in_options_pane(*this);
}

void ExtractTool::take_down_panel() {
    if (panel_) panel_->take_down();
    panel_ = nullptr;
    state_.clean_active = false;
}

void ExtractTool::attach_sidebar_panel(QWidget* sidebar) {
    if (!sidebar) return;
    auto* panel = new ExtractSidebarPanel(sidebar);
    // Hidden explicitly before it joins the layout, so it takes no space in the sidebar.
    panel->hide();
    if (QLayout* layout = sidebar->layout()) layout->addWidget(panel);
    // Stored as a QObject pointer, so a reader must ask the property for that type and cast the
    // result.
    sidebar->setProperty("extract_panel", QVariant::fromValue<QObject*>(panel));
    connect(panel, &ExtractSidebarPanel::smart_action_requested, this, [this](const QString& action) {
        // The session is looked up at each click, as the panel outlives sessions; with the tool
        // closed the click does nothing.
        if (auto* running = session()) running->handle_smart_action(action.toStdString());
    });
    connect(panel, &ExtractSidebarPanel::extract_requested, this, [this] { run_extract(); });
}

ExtractTool* install_extract_tool(services::WindowServices& services) {
    auto* tool = new ExtractTool(services);
    // Done after construction because the binding takes the finished tool. The window owns the
    // returned pointer, so the caller must not delete it.
    bind_mode_previews(*tool);
    return tool;
}

}  // namespace morcela::extract_ui
