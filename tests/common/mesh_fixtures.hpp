#pragma once

// Small closed meshes built in code for geometry tests.

#include "geom/indexed_mesh.hpp"
#include "geom/polydata.hpp"
#include "geom/triangle_wrapper.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace morcela::test {

using Ring2 = std::vector<std::array<double, 2>>;

// An n x 3 matrix written row by row.
template <class Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, 3> rows_of_three(std::initializer_list<std::array<Scalar, 3>> rows) {
    Eigen::Matrix<Scalar, Eigen::Dynamic, 3> out(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) out.row(i++) << r[0], r[1], r[2];
    return out;
}
inline Eigen::MatrixX3d point_matrix(std::initializer_list<std::array<double, 3>> rows) { return rows_of_three(rows); }
inline Eigen::MatrixX3i face_matrix(std::initializer_list<std::array<int, 3>> rows) { return rows_of_three(rows); }

// A regular polygon, counter-clockwise.
inline Ring2 circle_ring(double cx, double cy, double r, int n) {
    Ring2 ring;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return ring;
}

inline Ring2 rect_ring(double x0, double y0, double x1, double y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// A prism over a polygon with holes (rings counter-clockwise), closed and outward, with a
// ring of points at every z level (so a level is a plane holding mesh vertices).
inline geom::IndexedMesh extrude(const Ring2& outer, const std::vector<Ring2>& holes, const std::vector<double>& levels) {
    if (levels.size() < 2) throw std::invalid_argument("extrude needs two levels");
    std::vector<Ring2> rings{outer};
    for (const auto& h : holes) rings.push_back(h);

    // Triangulate the section once (no added points, so every vertex is a ring point).
    std::size_t n2 = 0;
    for (const auto& r : rings) n2 += r.size();
    geom::TriangulateInput in;
    in.points.resize(static_cast<Eigen::Index>(n2), 2);
    in.segments.resize(static_cast<Eigen::Index>(n2), 2);
    in.holes.resize(static_cast<Eigen::Index>(holes.size()), 2);
    Eigen::Index k = 0;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        const Eigen::Index start = k;
        const auto m = static_cast<Eigen::Index>(rings[r].size());
        for (Eigen::Index i = 0; i < m; ++i, ++k) {
            in.points.row(k) << rings[r][static_cast<std::size_t>(i)][0], rings[r][static_cast<std::size_t>(i)][1];
            in.segments.row(k) << static_cast<int>(k), static_cast<int>(start + (i + 1) % m);
        }
        if (r > 0) {
            double sx = 0, sy = 0;  // a point inside a convex hole: its vertex mean
            for (const auto& p : rings[r]) sx += p[0], sy += p[1];
            in.holes.row(static_cast<Eigen::Index>(r - 1)) << sx / double(m), sy / double(m);
        }
    }
    const auto tri = geom::triangulate(in, "pY");
    if (tri.points.rows() != static_cast<Eigen::Index>(n2)) throw std::runtime_error("extrude: points were added");

    geom::IndexedMesh mesh;
    const auto nl = static_cast<Eigen::Index>(levels.size());
    mesh.V.resize(static_cast<Eigen::Index>(n2) * nl, 3);
    for (Eigen::Index l = 0; l < nl; ++l)
        for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(n2); ++i)
            mesh.V.row(l * static_cast<Eigen::Index>(n2) + i) << in.points(i, 0), in.points(i, 1),
                levels[static_cast<std::size_t>(l)];
    std::vector<std::array<int, 3>> faces;
    const int top = static_cast<int>((nl - 1) * static_cast<Eigen::Index>(n2));
    for (Eigen::Index t = 0; t < tri.triangles.rows(); ++t) {
        const int a = tri.triangles(t, 0), b = tri.triangles(t, 1), c = tri.triangles(t, 2);
        faces.push_back({a, c, b});                    // bottom faces down
        faces.push_back({top + a, top + b, top + c});  // top faces up
    }
    // Walls: outer ring counter-clockwise faces out; hole rings counter-clockwise face into the hole.
    for (Eigen::Index l = 0; l + 1 < nl; ++l) {
        const int lo = static_cast<int>(l * static_cast<Eigen::Index>(n2));
        const int hi = lo + static_cast<int>(n2);
        int start = 0;
        for (std::size_t r = 0; r < rings.size(); ++r) {
            const int m = static_cast<int>(rings[r].size());
            for (int i = 0; i < m; ++i) {
                const int a = start + i, b = start + (i + 1) % m;
                if (r == 0) {
                    faces.push_back({lo + a, lo + b, hi + b});
                    faces.push_back({lo + a, hi + b, hi + a});
                } else {
                    faces.push_back({lo + a, hi + b, lo + b});
                    faces.push_back({lo + a, hi + a, hi + b});
                }
            }
            start += m;
        }
    }
    mesh.F.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f)
        mesh.F.row(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
    return mesh;
}

// Vertical walls standing on an open (x, y) polyline from z0 to z1, with the material on the
// right of the walking direction (the walls face left); the polyline's points are shared by
// the walls on either side of them, every other edge is open.
inline geom::IndexedMesh polyline_walls(const Ring2& line, double z0, double z1) {
    const auto n = static_cast<Eigen::Index>(line.size());
    geom::IndexedMesh mesh;
    mesh.V.resize(2 * n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto& p = line[static_cast<std::size_t>(i)];
        mesh.V.row(i) << p[0], p[1], z0;
        mesh.V.row(n + i) << p[0], p[1], z1;
    }
    mesh.F.resize(2 * (n - 1), 3);
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const int a = static_cast<int>(i), b = a + 1, c = static_cast<int>(n) + b, d = static_cast<int>(n) + a;
        mesh.F.row(2 * i) << a, c, b;
        mesh.F.row(2 * i + 1) << a, d, c;
    }
    return mesh;
}

// Several meshes as one (disjoint bodies).
inline geom::IndexedMesh concat(const std::vector<geom::IndexedMesh>& parts) {
    geom::IndexedMesh out;
    Eigen::Index nv = 0, nf = 0;
    for (const auto& p : parts) nv += p.V.rows(), nf += p.F.rows();
    out.V.resize(nv, 3);
    out.F.resize(nf, 3);
    Eigen::Index v = 0, f = 0;
    for (const auto& p : parts) {
        out.V.middleRows(v, p.V.rows()) = p.V;
        out.F.middleRows(f, p.F.rows()) = p.F.array() + static_cast<int>(v);
        v += p.V.rows();
        f += p.F.rows();
    }
    return out;
}

}  // namespace morcela::test
