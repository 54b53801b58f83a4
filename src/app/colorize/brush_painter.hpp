#pragma once

// The Colorize brush's own thread: it paints the segments of the strokes into the stroke
// journal (footprints, what each face shows, the display triangles of the faces that changed)
// while the GUI thread goes on with the mouse and the frames. The GUI thread posts segments in
// order and takes the results back; it reads or replaces the journal only under its lock,
// after wait_idle() when what it reads must hold every segment posted.

#include "colorize/stroke_journal.hpp"

#include "workers/job.hpp"

#include <Eigen/Core>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morcela::colorize_ui {

class BrushPainter : public workers::Job {
    Q_OBJECT
public:
    // One capsule of a stroke, from `from` (none: a round dab) to `to`.
    struct Segment {
        std::uint64_t stroke = 0;
        std::optional<Eigen::Vector3d> from;
        Eigen::Vector3d to = Eigen::Vector3d::Zero();
        std::int64_t seed = -1;
        colorize::ViewBasis basis{Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
        double radius = 0.0;
        std::optional<colorize::Rgb> rgb;  // none: the eraser
        std::size_t dabs = 1;              // the mouse positions this segment paints
        bool ends = false;                 // the stroke's last segment
        bool arrays = true;                // the display triangles made here (no triangles preview)
    };
    struct Result {
        std::uint64_t stroke = 0;
        std::size_t dabs = 0;
        bool ends = false;
        std::vector<std::int64_t> changed;
        // With arrays: the display of each changed face (none: it shows nothing now).
        std::vector<std::pair<std::int64_t, std::optional<colorize::FaceArrays>>> faces;
        bool arrays = true;
        double seconds = 0.0;  // the painter's time on this segment
        // The journal before this stroke's first change, when this segment made it.
        std::optional<colorize::StrokeJournal::Snapshot> before;
    };

    // soup: the displayed body, kept by the caller until the painter has ended.
    BrushPainter(const colorize::SoupView& soup, QObject* parent = nullptr);
    ~BrushPainter() override;

    void post(Segment segment);
    std::vector<Result> take_results();
    // Returns once every posted segment is painted (its result waits in take_results).
    void wait_idle();
    bool idle() const;
    // Ends the thread (the segments not painted yet are dropped).
    void stop();
    // The journal was replaced (undo, redo): the next segment takes the undo step again.
    void restart_stroke();

    // The journal under the painter's lock.
    template <typename F>
    auto with_journal(F&& f) {
        std::lock_guard lock(journal_mutex_);
        return f(journal_);
    }

signals:
    // Results wait in take_results (queued to the GUI thread, one signal per batch).
    void painted();

protected:
    void run() override;

private:
    Result paint(const Segment& segment);

    const colorize::SoupView& soup_;
    colorize::StrokeJournal journal_;
    std::mutex journal_mutex_;
    mutable std::mutex queue_mutex_;
    std::condition_variable wake_, settled_;
    std::deque<Segment> segments_;
    std::vector<Result> results_;
    bool busy_ = false, stopping_ = false, signalled_ = false;
    // The last stroke painted, and the journal before it while its first change is to come.
    std::uint64_t seen_stroke_ = 0;
    std::optional<colorize::StrokeJournal::Snapshot> waiting_before_;
};

}  // namespace morcela::colorize_ui
