#pragma once

// The Colorize brush in the 3D view: an exact round brush sized in millimetres at the surface.
// Ctrl + left drag paints with the current colour, Alt + left drag erases (both held: paints),
// a second click with Ctrl or Alt still held draws a straight stroke from the last dab,
// Ctrl/Alt + wheel or + and - resize it, Esc leaves the mode; without Ctrl or Alt the camera
// moves as usual. Strokes go to the stroke journal and are drawn as one overlay of the painted
// pieces above the preview; a ring shows the brush under the mouse.

#include "colorize/stroke_journal.hpp"
#include "colorize/stroke_strings.hpp"

#include <QObject>
#include <QPointer>

#include <vtkActor.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <functional>
#include <future>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTimer;
class vtkInteractorObserver;

namespace morcela::colorize_ui {

class ColorizeTool;

inline constexpr double RADIUS_DEFAULT = 3.0;
inline constexpr double RADIUS_MIN = 0.5;
inline constexpr double RADIUS_MAX = 20.0;
inline constexpr double RADIUS_STEP = 0.5;
inline constexpr int CURSOR_SEGS = 48;

class ColorizeBrush : public QObject {
    Q_OBJECT
public:
    explicit ColorizeBrush(ColorizeTool& tool);
    ~ColorizeBrush() override;

    bool mode() const { return mode_; }
    // Dabs made since the brush was created (one per press and per move of a stroke).
    std::size_t dabs() const { return dabs_; }
    bool painting() const { return painting_; }
    bool erasing() const { return erase_; }
    double radius() const;
    void set_radius(double r);
    void toggle();
    // False when the body gives no soup (the brush button is then unchecked).
    bool enter();
    void exit();
    // End of the session: leaves the mode and removes the overlay; the journal goes with the object.
    void cleanup();

    // ---- journal ----
    const colorize::StrokeJournal& journal() const { return journal_; }
    bool has_strokes() const { return journal_.has_strokes(); }
    std::vector<colorize::Rgb> journal_colors() const { return journal_.journal_colors(); }
    colorize::StrokeJournal::Snapshot snapshot() const { return journal_.snapshot(); }
    // Replaces the journal and redraws the faces whose entries differ.
    void restore(const colorize::StrokeJournal::Snapshot& snap);
    // Every face's arrangement, those worked out in the background taken as they are.
    colorize::BrushRegions get_regions() const;
    // The stroke faces encoded in the background after each stroke, once the running encodes
    // have ended (the Save takes their strings).
    std::shared_ptr<const colorize::StrokeStrings> encoded_strokes();

    // ---- events (the 3D view's interactor, the poll, the wheel) ----
    void on_press();
    void on_move();
    void on_release();
    void on_wheel(int sign);
    void on_key(const std::string& key);
    // Current Ctrl and Alt; tests may replace the source of the keyboard state.
    using ModifierSource = std::function<std::pair<bool, bool>()>;
    void set_modifier_source(ModifierSource source) { modifiers_ = std::move(source); }
    std::pair<bool, bool> ctrl_alt() const;

    // ---- display ----
    // Redraws the overlay for the dirty faces (all when none given); does not render.
    void rebuild_overlay(const std::optional<std::vector<std::int64_t>>& dirty = std::nullopt);
    void remove_overlay();
    vtkActor* overlay() const { return overlay_; }
    vtkActor* overlay_edges() const { return overlay_edges_; }
    bool cursor_shown() const { return !cursor_.empty(); }
    const std::optional<Eigen::Vector3d>& anchor() const { return anchor_; }
    // The face and surface point under the mouse; none off the body.
    std::optional<std::pair<std::int64_t, Eigen::Vector3d>> pick();

private:
    void dab(const Eigen::Vector3d& pos, std::int64_t seed);
    void show_cursor(const Eigen::Vector3d& pos, bool erase);
    void clear_cursor();
    void install_callbacks();
    void remove_callbacks();
    void modifier_tick();
    void sync_widgets(bool on);
    void sync_slider();
    void render();
    void encode_in_background();
    // The press's dab, posted so that the press returns at once; a release or a move that comes
    // first paints it before anything else.
    void first_dab();
    void wait_for_encodes();

    ColorizeTool& tool_;
    colorize::StrokeJournal journal_;
    std::shared_ptr<colorize::StrokeStrings> strings_ = std::make_shared<colorize::StrokeStrings>();
    std::vector<std::future<void>> encodes_;
    std::map<std::int64_t, colorize::FaceArrays> cache_;
    vtkSmartPointer<vtkActor> overlay_, overlay_edges_;
    std::vector<vtkSmartPointer<vtkActor>> cursor_;
    std::vector<unsigned long> observers_;
    QPointer<QObject> wheel_filter_;
    QPointer<QTimer> poll_;
    std::pair<bool, bool> last_mods_{false, false};
    ModifierSource modifiers_;
    bool mode_ = false;
    bool painting_ = false;
    bool erase_ = false;
    std::optional<Eigen::Vector3d> last_pos_, anchor_;
    std::optional<std::pair<Eigen::Vector3d, std::int64_t>> first_dab_;
    // The stroke has changed nothing yet: its undo step waits for its first change.
    bool undo_pending_ = false;
    vtkSmartPointer<vtkInteractorObserver> saved_style_;
    std::optional<Eigen::Vector3d> cursor_pos_;
    bool cursor_erase_ = false;
    std::size_t dabs_ = 0;
};

}  // namespace morcela::colorize_ui
