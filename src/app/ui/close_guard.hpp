#pragma once

// Releases the graphics contexts of the window's 3D views while their native windows still
// exist: a render window released only after its native window is gone crashes.

#include <QObject>

#include <string>

class vtkRenderWindow;

namespace morcela::ui {

class MainWindow;

// Watches the main window's close event: with unsaved project changes the save question
// comes first, and its Cancel keeps the window open; otherwise the views are released.
class CloseGuard : public QObject {
    Q_OBJECT
public:
    explicit CloseGuard(MainWindow& win);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MainWindow& win_;
};

// Installs one guard on the window (a second call does nothing).
void install_close_guard(MainWindow& win);

// Finalises the Explode view's render window, then the main view's.
void finalize_vtk_before_close(MainWindow& win);

// The render window of a plot, a view widget or a window holding one; null when none answers.
vtkRenderWindow* render_window_of(QObject* object);

// Finalises the object's render window; false without one or on failure.
bool finalize_render_window(QObject* object, const std::string& label);

}  // namespace morcela::ui
