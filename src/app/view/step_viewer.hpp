#pragma once

// The developer's step viewer window: the split's recorded steps shown one at a time on the
// GUI thread (Right or d: next, Left or a: previous, q or Escape: close). A split thread that
// asks for it waits until the window is closed.

#include "surfacic/tenon_debug.hpp"

#include <QDialog>

#include <vector>

namespace morcela::view {

class VtkView;

class StepViewerWindow : public QDialog {
    Q_OBJECT
public:
    StepViewerWindow(const QString& title, std::vector<surfacic::tenon_debug::Step> steps, QWidget* parent = nullptr);

    int current() const { return current_; }
    int step_count() const { return static_cast<int>(steps_.size()); }
    VtkView* view() const { return view_; }
    const std::vector<surfacic::tenon_debug::Step>& steps() const { return steps_; }
    // Shows step index (held within the steps), as the arrow keys do.
    void show_step(int index) { draw(index); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void draw(int index);

    std::vector<surfacic::tenon_debug::Step> steps_;
    int current_ = 0;
    VtkView* view_ = nullptr;
};

// Opens the window on the GUI thread and waits until it is closed, from any thread.
void present_steps(const std::string& title, const std::vector<surfacic::tenon_debug::Step>& steps);

// At exit: closes every step viewer and releases the split threads waiting for one; no window
// opens afterwards, so a split cancelled at exit never waits for a window nobody can close.
void close_step_viewers();

// Makes the split's steps reach this window, in a development run of a developer build only.
void install_step_viewer();

}  // namespace morcela::view
