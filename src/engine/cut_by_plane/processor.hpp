#pragma once

// Cut zones of a plane through a body (one outer section loop with its holes each), planar
// loop helpers, the tenon layout along a ring and the tenons.json file of a cut step.

#include "cut_by_plane/lap_cut.hpp"
#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace morcela::cut_by_plane {

// Growth of a zone's surface beyond its outer loop (mm).
inline constexpr double OFFSET_DIST = 5.0;
// Tenon size at which the three layout distances below hold (mm).
inline constexpr double TENON_REFERENCE_SIZE_MM = 10.0;
inline constexpr double MARGIN_CUT_BY_PLANE = 20.0;
inline constexpr double SPACING_FACTOR_CUT_BY_PLANE = 50.0;
inline constexpr double MIN_TENON_DISTANCE = 30.0;
// Section chains whose ends are further apart are no zone; nearer than the second they stay as they are (mm).
inline constexpr double ZONE_MAX_GAP_MM = 30.0;
inline constexpr double ZONE_CLOSED_GAP_MM = 0.1;
// Round joins of the zone offsets: segments per quarter circle.
inline constexpr int OFFSET_QUAD_SEGS = 16;

using Uv = surfacic::Uv;
// A ring of (s, t) points; a closed loop repeats its first point at the end.
using Loop2 = std::vector<Uv>;

// (margin, spacing, least first-to-last distance) for a tenon size: the reference distances
// times size / 10; a size that is not a number above 0 counts as 10.
std::array<double, 3> tenon_layout_distances(double tenon_size_mm);

// (n, u, v) with u = normalise(a x n), a = X unless |n.x| >= 0.9 (then Y), v = n x u.
std::array<Vec3, 3> build_plane_basis(const Vec3& normal);

// The loop grown (positive) or shrunk (negative) with round joins; of several parts the
// largest; its exterior ring, closed, and its area. None under 4 points, for an empty result
// or on failure.
std::optional<std::pair<Loop2, double>> offset_polygon_2d(const Loop2& pts, double offset);

// Points every spacing along the closed ring from its first point; the last is dropped when
// nearer than min_dist to the first (with two points or more). None under 4 points.
std::vector<Uv> sample_points_along_closed_polyline(const Loop2& pts, double spacing, double min_dist);

// Material loops (even depth of inclusion) each with the loops directly inside it as holes.
std::vector<std::pair<int, std::vector<int>>> group_loops_by_inclusion(const std::vector<Loop2>& loops);

// One zone of a plane through a body.
struct CutZone {
    vtkSmartPointer<vtkPolyData> surface;   // the outer loop grown by OFFSET_DIST, triangulated
    vtkSmartPointer<vtkPolyData> polyline;  // one closed polyline per loop, outer first
    bool gap_closed = false;                // the outer loop's ends were joined over more than 0.1 mm
};
std::vector<CutZone> generate_separate_cut_planes(vtkPolyData* body, const Vec3& origin, const Vec3& normal);

// One closed polyline per loop of at least 3 distinct points, mapped to 3D; null when none.
vtkSmartPointer<vtkPolyData> polyline_from_loops(const std::vector<Loop2>& loops, const Vec3& origin, const Vec3& u,
                                                 const Vec3& v);

// The polydata as a binary STL, whatever the path's extension (through a temporary file).
void write_polydata(vtkPolyData* polydata, const std::filesystem::path& path);

// tenons.json: {"tenons": [{"center": [x, y, z]}, ...]}; false (logged) on failure.
bool save_tenons_json(const std::vector<Vec3>& centers, const std::filesystem::path& path);

}  // namespace morcela::cut_by_plane
