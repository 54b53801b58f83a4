#include "surfacic/piece_closing.hpp"

#include "core/log.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/cap_triangulation.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkAppendPolyData.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyDataNormals.h>

#include <cmath>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.piece_closing"); }

geom::GeosGeom zero_buffer(const GEOSGeometry* g) {
    return geom::GeosGeom(GEOSBuffer_r(geom::geos_context(), g, 0.0, 8));
}

// The cap polygon with every footprint subtracted; a footprint that cannot be subtracted is skipped.
geom::GeosGeom subtract_footprints(const GEOSGeometry* polygon, const std::vector<std::vector<Uv>>& footprints,
                                   const std::string& face_name) {
    auto ctx = geom::geos_context();
    geom::GeosGeom result(GEOSGeom_clone_r(ctx, polygon));
    for (const auto& ring : footprints) {
        if (ring.size() < 3 || !result) continue;
        try {
            geom::GeosGeom hole = geom::make_polygon(to_ring(ring));
            geom::GeosGeom diff(GEOSDifference_r(ctx, result.get(), hole.get()));
            if (!diff) {
                geom::GeosGeom a = geom::make_valid(result.get());
                geom::GeosGeom b = geom::make_valid(hole.get());
                diff.reset(GEOSDifference_r(ctx, a.get(), b.get()));
            }
            if (!diff) {
                logger().warning("footprint skipped on face ", face_name, ": ", geom::take_geos_error());
                continue;
            }
            geom::GeosGeom repaired = zero_buffer(diff.get());
            result = repaired ? std::move(repaired) : std::move(diff);
        } catch (const std::exception& e) {
            logger().warning("footprint skipped on face ", face_name, ": ", e.what());
        }
    }
    return result;
}

}  // namespace

bool is_valid_mesh(vtkPolyData* mesh) {
    if (!mesh || mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfCells() == 0) return false;
    vtkDataArray* data = mesh->GetPoints()->GetData();
    const vtkIdType n = data->GetNumberOfTuples();
    for (vtkIdType i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(data->GetComponent(i, k))) return false;
    return true;
}

std::vector<vtkSmartPointer<vtkPolyData>> triangulate_face_cap(const CapResult& caps, const std::string& face_name,
                                                               double plane_value,
                                                               const std::vector<std::vector<Uv>>& footprints) {
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    const auto frame = face_frame(face_name);
    const auto polygon_it = caps.polygons.find(face_name);
    if (!frame || polygon_it == caps.polygons.end() || !polygon_it->second) return out;
    const Xyz normal = frame->outward_normal();

    // Exact path: the contour with the footprints as extra holes, no polygon boolean.
    if (auto it = caps.contours.find(face_name); it != caps.contours.end()) {
        try {
            for (auto& cap : triangulate_contourset(contourset_add_holes(it->second, footprints), normal))
                if (cap && cap->GetNumberOfCells() > 0) out.push_back(cap);
        } catch (const std::exception& e) {
            logger().debug("exact cap of ", face_name, " failed: ", e.what());
            out.clear();
        }
        if (!out.empty()) return out;
    }

    // Polygon path: footprints subtracted, each part of enough area triangulated on its own.
    try {
        geom::GeosGeom region = subtract_footprints(polygon_it->second.get(), footprints, face_name);
        if (!region) return out;
        for (const auto& part : geom::polygon_rings(region.get())) {
            try {
                geom::GeosGeom poly = geom::make_polygon(part.exterior, part.holes);
                if (geom::area(poly.get()) < MIN_CAP_PART_AREA) continue;
                auto cap = vtk_cdt_cap(poly.get(), frame->u_idx, frame->v_idx, frame->fixed_idx, plane_value, normal);
                if (cap && cap->GetNumberOfCells() > 0) out.push_back(cap);
                else logger().debug("cap part of ", face_name, " gave no triangle");
            } catch (const std::exception& e) {
                logger().debug("cap part of ", face_name, " dropped: ", e.what());
            }
        }
    } catch (const std::exception& e) {
        logger().debug("cap polygon of ", face_name, " failed: ", e.what());
    }
    return out;
}

vtkSmartPointer<vtkPolyData> weld_to_piece(vtkPolyData* piece, const std::vector<vtkSmartPointer<vtkPolyData>>& added,
                                           const std::optional<geom::Rgb>& color, double merge_tolerance) {
    const bool has_src = piece && piece->GetCellData()->GetArray(geom::kSrcTriArray) != nullptr;
    auto append = vtkSmartPointer<vtkAppendPolyData>::New();
    append->AddInputData(piece);
    int appended = 0;
    for (const auto& mesh : added) {
        if (!mesh || mesh->GetNumberOfCells() == 0 || !is_valid_mesh(mesh)) continue;
        // Only arrays every input carries survive the append: give added geometry the piece's.
        auto copy = vtkSmartPointer<vtkPolyData>::New();
        copy->ShallowCopy(mesh);
        copy->GetPointData()->Initialize();
        copy->GetCellData()->Initialize();
        if (color) set_uniform_cell_rgb(copy, *color);
        if (has_src) set_no_provenance_cells(copy);
        append->AddInputData(copy);
        ++appended;
    }
    if (appended == 0) return piece;
    append->Update();
    vtkSmartPointer<vtkPolyData> assembled = append->GetOutput();
    if (!is_valid_mesh(assembled)) {
        logger().warning("[tenons] assembly produced invalid polydata \u2014 returning original part");
        return piece;
    }
    vtkSmartPointer<vtkPolyData> cleaned = geom::merge_close_points(assembled, merge_tolerance, true);
    if (!is_valid_mesh(cleaned)) {
        logger().warning("[tenons] clean output invalid \u2014 returning original part");
        return piece;
    }
    auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
    normals->SetInputData(cleaned);
    normals->ComputeCellNormalsOn();
    normals->ComputePointNormalsOff();
    normals->ConsistencyOff();
    normals->AutoOrientNormalsOff();
    normals->SplittingOff();
    normals->Update();
    vtkSmartPointer<vtkPolyData> out = vtkSmartPointer<vtkPolyData>::New();
    out->DeepCopy(normals->GetOutput());
    return out;
}

vtkSmartPointer<vtkPolyData> close_piece_with_caps(vtkPolyData* piece, const CapResult& caps, const Xyz& center,
                                                   const Xyz& size, const std::optional<geom::Rgb>& color) {
    std::vector<vtkSmartPointer<vtkPolyData>> added;
    for (const auto& [face_name, polygon] : caps.polygons) {
        const auto frame = face_frame(face_name);
        if (!frame || !polygon) continue;
        auto triangles = triangulate_face_cap(caps, face_name, face_plane_value(*frame, center, size));
        if (triangles.empty()) logger().warning("tenons: CDT produced no triangles for face ", face_name);
        for (auto& t : triangles) added.push_back(std::move(t));
    }
    return weld_to_piece(piece, added, color);
}

}  // namespace morcela::surfacic
