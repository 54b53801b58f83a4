#pragma once

// The main window of a GUI test as a user sees it: sized, shown, exposed and active, working
// in its own Workzone.

#include "ui/main_window.hpp"

#include <QSize>
#include <QTest>

#include <filesystem>

namespace morcela::test {

// False when the window never became exposed or active.
[[nodiscard]] inline bool show_main_window(ui::MainWindow& win, const std::filesystem::path& zone,
                                           QSize size = QSize(1280, 800)) {
    win.resize(size);
    win.show();
    if (!QTest::qWaitForWindowExposed(&win)) return false;
    win.activateWindow();
    if (!QTest::qWaitForWindowActive(&win)) return false;
    win.set_project_dir(zone);
    return true;
}

}  // namespace morcela::test
