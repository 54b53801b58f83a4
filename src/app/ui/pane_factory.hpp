#pragma once

// Makes the widgets of the window's panes: the Workzone tree, the results tree and the
// Explode view, each in the given parent. The window's own factory makes the program's
// widgets; tests give stand-ins. A null widget is none.

class QWidget;

namespace morcela::ui {

class PaneFactory {
public:
    virtual ~PaneFactory() = default;
    virtual QWidget* make_workzone_tree(QWidget* parent) = 0;
    virtual QWidget* make_results_tree(QWidget* parent) = 0;
    virtual QWidget* make_explode_view(QWidget* parent) = 0;
};

}  // namespace morcela::ui
