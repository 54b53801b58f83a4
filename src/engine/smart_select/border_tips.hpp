#pragma once

// Border tips: the border of a selection made of whole triangles is a staircase, from which
// single triangles can stick out as sharp teeth. The detection colours the border segments of
// every closed loop ("white" start, "green", "red" and "blue" for the two segments of a tooth,
// "magenta" for an open chain) and proposes, for each tooth made of two selected triangles
// around a common fourth vertex, an edge flip that cuts the tooth off. Applying the flips is the
// only operation that changes the engine's mesh; it updates normals, vertex normals and the
// adjacency around the flipped pairs only.

#include "smart_select/selector_caches.hpp"
#include "smart_select/smart_selector.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace morcela::smart_select {

inline constexpr double TIP_ANGLE1_DEG = 135.0;
inline constexpr double TIP_ANGLE2_DEG = 270.0;

struct TipDetection {
    std::optional<std::vector<BorderSegment>> segments;  // absent when there is none
    std::vector<TipFix> fixes;
};

// Walks every closed border loop of the selection: at vertex i, an angle under angle1 followed
// at i + 1 by one over angle2 (both measured on the unselected side of the border) marks a tooth
// at i + 1. Open chains give magenta segments, no fix, and their indices to broken_out.
TipDetection detect_border_tips(const PointArray& pts, const FaceSet& sel, const FaceArray& faces,
                                double angle1_thresh = TIP_ANGLE1_DEG, double angle2_thresh = TIP_ANGLE2_DEG,
                                std::vector<int>* broken_out = nullptr);

// Detects on the engine's selection and stores the segments, the fixes and the open-chain count
// on the engine (_debug_border_segments, _debug_tip_fixes, _debug_broken_borders). Returns 0;
// never changes the selection.
int smooth_border_staircase(SmartSelector& selector);

// Applies the stored fixes (green rows into fi1, orange rows into fi2, fi2 leaves the
// selection), clears them and the segments, and updates the engine around the flipped faces;
// a failed update falls back to a full rebuild. Returns the number applied.
int apply_tip_fixes(SmartSelector& selector);

// Least-squares plane of points: centroid and unit normal ((0, 0, 1) when undefined).
std::pair<Eigen::Vector3d, Eigen::Vector3d> _fit_plane(const PointArray& coords);
// The start segment of a loop: the one most nearly perpendicular to the normal (the longer one
// among scores within 1e-6); 0 when every segment is shorter than 1e-12.
int _find_start_segment_coords(const PointArray& coords, const Eigen::Vector3d& normal);
// The angle at p_curr from p_prev to p_next in 0 .. 360 degrees, turned to 360 minus itself when
// the turn points against the normal; 180 for a segment shorter than 1e-12.
double _interior_angle_deg(const Eigen::Vector3d& p_prev, const Eigen::Vector3d& p_curr, const Eigen::Vector3d& p_next,
                           const Eigen::Vector3d& normal);
// Whether u is immediately followed by v in the cyclic order of tri.
bool _follows(const std::array<VertexId, 3>& tri, VertexId u, VertexId v);
// The green and orange triangles of the flip of T1 (verts1) and T2 (verts2) around the
// quadrilateral A-B-C-D, or nothing when the two faces disagree on their common diagonal.
std::optional<std::pair<std::array<VertexId, 3>, std::array<VertexId, 3>>> _flip_windings(
    const std::array<VertexId, 3>& verts1, const std::array<VertexId, 3>& verts2, VertexId A, VertexId B, VertexId C,
    VertexId D);

}  // namespace morcela::smart_select
