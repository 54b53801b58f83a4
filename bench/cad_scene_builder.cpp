/*
 * Builds a scene of closed bodies in one indexed mesh and keeps, beside each body, a split of it
 * into convex tiles whose faces are flagged as lying on the body's surface or inside it. A box,
 * prism or hull first rounds its points to float values, then derives triangles and tiles from
 * those rounded points, so both describe the same solid, and hands them to add_body, which appends
 * them to the shared scene. The free functions supply the input: frames, random rotations and
 * polygons, grid positions, box sizes and number text.
 */
#include "cad_scene_builder.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <stdexcept>

namespace morcela::bench::scene_detail {

// Rounds to the nearest float but returns a double, so a later conversion to float loses nothing.
double to_float(double x) { return static_cast<double>(static_cast<float>(x)); }

Eigen::Vector3d to_float(const Eigen::Vector3d& p) { return {to_float(p.x()), to_float(p.y()), to_float(p.z())}; }

// Steps from the float nearest to x, not from x itself: 1.0 upwards gives about 1.00000012.
double float_step(double x, bool up) {
    const float f = static_cast<float>(x);
    return static_cast<double>(std::nextafter(f, up ? HUGE_VALF : -HUGE_VALF));
}

double round_to(double x, double q) { return std::round(x / q) * q; }

// The step is added k times instead of multiplied, so the result carries the rounding of a running
// sum and can differ in the last bits from min - 0.5 + k * step. With min = 0, step = 58 and k = 2
// it is 115.5.
double grid_plane(double min, double step, int k) {
    double p = min - 0.5;
    for (int i = 0; i < k; ++i) p += step;
    return p;
}

Frame axis_frame(int axis, const Eigen::Vector3d& shift) {
    Frame frame;
    frame.shift = shift;
    // Columns: where local x, y, z go; cyclic, so the frame keeps its handedness.
    for (int c = 0; c < 3; ++c) {
        frame.rotation.col(c).setZero();
        // Local z lands on the given axis: for axis 0, local x goes to world y, y to z and z to x.
        frame.rotation(((axis + 1 + c) % 3), c) = 1.0;
    }
    return frame;
}

// Must agree with column 1 of axis_frame, where c = 1 gives (axis + 2) % 3.
int frame_y_axis(int axis) { return (axis + 2) % 3; }

Eigen::Matrix3d random_rotation(Rng& rng, bool about_z_only) {
    const double two_pi = 2.0 * std::numbers::pi;
    if (about_z_only) return Eigen::AngleAxisd(two_pi * rng.unit(), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // Shoemake's uniform quaternion.
    const double u1 = rng.unit(), u2 = rng.unit(), u3 = rng.unit();
    const double a = std::sqrt(1.0 - u1), b = std::sqrt(u1);
    // Eigen's constructor takes w first, then x, y, z.
    Eigen::Quaterniond q(b * std::cos(two_pi * u3), a * std::sin(two_pi * u2), a * std::cos(two_pi * u2),
                         b * std::sin(two_pi * u3));
    return q.normalized().toRotationMatrix();
}

namespace {

// Twice the signed area of the triangle abc, positive when it runs counterclockwise.
double cross2(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
    return (b - a).x() * (c - a).y() - (b - a).y() * (c - a).x();
}

double ring_area(const std::vector<Eigen::Vector2d>& ring) {
    double sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto& p = ring[i];
        const auto& q = ring[(i + 1) % ring.size()];
        sum += p.x() * q.y() - q.x() * p.y();
    }
    return sum / 2;
}

// Six times the signed volume, positive when d lies on the side from which a, b, c run
// counterclockwise.
double det3(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c, const Eigen::Vector3d& d) {
    return (b - a).dot((c - a).cross(d - a));
}

// A positive tetrahedron over body points; faces on the surface where they are mesh triangles.
ConvexTile tetrahedron(const std::vector<Eigen::Vector3d>& points, std::array<int, 4> ids,
                       const std::set<std::array<int, 3>>& surface) {
    // Swapping two corners flips the sign of the volume, which makes the fixed face list below
    // point outward.
    if (det3(points[ids[0]], points[ids[1]], points[ids[2]], points[ids[3]]) < 0) std::swap(ids[2], ids[3]);
    ConvexTile tile;
    for (int id : ids) tile.points.push_back(points[static_cast<std::size_t>(id)]);
    tile.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    for (const auto& f : tile.faces) {
        // Sorted ids match the keys of triangle_keys whatever corner a triangle starts from and
        // whichever way it winds.
        std::array<int, 3> key{ids[f[0]], ids[f[1]], ids[f[2]]};
        std::sort(key.begin(), key.end());
        tile.surface.push_back(surface.count(key) > 0);
    }
    return tile;
}

std::set<std::array<int, 3>> triangle_keys(const std::vector<std::array<int, 3>>& faces) {
    std::set<std::array<int, 3>> keys;
    for (auto f : faces) {
        std::sort(f.begin(), f.end());
        keys.insert(f);
    }
    return keys;
}

}  // namespace

// Ear clipping of a counterclockwise ring of at least three points into n - 2 triangles that keep
// its winding. Each pass cuts off the first convex corner whose triangle holds no other remaining
// point. The square 0, 1, 2, 3 gives {3, 0, 1}, then {1, 2, 3}.
std::vector<std::array<int, 3>> ear_triangles(const std::vector<Eigen::Vector2d>& ring) {
    std::vector<int> left(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) left[i] = static_cast<int>(i);
    std::vector<std::array<int, 3>> out;
    while (left.size() > 3) {
        const std::size_t n = left.size();
        std::size_t chosen = n;
        for (std::size_t i = 0; i < n && chosen == n; ++i) {
            const int a = left[(i + n - 1) % n], b = left[i], c = left[(i + 1) % n];
            if (cross2(ring[a], ring[b], ring[c]) <= 0) continue;
            bool empty = true;
            for (int p : left) {
                if (p == a || p == b || p == c) continue;
                // A point on the triangle's edge counts as inside, so an ear does not touch
                // another remaining corner.
                if (cross2(ring[a], ring[b], ring[p]) >= 0 && cross2(ring[b], ring[c], ring[p]) >= 0 &&
                    cross2(ring[c], ring[a], ring[p]) >= 0) {
                    empty = false;
                    break;
                }
            }
            if (empty) chosen = i;
        }
        if (chosen == n) throw std::runtime_error("ear_triangles: polygon is not simple");
        out.push_back({left[(chosen + n - 1) % n], left[chosen], left[(chosen + 1) % n]});
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
    out.push_back({left[0], left[1], left[2]});
    return out;
}

std::vector<Eigen::Vector2d> random_star_polygon(Rng& rng, int n, double r, bool convex) {
    std::vector<Eigen::Vector2d> ring;
    for (int i = 0; i < n; ++i) {
        // Each point stays within the middle 80% of its own sector, so the angles rise strictly.
        // With n = 8 the first lies between 4.5 and 40.5 degrees and the second starts at 49.5.
        const double angle = 2.0 * std::numbers::pi * (i + 0.1 + 0.8 * rng.unit()) / n;
        const double radius = convex ? r : r * rng.uniform(0.35, 1.0);
        ring.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
    }
    return ring;
}

// The shortest text that reads back as the same double; 32 characters hold any double in this
// form.
std::string num(double x) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    return std::string(buffer, end);
}

std::string short_num(double x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.7g", x);
    return buffer;
}

std::string point_text(const Eigen::Vector3d& p) {
    return "(" + short_num(p.x()) + "," + short_num(p.y()) + "," + short_num(p.z()) + ")";
}

// Enlarges all three sides together until the grid has at most max_cells cells. An extent of 179
// and a size of 58 give 4 cells per axis, 64 in all; with a limit of 30 the size becomes 72.5,
// which gives 27. max_cells must be at least 1, and sizes must start above 0.25, which rounds back
// to itself.
Eigen::Vector3d fitted_box_size(const Eigen::Vector3d& extent, Eigen::Vector3d size, double max_cells) {
    auto cells = [&] {
        double n = 1;
        for (int a = 0; a < 3; ++a) n *= std::floor((extent[a] + 1.0) / size[a]) + 1.0;
        return n;
    };
    // Larger by a quarter at a time, in steps of 0.5 mm (0.25 mm under 5 mm).
    while (cells() > max_cells)
        for (int a = 0; a < 3; ++a) size[a] = round_to(size[a] * 1.25, size[a] < 5 ? 0.25 : 0.5);
    return size;
}

// Faces come in numbered from the body's own first point and are shifted by the points already in
// the scene. Tiles carry their own coordinates and need no shift. The return value is the index of
// the body's first point in the shared mesh.
Eigen::Index SceneBuilder::add_body(const std::vector<Eigen::Vector3d>& points,
                                    const std::vector<std::array<int, 3>>& faces, std::vector<ConvexTile> tiles) {
    auto& mesh = scene_.mesh;
    const Eigen::Index first_point = mesh.V.rows();
    const Eigen::Index first_face = mesh.F.rows();
    mesh.V.conservativeResize(first_point + static_cast<Eigen::Index>(points.size()), 3);
    mesh.F.conservativeResize(first_face + static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) mesh.V.row(first_point + static_cast<Eigen::Index>(i)) = points[i];
    for (std::size_t t = 0; t < faces.size(); ++t)
        for (int k = 0; k < 3; ++k)
            mesh.F(first_face + static_cast<Eigen::Index>(t), k) = static_cast<int>(first_point) + faces[t][k];
    scene_.bodies.push_back({first_face, static_cast<Eigen::Index>(faces.size()), std::move(tiles)});
    return first_point;
}

void SceneBuilder::box(const Eigen::Vector3d& lo_in, const Eigen::Vector3d& hi_in) {
    Eigen::Vector3d lo = to_float(lo_in), hi = to_float(hi_in);
    // Sides that rounding has made equal, or that came in reversed, get a thickness of one float
    // step, so the box keeps a volume.
    for (int a = 0; a < 3; ++a)
        if (hi[a] <= lo[a]) hi[a] = float_step(lo[a], true);
    std::vector<Eigen::Vector3d> points;
    // Bits 0, 1 and 2 of the corner number choose the high x, y and z: corner 5 is high x, low y,
    // high z. The quads below rely on this numbering to face outward.
    for (int c = 0; c < 8; ++c) points.emplace_back(c & 1 ? hi.x() : lo.x(), c & 2 ? hi.y() : lo.y(), c & 4 ? hi.z() : lo.z());
    const std::vector<std::vector<int>> quads = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                                 {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    std::vector<std::array<int, 3>> faces;
    for (const auto& q : quads) {
        faces.push_back({q[0], q[1], q[2]});
        faces.push_back({q[0], q[2], q[3]});
    }
    ConvexTile tile{points, quads, std::vector<bool>(6, true)};
    add_body(points, faces, {std::move(tile)});
}

void SceneBuilder::prism(const std::vector<Eigen::Vector2d>& ring_in, double h0, double h1, const Frame& frame) {
    std::vector<Eigen::Vector2d> ring = ring_in;
    // Both ear_triangles and the winding of caps and sides need a counterclockwise ring. h0 must
    // also be below h1 for the faces to point outward.
    if (ring_area(ring) < 0) std::reverse(ring.begin(), ring.end());
    const auto caps = ear_triangles(ring);
    const int n = static_cast<int>(ring.size());
    std::vector<Eigen::Vector3d> points;
    for (double h : {h0, h1})
        for (const auto& p : ring) points.push_back(to_float(frame.rotation * Eigen::Vector3d(p.x(), p.y(), h) + frame.shift));

    std::vector<std::array<int, 3>> faces;
    for (const auto& t : caps) {
        faces.push_back({t[0], t[2], t[1]});
        faces.push_back({n + t[0], n + t[1], n + t[2]});
    }
    // Each side quad is cut along the diagonal from its lowest point, as the tiles are.
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        if (i < j) {
            faces.push_back({i, j, n + j});
            faces.push_back({i, n + j, n + i});
        } else {
            faces.push_back({i, j, n + i});
            faces.push_back({j, n + j, n + i});
        }
    }
    // Taken while the ids still count from this body's first point, as the tiles' ids do.
    const auto surface = triangle_keys(faces);
    std::vector<ConvexTile> tiles;
    for (auto t : caps) {
        // Each cap triangle spans a wedge that is cut into three tetrahedra. Starting at the
        // lowest id, by a rotation that keeps the winding, makes every side diagonal run from the
        // lower bottom id to the top point of the higher one, so neighbouring wedges and the
        // mesh's sides agree. For n = 4, the triangle {0, 1, 3} gives {0, 4, 5, 7}, {0, 1, 3, 7}
        // and {0, 1, 7, 5}.
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        const int a0 = t[0], a1 = t[1], a2 = t[2];
        const int b0 = n + a0, b1 = n + a1, b2 = n + a2;
        tiles.push_back(tetrahedron(points, {a0, b0, b1, b2}, surface));
        if (a1 < a2) {
            tiles.push_back(tetrahedron(points, {a0, a1, a2, b2}, surface));
            tiles.push_back(tetrahedron(points, {a0, a1, b2, b1}, surface));
        } else {
            tiles.push_back(tetrahedron(points, {a0, a1, a2, b1}, surface));
            tiles.push_back(tetrahedron(points, {a0, a2, b2, b1}, surface));
        }
    }
    add_body(points, faces, std::move(tiles));
}

void SceneBuilder::hull(const std::vector<Eigen::Vector3d>& points_in) {
    std::vector<Eigen::Vector3d> rounded;
    for (const auto& p : points_in) rounded.push_back(to_float(p));
    // The hull is taken after rounding, since rounding its corners afterwards could leave it
    // slightly dented.
    const auto triangles = convex_hull_triangles(rounded);
    std::vector<int> index(rounded.size(), -1);
    std::vector<Eigen::Vector3d> points;
    std::vector<std::array<int, 3>> faces;
    for (const auto& t : triangles) {
        std::array<int, 3> f{};
        for (int k = 0; k < 3; ++k) {
            // Points get a new number when a hull triangle first uses them, so those that no
            // triangle uses stay out of the mesh.
            int& id = index[static_cast<std::size_t>(t[k])];
            if (id < 0) {
                id = static_cast<int>(points.size());
                points.push_back(rounded[static_cast<std::size_t>(t[k])]);
            }
            f[k] = id;
        }
        faces.push_back(f);
    }
    // The mean of the corners lies inside the convex body, so one tetrahedron from it to each hull
    // triangle fills the body. It goes into the tiles alone, not into the mesh, and is not rounded
    // to float.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const auto& p : points) centre += p;
    centre /= static_cast<double>(points.size());
    std::vector<ConvexTile> tiles;
    for (const auto& f : faces) {
        ConvexTile tile;
        tile.points = {centre, points[f[0]], points[f[1]], points[f[2]]};
        tile.faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
        // Just the last face, {1, 2, 3}, is the hull triangle; the other three meet at the centre.
        tile.surface = {false, false, false, true};
        tiles.push_back(std::move(tile));
    }
    add_body(points, faces, std::move(tiles));
}

// Covers all bodies added so far, so at least one must be in the scene.
Eigen::Vector3d SceneBuilder::min_corner() const { return scene_.mesh.V.colwise().minCoeff().transpose(); }

Eigen::Vector3d SceneBuilder::max_corner() const { return scene_.mesh.V.colwise().maxCoeff().transpose(); }

}  // namespace morcela::bench::scene_detail
