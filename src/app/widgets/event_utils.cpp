/*
 * Reads positions and buttons out of Qt events, ends a right-button press for a widget or a VTK
 * interactor, and keeps typed keys away from chosen combo boxes. The free functions hold no state
 * of their own. The key filter holds only its target list, and until set_targets fills it every
 * event goes on to the base class.
 */
#include "widgets/event_utils.hpp"

#include "view/plotter.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include <vtkCommand.h>
#include <vtkInteractorObserver.h>
#include <vtkInteractorStyle.h>
#include <vtkRenderWindowInteractor.h>

#include <algorithm>

namespace morcela::widgets {

// The casts give null for a null event too, so that case also ends at the pointer's position.
std::optional<QPoint> global_pos_from_event(const QEvent* event) {
    if (const auto* mouse = dynamic_cast<const QSinglePointEvent*>(event)) return mouse->globalPosition().toPoint();
    if (const auto* menu = dynamic_cast<const QContextMenuEvent*>(event)) return menu->globalPos();
    return QCursor::pos();
}

std::optional<QPointF> local_pos_from_event(const QEvent* event) {
    if (const auto* mouse = dynamic_cast<const QSinglePointEvent*>(event)) return mouse->position();
    if (const auto* menu = dynamic_cast<const QContextMenuEvent*>(event)) return QPointF(menu->pos());
    if (const auto* drop = dynamic_cast<const QDropEvent*>(event)) return drop->position();
    return std::nullopt;
}

Qt::MouseButton qt_right_button() { return Qt::RightButton; }

// A missing value on either side counts as "not held".
bool buttons_include(std::optional<Qt::MouseButtons> buttons, std::optional<Qt::MouseButton> button) {
    return buttons && button && buttons->testFlag(*button);
}

Qt::KeyboardModifiers qt_no_modifier() { return Qt::NoModifier; }
Qt::MouseButtons qt_no_buttons() { return Qt::NoButton; }

void post_synthetic_mouse_release(QWidget* widget, std::optional<QPointF> local_pos, std::optional<QPoint> global_pos) {
    if (!widget || (!local_pos && !global_pos)) return;
    // Whichever position is missing is derived from the other: for a widget whose corner is at
    // (100, 50) on screen, a global (130, 70) alone gives a local (30, 20).
    const QPointF local = local_pos ? *local_pos : QPointF(widget->mapFromGlobal(*global_pos));
    const QPointF global = global_pos ? QPointF(*global_pos) : QPointF(widget->mapToGlobal(local.toPoint()));
    // postEvent takes ownership and delivers later from the event loop, so the event must be on
    // the heap and is not deleted here.
    QApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::RightButton,
                                                    Qt::NoButton, Qt::NoModifier));
}

void release_vtk_interactor(view::Plotter* plotter) {
    vtkRenderWindowInteractor* interactor = plotter ? plotter->interactor() : nullptr;
    if (!interactor) return;
    try {
        interactor->InvokeEvent(vtkCommand::RightButtonReleaseEvent, nullptr);
    } catch (...) {
        // Reached when an observer of the event throws: the style is told directly, so that it can
        // still leave its right-button drag.
        if (auto* style = vtkInteractorStyle::SafeDownCast(interactor->GetInteractorStyle())) style->OnRightButtonUp();
    }
}

int context_menu_mouse_reason() { return QContextMenuEvent::Mouse; }

bool is_mouse_context_event(const QEvent* event) {
    const auto* menu = dynamic_cast<const QContextMenuEvent*>(event);
    return menu && menu->reason() == QContextMenuEvent::Mouse;
}

// Replaces the whole list. The pointers are not owned, and eventFilter only compares them by
// address.
void PrinterComboKeyFilter::set_targets(const std::vector<QComboBox*>& combos) {
    targets_.clear();
    for (QComboBox* combo : combos)
        if (combo) targets_.push_back(combo);
}

bool PrinterComboKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    // ShortcutOverride comes before the key press; accepting it stops Qt from firing a shortcut
    // for that key, so both types must be handled.
    if (!event || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    // Shift is not in the mask, so "A" is swallowed like "a", while Ctrl+A passes.
    if (key->text().isEmpty() || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return QObject::eventFilter(watched, event);
    QComboBox* combo = qobject_cast<QComboBox*>(watched);
    if (!combo && qobject_cast<QAbstractItemView*>(watched)) {
        // The open list is a view inside the combo's popup, so its owner is found by climbing the
        // parents.
        for (QObject* up = watched->parent(); up && !combo; up = up->parent()) combo = qobject_cast<QComboBox*>(up);
    }
    if (combo && !combo->isEditable() && std::find(targets_.begin(), targets_.end(), combo) != targets_.end()) {
        event->accept();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace morcela::widgets
