#pragma once

// The Split of a Workzone's project as the window makes it once the project is open: the boxes
// of the grid its PreSplit lays for the cut sizes, and the job its Split builds of them with the
// project's joint, tenon and lap settings.

#include "core/general_parameters.hpp"
#include "core/project_file.hpp"
#include "planning/cubes.hpp"
#include "planning/planes.hpp"
#include "quotation/job_runner.hpp"
#include "surfacic/split_job.hpp"

#include <filesystem>
#include <vector>

namespace morcela::quotation {

// The boxes of the PreSplit grid over a body of these bounds: the cut sizes less what the
// project's joint sticks out of a cut face (the lap lip, or half the tenon base of the project,
// else of the settings), X and Y centred, Z from the bottom, or equal shares with the project's
// equal_pieces. Every axis keeps the cell past its last plane, which holds the top of a body
// that the last Z plane does not reach.
std::vector<planning::CubeSpec> presplit_boxes(const core::ProjectData& project, const planning::Bounds& bounds,
                                               const Vec3& cut_sizes, const core::GeneralParameters& settings);

// The request the window's Split makes of the project on its PreSplit grid: joint mode, tenon
// base and template, lap joint, the window's socket clearance; output_dir is left to the caller,
// and make_split_job turns it into the job. Throws WorkzoneFailure when the model cannot be read
// or the grid holds no box.
surfacic::SplitRequest project_split_request(const OpenedProject& project, const std::filesystem::path& workzone,
                                             const Vec3& cut_sizes, int threads,
                                             const core::GeneralParameters& settings);

}  // namespace morcela::quotation
