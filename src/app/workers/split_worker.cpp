/*
 * Prepares a Split on the caller's thread, runs the engine on the worker's own thread and keeps a
 * list of workers for the wait at exit. Construction makes the staging folder first, then builds
 * the job that writes into it, so a folder that cannot be made stops the worker from being
 * created. During the run, engine callbacks become Qt signals, and written pieces go to the shared
 * read-ahead. The worker list has no lock, so its functions belong on one thread.
 */
#include "workers/split_worker.hpp"

#include "core/error.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "surfacic/split_results.hpp"
#include "surfacic_legacy/engine_choice.hpp"
#include "workers/piece_read_ahead.hpp"

#include <system_error>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.split_worker"); }

// True when path lies inside root (both made absolute and resolved as far as they exist).
bool lies_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    // Only the parent is resolved and the last name is put back as it stands, so a link in the
    // folder's own place is not followed here.
    const fs::path p = fs::weakly_canonical(path.parent_path(), ec) / path.filename();
    if (ec) return false;
    auto ri = r.begin();
    auto pi = p.begin();
    // Comparing whole path components keeps "/w2/a" from matching root "/w", which a text prefix
    // test would accept. The root itself gives false, as nothing of the path is left after the
    // loop.
    for (; ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *ri != *pi) return false;
    return pi != p.end();
}

// Forwards the engine's reports as the worker's signals.
class WorkerCallbacks final : public surfacic::SplitCallbacks {
public:
    explicit WorkerCallbacks(DynamicBatchWorker& worker) : worker_(worker) {}
    void progress(int step, const std::string& label) override {
        emit worker_.progress(step, QString::fromStdString(label));
    }
    void thread_progress(int bar, int percent, const std::string& label) override {
        emit worker_.thread_progress(bar, percent, QString::fromStdString(label));
    }
    void finished() override {}  // the worker tells once the outcome is kept
    bool is_interruption_requested() override { return worker_.isInterruptionRequested(); }
    void pieces_written(const std::vector<fs::path>& files) override { piece_read_ahead().read(files); }

private:
    DynamicBatchWorker& worker_;
};

// QPointer turns null when its worker is deleted, so an entry can outlive the object it names.
std::vector<QPointer<DynamicBatchWorker>>& tracked() {
    static std::vector<QPointer<DynamicBatchWorker>> workers;
    return workers;
}

}  // namespace

fs::path prepare_split_staging(const std::optional<fs::path>& workzone, const fs::path& model_path) {
    if (!workzone || workzone->empty()) throw InputError("A Split needs an open Workzone");
    std::error_code ec;
    if (!fs::is_directory(*workzone, ec)) throw InputError(*workzone, "the Workzone folder does not exist");
    const fs::path dir = core::results_dir_for(*workzone, model_path, "split");
    if (!lies_inside(dir, *workzone)) throw InputError(dir, "the results folder is outside the Workzone");
    try {
        return surfacic::make_split_staging(dir);
    } catch (const std::exception& e) {
        // Whatever standard exception the staging step raises reaches the caller as an InputError
        // naming the staging folder.
        throw InputError(surfacic::staging_dir_for(dir), e.what());
    }
}

DynamicBatchWorker::DynamicBatchWorker(surfacic::SplitRequest request,
                                       const std::optional<fs::path>& workzone, QObject* parent)
    : Job(parent) {
    request.output_dir = prepare_split_staging(workzone, request.model_path);
    // workzone holds a value here, since prepare_split_staging throws without one.
    results_dir_ = core::results_dir_for(*workzone, request.model_path, "split");
    job_ = surfacic::make_split_job(request, *core::get_general_parameters());
}

void DynamicBatchWorker::run() {
    WorkerCallbacks callbacks(*this);
    // The outcome is stored before split_finished goes out, so a receiver of that signal can read
    // it.
    outcome_ = surfacic_legacy::run_split_job(job_, callbacks);
    emit split_finished();
}

void track_split_worker(DynamicBatchWorker* worker) {
    auto& list = tracked();
    // A worker not yet started counts as ended here and would be dropped by the next call, hence
    // the need to start it before tracking.
    std::erase_if(list, [](const QPointer<DynamicBatchWorker>& w) { return !w || !w->isRunning(); });
    list.emplace_back(worker);
}

void wait_split_workers_before_exit() {
    for (const auto& worker : tracked()) {
        if (!worker || !worker->isRunning()) continue;
        logger().info("Exit: split still running, cancelling and waiting for in-flight cubes…");
        worker->requestInterruption();
        // The thread must have ended before its staging folder is removed, or it could still be
        // writing pieces there.
        worker->wait();
        // A run stopped at exit is never settled: its pieces go, the previous results stay.
        surfacic::discard_split_staging(worker->output_dir());
        logger().info("Exit: split worker stopped");
    }
    tracked().clear();
    piece_read_ahead().clear();
}

// Filters a copy, keeping workers that have ended but still exist; split_under_way relies on this.
std::vector<QPointer<DynamicBatchWorker>> tracked_split_workers() {
    auto list = tracked();
    std::erase_if(list, [](const QPointer<DynamicBatchWorker>& w) { return !w; });
    return list;
}

bool split_under_way() { return !tracked_split_workers().empty(); }

}  // namespace morcela::workers
