#pragma once

// Collisions between the bodies of one model: a body's vertices inside another body, and a
// cavity's vertices outside the body that holds it.

#include "analyse/analysis_result.hpp"
#include "analyse/progress.hpp"

namespace morcela::analyse {

inline constexpr int COLLISION_MAX_BODIES = 100;
inline constexpr double CAVITY_OUTSIDE_TOL_MM = 0.001;

// The points of one pair check, one array per finding. Throws on failure.
std::vector<PointArray> check_collision_pair(const MeshComponent& a, const MeshComponent& b, int a_index,
                                             int b_index);

// The collision stage over result.components: fills collision_points, collision_point_count,
// collisions_skipped and collisions_incomplete. Sets result.canceled when interrupted.
void detect_collisions(AnalysisResult& result, const ProgressFn& progress, const CancelFn& cancelled,
                       unsigned workers = 0);

}  // namespace morcela::analyse
