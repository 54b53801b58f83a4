#pragma once

#include "ui/main_window_ui.hpp"

namespace morcela::ui {

// The program's single main window and the context object of every interactive feature:
// the shared state and operations (MainWindowOps) under the interface build (MainWindowUI).
// Where both define an operation, the shared one is the window's.
class MainWindow final : public MainWindowUI {
    Q_OBJECT

public:
    // Builds the window: state, interface, post-build steps.
    MainWindow();
    ~MainWindow() override;

    // Sees the application's events before the widgets (the view's twice).
    bool eventFilter(QObject* source, QEvent* event) override;
};

}  // namespace morcela::ui
