/*
 * Puts a short centred text in the main 3D view while nothing is loaded, and takes it away again.
 * show_empty_hint builds a text actor, styles it from the overlay engine or from fallbacks, and
 * hands it to the renderer; hide_empty_hint undoes that. Both share two fields of the window: the
 * current actor and a done flag, which once set turns later show calls into no-ops. Exceptions end
 * in a debug log line.
 */
#include "ui/empty_hint.hpp"

#include "core/log.hpp"
#include "ui/main_window_ops.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/translation.hpp"

#include <vtkCoordinate.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <exception>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.empty_hint"); }

constexpr char HINT_CONTEXT[] = "empty view hint";

vtkRenderer* main_renderer(MainWindowOps& win) { return win.plt ? win.plt->renderer() : nullptr; }

void request_render(MainWindowOps& win) {
    if (win.plt) win.plt->render();
}

// The overlay engine's ratio wins, then the widget's if it is positive, then 1.0, so the font size
// never becomes zero for want of a ratio.
double hint_dpr(MainWindowOps& win) {
    if (win._overlay_engine) return win._overlay_engine->dpr();
    if (win.vtk_widget && win.vtk_widget->devicePixelRatioF() > 0.0) return win.vtk_widget->devicePixelRatioF();
    return 1.0;
}

// Without an overlay engine the choice follows the background's weighted brightness: pure green
// gives 0.7152, above 0.5, and takes the first set, while pure red gives 0.2126 and takes the
// second.
view::ThemeColours hint_colours(MainWindowOps& win, vtkRenderer* renderer) {
    if (win._overlay_engine) return win._overlay_engine->theme_colours();
    double bg[3] = {0.0, 0.0, 0.0};
    renderer->GetBackground(bg);
    if (0.2126 * bg[0] + 0.7152 * bg[1] + 0.0722 * bg[2] > 0.5) return {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, 0.6};
    return {{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, 0.35};
}

// The renderer must drop the actor before the pointer is cleared, since the pointer is what
// identifies it there.
void remove_actor(MainWindowOps& win) {
    if (!win._empty_hint_actor) return;
    if (vtkRenderer* renderer = main_renderer(win)) renderer->RemoveActor2D(win._empty_hint_actor);
    win._empty_hint_actor = nullptr;
}

}  // namespace

std::string hint_text() {
    return morcela::widgets::translated(HINT_CONTEXT, "Drag and drop a STL, OBJ or 3MF file here,").toStdString() + "\n" +
           morcela::widgets::translated(HINT_CONTEXT, "or open one with File / Open").toStdString();
}

void show_empty_hint(MainWindowOps& win) {
    try {
        if (win._empty_hint_done) return;
        vtkRenderer* renderer = main_renderer(win);
        if (!renderer) return;
        remove_actor(win);

        auto actor = vtkSmartPointer<vtkTextActor>::New();
        actor->SetInput(hint_text().c_str());
        vtkTextProperty* prop = actor->GetTextProperty();
        // The cast cuts decimals: a ratio of 1.25 gives 20, and 1.1 gives 17.
        prop->SetFontSize(static_cast<int>(16 * hint_dpr(win)));
        prop->BoldOff();
        prop->ItalicOff();
        prop->SetJustificationToCentered();
        prop->SetVerticalJustificationToCentered();
        prop->SetLineSpacing(1.4);
        prop->FrameOff();
        const view::ThemeColours colours = hint_colours(win, renderer);
        prop->SetColor(colours.text.data());
        prop->SetBackgroundColor(colours.background.data());
        prop->SetBackgroundOpacity(colours.opacity);
        // Normalized viewport coordinates keep the text in the middle when the view is resized.
        actor->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        actor->GetPositionCoordinate()->SetValue(0.5, 0.5);
        renderer->AddActor2D(actor);
        win._empty_hint_actor = actor;
        request_render(win);
    } catch (const std::exception& e) {
        logger().debug("Empty-view hint not shown: ", e.what());
    }
}

void hide_empty_hint(MainWindowOps& win, bool mark_done) {
    try {
        if (win._empty_hint_actor) {
            remove_actor(win);
            request_render(win);
        }
    } catch (const std::exception& e) {
        logger().debug("Empty-view hint not removed: ", e.what());
    }
    // Set outside the try block, so a failed removal still stops later shows.
    if (mark_done) win._empty_hint_done = true;
}

}  // namespace morcela::ui
