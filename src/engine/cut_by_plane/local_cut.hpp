#pragma once

// One step of the Cut by Plane command: the body cut by the plane inside one cut zone, both
// halves closed on their exact borders and joined by tenons or a lap joint, written into the
// step folder (A1, A2 or A1 with A1.joined, tenons.json).

#include "core/error.hpp"
#include "cut_by_plane/lap_cut.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "geom/geos_context.hpp"
#include "lap_joint/lap_curves.hpp"

#include <vtkPolyData.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

struct LocalCutOptions {
    core::JointMode joint_mode = core::JointMode::FemaleFemale;
    double tenon_size_mm = 10.0;                             // tenon base; its height is half of it
    bool single_tenon = false;
    double clearance_mm = 0.15;
    std::optional<std::filesystem::path> tenon_stl_path;    // none: the default template
    lap_joint::LapParams lap;                                // in lap-joint mode
    std::optional<std::string> mesh_cache_key;
    bool check = true;  // the pieces judged before they are written
};

struct LocalCutResult {
    bool joined = false;
    std::vector<std::filesystem::path> written;  // A1, then A2 when not joined
    std::vector<Vec3> tenon_centers;             // on the chosen plane, world
};

// A zone mask that cannot be built on a body of several bodies would let the unzoned cut
// hand whole bodies to either side and look like a success: it is refused with this error.
class ZoneMaskError : public InputError {
public:
    using InputError::InputError;
};

// The plane leaves one side of the zone empty on this body: there is nothing to cut there.
class ZoneMissError : public InputError {
public:
    using InputError::InputError;
};

// The pieces of a step failed the check, with joints and with flat faces: nothing is written.
class CutCheckError : public InputError {
public:
    using InputError::InputError;
};

// Written beside the pieces when the step has something to tell: "unchecked" (why the pieces
// could not be judged) and "joints" (why the faces were left flat).
inline constexpr const char* CHECK_NOTES = "check.json";

// u = normalise(r x n), v = n x u, r = +Z unless |n.z| > 0.9 (then +X).
std::pair<Vec3, Vec3> build_cut_basis(const Vec3& normal);

// (mask, zone polygon) in plane coordinates from the zone's polyline: the polygon is the
// outer loop with its holes, the mask that polygon grown by one mean edge of its outer loop.
// Both null when the polyline gives no usable polygon.
std::pair<geom::GeosGeom, geom::GeosGeom> build_mask_2d(vtkPolyData* polyline, const PlaneFrame& plane);

// Tenon centres in plane coordinates: along a ring inset by the layout margin, kept strictly
// inside the polygon shrunk by 0.8 x size and, across rings, the least first-to-last distance
// of the layout apart (no two sockets overlap); one at the feasible area's representative point
// when none is kept; none when that area is empty. A single tenon: at the representative point
// of the polygon shrunk by 1.5 x size, else of the feasible area.
std::vector<surfacic::Uv> compute_tenon_centers(const GEOSGeometry* polygon, double tenon_size_mm, bool single_tenon);

// The centres whose sockets lie inside the body's material, the frame mesh (plane z = 0, side
// A above), with a wall beyond their bottom; the others are dropped, a single tenon is moved to
// the nearest position that fits first. Logged.
std::vector<surfacic::Uv> tenons_with_room(vtkPolyData* frame_mesh, const GEOSGeometry* polygon,
                                           std::vector<surfacic::Uv> centers, const TenonSpec& spec,
                                           double plane_a, double plane_b, bool single_tenon);

// How many triangles of the body cross the plane inside the zone's mask (see build_mask_2d):
// the body holds the zone's section when it has some. A Cut All step cuts its zone on the piece
// of the run that holds it, which is not the working body when an earlier step set that part
// of the body aside.
std::size_t zone_crossings(vtkPolyData* body, vtkPolyData* polyline, const Vec3& origin, const Vec3& normal);

// Runs one step: every piece is judged before it is written (see CutCheckError, CHECK_NOTES).
// Geometry errors propagate (the caller reports a failed cut).
LocalCutResult run_local_cut(vtkPolyData* body, vtkPolyData* polyline, const Vec3& origin, const Vec3& normal,
                             const std::filesystem::path& output_dir, const LocalCutOptions& options);

}  // namespace morcela::cut_by_plane
