#pragma once

// The planar curves of a lap joint on one cut face, in the face's (u, v) frame: the lip
// region CM (positive faces) and the groove region CF (negative faces), built from the
// safe region of the whole model's section so that both sides of an interface agree.

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::lap_joint {

// d1, width, height, clearance (mm); a missing key reads as its default.
using LapParams = std::map<std::string, double>;

inline constexpr double DEFAULT_D1_MM = 1.0;
inline constexpr double DEFAULT_WIDTH_MM = 2.0;
inline constexpr double DEFAULT_HEIGHT_MM = 2.0;
inline constexpr double DEFAULT_CLEARANCE_MM = 0.15;

inline constexpr double END_PULLBACK_FACTOR = 1.2;
inline constexpr double EDGE_TOL_MM = 0.001;
inline constexpr double MIN_COMPONENT_AREA_MM2 = 1.0;
inline constexpr double MIN_SEGMENT_LENGTH_WIDTHS = 3.0;
inline constexpr int QUAD_SEGS = 16;
inline constexpr double STRIP_PAD_MM = 1.0;
inline constexpr double PROBE_HALF_WIDTH_MM = 0.1;
inline constexpr double CROSSING_AREA_MM2 = 1e-9;
inline constexpr double GROOVE_OVERFLOW_MM2 = 0.0001;

// The value of key (d1, width, height, clearance), or its default when absent.
double lap_param(const LapParams* params, const std::string& key);

struct LapCurves {
    std::string face_name;
    geom::GeosGeom c1;
    geom::GeosGeom c2;
    geom::GeosGeom band;
    std::vector<geom::GeosGeom> excl;
    std::vector<std::string> edges_touched;
    geom::GeosGeom cm;
    geom::GeosGeom cf;
};

// The curves of one face, or nullopt when nothing can be built. outer_region is the face's
// safe region; cap_region the piece's exact cap (null skips the groove overflow test).
// Reads center, size and lap_rects of the box record. GEOS errors propagate.
std::optional<LapCurves> build_lap_curves(const surfacic::ContourSet& cs, const nlohmann::ordered_json& cube_data,
                                          const LapParams* params, const GEOSGeometry* outer_region,
                                          const GEOSGeometry* cap_region, const std::string& label);

// The exact cap region of the piece on the contour set's face, or null (warning with
// GEOS's reason when it is invalid).
geom::GeosGeom cap_region_from_cs(const surfacic::ContourSet& cs, const std::string& tag);

// The polygons of a region (see geom::polygon_parts).
std::vector<geom::GeosGeom> components(const GEOSGeometry* region);

// Names and strips of the interface-rectangle edges that the region crosses, in the order
// u_min, u_max, v_min, v_max.
std::vector<std::pair<std::string, geom::GeosGeom>> rect_pullback_strips(const GEOSGeometry* region, double umin,
                                                                         double umax, double vmin, double vmax,
                                                                         double depth, const std::string& tag);

// The end strip of one rectangle edge (u_min, u_max, v_min, v_max), depth deep inside it.
geom::GeosGeom edge_strip(const std::string& edge, double umin, double umax, double vmin, double vmax, double depth);

}  // namespace morcela::lap_joint
