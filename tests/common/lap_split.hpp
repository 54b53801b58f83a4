/*
 * Runs the whole lap-joint Split through real files: the mesh is written as an STL, the split
 * runner cuts it by the given boxes, and the pieces it left on disk are loaded again. Results
 * therefore reflect what was written, not what was held in memory. The run has to finish before
 * the output folder is listed.
 */
#pragma once

// A lap-joint Split of a small mesh, its pieces read back in file order (to-check/ included).

#include "box_fixtures.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/stl.hpp"
#include "lap_joint/lap_budget.hpp"
#include "lap_joint/lap_joints.hpp"
#include "mesh_fixtures.hpp"
#include "split_pieces.hpp"
#include "surfacic/split_runner.hpp"
#include "test_paths.hpp"

#include <string>
#include <vector>

namespace morcela::test {

// An axis-aligned block of 12 triangles.
inline geom::IndexedMesh block(double x0, double y0, double x1, double y1, double z0, double z1) {
    return extrude(rect_ring(x0, y0, x1, y1), {}, {z0, z1});
}

// Entry i of names and of meshes come from the same file; volume sums the signed volumes, so a
// piece wound inward would subtract.
struct LapSplit {
    surfacic::SplitOutcome outcome;
    std::vector<std::string> names;  // piece file stems, in file order
    std::vector<vtkSmartPointer<vtkPolyData>> meshes;
    double volume = 0.0;
};

inline LapSplit lap_split(const std::string& name, const geom::IndexedMesh& mesh,
                          const std::vector<planning::CubeSpec>& boxes,
                          std::size_t budget_points = lap_joint::LAP_BOX_BUDGET_POINTS) {
    const auto model = scratch_dir(name) / "model.stl";
    io::write_stl(model, mesh);
    surfacic::SplitJob job;
    job.model_path = model;
    // A folder apart from the model's, so that the input STL is not listed among the pieces.
    job.output_dir = scratch_dir(name + "_out");
    job.cube_queue = boxes;
    job.max_parallel = 2;
    job.joint_mode = core::JointMode::LapJoint;
    job.lap_joints = lap_joint::lap_joints_factory({}, budget_points);
    surfacic::SplitCallbacks quiet;
    LapSplit out;
    // The outcome is handed back unchecked; after a failed run the lists hold just the pieces
    // found on disk, so tests should look at it first.
    out.outcome = surfacic::run_surfacic_split(job, quiet);
    for (const auto& file : pieces_in(job.output_dir)) {
        out.names.push_back(file.stem().string());
        out.meshes.push_back(io::read_piece_polydata(file));
        out.volume += geom::signed_volume(geom::from_polydata(out.meshes.back()));
    }
    return out;
}

}  // namespace morcela::test
