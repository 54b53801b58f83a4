#pragma once

// Clean-up operations on one indexed triangle mesh, used piece by piece by the repair
// engine, and the hole-closing rebuild that stands in for the outside repair library.

#include "geom/indexed_mesh.hpp"

#include <cstddef>
#include <optional>

namespace morcela::repair {

using Mesh = geom::IndexedMesh;

// Faces that repeat a point index or span no area are dropped.
void remove_degenerate_faces(Mesh& mesh);
// Faces over the same three points (any order) are reduced to the first. Returns how many went.
std::size_t remove_duplicate_faces(Mesh& mesh);
// Points no face uses are dropped and the faces renumbered.
void remove_unused_vertices(Mesh& mesh);
// Faces touching a point with a non-finite coordinate are dropped, then unused points.
void remove_non_finite(Mesh& mesh);
// Points at bit-identical positions become one.
void merge_vertices(Mesh& mesh);
// Boundary loops of three or four edges are closed by one or two triangles. Returns the loops closed.
std::size_t close_small_holes(Mesh& mesh);
// Consistent winding across shared edges, then every connected part turned so that its
// signed volume is positive (normals outward).
void orient_outward(Mesh& mesh);

// Every edge shared by exactly two faces.
bool is_watertight(const Mesh& mesh);

// Pairs of faces that cross each other (identical points taken as one, the faces around a
// non-manifold edge or vertex told apart first). With first_only, stops at the first (0 or 1).
std::size_t self_intersection_pairs(const Mesh& mesh, bool first_only = false);

// Rebuild of a damaged mesh into closed surfaces: degenerate and duplicate faces and the faces
// around non-manifold edges removed, winding made consistent, coincident borders stitched,
// self-intersections removed where possible, every hole filled. Separate parts are neither
// joined nor dropped. None when no face is left.
std::optional<Mesh> rebuild_closed(const Mesh& mesh);

}  // namespace morcela::repair
