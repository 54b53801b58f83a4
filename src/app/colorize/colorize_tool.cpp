/*
 * Opens, keeps and closes a colouring session on the displayed body. start() shuts out a second
 * start, and start_session() closes the other tools, checks the body, has ColorizeStartJob make
 * the data, and only then connects events and shows the panel. Face colours live in one table
 * beside a copy of its starting state; the difference between them, or pending brush strokes,
 * makes the closing paths ask. stop() takes the session apart and ends in drop_session_state(),
 * which a failed start uses too. Several steps turn the event loop, so flags guard against being
 * entered twice.
 */
#include "colorize/colorize_tool.hpp"

#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_start_job.hpp"
#include "colorize/preview_colour_job.hpp"
#include "core/log.hpp"
#include "io/body_files.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "services/window_services.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>

#include <vtkActor.h>
#include <vtkCommand.h>
#include <vtkPolyData.h>
#include <vtkRenderWindowInteractor.h>

namespace morcela::colorize_ui {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_tool"); }

// A body another thread may read while the window goes on (and replaces the displayed one's
// points when it is sewn): the same points and triangles, held by a polydata of its own.
vtkSmartPointer<vtkPolyData> shallow_copy(vtkPolyData* shown) {
    // Null stays null, which ColorizeStartJob takes as the order to read the body from its file.
    if (!shown) return nullptr;
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    copy->ShallowCopy(shown);
    return copy;
}

QString title() { return widgets::translated("colorize", "Colorize"); }

void message(QWidget* parent, QMessageBox::Icon icon, const QString& text, const char* name) {
    QMessageBox box(icon, title(), text, QMessageBox::Ok, parent);
    box.setObjectName(QString::fromLatin1(name));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// A window-modal progress box without a cancel button, shown at once.
class StartProgress {
public:
    explicit StartProgress(QWidget* parent) : box_(parent) {
        box_.setObjectName(QStringLiteral("colorize_start_progress"));
        box_.setWindowTitle(title());
        box_.setWindowModality(Qt::WindowModal);
        box_.setCancelButton(nullptr);
        box_.setMinimumDuration(0);
        // The start's steps are numbered 0 to 3. With closing and resetting switched off below,
        // reaching 3 does not make the box vanish; that is left to close().
        box_.setRange(0, 3);
        box_.setAutoClose(false);
        box_.setAutoReset(false);
    }
    void step(int value, const char* label) {
        box_.setLabelText(widgets::translated("colorize progress", label));
        box_.setValue(value);
        // Step 0 has to come first, as it shows the box. The events are then processed so that the
        // label is drawn before the next piece of work holds the thread.
        if (value == 0) box_.show();
        QCoreApplication::processEvents();
    }
    void close() { box_.close(); }

private:
    QProgressDialog box_;
};

}  // namespace

// The window widget becomes the Qt parent and so owns the tool. The services are kept by reference
// and must outlive it.
ColorizeTool::ColorizeTool(services::WindowServices& services)
    : QObject(services.window_widget()), services_(services) {
    setObjectName(QStringLiteral("colorize_tool"));
}

ColorizeTool::~ColorizeTool() {
    // A colour job reads nothing of the tool, but ends before the program goes on to close.
    if (colour_job_) {
        colour_job_->wait();
        delete colour_job_.data();
    }
}

// One radius for the whole program run: it outlives sessions and the tool itself. Callers get a
// reference and can change it in place.
double& ColorizeTool::brush_radius() {
    static double radius = RADIUS_DEFAULT;
    return radius;
}

// The action is checked or unchecked by the click before the outcome is known, so both branches
// correct it. A failed start unchecks it; a user who chooses to keep the painting leaves the
// session active, and the action is checked again.
void ColorizeTool::toggle(bool on) {
    if (on) {
        if (!start()) sync_action_checked(false);
    } else {
        // Unchecked by the user: the same question as leaving for another tool.
        stop_or_ask();
        sync_action_checked(active());
    }
}

void ColorizeTool::sync_action_checked(bool checked) {
    services_.set_tool_action_checked(services::ToolId::Colorize, checked);
}

// Reports true while another start is still running, because the first one turns the event loop
// and a second click can arrive meanwhile. toggle() then leaves the action checked.
bool ColorizeTool::start() {
    if (active() || starting_) return true;
    starting_ = true;
    // Clears the flag on every way out, a throw included. If it stayed set, each later start()
    // would return true without opening anything.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{starting_};
    return start_session();
}

// Compares colours by value, not by whether something was done: a face painted red and then undone
// gives equal tables and no question. Tables that are empty or differ in size cannot be compared
// and count as unchanged.
bool ColorizeTool::has_unsaved_changes() const {
    if (brush_ && brush_->has_strokes()) return true;
    if (face_rgb_.empty() || face_rgb_.size() != face_rgb0_.size()) return false;
    return face_rgb_ != face_rgb0_;
}

// Builds the engine that the start left out for a body with a paint table. The first success is
// kept in selector_ and returned by later calls. A null result means that there is no session,
// that a build is already running, or that this one failed; after a failure the next call tries
// again.
std::shared_ptr<smart_select::SmartSelector> ColorizeTool::lazy_build_selector() {
    if (selector_) return selector_;
    // The build below turns the event loop, so a second request can come in before it ends. It
    // gets null instead of starting another job.
    if (building_ || !active() || source_path_.empty()) return nullptr;
    building_ = true;
    QProgressDialog box(services_.window_widget());
    box.setObjectName(QStringLiteral("colorize_build_progress"));
    box.setWindowTitle(title());
    box.setLabelText(widgets::translated("colorize progress", "Building selection engine\u2026"));
    box.setWindowModality(Qt::WindowModal);
    box.setCancelButton(nullptr);
    // An empty range makes the bar show activity without a percentage, since this build reports no
    // steps.
    box.setRange(0, 0);
    box.setMinimumDuration(0);
    box.show();
    std::shared_ptr<smart_select::SmartSelector> built;
    ColorizeStartJob::Input input;
    input.shown = shallow_copy(services_.body_polydata());
    input.body = source_path_;
    input.project_dir = services_.project_dir();
    input.engine = ColorizeStartJob::Engine::only;
    ColorizeStartJob::Output out = ColorizeStartJob::run_beside(std::move(input), this, {});
    if (out.error.empty() && out.selector) {
        built = out.selector;
        selector_ = built;
        // The session was created with a null engine in this case and has to be given the new one.
        if (session_) session_->set_selector(selector_);
    } else {
        logger().error("Deferred selection engine failed: ", out.error);
    }
    building_ = false;
    box.close();
    return built;
}

// Returns true only with a complete session. Checks that can refuse come first, while nothing has
// been set yet; from the job on, a failure goes through the catch block, which empties the state
// again.
bool ColorizeTool::start_session() {
    if (active()) return true;
    bool others_closed = true;
    widgets::guarded_debug(logger(), "Closing the other tools", [&] { others_closed = services_.close_other_tools(services::ToolId::Colorize); });
    if (!others_closed) return false;
    std::optional<fs::path> body = services_.current_file();
    // With an error code, exists() does not throw; a path that cannot be examined is reported like
    // a missing file.
    std::error_code ec;
    if (!body || body->empty() || !fs::exists(*body, ec)) {
        message(services_.window_widget(), QMessageBox::Warning,
                widgets::translated("colorize", "No file loaded. Please load a model before starting Colorize."),
                "colorize_no_file");
        return false;
    }
    try {
        if (!services_.workzone_ready()) return false;
    } catch (const std::exception& e) {
        logger().error("Project guard failed: ", e.what());
        return false;
    }
    // The path is read again because workzone_ready() may have changed which file is current. An
    // empty answer keeps the first one.
    if (const auto moved = services_.current_file(); moved && !moved->empty()) body = moved;

    StartProgress progress(services_.window_widget());
    try {
        progress.step(0, "Loading mesh\u2026");
        progress.step(1, "Reading geometry\u2026");
        source_path_ = *body;
        base_mesh_ = services_.body_actor();
        // The soup, the colours, the preview and the engine are made on the start's own thread.
        ColorizeStartJob::Input input;
        // Without a displayed actor the input stays null and the job reads the file.
        if (base_mesh_) input.shown = shallow_copy(services_.body_polydata());
        input.body = *body;
        input.project_dir = services_.project_dir();
        ColorizeStartJob::Output out = ColorizeStartJob::run_beside(
            std::move(input), this, [&progress](int value, const char* label) { progress.step(value, label); });
        // Turns the job's error text back into an exception, so both kinds of failure share the
        // clean-up below.
        if (!out.error.empty()) throw std::runtime_error(out.error);
        table_palette_ = out.palette;
        // May be null: the job skips the engine when it found a palette, and lazy_build_selector()
        // makes it on demand.
        selector_ = out.selector;
        open_ = true;
        current_rgb_ = table_palette_ && !table_palette_->empty() ? table_palette_->front() : DEFAULT_RGB;
        soup_ = std::move(out.soup);
        face_rgb_ = std::move(out.face_rgb);
        // The state that has_unsaved_changes() compares against. It must be copied before any
        // stroke can change the table.
        face_rgb0_ = face_rgb_;
        // Nothing changed yet: the first stroke's filament guard needs no pass over the table.
        changed_colours_ = std::set<Rgb8>{};
        shared_table_.reset();
        preview_mesh_ = out.preview;
        undo_.clear();
        redo_.clear();
        smart_select::SessionHooks hooks;
        // The hooks look session_ up at each call; it is assigned only once the constructor below
        // has returned.
        hooks.refresh_visuals = [this] {
            refresh_selection_highlight();
            if (session_) session_->update_run_btn();
        };
        hooks.clear_visuals = [this] { clear_selection_highlight(); };
        hooks.update_run_btn = [this] {
            if (refs_.apply_btn) refs_.apply_btn->setEnabled(selector_ && !selector_->_sel.empty());
        };
        hooks.build_selector = [this] { return lazy_build_selector(); };
        // Only the preview can be picked, so a click on another object selects no faces.
        hooks.accepts_pick = [this](vtkProp* prop) { return preview_actor_ && prop == preview_actor_.Get(); };
        session_ = new smart_select::SmartSelectSession(services_, selector_, std::move(hooks));
        progress.step(3, "Ready.");
    } catch (const std::exception& e) {
        progress.close();
        logger().error("Colorize start failed: ", e.what());
        // Nothing of the failed start stays: the tool is closed as it was.
        drop_session_state();
        message(services_.window_widget(), QMessageBox::Critical,
                widgets::translated("colorize", "Failed to initialize Colorize: {error}", {{"error", std::string(e.what())}}),
                "colorize_start_failed");
        return false;
    }
    progress.close();

    // Display: over the fine paint when it is there and complete, else the classic preview.
    fine_mode_ = false;
    widgets::guarded_debug(logger(), "Triangles preview off", [&] { services_.set_triangles_preview(false, true); });
    // Fine mode needs a finished fine display; one still being built is dropped in favour of the
    // classic preview.
    fine_mode_ = services_.paint_display_actor() && !services_.fine_paint_busy();
    if (!fine_mode_) widgets::guarded_debug(logger(), "Dropping the fine display", [&] { services_.show_fine_paint(false); });
    // Hidden so that the original body is not drawn in the same place as the preview; stop() makes
    // it visible again.
    if (base_mesh_) base_mesh_->SetVisibility(false);
    logger().info("Colorize display mode: ", fine_mode_ ? "fine" : "classic");
    refresh_preview();

    connect_events();
    smooth_ = false;
    show_options_panel();
    set_current_color(current_rgb_);
    widgets::guarded_debug(logger(), "Entering brush mode", [&] {
        if (brush_allowed()) get_brush().enter();
    });
    logger().info("Colorize started on ", source_path_.string());
    // Sent last, when panel, events and brush are in place for whoever listens.
    emit session_changed(true);
    return true;
}

// Brings the members back to the closed state, after a session as well as after a start that broke
// off halfway. The session object goes first, as it works with the engine that is handed away
// next.
void ColorizeTool::drop_session_state() {
    if (session_) {
        delete session_.data();
        session_ = nullptr;
    }
    // The engine, the soup, the tables and the undo steps of a big body are freed off the GUI
    // thread.
    struct Held {
        std::shared_ptr<smart_select::SmartSelector> selector;
        std::optional<colorize::SoupView> soup;
        std::vector<Rgb8> table, start;
        std::vector<ColourUndoEntry> undo, redo;
        std::vector<smart_select::FaceId> spare;
        std::shared_ptr<const std::vector<Rgb8>> shared_table;
    };
    // Moving takes the big buffers over without copying them, so little is left to free here.
    workers::release_beside(Held{std::move(selector_), std::move(soup_), std::move(face_rgb_), std::move(face_rgb0_),
                                 std::move(undo_), std::move(redo_), std::move(spare_selection_),
                                 std::move(shared_table_)});
    selector_.reset();
    open_ = false;
    base_mesh_ = nullptr;
    source_path_.clear();
    // Needed despite the move above: a moved-from optional still counts as filled, and save_impl()
    // tests it to see whether there is a soup.
    soup_.reset();
    preview_mesh_ = nullptr;
    face_rgb_.clear();
    face_rgb0_.clear();
    table_changed();
    ++colours_generation_;
    colours_wanted_ = false;
    current_rgb_ = DEFAULT_RGB;
    table_palette_.reset();
    fine_mode_ = false;
    building_ = false;
    preview_actor_ = nullptr;
    sel_actor_ = nullptr;
    highlight_in_preview_ = false;
    undo_.clear();
    redo_.clear();
}

// Asks nothing and discards unsaved painting. The modes are left, the brush is cleaned up and the
// events are disconnected while the session still exists, because those steps use it; dropping the
// state comes after them. A second call finds nothing open and returns.
void ColorizeTool::stop(bool restart_fine) {
    if (!active() && !session_) return;
    if (session_) {
        session_->select_by_color = false;
        widgets::guarded_debug(logger(), "Leaving the face brush", [&] { session_->exit_paint_mode(); });
        widgets::guarded_debug(logger(), "Leaving the sphere brush", [&] { session_->exit_sphere_mode(); });
    }
    if (brush_) {
        widgets::guarded_debug(logger(), "Brush clean-up", [&] { brush_->cleanup(); });
        brush_.reset();
    }
    disconnect_events();
    clear_selection_highlight();
    if (view::Plotter* plt = services_.plotter()) {
        plt->remove_actor("colorize_preview", false);
        plt->remove_actor("colorize_selection", false);
    }
    // The plain body comes back only when no fine display stands in its place.
    if (base_mesh_ && !services_.paint_display_actor()) base_mesh_->SetVisibility(true);
    widgets::guarded_debug(logger(), "Render", [&] { services_.render(); });
    widgets::guarded_debug(logger(), "Hiding the Colorize panel", [&] { hide_options_panel(); });
    drop_session_state();
    // Passed as false by save_impl(), which loads another body right afterwards.
    if (restart_fine)
        widgets::guarded_error(logger(), "Restarting the fine paint display failed", [&] { services_.show_fine_paint(true); });
    emit session_changed(false);
}

// Closes without a question, so a caller that wants to spare unsaved painting has to ask
// can_close() first.
void ColorizeTool::close_tool() {
    stop();
    sync_action_checked(active());
}

// When the user picks Save, can_close() has already closed the session through save(); stop() then
// returns at once.
void ColorizeTool::stop_or_ask(bool restart_fine) {
    if (can_close()) stop(restart_fine);
}

// True means the session may go: nothing was changed, the user gave the painting up, or the Save
// succeeded. False keeps it open.
bool ColorizeTool::can_close() {
    if (!has_unsaved_changes()) return true;
    QMessageBox box(QMessageBox::Warning, title(),
                    widgets::translated("colorize", "Your painting has not been saved.\nSave it before leaving Colorize?"),
                    QMessageBox::NoButton, services_.window_widget());
    box.setObjectName(QStringLiteral("colorize_unsaved_question"));
    box.setTextFormat(Qt::PlainText);
    QPushButton* save_btn = box.addButton(widgets::translated("colorize", "Save"), QMessageBox::AcceptRole);
    box.addButton(widgets::translated("colorize", "Don't save"), QMessageBox::DestructiveRole);
    box.setDefaultButton(save_btn);
    box.exec();
    if (!box.clickedButton()) return false;  // closed without an answer: the painting stays open
    if (box.clickedButton() != save_btn) return true;
    save();
    // A Save that was refused or failed keeps the session and its painting open: closing it
    // now would lose what the user just asked to keep.
    if (!active()) return true;
    services_.show_status(widgets::translated("colorize", "Colorize stays open: the painting was not saved."), 8000);
    return false;
}

// Without a plotter neither the click observer nor the shortcuts are set up. disconnect_events()
// is the counterpart and has to run before the session is deleted.
void ColorizeTool::connect_events() {
    view::Plotter* plt = services_.plotter();
    if (!plt) return;
    widgets::guarded_debug(logger(), "Colorize click observer", [&] {
        if (vtkRenderWindowInteractor* iren = plt->interactor()) {
            auto command = vtkSmartPointer<view::FunctionCommand>::New();
            // The function holds a bare pointer to its own command. A smart pointer there would
            // make the command keep itself alive for good.
            vtkCommand* raw = command;
            command->set_function([this, raw](vtkObject*, unsigned long) {
                // A click that selects moves no camera.
                if (session_ && !brush_mode() && session_->on_left_click()) raw->SetAbortFlag(1);
            });
            // Priority 1.0 runs this ahead of observers at the default 0.0, so the abort flag can
            // keep the click from them. The returned number is needed to remove the observer.
            click_observer_ = iren->AddObserver(vtkCommand::LeftButtonPressEvent, command, 1.0f);
        }
    });
    if (session_) session_->undo_stacks().clear_stacks();
    // The shortcuts are children of the window, not of the tool, so they would outlast the session
    // if disconnect_events() did not delete them.
    const auto add = [this](const QList<QKeySequence>& keys, void (ColorizeTool::*slot)()) {
        auto* shortcut = new QShortcut(services_.window_widget());
        shortcut->setKeys(keys);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        return shortcut;
    };
    shortcut_undo_ = add(QKeySequence::keyBindings(QKeySequence::Undo), &ColorizeTool::undo);
    QList<QKeySequence> redo_keys = QKeySequence::keyBindings(QKeySequence::Redo);
    // Added only where the platform's own redo keys lack it, so that Ctrl+Y works everywhere and
    // is not registered twice.
    if (const QKeySequence ctrl_y(Qt::CTRL | Qt::Key_Y); !redo_keys.contains(ctrl_y)) redo_keys << ctrl_y;
    shortcut_redo_ = add(redo_keys, &ColorizeTool::redo);
}

void ColorizeTool::disconnect_events() {
    view::Plotter* plt = services_.plotter();
    if (plt && click_observer_)
        if (vtkRenderWindowInteractor* iren = plt->interactor()) iren->RemoveObserver(click_observer_);
    click_observer_ = 0;
    // Disabled at once because deleteLater() acts only when the event loop turns again, and a key
    // press could still arrive before that.
    for (QPointer<QShortcut>* s : {&shortcut_undo_, &shortcut_redo_}) {
        if (*s) {
            (*s)->setEnabled(false);
            (*s)->deleteLater();
        }
        *s = nullptr;
    }
    // Asks a running scan to stop and waits half a second at most, so that closing is not held up
    // for its full length.
    if (session_ && session_->scan_running()) {
        session_->autotune_worker()->requestInterruption();
        session_->autotune_worker()->wait(500);
    }
}

// The tool belongs to the window widget through its Qt parent; the caller must not delete it as
// its own.
ColorizeTool* install_colorize_tool(services::WindowServices& services) { return new ColorizeTool(services); }

}  // namespace morcela::colorize_ui
