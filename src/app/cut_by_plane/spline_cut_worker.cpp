/*
 * Runs one closed spline cut on the job's thread and turns the outcome into a signal. run() passes
 * the stored request, the cancel probe and the engine to spline::run_closed_cut, and forwards each
 * step as a progress signal with translated text. Results are moved into the members before the
 * signal is emitted, because the handlers fetch them through the accessors.
 */
#include "cut_by_plane/spline_cut_worker.hpp"

#include "core/log.hpp"
#include "widgets/translation.hpp"

#include <exception>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.spline_worker"); }

QString step_text(const spline::RunStep& step) {
    using Kind = spline::RunStep::Kind;
    switch (step.kind) {
    case Kind::PreCut:
        return widgets::translated("cut by plane dialog", "Pre-cutting…");
    case Kind::Finalizing:
        return widgets::translated("cut by plane dialog", "Finalizing cut results…");
    case Kind::Attempt:
        break;
    }
    return widgets::translated("cut by plane dialog", "Cutting… (attempt {k} of {n})",
                               {{"k", std::to_string(step.attempt)}, {"n", std::to_string(step.attempts)}});
}

}  // namespace

// request_ is declared first in the class, so trial_ and reuse_ are initialised from the already
// moved-in request.
SplineCutWorker::SplineCutWorker(spline::ClosedRunRequest request, QObject* parent, spline::PatchCutEngine engine)
    : workers::Job(parent), request_(std::move(request)), engine_(std::move(engine)), trial_(request_.patches),
      reuse_(request_.reuse) {}

void SplineCutWorker::run() {
    const bool precut = request_.half_gap > 0.0;
    try {
        auto out = spline::run_closed_cut(
            request_, [this](const spline::RunStep& step) { emit progress(step.percent, step_text(step)); },
            cancel_probe(), &reuse_, engine_);
        trial_ = std::move(out.trial);
        // A run that hands back no reuse data leaves the held one in place.
        if (out.reuse) reuse_ = out.reuse;
        result_ = std::move(out.result);
        emit done();
    } catch (const Cancelled&) {
        // Caught ahead of the general handlers, so a requested stop is not reported as a failure.
        emit cancelled();
    } catch (const spline::SplineCutError& error) {
        if (precut) {
            // A refusal of the pre-cut is a plain failure.
            logger().warning("Spline: pre-cut refused: ", error.what());
            emit failed(QString::fromStdString(error.what()));
            return;
        }
        // The caught object ends with this handler, so a copy is kept for refusal().
        refusal_ = std::make_shared<spline::SplineCutError>(error);
        emit refused();
    } catch (const std::exception& error) {
        logger().error("Spline: closed cut failed: ", error.what());
        emit failed(QString::fromStdString(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unknown error"));
    }
}

}  // namespace morcela::cut_by_plane
