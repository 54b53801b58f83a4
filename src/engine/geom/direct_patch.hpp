#pragma once

// A flat patch over one closed boundary loop: the loop projected onto its best-fit plane and
// triangulated there by a constrained Delaunay triangulation that adds no point on the loop.

#include <Eigen/Core>

#include <string>

namespace morcela::geom {

struct DirectPatch {
    // Empty on failure. The points lie on the fitted plane; the kept loop points come first
    // in loop order, then the points added inside.
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i triangles;
    std::string message;  // "direct_triangle: OK (nV=.., nF=..)" or why it failed

    bool ok() const { return points.rows() > 0 && triangles.rows() > 0; }
};

// The loop's points (a last point repeating the first within 1e-9 is dropped). The plane has
// its origin at the mean point and its axes from a principal-component decomposition;
// consecutive projected points closer than 1e-9 are merged; a self-intersecting projection is
// refused before triangulating; Triangle runs with "pqY". Never throws for these cases.
DirectPatch try_build_direct_triangle_patch(const Eigen::MatrixX3d& loop);

}  // namespace morcela::geom
