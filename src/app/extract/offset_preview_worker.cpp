/*
 * Runs the offset engine on a worker thread and sends back one shared result. When a value fails
 * without being cancelled, it tries alternatives and records the first that yields a cap.
 * Exceptions become failed results with a message, so the receiver is told in those cases too.
 */
#include "extract/offset_preview_worker.hpp"

#include "core/log.hpp"

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.offset.of_worker"); }

}  // namespace

OffsetPreviewWorker::OffsetPreviewWorker(geom::IndexedMesh patch, double offset_mm, std::optional<double> resolution_mm,
                                         QObject* parent)
    : workers::Job(parent), patch_(std::move(patch)), offset_mm_(offset_mm), resolution_mm_(resolution_mm),
      engine_(&offset::compute_offset_cap) {
    // The result crosses threads in a queued signal, which needs the type registered by name. The
    // static makes this happen once.
    static const int registered = qRegisterMetaType<OffsetResultPtr>("morcela::extract_ui::OffsetResultPtr");
    (void)registered;
}

void OffsetPreviewWorker::run() {
    auto result = std::make_shared<offset::OffsetResult>();
    try {
        offset::OffsetCallbacks callbacks;
        callbacks.progress = [this](const std::string& stage) { emit progress(QString::fromStdString(stage)); };
        callbacks.check_cancel = cancel_probe();
        *result = engine_(patch_, offset_mm_, callbacks, resolution_mm_);
        // A failed value is said with one that works, when one does.
        if (!result->ok && !result->cancelled()) {
            emit progress(QStringLiteral("Looking for an Offset value that works..."));
            for (const double v : offset::offsets_to_try(offset_mm_)) {
                // The original failure stays in result; only the working value is added to it. A
                // cancel during the search ends it without a suggestion.
                const offset::OffsetResult other = engine_(patch_, v, callbacks, resolution_mm_);
                if (other.cancelled()) break;
                if (other.ok && other.cap) {
                    result->works_at = v;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        logger().error("Offset preview build failed: ", e.what());
        *result = {};
        result->message = e.what();
    } catch (...) {
        logger().error("Offset preview build failed");
        *result = {};
        result->message = "unknown error";
    }
    emit built(std::move(result));
}

}  // namespace morcela::extract_ui
