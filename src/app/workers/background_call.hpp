#pragma once

#include <QString>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QWidget;

namespace morcela::workers {

// Runs work on a thread of its own while the GUI thread keeps turning its event loop (user
// input excluded), so the window stays drawn; a busy, window-modal progress dialog with label appears over parent when
// the work lasts more than a moment. Returns when the work has ended; its exception, if any,
// reaches the caller. GUI thread only.
void run_in_background(QWidget* parent, const QString& title, const QString& label, const std::function<void()>& work);

// The same for work that changes the dialog's label as it goes: set_label may be called from the
// work's thread; the text shows at the next turn of the event loop.
using SetLabel = std::function<void(const QString&)>;
void run_in_background(QWidget* parent, const QString& title, const QString& label,
                       const std::function<void(const SetLabel& set_label)>& work);

// Runs work as a job of its own (workers::Job) while the GUI thread turns its event loop (user
// input excluded: the caller's window-modal box takes it), without a dialog: the caller shows
// its own progress, and work may ask the GUI thread things through blocking queued calls.
// Returns when the work has ended; its exception, if any, reaches the caller. GUI thread only.
void run_beside(const std::function<void()>& work);

// Frees what holder keeps on a thread of the shared pool: the arrays of a body of millions of
// triangles take a while to give back. Nothing in holder may still be used by the window, and
// holder keeps no VTK object that takes part in reference loops (data objects, locators bound to
// one, pipeline objects): VTK's garbage collector walks the objects a released one reaches and
// is not safe beside the GUI thread's own VTK work.
template <typename T>
void release_beside(T holder) {
    // The only reference is the task's: whichever thread ends it frees the holder, the pool's.
    auto kept = std::make_unique<T>(std::move(holder));
    QThreadPool::globalInstance()->start(
        std::function<void()>([held = std::shared_ptr<T>(std::move(kept))]() mutable { held.reset(); }));
}

// The same for work that returns a value.
template <typename T>
T call_in_background(QWidget* parent, const QString& title, const QString& label, const std::function<T()>& work) {
    std::optional<T> value;
    run_in_background(parent, title, label, [&] { value.emplace(work()); });
    return std::move(*value);
}

}  // namespace morcela::workers
