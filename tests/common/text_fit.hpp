#pragma once

// Finds the texts a user cannot read whole: visible labels, buttons and fields narrower (or,
// for wrapped labels, lower) than their text needs, and widgets cut off by their parent.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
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
            if (button->text().isEmpty()) continue;
            // The text and its icon at least (styles add their own padding around them); a
            // tool button may show its icon only, or its text under the icon.
            const auto* tool = qobject_cast<QToolButton*>(button);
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
        // A text that fits its widget may still be cut by the parent's edge.
        const QWidget* parent = widget->parentWidget();
        if (parent && parent != root->window() && !detail::scrolled_by_parent(widget) &&
            !parent->rect().adjusted(-slack, -slack, slack, slack).contains(widget->geometry()))
            cut << detail::describe(widget, QStringLiteral("lies partly outside its parent %1").arg(parent->objectName()));
    }
    return cut;
}

}  // namespace morcela::test
