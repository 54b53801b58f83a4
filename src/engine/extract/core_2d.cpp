/*
 * Cleans, closes, measures and tests 2D loops held one point per row. The functions share no state
 * and don't call each other. The area and inside tests take a loop with or without its closing
 * point.
 */
#include "extract/core_2d.hpp"

#include "geom/geos_context.hpp"

#include <exception>

namespace morcela::extract {

Polyline2 _dedupe_consecutive(const Polyline2& poly, double eps) {
    if (poly.rows() == 0) return poly;
    Polyline2 out(poly.rows(), 2);
    Eigen::Index n = 0;
    out.row(n++) = poly.row(0);
    // Compares with the last kept point, so short steps add up: with eps 1, x = 0, 0.6, 1.2 keeps
    // 0 and 1.2.
    for (Eigen::Index i = 1; i < poly.rows(); ++i)
        if ((poly.row(i) - out.row(n - 1)).norm() > eps) out.row(n++) = poly.row(i);
    out.conservativeResize(n, 2);
    return out;
}

Polyline2 _ensure_closed_polyline(const Polyline2& poly, double eps) {
    if (poly.rows() < 2 || (poly.row(poly.rows() - 1) - poly.row(0)).norm() <= eps) return poly;
    Polyline2 out(poly.rows() + 1, 2);
    out.topRows(poly.rows()) = poly;
    out.row(poly.rows()) = poly.row(0);
    return out;
}

bool _point_in_poly_2d(const Eigen::Vector2d& pt, const Polyline2& poly) {
    Eigen::Index n = poly.rows();
    // Drops the closing repeat, so the minimum of three counts corners.
    if (n >= 2 && (poly.row(n - 1) - poly.row(0)).norm() <= 1e-12) --n;
    if (n < 3) return false;
    bool inside = false;
    const double x = pt.x(), y = pt.y();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double x1 = poly(i, 0), y1 = poly(i, 1);
        const double x2 = poly((i + 1) % n, 0), y2 = poly((i + 1) % n, 1);
        // The half-open test counts a vertex between a rising and a falling edge consistently and
        // skips horizontal edges, which keeps the divisor nonzero.
        if ((y1 > y) != (y2 > y)) {
            const double cross_x = (x2 - x1) * (y - y1) / (y2 - y1 + 1e-30) + x1;
            if (x < cross_x) inside = !inside;
        }
    }
    return inside;
}

// Shoelace sum, positive when counter-clockwise; a repeated closing point adds zero.
double _poly_area_2d(const Polyline2& poly) {
    const Eigen::Index n = poly.rows();
    double twice = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index j = (i + 1) % n;
        twice += poly(i, 0) * poly(j, 1) - poly(j, 0) * poly(i, 1);
    }
    return 0.5 * twice;
}

bool _polygon_2d_is_valid(const Polyline2& poly) {
    try {
        // Rejects NaN and infinity before GEOS sees them.
        if (poly.rows() < 3 || !poly.allFinite()) return false;
        const geom::GeosGeom g = geom::make_polygon(poly);
        return g && geom::is_valid(g.get()) && geom::area(g.get()) > 0.0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace morcela::extract
