#pragma once

// What the judge needs of the model: whether it is closed (once per cut, read in place and on
// every core), and its points, to tell the faces cut from it from those a cut made.

#include "cutkit/face_grid.hpp"
#include "cutkit/model_surface.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::geom {
class ConcurrentUnionFind;
}

namespace morcela::cutkit {

// How the model's faces meet along their edges, on its own point ids (its equal points are
// taken to be merged already, as the loaders do).
struct ModelEdges {
    std::size_t open = 0;
    std::size_t non_manifold = 0;
    std::size_t misoriented = 0;
    bool closed() const { return open == 0 && non_manifold == 0 && misoriented == 0; }
    // One end of every edge that is open, shared by more than two faces or misoriented.
    std::vector<std::uint32_t> bad_points;
};
ModelEdges model_edges(const ModelSurface& model);

// The corners around each point of a model whose faces are all triangles: corners[3 f + k] is the
// point of corner k of face f, and around[start[p], start[p + 1]) lists the corners (3 f + k) at
// point p. Built once, it serves the bodies' labelling and the edges' count alike.
struct PointCorners {
    std::vector<std::uint32_t> corners;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> around;
};
// Throws std::length_error when the model has too many points or faces for 32-bit ids.
PointCorners point_corners(const ModelSurface& model);
// The same from the corners already filled, each below point_count, fewer than 2^32 of them
// (the order of the corners listed around a point is not fixed).
PointCorners point_corners(std::vector<std::uint32_t> corners, std::size_t point_count);
// faces, when given (one set per face), has every two faces that share an edge joined on the way.
ModelEdges model_edges(const PointCorners& model, geom::ConcurrentUnionFind* faces = nullptr);

// The model's bodies (faces joined by shared points) that have a bad edge, when some other
// body has none: those others' pieces can still be held to them.
struct OpenBodies {
    bool some_closed = false;
    std::vector<char> face;                    // 1 for each face of an open body (empty: none closed)
    std::vector<std::array<Xyz, 2>> bounds;    // each open body's low and high corner
};
OpenBodies open_bodies(const ModelSurface& model, const ModelEdges& edges);
// What is wrong with them, as a piece's report says it ("3 open edges, ..."); empty when closed.
std::string edge_problems(const ModelEdges& edges);

// Whether p, rounded to float, is a corner of a face of the model.
bool is_model_point(const ModelSurface& model, const FaceGrid& grid, const Xyz& p);

}  // namespace morcela::cutkit
