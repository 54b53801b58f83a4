#pragma once

// A closed UV sphere for the selection tests: its surface lies off the walls of its bounding
// box except near the six extreme points, so that unselected patches on it can be pockets.

#include "geom/indexed_mesh.hpp"
#include "geom/point_merge.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace morcela::test {

// rings latitude bands and sectors longitude steps; radius in mm; wound outward.
inline geom::IndexedMesh uv_sphere(int rings, int sectors, double radius) {
    geom::IndexedMesh m;
    m.V.resize(2 + (rings - 1) * sectors, 3);
    m.V.row(0) << 0, 0, radius;
    for (int i = 1; i < rings; ++i) {
        const double theta = M_PI * i / rings;
        for (int j = 0; j < sectors; ++j) {
            const double phi = 2 * M_PI * j / sectors;
            m.V.row(1 + (i - 1) * sectors + j) << radius * std::sin(theta) * std::cos(phi),
                radius * std::sin(theta) * std::sin(phi), radius * std::cos(theta);
        }
    }
    const int south = 1 + (rings - 1) * sectors;
    m.V.row(south) << 0, 0, -radius;
    std::vector<std::array<int, 3>> tris;
    const auto at = [&](int i, int j) { return 1 + (i - 1) * sectors + (j % sectors); };
    for (int j = 0; j < sectors; ++j) tris.push_back({0, at(1, j), at(1, j + 1)});
    for (int i = 1; i < rings - 1; ++i)
        for (int j = 0; j < sectors; ++j) {
            tris.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            tris.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    for (int j = 0; j < sectors; ++j) tris.push_back({south, at(rings - 1, j + 1), at(rings - 1, j)});
    m.F.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t f = 0; f < tris.size(); ++f) m.F.row(Eigen::Index(f)) << tris[f][0], tris[f][1], tris[f][2];
    return m;
}

// The faces of the engine whose centroid direction makes an angle with axis between lo and hi
// degrees (a cap around the axis for lo = 0, a band otherwise).
inline smart_select::FaceSet faces_around(const smart_select::SmartSelector& engine, const Eigen::Vector3d& axis,
                                          double lo_deg, double hi_deg) {
    smart_select::FaceSet out;
    const Eigen::Vector3d a = axis.normalized();
    for (Eigen::Index f = 0; f < engine._centroids.rows(); ++f) {
        const Eigen::Vector3d d = Eigen::Vector3d(engine._centroids.row(f)).normalized();
        const double angle = std::acos(std::clamp(d.dot(a), -1.0, 1.0)) * 180 / M_PI;
        if (angle >= lo_deg && angle < hi_deg) out.insert(smart_select::FaceId(f));
    }
    return out;
}

// The first count faces a breadth-first search from seed reaches.
inline smart_select::FaceSet first_faces(const smart_select::SmartSelector& engine, smart_select::FaceId seed,
                                         std::size_t count) {
    std::vector<smart_select::FaceId> order{seed};
    std::vector<std::uint8_t> seen(engine.face_count(), 0);
    seen[std::size_t(seed)] = 1;
    for (std::size_t i = 0; i < order.size() && order.size() < count; ++i)
        for (smart_select::FaceId g : engine._adj->row(order[i]))
            if (!seen[std::size_t(g)] && order.size() < count) seen[std::size_t(g)] = 1, order.push_back(g);
    return smart_select::FaceSet::from_unsorted(order);
}

// Every engine face but those given.
inline smart_select::FaceSet all_but(const smart_select::SmartSelector& engine, const smart_select::FaceSet& hole) {
    smart_select::FaceSet all;
    std::vector<smart_select::FaceId> ids(engine.face_count());
    for (std::size_t f = 0; f < ids.size(); ++f) ids[f] = smart_select::FaceId(f);
    return smart_select::set_difference(smart_select::FaceSet::from_unsorted(ids), hole);
}

// The engine face whose centroid direction is nearest to dir.
inline smart_select::FaceId face_towards(const smart_select::SmartSelector& engine, const Eigen::Vector3d& dir) {
    smart_select::FaceId best = 0;
    double best_dot = -2;
    for (Eigen::Index f = 0; f < engine._centroids.rows(); ++f) {
        const double d = Eigen::Vector3d(engine._centroids.row(f)).normalized().dot(dir.normalized());
        if (d > best_dot) best_dot = d, best = smart_select::FaceId(f);
    }
    return best;
}

}  // namespace morcela::test
