/*
 * Sorts Qt events for the main window before the widgets see them, and turns key symbols from VTK
 * into window operations. Events enter through filter_main_window_event, which tries window
 * shortcuts, then the HUD, then passes events of the main and Explode views to view_event. What
 * must outlast one event, such as the right press record, the menu block deadline and the pending
 * key action, is kept on MainWindow and shared by the handlers. Work that should not run during
 * event delivery is posted by a timer with the window as context, so it is dropped if the window
 * goes first. install_event_handling needs the view widget and the plotter to exist already, since
 * it skips whichever is null.
 */
#include "ui/mw_ops_events.hpp"

#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "support/keymap.hpp"
#include "ui/hud_templates.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/mouse_route.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/scene_capture.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/event_utils.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <vtkCommand.h>
#include <vtkRenderWindowInteractor.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace morcela::ui {

using morcela::widgets::guarded_debug;

namespace fs = std::filesystem;
using modes::AppMode;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.mw_ops_events"); }

// Seconds on the steady clock, so press durations and block deadlines do not jump when the system
// time is set; the absolute value has no meaning.
double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The first token is 1, so it cannot equal the 0 of a default RightPress. The token ties a
// long-press timer to its own press: a timer left over from an earlier press finds another number
// and does nothing.
std::uint64_t next_token() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Walks up the parent chain starting with the object itself, so root counts as within root and a
// null object gives false. It takes a QObject because an application filter also receives events
// of objects that are not widgets.
bool is_within(const QObject* object, const QWidget* root) {
    for (const QObject* o = object; o; o = o->parent())
        if (o == root) return true;
    return false;
}

// Searched again on each call, so no pointer is kept to a view that may be rebuilt; null also when
// the Explode widget holds no VtkView.
QWidget* explode_render_widget(MainWindow& win) {
    if (!win.explode().explode_widget) return nullptr;
    auto* view = win.explode().explode_widget->findChild<view::VtkView*>();
    return view;
}

// Empty without a mode manager. An empty optional compares unequal to every AppMode, so callers
// can compare the result directly.
std::optional<AppMode> current_mode(MainWindow& win) {
    return win.mode_manager ? win.mode_manager->current_mode() : std::nullopt;
}

bool planes_shown_in_presplit(MainWindow& win) {
    return current_mode(win) == AppMode::PRESPLIT && win.presplit().planes_created && win.presplit().planes_visible;
}

// A position in the receiver mapped into the main view widget; unmapped when the receiver
// is not the view or one of its children (QWidget::mapTo needs an ancestor).
QPointF in_view(MainWindow& win, QObject* source, const QPointF& local) {
    auto* widget = qobject_cast<QWidget*>(source);
    if (!widget || widget == win.vtk_widget || !win.vtk_widget || !win.vtk_widget->isAncestorOf(widget)) return local;
    // toPoint rounds to whole pixels: in a child placed at (10, 20) of the view, a local (5.4,
    // 5.6) becomes (5, 6) and then (15, 26).
    return QPointF(widget->mapTo(win.vtk_widget, local.toPoint()));
}

// The pointer form of any_cast gives null for an empty record instead of throwing. The result
// points into the record's own storage, so it must not be used once the record is reset or
// replaced.
RightPress* press_record(MainWindow& win) { return std::any_cast<RightPress>(&win._scene_context_press_info); }

// Kept in lower case, because they are compared with a lower-cased copy of the path.
const char* const MODEL_ENDINGS[] = {".stl", ".mcl", ".obj", ".3mf", ".ply"};

// Judges by the name alone and does not look whether the file exists. "Part.STL" is accepted, and
// the returned path keeps its original spelling for opening.
std::optional<fs::path> supported_local_file(const QUrl& url) {
    if (!url.isLocalFile()) return std::nullopt;
    const QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    const QString lower = path.toLower();
    for (const char* ending : MODEL_ENDINGS)
        if (lower.endsWith(QLatin1String(ending))) return fs::path(path.toStdString());
    return std::nullopt;
}

// The HUD of the main view takes a click at a position in the view widget.
bool hud_click(MainWindow& win, const QPointF& view_pos) {
    // Held here: a button may rebuild the HUD and drop the engine that runs it.
    const std::shared_ptr<view::OverlayLayoutEngine> engine = win._overlay_engine;
    if (!engine || !win.vtk_widget) return false;
    return engine->dispatch_click_qt(view_pos.x(), view_pos.y());
}

// One Escape undoes one level, the first that applies: a running plane drag, then the chosen drag
// axis, then the planes themselves together with the return to Prepare. False leaves the key to
// the other handlers.
bool escape_cascade(MainWindow& win) {
    if (win.presplit()._presplit_drag_active) {
        try {
            _cancel_plane_drag(win);
        } catch (const std::exception& e) {
            logger().debug("Cancel plane drag: ", e.what());
        }
        // Consumed even when the cancelling threw, so the same key press cannot go on and clear
        // the planes as well.
        return true;
    }
    if (win.presplit()._presplit_drag_axis_filter) {
        try {
            set_presplit_drag_axis_filter(win, std::nullopt);
        } catch (const std::exception&) {
            // If the setter throws, the filter is emptied directly; otherwise the next Escape
            // would stop at this level again.
            win.presplit()._presplit_drag_axis_filter.reset();
        }
        guarded_debug(logger(), "Axis buttons", [&] { sync_presplit_move_buttons(win, std::nullopt); });
        return true;
    }
    if (current_mode(win) == AppMode::PRESPLIT && win.presplit().planes_created) {
        guarded_debug(logger(), "clear_presplit", [&] { controllers::clear_presplit(win, true); });
        // Guarded apart from the clearing above. The manager is not null here, since current_mode
        // can report PRESPLIT only through it.
        guarded_debug(logger(), "Back to Prepare", [&] { win.mode_manager->request(AppMode::PREPARE); });
        return true;
    }
    return false;
}

// The key of the axis already chosen lifts the restriction: with "x" stored, X gives an empty
// choice, while Y switches to "y". During a drag the key is refused, so the axis cannot change
// halfway.
bool axis_key(MainWindow& win, int key) {
    if (win.presplit()._presplit_drag_active || !planes_shown_in_presplit(win)) return false;
    const std::string axis = key == Qt::Key_X ? "x" : key == Qt::Key_Y ? "y" : "z";
    std::optional<std::string> chosen = axis;
    if (win.presplit()._presplit_drag_axis_filter == axis) chosen.reset();
    guarded_debug(logger(), "Drag axis", [&] { set_presplit_drag_axis_filter(win, chosen); });
    guarded_debug(logger(), "Axis buttons", [&] { sync_presplit_move_buttons(win, chosen); });
    return true;
}

void open_dropped(MainWindow& win, const fs::path& file) {
    morcela::widgets::guarded_error(logger(), "Opening a dropped file failed", [&] { controllers::open_path(win, file); });
}

bool is_right_gesture_event(const QEvent* event) {
    switch (event->type()) {
        case QEvent::ContextMenu: return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<const QMouseEvent*>(event);
            // Both tests are needed: a move reports no button of its own but lists the held ones,
            // while a release names its button, which is then no longer among the held ones.
            return mouse->button() == Qt::RightButton || mouse->buttons().testFlag(Qt::RightButton);
        }
        default: return false;
    }
}

// The events of the main view and of the Explode view (in_main false): the Explode view
// keeps its own HUD and picking, so the main view's HUD and plane drag see none of its clicks.
bool view_event(MainWindow& win, QObject* source, QEvent* event, bool in_main) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && in_main) {
            // The HUD is asked before the planes, so a click on one of its buttons does not also
            // start dragging a plane lying behind it.
            if (hud_click(win, in_view(win, source, mouse->position()))) return true;
            if (planes_shown_in_presplit(win)) {
                try {
                    const QPointF at = in_view(win, source, mouse->position());
                    // When no plane is picked, or the picking throws, the press leaves the switch
                    // unconsumed and still reaches the right-press tracking below, which ends any
                    // gesture in progress.
                    if (_begin_plane_drag(win, int(at.x()), int(at.y()))) {
                        event->accept();
                        return true;
                    }
                } catch (const std::exception& e) {
                    logger().debug("Plane pick: ", e.what());
                }
            }
        }
        break;
    }
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        const QMimeData* data = drag->mimeData();
        if (!data || !data->hasUrls()) return false;
        for (const QUrl& url : data->urls())
            if (supported_local_file(url)) {
                // One suitable file is enough to accept the whole drag, even when other entries
                // are of unsupported kinds.
                drag->acceptProposedAction();
                return true;
            }
        return false;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QMimeData* data = drop->mimeData();
        if (data && data->hasUrls()) {
            for (const QUrl& url : data->urls())
                if (const auto file = supported_local_file(url)) {
                    // Opening waits for the next event-loop turn, so the drop is answered first.
                    // The path is captured by value, because the event and its data are gone by
                    // then.
                    QTimer::singleShot(0, &win, [&win, path = *file] { open_dropped(win, path); });
                    // Only the first suitable file is opened; the rest of a multiple drop is
                    // ignored.
                    break;
                }
        }
        // Also reached when no file suited: the drop is consumed either way and not handed to the
        // widget.
        drop->acceptProposedAction();
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // During a drag the moves are consumed, so the view does not react to them and the
        // right-press tracking does not see them.
        if (win.presplit()._presplit_drag_active) {
            guarded_debug(logger(), "Plane drag", [&] {
                const QPointF at = in_view(win, source, mouse->position());
                _update_plane_drag(win, int(at.x()), int(at.y()));
            });
            event->accept();
            return true;
        }
        // Hovering is followed only with an axis chosen and the planes visible. The move is not
        // consumed here and goes on to the view.
        if (win.presplit()._presplit_drag_axis_filter && planes_shown_in_presplit(win))
            guarded_debug(logger(), "Plane hover",
                          [&] { _update_plane_hover(win, source, event); });
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The press that began the drag was consumed, so its release is too; the view would
        // otherwise get a release without a press.
        if (mouse->button() == Qt::LeftButton && win.presplit()._presplit_drag_active) {
            morcela::widgets::guarded_error(logger(), "Plane drag end failed", [&] { _end_plane_drag(win); });
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape && escape_cascade(win)) return true;
        if ((key == Qt::Key_X || key == Qt::Key_Y || key == Qt::Key_Z) && axis_key(win, key)) {
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::ContextMenu: {
        const double now = monotonic_s();
        // A context event from the mouse is held back in favour of the long press, while one from
        // the keyboard opens the menu at once.
        if (morcela::widgets::is_mouse_context_event(event)) {
            // The deadline swallows one event and is then cleared. With a release at 10.0 s and a
            // window of 0.5 s, an event at 10.1 is dropped, while one at 10.6 passes and the
            // expired deadline is reset below.
            if (win._scene_context_menu_block_until > 0.0 && now < win._scene_context_menu_block_until) {
                win._scene_context_menu_block_until = 0.0;
                return true;
            }
            if (win._scene_context_menu_block_until > 0.0) win._scene_context_menu_block_until = 0.0;
            if (press_record(win)) return true;  // the long press decides
        }
        // Without a position no menu opens, but the event still counts as consumed.
        if (const auto at = morcela::widgets::global_pos_from_event(event)) _show_view_context_menu(win, *at);
        return true;
    }
    case QEvent::Resize:
        if (win._overlay_engine)
            QTimer::singleShot(0, &win, [&win] {
                // The filter runs before the widget handles its resize, so the relayout waits for
                // the next turn to find the new size. The engine is tested again because it may
                // have been dropped meanwhile.
                guarded_debug(logger(), "HUD relayout", [&] {
                    if (win._overlay_engine) win._overlay_engine->relayout();
                });
            });
        break;
    default: break;
    }
    // The long right press: tracked, never consumed.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
        event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonPress) {
            if (mouse->button() == Qt::RightButton) {
                // A new right press drops the block left by the previous gesture, which could
                // otherwise swallow a context event of this one.
                win._scene_context_menu_block_until = 0.0;
                // The values follow the field order of RightPress: time, local, global, moved,
                // token, triggered. Reordering the struct would change their meaning here.
                RightPress press{monotonic_s(), mouse->position(), mouse->globalPosition().toPoint(), false,
                                 next_token(), false};
                win._scene_context_press_info = press;
                // Seconds to milliseconds, 0.5 giving 500; a negative threshold becomes 0 and
                // fires at the next turn.
                const int ms = std::max(0, int(win._scene_context_press_threshold_s * 1000.0));
                // The timer can open the menu while the button is still down. It carries the token
                // by value, not a pointer to the record, which may be replaced before it fires.
                QTimer::singleShot(ms, &win, [&win, token = press.token] { _scene_context_try_show_menu(win, token); });
            } else {
                // A press of another button ends the right-button gesture, and a timer still
                // waiting then finds no record.
                win._scene_context_press_info.reset();
            }
        } else if (RightPress* press = press_record(win)) {
            if (event->type() == QEvent::MouseMove) {
                // A move without the right button held means that the release did not arrive here,
                // so the stale record is dropped.
                if (!mouse->buttons().testFlag(Qt::RightButton)) {
                    win._scene_context_press_info.reset();
                } else {
                    if (press->local) {
                        // Measured from the press point and per axis, not along the path: with a
                        // tolerance of 6, an offset of (5, 5) still counts as still, while (7, 0)
                        // does not. Once set, the moved flag stays, even if the pointer comes
                        // back.
                        const QPointF d = mouse->position() - *press->local;
                        if (std::abs(d.x()) > win._scene_context_move_tolerance_px ||
                            std::abs(d.y()) > win._scene_context_move_tolerance_px)
                            press->moved = true;
                    }
                    // Kept current so that a menu opened by the timer, which has no event to ask,
                    // appears where the pointer is now.
                    press->global = mouse->globalPosition().toPoint();
                }
            } else if (mouse->button() == Qt::RightButton) {
                press->global = mouse->globalPosition().toPoint();
                // Covers a release that arrives after the threshold but before the timer has been
                // delivered; the menu is then opened from here.
                const bool held = monotonic_s() - press->time >= win._scene_context_press_threshold_s;
                if (!press->moved && held && !press->triggered) {
                    _scene_context_try_show_menu(win, press->token, event);
                } else {
                    // Reached after a short click, after a drag and when the menu was already
                    // shown: the mouse context event that may follow the release is blocked for a
                    // while.
                    win._scene_context_menu_block_until = monotonic_s() + win._scene_context_menu_consume_window_s;
                }
                // The press pointer is invalid from here on. The menu call above may already have
                // emptied the record; a second reset does no harm.
                win._scene_context_press_info.reset();
            }
        }
    }
    return false;
}

// The window's operation of a single-key shortcut.
void run_key_operation(MainWindow& win, const support::KeyBinding& binding) {
    using support::KeyOperation;
    switch (binding.operation) {
    case KeyOperation::MovePlanes: {
        std::string axis = "x";
        int direction = 1;
        // An argument that is missing or of another type leaves its default, so a binding without
        // arguments moves along x in direction 1.
        for (const auto& [name, value] : binding.arguments) {
            if (name == "axis" && std::holds_alternative<std::string>(value)) axis = std::get<std::string>(value);
            if (name == "direction" && std::holds_alternative<int>(value)) direction = std::get<int>(value);
        }
        controllers::move_planes_by_step(win, axis, direction);
        return;
    }
    case KeyOperation::PresplitGhost: controllers::handle_presplit_ghost_hotkey(win); return;
    case KeyOperation::EnterExplode: controllers::enter_explode_mode(win); return;
    case KeyOperation::ExitExplode: controllers::exit_explode_mode(win); return;
    case KeyOperation::ExplodeStepOut: controllers::explode_step_out(win); return;
    case KeyOperation::ExplodeStepIn: controllers::explode_step_in(win); return;
    case KeyOperation::ToggleExplodeLabels: controllers::toggle_explode_labels(win); return;
    // No window operation: the key is only swallowed.
    case KeyOperation::ToggleSectionView:
    case KeyOperation::SpaceKey: return;
    }
}

}  // namespace

bool filter_main_window_event(MainWindow& win, QObject* source, QEvent* event) {
    if (!event) return false;
    try {
        // A dialog or progress window of ours went away: the window takes the keys again
        // (without a window manager nobody else gives the focus back).
        if (event->type() == QEvent::Hide) {
            auto* widget = qobject_cast<QWidget*>(source);
            // Matches top-level windows whose parent belongs directly to this window. A dialog
            // opened from another dialog does not match, as its parent's window is that other
            // dialog.
            if (widget && widget->isWindow() && widget != &win && widget->parentWidget() &&
                widget->parentWidget()->window() == &win)
                QTimer::singleShot(0, &win, [&win] {
                    // Tested one turn later, when another window has had the chance to become
                    // active; an open modal dialog keeps the keys.
                    if (win.isVisible() && !QApplication::activeWindow() && !QApplication::activeModalWidget())
                        win.activateWindow();
                });
        }
        // 1. Keys from any widget: the body undo/redo shortcuts first (the pre-analysis keys
        // come with their tool).
        if (event->type() == QEvent::KeyPress && controllers::handle_key_event(win, event)) return true;
        if (event->type() == QEvent::KeyPress && controllers::pre_analysis_key_event(win, event)) return true;
        // 2. A left press over the main view, from any widget, goes to the HUD first.
        if (event->type() == QEvent::MouseButtonPress && win.vtk_widget && win._overlay_engine) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                const QPoint global = mouse->globalPosition().toPoint();
                // widgetAt gives the topmost widget at that point, so a separate window covering
                // the view keeps its click unless it is a child of the view.
                QWidget* under = QApplication::widgetAt(global);
                if (under && is_within(under, win.vtk_widget)) {
                    const QPointF at = win.vtk_widget->mapFromGlobal(mouse->globalPosition());
                    // Only the first ten presses are logged, which keeps ordinary clicking from
                    // filling the log.
                    if (win._overlay_debug_click_logs < 10) {
                        ++win._overlay_debug_click_logs;
                        logger().debug("HUD press at screen ", global.x(), ",", global.y(), " view ", at.x(), ",", at.y());
                    }
                    if (hud_click(win, at)) return true;
                }
            }
        }
        // 3. Events of the main view, the Explode view and their children.
        const bool in_main = win.vtk_widget && is_within(source, win.vtk_widget);
        QWidget* explode = explode_render_widget(win);
        const bool in_explode = explode && is_within(source, explode);
        // The Explode view runs its own right-button gesture and scene menu.
        if (in_explode && !in_main && is_right_gesture_event(event)) return false;
        // Only informed: the result is not used, and the event goes on to the routing below.
        if (in_main && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease))
            controllers::pre_analysis_mouse_event(win, event);
        // An event taken by the routing does not reach view_event, so neither the plane drag nor
        // the long-press tracking learns of it.
        if (in_main && route_mouse_event(win, source, event)) return true;
        if (in_main || in_explode) return view_event(win, source, event, in_main);
    } catch (const std::exception& e) {
        // Exceptions must not travel into Qt's event loop. The event then counts as not consumed
        // and is delivered as usual.
        logger().debug("Event filter: ", e.what());
    }
    return false;
}

bool on_key_press(MainWindow& win, const std::string& key) {
    if (key.empty()) return false;
    const std::string name = support::normalize_key(key);
    // A name normalized to "KeyRelease" is no shortcut: it withdraws an action that has not run
    // yet.
    if (name == "KeyRelease") {
        win._pending_key_action = nullptr;
        return true;
    }
    const auto found = support::KEY_BINDINGS.find(name);
    if (found == support::KEY_BINDINGS.end()) return false;
    // Copied, so that the pending action owns its arguments until it runs.
    const support::KeyBinding binding = found->second;
    win._pending_key_action = [&win, binding] { run_key_operation(win, binding); };
    // One timer serves several keys: a second key before the next turn replaces the action but
    // posts nothing, and the timer runs whatever is pending when it fires.
    if (!win._key_action_timer_scheduled) {
        win._key_action_timer_scheduled = true;
        QTimer::singleShot(0, &win, [&win] { _process_pending_key_action(win); });
    }
    return true;
}

// The flag is cleared and the action moved out before it runs. A key arriving while it runs, for
// example inside a dialog it opened, can thus schedule a new timer and does not destroy the
// function being executed.
void _process_pending_key_action(MainWindow& win) {
    win._key_action_timer_scheduled = false;
    auto action = std::exchange(win._pending_key_action, nullptr);
    if (!action) return;
    morcela::widgets::guarded_error(logger(), "Key action failed", action);
}

// Built on first use and then reused; the window owns it as its parent.
QMenu* _ensure_scene_context_menu(MainWindow& win) {
    if (win._scene_context_menu) return win._scene_context_menu;
    auto* menu = new QMenu(&win);
    menu->setObjectName(QStringLiteral("sceneContextMenu"));
    QObject::connect(menu->addAction(morcela::widgets::translated("scene menu", "Copy Scene")), &QAction::triggered, &win,
                     [&win] { copy_scene_to_clipboard(win); });
    QObject::connect(menu->addAction(morcela::widgets::translated("scene menu", "Save Scene")), &QAction::triggered, &win,
                     [&win] { save_scene_snapshot(win); });
    win._scene_context_menu = menu;
    return menu;
}

void _show_view_context_menu(MainWindow& win, const QPoint& global_pos) {
    QMenu* menu = _ensure_scene_context_menu(win);
    // The menu object is kept between showings, so the pre-analysis entries are brought up to date
    // each time.
    morcela::widgets::guarded_error(logger(), "Pre-analysis menu entries failed", [&] { controllers::pre_analysis_fill_context_menu(win, menu); });
    // exec returns only when the menu closes, and events are still processed meanwhile, so callers
    // must not trust pointers into the press record afterwards.
    menu->exec(global_pos);
}

// Called by the long-press timer without an event and by a late release with one. A missing
// record, another token, an earlier showing or a moved pointer each end the attempt silently.
void _scene_context_try_show_menu(MainWindow& win, std::uint64_t token, const QEvent* event) {
    RightPress* press = press_record(win);
    if (!press || press->token != token || press->triggered || press->moved) return;
    std::optional<QPointF> local = press->local;
    std::optional<QPoint> global = press->global;
    if (event) {
        if (auto l = morcela::widgets::local_pos_from_event(event)) local = l;
        if (auto g = morcela::widgets::global_pos_from_event(event)) global = g;
    }
    // Whichever of the two positions is missing is worked out from the other through the view
    // widget.
    if (!local && global && win.vtk_widget) local = QPointF(win.vtk_widget->mapFromGlobal(*global));
    if (!global && local && win.vtk_widget) global = win.vtk_widget->mapToGlobal(local->toPoint());
    // Marked before the menu opens its own event loop, where the timer of this same press could
    // otherwise open a second menu.
    press->triggered = true;
    // The view saw the right press, but the menu may take the real release. The press is therefore
    // ended for the view and the interactor before the menu blocks.
    morcela::widgets::post_synthetic_mouse_release(win.vtk_widget, local, global);
    morcela::widgets::release_vtk_interactor(win.plt.get());
    // Counted from the opening of the menu, as exec below returns only after it closes.
    win._scene_context_menu_block_until = monotonic_s() + win._scene_context_menu_consume_window_s;
    if (global) _show_view_context_menu(win, *global);
    // Resets the record through the window and not through press, which may be stale after the
    // events handled while the menu was open.
    win._scene_context_press_info.reset();
}

bool _emit_status_message(MainWindow& win, const QString& text, int timeout_ms) {
    try {
        QStatusBar* bar = win.statusBar();
        if (!bar) return false;
        bar->showMessage(text, timeout_ms);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void enable_move_mode(MainWindow& win, bool enabled) {
    win.presplit().move_plane_mode = enabled;
    if (enabled) win.presplit()._presplit_drag_axis_filter.reset();
    // In other modes only the flags change, and no overlay is refreshed.
    if (win.overlay_manager && win.mode_manager && current_mode(win) == AppMode::PRESPLIT)
        guarded_debug(logger(), "PreSplit overlays", [&] { win.overlay_manager->refresh_mode(AppMode::PRESPLIT); });
}

void install_event_handling(MainWindow& win) {
    // Qt runs the application's filters before those of the receiver, so an event for the view
    // widget that the first pass leaves unconsumed can come round again.
    if (win.vtk_widget) win.vtk_widget->installEventFilter(&win);
    qApp->installEventFilter(&win);
    // The callback keeps a reference to the window, which must therefore outlive the key events of
    // this plotter.
    if (win.plt)
        win.plt->add_callback("key press", vtkCommand::KeyPressEvent,
                              [&win](vtkRenderWindowInteractor* interactor, unsigned long) {
                                  // The symbol can be null and is tested before it is turned into
                                  // a std::string, which must not be built from null.
                                  const char* sym = interactor ? interactor->GetKeySym() : nullptr;
                                  if (sym) on_key_press(win, sym);
                              });
}

}  // namespace morcela::ui
