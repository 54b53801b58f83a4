#pragma once

// The hollowing command: the guarded start with its voxel-size advice, the worker with its
// cancel-safe progress dialog, the new body put in place, the guard of the tools that cut a
// shelled model, and the wait at exit.

#include "workers/as_worker.hpp"

#include <QPointer>
#include <QProgressDialog>

#include <array>
#include <filesystem>
#include <optional>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

inline constexpr double VOXEL_TARGET_COUNT = 10'000'000.0;
inline constexpr double VOXEL_FINE_DIV = 10.0;
inline constexpr double VOXEL_COARSE_DIV = 3.0;
inline constexpr double VOXEL_MIN_RATIO = 0.6;
inline constexpr double VOXEL_MAX_RATIO = 1.6;

// The progress dialog of a run: Cancel, Escape and the close button all switch it once to
// "Cancelling…" (no button, busy bar) and emit cancel_requested; it stays shown until the
// finish sets allow_close.
class DuzeZorurProgressDialog : public QProgressDialog {
    Q_OBJECT
public:
    explicit DuzeZorurProgressDialog(QWidget* parent);
    bool cancelling() const { return cancelling_; }
    bool allow_close = false;
    void request_cancel();
    void reject() override;

signals:
    void cancel_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool cancelling_ = false;
};

// The run under way: its worker, progress dialog and signal bridge (null when idle), kept
// on a child object of the window.
struct DuzeZorurRun : QObject {
    using QObject::QObject;
    QPointer<workers::DuzeZorurWorker> worker;
    QPointer<QProgressDialog> progress;
    QPointer<QObject> bridge;
    // What the running job was started with, for its summary.
    double thickness_mm = 0.0;
    double voxel_mm = 0.0;
};
DuzeZorurRun& duzezorur_run(MainWindow& win);

// The advised voxel size (mm) for a model box (xmin, xmax, ymin, ymax, zmin, zmax), a
// thickness and the configured voxel: the grid near VOXEL_TARGET_COUNT points, kept within
// [t / 10, t / 3], rounded to 0.5 mm (halves to the whole millimetre), at least 0.5.
double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm);
// The voxel size of this run: the configured one, or the advice when the user accepts it.
double _confirm_voxel_size(MainWindow& win, double thickness_mm, double configured_voxel_mm);

// Closes Analyze, applies the paint/sewing and project guards, then starts the run.
void start_duzezorur(MainWindow& win, std::optional<double> thickness_mm = std::nullopt);
void start_duzezorur_thread(MainWindow& win, std::optional<double> thickness_mm = std::nullopt);

void _on_duzezorur_progress(MainWindow& win, int step, const QString& label);
void _on_duzezorur_finished(MainWindow& win, const workers::DuzeZorurResult& result);

// The file's stem holds "+She_" and a digit (letter case ignored); false on any failure.
bool looks_shelled(const std::filesystem::path& path);
// True when the caller may cut or extract: the current body is no shell, or the user said Yes.
bool confirm_operation_on_shelled_model(MainWindow& win);

// At exit: a running worker is asked to stop and awaited.
void wait_duzezorur_worker_before_exit(MainWindow& win);

// The first free <stem>_NNN.stl (001..999) in root; none when all are taken.
std::optional<std::filesystem::path> free_kept_shell_path(const std::filesystem::path& root, const std::string& stem);

}  // namespace morcela::controllers
