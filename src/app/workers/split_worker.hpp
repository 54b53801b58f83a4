#pragma once

// The Split's worker thread: it snapshots every parameter of one run, makes the staging folder
// the run writes into, writes the scaled tenon copy and queues the boxes when it is built (GUI
// thread), then runs the split engine on its own thread and reports through queued signals.

#include "core/joint_mode.hpp"
#include "core/material.hpp"
#include "core/tenon_template_kind.hpp"
#include "lap_joint/lap_curves.hpp"
#include "planning/cubes.hpp"
#include "surfacic/engraving.hpp"
#include "surfacic/engraving_text.hpp"
#include "surfacic/split_runner.hpp"

#include <QPointer>
#include <QString>
#include <QThread>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::workers {

inline constexpr const char* TENON_USED_SUBDIR = "_tenon_used";

// What the launching window hands to a worker.
struct SplitContext {
    std::optional<std::filesystem::path> project_dir;  // the Workzone; a Split refuses without it
    std::filesystem::path model_path;
    std::vector<planning::CubeSpec> grid_cubes;
    double project_pyr_base = 0.0;  // 0: the user setting decides
    core::TenonTemplateKind tenon_template_kind = core::TenonTemplateKind::pyramide;
    std::optional<std::filesystem::path> tenon_template_project_path;
};

// The empty folder a Split of model_path writes into until its set is whole, beside the
// results folder inside the Workzone; the previous results stay untouched. Throws InputError
// without a Workzone, when the folders would lie outside it, or when what an earlier run left
// cannot be removed or the folder cannot be made. A link in the folder's place is removed,
// never followed.
std::filesystem::path prepare_split_staging(const std::optional<std::filesystem::path>& workzone,
                                            const std::filesystem::path& model_path);

// The tenon base as written in the tenon copy's name: an integer when it is one within 1e-6
// (truncated), else two decimals without trailing zeros.
std::string tenon_base_text(double base);

// Scale of the saved tenon copy: (rb·s, rb·s, rh·s) against the reference tenon.
std::array<double, 3> tenon_scale_vector(const surfacic::TenonSizes& tenons);

// Writes the scaled template to dest (binary STL); copies the template unchanged when it cannot
// be read, scaled or written. Never throws for those failures.
void persist_scaled_tenon(const std::filesystem::path& source, const std::filesystem::path& dest,
                          const std::array<double, 3>& scale);

// Loose tenons listed under <results>/_tenon_manifests/: the length of each JSON list, or of
// the points list of an object; unreadable files count 0.
int count_tenons_from_manifests(const std::filesystem::path& results_dir);

// Appends " x<count>" to the name of every STL in <results>/_tenon_used/ when count > 0.
void rename_tenon_with_count(const std::filesystem::path& results_dir, int count);

class DynamicBatchWorker : public QThread {
    Q_OBJECT

public:
    // Builds the job on the calling (GUI) thread; throws InputError when the results folder
    // cannot be prepared. max_parallel <= 0 keeps the user setting; lap_params only for lap joints.
    DynamicBatchWorker(const SplitContext& ctx, core::JointMode joint_mode, double clearance,
                       int max_parallel = 0, core::Material material = core::Material::Filament,
                       const std::optional<lap_joint::LapParams>& lap_params = std::nullopt,
                       QObject* parent = nullptr);

    // Engraving of this run: active only with a glyph set; call before start().
    void set_engraving(bool enabled, std::optional<surfacic::GlyphSet> glyphs, double height_mm,
                       double depth_ratio = surfacic::ENGRAVE_DEPTH_RATIO);

    const surfacic::SplitJob& job() const { return job_; }
    // Where the pieces are written while the run lasts (the staging folder).
    const std::filesystem::path& output_dir() const { return job_.output_dir; }
    // The results folder a whole set replaces.
    const std::filesystem::path& results_dir() const { return results_dir_; }
    // How the run ended; read once split_finished has come.
    const surfacic::SplitOutcome& outcome() const { return outcome_; }
    core::Material material() const { return material_; }
    // The tenon copy written in _tenon_used/, if any.
    const std::optional<std::filesystem::path>& tenon_copy() const { return tenon_copy_; }

    int count_tenons_from_manifests() const;
    void rename_tenon_with_count() const;

signals:
    void progress(int step, const QString& label);
    void thread_progress(int bar, int percent, const QString& label);
    // The run is over and outcome() tells how; emitted once from the thread body, before the
    // thread ends.
    void split_finished();

protected:
    void run() override;

private:
    void write_tenon_copy();

    surfacic::SplitJob job_;
    std::filesystem::path results_dir_;
    surfacic::SplitOutcome outcome_;
    core::Material material_ = core::Material::Filament;
    std::optional<surfacic::GlyphSet> glyphs_;
    std::optional<std::filesystem::path> tenon_copy_;
};

// Registers a started worker for the exit-time wait (purging ended ones first).
void track_split_worker(DynamicBatchWorker* worker);
// Interrupts every tracked worker that still runs, waits for it and removes its unsettled
// pieces; empties the list.
void wait_split_workers_before_exit();
// The tracked workers that still exist (for checks).
std::vector<QPointer<DynamicBatchWorker>> tracked_split_workers();

}  // namespace morcela::workers
