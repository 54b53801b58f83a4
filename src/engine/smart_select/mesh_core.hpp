#pragma once

// The topology and geometry primitives of an indexed triangle mesh that the selection engine
// is built on: the face adjacency over edges shared by exactly two faces, the pair list, the
// repair of inconsistent winding, normals. Pure functions over arrays, built for meshes of
// several million faces: every pairing is one linear sort of the face edges (edge_pairing).
//
// Two-face edge: an undirected edge that occurs exactly twice among the 3 n directed face
// edges. Only two-face edges link faces; a border edge (once) or a non-manifold edge (three
// times or more) links nothing. Two faces that run through their shared edge the same way (an
// incoherent pair: one of them is wound the wrong way) are still adjacent.

#include "smart_select/edge_pairing.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <vtkPolyData.h>

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace morcela::smart_select {

// Face -> neighbour faces in compressed rows: row f is _nbr[_off[f] .. _off[f + 1]). A
// neighbour is listed once per two-face edge it shares with the face (at most three entries a
// row; a twin that shares two edges comes twice). Within a row, neighbours come in the order
// their shared edge first occurs when the faces are scanned in order, each in slot order:
// lower ids first by id, then higher ids by the slot of the shared edge in the face. Per-entry
// data elsewhere (edge kinds, tip repairs) address a neighbour by its position in the row, so
// this order is part of the contract. Read-only: a change makes a new object.
class FaceAdjacency {
public:
    FaceAdjacency() = default;
    // Throws std::invalid_argument unless offsets has rows + 1 non-decreasing entries from 0 to
    // neighbours.size() and every neighbour lies in [0, rows).
    FaceAdjacency(std::vector<std::int64_t> offsets, std::vector<FaceId> neighbours);
    // For builders that guarantee those invariants themselves.
    static FaceAdjacency trusted(core::FillBuffer<std::int64_t> offsets, core::FillBuffer<FaceId> neighbours);

    // Number of rows (faces).
    std::size_t size() const { return _off.size() - 1; }
    // Row f; std::out_of_range naming f when f is not a row.
    std::span<const FaceId> operator[](std::int64_t f) const;
    // Row f, unchecked.
    std::span<const FaceId> row(FaceId f) const {
        return {_nbr.data() + _off[std::size_t(f)], _nbr.data() + _off[std::size_t(f) + 1]};
    }
    std::span<const std::int64_t> offsets() const { return _off; }
    std::span<const FaceId> neighbours() const { return _nbr; }

    // Every (f, g) with f < g, rows in face order, each row in neighbour order: one pair per
    // two-face edge between distinct faces.
    PairList pairs_int32() const;
    // A new adjacency whose listed rows are replaced (in the lists' order), every other row
    // unchanged. Throws std::out_of_range for a row or neighbour outside the rows.
    FaceAdjacency rebuilt_with_rows(const std::map<FaceId, std::vector<FaceId>>& rows) const;

private:
    core::FillBuffer<std::int64_t> _off{0};
    core::FillBuffer<FaceId> _nbr;
};

// The adjacency of faces with n rows (n at least the face count; rows past the faces are
// empty). Edges from a vertex to itself are paired like others. Throws std::invalid_argument
// for a negative vertex id or n below the face count.
FaceAdjacency build_adjacency_only(const FaceArray& faces, std::size_t n);
// The same from a pairing of these faces (pair_face_edges).
FaceAdjacency adjacency_from_partners(const EdgePartners& partners, std::size_t n);

// One row per two-face edge (edges from a vertex to itself left out); empty for no faces.
PairList face_pairs(const FaceArray& faces);

// Number of incoherent two-face edges. Throws std::invalid_argument for a vertex id outside
// [0, point_count).
std::int64_t count_incoherent_edges(const FaceArray& faces, std::int64_t point_count);

// The winding repair. Faces are linked through their two-face edges into blocks; in each block
// that can be wound coherently, the larger winding class keeps its winding and the other is
// reversed (on a tie, the class of the block's lowest face keeps it); a block with a parity
// contradiction around a cycle (non-orientable) is left as it is.
struct WindingRepair {
    FaceArray faces;                // the repaired faces; (a, b, c) reversed is (c, b, a)
    std::int64_t reversed = 0;      // faces reversed
    std::int64_t before = 0;        // incoherent pairs before
    std::int64_t after = 0;         // incoherent pairs after: all inside non-orientable blocks
    std::int64_t blocks = 0;        // number of blocks; 0 when nothing was incoherent
};
// The faces come back unchanged, with all counts 0, when no pair is incoherent.
WindingRepair reorient_coherent_counted(FaceArray faces);

// The blocks and the repair of faces whose edges are paired (partners of these faces, edges
// from a vertex to itself left out); the ingestion shares one pairing among its steps.
struct WindingBlocks {
    Mask reversed;               // faces the repair reverses
    std::vector<FaceId> block;   // per face, the lowest face of its block
    std::int64_t reversed_count = 0, before = 0, after = 0, blocks = 0;
};
WindingBlocks winding_blocks(const FaceArray& faces, const EdgePartners& partners);

// Reverses the faces marked in flip ((a, b, c) -> (c, b, a)) and moves the pairing with them,
// so that the partners stay those of the new faces.
void reverse_faces(FaceArray& faces, EdgePartners& partners, const Mask& flip);

// Per block (as winding_blocks gives them), whether it faces inward and is to be turned
// outward. A closed block (no edge of it on a border or a non-manifold edge) faces inward when
// its faces as now wound enclose a negative volume. An open one is judged at its leftmost
// vertex (least x, then least id): of its faces there, the one whose normal has the largest x
// component in size must not point towards +x. A block of no volume, or whose face there is
// parallel to x, keeps its winding. One flag per face.
Mask inward_blocks(const PointArray& points, const FaceArray& faces, const std::vector<FaceId>& block,
                   const EdgePartners& partners);

// Unit normals of the faces' own winding ((b - a) x (c - a), zero when shorter than 1e-12) and
// centroids (mean of the corners); either output may be null.
void face_normals_and_centroids(const PointArray& points, const FaceArray& faces, PointArray* normals,
                                PointArray* centroids);

// The winding made consistent over two-face edges and outward per block; faces are rewound in
// place. Throws std::invalid_argument for a face outside the points.
void ensure_consistent_winding(const PointArray& points, FaceArray& faces);

// The normals (per the rule above) and centroids of the faces after the winding is made
// consistent over two-face edges and outward per block; faces are rewound in place.
struct NormalsAndCentroids {
    PointArray normals;
    PointArray centroids;
};
NormalsAndCentroids ensure_consistent_cell_normals(const PointArray& points, FaceArray& faces);

// Per vertex, the sum of the normals of its faces (once per corner) scaled to unit length;
// zero for a vertex of no face or with cancelling normals. Throws std::invalid_argument for a
// vertex id outside [0, point_count) or normals of another length than the faces.
PointArray compute_vertex_normals(const PointArray& face_normals, const FaceArray& faces, std::int64_t point_count);

// Length of the bounding-box diagonal of the points times ratio (0 for no point).
double estimate_float_eps(const PointArray& points, double ratio = 0.001);

// The triangles of a VTK mesh, and its points. Throws std::invalid_argument when the mesh is
// null, has a polygon that is not a triangle, or a corner outside its points.
FaceArray mesh_faces(vtkPolyData* mesh);
PointArray mesh_points(vtkPolyData* mesh);

}  // namespace morcela::smart_select
