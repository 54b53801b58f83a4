#pragma once

// Runs one Split job: loads the model once, prepares what every box shares, processes the
// boxes on a pool of threads, reports progress, honours cancel and always ends with finished().

#include "surfacic/cube_pipeline.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// Most threads a Split uses.
inline constexpr int MAX_SPLIT_THREADS = 12;
// How often the runner looks at the cancel request while boxes run (ms).
inline constexpr int CANCEL_POLL_MS = 500;
inline constexpr const char* TENON_MANIFESTS_SUBDIR = "_tenon_manifests";
inline constexpr const char* TENON_MANIFEST_FILE = "surfacic_count.json";

// The parameters of one Split, as the launching worker snapshots them.
struct SplitJob {
    std::vector<nlohmann::ordered_json> cube_queue;  // cube_to_dict records, in dispatch order
    std::filesystem::path model_path;
    std::filesystem::path output_dir;
    int max_parallel = 1;
    std::string tenon_mode = "none";
    std::optional<std::filesystem::path> tenon_template;
    std::optional<std::map<std::string, double>> lap_params;  // d1, width, height, clearance
    double small_part_max_diagonal_mm = DEFAULT_SMALL_PART_MAX_DIAGONAL_MM;
    double clearance = 0.0;
    double tenon_base = 10.0;
    double tenon_height = 5.0;
    double tenon_scale = 1.0;
    double tenon_gap = 0.0;
    double tenon_spacing = 20.0;
    double tenon_margin = 10.0;
    int max_tenons_per_face = 4;  // a box record's own value wins
    bool engrave_enabled = false;
    const GlyphSet* engrave_glyph_set = nullptr;
    double engrave_height_mm = 14.0;
    double engrave_depth_ratio = 0.2;
};

// What the runner reports to. progress, thread_progress and is_interruption_requested are
// called from the runner's thread and from pool threads, so they must be thread-safe.
class SplitCallbacks {
public:
    virtual ~SplitCallbacks() = default;
    // Overall step: boxes finished so far, 0 while preparing, -1 on a fatal load error.
    virtual void progress(int /*step*/, const std::string& /*label*/) {}
    virtual void thread_progress(int /*bar*/, int /*percent*/, const std::string& /*label*/) {}
    // Emitted exactly once, at the very end of every run.
    virtual void finished() {}
    virtual bool is_interruption_requested() { return false; }
    // Appends the loose-tenon count to the tenon copy's name (female/female runs).
    virtual void rename_tenon_with_count(int /*count*/) {}
};

// Deletes the results folder of model_path under base_dir when it exists (a failure to
// delete is ignored) and creates it again. Throws std::filesystem::filesystem_error when
// it cannot be created.
std::filesystem::path recreate_split_results_dir(const std::filesystem::path& base_dir,
                                                 const std::filesystem::path& model_path);

// Runs the job on the calling thread (plus its pool). Never throws; stats, when given,
// receive the time of each stage.
void run_surfacic_split(const SplitJob& job, SplitCallbacks& callbacks, PipelineStats* stats = nullptr);

// The manifest text of a female/female run: a list of count empty objects.
std::string tenon_manifest_text(int count);

}  // namespace morcela::surfacic
