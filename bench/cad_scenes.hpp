#pragma once

// CAD-like scenes with exactly known volumes: boxes, plates on posts, rotated prisms, faces on
// and near grid planes, thin slabs and slivers, far offsets, a notched slab, small convex hulls.
// Each body is a closed, outward surface of few large triangles with float-valued points, and
// comes with convex tiles that give its volume inside any axis box, apart from the Split's code.

#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::bench {

// A convex polyhedron: faces as corner indices, counter-clockwise seen from outside; surface[f]
// tells whether face f lies on the body's surface (else it is shared with another tile).
struct ConvexTile {
    std::vector<Eigen::Vector3d> points;
    std::vector<std::vector<int>> faces;
    std::vector<bool> surface;
};

// One closed body: mesh faces [first_face, first_face + face_count), and tiles that fill it
// without overlapping.
struct CadBody {
    Eigen::Index first_face = 0;
    Eigen::Index face_count = 0;
    std::vector<ConvexTile> tiles;
};

enum class SceneFamily { Boxes, PlateOnPost, Rotated, NearPlane, Thin, HugeOffset, Notch, Hulls };
inline constexpr int SCENE_FAMILY_COUNT = 8;

// "boxes", "plate_on_post", "rotated", "near_plane", "thin", "huge_offset", "notch", "hulls".
const char* family_name(SceneFamily family);

struct CadScene {
    std::uint64_t seed = 0;
    SceneFamily family = SceneFamily::Boxes;
    std::string description;
    geom::IndexedMesh mesh;  // every coordinate a float value
    std::vector<CadBody> bodies;
    // Grid steps to split the scene with.
    std::vector<Eigen::Vector3d> box_sizes;
};

// The scene of a seed: seed % SCENE_FAMILY_COUNT picks the family, a std::mt19937_64 of the
// seed its parameters; the same on every machine.
CadScene make_cad_scene(std::uint64_t seed);

// The plate (0,0,41)-(200,200,66.7) with the post (300,0,0)-(320,20,66.7) beside it, or with
// the post (0,0,0)-(20,20,41) right under it; split by 60, 70 and 100 mm boxes.
CadScene make_plate_on_post(bool post_under);

// Lower corners of the grid cells per axis, as split_bench makes them: from the scene's minimum
// corner - 0.5 in steps of the box size (summed one by one) until past its maximum + 0.5.
std::array<std::vector<double>, 3> grid_positions(const CadScene& scene, const Eigen::Vector3d& box_size);

// The scene's bounds: xmin, xmax, ymin, ymax, zmin, zmax.
std::array<double, 6> scene_bounds(const CadScene& scene);

// Volume of a tile (divergence theorem, long double).
double tile_volume(const ConvexTile& tile);

// Sum of the bodies' tile volumes.
double exact_volume(const CadScene& scene);

// The part of the bodies inside an axis box: volume (a body counts on its own where bodies
// overlap) and the area of its boundary (the bodies' surface inside the box plus the box's
// faces inside the bodies).
struct BoxMeasure {
    double volume = 0.0;
    double area = 0.0;
};
BoxMeasure exact_measure_in_box(const CadScene& scene, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi);

// Sum over bodies of their volume inside the box (convex clipping of the tiles).
double exact_volume_in_box(const CadScene& scene, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi);

}  // namespace morcela::bench
