#pragma once

#include <QOpenGLWidget>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>

namespace morcela::view {

// A Qt OpenGL widget that hosts a VTK render window. Qt owns the context;
// VTK renders into it and Qt's mouse, wheel and key events drive the interactor.
class VtkView : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit VtkView(QWidget* parent = nullptr);
    ~VtkView() override;

    // The surface format VTK needs; set as the default before the application starts.
    static QSurfaceFormat default_format();

    vtkRenderer* renderer() const { return renderer_; }
    vtkGenericOpenGLRenderWindow* render_window() const { return window_; }
    vtkGenericRenderWindowInteractor* interactor() const { return interactor_; }

    // Asks for a repaint; VTK renders during the next paintGL.
    void request_render();
    // Renders the scene into VTK's frame at once, then asks Qt to show that frame.
    void render_now();
    // The mouse or key event being dispatched was taken by a tool, which asks for the frames
    // it needs itself: the view does not draw one for the event.
    void event_taken() { event_taken_ = true; }

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void make_current();
    void set_event_position(const QPointF& pos, Qt::KeyboardModifiers modifiers, int repeat = 0);
    void forward_key(QKeyEvent* event, bool press);

    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window_;
    vtkSmartPointer<vtkRenderer> renderer_;
    vtkSmartPointer<vtkGenericRenderWindowInteractor> interactor_;
    bool initialized_ = false;
    // The scene may differ from VTK's last frame. A repaint that Qt makes on its own (the window
    // activated, uncovered) shows the last frame again instead of drawing the whole scene.
    bool stale_ = true;
    bool event_taken_ = false;
};

}  // namespace morcela::view
