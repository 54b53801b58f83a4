#pragma once

#include "cut_by_plane/local_cut.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <atomic>
#include <filesystem>
#include <vector>

namespace morcela::workers {

// What one cut step needs: the body in world coordinates, the zone and the options.
struct LocalCutInput {
    vtkSmartPointer<vtkPolyData> body;
    vtkSmartPointer<vtkPolyData> polyline;
    cut_by_plane::Vec3 origin{};
    cut_by_plane::Vec3 normal{0.0, 0.0, 1.0};
    std::filesystem::path output_dir;
    cut_by_plane::LocalCutOptions options;
    // The pieces earlier steps of a Cut All set aside (in world coordinates, with their paint
    // sidecars): when the body does not hold the zone, the step cuts the one that does and names
    // it in HOLDER_FILE.
    std::vector<std::filesystem::path> set_aside;
};

// The step folder's file naming the set-aside piece the step cut instead of the body.
inline constexpr const char* HOLDER_FILE = "holder.txt";

// Adds a piece file's SRC_TRI provenance (its sidecar) to its polydata when the sidecar fits it.
void attach_paint_provenance(vtkPolyData* piece, const std::filesystem::path& file);

// The report a stopped step ends with.
QString cut_cancel_report();
// Whether a failure text is the cancel report, whatever the case, the surrounding blanks or a
// final full stop (also in the current language).
bool is_cut_cancel_report(const QString& text);

// Runs one zone cut into its step folder off the UI thread. It is stopped by request only
// (requestInterruption): the engine runs to its end and the step then reports the cancel.
// Every error becomes a failed report; nothing leaves the thread.
class LocalCutWorker : public Job {
    Q_OBJECT
public:
    explicit LocalCutWorker(LocalCutInput input, QObject* parent = nullptr);

    const std::filesystem::path& output_dir() const { return input_.output_dir; }

signals:
    void progress(int value, const QString& text);
    void failed(const QString& text);
    // The plane cuts nothing in the zone on this body, nor on any piece set aside: nothing written.
    void skipped(const QString& text);
    void done(const QString& step_folder);

protected:
    void run() override;
    // The engine call; a test may replace it.
    virtual void run_engine(const LocalCutInput& input);

private:
    LocalCutInput input_;
};

}  // namespace morcela::workers
