#pragma once

// The automatic tolerance scan of a Ctrl+click on its own thread: each accepted step, the end
// with the best angle, or the failure arrive as queued signals. An interruption request ends
// the scan after the step under way, with its best angle.

#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include "workers/job.hpp"

#include <QThread>

#include <memory>
#include <optional>

namespace morcela::smart_select {

class AutoTuneWorker : public workers::Job {
    Q_OBJECT
public:
    AutoTuneWorker(std::shared_ptr<SmartSelector> selector, std::optional<double> max_angle, FaceSet blocked,
                   QObject* parent = nullptr);
    ~AutoTuneWorker() override;

    // A region as the signals hand it over: made for the receiver, which may take its faces
    // (the scan keeps no access to it).
    using Region = std::shared_ptr<morcela::smart_select::FaceSet>;

signals:
    void angle_done(double angle, const morcela::smart_select::AutoTuneWorker::Region& faces);
    void finished_ok(double angle, const morcela::smart_select::AutoTuneWorker::Region& faces);
    void failed();

protected:
    void run() override;

private:
    std::shared_ptr<SmartSelector> selector_;
    std::optional<double> max_angle_;
    FaceSet blocked_;
};

}  // namespace morcela::smart_select
