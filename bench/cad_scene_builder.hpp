#pragma once

// What the scene families build with: a seeded random source, float rounding, and the bodies
// (axis boxes, prisms of simple polygons, convex hulls) with their mesh and tiles.

#include "cad_scenes.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace morcela::bench::scene_detail {

// Draws from a std::mt19937_64 with our own mapping to ranges (no library distribution).
class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}
    double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // An integer in [lo, hi].
    int integer(int lo, int hi) {
        return lo + static_cast<int>(engine_() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    bool chance(double p) { return unit() < p; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(integer(0, static_cast<int>(items.size()) - 1))];
    }

private:
    std::mt19937_64 engine_;
};

// The nearest float value.
double to_float(double x);
Eigen::Vector3d to_float(const Eigen::Vector3d& p);
// The next float value above (up) or below x, x a float value.
double float_step(double x, bool up);
// x rounded to a multiple of q.
double round_to(double x, double q);
// The k-th grid plane from `min` as split_bench finds it: min - 0.5, plus step k times.
double grid_plane(double min, double step, int k);

// A rigid placement: world = rotation * local + shift.
struct Frame {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d shift = Eigen::Vector3d::Zero();
};
// The cyclic frame whose local z runs along world axis `axis` (local x, y follow cyclically).
Frame axis_frame(int axis, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero());
// The world axis that local y of axis_frame(axis) runs along.
int frame_y_axis(int axis);
// A random rotation: about z only, or uniform over all rotations.
Eigen::Matrix3d random_rotation(Rng& rng, bool about_z_only);

// Triangles of a simple counter-clockwise polygon by ear clipping, over its own points.
std::vector<std::array<int, 3>> ear_triangles(const std::vector<Eigen::Vector2d>& ring);

// A random simple polygon around the origin, counter-clockwise: n corners at radius r (convex)
// or between 0.35 r and r.
std::vector<Eigen::Vector2d> random_star_polygon(Rng& rng, int n, double r, bool convex);

// The compact text of a number (shortest form that reads back the same double).
std::string num(double x);
// A size or a point in 7 significant digits, as a float holds it.
std::string short_num(double x);
std::string point_text(const Eigen::Vector3d& p);

class SceneBuilder {
public:
    explicit SceneBuilder(CadScene& scene) : scene_(scene) {}

    // An axis box; corners rounded to float values, each side kept at least one float step.
    void box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi);
    // A prism of a simple polygon (any orientation) between heights h0 < h1 along local z,
    // placed by the frame; corners rounded to float values. Its tiles are tetrahedra.
    void prism(const std::vector<Eigen::Vector2d>& ring, double h0, double h1, const Frame& frame);
    // The convex hull of points (rounded to float values first).
    void hull(const std::vector<Eigen::Vector3d>& points);

    // The bodies' bounds so far: min and max corner.
    Eigen::Vector3d min_corner() const;
    Eigen::Vector3d max_corner() const;

private:
    // Appends a body's points and triangles to the mesh; returns the index of its first point.
    Eigen::Index add_body(const std::vector<Eigen::Vector3d>& points, const std::vector<std::array<int, 3>>& faces,
                          std::vector<ConvexTile> tiles);

    CadScene& scene_;
};

// Hull triangles over indices of points, outward; the same on every run (incremental, with
// CGAL's exact orientation test).
std::vector<std::array<int, 3>> convex_hull_triangles(const std::vector<Eigen::Vector3d>& points);

// Scene families; offset translates every body.
void build_boxes(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_plate_on_post(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_classic_plate(bool post_under, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_rotated(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_near_plane(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_thin(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_notch(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);
void build_hulls(Rng& rng, SceneBuilder& builder, CadScene& scene, const Eigen::Vector3d& offset);

// The box size, made larger until the grid over the extent has at most max_cells boxes.
Eigen::Vector3d fitted_box_size(const Eigen::Vector3d& extent, Eigen::Vector3d size, double max_cells = 250);

}  // namespace morcela::bench::scene_detail
