#include "cut_by_plane/skin_build.hpp"

#include "core/log.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <vtkCellArray.h>
#include <vtkPolyData.h>

#include <chrono>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.skin_build"); }

constexpr int WAIT_POLL_MS = 10;

// The body's triangles on cell arrays of the thread's own (the window's world copy shares its
// cell arrays with the body shown, and walking one moves its cursor); the points, only read,
// are shared.
vtkSmartPointer<vtkPolyData> geometry_copy(vtkPolyData* body) {
    auto own = vtkSmartPointer<vtkPolyData>::New();
    own->SetPoints(body->GetPoints());
    for (auto [get, set] : {std::pair{&vtkPolyData::GetPolys, &vtkPolyData::SetPolys},
                            std::pair{&vtkPolyData::GetStrips, &vtkPolyData::SetStrips}}) {
        vtkCellArray* cells = (body->*get)();
        if (!cells || cells->GetNumberOfCells() == 0) continue;
        auto copy = vtkSmartPointer<vtkCellArray>::New();
        copy->DeepCopy(cells);
        (own.Get()->*set)(copy);
    }
    return own;
}

}  // namespace

SkinBuild::SkinBuild(vtkSmartPointer<vtkPolyData> body, QObject* parent) : workers::Job(parent), body_(std::move(body)) {
    setObjectName(QStringLiteral("spline_skin_build"));
    // Bounds are cached on first use: computed here, the thread only reads them.
    if (body_) {
        double bounds[6];
        body_->GetBounds(bounds);
    }
}

SkinBuild::~SkinBuild() {
    requestInterruption();
    wait();
}

void SkinBuild::run() {
    const auto start = std::chrono::steady_clock::now();
    try {
        if (body_ && !isInterruptionRequested()) {
            auto own = geometry_copy(body_);
            if (!isInterruptionRequested()) {
                auto skin = std::make_shared<const spline::Skin>(own);
                if (!isInterruptionRequested() && !skin->empty()) skin_ = std::move(skin);
            }
        }
    } catch (const std::exception& e) {
        logger().warning("Spline: skin not built: ", e.what());
    }
    build_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (isInterruptionRequested())
        logger().info("Spline: skin build stopped");
    else
        logger().info("Spline: skin built in ", int(build_ms_.load()), " ms");
    done_.store(true, std::memory_order_release);
}

std::shared_ptr<const spline::Skin> SkinBuild::skin() const {
    return done_.load(std::memory_order_acquire) ? skin_ : nullptr;
}

std::shared_ptr<const spline::Skin> SkinBuild::wait_ready() {
    if (!done_.load(std::memory_order_acquire) && isRunning()) {
        QEventLoop loop;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
            if (done_.load(std::memory_order_acquire)) loop.quit();
        });
        poll.start(WAIT_POLL_MS);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        logger().info("Spline: picking waits for the skin");
        // Paints, timers and queued results go on; clicks and keys wait for the skin.
        if (!done_.load(std::memory_order_acquire)) loop.exec(QEventLoop::ExcludeUserInputEvents);
        QApplication::restoreOverrideCursor();
        wait();
    }
    return skin();
}

}  // namespace morcela::cut_by_plane
