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

namespace detail {
// The uncached computation.
geom::GeosGeom compute_region(vtkPolyData* model, int fixed_idx, double plane_value, int u_idx, int v_idx,
                              const std::string& label);
// Sections computed since the process started (cache misses).
std::size_t section_computations();
}  // namespace detail

}  // namespace morcela::lap_joint
