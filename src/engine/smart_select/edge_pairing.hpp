#pragma once

// The pairing of face edges that every topology question of the selection engine starts from.
// A face f owns the directed edges a -> b, b -> c, c -> a at positions 3 f, 3 f + 1, 3 f + 2
// (its slots 0, 1, 2). Edges are filed by their smaller vertex with a counting sort on every
// core, then each vertex's few entries are ordered by (larger vertex, position): the result is
// the one a stable sort of the 64-bit keys min x V + max would give, in linear time and memory.

#include "core/fill_buffer.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <cstdint>
#include <vector>

namespace morcela::smart_select {

// What partner() holds for an edge that has no partner.
inline constexpr std::int32_t EDGE_BORDER = -1;      // its undirected edge occurs once
inline constexpr std::int32_t EDGE_MANY_FACES = -2;  // three times or more (non-manifold)
inline constexpr std::int32_t EDGE_LOOP = -3;        // from a vertex to itself, dropped before pairing

struct EdgePartners {
    // Per position 3 f + slot: the position of the other occurrence of a two-face edge, else
    // one of the values above.
    core::FillBuffer<std::int32_t> partner;
    // Largest vertex id + 1 (at least 1).
    std::int64_t vertex_bound = 1;
    // Positions that have no partner (border, three or more faces, loop), and two-face edges
    // whose two faces run them the same way; -1 when not known (reverse_faces forgets the
    // second, as it changes).
    std::int64_t unpaired = -1;
    std::int64_t incoherent = -1;
    // The edges of three or more faces, when asked for: group g holds the positions
    // many[many_begin[g] .. many_begin[g + 1]), ascending; groups by ascending edge.
    std::vector<std::int32_t> many;
    std::vector<std::int64_t> many_begin{0};
};

// Pairs the edges of faces. An edge from a vertex to itself (a face with a repeated corner) is
// paired like any other when keep_loops is set, else marked EDGE_LOOP and left out. Throws
// std::invalid_argument for a negative vertex id, std::length_error for more than 2^31 / 3
// faces.
// vertex_bound, when given (above 0), vouches that every id lies in [0, vertex_bound): the ids
// are then not scanned first.
EdgePartners pair_face_edges(const FaceArray& faces, bool keep_loops, bool list_many = false,
                             std::int64_t vertex_bound = 0);

// Vertex v of slot s of face f: the start of the directed edge at position 3 f + s is
// faces(f, s), its end faces(f, (s + 1) % 3).
inline VertexId edge_start(const FaceArray& faces, std::int64_t position) {
    return faces(position / 3, position % 3);
}
inline VertexId edge_end(const FaceArray& faces, std::int64_t position) {
    return faces(position / 3, (position % 3 + 1) % 3);
}

}  // namespace morcela::smart_select
