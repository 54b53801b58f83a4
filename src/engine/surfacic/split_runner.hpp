#pragma once

// Runs one Split job: loads the model once, prepares what every box shares, processes the
// boxes on a pool of threads, reports progress, honours cancel and always ends with finished().

#include "core/joint_mode.hpp"
#include "planning/cubes.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/tenons.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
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
    // The boxes, with their neighbours, in dispatch order.
    std::vector<planning::CubeSpec> cube_queue;
    std::filesystem::path model_path;
    // The results folder (see recreate_split_results_dir).
    std::filesystem::path output_dir;
    // Boxes processed at once (at most MAX_SPLIT_THREADS).
    int max_parallel = 1;
    core::JointMode joint_mode = core::JointMode::None;
    // The pyramid tenon of MaleFemale and FemaleFemale runs; plain caps when it cannot be read.
    std::optional<std::filesystem::path> tenon_template;
    // The copy of the template beside the pieces (make_split_job writes it); a female/female
    // run appends the loose-tenon count to the name of the STL files of its folder.
    std::optional<std::filesystem::path> tenon_copy;
    TenonSizes tenons;
    // Makes the joints of a LapJoint run (lap_joint::lap_joints_factory); flat caps without it.
    PartJointsFactory lap_joints;
    // Pieces whose bounding-box diagonal is below this go to to-check/ (mm).
    double small_part_max_diagonal_mm = DEFAULT_SMALL_PART_MAX_DIAGONAL_MM;
    EngraveSettings engrave;
    // Owns the glyphs engrave.glyph_set points to.
    std::shared_ptr<const GlyphSet> glyphs;
    // Run by the older per-box engine (surfacic_legacy::run_split_job).
    bool legacy_engine = false;
    // Every box judged before its pieces are written; off only to measure what the check costs.
    bool check = true;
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
    // The loose tenons of a female/female run, once its manifest is written.
    virtual void loose_tenons(int /*count*/) {}
    // The piece files of a box, once all of them are written (from the box's thread).
    virtual void pieces_written(const std::vector<std::filesystem::path>& /*files*/) {}
};

// How a run ended. A set is whole only when every box ran to its end and every piece of
// every box reached the disk.
struct SplitOutcome {
    int boxes = 0;     // in the job
    int finished = 0;  // boxes whose task ended, well or not
    int pieces = 0;    // piece files written
    bool cancelled = false;        // boxes were left unstarted on request
    std::optional<std::string> fatal;  // the run stopped before its boxes (the model unreadable, ...)
    std::vector<std::string> failures;  // "<box or piece>: <why>", of what did not reach the disk
    // "<box or piece>: <what>", of what reached the disk but failed the check before it was
    // written; those boxes' pieces lie in to-check/.
    std::vector<std::string> check_failures;
    // Why the pieces' volumes could not be checked (a model that is not closed); empty when they were.
    std::string unchecked;

    bool complete() const { return !cancelled && !fatal && failures.empty() && finished == boxes; }
    // Complete, and every piece passed its check.
    bool sound() const { return complete() && check_failures.empty(); }
};

// How every run ends, whichever engine ran it: the boxes whose task ended go into the outcome,
// finished() is told once (a callback that throws is logged), and the outcome comes back.
SplitOutcome settle_outcome(SplitOutcome& outcome, std::mutex& outcome_mutex, const int& completed,
                            std::mutex& completed_mutex, SplitCallbacks& callbacks);

// Deletes the results folder of model_path under base_dir when it exists (a failure to
// delete is ignored) and creates it again. Throws std::filesystem::filesystem_error when
// it cannot be created.
std::filesystem::path recreate_split_results_dir(const std::filesystem::path& base_dir,
                                                 const std::filesystem::path& model_path);

// Runs the job on the calling thread (plus its pool) and tells how it ended. Never throws;
// stats, when given, receive the time of each stage.
SplitOutcome run_surfacic_split(const SplitJob& job, SplitCallbacks& callbacks, PipelineStats* stats = nullptr);

// The manifest text of a female/female run: a list of count empty objects.
std::string tenon_manifest_text(int count);

}  // namespace morcela::surfacic
