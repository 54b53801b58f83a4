#pragma once

// One box of the older engine: clip, separate and regroup the fragments, cap each with its
// tenons or sockets, close buried box faces with flat caps, engrave, judge the box's pieces,
// write them and their contour records.

#include "geom/kdtree.hpp"
#include "planning/cubes.hpp"
#include "surfacic/box_check.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/engraving.hpp"
#include "cutkit/face_grid.hpp"
#include "surfacic_legacy/tenons.hpp"

#include <vtkPolyData.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace morcela::surfacic_legacy {

using surfacic::CubeResult;
using surfacic::PipelineStats;

// Smallest letter height of an engraved name (mm).
inline constexpr double ENGRAVE_MIN_HEIGHT_MM = 2.0;
// Flat inner caps are welded to a fragment within this fraction of the diagonal.
inline constexpr double INNER_CAP_WELD_TOL = 1e-5;

// Everything a box reads besides the model; shared data is only read.
struct CubeOptions {
    bool is_single_body = true;
    // Body of each model point and a k-d tree over the model's points (same order); the
    // fragments of a multi-body model are regrouped by body with them, all merged without.
    const std::vector<std::int32_t>* vertex_body_ids = nullptr;
    const geom::KdTree* mesh_kdtree = nullptr;
    // Pieces whose bounding-box diagonal is below this go to to-check/ (mm).
    double small_part_max_diagonal_mm = surfacic::DEFAULT_SMALL_PART_MAX_DIAGONAL_MM;
    // Tenon template; caps without joints when null.
    vtkPolyData* tenon_template = nullptr;
    core::JointMode mode = core::JointMode::None;
    TenonSizes tenons;
    // Inside test of the model; no flat inner cap without it.
    surfacic::EnclosedPointChecker* enclosed_checker = nullptr;
    // The model's faces on a grid: the clip copies only those near the box.
    const cutkit::FaceGrid* face_grid = nullptr;
    // The model as the check of every box reads it; the pieces go unjudged without it.
    surfacic::ModelAccount model_account;
    // How far from a box face the tenons and sockets reach (mm).
    double joints_reach_mm = 0.0;
    surfacic::EngraveSettings engrave;
    surfacic::CubeProgressCallback progress_callback;
    PipelineStats* stats = nullptr;
};

// One box; a box the model's surface does not enter but whose centre lies in the material is
// one piece, closed by its six faces with their joints. Per-fragment failures (caps, joints, inner caps, engraving, contours, a write) are
// logged and lower the result; the box goes on. "no intersection" alone when the box misses.
// A box whose pieces fail the check writes them all into to-check/ and names its problems in
// the result's check_failures.
CubeResult process_cube_surfacic(vtkPolyData* mesh, const planning::CubeSpec& box,
                                 const std::filesystem::path& output_dir, const CubeOptions& options = {});

// Box faces not capped, with a neighbour, whose probe points just beyond and just inside the
// face lie in the material: each gets a flat cap appended to every fragment (welded within
// INNER_CAP_WELD_TOL).
void add_inner_flat_caps(std::vector<vtkSmartPointer<vtkPolyData>>& fragments, const planning::CubeSpec& box,
                         const PerFace<bool>& capped, const std::optional<geom::Rgb>& cap_color,
                         surfacic::EnclosedPointChecker& checker);

}  // namespace morcela::surfacic_legacy
