// The Explode view's picking, selection, scene menu and input.

#include "ui/widgets/explode_view.hpp"
#include "ui/widgets/explode_view_shared.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "io/mesh_polydata.hpp"
#include "support/i18n.hpp"
#include "ui/main_window_ops.hpp"
#include "ui/scene_capture.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/plotter_image.hpp"
#include "view/viewer.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"
#include "workers/piece_read_ahead.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkInteractorStyle.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>


namespace morcela::ui::widgets {

namespace fs = std::filesystem;
using namespace explode_view_detail;

// ---- Picking and selection ----

void ExplodeViewWidget::_ensure_picker() {
    if (_picker) return;
    _picker = vtkSmartPointer<vtkCellPicker>::New();
    _picker->SetTolerance(0.001);
    // Only actors on the pick list can be hit, so labels and other scene actors never count as
    // pieces. A picker just made has an empty list and hits nothing until _refresh_picker fills
    // it.
    _picker->PickFromListOn();
}

void ExplodeViewWidget::_refresh_picker() {
    guarded("Pick list", [&] {
        _ensure_picker();
        // The list is emptied first, so actors of pieces that are gone can't be picked. This
        // method has to run again whenever piece actors are added or replaced.
        _picker->InitializePickList();
        for (const Piece& piece : pieces_)
            if (piece.actor) _picker->AddPickList(piece.actor);
    });
}

std::optional<std::array<double, 2>> ExplodeViewWidget::_qt_to_vtk_display_coords(const QPointF& local_pos) const {
    if (!vtk_widget_) return std::nullopt;
    const double r = pixel_ratio(vtk_widget_);
    // Qt counts logical pixels from the top, VTK device pixels from the bottom. In a widget 600
    // high with a ratio of 2, the point (100, 50) becomes (200, 1100).
    return std::array<double, 2>{local_pos.x() * r, (vtk_widget_->height() - local_pos.y()) * r};
}

std::optional<QString> ExplodeViewWidget::_pick_normalized_path(std::optional<QPointF> local_pos,
                                                                std::optional<QPoint> global_pos) {
    try {
        // A local position wins; the global one is only mapped when the local one is missing.
        if (!local_pos && global_pos && vtk_widget_) local_pos = QPointF(vtk_widget_->mapFromGlobal(*global_pos));
        if (!local_pos) return std::nullopt;
        const auto display = _qt_to_vtk_display_coords(*local_pos);
        if (!display || !plt_->renderer()) return std::nullopt;
        _ensure_picker();
        if (!_picker->Pick((*display)[0], (*display)[1], 0.0, plt_->renderer())) return std::nullopt;
        // The hit actor is traced back to its piece through the map. An actor without an entry
        // counts as no hit, the same as empty space.
        const auto it = _path_by_actor_id.find(_picker->GetActor());
        if (it == _path_by_actor_id.end()) return std::nullopt;
        return it->second;
    } catch (const std::exception& e) {
        logger().debug("pick failed: ", e.what());
        return std::nullopt;
    }
}

void ExplodeViewWidget::_apply_selection_from_pick(const std::optional<QString>& normalized,
                                                   Qt::KeyboardModifiers modifiers, bool clear_on_empty,
                                                   bool preserve_if_selected) {
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    // The rules work on a copy, and the selection itself changes only through replace_selection at
    // the end.
    std::set<QString> next = _selected_paths;
    if (!normalized) {
        // A click on empty space with Ctrl or Shift held keeps the selection, so a missed click
        // does not lose a selection built up piece by piece.
        if (ctrl || shift || !clear_on_empty) return;
        next.clear();
    } else if (ctrl) {
        // erase returns 0 when the piece was not selected, so Ctrl toggles it while Shift only
        // adds.
        if (!next.erase(*normalized)) next.insert(*normalized);
    } else if (shift) {
        next.insert(*normalized);
    } else if (!(preserve_if_selected && next.count(*normalized))) {
        // With a and b selected, a plain click on b leaves only b. With preserve_if_selected, as
        // for a right click, both stay and the menu acts on the whole selection.
        next = {*normalized};
    }
    replace_selection(std::move(next), true);
}

QStringList ExplodeViewWidget::selection_payload() const {
    QStringList out;
    // The set is sorted, so the order is that of the normalized paths and not of the clicks. A
    // selected path with no piece, or whose piece has no path, is passed on in its normalized
    // form.
    for (const QString& normalized : _selected_paths) {
        const Piece* piece = find_piece(normalized);
        out << (piece && !piece->path.isEmpty() ? piece->path : normalized);
    }
    return out;
}

// Unlike the menu and delete requests below, this is sent for an empty selection too, so that
// listeners learn that it was cleared.
void ExplodeViewWidget::_emit_selection_change() { emit selection_changed(selection_payload()); }

void ExplodeViewWidget::_emit_context_menu_request(const QPoint& global_pos) {
    const QStringList selection = selection_payload();
    if (!selection.isEmpty()) emit context_menu_requested(global_pos, selection);
}

void ExplodeViewWidget::_emit_delete_request() {
    const QStringList selection = selection_payload();
    if (!selection.isEmpty()) emit delete_requested(selection);
}

void ExplodeViewWidget::_emit_status_message(const QString& text, int timeout_ms) {
    guarded("Status message", [&] {
        auto* main = qobject_cast<QMainWindow*>(window());
        if (!main) return;
        // The bar is searched for rather than fetched with QMainWindow::statusBar(), which would
        // create one in a window that has none.
        if (auto* bar = main->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly))
            bar->showMessage(text, timeout_ms);
    });
}

// ---- Scene menu ----

QMenu* ExplodeViewWidget::_ensure_scene_context_menu() {
    // The menu is built once and reused; this widget is its parent and deletes it.
    if (_scene_context_menu) return _scene_context_menu;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("explodeSceneMenu"));
    connect(menu->addAction(qtr("Copy Scene")), &QAction::triggered, this, [this] { copy_scene_to_clipboard(); });
    connect(menu->addAction(qtr("Save Scene")), &QAction::triggered, this, [this] { save_scene_snapshot(); });
    _scene_context_menu = menu;
    return menu;
}

void ExplodeViewWidget::_show_scene_context_menu(std::optional<QPoint> global_pos, std::optional<QPointF> local_pos) {
    try {
        const QPoint global = global_pos.value_or(QCursor::pos());
        if (!local_pos && vtk_widget_) local_pos = QPointF(vtk_widget_->mapFromGlobal(global));
        const std::optional<QString> picked = _pick_normalized_path(local_pos, global);
        if (picked) {
            // The piece is selected before the request goes out, because the request carries the
            // current selection. A piece already selected keeps the others selected with it.
            _apply_selection_from_pick(picked, Qt::NoModifier, false, true);
            _emit_context_menu_request(global);
            return;
        }
        // exec runs an event loop of its own until the menu closes. Timers and mouse events still
        // arrive meanwhile, so callers must put their press state in order before they come here.
        _ensure_scene_context_menu()->exec(global);
    } catch (const std::exception& e) {
        logger().debug("scene menu failed: ", e.what());
    }
}

void ExplodeViewWidget::copy_scene_to_clipboard() {
    guarded("Copy Scene", [&] {
        const std::optional<QImage> image = view::capture_plotter_image(plt_);
        if (!image || image->isNull()) return;
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return;
        clipboard->setImage(*image);
        _emit_status_message(qtr("Scene copied to clipboard"));
    });
}

void ExplodeViewWidget::save_scene_snapshot() {
    // Stays empty when the window does not implement MainWindowOps or no folder is found; both end
    // in the first warning, before any image is taken.
    std::optional<fs::path> root;
    guarded("Workzone", [&] {
        if (const auto* main = dynamic_cast<const MainWindowOps*>(window())) root = resolve_workzone_root(*main);
    });
    const QString title = window() ? window()->windowTitle() : windowTitle();
    if (!root) {
        QMessageBox::warning(this, title, qtr("Unable to locate the WorkZone directory."));
        return;
    }
    std::optional<fs::path> written;
    guarded("Save Scene", [&] { written = view::save_plotter_snapshot(plt_, *root, "View"); });
    if (!written) {
        QMessageBox::warning(this, title, qtr("Failed to save the scene snapshot."));
        return;
    }
    // The placeholder is filled in after translation, so a translated text must keep {path} as it
    // is.
    _emit_status_message(qtr("Scene saved to {path}").replace(QStringLiteral("{path}"),
                                                               QString::fromStdString(written->string())));
}

// ---- Input ----

void ExplodeViewWidget::_ensure_key_observer() {
    guarded("Key observer", [&] {
        vtkRenderWindowInteractor* interactor = plt_ ? plt_->interactor() : nullptr;
        if (!interactor) return;
        // Makes repeated calls harmless: an interactor that already has the command is left alone,
        // while a new interactor gets a new one. Without this check each call would add an
        // observer and the key would be handled several times.
        if (key_command_ && interactor->HasObserver(vtkCommand::KeyPressEvent, key_command_)) return;
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // The command holds a plain pointer to this widget, so it must be off the interactor
        // before the widget goes away.
        command->set_function([this](vtkObject*, unsigned long) { _on_vtk_key_press(); });
        key_command_ = command;
        // VTK calls observers of higher priority first, so this one runs before those left at the
        // default of 0.
        _vtk_keypress_observer_id = interactor->AddObserver(vtkCommand::KeyPressEvent, command, 1.0f);
    });
}

void ExplodeViewWidget::_on_vtk_key_press() {
    guarded("VTK key", [&] {
        vtkRenderWindowInteractor* interactor = plt_->interactor();
        const char* sym = interactor ? interactor->GetKeySym() : nullptr;
        if (!sym || (std::string(sym) != "r" && std::string(sym) != "R")) return;
        // This path only puts the pieces back; refitting the camera for the same key is done in
        // handle_key.
        if (_reset_piece_positions()) force_render();
    });
}

// The result tells eventFilter whether to consume the key: true stops it here, false lets it go on
// to the VTK widget.
bool ExplodeViewWidget::handle_key(QKeyEvent* event) {
    const int key = event->key();
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    const bool shift = event->modifiers().testFlag(Qt::ShiftModifier);
    switch (key) {
        case Qt::Key_R:
            guarded("Reset pieces", [&] {
                if (_reset_piece_positions()) force_render();
                // The view's "r": the camera refits the visible scene.
                _reset_camera_view();
            });
            // Although handled, the key is passed on, so VTK and its key observer still receive
            // it.
            return false;
        case Qt::Key_M:
            toggle_multicolor();
            return true;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            // The key is consumed even with nothing selected, in which case no request is sent.
            _emit_delete_request();
            return true;
        case Qt::Key_Z:
            // Without Ctrl the letter is left to the VTK widget. Ctrl+Z asks for undo;
            // Ctrl+Shift+Z and Ctrl+Y both ask for redo.
            if (!ctrl) return false;
            if (shift) emit redo_requested();
            else emit undo_requested();
            return true;
        case Qt::Key_Y:
            if (!ctrl) return false;
            emit redo_requested();
            return true;
        default: return false;
    }
}

// Many events in a row, such as wheel steps, lead to one update. The zero timer fires once control
// is back in the event loop, when the widget has handled the current event and the camera is up to
// date.
void ExplodeViewWidget::post_label_update() {
    if (label_update_posted_) return;
    label_update_posted_ = true;
    QTimer::singleShot(0, this, [this] {
        // The flag is lowered before the work, so a request made during the update posts a new one
        // instead of being lost.
        label_update_posted_ = false;
        _update_all_labels();
        force_render();
    });
}

void ExplodeViewWidget::_scene_context_schedule_long_press(std::uint64_t token) {
    // Seconds become milliseconds, so 0.5 gives 500; a negative threshold counts as 0.
    const int ms = std::max(0, static_cast<int>(_scene_context_press_threshold_s * 1000.0));
    // The timer is never cancelled. It carries the token of its press, and if that press has ended
    // or a newer one has begun, the check in _scene_context_try_show_menu makes it do nothing.
    QTimer::singleShot(ms, this, [this, token] { _scene_context_try_show_menu(token, nullptr); });
}

// Reached from the long-press timer with no event, or from the release of a long press with that
// event, whichever comes first. The token and the triggered mark let one press open one menu.
void ExplodeViewWidget::_scene_context_try_show_menu(std::uint64_t token, QEvent* event) {
    if (!_scene_context_press_info || _scene_context_press_info->token != token || _scene_context_press_info->triggered)
        return;
    if (_scene_context_press_info->moved) return;
    std::optional<QPointF> local = _scene_context_press_info->pos;
    std::optional<QPoint> global = _scene_context_press_info->global;
    // The release knows where the mouse is now; the timer has only the recorded positions.
    if (event && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        local = mouse->position();
        global = mouse->globalPosition().toPoint();
    }
    if (!local && global && vtk_widget_) local = QPointF(vtk_widget_->mapFromGlobal(*global));
    if (!global && local && vtk_widget_) global = vtk_widget_->mapToGlobal(local->toPoint());
    // Set before the menu opens, because the release posted below is delivered inside the menu's
    // event loop while the record still exists. It comes back through eventFilter, and this mark
    // stops it from opening a second menu.
    _scene_context_press_info->triggered = true;
    guarded("Long press release", [&] {
        // The open menu can take the real release, which would leave VTK in its right-button drag,
        // so the widget and the interactor are each given one. The posted event is allocated with
        // new because Qt's queue takes ownership of it.
        if (vtk_widget_ && local && global)
            QCoreApplication::postEvent(vtk_widget_, new QMouseEvent(QEvent::MouseButtonRelease, *local, QPointF(*global),
                                                                     Qt::RightButton, Qt::NoButton, Qt::NoModifier));
        if (vtkRenderWindowInteractor* interactor = plt_->interactor()) {
            if (local)
                if (const auto display = _qt_to_vtk_display_coords(*local))
                    interactor->SetEventInformation(static_cast<int>((*display)[0]), static_cast<int>((*display)[1]), 0, 0);
            interactor->RightButtonReleaseEvent();
        }
    });
    // Set before the menu opens, so a context menu event that the same click causes is swallowed
    // instead of opening another menu.
    _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
    _show_scene_context_menu(global, local);
    _scene_context_press_info.reset();
}

bool ExplodeViewWidget::eventFilter(QObject* obj, QEvent* ev) {
    // Only events of the VTK widget are handled, and none once the view is being torn down, when
    // the members used below may no longer be valid.
    if (destroying_ || disposed_ || obj != vtk_widget_ || !ev) return QWidget::eventFilter(obj, ev);
    try {
        switch (ev->type()) {
            case QEvent::KeyPress:
                if (handle_key(static_cast<QKeyEvent*>(ev))) return true;
                break;
            case QEvent::Resize:
                post_label_update();
                // The relayout waits until the widget has handled the resize, so it works with the
                // new size. The engine is tested again inside, since it may be gone by the time
                // the timer fires.
                if (_overlay_engine)
                    QTimer::singleShot(0, this, [this] {
                        guarded("HUD relayout", [&] {
                            if (!_overlay_engine) return;
                            _overlay_engine->relayout();
                            // Lines by their index again (a relayout stacks them in order of addition).
                            if (_results_overlay_active)
                                _overlay_engine->add_text_line("explode_results_path", str(results_text_), 0, HUD_FONT);
                            _update_help_overlay_texts();
                            if (_help_overlay_active) _show_toggles_hint();
                        });
                    });
                break;
            case QEvent::FocusIn:
            case QEvent::Enter:
            // These events can come with a changed camera or view, and the labels sit at fixed
            // display pixels until they are placed again.
            case QEvent::Wheel: post_label_update(); break;
            case QEvent::MouseButtonPress: {
                auto* mouse = static_cast<QMouseEvent*>(ev);
                if (mouse->button() == Qt::RightButton) {
                    // A new press ends any block left by an earlier menu, so its own context menu
                    // event is not swallowed by mistake.
                    _scene_context_menu_block_until = 0.0;
                    PressRecord record;
                    record.time = monotonic_s();
                    record.pos = mouse->position();
                    record.global = mouse->globalPosition().toPoint();
                    // Each press gets a fresh token, which turns the timers of earlier presses
                    // into no-ops.
                    record.token = ++next_token_;
                    _scene_context_press_info = record;
                    _scene_context_schedule_long_press(record.token);
                } else {
                    // Another button pressed meanwhile cancels the pending long press.
                    _scene_context_press_info.reset();
                }
                break;
            }
            case QEvent::MouseMove: {
                if (!_scene_context_press_info) break;
                auto* mouse = static_cast<QMouseEvent*>(ev);
                // The right button is no longer down although no release was seen here, so the
                // press is dropped.
                if (!mouse->buttons().testFlag(Qt::RightButton)) {
                    _scene_context_press_info.reset();
                    break;
                }
                if (_scene_context_press_info->pos) {
                    const QPointF d = mouse->position() - *_scene_context_press_info->pos;
                    // The limit applies to each axis by itself: with a tolerance of 5, a move of
                    // (4, 4) is still a click and (6, 0) is a drag. Once set, the mark stays, even
                    // if the mouse returns to where it started.
                    if (std::abs(d.x()) > _scene_context_move_tolerance_px ||
                        std::abs(d.y()) > _scene_context_move_tolerance_px)
                        _scene_context_press_info->moved = true;
                }
                _scene_context_press_info->global = mouse->globalPosition().toPoint();
                break;
            }
            case QEvent::MouseButtonRelease: {
                post_label_update();
                auto* mouse = static_cast<QMouseEvent*>(ev);
                if (mouse->button() == Qt::LeftButton) {
                    // A click that a HUD button took selects nothing.
                    bool on_button = false;
                    // The hit boxes are compared in display coordinates, so the mouse position is
                    // converted first. A box holds left, bottom, right and top, and its edges
                    // count as inside.
                    if (_overlay_engine && _help_overlay_active)
                        if (const auto display = _qt_to_vtk_display_coords(mouse->position()))
                            for (const auto& box : _overlay_engine->hitboxes())
                                if (box && box->rect[0] <= (*display)[0] && (*display)[0] <= box->rect[2] &&
                                    box->rect[1] <= (*display)[1] && (*display)[1] <= box->rect[3])
                                    on_button = true;
                    // Empty space clears the selection here unless Ctrl or Shift is held.
                    if (!on_button)
                        _apply_selection_from_pick(_pick_normalized_path(mouse->position(),
                                                                         mouse->globalPosition().toPoint()),
                                                   mouse->modifiers(), true);
                    // The release is not consumed, so VTK still gets it and ends its own
                    // left-button drag.
                    return false;
                }
                if (mouse->button() != Qt::RightButton || !_scene_context_press_info) break;
                _scene_context_press_info->global = mouse->globalPosition().toPoint();
                if (!_scene_context_press_info->moved) {
                    // The press may have lasted long enough although its timer has not run yet.
                    // The release then opens the menu through the same method, and the late timer
                    // finds no matching record.
                    if (monotonic_s() - _scene_context_press_info->time >= _scene_context_press_threshold_s) {
                        _scene_context_try_show_menu(_scene_context_press_info->token, ev);
                    } else {
                        // The record is copied and dropped before the menu opens, so events and
                        // the long-press timer that arrive in the menu's loop find no press to act
                        // on.
                        const PressRecord record = *_scene_context_press_info;
                        _scene_context_press_info.reset();
                        _show_scene_context_menu(record.global, record.pos);
                        // Here the block starts when the menu has closed, to catch a context menu
                        // event still on its way from this click.
                        _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
                    }
                } else {
                    // A right-button drag belongs to the camera, so no menu opens and the context
                    // menu event that may follow it is blocked as well.
                    _scene_context_menu_block_until = monotonic_s() + _scene_context_menu_consume_window_s;
                }
                _scene_context_press_info.reset();
                break;
            }
            case QEvent::ContextMenu: {
                auto* menu_event = static_cast<QContextMenuEvent*>(ev);
                // Only mouse events can repeat a menu already handled by press and release. One
                // from the keyboard skips these checks and opens the menu.
                if (menu_event->reason() == QContextMenuEvent::Mouse) {
                    const double now = monotonic_s();
                    if (_scene_context_menu_block_until > 0.0 && now < _scene_context_menu_block_until) {
                        // The block swallows a single event; the next one is judged afresh even
                        // within the time window.
                        _scene_context_menu_block_until = 0.0;
                        return true;
                    }
                    _scene_context_menu_block_until = 0.0;
                    // Some platforms send this event on the press already. While a press is on
                    // record, its release or its timer decides about the menu, so the event is
                    // dropped.
                    if (_scene_context_press_info) return true;
                }
                _show_scene_context_menu(menu_event->globalPos(), QPointF(menu_event->pos()));
                return true;
            }
            default: break;
        }
    } catch (const std::exception& e) {
        // Qt does not support exceptions leaving an event handler, so they end here and the event
        // goes on to the base class.
        logger().debug("explode event: ", e.what());
    }
    return QWidget::eventFilter(obj, ev);
}

}  // namespace morcela::ui::widgets
