/*
 * Keeps the wheel from changing a spin box, slider or combo box that lacks the focus, through one
 * event filter on the application object. At a widget's polish event the filter takes away the
 * policy that lets the wheel focus it. At a wheel event it withholds the event from the unfocused
 * widget and offers fresh copies to its ancestors.
 */
#include "widgets/wheel_focus.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace morcela::widgets {

namespace {

// A widget whose value the wheel changes (a scroll bar only scrolls).
QWidget* holds_a_value(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    // QScrollBar is itself a QAbstractSlider, so it has to be ruled out before the slider test
    // below.
    if (!widget || qobject_cast<QScrollBar*>(widget)) return nullptr;
    if (qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QAbstractSlider*>(widget) ||
        qobject_cast<QComboBox*>(widget))
        return widget;
    return nullptr;
}

// The wheel offered to the widgets around from, innermost first, until one takes it.
void pass_on(QWidget* from, const QWheelEvent& event) {
    QPointF at = event.position();
    for (QWidget* widget = from; !widget->isWindow() && !widget->testAttribute(Qt::WA_NoMousePropagation);) {
        // A wheel event carries its position in the receiver's own coordinates, so the point is
        // converted again at each step up.
        at = widget->mapToParent(at);
        widget = widget->parentWidget();
        if (!widget) return;
        // An ancestor that would itself be refused the wheel is stepped over; sending to it would
        // only re-enter the filter.
        if (holds_a_value(widget) && !widget->hasFocus()) continue;
        QWheelEvent passed(at, event.globalPosition(), event.pixelDelta(), event.angleDelta(), event.buttons(),
                           event.modifiers(), event.phase(), event.inverted(), event.source());
        passed.setTimestamp(event.timestamp());
        passed.setAccepted(true);
        QCoreApplication::sendEvent(widget, &passed);
        if (passed.isAccepted()) return;
    }
}

class WheelFocusRule : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish) {
            // Strong focus still comes by Tab or click; widgets with another policy keep it.
            if (QWidget* widget = holds_a_value(watched); widget && widget->focusPolicy() == Qt::WheelFocus)
                widget->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (event->type() != QEvent::Wheel) return false;
        QWidget* widget = holds_a_value(watched);
        if (!widget || widget->hasFocus()) return false;
        pass_on(widget, *static_cast<QWheelEvent*>(event));
        return true;  // taken: the value stays
    }
};

}  // namespace

void install_wheel_focus_rule() {
    // The pointer clears itself when the application deletes the filter, its child, so a later
    // application object can get one too.
    static QPointer<QObject> installed;
    if (installed || !qApp) return;
    installed = new WheelFocusRule(qApp);
    qApp->installEventFilter(installed);
}

}  // namespace morcela::widgets
