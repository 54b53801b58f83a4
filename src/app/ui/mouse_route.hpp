#pragma once

// A tool's own routing of the 3D view's mouse events (the Cut command's spline drawing): the
// window's event filter asks it after the HUD and the pre-analysis. One route at a time.

#include <QEvent>
#include <QObject>

#include <functional>

namespace morcela::ui {

class MainWindow;

// True when the route consumed the event.
using MouseRoute = std::function<bool(QObject* source, QEvent* event)>;

// Installs (or, with an empty route, removes) the window's route.
void set_mouse_route(MainWindow& win, MouseRoute route);
// Asks the route, if any; false without one or when it throws.
bool route_mouse_event(MainWindow& win, QObject* source, QEvent* event);

}  // namespace morcela::ui
