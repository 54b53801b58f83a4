#include "bootstrap/build_selfcheck.hpp"
#include "core/log.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QSurfaceFormat>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    // Self-check: before anything else, and without any Qt application.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check-modules") == 0) return morcela::bootstrap::run_selfcheck(std::cout);

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "--debug") == 0)
            morcela::core::set_log_level(morcela::core::LogLevel::Debug);
    }

    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Tarnel");
    QApplication::setApplicationName("Morcela");

    QMainWindow window;
    window.setWindowTitle("Morcela");
    auto* view = new morcela::view::VtkView(&window);
    view->renderer()->SetBackground(0.16, 0.17, 0.19);
    window.setCentralWidget(view);
    window.resize(1280, 800);
    window.show();

    morcela::core::get_logger("morcela.main").info("started");
    return app.exec();
}
