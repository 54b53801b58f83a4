#include "view/vtk_view.hpp"

#include "core/log.hpp"
#include "view/gl_renderer.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QWheelEvent>

#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkOpenGLState.h>
#include <vtkRenderWindowInteractor.h>

#include <cmath>
#include <string>
#include <utility>

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.vtk_view"); }

// The current context's renderer name; empty without a context.
std::string current_renderer() {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context) return {};
    const auto* text = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    return text ? std::string(text) : std::string();
}

// VTK's name for a key without a printable text (as its X11 interactor names them); the
// key's text otherwise, or nothing.
std::string key_sym(const QKeyEvent& event) {
    const bool keypad = event.modifiers().testFlag(Qt::KeypadModifier);
    switch (event.key()) {
        case Qt::Key_Return: return "Return";
        case Qt::Key_Enter: return keypad ? "KP_Enter" : "Return";
        case Qt::Key_Delete: return "Delete";
        case Qt::Key_Backspace: return "BackSpace";
        case Qt::Key_Escape: return "Escape";
        case Qt::Key_Tab: return "Tab";
        case Qt::Key_Left: return "Left";
        case Qt::Key_Right: return "Right";
        case Qt::Key_Up: return "Up";
        case Qt::Key_Down: return "Down";
        case Qt::Key_Home: return "Home";
        case Qt::Key_End: return "End";
        case Qt::Key_PageUp: return "Prior";
        case Qt::Key_PageDown: return "Next";
        case Qt::Key_Insert: return "Insert";
        default: break;
    }
    return event.text().toStdString();
}

}  // namespace

VtkView::VtkView(QWidget* parent) : QOpenGLWidget(parent) {
    window_ = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    renderer_ = vtkSmartPointer<vtkRenderer>::New();
    window_->AddRenderer(renderer_);
    interactor_ = vtkSmartPointer<vtkGenericRenderWindowInteractor>::New();
    interactor_->SetRenderWindow(window_);
    interactor_->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New());
    interactor_->EnableRenderOff();  // Qt decides when to paint.
    interactor_->Initialize();

    // VTK may need the context outside paintGL (picking, releasing resources).
    window_->AddObserver(vtkCommand::WindowMakeCurrentEvent, this, &VtkView::make_current);
    // The interactor asks for a render: schedule a Qt repaint instead.
    interactor_->AddObserver(vtkCommand::RenderEvent, this, &VtkView::request_render);

    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // The view is opaque: without an alpha channel, translucent and antialiased pixels are
    // not composed over what lies behind the widget (dark fringes on a light background).
    setTextureFormat(GL_RGB8);
}

VtkView::~VtkView() {
    makeCurrent();
    if (initialized_) window_->ReleaseGraphicsResources(window_);
    doneCurrent();
}

QSurfaceFormat VtkView::default_format() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 2);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    return format;
}

void VtkView::request_render() {
    stale_ = true;
    update();
}

void VtkView::render_now() {
    if (isValid()) {
        // VTK renders into its own framebuffer in Qt's context, as paintGL does; Qt shows the
        // frame at its next paint.
        makeCurrent();
        vtkOpenGLState* state = window_->GetState();
        state->Reset();
        state->Push();
        state->vtkglDepthFunc(GL_LEQUAL);
        window_->SetReadyForRendering(true);
        stale_ = false;
        window_->Render();
        window_->SetReadyForRendering(false);
        state->Pop();
    }
    update();
}

void VtkView::make_current() {
    // QOpenGLWidget::makeCurrent also binds the widget's framebuffer, which would
    // pull the binding from under VTK in the middle of a render: only switch contexts.
    if (QOpenGLContext::currentContext() != context()) makeCurrent();
}

void VtkView::initializeGL() {
    // A frame of a few million triangles takes twice as long with four samples per pixel on a
    // software rasteriser: there it is drawn with one.
    const std::string renderer = current_renderer();
    if (is_software_renderer(renderer) && window_->GetMultiSamples() > 0) {
        logger().info("OpenGL renderer \"", renderer, "\" draws in software: multisampling off");
        window_->SetMultiSamples(0);
    }
    window_->SetOwnContext(false);
    window_->SetFrameBlitModeToNoBlit();
    window_->SetAlphaBitPlanes(0);
    window_->SetMapped(1);
    window_->SetIsCurrent(true);
    const qreal ratio = devicePixelRatioF();
    window_->SetSize(std::lround(width() * ratio), std::lround(height() * ratio));
    window_->OpenGLInitContext();
    initialized_ = true;
    stale_ = true;
}

void VtkView::resizeGL(int w, int h) {
    const qreal ratio = devicePixelRatioF();
    const int pw = std::lround(w * ratio), ph = std::lround(h * ratio);
    window_->SetSize(pw, ph);
    interactor_->SetSize(pw, ph);
    interactor_->ConfigureEvent();
    stale_ = true;
}

void VtkView::paintGL() {
    // A view whose paints are held keeps its last frame: Qt still sends it the paint of a
    // resize or a first show, which would render the whole scene once more for nothing. It
    // renders when its updates come back on.
    if (!initialized_ || !updatesEnabled()) return;
    // Qt changed GL state since the last frame: resynchronise VTK's cache.
    vtkOpenGLState* state = window_->GetState();
    state->Reset();
    state->Push();
    state->vtkglDepthFunc(GL_LEQUAL);
    window_->SetReadyForRendering(true);
    if (stale_) {
        stale_ = false;  // a request made while VTK renders asks for another frame
        window_->Render();
    }

    // Copy VTK's frame into the widget's framebuffer.
    const int* size = window_->GetSize();
    state->PushDrawFramebufferBinding();
    state->vtkglBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    state->vtkglViewport(0, 0, size[0], size[1]);
    state->vtkglScissor(0, 0, size[0], size[1]);
    window_->BlitDisplayFramebuffer();
    state->PopDrawFramebufferBinding();
    window_->SetReadyForRendering(false);
    state->Pop();
}

void VtkView::set_event_position(const QPointF& pos, Qt::KeyboardModifiers modifiers, int repeat) {
    const qreal ratio = devicePixelRatioF();
    const int x = std::lround(pos.x() * ratio);
    const int y = std::lround((height() - pos.y() - 1) * ratio);
    interactor_->SetEventInformation(x, y, modifiers & Qt::ControlModifier ? 1 : 0,
                                     modifiers & Qt::ShiftModifier ? 1 : 0, 0, repeat);
    interactor_->SetAltKey(modifiers & Qt::AltModifier ? 1 : 0);
}

void VtkView::mousePressEvent(QMouseEvent* event) {
    set_event_position(event->position(), event->modifiers());
    switch (event->button()) {
        case Qt::LeftButton: interactor_->LeftButtonPressEvent(); break;
        case Qt::RightButton: interactor_->RightButtonPressEvent(); break;
        case Qt::MiddleButton: interactor_->MiddleButtonPressEvent(); break;
        default: break;
    }
    if (!std::exchange(event_taken_, false)) request_render();
}

void VtkView::mouseReleaseEvent(QMouseEvent* event) {
    set_event_position(event->position(), event->modifiers());
    switch (event->button()) {
        case Qt::LeftButton: interactor_->LeftButtonReleaseEvent(); break;
        case Qt::RightButton: interactor_->RightButtonReleaseEvent(); break;
        case Qt::MiddleButton: interactor_->MiddleButtonReleaseEvent(); break;
        default: break;
    }
    if (!std::exchange(event_taken_, false)) request_render();
}

void VtkView::mouseDoubleClickEvent(QMouseEvent* event) {
    set_event_position(event->position(), event->modifiers(), 1);
    if (event->button() == Qt::LeftButton) interactor_->LeftButtonPressEvent();
    request_render();
}

void VtkView::mouseMoveEvent(QMouseEvent* event) {
    set_event_position(event->position(), event->modifiers());
    interactor_->MouseMoveEvent();
    event_taken_ = false;
}

void VtkView::wheelEvent(QWheelEvent* event) {
    set_event_position(event->position(), event->modifiers());
    const int delta = event->angleDelta().y();
    if (delta > 0) interactor_->MouseWheelForwardEvent();
    else if (delta < 0) interactor_->MouseWheelBackwardEvent();
    event->accept();
    request_render();
}

void VtkView::forward_key(QKeyEvent* event, bool press) {
    const QPoint pos = mapFromGlobal(QCursor::pos());
    set_event_position(pos, event->modifiers(), event->isAutoRepeat() ? 1 : 0);
    const QString text = event->text();
    const char code = text.isEmpty() ? '\0' : text.at(0).toLatin1();
    interactor_->SetKeyCode(code);
    const std::string sym = key_sym(*event);
    interactor_->SetKeySym(sym.empty() ? nullptr : sym.c_str());
    // No CharEvent: VTK's styles turn characters into their own commands (3 stereo,
    // w wireframe, s surface, e and q quit...); the program's keys come from KeyPressEvent.
    if (press) {
        interactor_->KeyPressEvent();
    } else {
        interactor_->KeyReleaseEvent();
    }
    request_render();
}

void VtkView::keyPressEvent(QKeyEvent* event) { forward_key(event, true); }
void VtkView::keyReleaseEvent(QKeyEvent* event) { forward_key(event, false); }

void VtkView::enterEvent(QEnterEvent* event) {
    set_event_position(event->position(), Qt::NoModifier);
    interactor_->EnterEvent();
}

void VtkView::leaveEvent(QEvent*) { interactor_->LeaveEvent(); }

}  // namespace morcela::view
