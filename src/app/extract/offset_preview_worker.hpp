#pragma once

// The offset preview's build on a thread of its own: the offset cap of the patch at one Offset
// value. The stage labels arrive through progress, the whole engine result (cap, message,
// diagnostics) once through built, on success, failure and interruption alike. An interruption
// request is the engine's cancel probe: the build ends at its next cancel point.

#include "geom/indexed_mesh.hpp"
#include "offset/engine.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <functional>

#include <memory>
#include <optional>

namespace morcela::extract_ui {

using OffsetResultPtr = std::shared_ptr<const offset::OffsetResult>;

class OffsetPreviewWorker : public workers::Job {
    Q_OBJECT
public:
    // resolution_mm: the grid step, none for the engine's automatic step.
    OffsetPreviewWorker(geom::IndexedMesh patch, double offset_mm, std::optional<double> resolution_mm = std::nullopt,
                        QObject* parent = nullptr);

    double offset_mm() const { return offset_mm_; }
    std::optional<double> resolution_mm() const { return resolution_mm_; }

    // The engine call; tests replace it to hold or fail a build.
    using Engine = std::function<offset::OffsetResult(const geom::IndexedMesh&, double, const offset::OffsetCallbacks&,
                                                      std::optional<double>)>;
    void set_engine(Engine engine) { engine_ = std::move(engine); }

signals:
    void progress(const QString& stage);
    void built(morcela::extract_ui::OffsetResultPtr result);

protected:
    void run() override;

private:
    geom::IndexedMesh patch_;
    double offset_mm_;
    std::optional<double> resolution_mm_;
    Engine engine_;
};

}  // namespace morcela::extract_ui

Q_DECLARE_METATYPE(morcela::extract_ui::OffsetResultPtr)
