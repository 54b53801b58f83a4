/*
 * Runs work on a second thread while the calling thread waits in a local event loop, so the call
 * looks synchronous to its caller. Both ways of doing so catch an exception on the work's thread,
 * wait for that thread to end, and throw it again in the caller. run_in_background adds a delayed
 * busy dialog, which the work can relabel through queued calls.
 */
#include "workers/background_call.hpp"

#include "workers/job.hpp"

#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>

#include <memory>

namespace morcela::workers {

namespace {

// How long the work runs before the busy dialog shows.
constexpr int DIALOG_DELAY_MS = 400;

class CallJob : public Job {
public:
    explicit CallJob(const std::function<void()>& work) : work_(work) {}
    std::exception_ptr failure;

protected:
    void run() override {
        try {
            work_();
        } catch (...) {
            failure = std::current_exception();
        }
    }

private:
    // Held by reference, so the function must outlive the job; run_beside ensures this by waiting
    // before it returns.
    const std::function<void()>& work_;
};

}  // namespace

void run_beside(const std::function<void()>& work) {
    CallJob job(work);
    QEventLoop loop;
    // Connected before the start so that an early end is not missed. Being queued, a quit posted
    // just before loop.exec is still delivered inside it.
    QObject::connect(&job, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    job.start();
    if (!job.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    job.wait();
    // Needs no lock: wait() has already seen the thread end, so nothing writes failure any more.
    if (job.failure) std::rethrow_exception(job.failure);
}

void run_in_background(QWidget* parent, const QString& title, const QString& label, const std::function<void()>& work) {
    run_in_background(parent, title, label, [&](const SetLabel&) { work(); });
}

void run_in_background(QWidget* parent, const QString& title, const QString& label,
                       const std::function<void(const SetLabel& set_label)>& work) {
    std::exception_ptr failure;
    QEventLoop loop;
    // The range 0 to 0 makes the bar show activity instead of a percentage.
    QPointer<QProgressDialog> dialog = new QProgressDialog(label, QString(), 0, 0, parent);
    const SetLabel set_label = [dialog](const QString& text) {
        QMetaObject::invokeMethod(
            dialog.data(), [dialog, text] {
                // Tested when the posted call runs, as the dialog may have gone since set_label
                // was called.
                if (dialog) dialog->setLabelText(text);
            },
            Qt::QueuedConnection);
    };
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work(set_label);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);

    dialog->setWindowTitle(title);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setCancelButton(nullptr);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->hide();
    QTimer delay;
    delay.setSingleShot(true);
    QObject::connect(&delay, &QTimer::timeout, dialog.data(), [dialog] {
        if (dialog) dialog->show();
    });
    // Work that ends within the delay never flashes a dialog.
    delay.start(DIALOG_DELAY_MS);

    thread->start();
    // Paints, timers and queued results go on; the user's clicks and keys wait, so no flow can
    // start inside this one.
    if (!thread->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    thread->wait();
    delay.stop();
    // If parent has already destroyed the dialog, data() is null and the delete does nothing.
    delete dialog.data();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace morcela::workers
