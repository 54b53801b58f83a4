// The mouse routing of the Spline mode: the window's event filter hands every mouse event of
// the 3D view here while a drawing session exists; a consumed event goes no further (the
// camera does not see it).
#include "cut_by_plane/cut_spline_mode.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "view/plotter.hpp"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QWidget>

#include <vtkActor.h>
#include <vtkCameraOrientationRepresentation.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkRenderWindow.h>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.spline_input"); }

constexpr int GIZMO_MARGIN_PX = 6;

// The event's position in the 3D view's display coordinates: device pixels, origin bottom left.
std::optional<std::pair<int, int>> _vtk_position(services::WindowServices& services, QObject* source, QMouseEvent* event) {
    // Without a canvas or a render window there is no coordinate system to convert to, so the
    // caller leaves the event alone.
    QWidget* canvas = services.view_widget();
    view::Plotter* plt = services.plotter();
    if (!canvas || !plt || !plt->render_window()) return std::nullopt;
    QPointF at = event->position();
    // The event's position is relative to the widget that received it. When that is not the
    // canvas, the point goes through screen coordinates to become relative to the canvas.
    if (auto* widget = qobject_cast<QWidget*>(source); widget && widget != canvas)
        at = canvas->mapFromGlobal(widget->mapToGlobal(at));
    const int h = plt->render_window()->GetSize()[1];
    // A window this small has no usable height for flipping the y axis.
    if (h <= 1) return std::nullopt;
    double r = canvas->devicePixelRatioF();
    if (!(r > 0.0)) r = 1.0;
    // Qt counts y downward in logical pixels, VTK upward in device pixels. With h = 1200 and a
    // ratio of 2, the point (100, 50) becomes (200, 1100). A point below the lower edge gets y =
    // 0.
    return std::make_pair(int(at.x() * r), std::max(0, int(h - at.y() * r)));
}

// The orientation-axes widget's square on screen, with its margin.
bool _in_orientation_gizmo(services::WindowServices& services, int x, int y) {
    try {
        vtkCameraOrientationWidget* widget = services.orientation_widget();
        auto* rep = widget ? vtkCameraOrientationRepresentation::SafeDownCast(widget->GetRepresentation()) : nullptr;
        view::Plotter* plt = services.plotter();
        vtkRenderWindow* window = plt ? plt->render_window() : nullptr;
        if (!rep || !window) return false;
        const int* size = rep->GetSize();
        const int* padding = rep->GetPadding();
        // The tests below read the anchor as a corner: 2 and 3 lie on the right, 1 and 3 at the
        // top, and 0 at the lower left.
        const int anchor = int(rep->GetAnchorPosition());
        const int W = window->GetSize()[0], H = window->GetSize()[1];
        const bool right = anchor == 2 || anchor == 3, top = anchor == 1 || anchor == 3;
        // The padding is measured from the anchored edge. With W = 800, a size of 120 and a
        // padding of 10, a right anchor gives left = 670, and the margin widens the hit range to
        // 664 through 796.
        const int left = right ? W - padding[0] - size[0] : padding[0];
        const int bottom = top ? H - padding[1] - size[1] : padding[1];
        return x >= left - GIZMO_MARGIN_PX && x <= left + size[0] + GIZMO_MARGIN_PX && y >= bottom - GIZMO_MARGIN_PX &&
               y <= bottom + size[1] + GIZMO_MARGIN_PX;
    } catch (const std::exception& e) {
        logger().debug("Orientation zone: ", e.what());
        // An unreadable widget counts as not hit, so the click still reaches the curve.
        return false;
    }
}

}  // namespace

// Returns true when the event is consumed. Moves are routed on their own path; presses, releases
// and double clicks share the path with the stored verdict.
bool SplineCutMode::handle_mouse_event(QObject* source, QEvent* event) {
    SplineDrawSession* s = session_.get();
    if (!s || !event) return false;
    const QEvent::Type type = event->type();
    if (type == QEvent::ContextMenu) {
        // The window system follows a right press with this event: the curve's menu answers it.
        const bool ours = _cut_spline_right_taken && static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse;
        // Cleared on each context menu event, so one right press accounts for at most one of them.
        // A menu asked for from the keyboard is not consumed.
        _cut_spline_right_taken = false;
        return ours;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick &&
        type != QEvent::MouseMove)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseMove) {
        // Outside a drag, moves matter just while editing and with no button held, so a camera
        // drag over the curve passes through.
        const bool routed = s->dragging() || (s->state == SplineDrawSession::State::editing && mouse->buttons() == Qt::NoButton);
        if (!routed) return false;
        const auto at = _vtk_position(services_, source, mouse);
        if (!at) return false;
        try {
            return s->on_qt_move(at->first, at->second);
        } catch (const std::exception& e) {
            logger().warning("Spline: move: ", e.what());
            return false;
        }
    }
    if (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton) return false;
    const std::pair<const void*, int> identity{event, int(type)};
    // The same event can pass the filter more than once on its way. The stored verdict answers the
    // repeat, so a click does not act twice. The type is part of the identity because a release
    // may reuse the address of the press before it.
    if (_cut_spline_last_event && _cut_spline_last_event->first == identity) return _cut_spline_last_event->second;
    const auto record = [&](bool verdict) {
        _cut_spline_last_event = std::make_pair(identity, verdict);
        return verdict;
    };
    const auto at = _vtk_position(services_, source, mouse);
    if (!at) return false;
    const auto [x, y] = *at;
    // A press on the session's gizmo, or an event during its drag, must go on to VTK. The refusal
    // is recorded too, so a repeat gets the same answer.
    if (s->gizmo_dragging() || s->gizmo_picks(x, y)) return record(false);
    if (_in_orientation_gizmo(services_, x, y)) return record(false);
    bool verdict = false;
    try {
        if (mouse->button() == Qt::RightButton) {
            // The press also sets the flag that the following context menu event reads. Other
            // right button events are consumed whenever the session is not idle.
            if (type == QEvent::MouseButtonPress)
                verdict = _cut_spline_right_taken = s->on_qt_right_press(x, y);
            else
                verdict = s->state != SplineDrawSession::State::idle;
        } else if (type == QEvent::MouseButtonDblClick) {
            // Qt sends a double click in place of the second press, so the first click has already
            // gone through on_qt_press.
            verdict = s->on_qt_double_click(x, y);
        } else if (type == QEvent::MouseButtonPress) {
            verdict = s->on_qt_press(x, y);
        } else {
            verdict = s->on_qt_release(x, y);
        }
    } catch (const std::exception& e) {
        logger().warning("Spline: mouse: ", e.what());
        verdict = false;
    }
    // The session may have gone (a menu, a mode change) while the handler ran.
    return record(verdict);
}

}  // namespace morcela::cut_by_plane
