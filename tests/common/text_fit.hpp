#pragma once

// Finds the texts a user cannot read whole: visible labels, buttons and fields narrower (or,
// for wrapped labels, lower) than their text needs, and widgets cut off by a widget above
// them; and the number fields that write a decimal comma or that nothing names.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QGroupBox>
#include <QScrollBar>
#include <QLabel>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace morcela::test {

namespace detail {

inline QString describe(const QWidget* widget, const QString& why) {
    QString name = widget->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(widget->metaObject()->className());
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
    else if (auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
    else if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) text = spin->text();
    return QStringLiteral("%1 \"%2\": %3").arg(name, text.left(60), why);
}

// Inside a scroll area's viewport, what lies outside is reached by scrolling.
inline bool scrolled_by_parent(const QWidget* widget) {
    const QWidget* parent = widget->parentWidget();
    return parent && qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) &&
           static_cast<const QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent;
}

// A label, button or field with a text of its own.
inline bool shows_text(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return !label->text().isEmpty();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return !button->text().isEmpty();
    return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

inline QString name_of(const QWidget* widget) {
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : widget->objectName();
}

// The first widget above widget, up to its window, whose edge cuts widget off; none when it
// shows whole. Inside a scroll area's viewport, a widget is taken as scrolled into view in
// the directions the area scrolls.
inline const QWidget* clipping_ancestor(const QWidget* widget, int slack) {
    const QWidget* window = widget->window();
    QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
    QRect whole = shown;
    for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        const QRect edge(up == window ? QPoint(0, 0) : up->mapTo(window, QPoint(0, 0)), up->size());
        const QWidget* above = up->parentWidget();
        if (auto* area = above ? qobject_cast<const QAbstractScrollArea*>(above) : nullptr; area && area->viewport() == up) {
            const QScrollBar* across = area->horizontalScrollBar();
            const QScrollBar* down = area->verticalScrollBar();
            if (across && across->isVisible()) {
                const int width = std::min(shown.width(), edge.width());
                shown.setLeft(edge.left()), shown.setWidth(width);
                whole.setLeft(edge.left()), whole.setWidth(width);
            }
            if (down && down->isVisible()) {
                const int height = std::min(shown.height(), edge.height());
                shown.setTop(edge.top()), shown.setHeight(height);
                whole.setTop(edge.top()), whole.setHeight(height);
            }
        }
        shown &= edge;
        if (shown.width() < whole.width() - slack || shown.height() < whole.height() - slack) return up;
        if (up == window) break;
    }
    return nullptr;
}

}  // namespace detail

// The visible texts under root that do not fit, one line each; slack pixels are forgiven.
inline QStringList cut_texts(QWidget* root, int slack = 1) {
    QStringList cut;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisible() || widget->width() <= 0) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->text().isEmpty()) continue;
            if (label->wordWrap()) {
                const int need = label->heightForWidth(label->width());
                if (need > label->height() + slack)
                    cut << detail::describe(label, QStringLiteral("needs %1 px of height, has %2").arg(need).arg(label->height()));
            } else if (label->sizeHint().width() > label->width() + slack) {
                cut << detail::describe(label, QStringLiteral("needs %1 px, has %2").arg(label->sizeHint().width()).arg(label->width()));
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            const auto* tool = qobject_cast<QToolButton*>(button);
            if (button->text().isEmpty()) {
                // A picture that names the choice (a caption drawn into the icon): the button
                // shows it whole or cuts the name off.
                if (button->icon().isNull() || tool) continue;
                if (button->sizeHint().width() > button->width() + slack)
                    cut << detail::describe(button, QStringLiteral("its picture needs %1 px, has %2")
                                                        .arg(button->sizeHint().width())
                                                        .arg(button->width()));
            } else {
            // The text and its icon at least (styles add their own padding around them); a
            // tool button may show its icon only, or its text under the icon.
            const Qt::ToolButtonStyle style = tool ? tool->toolButtonStyle() : Qt::ToolButtonTextBesideIcon;
            if (style == Qt::ToolButtonIconOnly && !button->icon().isNull()) continue;
            const int text_width = button->fontMetrics().horizontalAdvance(button->text());
            const int icon_width = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
            // A button given less than its own size hint that is also narrower than its text.
            const int need = std::min(button->sizeHint().width(),
                                      (style == Qt::ToolButtonTextUnderIcon ? std::max(text_width, icon_width)
                                                                            : text_width + icon_width) + 4);
            if (need > button->width() + slack)
                cut << detail::describe(button, QStringLiteral("needs %1 px, has %2").arg(need).arg(button->width()));
            }
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
            if (spin->minimumSizeHint().width() > spin->width() + slack)
                cut << detail::describe(spin,
                                        QStringLiteral("needs %1 px, has %2").arg(spin->minimumSizeHint().width()).arg(spin->width()));
        } else {
            continue;
        }
        // Or by the side of a scroll area that does not scroll sideways.
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(up);
            if (!area) continue;
            QWidget* viewport = area->viewport();
            if (!viewport->isAncestorOf(widget)) break;
            const QRect in_view(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
            const bool sideways = area->horizontalScrollBar() && area->horizontalScrollBar()->isVisible();
            if (!sideways && (in_view.left() < -slack || in_view.right() > viewport->width() + slack))
                cut << detail::describe(widget, QStringLiteral("runs past the side of %1").arg(area->objectName()));
            break;
        }
        // Or covered by a sibling that shows a text too (a layout squeezed below its need).
        if (const QWidget* parent = widget->parentWidget())
            for (QWidget* sibling : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (sibling == widget || !sibling->isVisible() || !detail::shows_text(sibling)) continue;
                const QRect both = widget->geometry() & sibling->geometry();
                if (both.width() > slack && both.height() > slack) {
                    // Each pair once.
                    if (widgets.indexOf(sibling) > widgets.indexOf(widget))
                        cut << detail::describe(widget, QStringLiteral("overlaps %1").arg(detail::name_of(sibling)));
                }
            }
        // A text that fits its widget may still be cut by the edge of a parent, or of any
        // widget above it up to the window.
        if (const QWidget* by = detail::clipping_ancestor(widget, slack))
            cut << detail::describe(widget, QStringLiteral("lies partly outside %1").arg(detail::name_of(by)));
    }
    return cut;
}

// The visible number fields under root that write their decimals with another sign than the
// dot every other field uses.
inline QStringList comma_fields(QWidget* root) {
    QStringList found;
    for (QAbstractSpinBox* spin : root->findChildren<QAbstractSpinBox*>())
        if (spin->isVisible() && spin->text().contains(QLatin1Char(',')))
            found << detail::describe(spin, QStringLiteral("writes a decimal comma"));
    return found;
}

// The visible number fields under root that nothing names: no label, picture or labelled
// button to their left on their row or just above them, no label naming them as its buddy,
// and not the only field of a titled group box.
inline QStringList unnamed_fields(QWidget* root, int slack = 2) {
    QStringList found;
    const QList<QAbstractSpinBox*> fields = root->findChildren<QAbstractSpinBox*>();
    const QList<QWidget*> all = root->window()->findChildren<QWidget*>();
    for (QAbstractSpinBox* field : fields) {
        if (!field->isVisible() || field->width() <= 0) continue;
        const QRect at(field->mapTo(field->window(), QPoint(0, 0)), field->size());
        bool named = false;
        for (QWidget* other : all) {
            if (other == field || !other->isVisible() || other->window() != field->window()) continue;
            const auto* label = qobject_cast<QLabel*>(other);
            const auto* button = qobject_cast<QAbstractButton*>(other);
            if (label && label->buddy() == field) named = true;
            const bool shows = (label && (!label->text().isEmpty() || !label->pixmap(Qt::ReturnByValue).isNull())) ||
                               (button && !button->text().isEmpty() && !qobject_cast<QToolButton*>(other));
            if (!shows || named) {
                if (named) break;
                continue;
            }
            const QRect r(other->mapTo(other->window(), QPoint(0, 0)), other->size());
            const bool left_on_row = r.right() <= at.left() + slack && at.left() - r.right() < 160 &&
                                     r.top() <= at.center().y() && r.bottom() >= at.center().y();
            const bool just_above = r.bottom() <= at.top() + slack && at.top() - r.bottom() < 12 &&
                                    r.left() < at.right() && r.right() > at.left();
            if (left_on_row || just_above) {
                named = true;
                break;
            }
        }
        for (QWidget* up = field->parentWidget(); !named && up; up = up->parentWidget()) {
            auto* group = qobject_cast<QGroupBox*>(up);
            if (!group) continue;
            int visible_fields = 0;
            for (QAbstractSpinBox* other : group->findChildren<QAbstractSpinBox*>()) visible_fields += other->isVisible();
            named = !group->title().isEmpty() && visible_fields == 1;
            break;
        }
        if (!named) found << detail::describe(field, QStringLiteral("has no label"));
    }
    return found;
}

}  // namespace morcela::test
