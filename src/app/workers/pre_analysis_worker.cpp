/*
 * Runs the piece count and measurement on a worker thread and emits one result through `done`,
 * null when there are no arrays, when an exception is caught or when the analysis returns nothing.
 * The callback given to run_pre_analysis has two uses: it answers whether to stop, and it moves
 * the progress from 5 to 60.
 */
#include "workers/pre_analysis_worker.hpp"

#include "core/log.hpp"
#include "support/i18n.hpp"

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.pre_analysis_worker"); }

}  // namespace

PreAnalysisWorker::PreAnalysisWorker(QString path, SewnArraysPtr arrays, QObject* parent)
    : Job(parent), path_(std::move(path)), arrays_(std::move(arrays)) {
    // A function-local static, so the type is registered once per process; Qt needs it to queue
    // the `done` argument to another thread.
    static const int registered = qRegisterMetaType<PreAnalysisResultPtr>("morcela::workers::PreAnalysisResultPtr");
    (void)registered;
}

void PreAnalysisWorker::run() {
    if (ran_) return;  // a worker runs once
    ran_ = true;
    // Moving empties the member, so this worker's share of the arrays is released when run() ends
    // and not when the worker is deleted.
    const SewnArraysPtr arrays = std::move(arrays_);  // the caller's reference stays
    PreAnalysisResultPtr result;
    const std::string path = path_.toStdString();
    try {
        if (!arrays) throw std::invalid_argument("no arrays");
        emit progress(QString::fromStdString(support::pgettext("analysis progress", "Counting pieces...")), 5);
        auto r = analyse::run_pre_analysis(path, arrays->points, arrays->faces, [&] {
            if (isInterruptionRequested()) return true;
            emit progress(QString::fromStdString(support::pgettext("analysis progress", "Measuring pieces...")), 60);
            return false;
        });
        if (r) {
            emit progress(QString::fromStdString(support::pgettext("analysis progress", "Measuring pieces...")), 95);
            result = std::make_shared<const analyse::PreAnalysisResult>(std::move(*r));
        }
    } catch (const std::exception& e) {
        logger().error("Pre-analysis of ", path, " failed: ", e.what());
        result.reset();
    } catch (...) {
        logger().error("Pre-analysis of ", path, " failed");
        result.reset();
    }
    emit done(result);
}

}  // namespace morcela::workers
