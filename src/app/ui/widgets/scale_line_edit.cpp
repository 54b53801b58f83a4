#include "ui/widgets/scale_line_edit.hpp"

#include <QFocusEvent>
#include <QTimer>

namespace morcela::ui::widgets {

namespace {

constexpr QLatin1String UNIT_SUFFIX("mm");

}  // namespace

ScaleLineEdit::ScaleLineEdit(QWidget* parent) : QLineEdit(parent) {}

bool ScaleLineEdit::place_cursor_before_unit() {
    const QString value = text();
    if (!value.endsWith(UNIT_SUFFIX, Qt::CaseInsensitive)) return false;
    deselect();
    setCursorPosition(static_cast<int>(value.size() - UNIT_SUFFIX.size()));
    return true;
}

void ScaleLineEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    place_cursor_before_unit();
    // A click places the cursor after the focus change: place it again once the press is done.
    if (event->reason() == Qt::MouseFocusReason)
        QTimer::singleShot(0, this, [this] {
            if (hasFocus()) place_cursor_before_unit();
        });
}

}  // namespace morcela::ui::widgets
