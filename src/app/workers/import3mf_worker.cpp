/*
 * Converts a 3MF package to a coloured PLY on the job's thread and reports how it ended. The
 * constructor only stores the inputs; run() turns them into import options, calls the converter
 * and fills result_, which finished_import then carries for a success, a cancellation or a failure
 * alike. The last two go through _cleanup_partial(), which removes the PLY and, when a paint
 * folder was given, the sidecar and the paint table.
 */
#include "workers/import3mf_worker.hpp"

#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "io/three_mf.hpp"
#include "threemf/import_3mf.hpp"

#include <algorithm>
#include <system_error>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.import3mf_worker"); }

}  // namespace

Import3mfWorker::Import3mfWorker(fs::path src, fs::path dest_ply, std::optional<std::vector<std::string>> plate_object_id,
                                 std::optional<double> target_height_mm, double detail_divisor,
                                 std::optional<fs::path> paint_table_dir, QObject* parent)
    : Job(parent),
      src_(std::move(src)),
      dest_ply_(std::move(dest_ply)),
      plate_object_id_(std::move(plate_object_id)),
      target_height_mm_(target_height_mm),
      detail_divisor_(detail_divisor),
      paint_table_dir_(std::move(paint_table_dir)) {
    qRegisterMetaType<morcela::workers::Import3mfResult>("morcela::workers::Import3mfResult");
}

void Import3mfWorker::run() {
    result_ = {};
    emit sub_progress(-1, QStringLiteral("Reading %1...").arg(QString::fromStdString(src_.filename().string())));
    threemf::ImportOptions options;
    options.plate_object_ids = plate_object_id_;
    options.target_height_mm = target_height_mm_;
    options.detail_divisor = detail_divisor_;
    options.should_cancel = cancel_probe();
    options.opened_after = true;  // the window opens the body it writes
    // A fraction of 0.5 shows 50 and 1.0 shows 99, because 100 is kept until the converter has
    // returned and no stop is pending.
    options.progress = [this](double f) {
        emit sub_progress(std::clamp(static_cast<int>(f * 100.0), 0, 99), QStringLiteral("Converting..."));
    };
    if (paint_table_dir_ && io::has_painted_colors(src_)) options.paint_table_dir = paint_table_dir_;
    try {
        result_.left_out = threemf::convert_3mf_to_ply_colored(src_, dest_ply_, options).left_out;
        // A stop that comes too late for the converter still counts: throwing here sends even a
        // finished PLY through the cleanup.
        if (isInterruptionRequested()) throw Cancelled();
        result_.ok = true;
        result_.output = dest_ply_;
        emit sub_progress(100, QStringLiteral("Loading mesh..."));
    } catch (const Cancelled&) {
        result_.cancelled = true;
        _cleanup_partial();
    } catch (const std::exception& e) {
        logger().error("3MF import of ", src_.string(), " failed: ", e.what());
        result_.error = e.what();
        _cleanup_partial();
    }
    emit finished_import(result_);
}

void Import3mfWorker::_cleanup_partial() {
    std::error_code ec;
    // A file that was never written is no error to fs::remove, so ec stays clear and nothing is
    // logged.
    fs::remove(dest_ply_, ec);
    if (ec) logger().warning("cannot remove ", dest_ply_.string(), ": ", ec.message());
    if (!paint_table_dir_) return;
    io::delete_sidecar(dest_ply_, false);
    fs::remove(paint::table_path(*paint_table_dir_), ec);
    if (ec) logger().warning("cannot remove the paint table: ", ec.message());
    // The folder goes only when nothing else is in it; an error while looking leaves it in place.
    if (fs::is_empty(paint::paint_dir(*paint_table_dir_), ec) && !ec) fs::remove(paint::paint_dir(*paint_table_dir_), ec);
}

}  // namespace morcela::workers
