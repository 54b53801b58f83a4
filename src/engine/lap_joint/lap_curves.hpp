#pragma once

// The planar curves of a lap joint on one cut face, in the face's (u, v) frame: the lip
// region CM (positive faces) and the groove region CF (negative faces), built from the
// safe region of the whole model's section so that both sides of an interface agree.

#include "core/lap_params.hpp"
#include "geom/geos_context.hpp"
#include "planning/cubes.hpp"
#include "surfacic/contour_set.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace morcela::lap_joint {

inline constexpr double DEFAULT_D1_MM = core::DEFAULT_LAP_D1_MM;
inline constexpr double DEFAULT_WIDTH_MM = core::DEFAULT_LAP_WIDTH_MM;
inline constexpr double DEFAULT_HEIGHT_MM = core::DEFAULT_LAP_HEIGHT_MM;
inline constexpr double DEFAULT_CLEARANCE_MM = core::DEFAULT_LAP_CLEARANCE_MM;

using core::LapParams;

// The parameters from their named form (d1, width, height, clearance), as projects and settings
// store them: a missing, unknown or non-finite entry leaves its default.
template <typename NamedValues>
LapParams lap_params_from(const NamedValues& values) {
    LapParams p;
    for (const auto& [key, value] : values) {
        if (!std::isfinite(static_cast<double>(value))) continue;
        if (key == "d1") p.d1_mm = value;
        else if (key == "width") p.width_mm = value;
        else if (key == "height") p.height_mm = value;
        else if (key == "clearance") p.clearance_mm = value;
    }
    return p;
}

// A side of an interface rectangle.
enum class RectEdge { UMin, UMax, VMin, VMax };
inline constexpr std::array<RectEdge, 4> RECT_EDGES = {RectEdge::UMin, RectEdge::UMax, RectEdge::VMin, RectEdge::VMax};
// "u_min", "u_max", "v_min", "v_max".
std::string_view rect_edge_name(RectEdge edge);

inline constexpr double END_PULLBACK_FACTOR = 1.2;
// Material kept between the grooves of two faces that meet at a box edge (mm).
inline constexpr double GROOVE_WALL_MM = 0.5;
inline constexpr double EDGE_TOL_MM = 0.001;
inline constexpr double MIN_COMPONENT_AREA_MM2 = 1.0;
inline constexpr double MIN_SEGMENT_LENGTH_WIDTHS = 3.0;
inline constexpr int QUAD_SEGS = 16;
inline constexpr double STRIP_PAD_MM = 1.0;
inline constexpr double PROBE_HALF_WIDTH_MM = 0.1;
inline constexpr double CROSSING_AREA_MM2 = 1e-9;
inline constexpr double GROOVE_OVERFLOW_MM2 = 0.0001;

struct LapCurves {
    planning::BoxFace face = planning::BoxFace::PositiveX;
    geom::GeosGeom c1;
    geom::GeosGeom c2;
    geom::GeosGeom band;
    std::vector<geom::GeosGeom> excl;
    std::vector<std::string> edges_touched;
    geom::GeosGeom cm;
    geom::GeosGeom cf;
};

// The curves of one face, or nullopt when nothing can be built. outer_region is the face's
// safe region; cap_region the piece's exact cap (null skips the groove overflow test); no lip
// goes in keep_out (null for none). Reads center, size and lap_rects of the box. GEOS errors
// propagate.
std::optional<LapCurves> build_lap_curves(const surfacic::ContourSet& cs, const planning::CubeSpec& box,
                                          const LapParams& params, const GEOSGeometry* outer_region,
                                          const GEOSGeometry* cap_region, const std::string& label,
                                          const GEOSGeometry* keep_out = nullptr);

// The exact cap region of the piece on the contour set's face, or null (warning with
// GEOS's reason when it is invalid).
geom::GeosGeom cap_region_from_cs(const surfacic::ContourSet& cs, const std::string& tag);

// The polygons of a region (see geom::polygon_parts).
std::vector<geom::GeosGeom> components(const GEOSGeometry* region);

// The interface-rectangle edges that the region crosses and their strips, in RECT_EDGES order.
std::vector<std::pair<RectEdge, geom::GeosGeom>> rect_pullback_strips(const GEOSGeometry* region, double umin,
                                                                      double umax, double vmin, double vmax,
                                                                      double depth, const std::string& tag);

// The end strip of one rectangle edge, depth deep inside it.
geom::GeosGeom edge_strip(RectEdge edge, double umin, double umax, double vmin, double vmax, double depth);

}  // namespace morcela::lap_joint
