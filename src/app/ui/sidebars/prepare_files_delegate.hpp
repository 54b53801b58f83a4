#pragma once

// The Workzone tree's row painter: result tints with a readable text colour, and clicks on the
// check box (shown in the 3D view) and on the row icon (ghosted) that set every selected row.

#include <QRect>
#include <QStyledItemDelegate>

#include <utility>

class QAbstractItemView;

namespace morcela::ui::sidebars {

class PrepareGhostToggleDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // True when pos (viewport) lies on the check box or the state icon of a checkable row: the
    // view must not select on a press there.
    bool is_toggle_point(const QAbstractItemView* view, const QModelIndex& index, const QPoint& pos) const;
    // The check box and the state icon of a row in the view's viewport.
    std::pair<QRect, QRect> toggle_rects_at(const QAbstractItemView* view, const QModelIndex& index) const;

    // A left click at pos on a row: the check box sets the check state, the icon the ghost
    // state, of every selected row when the clicked one is among them (the icon: of any
    // selection). False when pos is on neither.
    bool handle_click(QAbstractItemView* view, const QModelIndex& index, const QPoint& pos) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

}  // namespace morcela::ui::sidebars
