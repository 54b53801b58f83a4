/*
 * Runs one mesh decimation on a background thread and hands the outcome back by signal. The
 * constructor gathers the options and keeps its own copies of two of them for the getters, because
 * run() moves the options into simplify::run_simplify. One object therefore serves a single run.
 */
#include "workers/sm_worker.hpp"

#include "core/log.hpp"
#include "support/i18n.hpp"

#include <QCoreApplication>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.sm_worker"); }

}  // namespace

SimplifyWorker::SimplifyWorker(std::filesystem::path input_path, double target_reduction, bool volume_preservation,
                               bool check_flipped, std::optional<geom::SewnArrays> arrays, std::filesystem::path program,
                               QObject* parent)
    : Job(parent) {
    // Qt has to know the result type by name before a queued signal can carry it between threads.
    qRegisterMetaType<morcela::simplify::SimplifyResult>("morcela::simplify::SimplifyResult");
    options_.input_path = std::move(input_path);
    options_.target_reduction = simplify::clamp_reduction(target_reduction);
    options_.volume_preservation = volume_preservation;
    options_.check_flipped = check_flipped;
    options_.arrays = std::move(arrays);
    check_flipped_ = check_flipped;
    target_reduction_ = options_.target_reduction;
    options_.program = std::move(program);
    // applicationFilePath() needs a living application object; without one the path stays empty.
    if (options_.program.empty() && QCoreApplication::instance())
        options_.program = QCoreApplication::applicationFilePath().toStdString();
}

void SimplifyWorker::run() {
    simplify::SimplifyHooks hooks;
    hooks.progress = [this](int pct, const std::string& text) { emit sub_progress(pct, QString::fromStdString(text)); };
    hooks.cancelled = cancel_probe();
    hooks.translate = [](std::string_view context, std::string_view text) { return support::pgettext(context, text); };
    simplify::SimplifyResult result;
    try {
        result = simplify::run_simplify(std::move(options_), hooks);
    } catch (const std::exception& error) {
        // The message travels inside the result, so the receiver gets finished_result on this path
        // too.
        logger().error("Simplify worker failed: ", error.what());
        result.error = error.what();
    }
    emit finished_result(result);
}

}  // namespace morcela::workers
