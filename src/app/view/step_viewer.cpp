/*
 * Shows recorded steps one at a time in a dialog and holds the calling thread until the dialog is
 * done. prop_of turns each drawable into a VTK prop, and draw() rebuilds the whole scene from the
 * chosen step. present_steps runs the dialog directly on the GUI thread; from another thread it
 * queues the window there and sleeps. The sleeping threads share one mutex, condition and closing
 * flag, which close_step_viewers sets at exit to wake them and keep further windows from opening.
 */
#include "view/step_viewer.hpp"

#include "core/utils.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QColor>
#include <QKeyEvent>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <memory>
#include <mutex>

#include <vtkActor.h>
#include <vtkActor2D.h>
#include <vtkBillboardTextActor3D.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

namespace morcela::view {

namespace td = surfacic::tenon_debug;

namespace {

// An unknown name gives an invalid QColor, whose components read as 0, so the drawable comes out
// black.
void set_color(double rgb[3], const std::string& name) {
    const QColor c(QString::fromStdString(name));
    rgb[0] = c.redF(), rgb[1] = c.greenF(), rgb[2] = c.blueF();
}

// Builds the prop for one drawable. Null means there is nothing to draw, as for a text without an
// anchor point or a line with fewer than two points; draw() skips those.
vtkSmartPointer<vtkProp> prop_of(const td::Drawable& d) {
    double rgb[3];
    set_color(rgb, d.color);
    switch (d.kind) {
    case td::Drawable::Kind::Text: {
        if (d.points.empty()) return nullptr;
        auto text = vtkSmartPointer<vtkBillboardTextActor3D>::New();
        text->SetInput(d.text.c_str());
        text->SetPosition(d.points.front()[0], d.points.front()[1], d.points.front()[2]);
        text->GetTextProperty()->SetColor(rgb);
        text->GetTextProperty()->SetFontSize(12);
        return text;
    }
    case td::Drawable::Kind::ScreenText: {
        auto text = vtkSmartPointer<vtkTextActor>::New();
        text->SetInput(d.text.c_str());
        auto* p = text->GetTextProperty();
        p->SetFontSize(14);
        p->SetColor(d.bottom ? 0.75 : 1.0, d.bottom ? 0.75 : 1.0, d.bottom ? 0.75 : 1.0);
        p->SetBackgroundColor(d.bottom ? 0.1 : 0.3, d.bottom ? 0.1 : 0.3, d.bottom ? 0.1 : 0.3);
        p->SetBackgroundOpacity(0.8);
        // Positions are fractions of the viewport, so the text keeps its place when the window is
        // resized. The right and top justification below make the corner text grow left and down
        // from (0.98, 0.98), into the view.
        text->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        if (d.bottom) {
            p->SetJustificationToCentered();
            text->SetPosition(0.5, 0.02);
        } else {
            p->SetJustificationToRight();
            p->SetVerticalJustificationToTop();
            text->SetPosition(0.98, 0.98);
        }
        return text;
    }
    default:
        break;
    }
    auto points = vtkSmartPointer<vtkPoints>::New();
    for (const auto& p : d.points) points->InsertNextPoint(p[0], p[1], p[2]);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    if (d.kind == td::Drawable::Kind::Line) {
        if (d.points.size() < 2) return nullptr;
        // One polyline cell runs through all the points: 4 points give a single cell 0, 1, 2, 3,
        // not three segments.
        cells->InsertNextCell(static_cast<vtkIdType>(d.points.size()));
        for (vtkIdType i = 0; i < static_cast<vtkIdType>(d.points.size()); ++i) cells->InsertCellPoint(i);
        pd->SetLines(cells);
    } else if (d.kind == td::Drawable::Kind::Points) {
        // VTK draws cells rather than bare points, so each point gets a vertex cell of its own.
        for (vtkIdType i = 0; i < static_cast<vtkIdType>(d.points.size()); ++i) {
            cells->InsertNextCell(1);
            cells->InsertCellPoint(i);
        }
        pd->SetVerts(cells);
    } else {
        for (const auto& t : d.triangles) {
            // A triangle with an index outside the point list is dropped, as VTK would otherwise
            // read past the points. With 4 points, indices 0 to 3 pass and 4 does not.
            if (t[0] < 0 || t[1] < 0 || t[2] < 0 || std::max({t[0], t[1], t[2]}) >= static_cast<int>(d.points.size()))
                continue;
            const vtkIdType ids[3] = {t[0], t[1], t[2]};
            cells->InsertNextCell(3, ids);
        }
        pd->SetPolys(cells);
    }
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    auto* prop = actor->GetProperty();
    prop->SetColor(rgb);
    prop->SetLineWidth(static_cast<float>(d.width));
    // Without lighting the colours appear as given, whatever way a surface faces.
    prop->LightingOff();
    if (d.kind == td::Drawable::Kind::Points) {
        // The radius serves as a point size in pixels, not a length in the scene; 0.4 is raised to
        // 1.
        prop->SetPointSize(static_cast<float>(std::max(1.0, d.radius)));
        prop->RenderPointsAsSpheresOn();
    }
    if (d.kind == td::Drawable::Kind::Mesh && d.wireframe) prop->SetRepresentationToWireframe();
    prop->SetOpacity(std::clamp(d.opacity, 0.0, 1.0));
    return actor;
}

}  // namespace

StepViewerWindow::StepViewerWindow(const QString& title, std::vector<td::Step> steps, QWidget* parent)
    : QDialog(parent), steps_(std::move(steps)) {
    setWindowTitle(title);
    resize(950, 780);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new VtkView(this);
    layout->addWidget(view_);
    view_->renderer()->SetBackground(0.08, 0.08, 0.1);
    view_->renderer()->GetActiveCamera()->ParallelProjectionOn();
    // Keys go to whichever widget has the focus, so both the view and the dialog are filtered. On
    // the dialog the filter also runs ahead of QDialog's own Escape handling.
    view_->installEventFilter(this);
    installEventFilter(this);
    draw(0);
}

bool StepViewerWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Right:
        case Qt::Key_D:
            draw(current_ + 1);
            // Returning true consumes the key, so it does not travel on from the view to the
            // dialog and move a second step.
            return true;
        case Qt::Key_Left:
        case Qt::Key_A:
            draw(current_ - 1);
            return true;
        case Qt::Key_Q:
        case Qt::Key_Escape:
            close();
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void StepViewerWindow::draw(int index) {
    // Leaving early matters for the clamp below, whose upper bound would be -1 with no steps,
    // under its lower bound 0.
    if (steps_.empty()) return;
    // With 5 steps, index 5 becomes 4 and -1 becomes 0, so a key pressed at either end redraws the
    // same step.
    current_ = std::clamp(index, 0, step_count() - 1);
    vtkRenderer* renderer = view_->renderer();
    // This also takes away the previous banner, which is why one is built again on each draw.
    renderer->RemoveAllViewProps();
    for (const auto& d : steps_[static_cast<std::size_t>(current_)].drawables)
        if (auto prop = prop_of(d)) renderer->AddViewProp(prop);
    td::Drawable banner;
    banner.kind = td::Drawable::Kind::ScreenText;
    banner.bottom = true;
    banner.text = "  [" + std::to_string(current_ + 1) + " / " + std::to_string(step_count()) +
                  "]    ←  →  navigation    Q  fermer  ";
    renderer->AddViewProp(prop_of(banner));
    // The view is fitted to each step anew, so zoom and pan are lost between steps while the
    // viewing direction stays.
    renderer->ResetCamera();
    view_->request_render();
}

namespace {

// Threads waiting for a window, and whether the program is closing (then nobody waits).
struct Handoffs {
    // Guards closing and also the closed flag of each waiting call.
    std::mutex mutex;
    // Shared by all waiting threads, hence notify_all: each one wakes and checks its own flag.
    std::condition_variable changed;
    bool closing = false;
};

Handoffs& handoffs() {
    static Handoffs h;
    return h;
}

}  // namespace

void present_steps(const std::string& title, const std::vector<td::Step>& steps) {
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    Handoffs& h = handoffs();
    {
        // The lock ends with this block; held during exec(), it would stop close_step_viewers from
        // setting the flag.
        std::lock_guard lock(h.mutex);
        if (h.closing) return;
    }
    // The GUI thread cannot sleep on the condition, because the window needs its event loop;
    // exec() runs a nested one instead.
    if (QThread::currentThread() == app->thread()) {
        StepViewerWindow window(QString::fromStdString(title), steps);
        window.exec();
        return;
    }
    // From a split thread: the window opens on the GUI thread, and this thread waits until it
    // is closed or the program closes (the GUI thread may then be waiting for this one).
    auto closed = std::make_shared<bool>(false);
    // The flag is shared, not a local taken by reference, because the waiting thread may leave on
    // closing while the window still lives and releases later.
    auto release = [closed] {
        Handoffs& hs = handoffs();
        {
            // Setting the flag under the mutex keeps the waiter from missing the wake-up between
            // its test and its sleep.
            std::lock_guard lock(hs.mutex);
            *closed = true;
        }
        hs.changed.notify_all();
    };
    QMetaObject::invokeMethod(
        app,
        [app, title, steps, release] {
            {
                // Closing may have begun while this call sat in the queue. No release is needed
                // then, as the closing flag ends the wait by itself.
                std::lock_guard lock(handoffs().mutex);
                if (handoffs().closing) return;
            }
            auto* window = new StepViewerWindow(QString::fromStdString(title), steps);
            window->setAttribute(Qt::WA_DeleteOnClose);
            // Released on finished or on destruction, whichever comes first; the second time only
            // sets the flag to true again.
            QObject::connect(window, &QDialog::finished, release);
            QObject::connect(window, &QObject::destroyed, release);
            QObject::connect(app, &QCoreApplication::aboutToQuit, window, &QWidget::close);
            window->show();
            window->raise();
            window->activateWindow();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(h.mutex);
    // The wait gives up the mutex while asleep, and the condition is tested again after each
    // wake-up, which may be spurious or meant for another window.
    h.changed.wait(lock, [&] { return *closed || h.closing; });
}

void close_step_viewers() {
    Handoffs& h = handoffs();
    {
        std::lock_guard lock(h.mutex);
        // Set before the windows are closed and not cleared again here, so calls still queued open
        // nothing. Waiting threads are woken from whichever thread calls this; widgets are touched
        // only on the GUI thread.
        h.closing = true;
    }
    h.changed.notify_all();
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<StepViewerWindow*>(w)) viewer->close();
}

void install_step_viewer() {
#ifdef MORCELA_DEVELOPER_BUILD
    td::set_development_run(core::is_source_build());
    td::set_presenter(present_steps);
    // The hook needs an existing application object, so this has to run after the application is
    // constructed.
    if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { close_step_viewers(); });
#endif
}

}  // namespace morcela::view
