#pragma once

// Into which connected pieces a face selection falls, and where the border of a triangle mesh
// runs: border loops as exact vertex chains (no resampling), largest area first.

#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/mesh_core.hpp"

#include <vtkPolyData.h>

#include <optional>
#include <vector>

namespace morcela::smart_select {

// Closed border loops of a smaller area (mm^2) are degenerate.
inline constexpr double DEGENERATE_LOOP_AREA = 0.5;

// The edge-connected components of a selection (over adjacency rows whose two faces are
// selected), largest first; among equal sizes in the order their first face comes in the
// selection. A selected id outside the adjacency's rows is a component of its own.
std::vector<FaceSet> split_into_components(const FaceSet& selection, const FaceAdjacency& adj);
std::size_t count_connected_components(const FaceSet& selection, const FaceAdjacency& adj);

// Area of a polygon by Newell's method (its vector area's length for a skew loop); 0 for
// fewer than three points.
double _polygon_area_3d(const PointArray& polygon);

// One border chain: vertex ids in border order (the first not repeated at the end). Every link
// is a face's own directed edge, so the mesh lies on the left of the loop seen from the side
// its normals point to. An open chain (a broken border: an edge of three or more faces, twins,
// a reversed face) runs from a vertex without predecessor to one without successor.
struct IndexedLoop {
    std::vector<VertexId> vertices;
    bool closed = true;
};

// The border chains of faces: directed edges whose undirected edge occurs once, chained by
// vertex id; at a vertex where several borders meet, the chain turns through the fan of faces
// it arrived by, so two borders touching at a vertex come out as two loops. Loops come in
// order of their smallest border edge (by (smaller, larger) vertex); a closed loop starts at
// the start of that edge. Throws std::invalid_argument for a negative vertex id.
std::vector<IndexedLoop> _boundary_loops_indexed(const FaceArray& faces);

// One detected loop: its points (the mesh's own coordinates), area, vertex ids and whether it
// closes.
struct BoundaryLoop {
    PointArray points;
    double area = 0.0;
    std::vector<VertexId> vertices;  // empty from the fallback detection
    bool closed = true;
};

// The border loops of a triangle mesh, largest area first (discovery order among equal
// areas). Loops of fewer than three vertices are skipped; closed loops under
// DEGENERATE_LOOP_AREA are dropped unless keep_degenerate; open chains are always kept, and
// their positions in the result are appended to open_out when given. Throws
// std::invalid_argument for a face outside the points.
std::vector<BoundaryLoop> detect_boundary_loops(const PointArray& points, const FaceArray& faces,
                                                bool keep_degenerate = false, std::vector<int>* open_out = nullptr);

// The triangles of a VTK mesh: an empty array without polygons, nothing when a polygon is not a
// triangle or they cannot be read.
std::optional<FaceArray> _mesh_triangles(vtkPolyData* mesh);

// detect_boundary_loops on a VTK mesh. A mesh with polygons that are not all triangles goes to
// a fallback that chains the edges of exactly one polygon into polylines (degenerate loops
// dropped, keep_degenerate and open_out not applied, directions not tied to the winding).
std::vector<BoundaryLoop> _detect_boundary_loops(vtkPolyData* mesh, bool keep_degenerate = false,
                                                 std::vector<int>* open_out = nullptr);

}  // namespace morcela::smart_select
