#include "smart_select/auto_tune_worker.hpp"

#include "core/log.hpp"
#include "smart_select/auto_tune.hpp"

namespace morcela::smart_select {

namespace {
const core::Logger& logger() { return core::get_logger("morcela.smart_select.auto_tune_worker"); }
}  // namespace

AutoTuneWorker::AutoTuneWorker(std::shared_ptr<SmartSelector> selector, std::optional<double> max_angle,
                               FaceSet blocked, QObject* parent)
    : workers::Job(parent), selector_(std::move(selector)), max_angle_(max_angle), blocked_(std::move(blocked)) {
    static const int registered =
        qRegisterMetaType<morcela::smart_select::AutoTuneWorker::Region>("morcela::smart_select::AutoTuneWorker::Region");
    (void)registered;
}

AutoTuneWorker::~AutoTuneWorker() {
    // Never destroyed while running: the owner waits for the end of the step under way.
    requestInterruption();
    wait();
}

void AutoTuneWorker::run() {
    if (!selector_) {
        emit failed();
        return;
    }
    AutoTuneCallbacks callbacks;
    // Each region copied here, on the scan's thread, for the GUI thread to take.
    callbacks.angle_done = [this](double angle, const FaceSet& region) {
        emit angle_done(angle, std::make_shared<FaceSet>(region));
    };
    callbacks.interrupted = cancel_probe();
    AutoTuneResult result;
    try {
        result = run_auto_tune(*selector_, max_angle_, blocked_.empty() ? nullptr : &blocked_, callbacks);
    } catch (const std::exception& error) {
        logger().warning("[AutoTuneWorker] ", error.what());
        result.failed = true;
    }
    if (result.failed)
        emit failed();
    else
        emit finished_ok(result.best_angle, std::make_shared<FaceSet>(std::move(result.best_region)));
}

}  // namespace morcela::smart_select
