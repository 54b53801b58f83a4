/*
 * Paints the rows of the tree with their background colours and turns clicks on the check box or
 * state icon into state changes. Hit testing rebuilds the style option for a row and asks the
 * style for both rectangles, so clicks are matched against the style's own layout. is_toggle_point
 * answers whether a position hits one of them, and handle_click does the change through the view's
 * model, extending it to selected rows. Clicks can come in through editorEvent or straight from a
 * caller that filters the view's events.
 */
#include "ui/sidebars/prepare_files_delegate.hpp"

#include "ui/sidebars/prepare_files_model.hpp"
#include "ui/sidebars/result_colors.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

namespace morcela::ui::sidebars {

namespace {

bool selected(const QStyleOptionViewItem& option) { return option.state & QStyle::State_Selected; }

std::optional<QBrush> background_of(const QModelIndex& index) {
    const QVariant value = index.data(Qt::BackgroundRole);
    if (!value.canConvert<QBrush>()) return std::nullopt;
    // A brush without a style counts as no colour, so such a row keeps its normal look.
    const QBrush brush = value.value<QBrush>();
    if (brush.style() == Qt::NoBrush) return std::nullopt;
    return brush;
}

// The selected checkable rows of the view (first column), or none without a view.
QModelIndexList selected_checkable(const QWidget* widget, const QAbstractItemModel* model) {
    QModelIndexList rows;
    const auto* view = qobject_cast<const QAbstractItemView*>(widget);
    if (!view || !view->selectionModel()) return rows;
    // Rows of a different model are dropped, because their indexes must not be passed to this
    // model's setData.
    for (const QModelIndex& row : view->selectionModel()->selectedRows(0))
        if (row.model() == model && (row.flags() & Qt::ItemIsUserCheckable)) rows << row;
    return rows;
}

bool shows_icon(const QModelIndex& index) { return !index.data(Qt::DecorationRole).isNull(); }

// The check box and the state icon of a row, as the style lays them out.
std::pair<QRect, QRect> toggle_rects(const QStyleOptionViewItem& opt) {
    // An option without a widget falls back to the application's style.
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    return {style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget),
            style->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, widget)};
}

}  // namespace

bool PrepareGhostToggleDelegate::is_toggle_point(const QAbstractItemView* view, const QModelIndex& index,
                                                 const QPoint& pos) const {
    if (!view || !index.isValid() || !(index.flags() & Qt::ItemIsUserCheckable)) return false;
    const auto [check, icon] = toggle_rects_at(view, index);
    // The style may return an icon rectangle for a row that shows no icon, so the icon is checked
    // for as well.
    return check.contains(pos) || (shows_icon(index) && icon.contains(pos));
}

std::pair<QRect, QRect> PrepareGhostToggleDelegate::toggle_rects_at(const QAbstractItemView* view,
                                                                    const QModelIndex& index) const {
    QStyleOptionViewItem opt;
    opt.initFrom(view);
    opt.widget = view;
    // visualRect is in viewport coordinates, so the positions compared with the result must be
    // too.
    opt.rect = view->visualRect(index);
    opt.decorationSize = view->iconSize();
    opt.features |= QStyleOptionViewItem::HasDisplay;
    // This fills in the row's check box and icon, on which the layout depends; the rectangles can
    // be asked for only afterwards.
    initStyleOption(&opt, index);
    return toggle_rects(opt);
}

void PrepareGhostToggleDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    // The base class runs first because it may set the text colour itself, which the lines below
    // then replace. Selected rows keep the palette's highlight colours.
    QStyledItemDelegate::initStyleOption(option, index);
    if (selected(*option)) return;
    if (const auto brush = background_of(index)) {
        const QColor text = text_color_for_brush(*brush);
        option->palette.setColor(QPalette::Text, text);
        option->palette.setColor(QPalette::WindowText, text);
    }
}

void PrepareGhostToggleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    // The fill must come before the base class paints, or it would cover the text and icons.
    if (!selected(option))
        if (const auto brush = background_of(index)) painter->fillRect(option.rect, *brush);
    QStyledItemDelegate::paint(painter, option, index);
}

bool PrepareGhostToggleDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                             const QStyleOptionViewItem& option, const QModelIndex& index) {
    const bool release = event->type() == QEvent::MouseButtonRelease;
    const bool double_click = event->type() == QEvent::MouseButtonDblClick;
    // Without a view the click cannot be resolved to a toggle, and the event goes to the base
    // class.
    auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget));
    if ((release || double_click) && view && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        // A double-click there is the second half of two clicks: it neither toggles nor activates.
        if (double_click) {
            if (is_toggle_point(view, index, pos)) return true;
        } else if (handle_click(view, index, pos)) {
            return true;
        }
    }
    // QStyledItemDelegate toggles a check box by itself on release, so a click already handled
    // must not get this far, or the row would flip back.
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool PrepareGhostToggleDelegate::handle_click(QAbstractItemView* view, const QModelIndex& index,
                                              const QPoint& pos) const {
    if (!view || !index.isValid() || !(index.flags() & Qt::ItemIsUserCheckable)) return false;
    QAbstractItemModel* model = view->model();
    const auto [check, icon] = toggle_rects_at(view, index);
    const QModelIndexList chosen = selected_checkable(view, model);
    if (check.contains(pos)) {
        // The clicked row decides the new state for the whole group: if it is checked and two
        // other selected rows are not, all three end up unchecked. A partly checked row counts as
        // not checked and becomes checked.
        const bool was_checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        const QVariant state = was_checked ? Qt::Unchecked : Qt::Checked;
        // The selected rows are held as first-column indexes, so the clicked one is compared in
        // that column. A click outside the selection changes just its own row.
        const bool in_selection = chosen.contains(index.sibling(index.row(), 0));
        for (const QModelIndex& row : in_selection ? chosen : QModelIndexList{index})
            model->setData(row, state, Qt::CheckStateRole);
        return true;
    }
    if (shows_icon(index) && icon.contains(pos)) {
        // The new ghost value is the opposite of the clicked row's, so rows with mixed states end
        // up alike instead of each being flipped.
        const bool ghosted = !index.data(GHOST_STATE_ROLE).toBool();
        QModelIndexList rows;
        for (const QModelIndex& row : chosen)
            if (shows_icon(row)) rows << row;
        if (chosen.isEmpty()) rows = {index};
        for (const QModelIndex& row : rows) model->setData(row, ghosted, GHOST_STATE_ROLE);
        return true;
    }
    return false;
}

}  // namespace morcela::ui::sidebars
