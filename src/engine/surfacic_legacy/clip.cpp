#include "surfacic_legacy/clip.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "geom/indexed_mesh.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic_legacy/tenons.hpp"
#include "io/mesh_polydata.hpp"

#include <vtkAppendPolyData.h>
#include <vtkCellData.h>
#include <vtkClipPolyData.h>
#include <vtkPlane.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace morcela::surfacic_legacy {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.clip"); }

// A polydata of its own holding the given triangles of the mesh, with their points (in order
// of first use) and their point and cell arrays.
vtkSmartPointer<vtkPolyData> copy_faces(vtkPolyData* mesh, const std::vector<vtkIdType>& faces) {
    std::vector<vtkIdType> conn;
    std::vector<vtkIdType> kept;
    conn.reserve(faces.size() * 3);
    geom::visit_cells(mesh->GetPolys(), [&](const auto* offsets, const auto* ids, vtkIdType nc) {
        for (vtkIdType f : faces) {
            if (f < 0 || f >= nc || offsets[f + 1] - offsets[f] != 3) continue;
            for (auto k = offsets[f]; k < offsets[f + 1]; ++k) conn.push_back(static_cast<vtkIdType>(ids[k]));
            kept.push_back(f);
        }
    });
    const vtkIdType np = mesh->GetNumberOfPoints();
    for (vtkIdType id : conn)
        if (id < 0 || id >= np) throw InternalError("clip_by_box: a face uses a missing point");
    geom::UsedIds used(conn, np);
    used.relabel(conn);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();  // a point moved onto a box plane takes its value exactly
    points->SetNumberOfPoints(static_cast<vtkIdType>(used.ascending().size()));
    double p[3];
    for (std::size_t i = 0; i < used.ascending().size(); ++i) {
        mesh->GetPoints()->GetPoint(used.ascending()[i], p);
        points->SetPoint(static_cast<vtkIdType>(i), p);
    }
    std::vector<vtkIdType> offsets(kept.size() + 1);
    for (std::size_t c = 0; c <= kept.size(); ++c) offsets[c] = static_cast<vtkIdType>(3 * c);
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(points);
    out->SetPolys(geom::make_cell_array(offsets, conn));
    geom::gather_attributes(mesh->GetPointData(), out->GetPointData(), used.ascending());
    geom::gather_attributes(mesh->GetCellData(), out->GetCellData(), kept);
    return out;
}

// A triangle lies on a box plane when its three points are this close to it (mm).
constexpr double kOnPlaneTol = 1e-9;

// Points that the merge after the clip would pull onto a box plane (within its reach and a few
// float steps of the plane) moved onto it first: a face that close then lies on the plane and is
// kept or dropped by its side, and the sheet between them collapses. The merge would lay such a
// face onto the cap. So are points within the weld of the caps to the piece (at most the caps'
// own plane tolerance): the weld would pull them onto the cut points beside them, folding the
// slivers between over the cap.
void snap_to_box_planes(vtkPoints* points, const surfacic::Xyz& lo, const surfacic::Xyz& hi) {
    const double diagonal = std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
    const double reach = CLIP_MERGE_TOL * diagonal;
    const double weld = std::min(CAP_SEGMENT_PLANE_TOL, TENON_WELD_TOL * diagonal);
    const auto band = [reach, weld](double plane) {
        return std::max(weld, std::min(surfacic::on_plane_band(plane), reach));
    };
    const surfacic::Xyz band_lo = {band(lo[0]), band(lo[1]), band(lo[2])};
    const surfacic::Xyz band_hi = {band(hi[0]), band(hi[1]), band(hi[2])};
    double p[3];
    for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
        points->GetPoint(i, p);
        bool moved = false;
        for (std::size_t k = 0; k < 3; ++k) {
            const double to = std::abs(p[k] - lo[k]) <= band_lo[k] ? lo[k]
                              : std::abs(p[k] - hi[k]) <= band_hi[k] ? hi[k]
                                                                     : p[k];
            moved = moved || to != p[k];
            p[k] = to;
        }
        if (moved) points->SetPoint(i, p);
    }
}

// The triangles of mesh by their relation to a plane (point on it, unit normal toward the box):
// those lying on it and facing out of the box (material inside: kept whole), those lying on
// it and facing in (material beyond: dropped), and the others (to clip). A plane clip alone
// would drop every triangle lying on it.
struct PlaneSplit {
    std::vector<vtkIdType> on_plane_kept, to_clip;
    std::size_t dropped = 0;
};

PlaneSplit split_by_plane(vtkPolyData* mesh, const double origin[3], const double inward[3]) {
    PlaneSplit out;
    vtkPoints* points = mesh->GetPoints();
    geom::visit_cells(mesh->GetPolys(), [&](const auto* offsets, const auto* ids, vtkIdType nc) {
        for (vtkIdType c = 0; c < nc; ++c) {
            bool on_plane = offsets[c + 1] - offsets[c] == 3;
            double p[3][3];
            for (int k = 0; on_plane && k < 3; ++k) {
                points->GetPoint(static_cast<vtkIdType>(ids[offsets[c] + k]), p[k]);
                const double d = (p[k][0] - origin[0]) * inward[0] + (p[k][1] - origin[1]) * inward[1] +
                                 (p[k][2] - origin[2]) * inward[2];
                on_plane = std::abs(d) <= kOnPlaneTol;
            }
            if (!on_plane) {
                out.to_clip.push_back(c);
                continue;
            }
            const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            if (n[0] * inward[0] + n[1] * inward[1] + n[2] * inward[2] < 0.0) out.on_plane_kept.push_back(c);
            else ++out.dropped;
        }
    });
    return out;
}

vtkSmartPointer<vtkPolyData> clip_by_plane(vtkPolyData* mesh, const double origin[3], const double inward[3]) {
    auto plane = vtkSmartPointer<vtkPlane>::New();
    plane->SetOrigin(origin[0], origin[1], origin[2]);
    plane->SetNormal(inward[0], inward[1], inward[2]);
    auto clip = vtkSmartPointer<vtkClipPolyData>::New();
    clip->SetInputData(mesh);
    clip->SetClipFunction(plane);
    clip->SetValue(0.0);
    clip->GenerateClipScalarsOff();
    clip->Update();
    return clip->GetOutput();
}

}  // namespace

vtkSmartPointer<vtkPolyData> load_mesh(const std::filesystem::path& path) {
    vtkSmartPointer<vtkPolyData> mesh = io::read_piece_polydata(path);
    if (mesh) mesh->GetCellData()->RemoveArray(geom::kSrcTriArray);
    return mesh;
}

vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* mesh, const surfacic::Xyz& center, const surfacic::Xyz& size,
                                         const cutkit::FaceGrid* grid) {
    if (!mesh || !mesh->GetPoints() || mesh->GetNumberOfPolys() == 0) return nullptr;
    const vtkIdType n_in = mesh->GetNumberOfPolys();
    surfacic::Xyz lo, hi;
    for (std::size_t k = 0; k < 3; ++k) lo[k] = center[k] - size[k] / 2.0, hi[k] = center[k] + size[k] / 2.0;
    std::vector<vtkIdType> faces;
    if (grid) {
        faces = grid->faces_near(lo, hi);
    } else {
        faces.resize(static_cast<std::size_t>(n_in));
        for (vtkIdType i = 0; i < n_in; ++i) faces[static_cast<std::size_t>(i)] = i;
    }
    if (faces.empty()) {
        logger().debug("clip_by_box: empty after face ", surfacic::BOX_FACES.front());
        return nullptr;
    }
    vtkSmartPointer<vtkPolyData> current = copy_faces(mesh, faces);
    snap_to_box_planes(current->GetPoints(), lo, hi);
    for (surfacic::BoxFace face : surfacic::BOX_FACES) {
        const surfacic::FaceFrame f = surfacic::face_frame(face);
        double origin[3] = {center[0], center[1], center[2]};
        origin[f.fixed_idx] = surfacic::face_plane_value(f, center, size);
        double inward[3] = {0.0, 0.0, 0.0};
        inward[f.fixed_idx] = -f.sign;  // positive on the box's side
        const PlaneSplit split = split_by_plane(current, origin, inward);
        if (split.on_plane_kept.empty() && split.dropped == 0) {
            current = clip_by_plane(current, origin, inward);
        } else {
            auto append = vtkSmartPointer<vtkAppendPolyData>::New();
            if (!split.to_clip.empty())
                append->AddInputData(clip_by_plane(copy_faces(current, split.to_clip), origin, inward));
            if (!split.on_plane_kept.empty()) append->AddInputData(copy_faces(current, split.on_plane_kept));
            if (append->GetNumberOfInputConnections(0) == 0) {
                current = vtkSmartPointer<vtkPolyData>::New();
            } else {
                append->Update();
                current = append->GetOutput();
            }
        }
        if (current->GetNumberOfPolys() == 0) {
            logger().debug("clip_by_box: empty after face ", face);
            return nullptr;
        }
    }
    // Back to the model's precision: cut points a float step apart become one, as they always did.
    if (mesh->GetPoints()->GetDataType() != current->GetPoints()->GetDataType()) {
        auto points = vtkSmartPointer<vtkPoints>::New();
        points->SetDataType(mesh->GetPoints()->GetDataType());
        points->SetNumberOfPoints(current->GetNumberOfPoints());
        double p[3];
        for (vtkIdType i = 0; i < current->GetNumberOfPoints(); ++i) {
            current->GetPoints()->GetPoint(i, p);
            points->SetPoint(i, p);
        }
        current->SetPoints(points);
    }
    vtkSmartPointer<vtkPolyData> cleaned = geom::merge_close_points(current, CLIP_MERGE_TOL, true);
    if (!cleaned || cleaned->GetNumberOfPolys() == 0) return nullptr;
    logger().info("clip_by_box: ", n_in, " → ", cleaned->GetNumberOfPolys(), " cells");
    return cleaned;
}

}  // namespace morcela::surfacic_legacy
