#pragma once

// The faces that boxes of a sweep share (interfaces), the body's section in each interface
// plane cut to the shared rectangle (the joint zones of both boxes), and the shared
// rectangles themselves for the lap joint. Computed when a Split starts, kept in the sweep.

#include "optimizesplit/box_sweep.hpp"

#include <array>
#include <functional>
#include <vector>

namespace morcela::optimizesplit {

inline constexpr double POS_TOL_MM = 0.001;     // matching of plane positions
inline constexpr double MIN_ZONE_AREA = 1e-6;   // mm², smallest polygon kept

struct Interface {
    int orient = 0;                      // axis normal to the shared face
    double pos = 0.0;                    // its coordinate on that axis
    std::array<int, 2> rect_dims{};      // axes of rect (first, second)
    Rect rect{};                         // first low, first high, second low, second high
    std::array<BoxKey, 2> boxes{};       // lower box (positive face), upper box (negative face)
};

// Every face shared by two boxes: neighbouring cells of one slab, then overlapping cells of
// consecutive touching slabs (ordered by lo).
std::vector<Interface> build_interfaces(const Sweep& sweep);

using Segment2 = std::array<std::array<double, 2>, 2>;
using Ring2 = std::vector<std::array<double, 2>>;

// Closed rings of segments chained by end points rounded to 6 decimals (the ring points are
// the rounded points, without the closing repeat); open chains are dropped.
std::vector<Ring2> chain_rings_2d(const std::vector<Segment2>& segments);

// Joint zones of a section: rings nested by depth (even: outer boundary, odd: hole of the
// smallest outer boundary around it), repaired, united, cut to rect (u low, u high, v low,
// v high). Empty when the rings give no region or it misses the rectangle.
std::vector<planning::JointZone> zones_in_rect(const std::vector<Ring2>& rings, const Rect& rect);

// Fills the sweep's zones and lap rectangles once (nothing when they are ready); progress runs
// after the cuts and at the end. False without slab.
bool compute_split_zones(const BodyArrays& arrays, Sweep& sweep, const std::function<void()>& progress = {});

}  // namespace morcela::optimizesplit
