#include "surfacic/piece_closing.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/cap_triangulation.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkAppendPolyData.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <set>
#include <array>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <map>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.piece_closing"); }

geom::GeosGeom zero_buffer(const GEOSGeometry* g) {
    return geom::GeosGeom(GEOSBuffer_r(geom::geos_context(), g, 0.0, 8));
}

// The cap polygon with every footprint subtracted; a footprint that cannot be subtracted is skipped.
geom::GeosGeom subtract_footprints(const GEOSGeometry* polygon, const std::vector<std::vector<Uv>>& footprints,
                                   BoxFace face) {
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
                logger().warning("footprint skipped on face ", face, ": ", geom::take_geos_error());
                continue;
            }
            geom::GeosGeom repaired = zero_buffer(diff.get());
            result = repaired ? std::move(repaired) : std::move(diff);
        } catch (const std::exception& e) {
            logger().warning("footprint skipped on face ", face, ": ", e.what());
        }
    }
    return result;
}

// Whether p lies within tol of one of the boxes (xmin, xmax, ymin, ymax, zmin, zmax).
bool near_bounds(const double* p, const std::vector<std::array<double, 6>>& boxes, double tol) {
    for (const auto& b : boxes)
        if (p[0] >= b[0] - tol && p[0] <= b[1] + tol && p[1] >= b[2] - tol && p[1] <= b[3] + tol &&
            p[2] >= b[4] - tol && p[2] <= b[5] + tol)
            return true;
    return false;
}

}  // namespace

bool is_valid_mesh(vtkPolyData* mesh) {
    if (!mesh || mesh->GetNumberOfPoints() == 0 || mesh->GetNumberOfCells() == 0) return false;
    const geom::PointReader points(mesh->GetPoints());
    const auto n = static_cast<std::size_t>(mesh->GetNumberOfPoints());
    std::atomic<bool> finite{true};
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        double x[3];
        for (std::size_t i = begin; i < end; ++i) {
            points.get(static_cast<vtkIdType>(i), x);
            if (!(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]))) {
                finite = false;
                return;
            }
        }
    });
    return finite;
}

// The cap points that are contour points of the piece take that piece point's coordinates
// (a boundary vertex may lie a hair off the plane; the cap puts it on the plane).
void snap_to_piece_points(vtkPolyData* cap, const ContourSet& cs, vtkPolyData* piece) {
    vtkPoints* points = cap ? cap->GetPoints() : nullptr;
    if (!points || !piece) return;
    const vtkIdType n_piece = piece->GetNumberOfPoints();
    std::map<std::pair<float, float>, vtkIdType> by_uv;
    for (const auto& loop : cs.loops)
        for (std::size_t k = 0; k < loop.coords_2d.size() && k < loop.point_ids.size(); ++k)
            if (loop.point_ids[k] >= 0 && loop.point_ids[k] < n_piece)
                by_uv.try_emplace({static_cast<float>(loop.coords_2d[k][0]), static_cast<float>(loop.coords_2d[k][1])},
                                  static_cast<vtkIdType>(loop.point_ids[k]));
    const auto u = static_cast<std::size_t>(cs.u_idx), v = static_cast<std::size_t>(cs.v_idx);
    const auto w = static_cast<std::size_t>(cs.fixed_idx);
    const float plane = static_cast<float>(cs.plane_value);
    for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
        double p[3];
        points->GetPoint(i, p);
        if (static_cast<float>(p[w]) != plane) continue;
        auto it = by_uv.find({static_cast<float>(p[u]), static_cast<float>(p[v])});
        if (it == by_uv.end()) continue;
        double q[3];
        piece->GetPoint(it->second, q);
        points->SetPoint(i, q);
    }
    points->Modified();
}

// Per point of the mesh, 1 when it ends an edge used by one triangle only (an edge naming a
// point the mesh lacks counts for nothing).
std::vector<char> open_edge_points(vtkPolyData* mesh) {
    const vtkIdType np = mesh->GetNumberOfPoints();
    std::vector<char> out(static_cast<std::size_t>(np), 0);
    vtkCellArray* polys = mesh->GetPolys();
    if (!polys) return out;
    // Each edge filed under its lower end as its higher end: the uses of one edge meet in that
    // end's short list, so no sort of the whole edge list is needed.
    std::vector<std::size_t> start(static_cast<std::size_t>(np) + 1, 0);
    std::vector<vtkIdType> higher;
    const auto for_each_edge = [&](auto&& edge) {
        geom::visit_cells(polys, [&](const auto* offsets, const auto* conn, vtkIdType cells) {
            for (vtkIdType c = 0; c < cells; ++c) {
                const auto first = offsets[c], n = offsets[c + 1] - offsets[c];
                for (auto k = decltype(n)(0); k < n; ++k) {
                    const auto a = static_cast<vtkIdType>(conn[first + k]);
                    const auto b = static_cast<vtkIdType>(conn[first + (k + 1) % n]);
                    if (std::min(a, b) >= 0 && std::max(a, b) < np) edge(std::min(a, b), std::max(a, b));
                }
            }
        });
    };
    for_each_edge([&](vtkIdType lo, vtkIdType) { ++start[static_cast<std::size_t>(lo) + 1]; });
    for (std::size_t v = 0; v < static_cast<std::size_t>(np); ++v) start[v + 1] += start[v];
    higher.resize(start.back());
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for_each_edge([&](vtkIdType lo, vtkIdType hi) { higher[next[static_cast<std::size_t>(lo)]++] = hi; });
    }
    for (std::size_t v = 0; v < static_cast<std::size_t>(np); ++v) {
        const auto first = higher.begin() + static_cast<std::ptrdiff_t>(start[v]);
        const auto last = higher.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
        std::sort(first, last);
        for (auto i = first; i != last;) {
            auto j = i;
            while (j != last && *j == *i) ++j;
            if (j - i == 1) out[v] = out[static_cast<std::size_t>(*i)] = 1;
            i = j;
        }
    }
    return out;
}

std::vector<vtkSmartPointer<vtkPolyData>> triangulate_face_cap(const CapResult& caps, BoxFace face,
                                                               double plane_value,
                                                               const std::vector<std::vector<Uv>>& footprints,
                                                               vtkPolyData* piece) {
    std::vector<vtkSmartPointer<vtkPolyData>> out;
    const FaceFrame frame = face_frame(face);
    const geom::GeosGeom& polygon = caps.polygons[face];
    if (!polygon) return out;
    const Xyz normal = frame.outward_normal();

    // Exact path: the contour with the footprints as extra holes, no polygon boolean.
    if (const auto& contour = caps.contours[face]) {
        try {
            for (auto& cap : triangulate_contourset(contourset_add_holes(*contour, footprints), normal))
                if (cap && cap->GetNumberOfCells() > 0) out.push_back(cap);
            if (piece)
                for (auto& cap : out) snap_to_piece_points(cap, *contour, piece);
        } catch (const std::exception& e) {
            logger().debug("exact cap of ", face, " failed: ", e.what());
            out.clear();
        }
        if (!out.empty()) return out;
    }

    // Polygon path: footprints subtracted, each part of enough area triangulated on its own.
    try {
        geom::GeosGeom region = subtract_footprints(polygon.get(), footprints, face);
        if (!region) return out;
        for (const auto& part : geom::polygon_rings(region.get())) {
            try {
                geom::GeosGeom poly = geom::make_polygon(part.exterior, part.holes);
                if (geom::area(poly.get()) < MIN_CAP_PART_AREA) continue;
                auto cap = vtk_cdt_cap(poly.get(), frame.u_idx, frame.v_idx, frame.fixed_idx, plane_value, normal);
                if (cap && cap->GetNumberOfCells() > 0) out.push_back(cap);
                else logger().debug("cap part of ", face, " gave no triangle");
            } catch (const std::exception& e) {
                logger().debug("cap part of ", face, " dropped: ", e.what());
            }
        }
    } catch (const std::exception& e) {
        logger().debug("cap polygon of ", face, " failed: ", e.what());
    }
    return out;
}

namespace {

// Farthest a cap's border point snaps onto the piece, in float steps of the coordinates.
constexpr double kWeldFloatSteps = 4.0;

}  // namespace

vtkSmartPointer<vtkPolyData> weld_to_piece(vtkPolyData* piece, const std::vector<vtkSmartPointer<vtkPolyData>>& added,
                                           const std::optional<geom::Rgb>& color, double merge_tolerance,
                                           PieceMerge mode, bool normals) {
    const bool has_src = piece && piece->GetCellData()->GetArray(geom::kSrcTriArray) != nullptr;
    auto append = vtkSmartPointer<vtkAppendPolyData>::New();
    append->AddInputData(piece);
    int appended = 0;
    // Per point of the assembly: may it join a point of the piece within the tolerance? The
    // piece's own points and the open-edge points of each added mesh may; the inner points of
    // an added mesh (a cap's refinement points) may not.
    std::vector<char> joins_piece(static_cast<std::size_t>(piece ? piece->GetNumberOfPoints() : 0), 1);
    // Only points near the added meshes can meet them: the merge is left to those.
    std::vector<std::array<double, 6>> near;
    for (const auto& mesh : added) {
        if (!mesh || mesh->GetNumberOfCells() == 0 || !is_valid_mesh(mesh)) continue;
        const std::vector<char> open = open_edge_points(mesh);
        joins_piece.insert(joins_piece.end(), open.begin(), open.end());
        near.emplace_back();
        geom::point_bounds(mesh->GetPoints(), near.back().data());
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
    geom::MergeRules rules;
    rules.region = [&near](const double* p, double tol) { return near_bounds(p, near, tol); };
    // The piece's own points merge with each other only when bit-identical: distinct points
    // of the model stay apart however close (sheets microns apart keep their own edges), and
    // an added mesh's inner points (a cap's refinement points) join nothing. Its open-edge
    // points snap onto the piece (kept first by the append) or onto each other.
    // Nor does a point snap farther than a few float steps: a thin piece's distinct points (a
    // slab 0.1 mm thin has points microns from a box corner) would fold onto each other.
    double tolerance = merge_tolerance;
    bool relative = true;
    if (mode != PieceMerge::Plain) {
        rules.fixed_prefix = static_cast<std::size_t>(piece ? piece->GetNumberOfPoints() : 0);
        rules.joins_leading = &joins_piece;
        double b[6];
        geom::point_bounds(assembled->GetPoints(), b);
        const double diagonal = std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) +
                                          (b[5] - b[4]) * (b[5] - b[4]));
        double magnitude = 1.0;
        for (const double x : b) magnitude = std::max(magnitude, std::abs(x));
        tolerance = std::min(merge_tolerance * diagonal, kWeldFloatSteps * std::ldexp(magnitude, -23));
        relative = false;
    }
    vtkSmartPointer<vtkPolyData> cleaned = geom::merge_close_points(assembled, tolerance, relative, rules);
    if (!is_valid_mesh(cleaned)) {
        logger().warning("[tenons] clean output invalid \u2014 returning original part");
        return piece;
    }
    if (normals) cleaned->GetCellData()->SetNormals(geom::winding_normals(cleaned));
    return cleaned;
}

vtkSmartPointer<vtkPolyData> close_pinholes(vtkPolyData* piece, double max_size, const std::optional<geom::Rgb>& color) {
    constexpr std::size_t kMaxLoop = 8;
    if (!piece || piece->GetNumberOfCells() == 0) return piece;
    const geom::IndexedMesh mesh = geom::merge_identical_points(geom::from_polydata(piece));
    // The open edges, each by its start: a face walks a -> b and no face walks b -> a.
    std::map<std::pair<int, int>, int> walked, face_of;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const std::pair<int, int> edge{mesh.F(f, k), mesh.F(f, (k + 1) % 3)};
            ++walked[edge];
            face_of[edge] = static_cast<int>(f);
        }
    std::map<int, int> next;  // a -> b along the open edges
    for (const auto& [edge, count] : walked)
        if (count == 1 && !walked.count({edge.second, edge.first})) {
            if (next.count(edge.first)) return piece;  // not simple loops: left to the check
            next[edge.first] = edge.second;
        }
    if (next.empty()) return piece;
    auto fill = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    std::set<int> done, dropped;
    for (const auto& [start, unused] : next) {
        if (done.count(start)) continue;
        std::vector<int> loop{start};
        for (int at = next.at(start); at != start; at = next.count(at) ? next.at(at) : start) {
            if (!next.count(at) || loop.size() > kMaxLoop) {
                loop.clear();
                break;
            }
            loop.push_back(at);
        }
        for (const int id : loop) done.insert(id);
        if (loop.size() < 3 || loop.size() > kMaxLoop) continue;
        Eigen::RowVector3d lo = mesh.V.row(loop.front()), hi = lo;
        for (const int id : loop) lo = lo.cwiseMin(mesh.V.row(id)), hi = hi.cwiseMax(mesh.V.row(id));
        if ((hi - lo).norm() > max_size) continue;
        // A face walking two edges of the loop one after the other is folded over the hole (a cap
        // reaching past the border of the piece): filled as it is, the hole would lie on it. The
        // face is taken away and the loop goes along its third edge instead.
        for (std::size_t i = 0; loop.size() > 3 && i < loop.size();) {
            const int a = loop[(i + loop.size() - 1) % loop.size()], b = loop[i], c = loop[(i + 1) % loop.size()];
            const int f = face_of.at({a, b});
            if (f != face_of.at({b, c}) || !walked.count({a, c}) || walked.at({a, c}) != 1) {
                ++i;
                continue;
            }
            dropped.insert(f);
            loop.erase(loop.begin() + static_cast<std::ptrdiff_t>(i));
            i = 0;
        }
        // The faces walk the loop a -> b; the fill walks it back.
        const vtkIdType base = points->GetNumberOfPoints();
        for (auto it = loop.rbegin(); it != loop.rend(); ++it)
            points->InsertNextPoint(mesh.V(*it, 0), mesh.V(*it, 1), mesh.V(*it, 2));
        for (std::size_t i = 1; i + 1 < loop.size(); ++i) {
            const vtkIdType tri[3] = {base, base + vtkIdType(i), base + vtkIdType(i + 1)};
            polys->InsertNextCell(3, tri);
        }
    }
    if (polys->GetNumberOfCells() == 0) return piece;
    fill->SetPoints(points);
    fill->SetPolys(polys);
    vtkSmartPointer<vtkPolyData> kept = piece;
    if (!dropped.empty()) {
        kept = vtkSmartPointer<vtkPolyData>::New();
        kept->DeepCopy(piece);
        kept->BuildCells();
        const vtkIdType first = piece->GetNumberOfVerts() + piece->GetNumberOfLines();
        for (const int f : dropped) kept->DeleteCell(first + f);
        kept->RemoveDeletedCells();
    }
    logger().debug("Pinholes closed: ", polys->GetNumberOfCells(), " triangle(s), ", dropped.size(), " folded face(s) taken away");
    return weld_to_piece(kept, {fill}, color, 0.0);
}

std::array<Xyz, 2> bounds_of(vtkPolyData* mesh) {
    double b[6] = {0, -1, 0, -1, 0, -1};
    if (mesh && mesh->GetPoints() && mesh->GetNumberOfPoints() > 0) geom::point_bounds(mesh->GetPoints(), b);
    return {Xyz{b[0], b[2], b[4]}, Xyz{b[1], b[3], b[5]}};
}

bool is_closed_manifold(vtkPolyData* mesh) {
    if (!mesh || mesh->GetNumberOfCells() == 0) return false;
    return geom::edge_report(geom::merge_identical_points(geom::from_polydata(mesh))).closed_manifold();
}

vtkSmartPointer<vtkPolyData> close_piece_with_caps(vtkPolyData* piece, const CapResult& caps, const Xyz& center,
                                                   const Xyz& size, const std::optional<geom::Rgb>& color) {
    std::vector<vtkSmartPointer<vtkPolyData>> added;
    for (BoxFace face : BOX_FACES) {
        if (!caps.polygons[face]) continue;
        auto triangles = triangulate_face_cap(caps, face, face_plane_value(face_frame(face), center, size), {}, piece);
        if (triangles.empty()) logger().warning("tenons: CDT produced no triangles for face ", face);
        for (auto& t : triangles) added.push_back(std::move(t));
    }
    return weld_to_piece(piece, added, color);
}

}  // namespace morcela::surfacic
