#pragma once

#include "ui/modes/base_mode.hpp"

#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

class QSplitter;
class QStackedLayout;
class QStackedWidget;
class QWidget;

namespace morcela::ui {

// A pane at or below this width (pixels) counts as collapsed.
inline constexpr int SIDEBAR_MIN_USEFUL_WIDTH = 120;

// Manager of one side pane of a splitter: shows one widget at a time in the pane's stack,
// hides the pane when there is nothing to show and gives it back its width when it returns.
class SidebarManager : public QObject {
    Q_OBJECT
public:
    using Owner = std::optional<modes::AppMode>;

    explicit SidebarManager(QObject* parent = nullptr);

    // Registers the pane's container; the splitter is the given one, else the nearest
    // splitter above the container. Throws InternalError for a null container.
    void set_container(QWidget* container, QSplitter* splitter = nullptr);
    // Sizes of the whole splitter used at the first show and as a fallback; none clears them.
    void set_default_sizes(std::optional<QList<int>> sizes);

    // Shows widget in the pane (added to the stack when new); null hides the pane. Nothing
    // happens before a container is set.
    void show(QWidget* widget, Owner owner = std::nullopt);
    void hide() { show(nullptr); }

    QWidget* container() const;
    QWidget* current_widget() const;
    Owner owner() const { return owner_; }
    QSplitter* splitter() const;
    // The splitter's child holding the container (the whole pane), else the container.
    QWidget* host() const;

private:
    int pane_index() const;
    int stack_index_of(QWidget* widget) const;
    bool add_to_stack(QWidget* widget);
    bool set_current_page(QWidget* widget);
    void hide_pane();
    void show_pane();
    void settle_splitter();

    QPointer<QWidget> container_;
    QPointer<QStackedWidget> stack_widget_;
    QPointer<QStackedLayout> stack_layout_;
    QPointer<QSplitter> splitter_;
    QPointer<QWidget> host_;
    QPointer<QWidget> current_;
    Owner owner_;
    std::optional<QList<int>> remembered_sizes_;
    std::optional<QList<int>> default_sizes_;
    bool defaults_applied_ = false;
};

}  // namespace morcela::ui
