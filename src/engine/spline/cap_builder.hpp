#pragma once

// The cut face of an open-curve cut, built on the unrolled sheet: the sheet is a right prism
// over the extended polyline, whose pattern is a strip of abscissa (distance along the
// polyline) and height (along the plane normal). The half's free boundary is unrolled into it,
// triangulated there, and the added points are rolled back onto the sheet.

#include "spline/local_cut.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::spline {

inline constexpr double RESIDUAL_TOLERANCE = 0.001;  // mm: a boundary point farther from the sheet is a defect
inline constexpr double MATCH_TOLERANCE = 1e-6;      // a triangulation vertex this close to an outline point is it
inline constexpr double ASPECT_RATIO = 15.0;         // pitch = 15 x the median polyline segment
inline constexpr double FOLD_TOLERANCE = 1e-6;

// No cut face could be built; the message is the cause.
class CapError : public Error {
public:
    explicit CapError(const std::string& message, std::vector<Defect> defects = {})
        : Error(message), defects(std::move(defects)) {}
    std::vector<Defect> defects;
};

class SurfacePattern {
public:
    SurfacePattern(const std::vector<Vec3>& line, const CreationPlane& plane);

    // (abscissa, height) of each point; sets residual (distance to the polyline in plane coordinates).
    Eigen::MatrixX2d unroll(const Eigen::MatrixX3d& points);
    Vec3 roll(double abscissa, double height) const;

    CreationPlane plane;
    std::vector<Eigen::Vector2d> line_2d;
    std::vector<Eigen::Vector2d> starts, deltas;
    std::vector<double> lengths;
    std::vector<double> cumulative;  // M + 1 abscissae: the fold lines
    std::vector<double> residual;
};

struct BoundaryGraph {
    Eigen::MatrixX3d points;
    std::vector<std::array<std::int64_t, 2>> segments;
};

// The free boundary of a half (edges of one triangle), points compacted. Throws CapError
// "the cut left no boundary to close" when there is none.
BoundaryGraph boundary_graph(const HalfMesh& half);
BoundaryGraph boundary_graph(vtkPolyData* polydata);
// Closed loops of point ids; every point must have exactly two neighbours. Throws CapError.
std::vector<std::vector<std::int64_t>> boundary_loops(const Eigen::MatrixX3d& points,
                                                      const std::vector<std::array<std::int64_t, 2>>& segments);

struct CapMesh {
    Eigen::MatrixX3d points;
    std::vector<Tri64> triangles;
};

// Outer loops with their holes in pattern coordinates: a loop's parent is the smallest loop that
// contains it; loops at an even depth are outer loops (an island inside a hole included), the
// loops whose parent is one of them its holes. Throws CapError when a loop is not a valid area.
struct LoopNest {
    std::vector<std::size_t> outer;
    std::vector<std::vector<std::size_t>> holes;  // per outer loop
};
LoopNest polygons_with_holes(const std::vector<std::vector<Eigen::Vector2d>>& loops, const std::vector<Defect>& defects);

// The half's outline unrolled into the pattern, with its defects (points off the sheet) and
// its loops nested.
struct UnrolledOutline {
    BoundaryGraph graph;
    std::vector<std::vector<std::int64_t>> loops;
    Eigen::MatrixX2d unrolled;  // per boundary point
    std::vector<std::vector<Eigen::Vector2d>> loops2d;
    std::vector<Defect> defects;
    LoopNest nest;
};
UnrolledOutline unroll_outline(const HalfMesh& half, SurfacePattern& pattern, const char* log_prefix);

// The flat cap: each outer loop with its holes triangulated in one piece on the pattern.
CapMesh build_cap(const HalfMesh& half, const std::vector<Vec3>& line, const CreationPlane& plane);

// A number in positional notation with at most `decimals` decimals, no trailing zeros.
std::string positional(double value, int decimals);

}  // namespace morcela::spline
