/*
 * Shows one widget at a time in a splitter pane and moves the pane's width to and from zero as it
 * closes and opens. set_container comes first: it works out the stack, the splitter and the host,
 * which the other methods read through QPointers. show() then either closes the pane or puts the
 * widget in the stack, makes it the current page and opens the pane. hide_pane records the
 * splitter's sizes and show_pane uses them up, so a width outlives a close and reopen.
 */
#include "ui/sidebar_manager.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "widgets/translation.hpp"

#include <QLayout>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QWidget>

#include <algorithm>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebar_manager"); }

}  // namespace

SidebarManager::SidebarManager(QObject* parent) : QObject(parent) {}

QWidget* SidebarManager::container() const { return container_; }
QWidget* SidebarManager::current_widget() const { return current_; }
QSplitter* SidebarManager::splitter() const { return splitter_; }
QWidget* SidebarManager::host() const { return host_; }

void SidebarManager::set_container(QWidget* container, QSplitter* splitter) {
    if (!container)
        throw InternalError(morcela::widgets::translated("", "A valid container widget is required.").toStdString());
    // After this block one of stack_widget_ and stack_layout_ is set and the other is null.
    // stack_layout_ is cleared first so that a second call does not keep the former container's
    // layout.
    container_ = container;
    stack_widget_ = qobject_cast<QStackedWidget*>(container);
    stack_layout_ = nullptr;
    if (!stack_widget_) {
        stack_layout_ = qobject_cast<QStackedLayout*>(container->layout());
        if (!stack_layout_) {
            if (QLayout* existing = container->layout()) {
                // The container keeps its layout; the stack lives in a holder inside it.
                auto* holder = new QWidget(container);
                stack_layout_ = new QStackedLayout(holder);
                existing->addWidget(holder);
            } else {
                stack_layout_ = new QStackedLayout(container);
            }
            stack_layout_->setContentsMargins(0, 0, 0, 0);
            stack_layout_->setSpacing(0);
        }
    }

    // A splitter passed in wins; otherwise the climb stops at the first ancestor that casts to
    // one.
    splitter_ = splitter;
    for (QWidget* up = container->parentWidget(); !splitter_ && up; up = up->parentWidget())
        splitter_ = qobject_cast<QSplitter*>(up);

    // QSplitter::indexOf knows direct children only, so the container's ancestor just below the
    // splitter is kept as host. With no such ancestor the container itself stays host and
    // pane_index gives -1, which leaves the sizes alone.
    host_ = container;
    if (splitter_) {
        for (QWidget* w = container; w; w = w->parentWidget()) {
            if (w->parentWidget() == splitter_) {
                host_ = w;
                break;
            }
        }
    }
}

void SidebarManager::set_default_sizes(std::optional<QList<int>> sizes) { default_sizes_ = std::move(sizes); }

void SidebarManager::show(QWidget* widget, Owner owner) {
    if (!container_) return;
    owner_ = owner;
    if (!widget) {
        current_ = nullptr;
        hide_pane();
        return;
    }
    // A widget already in the stack is not added twice. On failure the function returns before
    // current_ changes, so the page shown before stays the current one.
    if (stack_index_of(widget) < 0 && !add_to_stack(widget)) {
        logger().warning("Cannot add the widget to the side pane");
        return;
    }
    if (!set_current_page(widget)) {
        logger().warning("Cannot switch the side pane's page");
        return;
    }
    widget->show();
    current_ = widget;
    show_pane();
}

int SidebarManager::pane_index() const {
    if (!splitter_ || !host_) return -1;
    return splitter_->indexOf(host_);
}

int SidebarManager::stack_index_of(QWidget* widget) const {
    if (stack_widget_) return stack_widget_->indexOf(widget);
    if (stack_layout_) return stack_layout_->indexOf(widget);
    return -1;
}

bool SidebarManager::add_to_stack(QWidget* widget) {
    if (stack_widget_) stack_widget_->addWidget(widget);
    else if (stack_layout_) stack_layout_->addWidget(widget);
    return stack_index_of(widget) >= 0;
}

bool SidebarManager::set_current_page(QWidget* widget) {
    if (stack_widget_) {
        stack_widget_->setCurrentWidget(widget);
        return stack_widget_->currentWidget() == widget;
    }
    if (stack_layout_) {
        stack_layout_->setCurrentWidget(widget);
        return stack_layout_->currentWidget() == widget;
    }
    return false;
}

// With sizes [300, 900] and the pane at index 0, [300, 900] is recorded and [0, 900] is set.
void SidebarManager::hide_pane() {
    const int index = pane_index();
    if (index >= 0) {
        QList<int> sizes = splitter_->sizes();
        if (index < sizes.size()) {
            // The record is made before the zero is written. A pane of 120 pixels or less leaves
            // the older record in place, so closing it twice does not replace a good width with 0.
            if (sizes[index] > SIDEBAR_MIN_USEFUL_WIDTH) remembered_sizes_ = sizes;
            sizes[index] = 0;
            bool others_empty = true;
            for (int i = 0; i < sizes.size(); ++i)
                if (i != index && sizes[i] != 0) others_empty = false;
            // If the pane held all the space, [400, 0] would become [0, 0]; the other panes get 1
            // instead, so the splitter has a non-zero size to share the room by.
            if (others_empty)
                for (int i = 0; i < sizes.size(); ++i)
                    if (i != index) sizes[i] = 1;
            splitter_->setSizes(sizes);
        }
    }
    if (host_) host_->hide();
    settle_splitter();
}

// The splitter lays its panes out at once rather than on its next turn of the event loop (a
// pane hidden or shown moves a handle): a view beside the pane is resized once, before it
// paints, not again after its first frame.
void SidebarManager::settle_splitter() {
    if (splitter_ && splitter_->isVisible() && host_ && host_->parentWidget() == splitter_) splitter_->refresh();
}

void SidebarManager::show_pane() {
    if (!host_) return;
    const int index = pane_index();
    // Read before the host is shown, because showing it can change the sizes that was_open is
    // judged by.
    const QList<int> current = index >= 0 ? splitter_->sizes() : QList<int>{};
    // A pane already shown at a useful width keeps the user's sizes.
    const bool was_open = !host_->isHidden() && index >= 0 && index < current.size() &&
                          current[index] > SIDEBAR_MIN_USEFUL_WIDTH;
    host_->show();
    if (index < 0 || was_open) {
        settle_splitter();
        return;
    }

    std::optional<QList<int>> candidate = remembered_sizes_;
    // The defaults take the place of the remembered sizes once, at the first opening that gets
    // this far; later openings begin with the remembered ones.
    if (!defaults_applied_ && default_sizes_) {
        candidate = default_sizes_;
        defaults_applied_ = true;
    }
    const int count = splitter_->count();
    // The size check comes before the indexing and keeps it in range. For pane 0, [100, 900] fails
    // because 100 is not above 120, and a list of two fails in a splitter of three.
    const auto usable = [&](const std::optional<QList<int>>& sizes) {
        return sizes && sizes->size() == count &&
               std::any_of(sizes->begin(), sizes->end(), [](int s) { return s != 0; }) &&
               (*sizes)[index] > SIDEBAR_MIN_USEFUL_WIDTH;
    };
    // The fallback asks only that the defaults have the right number of entries; failing that, the
    // splitter's present sizes are set again.
    if (!usable(candidate)) {
        if (default_sizes_ && default_sizes_->size() == count) candidate = default_sizes_;
        else candidate = splitter_->sizes();
    }
    splitter_->setSizes(*candidate);
    // The record serves one opening; the next close makes a new one from the widths the user has
    // by then.
    remembered_sizes_.reset();
    settle_splitter();
}

}  // namespace morcela::ui
