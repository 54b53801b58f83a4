#pragma once

// The body's skin for the spline drawing, built on a thread of its own as soon as a drawing
// session starts, so that the first pick does not stall the window on a big body. The thread
// works on its own copy of the body's cells and only reads its points; a stop request is
// honoured between its steps (the locator's build itself runs to its end) and the thread is
// never terminated: whoever owns the build waits for it before going.

#include "spline/skin_projection.hpp"

#include "workers/job.hpp"

#include <QThread>

#include <vtkSmartPointer.h>

#include <atomic>
#include <memory>

class vtkPolyData;

namespace morcela::cut_by_plane {

class SkinBuild : public workers::Job {
    Q_OBJECT
public:
    // body: world coordinates, not changed while the build lives (its points are read).
    explicit SkinBuild(vtkSmartPointer<vtkPolyData> body, QObject* parent = nullptr);
    // Asks the thread to stop and waits for it.
    ~SkinBuild() override;

    // The skin once the thread has ended; null before, after a stop request, or for a body
    // without a triangle.
    std::shared_ptr<const spline::Skin> skin() const;
    bool ready() const { return done_.load(); }
    // GUI thread: waits for the end of the build while the event loop turns (user input
    // excluded, the window stays drawn), then gives skin().
    std::shared_ptr<const spline::Skin> wait_ready();
    // Milliseconds the thread took, once ready.
    double build_ms() const { return build_ms_.load(); }

protected:
    void run() override;

private:
    vtkSmartPointer<vtkPolyData> body_;
    std::shared_ptr<const spline::Skin> skin_;
    std::atomic<bool> done_{false};
    std::atomic<double> build_ms_{0.0};
};

}  // namespace morcela::cut_by_plane
