#pragma once

// Contours of the cut faces of a clipped piece: the exact walk over the piece's own boundary
// points (ContourSet). The older snapped, cleaned contour is in face_contour.

#include "geom/geos_context.hpp"
#include "geom/indexed_mesh.hpp"
#include "surfacic/contour_set.hpp"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class vtkPolyData;

namespace morcela::surfacic {

// A boundary vertex lies on a face plane when closer than this (mm).
inline constexpr double DEFAULT_PLANE_TOL = 0.05;
// Snapping distance of the cleaned contour (mm).
inline constexpr double DEFAULT_FUSE_TOL = 0.02;
// Smallest polygon the cleaned contour keeps (mm²).
inline constexpr double MIN_CONTOUR_AREA = 1.0;
// On-side tolerance and parameter margin when open arcs are closed along the face rectangle.
inline constexpr double RECT_SIDE_TOL = 0.02;
// Longest traced loop, in steps.
inline constexpr int MAX_TRACE_STEPS = 100000;

// A triangle mesh as flat arrays, read in place.
struct TriangleArrays {
    std::span<const double> points;         // x, y, z per point
    std::span<const std::int64_t> triangles;  // three point ids per triangle
    std::span<const double> cell_normals;   // empty, or x, y, z per triangle
};

// The exact contour of one box face of a clipped piece.
// nullopt: no boundary edge of the piece lies on the face (or the piece is not a triangle
// surface). A ContourSet with `broken` set: a boundary exists but could not be closed
// exactly. center and size (the box's) are needed only to close open arcs.
// Coordinates are read from the piece's points and never rounded, snapped or fused;
// plane_tol only selects the vertices. border_points (u, v) on the face border become corners
// of the border where it closes open arcs: the piece's points on the box edges, where the
// neighbouring face's boundary ends, so that the two caps meet point for point.
std::optional<ContourSet> extract_exact_contour(vtkPolyData* piece, BoxFace face,
                                                double plane_value, std::optional<Xyz> center = std::nullopt,
                                                std::optional<Xyz> size = std::nullopt,
                                                double plane_tol = DEFAULT_PLANE_TOL,
                                                const std::vector<Uv>& border_points = {});
std::optional<ContourSet> extract_exact_contour(const TriangleArrays& mesh, BoxFace face,
                                                double plane_value, std::optional<Xyz> center = std::nullopt,
                                                std::optional<Xyz> size = std::nullopt,
                                                double plane_tol = DEFAULT_PLANE_TOL);
// cell_normals, when given, has one row per face of mesh.
std::optional<ContourSet> extract_exact_contour(const geom::IndexedMesh& mesh, BoxFace face,
                                                double plane_value, std::optional<Xyz> center = std::nullopt,
                                                std::optional<Xyz> size = std::nullopt,
                                                double plane_tol = DEFAULT_PLANE_TOL,
                                                const Eigen::MatrixX3d* cell_normals = nullptr);

// The ContourSet as GEOS polygons: each outer loop with the hole loops it contains; one
// Polygon, or a MultiPolygon in loop order. Null when there is no outer loop to build.
// Nothing is repaired or unioned.
geom::GeosGeom contourset_to_polygon(const ContourSet& cs);
geom::GeosGeom contourset_to_polygon(const std::optional<ContourSet>& cs);

// A copy of cs with the rings (u, v) appended as hole loops (ids -1). A repeated closing
// point is dropped, rings under 3 points are skipped; no ring gives cs unchanged.
ContourSet contourset_add_holes(const ContourSet& cs, const std::vector<std::vector<Uv>>& rings);

namespace detail {

// An undirected edge by its two point ids, lowest first.
struct EdgeKey {
    std::int64_t lo;
    std::int64_t hi;
    bool operator==(const EdgeKey&) const = default;
};
inline EdgeKey edge_key(std::int64_t a, std::int64_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }
struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& e) const noexcept;
};
// Owner normal of each boundary edge.
using EdgeNormals = std::unordered_map<EdgeKey, Xyz, EdgeKeyHash>;

// Hash of an exact (u, v) pair (0.0 and -0.0 hash alike).
struct UvHash {
    std::size_t operator()(const Uv& p) const noexcept;
};

// Point id -> neighbour ids, points and neighbours in the order their edges were added.
// Keeps two neighbours per point and counts the rest.
class IdAdjacency {
public:
    void add_edge(std::int64_t a, std::int64_t b);

    std::size_t size() const { return ids_.size(); }
    std::int64_t id(std::size_t pos) const { return ids_[pos]; }
    std::size_t degree(std::size_t pos) const { return degree_[pos]; }
    // Position of neighbour k (< min(degree, 2)) of the point at pos.
    std::size_t neighbour(std::size_t pos, std::size_t k) const { return neighbours_[pos][k]; }
    std::size_t max_degree() const { return max_degree_; }

private:
    std::size_t position(std::int64_t id);

    std::vector<std::int64_t> ids_;
    std::vector<std::array<std::size_t, 2>> neighbours_;
    std::vector<std::size_t> degree_;
    std::unordered_map<std::int64_t, std::size_t> positions_;
    std::size_t max_degree_ = 0;
};

// Open chains first (from each one-neighbour point, in adjacency order), then closed chains,
// which repeat their first id at the end. Empty when a point has more than two neighbours.
std::vector<std::vector<std::int64_t>> walk_id_chains(const IdAdjacency& adjacency);

// The chain reversed when the in-plane parts of its edges' owner normals vote for it, so the
// material lies to the right of the walking direction. Steps without a normal, or whose
// in-plane normal is shorter than 0.01, do not vote; uv gives each point's (u, v).
std::vector<std::int64_t> orient_ids_material_right(std::vector<std::int64_t> chain,
                                                    const std::unordered_map<std::int64_t, Uv>& uv,
                                                    const EdgeNormals& normals, int u_idx, int v_idx);

// Position of p along the segment a -> b in [0, 1], or nullopt when p is off the segment
// (farther than tol from its line, or its parameter outside (-tol, 1 + tol)).
std::optional<double> pt_on_segment_param(const Uv& p, const Uv& a, const Uv& b, double tol = RECT_SIDE_TOL);

// A directed piece of a rectangle side.
using RectPiece = std::pair<Uv, Uv>;

// The four sides corner[i] -> corner[i + 1], cut at the split points lying on them.
// Split points keep their own coordinates.
std::vector<RectPiece> split_rect_edges_exact(const std::array<Uv, 4>& corners, const std::vector<Uv>& split_points);

// Closed loops (not repeated at the end) joining polylines and rectangle pieces by exact
// coordinate identity; loops that do not close are dropped.
std::vector<std::vector<Uv>> trace_loops_exact(const std::vector<std::vector<Uv>>& polylines,
                                               const std::vector<RectPiece>& rect_pieces);

}  // namespace detail

}  // namespace morcela::surfacic
