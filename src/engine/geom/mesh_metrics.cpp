/*
 * Measures an indexed triangle mesh and checks how its faces join. Volume and area are sums over
 * faces, while edge_report groups the uses of each edge and classifies the groups. Because faces
 * meet through shared point indices, coincident points with different indices look like open
 * borders; merge_identical_points gives them one index.
 */
#include "geom/mesh_metrics.hpp"

#include "geom/exact_weld.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace morcela::geom {

double signed_volume(const IndexedMesh& mesh) {
    double six_v = 0.0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
        const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
        const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
        // The triple product is six times the signed volume of the tetrahedron from the origin to
        // the face. For (1,0,0), (0,1,0), (0,0,1) it is 1, a volume of 1/6.
        six_v += a.dot(b.cross(c));
    }
    return six_v / 6.0;
}

double surface_area(const IndexedMesh& mesh) {
    double twice = 0.0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
        const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
        const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
        // The cross product's length is twice the triangle's area.
        twice += (b - a).cross(c - a).norm();
    }
    return twice / 2.0;
}

EdgeReport edge_report(const IndexedMesh& mesh) {
    EdgeReport report;
    const Eigen::Index n_faces = mesh.F.rows();
    if (n_faces == 0) return report;
    if (mesh.F.minCoeff() < 0) {
        // A negative index names no point: such faces count as degenerate, the rest as usual.
        IndexedMesh valid;
        valid.V = mesh.V;
        valid.F.resize(n_faces, 3);
        Eigen::Index kept = 0;
        for (Eigen::Index f = 0; f < n_faces; ++f) {
            if (mesh.F.row(f).minCoeff() < 0) ++report.degenerate_faces;
            else valid.F.row(kept++) = mesh.F.row(f);
        }
        valid.F.conservativeResize(kept, 3);
        // No negative index is left in valid, so this recursion goes one level deep; with no face
        // kept it returns an empty report at once.
        EdgeReport rest = edge_report(valid);
        rest.degenerate_faces += report.degenerate_faces;
        return rest;
    }
    // Each edge is filed under its lower end as (higher end, direction): the uses of one edge
    // meet in that end's short list, so no sort of the whole edge list is needed.
    const std::size_t n_points = static_cast<std::size_t>(mesh.F.maxCoeff()) + 1;
    // Counts go one slot above their point, so after the running sum the uses filed under v lie in
    // start[v] up to start[v + 1]. Counts 2, 0, 3 give 0, 2, 2, 5.
    std::vector<std::size_t> start(n_points + 1, 0);
    auto is_degenerate = [&](Eigen::Index f) {
        const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
        return a == b || b == c || a == c;
    };
    for (Eigen::Index f = 0; f < n_faces; ++f) {
        if (is_degenerate(f)) {
            ++report.degenerate_faces;
            continue;
        }
        for (int k = 0; k < 3; ++k)
            ++start[static_cast<std::size_t>(std::min(mesh.F(f, k), mesh.F(f, (k + 1) % 3))) + 1];
    }
    for (std::size_t v = 0; v < n_points; ++v) start[v + 1] += start[v];
    std::vector<std::uint32_t> uses(start[n_points]);  // higher end * 2 + (walked from lower to higher)
    {
        // A separate write cursor per point, since start must keep the list bounds for the pass
        // below.
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (Eigen::Index f = 0; f < n_faces; ++f) {
            if (is_degenerate(f)) continue;
            for (int k = 0; k < 3; ++k) {
                const int p = mesh.F(f, k), q = mesh.F(f, (k + 1) % 3);
                const auto lo = static_cast<std::size_t>(std::min(p, q));
                // Walking 5 to 2 files 10 under point 2, and walking 2 to 5 files 11, so sorting
                // puts both uses side by side. The largest int index still fits after the shift.
                uses[next[lo]++] = (static_cast<std::uint32_t>(std::max(p, q)) << 1) | (p < q ? 1u : 0u);
            }
        }
    }
    for (std::size_t v = 0; v < n_points; ++v) {
        const auto first = uses.begin() + static_cast<std::ptrdiff_t>(start[v]);
        const auto last = uses.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i;
            int forward = 0;
            while (j != last && (*j >> 1) == (*i >> 1)) forward += static_cast<int>(*j++ & 1u);
            const auto count = j - i;
            ++report.edges;
            // With two uses, forward must be 1, one walk each way; 0 or 2 means both faces walk
            // the edge alike. Orientation is not judged for other counts.
            if (count == 1) ++report.boundary;
            else if (count > 2) ++report.non_manifold;
            else if (forward != 1) ++report.misoriented;
            i = j;
        }
    }
    return report;
}

IndexedMesh merge_identical_points(const IndexedMesh& mesh) {
    // Keys of the raw bits, so 0 and -0 stay apart; a point with a NaN coordinate equals
    // nothing, not even itself, and is left out of the weld.
    const Eigen::Index n = mesh.V.rows();
    const auto has_nan = [&](Eigen::Index i) {
        return std::isnan(mesh.V(i, 0)) || std::isnan(mesh.V(i, 1)) || std::isnan(mesh.V(i, 2));
    };
    std::vector<Eigen::Index> items;  // the points welded
    items.reserve(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i)
        if (!has_nan(i)) items.push_back(i);
    std::vector<std::uint32_t> first(items.size());
    const auto key_at = [&](std::size_t j) {
        const Eigen::Index i = items[j];
        return WeldKey<double>{std::bit_cast<std::uint64_t>(mesh.V(i, 0)), std::bit_cast<std::uint64_t>(mesh.V(i, 1)),
                               std::bit_cast<std::uint64_t>(mesh.V(i, 2))};
    };
    first_of_equal_keys<WeldKey<double>>(items.size(), key_at, first.data());
    // Numbered in point order, the first of each coordinates kept.
    std::vector<int> remap(static_cast<std::size_t>(n));
    std::vector<Eigen::Index> kept;
    kept.reserve(static_cast<std::size_t>(n));
    for (std::size_t j = 0, i = 0; i < std::size_t(n); ++i) {
        if (j < items.size() && items[j] == Eigen::Index(i)) {
            const std::uint32_t f = first[j++];
            // j has already advanced, so j - 1 is this point's own place in items. A different f
            // is an earlier equal point, whose remap entry is already set. For points A, B, A,
            // first is 0, 1, 0 and remap becomes 0, 1, 0.
            if (f != j - 1) {
                remap[i] = remap[std::size_t(items[f])];
                continue;
            }
        }
        remap[i] = static_cast<int>(kept.size());
        kept.push_back(Eigen::Index(i));
    }
    IndexedMesh out;
    out.V.resize(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t k = 0; k < kept.size(); ++k) out.V.row(static_cast<Eigen::Index>(k)) = mesh.V.row(kept[k]);
    out.F.resize(mesh.F.rows(), 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) out.F(f, c) = remap[static_cast<std::size_t>(mesh.F(f, c))];
    // No face is removed, even one whose corners have merged, so the per-face arrays still line
    // up.
    out.face_rgb = mesh.face_rgb;
    out.src_tri = mesh.src_tri;
    return out;
}

}  // namespace morcela::geom
