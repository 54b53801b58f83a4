/*
 * Paints brush segments into the stroke journal on a worker thread, one at a time and in the order
 * posted. post() fills the queue, run() takes a segment and hands it to paint(), and the finished
 * result waits until take_results() collects it. One mutex guards the queue, the results and the
 * three flags; another guards the journal and the undo state, and run() lets go of the first
 * before paint() takes the second, so posting does not wait for a paint.
 */
#include "colorize/brush_painter.hpp"

#include "core/log.hpp"

#include <chrono>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.brush_painter"); }

}  // namespace

BrushPainter::BrushPainter(const colorize::SoupView& soup, QObject* parent) : workers::Job(parent), soup_(soup) {
    setObjectName(QStringLiteral("colorize_brush_painter"));
}

BrushPainter::~BrushPainter() { stop(); }

// The flag is set under the lock, so a worker about to sleep on wake_ cannot miss it. A segment
// already being painted is finished and its result kept; later posts are dropped.
void BrushPainter::stop() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
        segments_.clear();
    }
    requestInterruption();
    wake_.notify_all();
    if (isRunning()) wait();
}

void BrushPainter::post(Segment segment) {
    {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) return;
        segments_.push_back(std::move(segment));
    }
    wake_.notify_one();
}

std::vector<BrushPainter::Result> BrushPainter::take_results() {
    std::lock_guard lock(queue_mutex_);
    // Cleared in the same locked step that empties the results, so the next result signals again.
    // Three results finished before one call bring a single painted().
    signalled_ = false;
    return std::exchange(results_, {});
}

void BrushPainter::wait_idle() {
    std::unique_lock lock(queue_mutex_);
    // A painter that never started paints nothing: nothing to wait for.
    if (!isRunning()) return;
    // busy_ counts too, because the segment being painted has already left the queue.
    settled_.wait(lock, [this] { return stopping_ || (segments_.empty() && !busy_); });
}

bool BrushPainter::idle() const {
    std::lock_guard lock(queue_mutex_);
    return segments_.empty() && !busy_;
}

void BrushPainter::run() {
    for (;;) {
        Segment segment;
        {
            std::unique_lock lock(queue_mutex_);
            wake_.wait(lock, [this] { return stopping_ || !segments_.empty(); });
            if (stopping_) {
                busy_ = false;
                settled_.notify_all();
                return;
            }
            segment = std::move(segments_.front());
            segments_.pop_front();
            busy_ = true;
        }
        Result result;
        const auto start = std::chrono::steady_clock::now();
        try {
            result = paint(segment);
        } catch (const std::exception& e) {
            logger().warning("brush dab error: ", e.what());
            // The counts and the stroke's end still go back, so the receiver's tally stays right
            // and the end of the stroke is seen.
            result.stroke = segment.stroke;
            result.dabs = segment.dabs;
            result.ends = segment.ends;
        }
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool signal = false;
        {
            std::lock_guard lock(queue_mutex_);
            // The result is stored before busy_ falls, under one lock, so whoever wait_idle()
            // releases finds it waiting.
            results_.push_back(std::move(result));
            busy_ = false;
            signal = !signalled_;
            signalled_ = true;
        }
        settled_.notify_all();
        if (signal) emit painted();
    }
}

BrushPainter::Result BrushPainter::paint(const Segment& segment) {
    Result result;
    result.stroke = segment.stroke;
    result.dabs = segment.dabs;
    result.ends = segment.ends;
    result.arrays = segment.arrays;
    // A segment without radius only carries its positions (and the stroke's end).
    const colorize::FootprintMap fps =
        segment.radius > 0.0
            ? colorize::stroke_footprints(soup_, segment.from, segment.to, segment.basis, segment.radius, segment.seed)
            : colorize::FootprintMap{};
    std::vector<colorize::StrokeJournal::Record> records;
    {
        std::lock_guard lock(journal_mutex_);
        if (segment.stroke != seen_stroke_) {
            // A new stroke: the journal as it stands is its undo step, taken at its first change.
            seen_stroke_ = segment.stroke;
            waiting_before_ = journal_.snapshot();
        }
        if (!fps.empty()) result.changed = journal_.apply_footprints(fps, segment.rgb);
        // Segments that change nothing keep the snapshot waiting: if only the third one alters a
        // face, the third result carries it.
        if (!result.changed.empty() && waiting_before_) {
            result.before = std::move(waiting_before_);
            waiting_before_.reset();
        }
        if (segment.arrays)
            for (std::int64_t face : result.changed) records.push_back(journal_.record(face));
    }
    // Records never change once made: their triangles are worked out without the lock.
    for (std::size_t i = 0; i < records.size(); ++i)
        result.faces.emplace_back(result.changed[i],
                                  records[i] ? colorize::StrokeJournal::face_arrays(soup_, *records[i]) : std::nullopt);
    return result;
}

void BrushPainter::restart_stroke() {
    std::lock_guard lock(journal_mutex_);
    // Zero matches no stroke numbered from one, so paint() takes the next segment for a new
    // stroke.
    seen_stroke_ = 0;
    waiting_before_.reset();
}

}  // namespace morcela::colorize_ui
