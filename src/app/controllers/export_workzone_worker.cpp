/*
 * Runs the 3MF export of a project folder on its own thread and turns the engine's callbacks into
 * Qt signals. run() passes progress on as it arrives, then converts the engine's result and emits
 * it once as export_finished. workzone_3mf_exporter() bundles the file listing with a factory for
 * this worker.
 */
#include "controllers/export_workzone_worker.hpp"

#include "core/log.hpp"
#include "paint/subregion_encoder.hpp"
#include "threemf/export_workzone_3mf.hpp"

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.export_workzone_worker"); }

}  // namespace

ExportWorkzoneWorker::ExportWorkzoneWorker(std::filesystem::path project_dir, QObject* parent)
    : WorkzoneExportThread(parent), project_dir_(std::move(project_dir)),
      num_workers_(static_cast<int>(paint::default_workers())) {}

void ExportWorkzoneWorker::run() {
    WorkzoneExportResult result;
    try {
        const threemf::ExportResult done = threemf::export_workzone_to_3mf(
            project_dir_,
            [this](int index, int total, const std::string& name, int pct) {
                emit sub_progress(index, total, QString::fromStdString(name), pct);
            },
            cancel_probe(),
            [this](int slot, int pct, const std::string& label) {
                emit thread_progress(slot, pct, QString::fromStdString(label));
            },
            static_cast<unsigned>(num_workers_));
        // The engine's result is copied into the signal's own type, each failed file becoming one
        // "source: message" string.
        for (const std::string& path : done.exported) result.exported.emplace_back(path);
        for (const auto& [src, error] : done.errors) result.errors.push_back(src + ": " + error);
        result.output_dir = done.output_dir;
        result.cancelled = done.cancelled;
    } catch (const std::exception& e) {
        logger().error("Workzone export failed: ", e.what());
        // Starts again from an empty result, so lists filled before the exception are not reported
        // beside the error.
        result = WorkzoneExportResult{};
        result.error = e.what();
    }
    emit export_finished(result);
}

WorkzoneExporter workzone_3mf_exporter() {
    // The worker is made without a parent; export_workzone_as_3mf gives it the window as its
    // owner.
    return {[](const std::filesystem::path& dir) { return threemf::list_export_files(dir); },
            [](const std::filesystem::path& dir) -> WorkzoneExportThread* { return new ExportWorkzoneWorker(dir); }};
}

}  // namespace morcela::controllers
