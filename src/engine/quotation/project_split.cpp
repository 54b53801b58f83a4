/*
 * Turns an opened project into the request that its Split runs on. project_split_request reads the
 * bounds of the model, has presplit_boxes lay the grid over them, and copies the joint, tenon and
 * lap settings beside the boxes. An unreadable model, a body without extent and an empty grid all
 * end in WorkzoneFailure, so a returned request holds at least one box.
 */
#include "quotation/project_split.hpp"

#include "core/constants.hpp"
#include "core/log.hpp"
#include "io/mesh_file.hpp"
#include "lap_joint/lap_joints.hpp"
#include "planning/printers.hpp"
#include "surfacic/split_runner.hpp"

#include <algorithm>

namespace morcela::quotation {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.project_split"); }

core::LapParams lap_of(const core::ProjectData& project) { return project.lap_joint.value_or(core::LapParams{}); }

}  // namespace

std::vector<planning::CubeSpec> presplit_boxes(const core::ProjectData& project, const planning::Bounds& bounds,
                                               const Vec3& cut_sizes, const core::GeneralParameters& settings) {
    // The protrusion comes first because the step sizes depend on it: each cell gives up what the
    // joint sticks out, so that a piece with its joint keeps within the cut size.
    const double base = planning::split_tenon_base(project.tenon_template.pyr_base.value_or(0.0), settings.pyr_base);
    const double protrusion = planning::cut_protrusion_mm(project.tenon_mode, lap_of(project).height_mm, base);
    const planning::GridLayout layout = planning::grid_layout(bounds, planning::cut_step_sizes(cut_sizes, protrusion),
                                                              GRID_PLANE_MARGIN_MM, project.equal_pieces);
    return planning::generate_grid_cubes(planning::grid_planes(layout, bounds), layout.cell_sizes);
}

surfacic::SplitRequest project_split_request(const OpenedProject& opened, const fs::path& workzone,
                                             const Vec3& cut_sizes, int threads,
                                             const core::GeneralParameters& settings) {
    planning::Bounds bounds{};
    try {
        bounds = io::read_mesh_bounds(opened.model);
    } catch (const std::exception& e) {
        logger().warning("Quotation: model unreadable: ", e.what());
        throw WorkzoneFailure("the model could not be loaded");
    }
    // Bounds are min and max pairs for X, Y and Z. Only a body empty on all three axes is refused
    // here; a flat one, with extent on two of them, goes on to the grid.
    if (bounds[1] <= bounds[0] && bounds[3] <= bounds[2] && bounds[5] <= bounds[4])
        throw WorkzoneFailure("the model could not be loaded");
    const core::ProjectData& project = opened.data;

    surfacic::SplitRequest request;
    request.model_path = opened.model;
    request.boxes = presplit_boxes(project, bounds, cut_sizes, settings);
    if (request.boxes.empty()) throw WorkzoneFailure("PreSplit produced no cut box");
    request.joint_mode = project.tenon_mode;
    request.clearance_mm = core::DEFAULT_SOCKET_CLEARANCE_MM;
    request.project_tenon_base_mm = project.tenon_template.pyr_base.value_or(0.0);
    request.tenon_template_kind = project.tenon_template.kind;
    if (project.tenon_template.custom_path)
        request.custom_tenon_template = core::resolve_in_workzone(workzone, *project.tenon_template.custom_path);
    // At least one thread, so 0 or a negative count still gives a usable request.
    request.max_parallel = std::clamp(threads, 1, surfacic::MAX_SPLIT_THREADS);
    if (request.joint_mode == core::JointMode::LapJoint) {
        request.lap_joints = lap_joint::lap_joints_factory(lap_of(project));
    }
    return request;
}

}  // namespace morcela::quotation
