/*
 * Joins a cut offset surface to the border of its patch and welds the result into one coloured
 * mesh. stitch_collar pairs the waterline rings in fin with border loops, fills the gap between
 * each accepted pair with a strip of triangles, closes small leftover loops with a fan, and
 * reports what it could not join as orphans. sew_cap then takes such a strip together with the
 * kept part of the cut surface. The strip carries coordinates rather than indices, so the two
 * parts become connected only through the welding there.
 */
#include "offset/collar.hpp"

#include "offset/engine.hpp"

#include "core/log.hpp"
#include "core/statistics.hpp"
#include "geom/kdtree.hpp"
#include "geom/polydata.hpp"

#include <Eigen/Geometry>

#include <vtkCleanPolyData.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>

namespace morcela::offset {

using Eigen::Vector3d;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.offset.collar"); }

Vector3d row(const Eigen::MatrixX3d& m, Eigen::Index i) { return m.row(i).transpose(); }

}  // namespace

// Each border loop accepts at most one ring. Rings choose their loop by median distance, and a
// ring whose choice is already taken becomes an orphan instead of trying the next nearest.
Collar stitch_collar(const Eigen::MatrixX3d& PV, const Eigen::MatrixX3i& PF, const Eigen::MatrixX3d& fn,
                     const BorderLoops& bl, const Chained& fin, double R) {
    Collar result;
    std::vector<Tri3>& collar = result.strip;
    std::vector<CollarOrphan>& orphans = result.orphans;
    std::vector<Eigen::MatrixX3d> border_pts(bl.loops.size());
    std::vector<std::unique_ptr<geom::KdTree>> border_trees(bl.loops.size());
    for (std::size_t b = 0; b < bl.loops.size(); ++b) {
        border_pts[b].resize(Eigen::Index(bl.loops[b].points.size()), 3);
        for (std::size_t i = 0; i < bl.loops[b].points.size(); ++i)
            border_pts[b].row(Eigen::Index(i)) = PV.row(bl.loops[b].points[i]);
        border_trees[b] = std::make_unique<geom::KdTree>(border_pts[b]);
    }
    // Rings with the most points choose first, so a small fragment cannot claim a loop ahead of
    // the main ring; the stable sort keeps equal sizes in their given order.
    std::vector<std::size_t> order(fin.loops.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fin.loops[a].keys.size() > fin.loops[b].keys.size(); });
    std::vector<char> stitched(bl.loops.size(), 0);
    for (const std::size_t li : order) {
        const ChainLoop& loop = fin.loops[li];
        V3s T;
        for (const EdgeKey& k : loop.keys) T.push_back(fin.cut.at(k));
        Vector3d centre = Vector3d::Zero();
        for (const auto& p : T) centre += p;
        centre /= double(T.size());
        // Thins long rings for the distance test: 1000 points are read in steps of 5, giving 200
        // samples, while 399 points are all read.
        const std::size_t step = std::max<std::size_t>(1, T.size() / 200);
        std::size_t best = 0;
        double best_med = std::numeric_limits<double>::infinity();
        for (std::size_t b = 0; b < bl.loops.size(); ++b) {
            std::vector<double> d;
            for (std::size_t i = 0; i < T.size(); i += step) d.push_back(border_trees[b]->nearest(T[i]).distance);
            // The median lets a ring match its loop even if a minority of its points stray far
            // from it.
            const double m = core::median(d);
            if (m < best_med) {
                best_med = m;
                best = b;
            }
        }
        if (stitched[best]) {
            logger().warning("excess waterline ring of ", T.size(), " points near ", centre.transpose());
            orphans.push_back({T.size(), centre});
            continue;
        }
        // Set before the checks below, so a loop refused there is neither offered to a later ring
        // nor closed by the fan at the end.
        stitched[best] = 1;
        const BorderLoop& border = bl.loops[best];
        const geom::KdTree tt(to_matrix(T));
        std::size_t far = 0;
        Vector3d far_sum = Vector3d::Zero();
        // The pairing measured from ring to border; this measures from border to ring, which
        // reveals a ring that runs along only part of its loop.
        for (std::size_t i = 0; i < border.points.size(); ++i)
            if (tt.nearest(row(PV, border.points[i])).distance > COLLAR_FAR_RATIO * R) {
                ++far;
                far_sum += row(PV, border.points[i]);
            }
        if (double(far) > COLLAR_FAR_FRAC * double(border.points.size())) {
            logger().warning("border loop ", best, ": ", far, " point(s) far from its waterline; refused");
            orphans.push_back({far, far_sum / double(far)});
            continue;
        }
        V3s B;
        for (const int p : border.points) B.push_back(row(PV, p));
        // Joined end to start only when both sides are closed.
        std::vector<Tri3> strip = _zipper(B, T, border.closed && loop.closed);
        if (strip.empty()) continue;
        if (border.points.size() >= 2) {
            // The winding is judged on the first triangle and applied to the whole strip, so it
            // relies on _zipper turning its triangles the same way throughout.
            const auto it = bl.edge_face.find(key_of(border.points[0], border.points[1]));
            if (it != bl.edge_face.end()) {
                const int f = it->second;
                const Vector3d p0 = B[0], p1 = B[1];
                Vector3d out = (p1 - p0).cross(Vector3d(fn.row(f).transpose()));
                // Starts at a valid corner, then becomes the corner of the face that is not on the
                // border edge.
                int third = PF(f, 0);
                for (int c = 0; c < 3; ++c)
                    if (PF(f, c) != border.points[0] && PF(f, c) != border.points[1]) third = PF(f, c);
                // The sign of the cross product depends on the walking direction; the third corner
                // lies on the patch side, so pointing towards it means out must be flipped.
                if (out.dot(row(PV, third) - 0.5 * (p0 + p1)) > 0) out = -out;
                const Tri3& t0 = strip.front();
                // The strip has to face away from the patch; swapping two corners reverses a
                // triangle's normal.
                if ((t0[1] - t0[0]).cross(t0[2] - t0[0]).dot(out) < 0)
                    for (Tri3& t : strip) std::swap(t[1], t[2]);
            }
        }
        collar.insert(collar.end(), strip.begin(), strip.end());
    }
    // Second pass, over the loops that no ring chose.
    for (std::size_t b = 0; b < bl.loops.size(); ++b) {
        if (stitched[b]) continue;
        const BorderLoop& border = bl.loops[b];
        const std::size_t n = border.points.size();
        Vector3d centre = Vector3d::Zero();
        double perim = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            centre += row(PV, border.points[i]);
            perim += (row(PV, border.points[(i + 1) % n]) - row(PV, border.points[i])).norm();
        }
        centre /= double(std::max<std::size_t>(1, n));
        // The limit is the circumference of a circle of radius R. With R = 2 that is about 12.57,
        // so a closed loop of length 12 is fanned to its centre and one of length 13 is reported
        // as an orphan.
        if (border.closed && n >= 2 && perim < 2 * M_PI * R) {
            // Two faces sharing an edge with matching winding run through it in opposite
            // directions. If the patch face goes from the first point to the second, the fan must
            // go back.
            bool swap = false;
            const auto it = bl.edge_face.find(key_of(border.points[0], border.points[1]));
            if (it != bl.edge_face.end())
                for (int c = 0; c < 3; ++c)
                    if (PF(it->second, c) == border.points[0] && PF(it->second, (c + 1) % 3) == border.points[1])
                        swap = true;
            for (std::size_t i = 0; i < n; ++i) {
                Tri3 t{row(PV, border.points[i]), row(PV, border.points[(i + 1) % n]), centre};
                if (swap) std::swap(t[0], t[1]);
                collar.push_back(t);
            }
        } else {
            logger().warning("border loop ", b, " of ", n, " points left open (no waterline of its own)");
            orphans.push_back({n, centre});
        }
    }
    // Largest first, with ties in the order they were found.
    std::stable_sort(orphans.begin(), orphans.end(),
                     [](const CollarOrphan& a, const CollarOrphan& b) { return a.count > b.count; });
    return result;
}

// Gathers the whole triangles, the remainders of the cut ones and the collar as loose corners,
// welds them by rounded position, and passes the result through a cleaning filter. GREEN marks the
// offset surface and ROSE the collar.
geom::IndexedMesh sew_cap(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const Chained& fin,
                          const std::vector<char>& kept, const std::vector<Tri3>& collar) {
    struct KeyHash {
        std::size_t operator()(const std::array<long long, 3>& k) const noexcept {
            // Collisions only cost time, since the map still compares the full keys.
            return std::hash<long long>()(k[0] * 73856093LL ^ k[1] * 19349663LL ^ k[2] * 83492791LL);
        }
    };
    std::unordered_map<std::array<long long, 3>, int, KeyHash> weld;
    std::vector<Vector3d> pts;
    std::vector<std::array<int, 3>> faces;
    std::vector<geom::Rgb> colours;
    std::size_t dropped = 0;
    // Index of the point at p on a grid of 0.0001, created on first use. The first point to reach
    // a grid position gives its exact coordinates; later ones adopt them.
    auto wvid = [&](const Vector3d& p) {
        const std::array<long long, 3> key{std::llround(p[0] * 1e4), std::llround(p[1] * 1e4), std::llround(p[2] * 1e4)};
        const auto [it, fresh] = weld.emplace(key, int(pts.size()));
        if (fresh) pts.push_back(p);
        return it->second;
    };
    auto addf = [&](const Vector3d& a, const Vector3d& b, const Vector3d& c, const geom::Rgb& col) {
        const int i = wvid(a), j = wvid(b), l = wvid(c);
        // Corners welded together leave no area. Returning before both pushes keeps faces and
        // colours the same length, as face_rgb needs one entry per face.
        if (i == j || j == l || i == l) {
            ++dropped;
            return;
        }
        faces.push_back({i, j, l});
        colours.push_back(col);
    };
    for (const int t : fin.full) addf(row(V, F(t, 0)), row(V, F(t, 1)), row(V, F(t, 2)), GREEN);
    for (const Mixed& m : fin.mixed) {
        const Vector3d pa = fin.cut.at(m.kwa), pb = fin.cut.at(m.kwb);
        // With m.w kept, one triangle is left; otherwise the remainder is the four-sided pa, m.a,
        // m.b, pb, split along the line from pa to m.b.
        if (kept[std::size_t(m.w)]) {
            addf(row(V, m.w), pa, pb, GREEN);
        } else {
            addf(pa, row(V, m.a), row(V, m.b), GREEN);
            addf(pa, row(V, m.b), pb, GREEN);
        }
    }
    for (const Tri3& t : collar) addf(t[0], t[1], t[2], ROSE);
    if (dropped) logger().debug(dropped, " triangle(s) collapsed by welding dropped");

    geom::IndexedMesh raw;
    raw.V.resize(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) raw.V.row(Eigen::Index(i)) = pts[i].transpose();
    raw.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i)
        raw.F.row(Eigen::Index(i)) << faces[i][0], faces[i][1], faces[i][2];
    raw.face_rgb = std::move(colours);
    auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
    clean->SetInputData(geom::to_polydata(raw));
    clean->PointMergingOn();
    // Without this the filter would use its relative tolerance, a fraction of the bounding box.
    // The merge also catches what rounding separates: 1.00004 and 1.00006 get the keys 10000 and
    // 10001 although they are only 0.00002 apart.
    clean->ToleranceIsAbsoluteOn();
    clean->SetAbsoluteTolerance(0.0001);
    clean->Update();
    return geom::from_polydata(clean->GetOutput());
}

}  // namespace morcela::offset
