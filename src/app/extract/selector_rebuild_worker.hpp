#pragma once

// The background rebuild of the selection engine on a body file, after an extraction or a
// whole-extraction undo or redo: the file is read (unless the body comes with the worker, read
// already) and the engine built on a thread of its own,
// without touching the window; the result is handed over through ready() and read on the GUI
// thread. Interruption is cooperative (after the read, between the engine's phases, after the
// build). Every worker started stays listed until it ends, so that the application's shutdown
// can stop and wait for all of them.

#include "smart_select/smart_selector.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace morcela::extract_ui {

class SelectorRebuildWorker : public workers::Job {
    Q_OBJECT
public:
    // Builds the engine from the mesh; a test may replace it (it must honour interruption).
    using Builder = std::function<std::shared_ptr<smart_select::SmartSelector>(
        vtkPolyData* mesh, const std::filesystem::path& path, const smart_select::IngestProgress& progress)>;

    // mesh: the body already read, the worker's own (nothing else touches it); null: the worker
    // reads path.
    SelectorRebuildWorker(std::filesystem::path path, QObject* parent = nullptr, Builder builder = {},
                          vtkSmartPointer<vtkPolyData> mesh = nullptr);
    ~SelectorRebuildWorker() override;

    const std::filesystem::path& path() const { return path_; }
    // Read on the GUI thread after ready().
    std::shared_ptr<smart_select::SmartSelector> selector() const { return selector_; }
    vtkSmartPointer<vtkPolyData> mesh() const { return mesh_; }

    // Starts the worker and lists it until it ends.
    void launch();
    // Asks a worker to stop and leaves it to end by itself: its signals are cut, and it is
    // deleted at once when it no longer runs, else when it finishes.
    void supersede();

    // Workers started and possibly still running (destroyed ones are dropped).
    static int lingering_count();
    // Asks every listed worker to stop and waits for each without a time limit.
    static void wait_all();

signals:
    void ready();
    void failed(const QString& error);

protected:
    void run() override;

private:
    std::filesystem::path path_;
    Builder builder_;
    vtkSmartPointer<vtkPolyData> given_;
    std::shared_ptr<smart_select::SmartSelector> selector_;
    vtkSmartPointer<vtkPolyData> mesh_;
};

// The first step of the application's shutdown.
void wait_background_engine_workers();

}  // namespace morcela::extract_ui
