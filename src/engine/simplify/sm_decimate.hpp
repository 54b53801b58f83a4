#pragma once

// Quadric edge-collapse decimation of one indexed triangle mesh (Garland-Heckbert plane
// quadrics). The only translation unit of the folder that sees CGAL.

#include "simplify/sm_engine.hpp"

namespace morcela::simplify {

// Decimates to at most target triangles where the collapses allow it. With preserve_border the
// points of the open border never move and are kept bit for bit. Non-manifold spots are cut
// apart for the collapse, kept fixed and joined again afterwards; a piece that the cut leaves
// mostly turned over is turned back. Points come back as float64, faces as int64.
Decimated _simplify_one(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, std::int64_t target,
                        bool preserve_border);

}  // namespace morcela::simplify
