#include "surfacic/split_runner.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/utils.hpp"
#include "cutkit/piece_judge.hpp"
#include "geom/kdtree.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/ray_parity_checker.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/tenons.hpp"
#include "io/mesh_polydata.hpp"

#include <vtkPoints.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace morcela::surfacic {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.split_runner"); }

// What every box task of one run reads, and the two counters.
struct RunState {
    const SplitJob& job;
    SplitCallbacks& callbacks;
    vtkPolyData* model = nullptr;
    CubeOptions options;
    int total = 0;
    // Caps and joints of every part.
    std::unique_ptr<PartJoints> joints;

    std::mutex completed_mutex;
    int completed = 0;
    std::mutex tenon_mutex;
    int total_tenon_count = 0;
    std::mutex outcome_mutex;
    SplitOutcome outcome;

    RunState(const SplitJob& j, SplitCallbacks& c) : job(j), callbacks(c) {}

    // A box's task has ended, however it ended.
    void box_done(const std::string& name) {
        if (joints) joints->box_done(name);
    }

    // Nothing more will start: the boxes not started are done.
    void abort(const std::vector<std::string>& not_started) {
        if (!joints) return;
        joints->abort();
        for (const auto& name : not_started) joints->box_done(name);
    }

    int count_completed() {
        std::lock_guard lock(completed_mutex);
        return ++completed;
    }

    // What a box left on disk, what did not get there, and what failed its check.
    void record(int pieces, const std::vector<std::string>& failures, const std::vector<std::string>& checks = {}) {
        std::lock_guard lock(outcome_mutex);
        outcome.pieces += pieces;
        outcome.failures.insert(outcome.failures.end(), failures.begin(), failures.end());
        outcome.check_failures.insert(outcome.check_failures.end(), checks.begin(), checks.end());
    }

    void cancelled() {
        std::lock_guard lock(outcome_mutex);
        outcome.cancelled = true;
    }
};

bool interruption_requested(SplitCallbacks& callbacks) {
    try {
        return callbacks.is_interruption_requested();
    } catch (...) {
        return false;
    }
}


std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Calls a callback of the caller; one that throws is logged and changes nothing else.
template <typename Call> void tell(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        logger().warning("A progress callback failed: ", e.what());
    } catch (...) {
        logger().warning("A progress callback failed");
    }
}

// A box whose task ended in an error: counted once, told, done.
void box_failed(RunState& state, const std::string& name, const std::string& what) {
    logger().error("Cube ", name, " failed: ", what);
    state.record(0, {name + ": " + what});
    const int c = state.count_completed();
    tell([&] { state.callbacks.progress(c, name + " error: " + what); });
    state.box_done(name);
}

// The options of one box's task, its progress on its bar.
CubeOptions options_for(RunState& state, int bar) {
    CubeOptions options = state.options;
    options.progress_callback = [&state, bar](int pct, const std::string& label) {
        tell([&] { state.callbacks.thread_progress(bar, pct, label); });
    };
    return options;
}

// A box's outcome recorded, counted and told; the box is done.
void settle_box(RunState& state, const std::string& name, int bar, const CubeResult& result) {
    std::vector<std::string> failures;
    for (const std::string& error : result.errors)
        if (error != NO_INTERSECTION) failures.push_back(error);
    state.record(static_cast<int>(result.exported_files.size()), failures, result.check_failures);
    if (!result.exported_files.empty()) tell([&] { state.callbacks.pieces_written(result.exported_files); });
    const int c = state.count_completed();
    {
        std::lock_guard lock(state.tenon_mutex);
        state.total_tenon_count += result.tenon_count;
    }
    if (!result.exported_files.empty()) {
        tell([&] { state.callbacks.thread_progress(bar, 100, name + " done"); });
        tell([&] { state.callbacks.progress(c, name + " done " + std::to_string(c) + "/" + std::to_string(state.total)); });
    } else if (!(result.errors.size() == 1 && result.errors.front() == NO_INTERSECTION)) {
        std::string label = name + ": no files";
        if (!result.errors.empty()) label += " (" + join(result.errors, "; ") + ")";
        logger().warning(label);
        tell([&] { state.callbacks.progress(c, label); });
    }
    state.box_done(name);
}

// The first half of a box's task: its parts cut, capped and their joints begun. Null when the
// box has ended there (cancelled, failed, or nothing left to do), its outcome settled.
std::optional<CubeStart> start_one(RunState& state, const planning::CubeSpec& cube, int bar) {
    const std::string& name = cube.name;
    if (interruption_requested(state.callbacks)) {
        state.cancelled();
        state.box_done(name);
        return std::nullopt;
    }
    CubeStart start;
    try {
        state.callbacks.thread_progress(bar, 0, name + " starting");
        start = start_cube(state.model, cube, options_for(state, bar));
    } catch (const std::exception& e) {
        box_failed(state, name, e.what());
        return std::nullopt;
    } catch (...) {
        box_failed(state, name, "unknown error");
        return std::nullopt;
    }
    if (start.ended) {
        settle_box(state, name, bar, start.result);
        return std::nullopt;
    }
    return start;
}

// The second half: the parts joined and written, the outcome settled.
void finish_one(RunState& state, const planning::CubeSpec& cube, int bar, CubeStart start) {
    const std::string& name = cube.name;
    CubeResult result;
    try {
        result = finish_cube(state.model, cube, state.job.output_dir, options_for(state, bar), std::move(start));
    } catch (const std::exception& e) {
        box_failed(state, name, e.what());
        return;
    } catch (...) {
        box_failed(state, name, "unknown error");
        return;
    }
    settle_box(state, name, bar, result);
}

// The task of one box.
void process_one(RunState& state, const planning::CubeSpec& cube, int bar) {
    if (std::optional<CubeStart> start = start_one(state, cube, bar)) finish_one(state, cube, bar, std::move(*start));
}

// One task of the pool: a whole box, or one half of it.
struct BoxTask {
    std::size_t box = 0;
    int bar = 0;
    enum Kind { Whole, Start, Finish } kind = Whole;
    std::optional<CubeStart> start;  // a Finish's first half
};

// Boxes on n threads: submitted in list order (box i on bar i mod n) until cancel; the
// runner polls cancel every CANCEL_POLL_MS; a box in flight always finishes. When the joints
// wait across boxes, every box is begun (in list order) before any is finished, the boxes
// with the most triangles finished first: a thread that waits then waits for a box that runs.
// A cancel then ends the boxes being begun at the end of their first half.
// When fewer threads can be started, the boxes run on those (on this thread when none); a
// thread that std::terminate stops has its box counted as failed and is left behind.
void run_pool(RunState& state, const std::vector<planning::CubeSpec>& boxes, int n_workers) {
    std::mutex mutex;
    std::condition_variable done_cv, work_cv;
    std::deque<BoxTask> queue;
    std::vector<BoxTask> ready;  // second halves whose first has ended
    bool stop = false;
    const bool halves = state.joints && state.joints->waits_across_boxes();
    std::size_t running = 0, finished = 0, starting = 0;

    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (interruption_requested(state.callbacks)) {
            logger().info("Split interrupted: ", boxes.size() - i, " box(es) not submitted");
            state.cancelled();
            std::vector<std::string> not_started;
            for (std::size_t j = i; j < boxes.size(); ++j) not_started.push_back(boxes[j].name);
            state.abort(not_started);
            break;
        }
        queue.push_back({i, static_cast<int>(i % static_cast<std::size_t>(n_workers)),
                         halves ? BoxTask::Start : BoxTask::Whole, std::nullopt});
    }
    const std::size_t submitted = queue.size();
    starting = halves ? submitted : 0;

    std::vector<char> stopped(static_cast<std::size_t>(n_workers), 0);  // ended by std::terminate
    // The next task: queued first halves in order, then the heaviest second half ready; waits
    // while first halves still run. False when none is left.
    const auto next_task = [&](BoxTask& task) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stop) return false;
            if (!queue.empty()) {
                task = std::move(queue.front());
                queue.pop_front();
                break;
            }
            if (!ready.empty()) {
                const auto heaviest = std::max_element(ready.begin(), ready.end(), [](const BoxTask& a, const BoxTask& b) {
                    return a.start->weight < b.start->weight;
                });
                task = std::move(*heaviest);
                ready.erase(heaviest);
                break;
            }
            if (starting == 0) return false;
            work_cv.wait(lock);
        }
        ++running;
        return true;
    };
    const auto worker = [&](std::size_t t) {
        std::size_t current = 0;
        bool current_starting = false;
        core::set_thread_end_hook([&, t] {
            box_failed(state, boxes[current].name, "its thread stopped");
            {
                std::lock_guard lock(mutex);
                stopped[t] = 1;
                --running;
                ++finished;
                if (current_starting) --starting;
            }
            work_cv.notify_all();
            done_cv.notify_all();
        });
        BoxTask task;
        while (next_task(task)) {
            current = task.box;
            current_starting = task.kind == BoxTask::Start;
            bool box_ended = true;
            try {
                switch (task.kind) {
                case BoxTask::Whole: process_one(state, boxes[task.box], task.bar); break;
                case BoxTask::Finish: finish_one(state, boxes[task.box], task.bar, std::move(*task.start)); break;
                case BoxTask::Start:
                    task.start = start_one(state, boxes[task.box], task.bar);
                    box_ended = !task.start;
                    break;
                }
            } catch (const std::exception& e) {
                logger().error("Box task raised: ", e.what());
            } catch (...) {
                logger().error("Box task raised an unknown error");
            }
            bool dropped = false;  // begun, but the Split stopped before its end
            {
                std::lock_guard lock(mutex);
                --running;
                if (current_starting) {
                    --starting;
                    current_starting = false;
                    if (!box_ended && stop) dropped = box_ended = true;
                    if (!box_ended) ready.push_back({task.box, task.bar, BoxTask::Finish, std::move(task.start)});
                }
                if (box_ended) ++finished;
            }
            task.start.reset();
            if (dropped) {
                state.cancelled();
                state.box_done(boxes[task.box].name);
            }
            work_cv.notify_all();
            done_cv.notify_all();
        }
        core::set_thread_end_hook({});
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < n_workers; ++t) {
        try {
            threads.emplace_back(worker, static_cast<std::size_t>(t));
        } catch (const std::system_error& e) {
            logger().warning("Could not start split thread ", t + 1, " of ", n_workers, " (", e.what(),
                             "): going on with ", t);
            break;
        }
    }
    if (threads.empty()) worker(0);

    {
        std::unique_lock lock(mutex);
        while (finished < submitted) {
            lock.unlock();
            const bool cancel = interruption_requested(state.callbacks);
            lock.lock();
            if (cancel) {
                const std::size_t skipped = queue.size() + ready.size();
                if (skipped > 0) state.cancelled();
                std::vector<std::string> not_started;
                for (const BoxTask& task : queue) not_started.push_back(boxes[task.box].name);
                for (const BoxTask& task : ready) not_started.push_back(boxes[task.box].name);
                state.abort(not_started);
                queue.clear();
                ready.clear();
                stop = true;
                work_cv.notify_all();
                logger().info("Split cancelled: ", skipped, " box(es) skipped, ", running,
                              " in flight will finish");
                break;
            }
            done_cv.wait_for(lock, std::chrono::milliseconds(CANCEL_POLL_MS),
                             [&] { return finished >= submitted; });
        }
    }
    for (std::size_t t = 0; t < threads.size(); ++t) {
        bool left = false;
        {
            // A cancelled run waits for the boxes in flight; a stopped thread never returns.
            std::unique_lock lock(mutex);
            done_cv.wait(lock, [&] { return stopped[t] || running == 0 || finished >= submitted; });
            left = stopped[t];
        }
        if (left)
            threads[t].detach();
        else
            threads[t].join();
    }
}

void write_tenon_manifest(RunState& state) {
    if (state.job.joint_mode != core::JointMode::FemaleFemale || state.total_tenon_count <= 0) return;
    try {
        const fs::path dir = state.job.output_dir / TENON_MANIFESTS_SUBDIR;
        fs::create_directories(dir);
        json list = json::array();
        for (int i = 0; i < state.total_tenon_count; ++i) list.push_back(json::object());
        if (!core::dump_json(dir / TENON_MANIFEST_FILE, list, -1)) throw std::runtime_error("manifest not written");
        logger().info("Tenon manifest: ", state.total_tenon_count, " loose tenon(s)");
    } catch (const std::exception& e) {
        logger().error("Tenon manifest failed: ", e.what());
    }
    try {
        state.callbacks.loose_tenons(state.total_tenon_count);
        if (state.job.tenon_copy)
            rename_tenon_with_count(state.job.output_dir, count_tenons_from_manifests(state.job.output_dir));
    } catch (const std::exception& e) {
        logger().error("Tenon naming failed: ", e.what());
    } catch (...) {
        logger().error("Tenon naming failed");
    }
}

// Scope timer into the run's stats.
struct Timed {
    PipelineStats* stats;
    PipelineStats::Stage stage;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
        if (stats) stats->add(stage, std::chrono::steady_clock::now() - start);
    }
};

// What the boxes of a run share besides the model; kept until the run has ended.
struct SharedData {
    vtkSmartPointer<vtkPolyData> model;
    std::unique_ptr<cutkit::FaceGrid> face_grid;
    CheckedModel checked;
    std::unique_ptr<EnclosedPointChecker> checker;
    std::optional<BodyLabels> labels;
    std::optional<cutkit::ModelEdges> edges;  // counted with the labels, for the check
    std::vector<std::array<double, 6>> body_bounds;  // per body, with the labels
    std::unique_ptr<geom::KdTree> kdtree;
    bool single_body = true;
};

// The bounds of each labelled body.
std::vector<std::array<double, 6>> body_bounds(vtkPolyData* model, const BodyLabels& labels) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<std::array<double, 6>> out(static_cast<std::size_t>(std::max(labels.body_count, 0)),
                                           {inf, -inf, inf, -inf, inf, -inf});
    vtkPoints* points = model->GetPoints();
    double p[3];
    // Through the faces: a point two bodies share bounds both.
    geom::visit_cells(model->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        for (vtkIdType c = 0; c < n && static_cast<std::size_t>(c) < labels.cell_body_ids.size(); ++c) {
            const std::int32_t body = labels.cell_body_ids[static_cast<std::size_t>(c)];
            if (body < 0 || static_cast<std::size_t>(body) >= out.size()) continue;
            auto& b = out[static_cast<std::size_t>(body)];
            for (auto j = off[c]; j < off[c + 1]; ++j) {
                points->GetPoint(static_cast<vtkIdType>(conn[j]), p);
                for (std::size_t k = 0; k < 3; ++k)
                    b[2 * k] = std::min(b[2 * k], p[k]), b[2 * k + 1] = std::max(b[2 * k + 1], p[k]);
            }
        }
    });
    return out;
}

// The model's bodies; for a model of several, the labels and tree that regroup the fragments.
void find_bodies(SharedData& shared, SplitCallbacks& cb, bool check) {
    vtkPolyData* model = shared.model;
    cb.progress(0, "Checking mesh connectivity…");
    auto& labels = shared.labels;
    cutkit::ModelEdges edges;
    labels = label_bodies(model, check ? &edges : nullptr);
    if (check && labels) shared.edges = std::move(edges);
    const int body_count = labels ? labels->body_count : static_cast<int>(separate_parts(model).size());
    shared.single_body = body_count == 1;
    logger().info("Model: ", body_count, " bod", body_count == 1 ? "y" : "ies");
    if (!shared.single_body) {
        cb.progress(0, "Computing body assignments…");
        if (!labels) {
            logger().warning("Body assignments skipped: the model is not made of triangles only");
        } else {
            try {
                shared.kdtree = std::make_unique<geom::KdTree>(geom::point_matrix(model));
            } catch (const std::exception& e) {
                logger().warning("Body assignments failed, fragments will be merged: ", e.what());
                labels.reset();
                shared.kdtree.reset();
            }
        }
    }
    if (shared.single_body || !shared.kdtree) labels.reset();
}

// The joints of the run: tenons (or flat caps) built here, lap joints from the job's factory.
std::unique_ptr<PartJoints> make_joints(const SplitJob& job, SplitCallbacks& cb, EnclosedPointChecker* material) {
    if (job.joint_mode == core::JointMode::LapJoint) {
        if (job.lap_joints) return job.lap_joints();
        logger().error("Lap joints asked without a lap joint builder: flat caps only");
        return std::make_unique<TenonJoints>(core::JointMode::None, job.tenons, nullptr);
    }
    vtkSmartPointer<vtkPolyData> tenon_template;
    if (core::uses_tenons(job.joint_mode)) {
        if (job.tenon_template && fs::is_regular_file(*job.tenon_template)) {
            cb.progress(0, "Loading tenon template…");
            try {
                tenon_template = load_tenon_template(*job.tenon_template);
            } catch (const std::exception& e) {
                logger().warning("Tenon template not loaded, plain caps only: ", e.what());
                tenon_template = nullptr;
            }
        } else {
            logger().warning("Tenon template missing: ",
                             job.tenon_template ? job.tenon_template->string() : std::string("(none)"));
        }
    }
    return std::make_unique<TenonJoints>(job.joint_mode, job.tenons, tenon_template, material);
}

void run_job(RunState& state, PipelineStats* stats, SharedData& shared) {
    const SplitJob& job = state.job;
    SplitCallbacks& cb = state.callbacks;
    state.total = static_cast<int>(job.cube_queue.size());
    const int n_workers =
        std::max(1, std::min({job.max_parallel, MAX_SPLIT_THREADS, std::max(state.total, 1)}));

    cb.progress(0, "Loading mesh…");
    try {
        Timed t{stats, PipelineStats::Load};
        shared.model = io::read_piece_polydata(job.model_path);
    } catch (const std::exception& e) {
        logger().error("Mesh load failed: ", e.what());
        state.outcome.fatal = std::string("the model could not be loaded: ") + e.what();
        cb.progress(-1, std::string("Mesh load error: ") + e.what());
        return;
    }
    vtkPolyData* model = shared.model;
    state.model = model;
    cb.progress(0, "Mesh loaded (" + std::to_string(model->GetNumberOfCells()) + " tri) — " +
                       std::to_string(n_workers) + " thread(s)");
    double bounds[6];
    model->GetBounds(bounds);  // computed once, before the box threads read them
    {
        Timed t{stats, PipelineStats::Bodies};
        // The face grid is built beside the bodies (both only read the model): each leaves
        // cores idle in its serial steps.
        std::exception_ptr grid_failure;
        std::unique_ptr<cutkit::ModelSurface> surface;
        std::thread grid_builder([&] {
            try {
                shared.face_grid = std::make_unique<cutkit::FaceGrid>(model);
                if (job.check) surface = std::make_unique<cutkit::ModelSurface>(model);
            } catch (...) {
                grid_failure = std::current_exception();
            }
        });
        try {
            find_bodies(shared, cb, job.check);
        } catch (...) {
            grid_builder.join();
            throw;
        }
        grid_builder.join();
        if (grid_failure) std::rethrow_exception(grid_failure);
        // Whether the model is closed: only then must the pieces' volumes add up. Its edges were
        // counted with the bodies; without labels, they are counted while the boxes are cut.
        if (job.check)
            shared.checked = shared.edges ? check_counted_model(std::move(surface), std::move(*shared.edges))
                                          : check_model_beside(model);
        // Fragments cut from the middle of large triangles have no model vertex near them: they
        // vote with the bodies of the cells they were cut from (set once nothing else reads the model).
        if (shared.labels) {
            set_cell_body_ids(model, *shared.labels);
            shared.body_bounds = body_bounds(model, *shared.labels);
        }
    }

    // Rays through the face grid: nothing more to build.
    cb.progress(0, "Building enclosed-point checker…");
    shared.checker = std::make_unique<RayParityChecker>(model, *shared.face_grid);

    state.joints = make_joints(job, cb, shared.checker.get());
    const std::vector<planning::CubeSpec> boxes = state.joints->dispatch_order(job.cube_queue);

    CubeOptions& o = state.options;
    o.is_single_body = shared.single_body;
    o.vertex_body_ids = shared.labels ? &shared.labels->vertex_body_ids : nullptr;
    o.body_bounds = shared.labels ? &shared.body_bounds : nullptr;
    o.mesh_kdtree = shared.kdtree.get();
    o.small_part_max_diagonal_mm = job.small_part_max_diagonal_mm;
    o.joints = state.joints.get();
    o.enclosed_checker = shared.checker.get();
    o.face_grid = shared.face_grid.get();
    o.model_account = run_account(shared.checked, job.check, shared.face_grid.get(), state.outcome.unchecked);
    o.engrave = job.engrave;
    if (has_rgb(model)) o.model_color = dominant_color(model);  // once, not per buried box
    // The pieces lie in the model's coordinates: their provenance keeps its transform.
    o.paint_xform = io::load_sidecar_xform(job.model_path);
    o.stats = stats;

    if (n_workers == 1) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (interruption_requested(cb)) {
                logger().info("Split interrupted: ", boxes.size() - i, " box(es) skipped");
                state.cancelled();
                std::vector<std::string> not_started;
                for (std::size_t j = i; j < boxes.size(); ++j) not_started.push_back(boxes[j].name);
                state.abort(not_started);
                break;
            }
            process_one(state, boxes[i], 0);
        }
    } else {
        run_pool(state, boxes, n_workers);
    }
}

}  // namespace

std::string tenon_manifest_text(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back(json::object());
    return core::dump_json_text(list, -1);
}

fs::path recreate_split_results_dir(const fs::path& base_dir, const fs::path& model_path) {
    const fs::path dir = core::results_dir_for(base_dir, model_path, "split");
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
        if (ec) logger().warning("Previous results folder not fully removed: ", ec.message());
    }
    fs::create_directories(dir);
    return dir;
}

SplitOutcome run_surfacic_split(const SplitJob& job, SplitCallbacks& callbacks, PipelineStats* stats) {
    RunState state(job, callbacks);
    state.outcome.boxes = static_cast<int>(job.cube_queue.size());
    SharedData shared;
    try {
        run_job(state, stats, shared);
    } catch (const std::exception& e) {
        logger().error("Split run failed: ", e.what());
        state.outcome.fatal = e.what();
    } catch (...) {
        logger().error("Split run failed: unknown error");
        state.outcome.fatal = "unknown error";
    }
    // The model's edges, counted beside the boxes, tell whether their pieces were held to it.
    {
        const std::string unchecked = settle_unchecked(shared.checked);
        std::lock_guard lock(state.outcome_mutex);
        if (job.check && state.outcome.unchecked.empty()) state.outcome.unchecked = unchecked;
    }
    write_tenon_manifest(state);
    shared.checker.reset();
    return settle_outcome(state.outcome, state.outcome_mutex, state.completed, state.completed_mutex, callbacks);
}

SplitOutcome settle_outcome(SplitOutcome& outcome, std::mutex& outcome_mutex, const int& completed,
                            std::mutex& completed_mutex, SplitCallbacks& callbacks) {
    SplitOutcome out;
    {
        std::scoped_lock lock(outcome_mutex, completed_mutex);
        outcome.finished = completed;
        out = outcome;
    }
    try {
        callbacks.finished();
    } catch (...) {
        logger().error("finished() raised");
    }
    return out;
}

}  // namespace morcela::surfacic
