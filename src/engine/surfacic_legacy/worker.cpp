/*
 * Runs one split job from the model file to its outcome. A single Run object is filled by the
 * preparation step, shared by the box tasks, then used for the loose-tenon count and the final
 * outcome. Boxes start only after preparation has succeeded, because their options carry raw
 * pointers to objects Run owns, so Run has to outlive them. The tasks run inline for one thread
 * and on a pool otherwise, and what they change in Run sits behind three separate mutexes. Errors
 * are kept as text at each level, per box or as the fatal message of the run, so the closing step
 * is reached in either case.
 */
#include "surfacic_legacy/worker.hpp"

#include "core/job_pool.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic_legacy/clip.hpp"
#include "surfacic_legacy/pipeline.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace morcela::surfacic_legacy {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.worker"); }

// Calls a callback of the caller; one that throws changes nothing else.
template <typename Call> void tell(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        logger().warning("A progress callback failed: ", e.what());
    } catch (...) {
        logger().warning("A progress callback failed");
    }
}

// A probe that throws counts as "no request", so the run goes on.
bool cancelled(surfacic::SplitCallbacks& cb) {
    try {
        return cb.is_interruption_requested();
    } catch (...) {
        return false;
    }
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    // The separator goes before each part but the first: "a" and "b" give "a; b", and an empty
    // list gives an empty string.
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

// State of one run. The job and callbacks are held by reference and must outlive it. The fields
// from model to options are written by prepare before the first box starts, so the tasks take them
// without a lock; the counters and the outcome change while boxes run and need theirs.
struct Run {
    Run(const surfacic::SplitJob& j, surfacic::SplitCallbacks& c, surfacic::PipelineStats* s)
        : job(j), cb(c), stats(s) {}
    const surfacic::SplitJob& job;
    surfacic::SplitCallbacks& cb;
    surfacic::PipelineStats* stats;
    // The mode the boxes work with, set by run_surfacic_split, which may differ from the one in
    // the job.
    core::JointMode mode = core::JointMode::None;
    int total = 0;

    vtkSmartPointer<vtkPolyData> model;
    std::unique_ptr<cutkit::FaceGrid> grid;
    // Keeps its default value unless the job asks for the check.
    surfacic::CheckedModel checked;
    // Must stay in place while boxes run, since options points at the vertex ids inside it.
    std::optional<surfacic::BodyLabels> labels;
    // Set only together with labels; null for a model of one body.
    std::unique_ptr<geom::KdTree> kdtree;
    // Null when the checker could not be built, and the boxes then receive a null pointer.
    std::unique_ptr<surfacic::EnclosedPointChecker> tester;
    vtkSmartPointer<vtkPolyData> tenon_template;
    CubeOptions options;

    // Guards completed. Each of the three mutexes is held just for its own field, and none is
    // taken here while another is held.
    std::mutex completed_mutex;
    int completed = 0;
    std::mutex tenon_mutex;
    int total_tenon_count = 0;
    std::mutex outcome_mutex;
    surfacic::SplitOutcome outcome;

    // What a box left on disk, what did not get there, and what failed its check.
    void record(int pieces, const std::vector<std::string>& failures, const std::vector<std::string>& checks = {}) {
        std::lock_guard lock(outcome_mutex);
        outcome.pieces += pieces;
        outcome.failures.insert(outcome.failures.end(), failures.begin(), failures.end());
        outcome.check_failures.insert(outcome.check_failures.end(), checks.begin(), checks.end());
    }

    void mark_cancelled() {
        std::lock_guard lock(outcome_mutex);
        outcome.cancelled = true;
    }
};

// Reads the model and builds what every box shares; false when the model cannot be read.
bool prepare(Run& run, int threads) {
    surfacic::SplitCallbacks& cb = run.cb;
    const surfacic::SplitJob& job = run.job;
    cb.progress(0, "Loading mesh…");
    try {
        const auto start = std::chrono::steady_clock::now();
        run.model = surfacic_legacy::load_mesh(job.model_path);
        if (run.stats) run.stats->add(PipelineStats::Load, std::chrono::steady_clock::now() - start);
    } catch (const std::exception& e) {
        logger().error("Failed to load mesh: ", job.model_path.string(), ": ", e.what());
        {
            std::lock_guard lock(run.outcome_mutex);
            run.outcome.fatal = std::string("the model could not be loaded: ") + e.what();
        }
        tell([&] { cb.progress(-1, std::string("Mesh load error: ") + e.what()); });
        return false;
    }
    vtkPolyData* model = run.model;
    const vtkIdType triangles = model->GetNumberOfPolys();
    logger().info("Surfacic: loaded ", job.model_path.string(), " (", triangles, " tri), ", run.total, " cubes, ",
                  threads, " threads");
    cb.progress(0, "Mesh loaded (" + std::to_string(triangles) + " tri) — " + std::to_string(threads) + " thread(s)");
    // VTK works out bounds lazily and caches them in the data set. The values are not used here;
    // the call is made for the cache.
    double bounds[6];
    model->GetBounds(bounds);  // before any box thread reads them

    const auto bodies_start = std::chrono::steady_clock::now();
    cb.progress(0, "Checking mesh connectivity…");
    const std::size_t bodies = surfacic::separate_parts(model).size();
    logger().info("Surfacic: mesh has ", bodies, " connected body/bodies");
    // One body needs no labels, so the tree and the ids are built only when there is something to
    // tell apart.
    if (bodies > 1) {
        cb.progress(0, "Computing body assignments…");
        try {
            // Empty for a mesh that is not made of triangles. The tree is then not built either,
            // and the boxes run without body ids.
            run.labels = surfacic::label_bodies(model);
            if (run.labels) {
                run.kdtree = std::make_unique<geom::KdTree>(geom::point_matrix(model));
                surfacic::set_cell_body_ids(model, run.labels->vertex_body_ids);
                logger().info("Surfacic: body IDs computed for ", model->GetNumberOfPoints(), " vertices");
            } else {
                logger().warning("Surfacic: non-triangular mesh, skipping body ID pre-computation");
            }
        } catch (const std::exception& e) {
            logger().warning("Surfacic: body ID pre-computation failed (", e.what(), "), will merge all");
            // The labels may already be set when the tree or the cell ids fail. Both are dropped
            // so that the options get two null pointers and not one half of the pair.
            run.labels.reset();
            run.kdtree.reset();
        }
    }
    run.grid = std::make_unique<cutkit::FaceGrid>(model);
    // Whether the model is closed: only then must the pieces' volumes add up.
    if (job.check) run.checked = surfacic::check_model(model);
    if (run.stats) run.stats->add(PipelineStats::Bodies, std::chrono::steady_clock::now() - bodies_start);

    cb.progress(0, "Building enclosed-point checker…");
    try {
        // A failure here is not fatal: the pointer stays null and the run continues without the
        // checker.
        run.tester = std::make_unique<surfacic::VtkEnclosedPointChecker>(model, 1e-6);
        logger().info("Surfacic: enclosed-point checker ready");
    } catch (const std::exception& e) {
        logger().warning("Surfacic: enclosed-point checker init failed (", e.what(), "), inner caps disabled");
    }

    if (run.mode != core::JointMode::None) {
        // A missing path, or one that is not a regular file, only logs a warning. The split then
        // goes on with a null template, as it does when loading fails.
        if (job.tenon_template && fs::is_regular_file(*job.tenon_template)) {
            cb.progress(0, "Loading tenon template…");
            try {
                run.tenon_template = surfacic::load_tenon_template(*job.tenon_template);
                logger().info("Surfacic: tenon template loaded: ", job.tenon_template->string());
            } catch (const std::exception& e) {
                logger().warning("Surfacic: tenon template load failed: ", e.what());
                run.tenon_template = nullptr;
            }
        } else {
            logger().warning("Surfacic: tenon_mode=", core::joint_mode_name(run.mode), " but template missing (",
                             job.tenon_template ? job.tenon_template->string() : std::string("none"), ")");
        }
    }

    // These options are the base each box copies. Most entries are pointers into Run, so the
    // objects behind them must not be replaced or reset until the last box has ended.
    CubeOptions& o = run.options;
    o.is_single_body = bodies <= 1;
    o.vertex_body_ids = run.labels ? &run.labels->vertex_body_ids : nullptr;
    o.mesh_kdtree = run.kdtree.get();
    o.small_part_max_diagonal_mm = job.small_part_max_diagonal_mm;
    o.tenon_template = run.tenon_template;
    o.mode = run.mode;
    o.tenons = job.tenons;
    o.enclosed_checker = run.tester.get();
    o.face_grid = run.grid.get();
    // The outcome is handed over without its lock, since no box task exists yet.
    o.model_account = surfacic::run_account(run.checked, job.check, run.grid.get(), run.outcome.unchecked);
    // Computed from the template itself, so this has to come after the template has been loaded or
    // given up.
    o.joints_reach_mm = surfacic::TenonJoints(run.mode, job.tenons, run.tenon_template).reach_mm();
    o.engrave = job.engrave;
    o.stats = run.stats;
    return true;
}

// One box on progress slot `slot`; every outcome is counted and told.
void process_one(Run& run, const planning::CubeSpec& box, int slot) {
    const std::string name = box.name.empty() ? "?" : box.name;
    tell([&] { run.cb.thread_progress(slot, 0, name + " starting"); });
    // Each box gets its own copy because the progress callback is bound to its slot. The pointers
    // in the copy still lead to the shared objects.
    CubeOptions options = run.options;
    options.progress_callback = [&run, slot](int pct, const std::string& label) {
        tell([&] { run.cb.thread_progress(slot, pct, label); });
    };
    CubeResult result;
    // An exception is turned into text here so that the counting below takes place for a failed
    // box too.
    std::optional<std::string> failure;
    try {
        result = process_cube_surfacic(run.model, box, run.job.output_dir, options);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    int c;
    {
        std::lock_guard lock(run.completed_mutex);
        // The number is taken under the lock, so no two boxes get the same one. The callbacks are
        // called after the lock is released, so with several threads the numbers can arrive out of
        // order.
        c = ++run.completed;
    }
    if (failure) {
        run.record(0, {name + ": " + *failure});
        logger().error("Failed: ", name, ": ", *failure);
        tell([&] { run.cb.progress(c, name + " error: " + *failure); });
        return;
    }
    std::vector<std::string> failures;
    // A box that misses the model is not a failure. Other errors are recorded even if the box also
    // exported files.
    for (const std::string& error : result.errors)
        if (error != surfacic::NO_INTERSECTION) failures.push_back(error);
    run.record(static_cast<int>(result.exported_files.size()), failures, result.check_failures);
    {
        std::lock_guard lock(run.tenon_mutex);
        run.total_tenon_count += result.tenon_count;
    }
    if (!result.exported_files.empty()) {
        logger().info(name, ": ", result.exported_files.size(), " file(s)");
        tell([&] { run.cb.thread_progress(slot, 100, name + " done"); });
        tell([&] { run.cb.progress(c, name + " done " + std::to_string(c) + "/" + std::to_string(run.total)); });
    } else if (result.errors.size() == 1 && result.errors.front() == surfacic::NO_INTERSECTION) {
        logger().debug(name, ": no intersection (skipped)");
    } else {
        std::string label = name + ": no files";
        if (!result.errors.empty()) label += " (" + join(result.errors) + ")";
        logger().warning(label);
        tell([&] { run.cb.progress(c, label); });
    }
}

void process_all(Run& run, const std::vector<planning::CubeSpec>& boxes, int threads) {
    // With one thread the boxes run on the calling thread, in order and on slot 0, and
    // cancellation is asked before each.
    if (threads == 1) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (cancelled(run.cb)) {
                logger().info("Split interrupted: ", boxes.size() - i, " box(es) not started");
                run.mark_cancelled();
                return;
            }
            process_one(run, boxes[i], 0);
        }
        return;
    }
    // The pool keeps any exception inside the task; process_one already catches the box's own.
    core::JobPool<bool> pool(static_cast<unsigned>(threads));
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (cancelled(run.cb)) {
            logger().info("Split interrupted: ", boxes.size() - i, " box(es) not submitted");
            run.mark_cancelled();
            break;
        }
        // The slot follows from the position in the queue, not from the pool thread: with 3
        // threads, boxes 0 to 4 use slots 0, 1, 2, 0, 1.
        const int slot = static_cast<int>(i % static_cast<std::size_t>(threads));
        // The box is captured by reference and so relies on the queue staying unchanged until the
        // pool is drained below. The slot is copied because it changes with each turn of the loop.
        pool.submit([&run, &box = boxes[i], slot] {
            process_one(run, box, slot);
            return true;
        });
    }
    // Runs until nothing is in flight, also after a cancelled submission. The 200 ms given to
    // take_finished paces how often cancellation is asked again.
    while (pool.in_flight() > 0) {
        if (cancelled(run.cb)) {
            const auto dropped = pool.withdraw_pending();
            // The run counts as cancelled only if boxes were really dropped. A request that comes
            // when all of them have started lets them finish and leaves the outcome as it is;
            // later turns with nothing pending log nothing more.
            if (!dropped.empty()) run.mark_cancelled();
            if (!dropped.empty())
                logger().info("Split cancelled: ", dropped.size(), " box(es) dropped, the running ones finish");
        }
        for (const auto& done : pool.take_finished(std::chrono::milliseconds(200))) {
            if (!done.error) continue;
            try {
                std::rethrow_exception(done.error);
            } catch (const std::exception& e) {
                logger().error("Thread error: ", e.what());
            } catch (...) {
                logger().error("Thread error: unknown");
            }
        }
    }
}

// Only female/female joints need loose tenons, and a count of zero writes nothing. The total is
// read without its mutex because process_all has ended by now.
void write_tenon_count(Run& run) {
    if (run.mode != core::JointMode::FemaleFemale || run.total_tenon_count <= 0) return;
    try {
        const fs::path dir = run.job.output_dir / surfacic::TENON_MANIFESTS_SUBDIR;
        fs::create_directories(dir);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // The length of the array is the count: 3 tenons give an array of three empty objects.
        for (int i = 0; i < run.total_tenon_count; ++i) list.push_back(nlohmann::ordered_json::object());
        if (!core::dump_json(dir / surfacic::TENON_MANIFEST_FILE, list, -1))
            throw std::runtime_error("manifest not written");
        // Told only once the manifest is on disk, because a failed write throws just above. The
        // file name then takes the count returned for the output folder, not this run's own
        // counter.
        run.cb.loose_tenons(run.total_tenon_count);
        if (run.job.tenon_copy)
            surfacic::rename_tenon_with_count(run.job.output_dir, surfacic::count_tenons_from_manifests(run.job.output_dir));
    } catch (...) {
        // A failure here is logged and does not change the outcome of the boxes.
        logger().error("Failed to write tenon manifest or rename tenon file");
    }
}

}  // namespace

surfacic::SplitOutcome run_surfacic_split(const surfacic::SplitJob& job, surfacic::SplitCallbacks& callbacks,
                                          surfacic::PipelineStats* stats) {
    Run run(job, callbacks, stats);
    run.outcome.boxes = static_cast<int>(job.cube_queue.size());
    run.mode = job.joint_mode == core::JointMode::LapJoint ? core::JointMode::FemaleFemale : job.joint_mode;
    run.total = static_cast<int>(job.cube_queue.size());
    // The inner max keeps the upper limit at 1 for an empty queue, since std::clamp needs its low
    // bound not to exceed the high one. With 2 boxes and max_parallel 8 at most 2 threads are
    // used; 0 or a negative value gives 1.
    const int threads = std::clamp(job.max_parallel, 1, std::max(1, std::min(run.total, surfacic::MAX_SPLIT_THREADS)));
    // Stays false if prepare fails or throws. It is already true if process_all throws, so the
    // tenons of the boxes that finished are still written.
    bool prepared = false;
    try {
        prepared = prepare(run, threads);
        if (prepared) process_all(run, job.cube_queue, threads);
    } catch (const std::exception& e) {
        logger().error("Split run failed: ", e.what());
        std::lock_guard lock(run.outcome_mutex);
        run.outcome.fatal = e.what();
    } catch (...) {
        logger().error("Split run failed: unknown error");
        std::lock_guard lock(run.outcome_mutex);
        run.outcome.fatal = "unknown error";
    }
    if (prepared) write_tenon_count(run);
    // No box is left to use the checker, so it is released before the outcome is settled.
    run.tester.reset();
    return surfacic::settle_outcome(run.outcome, run.outcome_mutex, run.completed, run.completed_mutex, callbacks);
}

}  // namespace morcela::surfacic_legacy
