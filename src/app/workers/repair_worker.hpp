#pragma once

// The worker thread of the Repair command: the selected repair steps on the current body
// file, the optional foldover fix, the colours carried over, the repaired body written beside
// the input under its -R<n> suffix and checked. It never touches the window.

#include "repair/repair_mode.hpp"

#include <nlohmann/json.hpp>

#include "workers/job.hpp"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::workers {

struct RepairParams {
    std::filesystem::path input_path;
    bool run_native = true;
    bool run_trimesh = false;
    repair::RepairMode trimesh_mode = repair::RepairMode::soft;
    bool fix_foldovers = false;
    std::optional<int> total_steps;
};

// Where the system's services come from; tests replace them.
struct RepairEnvironment {
    std::function<bool()> is_windows;                   // default: the build's platform
    std::optional<std::filesystem::path> native_program;  // the user's explicit choice, when made
    std::filesystem::path child_program;                // default: this executable
    std::vector<std::string> child_arguments;
    std::string language;                               // default: the interface language
};

struct NativeRepairInfo {
    bool skipped = false;
    std::string skip_reason;
    bool canceled = false;
    std::string error;
};

// The run's record for the command.
struct RepairResults {
    bool native_ran = false;
    std::optional<bool> native_repair;  // none: skipped
    NativeRepairInfo native_info;
    std::optional<bool> trimesh;        // set when the own step ran
    bool trimesh_unchanged = false;     // it ran and found nothing to change: no file written
    nlohmann::ordered_json trimesh_info = nlohmann::ordered_json::object();
    std::optional<bool> color_preserved;
    std::string color_mode;
    std::optional<long long> color_n_dominant;
    std::string color_error;
    std::optional<std::filesystem::path> output;
    std::optional<bool> volume_ok;
    bool canceled = false;  // stopped by Cancel: the body is kept and this run's files removed
};

// "Model-R1" for "Model-R1.stl"; the whole name when the stem is empty.
std::string repair_base_stem(const std::filesystem::path& path);
// "R" and the numbers of the selected steps ("R1", "R2", "R1-2"), or "repaired".
std::string build_final_suffix(bool run_native, bool run_trimesh, bool windows);
// Closed, consistently wound, outward. False on any failure.
bool is_stl_volume(const std::filesystem::path& path);
// The standard repair program: the explicit choice, then the program's resources.
std::optional<std::filesystem::path> resolve_win_repair_native(const std::optional<std::filesystem::path>& explicit_path);

class RepairWorker : public Job {
    Q_OBJECT
public:
    explicit RepairWorker(RepairParams params, RepairEnvironment environment = {}, QObject* parent = nullptr);

signals:
    void progress(int step, const QString& label);
    void sub_progress(int pct, const QString& detail);
    void repair_finished(const morcela::workers::RepairResults& results);

protected:
    void run() override;

private:
    bool windows() const;
    std::optional<std::filesystem::path> run_native_step(const std::filesystem::path& input, int number,
                                                         RepairResults& results);
    void run_foldover_fix(const std::filesystem::path& path, int total);
    // Paint of the input carried onto the repaired mesh: its paint table rebuilt on the new faces
    // when it has one with a sidecar, else its point colours; none when there is nothing to carry.
    std::optional<std::filesystem::path> preserve_painted_colors(const std::filesystem::path& before,
                                                                 const std::filesystem::path& after,
                                                                 const std::filesystem::path& final_ply,
                                                                 RepairResults& results);

    RepairParams params_;
    RepairEnvironment env_;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::workers::RepairResults)
