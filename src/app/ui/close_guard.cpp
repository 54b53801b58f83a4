/*
 * Holds up the main window's close event until the save question is answered and the 3D views are
 * finalised. install_close_guard attaches the filter, eventFilter asks the question, and
 * finalize_vtk_before_close then passes the views to finalize_render_window, which finds each
 * render window through render_window_of. Standard exceptions along this path are logged, so one
 * failed release does not keep the next from running.
 */
#include "ui/close_guard.hpp"

#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QEvent>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkRenderWindow.h>

#include <exception>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.close_guard"); }

}  // namespace

// The window is the parent and so owns the guard; install_close_guard looks for this object name
// to avoid a second one.
CloseGuard::CloseGuard(MainWindow& win) : QObject(&win), win_(win) { setObjectName(QStringLiteral("closeGuard")); }

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &win_ && event && event->type() == QEvent::Close) {
        // Unsaved changes are asked about first; Cancel keeps the window open.
        bool go_on = true;
        try {
            go_on = controllers::_prompt_save_workzone_if_needed(win_);
        } catch (const std::exception& e) {
            logger().error("Save question before closing failed: ", e.what());
        }
        if (!go_on) {
            // Ignoring the event keeps the window open, and returning true stops it from reaching
            // the window's own close handler.
            event->ignore();
            return true;
        }
        try {
            finalize_vtk_before_close(win_);
        } catch (const std::exception& e) {
            logger().debug("Close guard: ", e.what());
        }
    }
    return QObject::eventFilter(watched, event);
}

void install_close_guard(MainWindow& win) {
    if (win.findChild<CloseGuard*>(QStringLiteral("closeGuard"), Qt::FindDirectChildrenOnly)) return;
    win.installEventFilter(new CloseGuard(win));
}

vtkRenderWindow* render_window_of(QObject* object) {
    if (!object) return nullptr;
    // The main window is tested before the general child search, which could find the view of
    // another panel inside it.
    if (auto* window = qobject_cast<MainWindow*>(object)) {
        if (window->plt) return window->plt->render_window();
        if (window->vtk_widget) return window->vtk_widget->render_window();
        return nullptr;
    }
    if (auto* plotter = qobject_cast<view::Plotter*>(object)) return plotter->render_window();
    if (auto* view = qobject_cast<view::VtkView*>(object)) return view->render_window();
    if (auto* view = object->findChild<view::VtkView*>()) return view->render_window();
    return nullptr;
}

bool finalize_render_window(QObject* object, const std::string& label) {
    vtkRenderWindow* window = render_window_of(object);
    if (!window) {
        logger().debug(label, ": no render window");
        return false;
    }
    try {
        // The view's context must be current while its resources go.
        auto* view = qobject_cast<view::VtkView*>(object);
        if (!view && object) view = object->findChild<view::VtkView*>();
        // For the main window its own view replaces whichever child the search met first, so the
        // context made current belongs to the window being finalised.
        if (auto* main = qobject_cast<MainWindow*>(object)) view = main->vtk_widget;
        // Without a valid view the context calls are skipped, but Finalize still runs.
        const bool current = view && view->isValid();
        if (current) view->makeCurrent();
        window->Finalize();
        if (current) view->doneCurrent();
        logger().debug(label, ": released");
        return true;
    } catch (const std::exception& e) {
        logger().debug(label, ": failed: ", e.what());
        return false;
    }
}

void finalize_vtk_before_close(MainWindow& win) {
    if (win.explode().explode_widget) finalize_render_window(win.explode().explode_widget, "Explode view");
    try {
        optimizesplit::finalize_offscreen(*win.tools.get<optimizesplit::OptimizeTool>());
    } catch (const std::exception& e) {
        logger().debug("Optimize off-screen window: ", e.what());
    }
    finalize_render_window(win.vtk_widget, "Main view");
    logger().info("3D views released before the window closes");
}

}  // namespace morcela::ui
