#pragma once

// The Hollow (DuzeZorur) tool of the Prepare mode: its bar among the mode controls with the wall
// thickness, the guarded start with its voxel-size advice, the worker with its cancel-safe
// progress dialog, the new body put in place, the guard of the tools that cut a shelled model,
// and the wait at exit.

#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "workers/as_worker.hpp"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QWidget>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

inline constexpr char DUZEZORUR_LAST_THICKNESS_SETTING[] = "duzezorur_last_thickness";
inline constexpr double VOXEL_TARGET_COUNT = 10'000'000.0;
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

// The advised voxel size (mm) for a model box (xmin, xmax, ymin, ymax, zmin, zmax), a
// thickness and the configured voxel: the grid near VOXEL_TARGET_COUNT points, kept within
// [t / 10, t / 3], rounded to 0.5 mm (halves to the whole millimetre), at least 0.5.
double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm);
// The file's stem holds "+She_" and a digit (letter case ignored); false on any failure.
bool looks_shelled(const std::filesystem::path& path);
// The first free <stem>_NNN.stl (001..999) in root; none when all are taken.
std::optional<std::filesystem::path> free_kept_shell_path(const std::filesystem::path& root, const std::string& stem);

class HollowTool : public QObject, public services::Tool {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Hollow;

    bool is_open() const override { return duzezorur_bar_visible; }
    void close_tool() override { toggle_duzezorur_bar(false); }

    explicit HollowTool(services::WindowServices& services, QObject* parent = nullptr);
    ~HollowTool() override;

    services::WindowServices& services;

    // The bar (made with the mode controls), its thickness field and whether it is open.
    QPointer<QWidget> duzezorur_bar;
    QPointer<QWidget> duzezorur_thickness;
    bool duzezorur_bar_visible = false;
    // The run under way (null when idle): its worker, progress dialog and signal bridge, and
    // what it was started with, for its summary.
    QPointer<workers::DuzeZorurWorker> duzezorur_worker;
    QPointer<QProgressDialog> duzezorur_progress;
    QPointer<QObject> duzezorur_bridge;
    double duzezorur_thickness_mm = 0.0;
    double duzezorur_voxel_mm = 0.0;

    // Shows, hides or (none) flips the bar; shown only in Prepare or under a HUD.
    void toggle_duzezorur_bar(std::optional<bool> show = std::nullopt);
    // The bar's OK: the clamped thickness is remembered and the run started.
    void apply_duzezorur_from_fields();
    // Closes Analyze, applies the paint/sewing and project guards, then starts the run.
    void start_duzezorur(std::optional<double> thickness_mm = std::nullopt);
    // The voxel size of this run: the configured one, or the advice when the user accepts it.
    double confirm_voxel_size(double thickness_mm, double configured_voxel_mm);
    // True when the caller may cut or extract: the current body is no shell, or the user said Yes.
    bool confirm_operation_on_shelled_model();
    // At exit: a running worker is asked to stop and awaited.
    void wait_before_exit();

private:
    void start_thread(std::optional<double> thickness_mm);
    void on_progress(int step, const QString& label);
    void on_finished(const workers::DuzeZorurResult& result);
};

}  // namespace morcela::tools
