/*
 * Gathers a split request and the general settings into one SplitJob, and looks after the tenon
 * STL kept in the output folder. make_split_job resolves each value by precedence, request before
 * settings before built-in default, then writes the scaled tenon copy and prepares the queue of
 * boxes. The copy's name carries the base size, and rename_tenon_with_count later adds the number
 * of tenons, which count_tenons_from_manifests can supply from the JSON manifests. Trouble with
 * the tenon copy is logged and does not stop the job.
 */
#include "surfacic/split_job.hpp"

#include "core/constants.hpp"
#include "core/error.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/stl.hpp"
#include "surfacic/piece_io.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace morcela::surfacic {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.split_job"); }

// Removes the older tenon copies and writes the one of this job; its path, or none.
std::optional<fs::path> write_tenon_copy(const SplitJob& job) {
    try {
        const fs::path dir = job.output_dir / TENON_USED_SUBDIR;
        fs::create_directories(dir);
        std::error_code ec;
        // Paths are collected first and removed afterwards, so the folder does not change while it
        // is being walked.
        std::vector<fs::path> old;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".stl") old.push_back(it->path());
        for (const auto& file : old) {
            if (fs::remove(file, ec)) logger().info("Old tenon copy removed: ", file.filename().string());
            else logger().warning("Old tenon copy not removed: ", file.string());
        }
        // Checked after the clean-up, so a job without a usable template does not leave an earlier
        // job's tenon to be mistaken for its own.
        if (!job.tenon_template || !fs::is_regular_file(*job.tenon_template)) return std::nullopt;
        // For a template default_tenon.stl and a base of 12.5 the file is default_tenon_12.5.stl.
        const fs::path dest =
            dir / (job.tenon_template->stem().string() + "_" + tenon_base_text(job.tenons.base_mm) + ".stl");
        persist_scaled_tenon(*job.tenon_template, dest, tenon_scale_vector(job.tenons));
        return dest;
    } catch (const std::exception& e) {
        logger().error("Tenon copy failed: ", e.what());
    }
    return std::nullopt;
}

}  // namespace

SplitJob make_split_job(const SplitRequest& request, const core::GeneralParameters& settings) {
    SplitJob job;
    job.model_path = request.model_path;
    job.output_dir = request.output_dir;
    job.joint_mode = request.joint_mode;
    job.small_part_max_diagonal_mm = settings.small_part_max_diagonal_mm;
    // The first positive value wins: a request of 0 with a setting of 4 gives 4 threads, and the
    // constant serves only when neither is positive.
    const int threads = request.max_parallel > 0     ? request.max_parallel
                        : settings.max_parallel > 0 ? settings.max_parallel
                                                    : core::DEFAULT_MAX_PARALLEL;
    job.max_parallel = std::max(1, threads);

    // A project base of exactly 0 means that the project sets none, and the base from the settings
    // is used.
    const core::TenonDimensions dims = core::tenon_dimensions_from_base(
        request.project_tenon_base_mm != 0.0 ? request.project_tenon_base_mm : settings.pyr_base);
    const double resin = settings.resin_scale_factor > 0 ? settings.resin_scale_factor : core::RESIN_SCALE_FACTOR;
    const double factor = request.material == core::Material::Resin ? resin : 1.0;
    TenonSizes& t = job.tenons;
    // Base and height stay unscaled because tenon_scale_vector applies scale to them; multiplying
    // here as well would count the factor twice. Spacing and margin are used as they stand, so
    // they take it now: with a factor of 1.02, a spacing of 10 becomes 10.2 while a base of 5
    // stays 5.
    t.base_mm = dims.base;
    t.height_mm = dims.height;
    t.scale = factor;
    t.gap_mm = dims.gap;
    t.spacing_mm = dims.spacing * factor;
    t.margin_mm = settings.tenon_margin_mm * factor;
    t.max_per_face = settings.max_tenons_per_face;
    t.clearance_mm = request.clearance_mm;
    if (job.joint_mode == core::JointMode::LapJoint) job.lap_joints = request.lap_joints;

    // The job keeps its own handle on the glyphs, because glyph_set below is the bare pointer
    // taken from it and does not keep them alive.
    job.glyphs = request.glyphs;
    job.engrave.enabled = settings.engraving_enabled && request.glyphs;
    job.engrave.glyph_set = request.glyphs.get();
    // The height stored with the glyphs wins over the setting, which is used only when there are
    // none.
    job.engrave.height_mm = request.glyphs ? request.glyphs->height : settings.engraving_height_mm;
    job.engrave.depth_ratio = ENGRAVE_DEPTH_RATIO;
    logger().info("Engraving: enabled=", job.engrave.active() ? "true" : "false", " height_mm=", job.engrave.height_mm,
                  " depth_ratio=", job.engrave.depth_ratio);
    job.legacy_engine = settings.use_legacy_split_engine;

    const bool custom = request.tenon_template_kind == core::TenonTemplateKind::custom;
    if (custom && request.custom_tenon_template && fs::is_regular_file(*request.custom_tenon_template)) {
        job.tenon_template = *request.custom_tenon_template;
        logger().info("Custom tenon template: ", job.tenon_template->string());
    } else {
        if (custom) logger().warning("Custom tenon template missing: the default tenon is used");
        job.tenon_template = core::resource_path({"resources", "tenons", "default_tenon.stl"});
    }
    // Has to follow the steps above, as it reads the output folder, the tenon sizes and the chosen
    // template from the job.
    job.tenon_copy = write_tenon_copy(job);

    job.cube_queue = request.boxes;
    planning::compute_cube_neighbors(job.cube_queue);
    // A box that brings its own limit keeps it; the others take the general one.
    for (auto& cube : job.cube_queue)
        if (!cube.max_tenons_per_face) cube.max_tenons_per_face = settings.max_tenons_per_face;
    return job;
}

std::string tenon_base_text(double base) {
    // Whole numbers as integers, within the range an integer holds.
    if (std::abs(base) < 1e15 && std::abs(base - std::trunc(base)) <= 1e-6)
        return std::to_string(static_cast<long long>(std::trunc(base)));
    // to_chars writes '.' whatever the locale: the name must not change with the desktop's. A
    // value too large for two decimals in the buffer (or not finite) is written in short form.
    char buf[64];
    // Two decimals are always written, so 12.5 gives "12.50", and 7.9999999, which the
    // whole-number test does not accept, gives "8.00".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, base, std::chars_format::fixed, 2);
    // The comparison is negated so that NaN, for which every comparison is false, also takes the
    // short form.
    if (ec != std::errc() || !(std::abs(base) < 1e15)) {
        end = std::to_chars(buf, buf + sizeof buf, base, std::chars_format::general, 6).ptr;
        return std::string(buf, end);
    }
    // The text has a decimal point here, so stripping zeros stops there at the latest: "12.50"
    // becomes "12.5", and "100.00" becomes "100." and then "100".
    std::string text(buf, end);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Factors for x, y and z relative to the reference size PYR_BASE by PYR_H. A base twice PYR_BASE
// with a height equal to PYR_H and a scale of 1.02 gives {2.04, 2.04, 1.02}. The lower bound of
// 0.001 keeps a zero or negative size from flattening or mirroring the mesh.
std::array<double, 3> tenon_scale_vector(const TenonSizes& tenons) {
    const double rb = std::max(tenons.base_mm, 0.001) / core::PYR_BASE;
    const double rh = std::max(tenons.height_mm, 0.001) / core::PYR_H;
    const double s = tenons.scale;
    return {rb * s, rb * s, rh * s};
}

void persist_scaled_tenon(const fs::path& source, const fs::path& dest, const std::array<double, 3>& scale) {
    try {
        geom::IndexedMesh mesh = geom::from_polydata(io::read_piece_polydata(source));
        // Thrown to reach the handler below, so an empty template is treated like an unreadable
        // one and copied unscaled.
        if (mesh.F.rows() == 0) throw InputError(source, "no triangle", "no triangle");
        for (int a = 0; a < 3; ++a) mesh.V.col(a) *= scale[static_cast<std::size_t>(a)];
        io::write_stl(dest, mesh);
        return;
    } catch (const std::exception& e) {
        logger().warning("Scaled tenon not written (", e.what(), "): copying the template as it is");
    }
    std::error_code ec;
    // Overwriting is allowed because the failed attempt above may have left something at dest.
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::last_write_time(dest, fs::last_write_time(source, ec), ec);
    if (ec) logger().warning("Tenon template not copied: ", ec.message());
}

int count_tenons_from_manifests(const fs::path& results_dir) {
    const fs::path dir = results_dir / TENON_MANIFESTS_SUBDIR;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    int count = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        const auto value = core::load_json(it->path());
        // A manifest is either a bare array or an object with a "points" array; other content adds
        // nothing. An array of 3 and an object with 2 points make 5.
        if (value.is_array()) count += static_cast<int>(value.size());
        else if (value.is_object() && value.contains("points") && value["points"].is_array())
            count += static_cast<int>(value["points"].size());
    }
    return count;
}

// Turns default_tenon_5.stl into "default_tenon_5 x12.stl" for a count of 12. Call it once per
// job: a second call would append another count. The path kept in the job's tenon_copy still has
// the earlier name afterwards.
void rename_tenon_with_count(const fs::path& results_dir, int count) {
    const fs::path dir = results_dir / TENON_USED_SUBDIR;
    std::error_code ec;
    if (count <= 0 || !fs::is_directory(dir, ec)) return;
    // Listing before renaming matters here, since a walk in progress could meet a renamed file
    // again and add the count twice.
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

}  // namespace morcela::surfacic
