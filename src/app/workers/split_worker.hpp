#pragma once

// The Split's worker thread: it makes the staging folder the run writes into and the job of the
// request when it is built (GUI thread), then runs the split engine on its own thread and
// reports through queued signals.

#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"

#include "workers/job.hpp"

#include <QPointer>
#include <QString>
#include <QThread>

#include <filesystem>
#include <optional>
#include <vector>

namespace morcela::workers {

// The empty folder a Split of model_path writes into until its set is whole, beside the
// results folder inside the Workzone; the previous results stay untouched. Throws InputError
// without a Workzone, when the folders would lie outside it, or when what an earlier run left
// cannot be removed or the folder cannot be made. A link in the folder's place is removed,
// never followed.
std::filesystem::path prepare_split_staging(const std::optional<std::filesystem::path>& workzone,
                                            const std::filesystem::path& model_path);

class DynamicBatchWorker : public Job {
    Q_OBJECT

public:
    // Builds the job of the request on the calling (GUI) thread with the current settings, its
    // pieces going to the Workzone's staging folder; throws InputError when that folder cannot
    // be prepared.
    DynamicBatchWorker(surfacic::SplitRequest request, const std::optional<std::filesystem::path>& workzone,
                       QObject* parent = nullptr);

    const surfacic::SplitJob& job() const { return job_; }
    // Where the pieces are written while the run lasts (the staging folder).
    const std::filesystem::path& output_dir() const { return job_.output_dir; }
    // The results folder a whole set replaces.
    const std::filesystem::path& results_dir() const { return results_dir_; }
    // How the run ended; read once split_finished has come.
    const surfacic::SplitOutcome& outcome() const { return outcome_; }

signals:
    void progress(int step, const QString& label);
    void thread_progress(int bar, int percent, const QString& label);
    // The run is over and outcome() tells how; emitted once from the thread body, before the
    // thread ends.
    void split_finished();

protected:
    void run() override;

private:
    surfacic::SplitJob job_;
    std::filesystem::path results_dir_;
    surfacic::SplitOutcome outcome_;
};

// Registers a started worker for the exit-time wait (purging ended ones first).
void track_split_worker(DynamicBatchWorker* worker);
// Interrupts every tracked worker that still runs, waits for it and removes its unsettled
// pieces; empties the list.
void wait_split_workers_before_exit();
// The tracked workers that still exist (for checks).
std::vector<QPointer<DynamicBatchWorker>> tracked_split_workers();
// A Split of the window runs, or has ended without being settled yet (its worker still exists).
bool split_under_way();

}  // namespace morcela::workers
