#pragma once

// The filled section of the whole model by an axis plane, cached per plane position.

#include "geom/geos_context.hpp"

#include <vtkPolyData.h>

#include <cstddef>
#include <string>

namespace morcela::lap_joint {

// Smallest section loop kept (mm²).
inline constexpr double MIN_LOOP_AREA_MM2 = 0.001;
// An unclosed section chain whose ends are further apart than this is counted as open (mm).
inline constexpr double GAP_WARN_MM = 0.1;

// The section of the model by the plane {x[fixed_idx] = plane_value} in (u, v), every
// cavity filled (the union of its loops), or null when the plane misses the model.
// Thread-safe; cached per (axis, plane value, u, v) for one model at a time, so that the
// answer never depends on which caller asked first. label only tags log lines.
geom::GeosGeom outer_section_region(vtkPolyData* model, int fixed_idx, double plane_value, int u_idx, int v_idx,
                                    const std::string& label = "");

// Width given to a face seen edge-on in a slab's shadow (mm).
inline constexpr double EDGE_ON_SHADOW_MM = 1e-3;

// Where the model has material all the way from the plane {x[fixed_idx] = plane_value} to depth
// beyond it (depth > 0) or -depth before it (depth < 0), in (u, v): the sections at both levels
// intersected, less the shadow of every face between them that reaches more than inset inside
// that intersection (a fold of the surface or a cavity near the plane; a face seen edge-on
// counts EDGE_ON_SHADOW_MM wide). Only points more than inset inside are sure to be material all
// the way. Null when none is left. Thread-safe, cached like the sections.
geom::GeosGeom solid_region(vtkPolyData* model, int fixed_idx, double plane_value, double depth, double inset,
                            int u_idx, int v_idx, const std::string& label = "");

namespace detail {
// The uncached computation.
geom::GeosGeom compute_region(vtkPolyData* model, int fixed_idx, double plane_value, int u_idx, int v_idx,
                              const std::string& label);
// The shadow in (u, v) of the model's faces strictly between z0 and z1 whose shadow meets within.
geom::GeosGeom compute_shadow(vtkPolyData* model, int fixed_idx, double z0, double z1, int u_idx, int v_idx,
                              const GEOSGeometry* within);
// Sections computed since the process started (cache misses).
std::size_t section_computations();
}  // namespace detail

}  // namespace morcela::lap_joint
