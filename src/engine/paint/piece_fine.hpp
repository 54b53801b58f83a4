#pragma once

// A piece's share of the table's fine render, through its provenance: whole faces take their
// source row's leaves, faces cut out of a source triangle get those leaves clipped to their
// footprint, the others keep their own colour. With the geometric guard that the provenance
// describes this body, the affine estimate for a body moved after the import, and the small
// plane geometry the paint code shares.

#include "paint/fine_render.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <array>
#include <optional>
#include <vector>

namespace morcela::paint {

using Uv = std::array<double, 2>;
using UvTri = std::array<Uv, 3>;

// A triangle mesh as shown: its points, its faces and, when it has them, one colour per point.
struct PieceMesh {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    std::vector<Rgb8> point_rgb;  // empty: no colours
    bool triangles_only = true;   // false when the source had cells other than triangles
    std::size_t face_count() const { return static_cast<std::size_t>(faces.rows()); }
};

struct UvBasis {
    Eigen::Vector3d b0, e1, e2;
    double a11 = 0, a12 = 0, a22 = 0, det = 0;
};

std::optional<UvBasis> _tri_uv_basis(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2);
Uv _uv_of(const Eigen::Vector3d& p, const UvBasis& basis);
std::optional<Eigen::Vector3d> _tri_unit_normal(const UvBasis& basis);
// The face's (u, v) in the source's basis when every vertex lies within tol of the source's
// plane and inside it by eps; none otherwise or when the source is degenerate.
std::optional<UvTri> _face_subregion_uv(const std::array<Eigen::Vector3d, 3>& face,
                                        const std::array<Eigen::Vector3d, 3>& source, double tol_mm = 0.001,
                                        double eps = 0.01, const UvBasis* basis = nullptr,
                                        const Eigen::Vector3d* normal = nullptr);
// Sutherland-Hodgman clip of subject by a counter-clockwise window; points on an edge are inside.
std::vector<Uv> _sh_clip_triangle(const UvTri& subject, const UvTri& window);
double _poly_area2(const std::vector<Uv>& polygon);
double _piece_scale_tol(const Eigen::MatrixX3d& points, double floor_mm = 0.1);
// Per axis, the face's sorted values within tol of the source's sorted values.
bool _whole_face(const std::array<Eigen::Vector3d, 3>& face, const std::array<Eigen::Vector3d, 3>& source, double tol);

// The guard: sampled provenance faces (every k-th, at most n_samples) agree with their table
// rows, whole or as sub-regions; at most 15 % misses. True without provenance; false on any error.
bool piece_matches_table(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri, const PaintTable& table,
                         int n_samples = 64, double tol_mm = 0.1,
                         const std::optional<Eigen::Matrix4d>& xform = std::nullopt);

// The affine M with body = M x table fitted on the sampled faces' vertex pairs, refitted
// without outliers; none for fewer than 8 provenance faces, a flat sample or any error.
std::optional<Eigen::Matrix4d> estimate_body_transform(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri,
                                                       const PaintTable& table, int n_samples = 256);

// The piece's fine soup: copied leaves of whole faces, clipped leaves of partial faces, then
// the plain faces. None on inconsistent input, on cancel or when empty.
std::optional<FineSoup> build_piece_fine_polydata(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri,
                                                  const FineRender& fine, const PaintTable* table = nullptr,
                                                  const std::optional<Eigen::Matrix4d>& xform = std::nullopt,
                                                  const CancelProbe& cancel = {}, const ProgressCallback& progress = {});

}  // namespace morcela::paint
