/*
 * Reads a body file, or takes a mesh already read, and builds a selection engine from it on a
 * worker thread. A launched worker enters a process-wide list, runs, and ends by storing its
 * engine and mesh and emitting ready(), by emitting failed(), or silently when interrupted. It
 * deletes itself once finished, so a receiver takes the results while handling ready(). The list
 * has no lock and run() never touches it, so launching, counting and waiting belong on one thread.
 */
#include "extract/selector_rebuild_worker.hpp"

#include "core/cancelled.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <QPointer>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.rebuild"); }

// Raised between the steps and by the progress callback once interruption is requested.
Cancelled interrupted() { return Cancelled("engine rebuild interrupted"); }

std::vector<QPointer<SelectorRebuildWorker>>& lingering() {
    static std::vector<QPointer<SelectorRebuildWorker>> workers;
    return workers;
}

void prune() {
    auto& list = lingering();
    // A QPointer turns null when its worker is destroyed, so this test never follows a dangling
    // pointer.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return !w || w->isFinished(); }),
               list.end());
}

std::shared_ptr<smart_select::SmartSelector> default_build(vtkPolyData* mesh, const std::filesystem::path& path,
                                                           const smart_select::IngestProgress& progress) {
    auto selector = std::make_shared<smart_select::SmartSelector>();
    std::optional<std::vector<std::int32_t>> src_tri;
    try {
        // The triangle count goes along with the path; a sidecar that throws only costs the
        // provenance, and the engine is then built with a null pointer in its place.
        src_tri = io::load_sidecar(path, static_cast<std::size_t>(mesh->GetNumberOfCells()));
    } catch (const std::exception& e) {
        logger().debug("Paint provenance not read: ", e.what());
    }
    selector->ingest_mesh(mesh, src_tri ? &*src_tri : nullptr, progress);
    return selector;
}

}  // namespace

SelectorRebuildWorker::SelectorRebuildWorker(std::filesystem::path path, QObject* parent, Builder builder,
                                             vtkSmartPointer<vtkPolyData> mesh)
    : workers::Job(parent),
      path_(std::move(path)),
      builder_(builder ? std::move(builder) : Builder(default_build)),
      given_(std::move(mesh)) {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

// The wait also keeps path_ and builder_ alive for as long as run() uses them.
SelectorRebuildWorker::~SelectorRebuildWorker() {
    // Never destroyed while running: a parent going away first stops and waits for it.
    if (isRunning()) {
        requestInterruption();
        wait();
    }
}

void SelectorRebuildWorker::launch() {
    prune();
    lingering().push_back(this);
    start();
}

void SelectorRebuildWorker::supersede() {
    disconnect(this, &SelectorRebuildWorker::ready, nullptr, nullptr);
    disconnect(this, &SelectorRebuildWorker::failed, nullptr, nullptr);
    requestInterruption();
    // A worker that never started emits no finished(), so the deletion wired in the constructor
    // would not come.
    if (!isRunning()) deleteLater();
}

// With three workers launched, one since destroyed and one finished, the result is 1.
int SelectorRebuildWorker::lingering_count() {
    prune();
    return static_cast<int>(lingering().size());
}

void SelectorRebuildWorker::wait_all() {
    // The list is emptied first and the loop works on its own copy; workers are stopped and
    // awaited one after the other, blocking the caller.
    auto list = std::move(lingering());
    lingering().clear();
    for (QPointer<SelectorRebuildWorker>& worker : list) {
        if (!worker || !worker->isRunning()) continue;
        logger().info("Exit: waiting for background engine rebuild to stop...");
        worker->requestInterruption();
        worker->wait();
    }
}

void SelectorRebuildWorker::run() {
    try {
        vtkSmartPointer<vtkPolyData> mesh = given_ ? std::exchange(given_, nullptr) : io::read_piece_polydata(path_);
        if (isInterruptionRequested()) throw interrupted();
        if (!mesh || mesh->GetNumberOfCells() == 0) throw std::runtime_error("the body file holds no triangles");
        // The step counts are ignored: the callback serves only to throw, which unwinds the
        // builder from inside its work.
        const smart_select::IngestProgress progress = [this](int, int) {
            if (isInterruptionRequested()) throw interrupted();
        };
        std::shared_ptr<smart_select::SmartSelector> selector = builder_(mesh, path_, progress);
        if (isInterruptionRequested()) throw interrupted();
        if (!selector || !selector->_topology_ready) throw std::runtime_error("the selection engine could not be built");
        // Both results are stored before ready() is emitted, so a receiver finds them complete.
        selector_ = std::move(selector);
        mesh_ = mesh;
        emit ready();
    } catch (const Cancelled&) {
        logger().info("Engine rebuild interrupted: ", path_.string());
    } catch (const std::exception& e) {
        // Caught by reference, so typeid gives the thrown type, under the compiler's own name for
        // it.
        const QString error = QString::fromUtf8(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
        logger().error("Engine rebuild failed: ", error.toStdString());
        emit failed(error);
    } catch (...) {
        logger().error("Engine rebuild failed: unknown error");
        emit failed(QStringLiteral("unknown error"));
    }
}

void wait_background_engine_workers() { SelectorRebuildWorker::wait_all(); }

}  // namespace morcela::extract_ui
