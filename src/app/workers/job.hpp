#pragma once

// What every background job of the window keeps to: it runs on a thread of its own and never
// touches the window; the window stops it with requestInterruption(), which the engine reads
// through cancel_probe() between its steps (throwing morcela::Cancelled); it reports progress
// and its one outcome (done, cancelled, or failed with the reason) through queued signals, and
// tells a cancellation apart from a failure.

#include <QThread>

#include <functional>

namespace morcela::workers {

class Job : public QThread {
    Q_OBJECT
public:
    using QThread::QThread;

    // The cancel probe handed to the engine: true once the window asked the job to stop.
    std::function<bool()> cancel_probe() const {
        return [this] { return isInterruptionRequested(); };
    }
};

}  // namespace morcela::workers
