#pragma once

// What the main window does with the application's key and mouse events before the widgets:
// HUD clicks, dropped models, the Escape cascade and axis keys of the pre-split, the scene
// menu on a long right press, and the single-key shortcuts of the 3D view.

#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

class QMenu;

namespace morcela::ui {

class MainWindow;

// A right press in progress over the view.
struct RightPress {
    double time = 0.0;  // monotonic seconds
    std::optional<QPointF> local;
    std::optional<QPoint> global;
    bool moved = false;
    std::uint64_t token = 0;
    bool triggered = false;
};

// The window's event filter; true when the event is consumed. Never throws.
bool filter_main_window_event(MainWindow& win, QObject* source, QEvent* event);

// The key callback of a 3D view's plot: the binding of the key becomes the pending action,
// run at the next event-loop turn (only the last of several keys of one turn runs). True
// when a binding was found.
bool on_key_press(MainWindow& win, const std::string& key);
void _process_pending_key_action(MainWindow& win);

// The scene menu.
QMenu* _ensure_scene_context_menu(MainWindow& win);
void _show_view_context_menu(MainWindow& win, const QPoint& global_pos);
void _scene_context_try_show_menu(MainWindow& win, std::uint64_t token, const QEvent* event = nullptr);

// The text in the status bar for timeout_ms; false when it cannot be shown.
bool _emit_status_message(MainWindow& win, const QString& text, int timeout_ms = 5000);

// The plane move mode flag; switching it on clears the drag axis.
void enable_move_mode(MainWindow& win, bool enabled);

// The filter on the view and on the application, the key callback on the main plot.
void install_event_handling(MainWindow& win);

}  // namespace morcela::ui
