/*
 * Finds ready Workzones and processes them one at a time on a worker thread, or runs one whole
 * batch there, while timers and bookkeeping stay on the GUI thread. scan() is the central step: a
 * timer, run_once() or the end of the previous Workzone calls it, and it starts at most one
 * Workzone. start_worker() pairs the work with a completion step that runs back on the GUI thread.
 * Pictures, reports and the check for the window's own split are sent from the worker to the GUI
 * thread, which therefore has to keep handling events, even during shut_down().
 */
#include "quotation/quotation_runner.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "quotation/auto_workzones.hpp"
#include "quotation/json_values.hpp"
#include "quotation/report.hpp"
#include "support/app_identity.hpp"
#include "support/display_constants.hpp"
#include "workers/engraving_glyphs.hpp"
#include "workers/split_worker.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

namespace morcela::quotation_ui {

namespace fs = std::filesystem;
using quotation::PictureMaker;

// The batch lays its cut planes as the window does.
static_assert(quotation::GRID_PLANE_MARGIN_MM == support::PLANE_MARGIN_MM);

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.runner"); }

// Seconds since the first call, from a timer that is started once; only differences between two
// results mean anything.
double now_s() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(clock.elapsed()) / 1000.0;
}

// Runs f on the GUI thread and waits for it; its exception comes back to the caller.
void on_gui(const std::function<void()>& f) {
    // A blocking queued call to the thread it is made from would wait for itself forever, so on
    // the GUI thread, or without an application object, f runs directly.
    if (!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread()) {
        f();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            // An exception must not travel through Qt's event loop, so it is caught on the GUI
            // thread, carried over in error and thrown again in the waiting thread. Capturing by
            // reference works because the caller's stack frame stays in place until the call has
            // finished.
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

// The off-screen pictures live on the GUI thread; the analysis asks for them from its thread.
class GuiPictures : public PictureMaker {
public:
    GuiPictures() {
        on_gui([this] { inner_ = quotation::offscreen_pictures(); });
    }
    // The inner object is released on the thread that created it. Errors are swallowed because an
    // exception leaving a destructor would end the program.
    ~GuiPictures() override {
        try {
            on_gui([this] { inner_.reset(); });
        } catch (...) {
        }
    }
    // The arguments are passed on by reference, which holds because the calling thread waits until
    // the picture is done.
    void piece(vtkPolyData* polydata, const std::vector<int>& caps, const fs::path& path, const geom::Rgb& colour,
               const std::vector<int>& bed, const std::optional<fs::path>& back) override {
        on_gui([&] { inner_->piece(polydata, caps, path, colour, bed, back); });
    }
    void overview(const std::vector<quotation::PictureItem>& items, const fs::path& path,
                  const std::optional<fs::path>& back) override {
        on_gui([&] { inner_->overview(items, path, back); });
    }

private:
    std::unique_ptr<PictureMaker> inner_;
};

}  // namespace

QuotationRunner::QuotationRunner(QWidget* window, quotation::QuotationSettings settings, QObject* parent)
    : QObject(parent), window_(window), settings_(std::move(settings)) {
    connect(&watch_, &QTimer::timeout, this, &QuotationRunner::scan);
    // Flushed after each line, so a program reading the output through a pipe sees progress at
    // once and not when the buffer fills.
    line_sink_ = [](const std::string& line) {
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    };
}

QuotationRunner::~QuotationRunner() { shut_down(); }

void QuotationRunner::update_settings(const quotation::QuotationSettings& settings) {
    // The open batch file was created with the old settings, so it is written out before they are
    // replaced, and the next Workzone gets a new one. While work is running it is left alone,
    // because the worker shares it.
    if (!busy()) flush_batch_file();
    settings_ = settings;
    missing_logged_ = false;
    // The interval never falls below one second: 5 s gives 5000 ms, 0 gives 1000 ms.
    if (watch_.isActive()) watch_.setInterval(std::max(1000, settings_.poll_seconds * 1000));
}

// The first scan comes one full interval later, not at once.
void QuotationRunner::start_watching() {
    watch_.start(std::max(1000, settings_.poll_seconds * 1000));
    logger().info("Quotation: watching job folder ", settings_.job_folder, " every ", settings_.poll_seconds, " s");
    emit state_changed(QStringLiteral("Quotation: watching %1").arg(QString::fromStdString(settings_.job_folder)));
}

void QuotationRunner::stop_watching() {
    if (!watch_.isActive()) return;
    watch_.stop();
    logger().info("Quotation: job folder watch stopped");
    emit state_changed(QStringLiteral("Quotation: watch stopped"));
}

// drain_ makes scan() keep scheduling itself until nothing is left, even without a watch. If a
// Workzone is running, this scan returns at once and the completion step of that Workzone carries
// on.
void QuotationRunner::run_once() {
    drain_ = true;
    scan();
}

// A runner without a window counts as visible, so it is not held back.
bool QuotationRunner::window_visible() const { return !window_ || window_->isVisible(); }

// Gathers what the worker needs while still on the GUI thread, as a copy of the current settings
// plus callbacks. Callbacks that touch GUI objects go through on_gui() or a queued call.
quotation::RunOptions QuotationRunner::run_options() {
    quotation::RunOptions o;
    o.settings = settings_;
    o.program_version = support::VERSION;
    // The lambda shares ownership of the flag instead of holding the runner, so the worker can
    // poll it without touching this object.
    const auto cancelled = cancelled_;
    o.cancelled = [cancelled] { return cancelled->load(); };
    // hardware_concurrency() may return 0 when the count is unknown; at least one thread is used
    // then.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The window's Split engraves with glyphs only the GUI thread can build: built here, once
    // for the work about to start.
    o.splitter = splitter_ ? splitter_
                           : quotation::engine_splitter(threads,
                                                        workers::split_glyph_set(*core::get_general_parameters()));
    o.pictures = [] { return std::unique_ptr<PictureMaker>(std::make_unique<GuiPictures>()); };
    o.slicing.max_parallel = quotation::default_slicer_runs();
    o.report = [](const nlohmann::ordered_json& result, const fs::path& workzone) {
        std::string name;
        on_gui([&] { name = write_workzone_report(result, workzone); });
        return name;
    };
    o.batch_report = [](const nlohmann::ordered_json& batch, const fs::path& job) {
        std::string name;
        on_gui([&] { name = write_batch_report(batch, job); });
        return name;
    };
    o.hold = [] {
        std::optional<std::string> why;
        on_gui([&] {
            if (workers::split_under_way()) why = "split";
        });
        return why;
    };
    // The status is queued without waiting, so the runner may be gone when it arrives. The guarded
    // pointer is tested on the GUI thread, just before the signal is sent.
    QPointer<QuotationRunner> self(this);
    o.status = [self](const std::string& text) {
        const QString line = QString::fromStdString(text);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, line] {
            if (self) emit self->state_changed(line);
        });
    };
    return o;
}

// Runs work on a new thread and, once that thread has finished, done on the runner's own thread.
// done can read what work wrote without a lock, because the two never overlap.
void QuotationRunner::start_worker(std::function<void()> work, std::function<void()> done) {
    worker_.reset(QThread::create(std::move(work)));
    worker_->setObjectName(QStringLiteral("quotation"));
    worker_done_ = std::move(done);
    // Tells a late finished signal from a current one. If worker 4 ends while shut_down() has
    // already raised the count to 5, its queued signal finds 4 != 5 and is ignored.
    const std::uint64_t generation = ++worker_generation_;
    connect(worker_.get(), &QThread::finished, this, [this, generation] {
        if (generation == worker_generation_ && worker_) settle_worker();
    });
    worker_->start();
}

void QuotationRunner::settle_worker() {
    // Its thread may still be leaving its body: deleted once it has.
    worker_.release()->deleteLater();
    // Emptied before the call, so that a completion step that leads to another start_worker() does
    // not have its new callback wiped.
    const std::function<void()> done = std::exchange(worker_done_, nullptr);
    if (done) done();
}

// One pass over the job folder. Each early return relies on something to call it again: the watch
// timer at its next tick or, while drain_ is set, a single shot or the end of the running
// Workzone.
void QuotationRunner::scan() {
    if (busy() || batch_running_ || cancelled_->load() || !window_visible()) return;
    const std::string job_text = quotation::trimmed(settings_.job_folder);
    std::error_code ec;
    if (job_text.empty() || !fs::is_directory(job_text, ec)) {
        // Warned about once, not at every tick; update_settings() clears the flag so that a new
        // record can warn again.
        if (!missing_logged_) logger().warning("Quotation: job folder not set or not found: '", job_text, "'");
        missing_logged_ = true;
        drain_ = false;
        return;
    }
    // The window's own Split first: no Workzone starts before it has ended.
    if (workers::split_under_way()) {
        quotation::tell_wait_reason("split", wait_told_);
        if (drain_) QTimer::singleShot(quotation::HOLD_POLL_MS, this, &QuotationRunner::scan);
        return;
    }
    const fs::path job(job_text);
    // Done before the pending list is read, so Workzones created from model files can be picked up
    // in this same pass.
    quotation::AutoOutcome autos = quotation::prepare_auto_workzones(job, settings_.ready_file_name, seen_,
                                                                     {quotation::trimmed(settings_.slicer_profile)});
    auto_problems_.tell(autos.problems);
    if (!autos.created.empty())
        emit state_changed(QStringLiteral("Quotation: %1 Workzone(s) created from model files").arg(autos.created.size()));
    std::vector<std::string> refused;
    const auto pending = quotation::pending_workzones(job, settings_.ready_file_name, skip_, &refused);
    linked_out_.tell(refused);
    if (pending.empty()) {
        // Some model files are not ready yet, so a drain looks again in two seconds instead of
        // declaring the folder finished.
        if (autos.waiting > 0 && drain_) {
            QTimer::singleShot(2000, this, &QuotationRunner::scan);
            return;
        }
        // Idle: the summary's report lists every Workzone done.
        flush_batch_file();
        if (drain_) {
            drain_ = false;
            logger().info("Quotation: no ready Workzone left in ", job.string());
            emit state_changed(QStringLiteral("Quotation: nothing left to process"));
        }
        return;
    }
    // Time still to wait since the last Workzone ended: SETTLE_SECONDS minus the seconds elapsed.
    // Zero or less lets the next one start.
    const double wait = quotation::SETTLE_SECONDS - (now_s() - last_finish_);
    if (wait > 0) {
        if (drain_) QTimer::singleShot(500, this, &QuotationRunner::scan);
        return;
    }
    const fs::path workzone = pending.front();
    wait_told_.clear();
    // Shared by the worker, which fills it, and the completion step, which reads it later; a local
    // variable would be gone when scan() returns.
    auto outcome = std::make_shared<quotation::WorkzoneOutcome>();
    auto options = std::make_shared<quotation::RunOptions>(run_options());
    options->batch_file = batch_file_for(job, *options);
    start_worker([workzone, job, options, outcome] { *outcome = quotation::process_workzone(workzone, job, *options); },
                 [this, workzone, outcome] {
                     last_finish_ = now_s();
                     std::error_code ec;
                     // A Workzone that left no result file would be listed as pending again and
                     // repeated endlessly, so its name is set aside for the life of this runner. A
                     // cancelled one is not, as it did not fail.
                     if (!outcome->cancelled && !fs::exists(workzone / std::string(quotation::RESULT_FILENAME), ec))
                         skip_.insert(workzone.filename().string());
                     // Goes through the event loop, so settle_worker() has returned before the
                     // next Workzone starts.
                     if (drain_ && !cancelled_->load()) QTimer::singleShot(0, this, &QuotationRunner::scan);
                 });
}

// Prepares the batch now but starts it from batch_tick(), once the window is visible.
// batch_running_ keeps scan() from starting Workzones of its own until the batch has ended.
void QuotationRunner::run_batch(const QString& target) {
    if (cancelled_->load()) return;
    stop_watching();
    batch_running_ = true;
    logger().info("Quotation: batch mode, target ", target.trimmed().toStdString());
    // Stays 2 unless the work runs to its end and stores its own code.
    auto code = std::make_shared<int>(2);
    auto options = std::make_shared<quotation::RunOptions>(run_options());
    const std::string text = target.toStdString();
    const auto sink = line_sink_;
    const auto start = [this, code, options, text, sink] {
        start_worker([code, options, text, sink] { *code = quotation::run_batch(text, *options, sink); },
                     [this, code] {
                         batch_running_ = false;
                         last_finish_ = now_s();
                         emit batch_finished(cancelled_->load() ? 2 : *code);
                     });
    };
    batch_start_ = start;
    QTimer::singleShot(500, this, &QuotationRunner::batch_tick);
}

// The first step of a batch, once the window shows.
void QuotationRunner::batch_tick() {
    if (cancelled_->load() || !batch_start_) return;
    if (!window_visible()) {
        QTimer::singleShot(500, this, &QuotationRunner::batch_tick);
        return;
    }
    // Taken out of the member before it is called, so a later tick or shut_down() finds nothing
    // left to start.
    const auto start = std::move(batch_start_);
    batch_start_ = nullptr;
    start();
}

// Stops the timer, raises the cancel flag and waits for the worker to leave. It can be called
// repeatedly: without a worker it returns early. A batch still waiting for the window is dropped
// without a batch_finished signal.
void QuotationRunner::shut_down() {
    watch_.stop();
    cancelled_->store(true);
    batch_start_ = nullptr;
    if (!worker_) return;
    // Taken from the runner before the wait: a finished signal handled during it, or a shut_down
    // called again from it, finds no worker to release.
    ++worker_generation_;
    const std::unique_ptr<QThread> thread = std::move(worker_);
    const std::function<void()> done = std::exchange(worker_done_, nullptr);
    // The work may be waiting for a picture or a report on this thread.
    while (!thread->wait(20)) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // The finished signal was disarmed by the new generation, so the completion step is run here;
    // for a batch it still sends batch_finished, with code 2 because the cancel flag is set.
    if (done) done();
    // The window closes: the summary lists what was done; its report is left to the next run.
    batch_file_.reset();
}

// Returns the same object for consecutive Workzones of one job folder, so they add to one summary.
// A different folder first writes out the old summary.
std::shared_ptr<quotation::BatchFile> QuotationRunner::batch_file_for(const fs::path& job,
                                                                       const quotation::RunOptions& options) {
    if (batch_file_ && batch_job_ == job) return batch_file_;
    flush_batch_file();
    quotation::ReportWriter report;
    // The writer is copied into the lambda, so it does not depend on options staying alive. With
    // PDF reports off, report stays empty.
    if (options.batch_report && settings_.write_pdf)
        report = [write = options.batch_report, job](const nlohmann::ordered_json& batch) { return write(batch, job); };
    batch_file_ = std::make_shared<quotation::BatchFile>(job, settings_, options.program_version, report);
    batch_job_ = job;
    return batch_file_;
}

void QuotationRunner::flush_batch_file() {
    // Detached first, so the member is already empty whether or not the write succeeds, and a
    // failed summary is logged once and not tried again at each idle scan.
    const std::shared_ptr<quotation::BatchFile> batch = std::exchange(batch_file_, nullptr);
    if (!batch) return;
    try {
        batch->flush();
    } catch (const std::exception& e) {
        logger().error("Quotation: batch summary could not be written: ", e.what());
    }
}

}  // namespace morcela::quotation_ui
