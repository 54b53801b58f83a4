#include "geom/mesh_metrics.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace morcela::geom {

double signed_volume(const IndexedMesh& mesh) {
    double six_v = 0.0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
        const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
        const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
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
        twice += (b - a).cross(c - a).norm();
    }
    return twice / 2.0;
}

EdgeReport edge_report(const IndexedMesh& mesh) {
    // Each directed edge as (min, max, direction), sorted so that uses of one edge are adjacent.
    struct Use {
        std::uint64_t key;
        bool forward;
        bool operator<(const Use& o) const { return key < o.key || (key == o.key && forward < o.forward); }
    };
    EdgeReport report;
    std::vector<Use> uses;
    uses.reserve(static_cast<std::size_t>(mesh.F.rows()) * 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
        if (a == b || b == c || a == c) {
            ++report.degenerate_faces;
            continue;
        }
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
            const auto lo = static_cast<std::uint32_t>(std::min(p, q));
            const auto hi = static_cast<std::uint32_t>(std::max(p, q));
            uses.push_back({(std::uint64_t(lo) << 32) | hi, p < q});
        }
    }
    std::sort(uses.begin(), uses.end());
    for (std::size_t i = 0; i < uses.size();) {
        std::size_t j = i;
        int forward = 0;
        while (j < uses.size() && uses[j].key == uses[i].key) forward += uses[j++].forward ? 1 : 0;
        const std::size_t count = j - i;
        ++report.edges;
        if (count == 1) ++report.boundary;
        else if (count > 2) ++report.non_manifold;
        else if (forward != 1) ++report.misoriented;
        i = j;
    }
    return report;
}

IndexedMesh merge_identical_points(const IndexedMesh& mesh) {
    struct KeyHash {
        std::size_t operator()(const std::array<double, 3>& p) const {
            std::size_t h = 1469598103934665603ull;
            for (double d : p) {
                std::uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                h = (h ^ bits) * 1099511628211ull;
            }
            return h;
        }
    };
    std::unordered_map<std::array<double, 3>, int, KeyHash> index;
    index.reserve(static_cast<std::size_t>(mesh.V.rows()));
    std::vector<int> remap(static_cast<std::size_t>(mesh.V.rows()));
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) {
        const std::array<double, 3> p{mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2)};
        auto [it, inserted] = index.emplace(p, static_cast<int>(kept.size()));
        if (inserted) kept.push_back(i);
        remap[static_cast<std::size_t>(i)] = it->second;
    }
    IndexedMesh out;
    out.V.resize(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t k = 0; k < kept.size(); ++k) out.V.row(static_cast<Eigen::Index>(k)) = mesh.V.row(kept[k]);
    out.F.resize(mesh.F.rows(), 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) out.F(f, c) = remap[static_cast<std::size_t>(mesh.F(f, c))];
    out.face_rgb = mesh.face_rgb;
    out.src_tri = mesh.src_tri;
    return out;
}

}  // namespace morcela::geom
