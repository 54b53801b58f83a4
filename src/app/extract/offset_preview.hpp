#pragma once

// The offset preview: the offset cap of the selection shown over the faded scene, rebuilt on a
// worker thread when the Offset or the Resolution changes, confirmed by OK (the extraction runs
// with the current Offset) or left by Cancel. One build runs at a time; an edit made while one
// runs queues exactly one new build with the values of that moment. Leaving asks a running
// build to stop and drops its result; the worker is kept until it has ended and is waited for
// when the window shuts down.

#include "extract/mode_preview.hpp"
#include "extract/offset_preview_worker.hpp"
#include "geom/indexed_mesh.hpp"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>

#include <optional>
#include <vector>

namespace morcela::extract_ui {

inline constexpr double OFFSET_PREVIEW_EXTRACT_ALPHA = 0.5;
// A build lasting longer than this shows its progress dialog.
inline constexpr int OFFSET_DIALOG_DELAY_MS = 2500;
inline constexpr std::size_t OFFSET_MAX_MARKERS = 8;
inline constexpr double OFFSET_ORPHAN_MARKER_MM = 2.0;
inline constexpr double OFFSET_OPEN_END_MARKER_MM = 0.8;

class OffsetPreview : public QObject {
    Q_OBJECT
public:
    explicit OffsetPreview(ModePreviews& previews);
    ~OffsetPreview() override;

    bool active() const;
    // Opens the preview and starts the first build; false when nothing could be shown.
    bool enter();
    // Starts a build with the current values, or queues one while a build runs.
    void rebuild();
    // Leaves; confirmed runs the extraction afterwards.
    void exit(bool confirmed);
    // Asks a running build to stop; its result will be dropped.
    void stop_worker();
    // Asks a running build to stop and waits for it (shutdown).
    void wait_worker();

    double offset_value();
    bool building() const { return worker_ != nullptr; }
    bool rebuild_queued() const { return queued_; }
    OffsetPreviewWorker* worker() const { return worker_; }
    QProgressDialog* progress_dialog() const { return dialog_; }
    bool cap_shown() const { return cap_shown_; }
    std::size_t marker_count() const { return markers_; }
    const std::optional<geom::IndexedMesh>& patch() const { return patch_; }
    // The values the build under way (or the last one) was started with.
    double built_offset() const { return built_offset_; }
    // Makes the workers; tests replace it to hold or fail a build.
    using WorkerFactory = std::function<OffsetPreviewWorker*(geom::IndexedMesh, double, std::optional<double>, QObject*)>;
    void set_worker_factory(WorkerFactory factory) { factory_ = std::move(factory); }

private:
    void set_ui(bool active);
    void on_progress(const QString& stage);
    void on_built(OffsetPreviewWorker* worker, const OffsetResultPtr& result);
    void dismiss_dialog();
    void clear_build_actors();
    void add_markers(const std::vector<Eigen::Vector3d>& centres, double radius);

    ModePreviews& previews_;
    SceneFade fade_;
    std::optional<geom::IndexedMesh> patch_;
    QPointer<OffsetPreviewWorker> worker_;
    // Workers asked to stop that have not ended yet (never destroyed while running).
    std::vector<QPointer<OffsetPreviewWorker>> finishing_;
    QPointer<QProgressDialog> dialog_;
    std::optional<bool> saved_interlock_visible_;
    bool queued_ = false;
    bool cap_shown_ = false;
    std::size_t markers_ = 0;
    int marker_batches_ = 0;
    double built_offset_ = 0.0;
    WorkerFactory factory_;
};

}  // namespace morcela::extract_ui
