/*
 * Stores one mouse route per window in a named child object, which Qt deletes with the window, and
 * passes events to it.
 */
#include "ui/mouse_route.hpp"

#include "core/log.hpp"
#include "ui/main_window.hpp"

namespace morcela::ui {

namespace {

class RouteHolder : public QObject {
public:
    using QObject::QObject;
    MouseRoute route;
};

RouteHolder* holder(MainWindow& win, bool create) {
    auto* found = win.findChild<RouteHolder*>(QStringLiteral("mouse_route"), Qt::FindDirectChildrenOnly);
    if (!found && create) {
        found = new RouteHolder(&win);
        found->setObjectName(QStringLiteral("mouse_route"));
    }
    return found;
}

}  // namespace

void set_mouse_route(MainWindow& win, MouseRoute route) {
    // An empty route creates no holder; an existing one stays, with its route emptied, and serves
    // the next install.
    if (RouteHolder* h = holder(win, bool(route))) h->route = std::move(route);
}

bool route_mouse_event(MainWindow& win, QObject* source, QEvent* event) {
    RouteHolder* h = holder(win, false);
    if (!h || !h->route) return false;
    // A std::exception is stopped here, before it reaches Qt's event delivery, and the event
    // counts as not consumed.
    try {
        return h->route(source, event);
    } catch (const std::exception& e) {
        core::get_logger("morcela.ui.mouse_route").warning("Mouse route: ", e.what());
        return false;
    }
}

}  // namespace morcela::ui
