#include "workers/local_cut_worker.hpp"

#include "core/log.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "support/i18n.hpp"

#include <exception>
#include <string_view>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.local_cut"); }

QString translated(std::string_view context, std::string_view key) {
    return QString::fromStdString(support::translate_text(context, key));
}

QString normalised(QString text) {
    text = text.trimmed();
    while (text.endsWith('.')) text.chop(1);
    return text.trimmed().toCaseFolded();
}

}  // namespace

QString cut_cancel_report() { return translated("cut by plane dialog", "Cut cancelled."); }

bool is_cut_cancel_report(const QString& text) {
    const QString got = normalised(text);
    return got == normalised(QStringLiteral("Cut cancelled.")) || got == normalised(cut_cancel_report());
}

LocalCutWorker::LocalCutWorker(LocalCutInput input, QObject* parent) : Job(parent), input_(std::move(input)) {}

void LocalCutWorker::run_engine(const LocalCutInput& input) {
    cut_by_plane::run_local_cut(input.body, input.polyline, input.origin, input.normal, input.output_dir,
                                input.options);
}

void LocalCutWorker::run() {
    try {
        emit progress(10, translated("cut by plane dialog", "Preparing local cut…"));
        emit progress(35, translated("cut by plane dialog", "Running local cut…"));
        run_engine(input_);
        if (isInterruptionRequested()) {
            emit failed(cut_cancel_report());
            return;
        }
        emit progress(90, translated("cut by plane dialog", "Finalizing cut results…"));
        emit done(QString::fromStdString(input_.output_dir.string()));
    } catch (const cut_by_plane::CutInterrupted&) {
        emit failed(cut_cancel_report());
    } catch (const std::exception& error) {
        logger().warning("Local cut failed: ", error.what());
        emit failed(QString::fromStdString(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unknown error"));
    }
}

}  // namespace morcela::workers
