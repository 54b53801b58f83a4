/*
 * Runs one mesh analysis on a worker thread and turns what the engine reports into Qt signals. The
 * constructor packs the input, set_options may replace the settings, and run() moves the input
 * into the engine together with a progress callback and a cancellation probe. An exception that
 * escapes the engine is turned into a result with its error text set, so the receiver has one path
 * for the different endings.
 */
#include "workers/analysis_worker.hpp"

#include "core/log.hpp"
#include "support/i18n.hpp"

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.analysis_worker"); }

// A stage's text in "analysis progress", looked up once more in "analysis progress label".
std::string stage_text(std::string_view text) {
    return support::translate_text("analysis progress label", text);
}

}  // namespace

AnalysisWorker::AnalysisWorker(std::filesystem::path path, QObject* parent, std::optional<geom::SewnArrays> arrays,
                               bool sewn, std::optional<bool> has_colors)
    : Job(parent) {
    // Queued signals between threads need the type registered; the static does this on the first
    // construction only.
    static const int registered = qRegisterMetaType<AnalysisResultPtr>("morcela::workers::AnalysisResultPtr");
    (void)registered;
    input_.path = std::move(path);
    input_.arrays = std::move(arrays);
    input_.sewn = sewn;
    input_.has_colors = has_colors;
}

QString AnalysisWorker::translate_label(const analyse::Progress& p) {
    using analyse::Stage;
    // Stays empty for a stage value that the switch does not list.
    std::string text;
    switch (p.stage) {
    case Stage::loading: text = stage_text(support::pgettext("analysis progress", "Loading mesh...")); break;
    case Stage::sewing: text = stage_text(support::pgettext("analysis progress", "Sewing vertices...")); break;
    case Stage::bodies: text = stage_text(support::pgettext("analysis progress", "Finding bodies...")); break;
    case Stage::pieces: text = stage_text(support::pgettext("analysis progress", "Splitting bodies...")); break;
    case Stage::volumes: text = stage_text(support::pgettext("analysis progress", "Measuring bodies...")); break;
    case Stage::shells: text = stage_text(support::pgettext("analysis progress", "Attaching inner shells...")); break;
    case Stage::shells_body:
        // The counted texts bypass stage_text, since their numbers are filled into the pattern:
        // done 3 and total 8 give "body 3/8" in the English text.
        text = support::translate_text("analysis progress label", "Attaching inner shells... body {done}/{total}",
                                       {{"done", static_cast<long long>(p.done)}, {"total", static_cast<long long>(p.total)}});
        break;
    case Stage::edges:
        text = stage_text(support::pgettext("analysis progress", "Checking open and non-manifold edges..."));
        break;
    case Stage::pinched: text = stage_text(support::pgettext("analysis progress", "Checking pinched points...")); break;
    case Stage::thickness: text = stage_text(support::pgettext("analysis progress", "Checking thickness...")); break;
    case Stage::self_intersections:
        text = stage_text(support::pgettext("analysis progress", "Checking self-intersections..."));
        break;
    case Stage::si_faults:
        text = support::translate_text("analysis progress label", "Checking self-intersections... ({faults} faults)",
                                       {{"faults", static_cast<long long>(p.faults)}});
        break;
    case Stage::foldovers: text = stage_text(support::pgettext("analysis progress", "Checking foldovers...")); break;
    case Stage::collisions: text = stage_text(support::pgettext("analysis progress", "Running collision checks...")); break;
    case Stage::collisions_done:
        // This pattern is looked up in the "analysis progress" context, unlike the other counted
        // texts, which use "analysis progress label".
        text = support::translate_text("analysis progress", "Checking collisions {done}/{total}",
                                       {{"done", static_cast<long long>(p.done)}, {"total", static_cast<long long>(p.total)}});
        break;
    case Stage::done: text = stage_text(support::pgettext("analysis progress", "Finishing...")); break;
    }
    return QString::fromStdString(text);
}

void AnalysisWorker::emit_progress(const analyse::Progress& p) {
    // The engine calls this in the middle of its run, so an exception from building the text is
    // dropped: it costs one progress report instead of the whole analysis.
    try {
        emit progress(translate_label(p), p.percent);
    } catch (...) {
    }
}

void AnalysisWorker::run() {
    // The first run moves input_ away, so a second start would work on emptied input. It returns
    // without sending finished again.
    if (ran_) return;  // a worker runs once
    ran_ = true;
    std::shared_ptr<analyse::AnalysisResult> result;
    try {
        result = std::make_shared<analyse::AnalysisResult>(analyse::run_analysis(
            std::move(input_), [this](const analyse::Progress& p) { emit_progress(p); },
            cancel_probe(), options_));
    } catch (...) {
        // The engine reports its own failures in the result; this is the last resort (memory).
        const std::string text = analyse::current_failure_text();
        logger().error("Analysis failed: ", text);
        // Making the error result needs memory too, so this step can fail in its turn.
        try {
            result = std::make_shared<analyse::AnalysisResult>();
            result->error = text;
        } catch (...) {
            // Drops a result that was made but did not get its text, which would otherwise look
            // like a run without error.
            result.reset();
        }
    }
    // This is the class's own signal, which hides QThread::finished; that one follows once run()
    // has returned. The pointer is null when even the error result could not be made, so receivers
    // must test it.
    emit finished(result);
}

}  // namespace morcela::workers
