#include "workers/split_worker.hpp"

#include "core/error.hpp"
#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "lap_joint/lap_joints.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/split_results.hpp"
#include "surfacic_legacy/worker.hpp"
#include "io/mesh_polydata.hpp"
#include "workers/piece_read_ahead.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.split_worker"); }

// True when path lies inside root (both made absolute and resolved as far as they exist).
bool lies_inside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path p = fs::weakly_canonical(path.parent_path(), ec) / path.filename();
    if (ec) return false;
    auto ri = r.begin();
    auto pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *ri != *pi) return false;
    return pi != p.end();
}

// Forwards the engine's reports as the worker's signals.
class WorkerCallbacks final : public surfacic::SplitCallbacks {
public:
    explicit WorkerCallbacks(DynamicBatchWorker& worker) : worker_(worker) {}
    void progress(int step, const std::string& label) override {
        emit worker_.progress(step, QString::fromStdString(label));
    }
    void thread_progress(int bar, int percent, const std::string& label) override {
        emit worker_.thread_progress(bar, percent, QString::fromStdString(label));
    }
    void finished() override {}  // the worker tells once the outcome is kept
    bool is_interruption_requested() override { return worker_.isInterruptionRequested(); }
    void rename_tenon_with_count(int /*count*/) override { worker_.rename_tenon_with_count(); }
    void pieces_written(const std::vector<fs::path>& files) override { piece_read_ahead().read(files); }

private:
    DynamicBatchWorker& worker_;
};

std::vector<QPointer<DynamicBatchWorker>>& tracked() {
    static std::vector<QPointer<DynamicBatchWorker>> workers;
    return workers;
}

}  // namespace

fs::path prepare_split_staging(const std::optional<fs::path>& workzone, const fs::path& model_path) {
    if (!workzone || workzone->empty()) throw InputError("A Split needs an open Workzone");
    std::error_code ec;
    if (!fs::is_directory(*workzone, ec)) throw InputError(*workzone, "the Workzone folder does not exist");
    const fs::path dir = core::results_dir_for(*workzone, model_path, "split");
    if (!lies_inside(dir, *workzone)) throw InputError(dir, "the results folder is outside the Workzone");
    try {
        return surfacic::make_split_staging(dir);
    } catch (const std::exception& e) {
        throw InputError(surfacic::staging_dir_for(dir), e.what());
    }
}

std::string tenon_base_text(double base) {
    if (std::abs(base - std::trunc(base)) <= 1e-6) return std::to_string(static_cast<long long>(std::trunc(base)));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", base);
    std::string text(buf);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::array<double, 3> tenon_scale_vector(const surfacic::TenonSizes& tenons) {
    const double rb = std::max(tenons.base_mm, 0.001) / core::PYR_BASE;
    const double rh = std::max(tenons.height_mm, 0.001) / core::PYR_H;
    const double s = tenons.scale;
    return {rb * s, rb * s, rh * s};
}

void persist_scaled_tenon(const fs::path& source, const fs::path& dest, const std::array<double, 3>& scale) {
    try {
        geom::IndexedMesh mesh = geom::from_polydata(io::read_piece_polydata(source));
        if (mesh.F.rows() == 0) throw std::runtime_error("no triangle");
        for (int a = 0; a < 3; ++a) mesh.V.col(a) *= scale[static_cast<std::size_t>(a)];
        io::write_stl(dest, mesh);
        return;
    } catch (const std::exception& e) {
        logger().warning("Scaled tenon not written (", e.what(), "): copying the template as it is");
    }
    std::error_code ec;
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::last_write_time(dest, fs::last_write_time(source, ec), ec);
    if (ec) logger().warning("Tenon template not copied: ", ec.message());
}

int count_tenons_from_manifests(const fs::path& results_dir) {
    const fs::path dir = results_dir / surfacic::TENON_MANIFESTS_SUBDIR;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    int count = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        const auto value = core::load_json(it->path());
        if (value.is_array()) count += static_cast<int>(value.size());
        else if (value.is_object() && value.contains("points") && value["points"].is_array())
            count += static_cast<int>(value["points"].size());
    }
    return count;
}

void rename_tenon_with_count(const fs::path& results_dir, int count) {
    const fs::path dir = results_dir / TENON_USED_SUBDIR;
    std::error_code ec;
    if (count <= 0 || !fs::is_directory(dir, ec)) return;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".stl") files.push_back(it->path());
    for (const auto& file : files) {
        const fs::path target = dir / (file.stem().string() + " x" + std::to_string(count) + file.extension().string());
        fs::rename(file, target, ec);
        if (ec) logger().warning("Tenon copy not renamed ", file.string(), ": ", ec.message());
        else logger().info("Tenon copy renamed to ", target.filename().string());
    }
}

DynamicBatchWorker::DynamicBatchWorker(const SplitContext& ctx, core::JointMode joint_mode, double clearance,
                                       int max_parallel, core::Material material,
                                       const std::optional<lap_joint::LapParams>& lap_params, QObject* parent)
    : QThread(parent) {
    const core::GeneralParametersPtr params = core::get_general_parameters();
    const double base_setting = params->pyr_base;
    const core::TenonDimensions dims = core::tenon_dimensions_from_base(
        ctx.project_pyr_base != 0.0 ? ctx.project_pyr_base : base_setting);

    int workers = params->max_parallel > 0 ? params->max_parallel : core::DEFAULT_MAX_PARALLEL;
    if (max_parallel > 0) workers = max_parallel;
    job_.max_parallel = std::max(1, workers);

    material_ = material;
    const double resin = params->resin_scale_factor > 0 ? params->resin_scale_factor : core::RESIN_SCALE_FACTOR;
    const double factor = material_ == core::Material::Resin ? resin : 1.0;

    job_.joint_mode = joint_mode;
    job_.model_path = ctx.model_path;
    job_.small_part_max_diagonal_mm = params->small_part_max_diagonal_mm;
    surfacic::TenonSizes& t = job_.tenons;
    t.base_mm = dims.base;
    t.height_mm = dims.height;
    t.scale = factor;
    t.gap_mm = dims.gap;
    t.spacing_mm = dims.spacing * factor;
    t.margin_mm = params->tenon_margin_mm * factor;
    t.max_per_face = params->max_tenons_per_face;
    t.clearance_mm = clearance;
    if (job_.joint_mode == core::JointMode::LapJoint)
        job_.lap_joints = lap_joint::lap_joints_factory(lap_params.value_or(lap_joint::LapParams{}));

    job_.output_dir = prepare_split_staging(ctx.project_dir, ctx.model_path);
    results_dir_ = core::results_dir_for(*ctx.project_dir, ctx.model_path, "split");

    if (ctx.tenon_template_kind == core::TenonTemplateKind::custom && ctx.tenon_template_project_path &&
        fs::is_regular_file(*ctx.tenon_template_project_path)) {
        job_.tenon_template = *ctx.tenon_template_project_path;
        logger().info("Custom tenon template: ", job_.tenon_template->string());
    } else {
        if (ctx.tenon_template_kind == core::TenonTemplateKind::custom)
            logger().warning("Custom tenon template missing: the default tenon is used");
        job_.tenon_template = core::resource_path({"resources", "tenons", "default_tenon.stl"});
    }
    write_tenon_copy();

    job_.cube_queue = ctx.grid_cubes;
    planning::compute_cube_neighbors(job_.cube_queue);
    for (auto& cube : job_.cube_queue)
        if (!cube.max_tenons_per_face) cube.max_tenons_per_face = params->max_tenons_per_face;
}

void DynamicBatchWorker::write_tenon_copy() {
    try {
        const fs::path dir = job_.output_dir / TENON_USED_SUBDIR;
        fs::create_directories(dir);
        std::error_code ec;
        std::vector<fs::path> old;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".stl") old.push_back(it->path());
        for (const auto& file : old) {
            if (fs::remove(file, ec)) logger().info("Old tenon copy removed: ", file.filename().string());
            else logger().warning("Old tenon copy not removed: ", file.string());
        }
        if (!job_.tenon_template || !fs::is_regular_file(*job_.tenon_template)) return;
        const fs::path dest = dir / (job_.tenon_template->stem().string() + "_" + tenon_base_text(job_.tenons.base_mm) + ".stl");
        persist_scaled_tenon(*job_.tenon_template, dest, tenon_scale_vector(job_.tenons));
        tenon_copy_ = dest;
    } catch (const std::exception& e) {
        logger().error("Tenon copy failed: ", e.what());
    }
}

void DynamicBatchWorker::set_engraving(bool enabled, std::optional<surfacic::GlyphSet> glyphs, double height_mm,
                                       double depth_ratio) {
    glyphs_ = std::move(glyphs);
    job_.engrave.enabled = enabled && glyphs_.has_value();
    job_.engrave.glyph_set = glyphs_ ? &*glyphs_ : nullptr;
    job_.engrave.height_mm = height_mm;
    job_.engrave.depth_ratio = depth_ratio;
}

int DynamicBatchWorker::count_tenons_from_manifests() const {
    return workers::count_tenons_from_manifests(job_.output_dir);
}

void DynamicBatchWorker::rename_tenon_with_count() const {
    workers::rename_tenon_with_count(job_.output_dir, count_tenons_from_manifests());
}

void DynamicBatchWorker::run() {
    WorkerCallbacks callbacks(*this);
    if (core::get_general_parameters()->use_legacy_split_engine) {
        logger().info("Using LEGACY SURFACIC pipeline (1.5.0 b4 fallback)");
        if (job_.joint_mode == core::JointMode::LapJoint)
            logger().warning("Lap Joint non supporte par le moteur legacy 1.5.0 b4 : le split sera traite en Female/Female");
        outcome_ = surfacic_legacy::run_surfacic_split(job_, callbacks);
    } else {
        logger().info("Using SURFACIC pipeline (VTK clip+cap)");
        logger().info("Split engine: surfacic (", job_.joint_mode, ", ", job_.cube_queue.size(), " boxes, ",
                      job_.max_parallel, " thread(s))");
        outcome_ = surfacic::run_surfacic_split(job_, callbacks);
    }
    emit split_finished();
}

void track_split_worker(DynamicBatchWorker* worker) {
    auto& list = tracked();
    std::erase_if(list, [](const QPointer<DynamicBatchWorker>& w) { return !w || !w->isRunning(); });
    list.emplace_back(worker);
}

void wait_split_workers_before_exit() {
    for (const auto& worker : tracked()) {
        if (!worker || !worker->isRunning()) continue;
        logger().info("Exit: split still running, cancelling and waiting for in-flight cubes…");
        worker->requestInterruption();
        worker->wait();
        // A run stopped at exit is never settled: its pieces go, the previous results stay.
        surfacic::discard_split_staging(worker->output_dir());
        logger().info("Exit: split worker stopped");
    }
    tracked().clear();
    piece_read_ahead().clear();
}

std::vector<QPointer<DynamicBatchWorker>> tracked_split_workers() {
    auto list = tracked();
    std::erase_if(list, [](const QPointer<DynamicBatchWorker>& w) { return !w; });
    return list;
}

}  // namespace morcela::workers
