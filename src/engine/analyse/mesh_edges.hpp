#pragma once

// The edges of a triangle mesh found by sorting integer keys: every face edge is filed under
// its smaller vertex, then each vertex's entries are sorted by (larger vertex, face). Runs of
// equal larger vertex are one edge and list the faces using it. Linear memory, no maps.

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace morcela::analyse {

class EdgeTable {
public:
    // F: faces as vertex indices in [0, num_vertices). Edges joining a vertex to itself (a face
    // with a repeated vertex) are left out. Throws std::invalid_argument on a bad index.
    EdgeTable(const Eigen::MatrixX3i& F, std::int64_t num_vertices);

    // Calls fn(a, b, faces, count) once per distinct edge (a < b) in ascending (a, b) order;
    // faces points at `count` face numbers, ascending (a face repeats when it uses the edge twice).
    void for_each_edge(const std::function<void(std::uint32_t a, std::uint32_t b, const std::uint32_t* faces,
                                                std::size_t count)>& fn) const;

    std::int64_t num_vertices() const { return static_cast<std::int64_t>(offset_.size()) - 1; }

private:
    std::vector<std::uint64_t> offset_;  // first entry of each smaller vertex, then the total
    std::vector<std::uint32_t> other_;   // larger vertex of each entry
    std::vector<std::uint32_t> face_;    // face of each entry
};

// Components of faces linked through edges that exactly two faces use (an edge of three or
// more faces links nothing): one label per face, numbered from 0 in order of smallest face.
std::vector<std::int32_t> manifold_face_components(const EdgeTable& edges, std::size_t num_faces,
                                                   std::int32_t* count);

// Checks that every index of F lies in [0, num_vertices) and num_vertices fits 32 bits.
void check_face_indices(const Eigen::MatrixX3i& F, std::int64_t num_vertices);

}  // namespace morcela::analyse
