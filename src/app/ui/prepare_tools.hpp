#pragma once

// The Prepare tools as the Prepare HUD, the Prepare menu and the window start and close them.
// The window's own set, a child of the window made with it, calls the tools; a test puts a
// stand-in in its place by making one.

#include <QObject>

namespace morcela::ui {

class MainWindow;

class PrepareTools : public QObject {
    Q_OBJECT

public:
    // Becomes the window's set; the set it replaces is deleted later.
    explicit PrepareTools(MainWindow& win);

    virtual void start_analysis();
    virtual void start_repair();
    virtual void show_simplify_panel();
    // The Colorize and Extract sessions take their new state.
    virtual void toggle_colorize(bool active);
    virtual void toggle_extract(bool active);
    // Opens the Cut by Plane/Spline bar once the body may be cut.
    virtual void confirm_cut_by_plane();
    virtual void toggle_cut_by_plane_bar(bool show);
    // The Rotate, Scale and DuzeZorur bars: opened (true) or closed as a cancel (false), and
    // their OK.
    virtual void toggle_rotate_bar(bool show);
    virtual void toggle_scale_bar(bool show);
    virtual void toggle_duzezorur_bar(bool show);
    virtual void apply_rotation();
    virtual void apply_scale_from_fields();
    virtual void apply_duzezorur_from_fields();

protected:
    MainWindow& window() const { return win_; }

private:
    MainWindow& win_;
};

// The window's set; null before the window makes it.
PrepareTools* prepare_tools_of(MainWindow& win);

}  // namespace morcela::ui
