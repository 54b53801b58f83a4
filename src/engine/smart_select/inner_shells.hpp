#pragma once

// Separate closed shells inside another piece (the cavity wall of a hollowed body): their file
// winding points into the cavity on purpose, so a winding repair that turned them must give it
// back.

#include "smart_select/mesh_arrays.hpp"

namespace morcela::smart_select {

// Samples taken from a candidate piece, and the share of them that must lie inside a host.
inline constexpr int _CAVITY_SAMPLE_VERTS = 32;
inline constexpr double _CAVITY_MIN_INSIDE = 0.5;

// The faces of the separate pieces enclosed in another piece, among the pieces holding a face
// marked in changed. Pieces are the components of the vertex graph linked by the edges a-b and
// b-c of every face (a face belongs to the piece of its first corner). Hosts are tried in
// increasing order of their box volume; a pending piece whose box lies inside a host's box is
// enclosed when at least half of up to 32 of its vertices (spread evenly over its used
// vertices in id order) lie inside the host. All false without faces, without a changed face
// or with fewer than two pieces. Throws std::invalid_argument for a face outside the points or
// a mask of another length.
Mask _enclosed_separate_faces(const PointArray& points, const FaceArray& faces, const Mask& changed);

// Whether each query point lies inside the closed surface made by the faces (ids into
// points): the parity of the faces a ray along +x crosses. The ray's start is perturbed
// symbolically in the plane across the ray, so a ray through an edge or a vertex counts each
// crossing once, whichever faces hold it.
Mask _points_inside_surface(const PointArray& points, const FaceArray& faces, const PointArray& queries);

}  // namespace morcela::smart_select
