#pragma once

// The harmonic patch cap: a membrane over one border loop whose border is exactly the loop's
// points. The loop is projected onto its best-fit plane (or, when that projection folds over
// itself, laid out on a circle), the polygon triangulated with points inside, and those points
// lifted by a discrete Laplace equation with the loop's 3D points fixed. A loop far from planar is first split at its narrowest mouth into two loops patched
// apart and joined along the chord. Pure geometry on arrays; never throws.

#include "extract/core_2d.hpp"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::extract {

struct PatchResult {
    Eigen::MatrixX3d vertices;  // empty on failure
    Eigen::MatrixX3i faces;     // empty on failure; indices into vertices
    std::string message;        // for the log only

    bool ok() const { return vertices.rows() > 0 && faces.rows() > 0; }
};

struct PatchSolver {
    std::string name;
    std::function<PatchResult(const Eigen::MatrixX3d&)> solve;
    bool enabled = false;
};

// The registry: one enabled entry, "harmonic".
const std::map<std::string, PatchSolver>& patch_solvers();

// A flatness (smallest over largest singular value of the centred points) above this makes a
// loop non-planar.
inline constexpr double NON_PLANAR_FLATNESS = 0.1;

// The loop (n x 3, open; a last point within 1e-9 of the first is dropped) patched by the named
// solver: "Patch disabled" for a missing or disabled one, "Exception: ..." when it throws.
PatchResult try_build_patch(const Eigen::MatrixX3d& boundary_xyz, const std::string& method = "harmonic");

// The whole-loop patch: its first vertices are the loop's points, bit for bit and in order,
// also when two of them project onto one plane point (the triangle over the merged edge is
// split through the dropped point, so the border stays the loop's own edges). Then the solved
// interior points. A loop that passes twice through one point is first cut there into loops
// patched apart that share the point ("touch: ..." messages).
PatchResult _solve_harmonic_patch(const Eigen::MatrixX3d& boundary_xyz, bool allow_split = true);

// The loop cut where it passes twice through one point (bit-identical positions): the closed
// runs between two visits, then what stays of the loop, as loop indices in loop order. A point
// repeated at once is a border edge of no length and stays; runs of fewer than three points
// enclose nothing and are left out. One run of every index for a loop that does not touch
// itself.
std::vector<std::vector<int>> _touching_runs(const Eigen::MatrixX3d& loop);
// Whether the loop passes twice through one point (its runs are not the whole loop).
bool _touches_itself(const Eigen::MatrixX3d& loop);

// The two loop indices of the narrowest mouth: the closest pair at least max(3, n / 4) steps
// apart on both sides, first met on a tie; none for loops of 6 points or fewer.
std::optional<std::pair<int, int>> _find_split_points(const Eigen::MatrixX3d& bnd);
// The two arcs patched apart (no further split) and joined on the chord between the split
// points: the loop's points in order, then the inner points of each arc. Split points at one
// place (a chord of no length) are refused.
PatchResult _split_and_patch(const Eigen::MatrixX3d& bnd);

struct Triangulation2 {
    Eigen::MatrixX2d vertices;  // the polygon's vertices first, in order, then inserted points
    Eigen::MatrixX3i triangles;
};
// The closed polyline triangulated with points inside (Triangle "pqY"), its edges kept; none for
// a polygon that is not simple (never given to Triangle) or when Triangle gives nothing.
// Inserted points no triangle uses are dropped.
std::optional<Triangulation2> _triangulate_polygon_with_steiner(const Polyline2& poly_uv_closed);
// The loop (n x 3, open) laid out on a circle by arc length and triangulated with points inside:
// a convex polygon whose edges are the loop's, for a loop whose projection is not simple. None
// for a loop on one line.
std::optional<Triangulation2> _triangulate_on_circle(const Eigen::MatrixX3d& loop);

// The n x n cotangent Laplacian D - W of a plane triangulation.
Eigen::SparseMatrix<double> _cotangent_laplacian_2d(const Eigen::MatrixX2d& V2, const Eigen::MatrixX3i& F);

}  // namespace morcela::extract
