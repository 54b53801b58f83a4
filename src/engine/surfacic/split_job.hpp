#pragma once

// The job of one Split, built the same way for the window, the Quotation and the benchmarks:
// tenon sizes from the settings and the material, the tenon template, the boxes' neighbours,
// the scaled tenon copy beside the pieces, the engraving and the engine the settings choose; and
// the loose-tenon count that names that copy at the end.

#include "core/general_parameters.hpp"
#include "core/joint_mode.hpp"
#include "core/material.hpp"
#include "core/tenon_template_kind.hpp"
#include "planning/cubes.hpp"
#include "surfacic/engraving_text.hpp"
#include "surfacic/split_runner.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// Folder of the results that holds the tenon copy.
inline constexpr const char* TENON_USED_SUBDIR = "_tenon_used";

// What a Split is asked to do; the settings fill in the rest.
struct SplitRequest {
    std::filesystem::path model_path;
    // The empty folder the pieces are written into.
    std::filesystem::path output_dir;
    // The boxes in dispatch order; their neighbours are computed for the job.
    std::vector<planning::CubeSpec> boxes;
    core::JointMode joint_mode = core::JointMode::None;
    // Resin scales the tenons, their spacing and margin by the settings' resin factor.
    core::Material material = core::Material::Filament;
    // Sockets moved this far into the piece (mm).
    double clearance_mm = 0.0;
    // Tenon base of the project (mm); 0: the settings' base.
    double project_tenon_base_mm = 0.0;
    core::TenonTemplateKind tenon_template_kind = core::TenonTemplateKind::pyramide;
    // The user's template; the bundled one when it is not a file.
    std::optional<std::filesystem::path> custom_tenon_template;
    // Boxes at once; <= 0: the settings' count.
    int max_parallel = 0;
    // Makes the joints of a LapJoint run (lap_joint::lap_joints_factory).
    PartJointsFactory lap_joints;
    // Glyphs of the bundled font at the settings' engraving height (built by the caller on its
    // GUI thread); the pieces are engraved only with them and the settings' engraving on.
    std::shared_ptr<const GlyphSet> glyphs;
};

// The job of a request. Engraving and engine follow the settings (engraving_enabled with the
// request's glyphs at their own height, use_legacy_split_engine). Writes the tenon template
// scaled to the job's tenons into <output_dir>/_tenon_used/<template>_<base>.stl (older STL
// files there removed) and names it in the job; a copy that cannot be made is logged and the
// job goes on without it.
SplitJob make_split_job(const SplitRequest& request, const core::GeneralParameters& settings);

// The tenon base as written in the tenon copy's name: an integer when it is one within 1e-6
// (truncated), else two decimals without trailing zeros.
std::string tenon_base_text(double base);

// Scale of the saved tenon copy: (rb·s, rb·s, rh·s) against the reference tenon.
std::array<double, 3> tenon_scale_vector(const TenonSizes& tenons);

// Writes the scaled template to dest (binary STL); copies the template unchanged when it cannot
// be read, scaled or written. Never throws for those failures.
void persist_scaled_tenon(const std::filesystem::path& source, const std::filesystem::path& dest,
                          const std::array<double, 3>& scale);

// Loose tenons listed under <results>/_tenon_manifests/: the length of each JSON list, or of
// the points list of an object; unreadable files count 0.
int count_tenons_from_manifests(const std::filesystem::path& results_dir);

// Appends " x<count>" to the name of every STL in <results>/_tenon_used/ when count > 0.
void rename_tenon_with_count(const std::filesystem::path& results_dir, int count);

}  // namespace morcela::surfacic
