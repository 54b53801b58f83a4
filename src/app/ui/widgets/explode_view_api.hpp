#pragma once

// What the window asks of its Explode view: the pieces of a results folder, their labels,
// steps, visibility, ghosting and selection, the help and results messages, the camera, the
// theme and the release of the view. The program's view implements every part; a stand-in
// in a test overrides the parts it watches, the others do nothing.

#include <QString>
#include <QStringList>

class QObject;

namespace morcela::ui::widgets {

class ExplodeViewApi {
public:
    virtual ~ExplodeViewApi() = default;

    // The pieces shown, loaded from the results folder.
    virtual QStringList load_all_final_stl(const QString&) { return {}; }
    virtual void finalize_after_camera_set(const QStringList&) {}
    virtual void explode_step(int) {}
    virtual void toggle_labels_visibility() {}
    virtual void set_piece_visible(const QString&, bool) {}
    virtual void set_piece_ghosted(const QString&, bool) {}
    virtual void set_selected_paths(const QStringList&) {}

    virtual void show_help() {}
    virtual void hide_help() {}
    virtual void show_results_message(const QString&) {}
    virtual void hide_results_message() {}

    virtual void _reset_camera_view() {}
    virtual void apply_theme() {}
    virtual void refresh_general_parameters() {}

    // A fine-paint worker that still runs, detached from the view; null when none runs.
    virtual QObject* release_fine_worker() { return nullptr; }
    virtual void clear_scene() {}
    virtual void dispose() {}
};

}  // namespace morcela::ui::widgets
