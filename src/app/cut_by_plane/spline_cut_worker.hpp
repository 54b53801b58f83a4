#pragma once

// The closed spline cut's worker thread: one run of the closed engine (a plain cut with its
// shift retries, or the pre-cut), stopped by request only (the thread's interruption is the
// engine's cancel probe). It emits exactly one of done, refused, failed and cancelled.

#include "spline/cut_run.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <memory>
#include <optional>
#include <vector>

namespace morcela::cut_by_plane {

class SplineCutWorker : public workers::Job {
    Q_OBJECT
public:
    SplineCutWorker(spline::ClosedRunRequest request, QObject* parent = nullptr, spline::PatchCutEngine engine = {});

    const spline::ClosedRunRequest& request() const { return request_; }
    // Read by the handlers once the signal has arrived (the thread has written them before).
    const std::optional<spline::PatchCutResult>& result() const { return result_; }
    const std::vector<spline::PatchPtr>& trial() const { return trial_; }
    const std::shared_ptr<spline::SplineCutError>& refusal() const { return refusal_; }
    std::shared_ptr<spline::PatchReuse> reuse() const { return reuse_; }

signals:
    void progress(int percent, const QString& text);
    void done();
    void refused();
    void failed(const QString& message);
    void cancelled();

protected:
    void run() override;

private:
    spline::ClosedRunRequest request_;
    spline::PatchCutEngine engine_;
    std::optional<spline::PatchCutResult> result_;
    std::vector<spline::PatchPtr> trial_;
    std::shared_ptr<spline::SplineCutError> refusal_;
    std::shared_ptr<spline::PatchReuse> reuse_;
};

}  // namespace morcela::cut_by_plane
