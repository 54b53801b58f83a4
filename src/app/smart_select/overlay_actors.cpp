/*
 * Turns points, polylines and face rows into VTK actors for drawing over a mesh. Each public
 * builder fills a vtkPolyData, hands it to a mapper and gets its actor from actor_of, which sets
 * what they all share: the flat colour, full opacity and no picking. The two triangle builders
 * differ only in where their points come from and meet in triangles_of, which applies the style.
 * Nothing is added to a renderer here; the caller does that with the returned actor.
 */
#include "smart_select/overlay_actors.hpp"

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkGlyph3D.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkSphereSource.h>

#include <unordered_map>

namespace morcela::smart_select {

namespace {

// Picking is off so that a pick over an overlay can reach the mesh behind it.
vtkSmartPointer<vtkActor> actor_of(vtkPolyDataMapper* mapper, const OverlayColour& colour) {
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->PickableOff();
    vtkProperty* prop = actor->GetProperty();
    prop->SetColor(colour[0], colour[1], colour[2]);
    prop->SetOpacity(1.0);
    return actor;
}

// Common end of both triangle builders. The line width counts only in wireframe, and the two
// offsets can be combined, since each sets its own mapper parameters.
vtkSmartPointer<vtkActor> triangles_of(vtkSmartPointer<vtkPolyData> pd, const OverlayColour& colour,
                                       const TriangleStyle& style) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    mapper->ScalarVisibilityOff();
    // The offsets below have no effect without this mode. It is a static setting of vtkMapper,
    // shared by all mappers in the program, while the relative parameters belong to this mapper
    // alone.
    if (style.line_offset || style.polygon_offset) mapper->SetResolveCoincidentTopologyToPolygonOffset();
    if (style.line_offset) mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-2, -20000);
    if (style.polygon_offset) mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-3, -3);
    auto actor = actor_of(mapper, colour);
    vtkProperty* prop = actor->GetProperty();
    if (style.wireframe) {
        prop->SetRepresentationToWireframe();
        prop->SetLineWidth(float(style.line_width));
    }
    if (!style.lit) prop->LightingOff();
    return actor;
}

}  // namespace

// Builds one polyline cell per line, all in a single actor. A closed line must come without its
// first point repeated at the end, because the closing id is added here. Lines too short to draw
// are skipped, and if none is left the actor is still returned, with no cells.
vtkSmartPointer<vtkActor> line_actor(const std::vector<Polyline>& lines, bool closed, const OverlayColour& colour,
                                     double width, bool offset) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    for (const auto& line : lines) {
        if (line.size() < 2) continue;
        // Taken before the insertion, so it is the offset of this line's ids in the shared point
        // list. With closed, a first line of 4 points gives the cell 0 1 2 3 0, and the next line
        // starts at 4.
        const vtkIdType first = points->GetNumberOfPoints();
        for (const auto& p : line) points->InsertNextPoint(p.x(), p.y(), p.z());
        const vtkIdType n = vtkIdType(line.size());
        // The count given here must match the ids inserted after it, the closing one included.
        cells->InsertNextCell(closed ? n + 1 : n);
        for (vtkIdType i = 0; i < n; ++i) cells->InsertCellPoint(first + i);
        if (closed) cells->InsertCellPoint(first);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetLines(cells);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    if (offset) {
        mapper->SetResolveCoincidentTopologyToPolygonOffset();
        mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-2, -20000);
    }
    auto actor = actor_of(mapper, colour);
    vtkProperty* prop = actor->GetProperty();
    prop->SetLineWidth(float(width));
    prop->SetRenderLinesAsTubes(true);
    prop->LightingOff();
    return actor;
}

vtkSmartPointer<vtkActor> dots_actor(const std::vector<Eigen::Vector3d>& points, const OverlayColour& colour,
                                     double size) {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    auto verts = vtkSmartPointer<vtkCellArray>::New();
    for (const auto& p : points) {
        const vtkIdType id = pts->InsertNextPoint(p.x(), p.y(), p.z());
        // A point that no cell refers to is not drawn, so each one gets its own vertex cell.
        verts->InsertNextCell(1, &id);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetVerts(verts);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(pd);
    mapper->SetResolveCoincidentTopologyToPolygonOffset();
    mapper->SetRelativeCoincidentTopologyPointOffsetParameter(-20000);
    auto actor = actor_of(mapper, colour);
    vtkProperty* prop = actor->GetProperty();
    prop->SetPointSize(float(size));
    prop->SetRenderPointsAsSpheres(true);
    prop->LightingOff();
    return actor;
}

// Copies one sphere mesh to every centre and draws the lot as a single actor. No depth offset is
// set, so the spheres are hidden by whatever lies in front of them.
vtkSmartPointer<vtkActor> spheres_actor(const std::vector<Eigen::Vector3d>& centres, const OverlayColour& colour,
                                        double radius_mm) {
    if (centres.empty()) return nullptr;
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetNumberOfPoints(vtkIdType(centres.size()));
    // Reads three consecutive doubles, which is how Eigen stores a Vector3d.
    for (std::size_t i = 0; i < centres.size(); ++i) pts->SetPoint(vtkIdType(i), centres[i].data());
    auto where = vtkSmartPointer<vtkPolyData>::New();
    where->SetPoints(pts);
    auto sphere = vtkSmartPointer<vtkSphereSource>::New();
    sphere->SetRadius(radius_mm);
    // The whole mesh is repeated at each centre, so a finer sphere costs its extra triangles times
    // the number of centres.
    sphere->SetThetaResolution(12);
    sphere->SetPhiResolution(8);
    auto glyphs = vtkSmartPointer<vtkGlyph3D>::New();
    glyphs->SetInputData(where);
    glyphs->SetSourceConnection(sphere->GetOutputPort());
    // Keeps each copy at the radius set on the source.
    glyphs->ScalingOff();
    glyphs->OrientOff();
    // The mapper below is given the output data and not a pipeline connection, so the glyphs must
    // be computed now.
    glyphs->Update();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(glyphs->GetOutput());
    mapper->ScalarVisibilityOff();
    auto actor = actor_of(mapper, colour);
    actor->GetProperty()->LightingOff();
    return actor;
}

// Since the points are shared, the rows keep their original vertex ids, which must be valid in
// points; only the row numbers are checked here.
vtkSmartPointer<vtkActor> triangles_actor(vtkPoints* points, const FaceArray& faces, const std::vector<FaceId>& rows,
                                          const OverlayColour& colour, const TriangleStyle& style) {
    if (rows.empty() || !points) return nullptr;
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    // An upper bound: rows out of range are skipped below and leave their room unused.
    cells->AllocateExact(vtkIdType(rows.size()), vtkIdType(rows.size()) * 3);
    for (const FaceId f : rows) {
        if (f < 0 || f >= faces.rows()) continue;
        const vtkIdType ids[3] = {faces(f, 0), faces(f, 1), faces(f, 2)};
        cells->InsertNextCell(3, ids);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(cells);
    return triangles_of(pd, colour, style);
}

// Renumbers the vertices in order of first use. Rows with vertices (7, 9, 4) and (9, 7, 2) become
// the cells (0, 1, 2) and (1, 0, 3) over four points instead of six. The points are copied, so
// later changes to the source array do not reach the actor.
vtkSmartPointer<vtkActor> compact_triangles_actor(const PointArray& points, const FaceArray& faces,
                                                  const std::vector<FaceId>& rows, const OverlayColour& colour,
                                                  const TriangleStyle& style) {
    if (rows.empty()) return nullptr;
    auto pts = vtkSmartPointer<vtkPoints>::New();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    std::unordered_map<std::int32_t, vtkIdType> used;
    for (const FaceId f : rows) {
        if (f < 0 || f >= faces.rows()) continue;
        vtkIdType ids[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            const std::int32_t v = faces(f, k);
            if (v < 0 || v >= points.rows()) {
                ok = false;
                break;
            }
            // The point count before the insertion is the id the new point will get; a vertex
            // already seen keeps its first id.
            auto [it, fresh] = used.try_emplace(v, pts->GetNumberOfPoints());
            if (fresh) pts->InsertNextPoint(points(v, 0), points(v, 1), points(v, 2));
            ids[k] = it->second;
        }
        // A row with a vertex out of range is dropped whole, as its ids are not all set.
        if (ok) cells->InsertNextCell(3, ids);
    }
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetPolys(cells);
    return triangles_of(pd, colour, style);
}

}  // namespace morcela::smart_select
