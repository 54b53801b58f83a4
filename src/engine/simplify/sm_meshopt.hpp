#pragma once

// Quadric vertex-collapse decimation by meshoptimizer: every point of the result is a point of
// the input, kept bit for bit, so a locked border and the frontiers of colour groups stay exact.

#include "simplify/sm_engine.hpp"

#include <optional>

namespace morcela::simplify {

// Decimates to at most target triangles where the collapses allow it; with preserve_border the
// points of the open border are never collapsed. Triangles folded onto one another are removed;
// where the result still has more non-manifold edges than the input, the run starts again with
// those edges' points held still (at most three runs). None when the result stays less closed
// than the input (more boundary, non-manifold or misoriented edges): the caller then takes the
// edge-collapse decimator. Points come back as float64 in input order, faces as int64.
std::optional<Decimated> _simplify_meshopt(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                           std::int64_t target, bool preserve_border);

}  // namespace morcela::simplify
