#pragma once

// The Colorize brush in the 3D view: an exact round brush sized in millimetres at the surface.
// Ctrl + left drag paints with the current colour, Alt + left drag erases (both held: paints),
// a second click with Ctrl or Alt still held draws a straight stroke from the last dab,
// Ctrl/Alt + wheel or + and - resize it, Esc leaves the mode; without Ctrl or Alt the camera
// moves as usual. Every mouse move of a stroke is a dab: it goes to the stroke journal at once,
// and the overlay of the painted pieces above the preview, kept in blocks of faces, redraws the
// blocks the dabs changed once, as the next frame starts (dabs made while a frame is drawn are
// merged into the next one); a ring shows the brush under the mouse.

#include "colorize/brush_painter.hpp"
#include "colorize/stroke_journal.hpp"
#include "colorize/stroke_strings.hpp"

#include <QObject>
#include <QPointer>

#include <vtkActor.h>
#include <vtkRenderWindow.h>
#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <Eigen/Core>

#include <deque>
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
    // Dabs painted since the brush was created (one per press and per move of a stroke), the
    // segments they were painted in and the painter's time on them (s).
    std::size_t dabs() const { return dabs_; }
    std::size_t segments() const { return segments_; }
    double painter_seconds() const { return painter_seconds_; }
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

    // ---- journal (the dabs queued and on the painter's thread painted first) ----
    bool has_strokes();
    std::vector<colorize::Rgb> journal_colors();
    colorize::StrokeJournal::Snapshot snapshot();
    // Replaces the journal and redraws the faces whose pieces differ.
    void restore(const colorize::StrokeJournal::Snapshot& snap);
    // What every painted face shows.
    colorize::BrushRegions get_regions();
    // Paints every queued dab now and takes the results in.
    void settle();
    // Dabs not painted yet (queued here or on the painter's thread).
    std::size_t queued() const { return pending_.size() + in_flight_; }
    // The stroke faces encoded in the background after each stroke, once the running encodes
    // have ended (the Save takes their strings).
    std::shared_ptr<const colorize::StrokeStrings> encoded_strokes();

    // ---- events (the 3D view's interactor, the poll, the wheel) ----
    void on_press();
    void on_move();
    void on_release();
    // A turn of the wheel with Ctrl or Alt (the caller read them from the event): the size steps.
    void on_wheel(int sign);
    void on_key(const std::string& key);
    // Current Ctrl and Alt (the poll's); tests may replace the source of the keyboard state.
    using ModifierSource = std::function<std::pair<bool, bool>()>;
    void set_modifier_source(ModifierSource source) { modifiers_ = std::move(source); }
    std::pair<bool, bool> ctrl_alt() const;
    // Ctrl and Alt as the mouse event being handled carries them: a press made with Ctrl is a
    // Ctrl press even when the key is up again by the time it is handled.
    std::pair<bool, bool> event_ctrl_alt() const;

    // ---- display ----
    // Takes the display of the dirty faces (all when none given) and asks for a frame, which
    // redraws the blocks they lie in as it starts.
    void rebuild_overlay(const std::optional<std::vector<std::int64_t>>& dirty = std::nullopt);
    void remove_overlay();
    // An actor of the overlay as the next frame draws it; null when nothing is painted.
    vtkActor* overlay();
    // Actors of the overlay's blocks (and their edges with the triangles preview) now.
    std::size_t overlay_blocks() const { return blocks_.size(); }
    bool cursor_shown() const { return !cursor_.empty(); }
    const std::optional<Eigen::Vector3d>& anchor() const { return anchor_; }
    // The face and surface point under the mouse; none off the body.
    std::optional<std::pair<std::int64_t, Eigen::Vector3d>> pick();

private:
    // A press or a move of a stroke, waiting to be painted.
    struct PendingDab {
        Eigen::Vector3d pos = Eigen::Vector3d::Zero();
        std::int64_t face = -1;
        bool starts = false;                  // the press: the stroke starts from `from`
        std::optional<Eigen::Vector3d> from;  // the anchor of a straight stroke
        bool ends = false;                    // the release: the stroke ends after this dab
        bool erase = false;
        colorize::Rgb rgb{};
    };
    void queue_dab(const PendingDab& dab);
    // Merges the queued positions into segments and posts them to the painter.
    void drain();
    void take_painted();
    BrushPainter* painter();
    void show_cursor(const Eigen::Vector3d& pos, bool erase);
    void clear_cursor();
    void install_callbacks();
    void remove_callbacks();
    void modifier_tick();
    // The move handling with the keys held (from the event, or the poll's current state).
    void move_with(std::pair<bool, bool> keys);
    void sync_widgets(bool on);
    void sync_slider();
    void render();
    void encode_in_background();
    // The overlay's dirty blocks rebuilt; run as a frame starts.
    void flush_overlay();
    void watch_frames();
    void unwatch_frames();
    void wait_for_encodes();

    ColorizeTool& tool_;
    // The journal lives on the painter (none without a soup: nothing is painted).
    QPointer<BrushPainter> painter_;
    std::size_t in_flight_ = 0;
    std::uint64_t stroke_ = 0;
    std::shared_ptr<colorize::StrokeStrings> strings_ = std::make_shared<colorize::StrokeStrings>();
    std::vector<std::future<void>> encodes_;
    // The painted faces by blocks of consecutive face ids, each drawn by an actor of its own.
    struct OverlayBlock {
        // One slot per face of the block (empty arrays: nothing drawn there).
        std::vector<colorize::FaceArrays> faces;
        std::size_t painted = 0;
        vtkSmartPointer<vtkActor> actor, edges;
        bool dirty = false;
        void set(std::size_t slot, std::optional<colorize::FaceArrays> arrays);
    };
    OverlayBlock& block_of(std::int64_t face);
    std::map<std::int64_t, OverlayBlock> blocks_;
    bool overlay_dirty_ = false;
    unsigned long frame_observer_ = 0;
    vtkWeakPointer<vtkRenderWindow> watched_window_;
    std::vector<vtkSmartPointer<vtkActor>> cursor_;
    std::vector<unsigned long> observers_;
    QPointer<QObject> wheel_filter_;
    QPointer<QTimer> poll_;
    std::pair<bool, bool> last_mods_{false, false};
    ModifierSource modifiers_;
    bool mode_ = false;
    bool painting_ = false;
    bool erase_ = false;
    std::optional<Eigen::Vector3d> anchor_;
    std::deque<PendingDab> pending_;
    bool drain_posted_ = false;
    // Where the stroke being posted stands; the strokes that changed something.
    std::optional<Eigen::Vector3d> stroke_from_;
    std::uint64_t changed_stroke_ = 0;
    std::optional<Eigen::Vector3d> cursor_pos_;
    bool cursor_erase_ = false;
    std::size_t dabs_ = 0, segments_ = 0;
    double painter_seconds_ = 0.0;
};

}  // namespace morcela::colorize_ui
