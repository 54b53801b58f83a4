/*
 * Builds VTK polydata from mesh files, by one of two routes. An STL is parsed directly into VTK
 * arrays, as merged points or as a soup of separate triangles, and polydata_of joins the arrays
 * into a mesh. A PLY or OBJ first becomes an IndexedMesh and is then converted with float points.
 * read_mesh_polydata keeps such a mesh as stored and may add vertex colours, while
 * read_piece_polydata cleans it of collapsed faces and, for a PLY, attaches the sidecar's triangle
 * numbers before faces can disappear.
 */
#include "io/mesh_polydata.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/sidecar.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.mesh_polydata"); }

// SRC_TRI of the faces of a mesh read from a file, from its sidecar when the length fits.
void attach_provenance(geom::IndexedMesh& mesh, const fs::path& filepath) {
    // A sidecar is optional: a missing one, one of the wrong length or one that fails to load
    // leaves src_tri as it was, and the mesh is still used. Only a load that throws is logged as a
    // warning.
    try {
        auto src = load_sidecar(filepath, static_cast<std::size_t>(mesh.F.rows()));
        if (!src) return;
        if (static_cast<Eigen::Index>(src->size()) != mesh.F.rows()) {
            logger().debug("paint sidecar of ", filepath.string(), " has ", src->size(), " entries for ", mesh.F.rows(),
                           " faces; ignored");
            return;
        }
        mesh.src_tri = std::move(*src);
    } catch (const std::exception& error) {
        logger().warning("paint sidecar load failed for ", filepath.string());
        logger().debug("sidecar error: ", error.what());
    }
}

// The cell array needs offsets and corners of one integer type, so a caller passes two 32-bit
// arrays or two vtkIdType arrays, never a mix. Triangle t owns the corners from offsets[t] up to
// offsets[t + 1], so offsets has one entry more than there are triangles.
vtkSmartPointer<vtkPolyData> polydata_of(vtkDataArray* coords, vtkDataArray* offsets, vtkDataArray* corners) {
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, corners);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(cells);
    return pd;
}

vtkSmartPointer<vtkPolyData> stl_merged(const fs::path& path) {
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    auto corners = vtkSmartPointer<vtkTypeInt32Array>::New();
    // The reader asks for its storage through the two callbacks once it knows a size. Each sizes
    // its array before taking the pointer, since resizing may move the storage.
    read_stl_indexed(
        path,
        [&](std::size_t n) {
            coords->SetNumberOfTuples(static_cast<vtkIdType>(n));
            return coords->GetPointer(0);
        },
        [&](std::size_t m) {
            corners->SetNumberOfValues(static_cast<vtkIdType>(3 * m));
            return corners->GetPointer(0);
        });
    constexpr std::size_t kGrain = std::size_t{1} << 16;
    const auto n = static_cast<std::size_t>(corners->GetNumberOfValues() / 3);
    std::int32_t* c = n > 0 ? corners->GetPointer(0) : nullptr;
    // A triangle is collapsed when two of its corners have the same point index, as 4, 7, 4 has.
    // Merging points can cause this in a triangle whose corners were distinct in the file.
    const auto collapsed = [&](std::size_t t) {
        return c[3 * t] == c[3 * t + 1] || c[3 * t + 1] == c[3 * t + 2] || c[3 * t] == c[3 * t + 2];
    };
    std::atomic<bool> any_collapsed{false};
    // Each range gathers its result in a local flag and writes the shared atomic at most once, so
    // the ranges do not contend for it on every triangle.
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        bool here = false;
        for (std::size_t t = begin; t < end; ++t) here |= collapsed(t);
        if (here) any_collapsed = true;
    });
    std::size_t kept = n;
    if (any_collapsed) {
        kept = 0;
        // Compacts in place and in file order. It runs serially because each target depends on how
        // many triangles were kept before: with triangle 1 of 0, 1, 2 collapsed, triangle 2 moves
        // to slot 1 and kept ends at 2. The target never passes the source, so no unread triangle
        // is overwritten.
        for (std::size_t t = 0; t < n; ++t)
            if (!collapsed(t)) std::copy(c + 3 * t, c + 3 * t + 3, c + 3 * kept++);
        corners->SetNumberOfValues(static_cast<vtkIdType>(3 * kept));
    }
    auto offsets = vtkSmartPointer<vtkTypeInt32Array>::New();
    // One closing entry beyond the triangles: two kept triangles give 0, 3, 6, and none gives a
    // single 0.
    offsets->SetNumberOfValues(static_cast<vtkIdType>(kept + 1));
    std::int32_t* off = offsets->GetPointer(0);
    core::parallel_ranges(kept + 1, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t t = begin; t < end; ++t) off[t] = static_cast<std::int32_t>(3 * t);
    });
    return polydata_of(coords, offsets, corners);
}

// Three own points per triangle, connectivity 0, 1, 2, ...
vtkSmartPointer<vtkPolyData> stl_soup(const fs::path& path) {
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    std::size_t triangles = 0;
    // The callback also records the triangle count, which the offsets and the connectivity below
    // are sized from.
    read_stl_soup(path, [&](std::size_t n) {
        triangles = n;
        coords->SetNumberOfTuples(static_cast<vtkIdType>(3 * n));
        return coords->GetPointer(0);
    });
    const auto corners = static_cast<vtkIdType>(3 * triangles);
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    offsets->SetNumberOfValues(static_cast<vtkIdType>(triangles) + 1);
    vtkIdType* off = offsets->GetPointer(0);
    for (vtkIdType t = 0; t <= static_cast<vtkIdType>(triangles); ++t) off[t] = 3 * t;
    auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
    conn->SetNumberOfValues(corners);
    std::iota(conn->GetPointer(0), conn->GetPointer(0) + corners, vtkIdType{0});
    return polydata_of(coords, offsets, conn);
}

}  // namespace

vtkSmartPointer<vtkPolyData> read_stl_polydata(const fs::path& path, StlPoints points) {
    return points == StlPoints::Shared ? stl_merged(path) : stl_soup(path);
}

vtkSmartPointer<vtkPolyData> read_mesh_polydata(const fs::path& path, StlPoints stl_points) {
    if (mesh_format(path) == MeshFormat::Stl) return read_stl_polydata(path, stl_points);
    std::vector<geom::Rgb> vertex_rgb;
    const geom::IndexedMesh mesh = read_mesh(path, {.vertex_rgb = &vertex_rgb});
    auto polydata = geom::to_polydata(mesh, geom::PointPrecision::Float);
    // Colours are used only when there is exactly one per point; otherwise the polydata stays as
    // to_polydata made it.
    if (!vertex_rgb.empty() && static_cast<Eigen::Index>(vertex_rgb.size()) == mesh.num_points()) {
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        rgb->SetName(geom::kRgbArray);
        rgb->SetNumberOfComponents(3);
        rgb->SetNumberOfTuples(static_cast<vtkIdType>(vertex_rgb.size()));
        // Copies the colours as one run of bytes, which relies on Rgb being three bytes without
        // padding.
        std::copy(vertex_rgb.front().data(), vertex_rgb.front().data() + 3 * vertex_rgb.size(), rgb->GetPointer(0));
        polydata->GetPointData()->AddArray(rgb);
        // The face colours go, so that the mesh carries "RGB" on its points only and not on its
        // cells as well.
        polydata->GetCellData()->RemoveArray(geom::kRgbArray);
    }
    return polydata;
}

vtkSmartPointer<vtkPolyData> read_piece_polydata(const fs::path& path) {
    const MeshFormat format = mesh_format(path);
    if (format == MeshFormat::Stl) return read_stl_polydata(path, StlPoints::Shared);
    geom::IndexedMesh mesh = read_mesh(path);
    // The sidecar counts faces as the file reader delivers them. With 100 faces of which 2 vanish
    // in the merge, its 100 entries would no longer fit the 98 left, and the provenance would be
    // ignored.
    if (format == MeshFormat::Ply) {
        attach_provenance(mesh, path);  // before the merge drops faces
        mesh = geom::weld_identical_points(mesh);
    } else {
        geom::drop_collapsed_faces(mesh);  // an OBJ's points are shared as the file gives them
    }
    // Float points, as the files hold them.
    return geom::to_polydata(mesh, geom::PointPrecision::Float);
}

}  // namespace morcela::io
