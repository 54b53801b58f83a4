#pragma once

// Rings of (u, v) points as the GEOS helpers take them, and back; a point inside a polygon.

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <vector>

namespace morcela::surfacic {

inline geom::Ring to_ring(const std::vector<Uv>& points) {
    geom::Ring ring(static_cast<Eigen::Index>(points.size()), 2);
    for (std::size_t i = 0; i < points.size(); ++i)
        ring.row(static_cast<Eigen::Index>(i)) << points[i][0], points[i][1];
    return ring;
}

inline std::vector<Uv> from_ring(const geom::Ring& ring) {
    std::vector<Uv> points(static_cast<std::size_t>(ring.rows()));
    for (Eigen::Index i = 0; i < ring.rows(); ++i) points[static_cast<std::size_t>(i)] = {ring(i, 0), ring(i, 1)};
    return points;
}

// A point inside the polygon g.
inline geom::GeosGeom point_on_surface(const GEOSGeometry* g) {
    return geom::geos_checked(GEOSPointOnSurface_r(geom::geos_context(), g), "point on surface");
}

}  // namespace morcela::surfacic
