#pragma once

// The main window of a GUI test as a user sees it: sized, shown, exposed and active, working
// in its own Workzone.

#include "ui/main_window.hpp"
#include "view/plotter.hpp"

#include <QSize>
#include <QTest>

#include <vtkCamera.h>
#include <vtkRenderer.h>

#include <array>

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

// Where the view's camera stands and looks: position, focal point and view-up.
inline std::array<double, 9> camera_pose(ui::MainWindow& win) {
    std::array<double, 9> p{};
    vtkCamera* camera = win.plt->renderer()->GetActiveCamera();
    camera->GetPosition(p.data());
    camera->GetFocalPoint(p.data() + 3);
    camera->GetViewUp(p.data() + 6);
    return p;
}

}  // namespace morcela::test
