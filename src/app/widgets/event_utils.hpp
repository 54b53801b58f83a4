#pragma once

// Small helpers on Qt events shared by the main window's and the Explode view's filters.

#include <QEvent>
#include <QObject>
#include <QPoint>
#include <QPointF>

#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QWidget;

namespace morcela::view {
class Plotter;
}

namespace morcela::widgets {

// The event's screen position: its global position, else the pointer's; none when both fail.
std::optional<QPoint> global_pos_from_event(const QEvent* event);
// The event's position in its receiver, as floats; none for an event without one.
std::optional<QPointF> local_pos_from_event(const QEvent* event);

Qt::MouseButton qt_right_button();
bool buttons_include(std::optional<Qt::MouseButtons> buttons, std::optional<Qt::MouseButton> button);
Qt::KeyboardModifiers qt_no_modifier();
Qt::MouseButtons qt_no_buttons();

// Posts a right-button release (no button held, no modifier) to the widget at local_pos (else
// global_pos mapped in) and global_pos (else local_pos mapped out); nothing without the widget
// or both positions.
void post_synthetic_mouse_release(QWidget* widget, std::optional<QPointF> local_pos, std::optional<QPoint> global_pos);
// Tells the plot's interactor that the right button went up.
void release_vtk_interactor(view::Plotter* plotter);

int context_menu_mouse_reason();
bool is_mouse_context_event(const QEvent* event);

// Swallows typed letters on the closed printer boxes (and their lists) while they are not
// editable, so neither a jump by first letter nor a single-key shortcut happens there.
class PrinterComboKeyFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void set_targets(const std::vector<QComboBox*>& combos);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<QComboBox*> targets_;
};

}  // namespace morcela::widgets
