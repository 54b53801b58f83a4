/*
 * Builds the benchmarks' models from formulas, with no randomness, so equal arguments give equal
 * meshes. The knot and the spindle take their ring and point counts from one grid helper, store
 * vertices ring by ring and join neighbouring rings with two triangles per cell; the comb is a row
 * of separate boxes. The painted knot adds paint strings and colours to the knot's faces. The
 * section code cuts a mesh at a height, chains the crossing points into loops and resamples them
 * evenly, and the drawn loop is the largest of these, moved inwards and waved in height.
 */
#include "bench_mesh.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace morcela::bench {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kScale = 30.0;      // mm per unit of the knot curve
// About 9.6 mm once scaled, before the bumps are applied.
constexpr double kTubeRadius = 0.32;  // in curve units

// A closed curve with period 2 pi. Its distance from the z axis stays between 1 and 3 units, 30 to
// 90 mm, so it never touches the axis; the tube's frame relies on that.
Eigen::Vector3d knot(double t) {
    const double r = std::cos(3 * t) + 2.0;
    return kScale * Eigen::Vector3d(r * std::cos(2 * t), r * std::sin(2 * t), -std::sin(3 * t));
}

// Ring count along a tube and point count around it for the request, for a tube `ratio` times
// longer than its girth.
std::pair<std::int64_t, std::int64_t> grid_for(std::int64_t triangles, double ratio) {
    // A grid cell holds two triangles, so half the request is the number of cells. The floor of 9
    // allows the smallest grid, 3 by 3.
    const std::int64_t half = std::max<std::int64_t>(triangles / 2, 9);
    // From along * around = half and along = ratio * around. For 1,000,000 triangles and ratio 14
    // this gives about 189; the search from 113 to 302 finds 200 as the nearest divisor of
    // 500,000, so the grid is 2500 by 200 and meets the request exactly.
    const double ideal_around = std::sqrt(static_cast<double>(half) / ratio);
    const std::int64_t lo = std::max<std::int64_t>(3, std::llround(ideal_around * 0.6));
    const std::int64_t hi = std::max<std::int64_t>(lo, std::llround(ideal_around * 1.6));
    std::int64_t best = -1;
    for (std::int64_t around = lo; around <= hi; ++around)
        if (half % around == 0 && half / around >= 3 &&
            (best < 0 || std::abs(around - ideal_around) < std::abs(best - ideal_around)))
            best = around;
    if (best > 0) return {half / best, best};
    // No divisor fits, so both counts are rounded and the mesh misses the request slightly: 202
    // triangles at ratio 14 become 34 rings of 3 points, which makes 204.
    const std::int64_t around = std::max<std::int64_t>(3, std::llround(ideal_around));
    return {std::max<std::int64_t>(3, std::llround(static_cast<double>(half) / around)), around};
}

}  // namespace

geom::IndexedMesh make_knot_mesh(std::int64_t triangles) {
    // The upper bound also keeps vertex indices within int: 200,000,000 triangles need about
    // 100,000,000 vertices.
    if (triangles < 1 || triangles > 200'000'000)
        throw std::invalid_argument("triangle count must lie between 1 and 200,000,000");
    // The knot is about 14 times longer than the tube's girth.
    const auto [along, around] = grid_for(triangles, 14.0);

    geom::IndexedMesh mesh;
    mesh.V.resize(along * around, 3);
    mesh.F.resize(2 * along * around, 3);
    for (std::int64_t i = 0; i < along; ++i) {
        const double t = 2 * kPi * static_cast<double>(i) / static_cast<double>(along);
        const double h = 1e-5;
        const Eigen::Vector3d c = knot(t);
        // A central difference over a tiny step; only its direction matters, so it isn't divided
        // by the step.
        const Eigen::Vector3d tangent = (knot(t + h) - knot(t - h)).normalized();
        // The normal is the direction away from the z axis with its part along the tangent
        // removed. It depends on the position on the curve alone, so after a full turn the frame
        // is back where it began and the last ring meets the first without a twist.
        Eigen::Vector3d radial(c.x(), c.y(), 0.0);
        radial.normalize();
        const Eigen::Vector3d normal = (radial - radial.dot(tangent) * tangent).normalized();
        const Eigen::Vector3d binormal = tangent.cross(normal);
        for (std::int64_t j = 0; j < around; ++j) {
            const double a = 2 * kPi * static_cast<double>(j) / static_cast<double>(around);
            // The radius varies between 0.84 and 1.16 of its base, about 8.1 to 11.1 mm.
            // Whole-number factors on a and t make the bumps repeat after a full turn, so no step
            // shows at the seams.
            const double bumps = 1.0 + 0.12 * std::sin(7 * a + 5 * t) * std::cos(11 * t) +
                                 0.04 * std::sin(23 * a - 17 * t);
            const double radius = kScale * kTubeRadius * bumps;
            mesh.V.row(i * around + j) = c + radius * (std::cos(a) * normal + std::sin(a) * binormal);
        }
    }
    // Both indices wrap: ring `along` is ring 0 again, which closes the tube without duplicate
    // vertices.
    auto id = [&](std::int64_t i, std::int64_t j) {
        return static_cast<int>((i % along) * around + (j % around));
    };
    std::int64_t f = 0;
    for (std::int64_t i = 0; i < along; ++i)
        for (std::int64_t j = 0; j < around; ++j) {
            // The two triangles of a cell run along their shared diagonal in opposite directions,
            // which keeps the winding consistent, with normals pointing out of the tube.
            mesh.F.row(f++) << id(i, j), id(i + 1, j + 1), id(i + 1, j);
            mesh.F.row(f++) << id(i, j), id(i, j + 1), id(i + 1, j + 1);
        }
    return mesh;
}

geom::IndexedMesh make_spindle_mesh(std::int64_t triangles) {
    if (triangles < 1 || triangles > 200'000'000)
        throw std::invalid_argument("triangle count must lie between 1 and 200,000,000");
    // Rings between the two poles: as long along the profile as around.
    const auto [along, around] = grid_for(triangles, 1.0);
    constexpr double half_length = 100.0, radius = 35.0;

    geom::IndexedMesh mesh;
    mesh.V.resize(along * around + 2, 3);
    // The two caps take 2 * around faces and the along - 1 bands between rings take 2 * around
    // each, which adds up to this size.
    mesh.F.resize(2 * along * around, 3);
    for (std::int64_t i = 0; i < along; ++i) {
        // Angles lie strictly between 0 and pi, so no ring shrinks to a point; the poles are
        // separate vertices appended after the rings.
        const double theta = kPi * static_cast<double>(i + 1) / static_cast<double>(along + 1);
        const double x = -half_length * std::cos(theta);
        const double waist = 1.0 + 0.15 * std::sin(3 * theta);
        for (std::int64_t j = 0; j < around; ++j) {
            const double a = 2 * kPi * static_cast<double>(j) / static_cast<double>(around);
            const double bumps = 1.0 + 0.06 * std::sin(7 * a + 5 * theta) + 0.02 * std::sin(23 * a - 17 * theta);
            const double r = radius * std::sin(theta) * waist * bumps;
            mesh.V.row(i * around + j) << x, r * std::cos(a), r * std::sin(a);
        }
    }
    const auto south = static_cast<int>(along * around), north = south + 1;
    mesh.V.row(south) << -half_length, 0.0, 0.0;
    mesh.V.row(north) << half_length, 0.0, 0.0;
    // Only the position around the ring wraps here. The rings run from pole to pole and don't
    // close on themselves, so i must stay below `along`.
    auto id = [&](std::int64_t i, std::int64_t j) { return static_cast<int>(i * around + (j % around)); };
    std::int64_t f = 0;
    // One fan of triangles closes each end. Each fan runs along its ring's edges against the
    // direction of the neighbouring band, so the winding matches over the whole surface.
    for (std::int64_t j = 0; j < around; ++j) {
        mesh.F.row(f++) << south, id(0, j + 1), id(0, j);
        mesh.F.row(f++) << id(along - 1, j), id(along - 1, j + 1), north;
    }
    for (std::int64_t i = 0; i + 1 < along; ++i)
        for (std::int64_t j = 0; j < around; ++j) {
            mesh.F.row(f++) << id(i, j), id(i, j + 1), id(i + 1, j + 1);
            mesh.F.row(f++) << id(i, j), id(i + 1, j + 1), id(i + 1, j);
        }
    return mesh;
}

// Each strip is a closed box of 4 by 60 by 20 with its own 8 vertices, so strips are not
// connected. They start every 6 units, which leaves gaps of 2: strip 2 spans x from 12 to 16. A
// count of zero or less gives an empty mesh.
geom::IndexedMesh make_comb_mesh(int strips) {
    geom::IndexedMesh mesh;
    const int n = std::max(strips, 0);
    mesh.V.resize(8 * n, 3);
    mesh.F.resize(12 * n, 3);
    // Corners 0 to 3 go round the bottom and 4 to 7 lie above them in the same order. The
    // triangles are wound so that their normals point out of the box.
    static const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                     {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    for (int k = 0; k < n; ++k) {
        const double x0 = 6.0 * k, x1 = x0 + 4.0, y1 = 60.0, z1 = 20.0;
        const double corners[8][3] = {{x0, 0, 0}, {x1, 0, 0}, {x1, y1, 0}, {x0, y1, 0},
                                      {x0, 0, z1}, {x1, 0, z1}, {x1, y1, z1}, {x0, y1, z1}};
        for (int c = 0; c < 8; ++c) mesh.V.row(8 * k + c) << corners[c][0], corners[c][1], corners[c][2];
        for (int f = 0; f < 12; ++f) mesh.F.row(12 * k + f) << 8 * k + faces[f][0], 8 * k + faces[f][1], 8 * k + faces[f][2];
    }
    return mesh;
}

PaintedMesh make_painted_knot(std::int64_t triangles) {
    PaintedMesh out;
    out.mesh = make_knot_mesh(triangles);
    static const char* const kStrings[] = {"", "4", "8", "800C43", "0C", "3084C43", "C", "48"};
    const auto n = static_cast<std::size_t>(out.mesh.F.rows());
    out.paint.reserve(n);
    out.base_rgb.reserve(n);
    for (std::size_t f = 0; f < n; ++f) {
        // The integer division shifts the cycle by one every 13 faces, so the strings don't simply
        // repeat every 8: faces 12 and 13 both get entry 4 (84 % 8 and 92 % 8).
        out.paint.emplace_back(kStrings[(f * 7 + f / 13) % 8]);
        out.base_rgb.push_back(f < n / 2 ? std::array<std::uint8_t, 3>{230, 230, 230}
                                         : std::array<std::uint8_t, 3>{40, 40, 40});
    }
    out.palette = {{{200, 30, 30}}, {{30, 160, 60}}, {{40, 80, 210}}, {{240, 200, 40}}};
    return out;
}

// Returns the closed loops in which the plane z = h cuts the mesh, largest area first, each
// resampled to n evenly spaced points. A plane that misses the mesh gives an empty list.
std::vector<Eigen::MatrixX3d> section_loops(const geom::IndexedMesh& m, double h, int n) {
    using Vec3 = Eigen::Vector3d;
    std::map<std::pair<int, int>, int> at_edge;
    std::vector<Vec3> pts;
    std::vector<std::vector<int>> adj;
    const auto crossing = [&](int a, int b) {
        // The smaller index goes first, so the triangles on both sides of an edge find the same
        // point. Without that, their segments would not join into loops.
        const auto key = std::make_pair(std::min(a, b), std::max(a, b));
        if (const auto it = at_edge.find(key); it != at_edge.end()) return it->second;
        const Vec3 p = m.V.row(key.first), q = m.V.row(key.second);
        // The divisor can't be zero, because the caller passes edges whose ends lie on different
        // sides of h. With ends at z 10 and 20 and h at 12.5, the point sits a quarter of the way
        // along.
        pts.push_back(p + (h - p.z()) / (q.z() - p.z()) * (q - p));
        adj.emplace_back();
        return at_edge[key] = static_cast<int>(pts.size() - 1);
    };
    for (Eigen::Index t = 0; t < m.F.rows(); ++t) {
        int ends[2] = {0, 0}, found = 0;
        for (int k = 0; k < 3 && found < 2; ++k) {
            const int a = m.F(t, k), b = m.F(t, (k + 1) % 3);
            // A vertex exactly at h counts as below, so a triangle has either no crossing edge or
            // two, even when the plane passes through a corner.
            if ((m.V(a, 2) > h) != (m.V(b, 2) > h)) ends[found++] = crossing(a, b);
        }
        if (found == 2) {
            adj[static_cast<std::size_t>(ends[0])].push_back(ends[1]);
            adj[static_cast<std::size_t>(ends[1])].push_back(ends[0]);
        }
    }
    std::vector<std::pair<double, std::vector<int>>> loops;
    std::vector<char> seen(pts.size(), 0);
    for (std::size_t s = 0; s < pts.size(); ++s) {
        // A walk starts at points with exactly two neighbours, as on a closed surface; the end of
        // an open chain, with one neighbour, is not a start.
        if (seen[s] || adj[s].size() != 2) continue;
        std::vector<int> loop{static_cast<int>(s)};
        seen[s] = 1;
        int prev = -1, cur = static_cast<int>(s);
        while (true) {
            int next = -1;
            // At the start both neighbours are free and the later one is taken; the walk then goes
            // round and stops when nothing unseen is left.
            for (int w : adj[static_cast<std::size_t>(cur)])
                if (w != prev && !seen[static_cast<std::size_t>(w)]) next = w;
            if (next < 0) break;
            seen[static_cast<std::size_t>(next)] = 1;
            loop.push_back(next);
            prev = cur, cur = next;
        }
        double area = 0.0;
        for (std::size_t i = 0; i < loop.size(); ++i) {
            const Vec3& a = pts[static_cast<std::size_t>(loop[i])];
            const Vec3& b = pts[static_cast<std::size_t>(loop[(i + 1) % loop.size()])];
            area += a.x() * b.y() - b.x() * a.y();
        }
        // The sign of the sum depends on the walk's direction, so its absolute value is used for
        // ranking.
        loops.emplace_back(std::abs(area) / 2, std::move(loop));
    }
    std::stable_sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Eigen::MatrixX3d> out;
    for (const auto& [area, loop] : loops) {
        const auto point = [&](std::size_t i) -> const Vec3& { return pts[static_cast<std::size_t>(loop[i % loop.size()])]; };
        std::vector<double> at{0.0};
        // Running lengths, one entry more than the loop has points; the last is the full
        // perimeter, since point(i + 1) wraps to the first.
        for (std::size_t i = 0; i < loop.size(); ++i) at.push_back(at.back() + (point(i + 1) - point(i)).norm());
        const double length = at.back();
        Eigen::MatrixX3d r(n, 3);
        std::size_t e = 0;
        for (int k = 0; k < n; ++k) {
            // A perimeter of 100 with n = 4 gives targets 0, 25, 50 and 75, so the start isn't
            // repeated at the end. Targets grow, so e moves forward and one pass over the loop is
            // enough.
            const double target = length * k / n;
            while (e + 1 < loop.size() && at[e + 1] <= target) ++e;
            const double l = at[e + 1] - at[e];
            // Two coinciding points give a length of zero; the point itself is then used instead
            // of dividing by it.
            r.row(k) = (l > 0 ? Vec3(point(e) + (target - at[e]) / l * (point(e + 1) - point(e))) : point(e)).transpose();
        }
        out.push_back(std::move(r));
    }
    return out;
}

Eigen::MatrixX3d drawn_section_loop(const geom::IndexedMesh& mesh, double fraction, double inset_mm, double wave_mm) {
    const double lo = mesh.V.col(2).minCoeff(), hi = mesh.V.col(2).maxCoeff();
    // Element 0 is the loop of largest area. at() throws std::out_of_range if the plane cuts no
    // loop.
    const auto loop = section_loops(mesh, lo + fraction * (hi - lo), 256).at(0);
    const Eigen::Index n = loop.rows();
    double area = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) area += loop(i, 0) * loop((i + 1) % n, 1) - loop((i + 1) % n, 0) * loop(i, 1);
    Eigen::MatrixX3d moved = loop;
    for (Eigen::Index i = 0; i < n; ++i) {
        // The direction is taken between the two neighbours in the unmoved loop, so points already
        // shifted don't affect the later ones.
        const Eigen::Vector2d d = (loop.row((i + 1) % n) - loop.row((i + n - 1) % n)).leftCols(2).transpose().normalized();
        // A positive area means the loop runs counterclockwise, with its inside on the left;
        // otherwise the inside is on the right.
        const Eigen::Vector2d inward = area > 0 ? Eigen::Vector2d(-d.y(), d.x()) : Eigen::Vector2d(d.y(), -d.x());
        moved(i, 0) += inset_mm * inward.x();
        moved(i, 1) += inset_mm * inward.y();
        // Five whole waves fit round the loop, so the height joins up smoothly where the end meets
        // the start.
        moved(i, 2) += wave_mm * std::sin(5.0 * 2 * M_PI * double(i) / double(n));
    }
    return moved;
}

}  // namespace morcela::bench
