#pragma once

// The plane cut: one prepared mesh cut by one plane inside one cut zone. Crossing triangles
// inside the zone are cut exactly (the Split's box clip in the plane's frame); every other
// triangle goes whole to the side of its connected region. A region reached from both sides
// means the two sides stay joined elsewhere: that case is cut again with a thin slit.

#include "core/cancelled.hpp"
#include "cut_by_plane/lap_cut.hpp"
#include "geom/geos_context.hpp"
#include "geom/indexed_mesh.hpp"
#include "surfacic/caps.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

// Half the width of the slit of a joined cut (mm): the two faces lie this far on either side.
inline constexpr double JOINED_HALF_GAP_MM = 0.025;
// The marker written beside the single piece of a joined cut.
inline constexpr const char* JOINED_MARKER = "A1.joined";
// A vertex closer than this to the plane lies on it, for the exact cap contour (mm).
inline constexpr double CAP_PLANE_TOL_MM = 0.001;

// Whether the polydata carries an "RGB" array on its points or its cells.
bool has_colour(vtkPolyData* polydata);

// The body as a cut works on it: triangles only, bit-identical points welded, cell data kept
// (a cell "RGB" from the point colours when it has none). With a key, a call with the key of
// the cached mesh returns that very mesh, and a new result replaces the cache. The input is
// never modified; the result is shared and read-only. Null for a body without triangles.
vtkSmartPointer<vtkPolyData> prepare_mesh(vtkPolyData* body, const std::optional<std::string>& cache_key = std::nullopt);
void clear_prepared_mesh_cache();

struct PlaneCutResult {
    vtkSmartPointer<vtkPolyData> a;   // side the normal points to (absent when empty)
    vtkSmartPointer<vtkPolyData> b;   // the other side
    vtkSmartPointer<vtkPolyData> ab;  // with a half gap: the one piece, both slit faces open
    bool joined = false;              // the sides touch outside the cut: no piece
    // Where the cut faces lie in the frame: z of side A's face and of side B's face.
    double a_plane = 0.0;
    double b_plane = 0.0;
};

// The cut of a mesh already in the plane frame (plane z = 0, side A at z >= 0). zone is an
// optional region in frame (x, y); in local mode only crossing triangles whose representative
// point lies strictly inside it are cut (with the whole ring of crossing triangles they belong
// to), without a zone nothing is. The pieces stay in the frame. Throws Cancelled when
// cancel answers true at a checkpoint.
PlaneCutResult plane_cut_in_frame(vtkPolyData* frame_mesh, const GEOSGeometry* zone, bool local = false,
                                  double half_gap = 0.0, const std::function<bool()>& cancel = {});

// The same on a prepared mesh in world coordinates, the zone in the plane's (u, v); the
// pieces come back in world coordinates.
PlaneCutResult plane_cut(vtkPolyData* prepared, const PlaneFrame& plane, const GEOSGeometry* zone, bool local = false,
                         double half_gap = 0.0, const std::function<bool()>& cancel = {});

// The exact cut-face contour of a piece in the frame on the face plane z = plane_value, and
// its polygon in (x, y); nothing when the border on the plane cannot be chained (none, an open
// arc, or a vertex of more than two border edges). label names the piece in the log.
struct ExactCap {
    surfacic::ContourSet contour;
    geom::GeosGeom polygon;
};
std::optional<ExactCap> exact_cap_in_frame(vtkPolyData* piece, surfacic::BoxFace face, double plane_value,
                                           double plane_tol = CAP_PLANE_TOL_MM, const std::string& label = "");

// The caps of a piece in the frame as the Split's closing takes them: the exact contour when
// it chains, else the fallback polygon (a copy; its border is then not the piece's own).
// Empty when neither is there.
surfacic::CapResult frame_caps(vtkPolyData* piece, surfacic::BoxFace face, double plane_value,
                               const GEOSGeometry* fallback, const std::string& label = "");

// The Split's weld of added meshes (caps, tenons, lap surfaces) onto a piece, with only the
// piece's triangles near them taking part: the rest is carried over as it is, on the same
// points. The added meshes take the cell colour when given and no provenance.
vtkSmartPointer<vtkPolyData> weld_near(vtkPolyData* piece, const std::vector<vtkSmartPointer<vtkPolyData>>& added,
                                       const std::optional<geom::Rgb>& color);

}  // namespace morcela::cut_by_plane
