/*
 * Measures how far the border loops of a selection rise out of their own median planes. Each loop
 * is projected on its plane's axes, its extents become height-to-size ratios, and the largest
 * ratio over the loops is kept as the worst. The diameter is searched among convex hull vertices
 * first, which spares comparing every pair of points on long loops.
 */
#include "extract/extract_autofill.hpp"

#include "core/log.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smooth_border_guide.hpp"

#include <algorithm>
#include <numeric>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_autofill"); }

// Twice the signed area of triangle o, a, b: positive for a left turn, zero for collinear points.
// (0,0), (1,0), (0,1) gives 1.
double cross2(const Eigen::Vector2d& o, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
    return (a - o).x() * (b - o).y() - (a - o).y() * (b - o).x();
}

// Indices of the convex hull's vertices (monotone chain); fewer than 3 when it is degenerate.
std::vector<int> hull_2d(const std::vector<Eigen::Vector2d>& p) {
    std::vector<int> idx(p.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int a, int b) {
        return p[std::size_t(a)].x() < p[std::size_t(b)].x() ||
               (p[std::size_t(a)].x() == p[std::size_t(b)].x() && p[std::size_t(a)].y() < p[std::size_t(b)].y());
    });
    if (idx.size() < 3) return idx;
    std::vector<int> h(2 * idx.size());
    std::size_t k = 0;
    // Lower chain, left to right. Popping on <= 0 also drops collinear and repeated points, so
    // only true corners stay.
    for (std::size_t i = 0; i < idx.size(); ++i) {
        while (k >= 2 && cross2(p[std::size_t(h[k - 2])], p[std::size_t(h[k - 1])], p[std::size_t(idx[i])]) <= 0) --k;
        h[k++] = idx[i];
    }
    // Upper chain, right to left. The bound t keeps the pops from eating into the finished lower
    // chain.
    for (std::size_t i = idx.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross2(p[std::size_t(h[k - 2])], p[std::size_t(h[k - 1])], p[std::size_t(idx[i - 1])]) <= 0) --k;
        h[k++] = idx[i - 1];
    }
    // The upper chain ends on the starting point again, so the last entry goes. For (0,0), (1,0),
    // (2,0) two indices remain, which callers take as no hull.
    h.resize(k - 1);
    return h;
}

}  // namespace

double _loop_diameter(const Eigen::MatrixX3d& pts, const Eigen::Vector3d& u, const Eigen::Vector3d& v,
                      const Eigen::Vector3d& c) {
    const Eigen::Index n = pts.rows();
    if (n < 2) return 0.0;
    std::vector<Eigen::Vector2d> p2(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d d = pts.row(i).transpose() - c;
        p2[std::size_t(i)] = {d.dot(u), d.dot(v)};
    }
    std::vector<int> use = hull_2d(p2);
    // Collinear or very few points have no hull, so all points are compared instead.
    if (use.size() < 3) {
        use.resize(std::size_t(n));
        std::iota(use.begin(), use.end(), 0);
    }
    double best = 0.0;
    for (std::size_t i = 0; i < use.size(); ++i)
        for (std::size_t j = i + 1; j < use.size(); ++j)
            best = std::max(best, (pts.row(use[i]) - pts.row(use[j])).norm());
    return best;
}

BorderComplexity measure_border_complexity(const geom::IndexedMesh& sel) {
    BorderComplexity out;
    const auto loops = smart_select::detect_boundary_loops(sel.V, sel.F);
    for (const auto& loop : loops) {
        const Eigen::MatrixX3d P = loop.points;
        // Skipped loops leave no entry, so an index into out.loops need not match the index in the
        // detection's list.
        if (P.rows() < 3) continue;
        const smart_select::MedianPlane plane = smart_select::_plane_median_and_normal(P);
        const Eigen::RowVector3d c = plane.centre.transpose();
        const Eigen::MatrixX3d Q = P.rowwise() - c;
        const Eigen::Vector3d &u = plane.axis_u, &v = plane.axis_v, &n = plane.normal;
        const Eigen::VectorXd du = Q * u, dv = Q * v, dn = Q * n;
        LoopComplexity r;
        r.max_dev = dn.cwiseAbs().maxCoeff();
        r.obb_L = du.maxCoeff() - du.minCoeff();
        r.obb_W = dv.maxCoeff() - dv.minCoeff();
        r.obb_H = dn.maxCoeff() - dn.minCoeff();
        r.width = std::min(r.obb_L, r.obb_W);
        r.h_w = r.obb_W > 1e-9 ? r.obb_H / r.obb_W : 0.0;
        r.h_l = r.obb_L > 1e-9 ? r.obb_H / r.obb_L : 0.0;
        r.depth_w = r.obb_W > 1e-9 ? r.max_dev / r.obb_W : 0.0;
        // With L = 20, W = 10 and heights from -1 to 3: H = 4 and max_dev = 3, so h_w = 0.4, h_l =
        // 0.2, depth_w = 0.3 and the ratio is 0.4. An extent of 1e-9 or less gives 0 instead of a
        // division by almost zero.
        r.ratio = std::max({r.h_w, r.h_l, r.depth_w});
        r.diameter = _loop_diameter(P, u, v, c.transpose());
        r.n_pts = std::size_t(P.rows());
        r.area = loop.area;
        logger().info("loop of ", r.n_pts, " points: L=", r.obb_L, " W=", r.obb_W, " H=", r.obb_H, " ratio=", r.ratio);
        out.worst_ratio = std::max(out.worst_ratio, r.ratio);
        out.loops.push_back(r);
    }
    logger().info("worst ratio ", out.worst_ratio, " (offset from ", RATIO_OFFSET_MIN, ", patch from ", RATIO_PATCH_MIN, ")");
    return out;
}

}  // namespace morcela::extract
