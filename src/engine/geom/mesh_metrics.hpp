#pragma once

#include "geom/indexed_mesh.hpp"

#include <cstddef>

namespace morcela::geom {

// Volume enclosed by a closed, outward-oriented mesh (divergence theorem); negative
// when the faces point inward. Open meshes give a number that depends on the origin.
double signed_volume(const IndexedMesh& mesh);

double surface_area(const IndexedMesh& mesh);

// How the faces meet along their edges.
struct EdgeReport {
    std::size_t edges = 0;           // distinct undirected edges
    std::size_t boundary = 0;        // used by one face
    std::size_t non_manifold = 0;    // used by three or more faces
    std::size_t misoriented = 0;     // used by two faces walking it the same way
    std::size_t degenerate_faces = 0;  // faces repeating a point index

    // Every edge shared by exactly two faces with opposite orientation.
    bool closed_manifold() const {
        return boundary == 0 && non_manifold == 0 && misoriented == 0 && degenerate_faces == 0;
    }
};

EdgeReport edge_report(const IndexedMesh& mesh);

// Merges points with bit-identical coordinates (first occurrence kept, faces renumbered).
IndexedMesh merge_identical_points(const IndexedMesh& mesh);

}  // namespace morcela::geom
