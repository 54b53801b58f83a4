#pragma once

#include "core/error.hpp"

#include <Eigen/Core>

#include <stdexcept>
#include <string_view>

namespace morcela::geom {

// Input of one constrained Delaunay triangulation.
struct TriangulateInput {
    Eigen::MatrixX2d points;                             // n x 2
    Eigen::MatrixX2i segments = Eigen::MatrixX2i(0, 2);  // s x 2 point indices (needs 'p')
    Eigen::MatrixX2d holes = Eigen::MatrixX2d(0, 2);     // h x 2 seeds of regions to carve (needs 'p')
};

struct TriangulateResult {
    // The n input points first, unchanged and in order, then the points Triangle added.
    // Points outside the meshed region stay in the list, unreferenced.
    Eigen::MatrixX2d points;
    Eigen::MatrixX3i triangles;  // counter-clockwise, indices into points
    // With 'p': the constrained edges of the mesh (input segments, split where points were added).
    Eigen::MatrixX2i segments;
    // Refinement stopped at the Steiner point limit, so the quality or area bound may not hold.
    bool steiner_limit_reached = false;
};

// Refused input or switches; nothing was triangulated.
class TriangulateError : public InternalError {
public:
    using InternalError::InternalError;
};

// Points refinement ('q' or 'a') may add when no 'S' is given: this many, or 4 per input
// point if that is more. Tiny input angles can otherwise make Triangle refine without end.
inline constexpr int kDefaultSteinerLimit = 200000;

// Triangulates with Shewchuk's Triangle. Accepted switches:
//   p        constrained by segments, holes carved (required when segments or holes are given)
//   q[deg]   minimum angle, at most 34 degrees (20 without a number)
//   a<area>  maximum triangle area, > 0
//   Y, YY    no points added on boundary segments (YY: on any segment); crossing segments still
//            get their intersection, and next to segments the q and a bounds may not hold
//   D        conforming Delaunay
//   c        keep the convex hull
//   S<n>     at most n added points
//   z, Q     always added
// The input is checked first (Triangle exits the process on some bad input): finite coordinates
// within +-1e30, at least 3 points, no two points at the same place or closer than 1e-12 of the
// input's size, segment ends valid and distinct. With 'q' or 'a' a point may not lie on or next to
// a segment it does not end, either (refinement fails on such features); split the segment there.
// Points that are all on one line give no triangles. Calls may run on several threads at once.
TriangulateResult triangulate(const TriangulateInput& in, std::string_view switches);

}  // namespace morcela::geom
