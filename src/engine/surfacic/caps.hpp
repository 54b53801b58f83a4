#pragma once

// The cap region of every box face a clipped piece reaches: from the exact contour when it
// closes, else from the older fallback that chains the boundary segments on coordinates
// rounded to 0.001 mm and closes them along the face rectangle. No triangle is made here.

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// Smallest cap loop or region the fallback keeps (mm²).
inline constexpr double MIN_CAP_AREA = 0.01;
// A face is examined when the piece's bounds, widened by this, hold its plane (mm).
inline constexpr double CAP_FACE_REACH_MM = 0.5;

struct CapResult {
    // Cap region (Polygon or MultiPolygon) of each face in its (u, v) frame; null where none.
    PerFace<geom::GeosGeom> polygons;
    // Exact contour of each face whose cap came from it (such a face always has a polygon).
    PerFace<std::optional<ContourSet>> contours;

    // Faces that have a cap.
    int face_count() const;
    bool empty() const { return face_count() == 0; }
};

// Caps of every face of the box (center, size) that the piece reaches. The caps depend on
// the clipped piece alone; original_mesh and original_with_normals are accepted for the
// callers' convenience and not read. label names the box in log lines. Both maps are empty
// when the piece cannot be prepared.
CapResult build_all_caps(vtkPolyData* original_mesh, vtkPolyData* clipped_piece, const Xyz& center, const Xyz& size,
                         vtkPolyData* original_with_normals = nullptr, const std::string& label = "");

// A plane x[axis] = value and how far from it a point counts as near.
struct PlaneBand {
    int axis = 0;
    double value = 0.0;
    double reach = 0.0;
};

// The piece as triangles only (polygons and strips split, other cells dropped) on the
// piece's own points and ids: bit-identical points merged (each triangle takes the first
// point of a group; distinct points never merge, however close) with the collapsed
// triangles removed, no data arrays but the cell "Normals" of each triangle's own winding.
// With bands, only the triangles with a corner near one of them are kept (maybe none) and
// only points near one merge. Null when the piece has no triangle left.
vtkSmartPointer<vtkPolyData> prepare_piece_with_normals(vtkPolyData* piece, const std::vector<PlaneBand>& near = {});

// A copy with consistent, outward point normals (no cell normals, no splitting); null for null.
vtkSmartPointer<vtkPolyData> compute_normals(vtkPolyData* polydata);

// Chains 2D segments (end nodes compared exactly) into polylines; a closed polyline ends
// with its first node. Chains start at nodes whose neighbour count is not 2; loops that no
// such node reaches are traced afterwards.
std::vector<std::vector<Uv>> chain_into_polylines(const std::vector<std::array<Uv, 2>>& segments);

// The fallback cap of one face on a prepared piece: null when no cap can be made. Only
// open boundary edges lying on the face plane count, so a flat face of the piece that lies
// in the plane with no open boundary gets no cap.
// With a box name, the steps of the cap are recorded when that box face is the step viewer's target.
geom::GeosGeom build_cap_for_face(vtkPolyData* prepared_piece, BoxFace face, const Xyz& center, const Xyz& size,
                                  const std::string& box_name = {});

}  // namespace morcela::surfacic
