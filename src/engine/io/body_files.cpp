/*
 * Moves bodies between files and the polydata shown on screen. For an STL, read_body_file first
 * asks try_load_cache for a sewn mesh and falls back to the raw triangles, marked as still to be
 * sewn. add_display_helpers then completes a body that was read, and write_body_file goes the
 * other way. The cache is found through a key of the source file, from which cache_path makes the
 * file name.
 */
#include "io/body_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "geom/sewing.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_polydata.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <exception>
#include <system_error>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.body_files"); }

}  // namespace

BodyRead read_body_file(const fs::path& file, const std::optional<fs::path>& project_dir) {
    // An STL is read as a soup to be sewn, unless the Workzone keeps this very file sewn.
    const bool soup = mesh_format(file) == MeshFormat::Stl;
    // Stays empty for a PLY or OBJ, which are never sewn here.
    std::optional<SourceKey> key;
    if (soup) {
        key = source_key(file);  // before the read: a later change is never cached as this
        // A cached body goes back without its key, since no sewing is pending for it.
        if (auto cached = try_load_cache(project_dir, file, key)) return {cached, false, std::nullopt, nullptr, nullptr};
    }
    return {read_mesh_polydata(file, StlPoints::PerTriangle), soup, key, nullptr, nullptr};
}

// The values put in the local array are dropped; the calls are made for the results that polydata
// itself keeps.
void keep_bounds(vtkPolyData* polydata) {
    if (!polydata) return;
    double bounds[6];
    polydata->GetBounds(bounds);
    polydata->GetCellsBounds(bounds);
}

void add_display_helpers(BodyRead& body) {
    if (!body.polydata || body.polydata->GetNumberOfCells() == 0) return;
    // Kept by the polydata: the camera reset on the GUI thread reads them.
    keep_bounds(body.polydata);
    // A soup leaves with its bounds only, so callers must expect reference and locator to be null.
    if (body.sewing_pending) return;
    body.reference = vtkSmartPointer<vtkPolyData>::New();
    // A deep copy, so that later changes to the displayed points do not reach the reference.
    body.reference->DeepCopy(body.polydata);
    body.locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    body.locator->SetDataSet(body.polydata);
    // Built now, on the calling thread; otherwise VTK would build it at the first query.
    body.locator->BuildLocator();
}

// Only puts the path together; whether a cache file exists there is for the caller to test.
std::optional<fs::path> cache_path(const std::optional<fs::path>& project_dir, const std::optional<SourceKey>& key) {
    if (!project_dir || project_dir->empty() || !key) return std::nullopt;
    return *project_dir / SEW_CACHE_DIR / cache_file_name(*key);
}

std::optional<fs::path> cache_path(const std::optional<fs::path>& project_dir, const fs::path& stl_path) {
    if (!project_dir || project_dir->empty()) return std::nullopt;
    return cache_path(project_dir, source_key(stl_path));
}

// Any exception ends as a logged warning and null, so a damaged cache costs a fresh read of the
// STL and not the load itself. A cache file that does not exist is the ordinary case and is not
// logged.
vtkSmartPointer<vtkPolyData> try_load_cache(const std::optional<fs::path>& project_dir, const fs::path& stl_path,
                                            const std::optional<SourceKey>& key) {
    try {
        const auto cache = key ? cache_path(project_dir, key) : cache_path(project_dir, stl_path);
        if (!cache) return nullptr;
        std::error_code ec;
        if (!fs::is_regular_file(*cache, ec)) return nullptr;
        auto sewn = load_cache(*cache, stl_path);
        if (!sewn) return nullptr;
        auto polydata = geom::build_polydata(sewn->points, sewn->faces);
        logger().info("Sewn mesh taken from the cache: ", cache->string());
        return polydata;
    } catch (const std::exception& e) {
        logger().warning("Sewn-mesh cache not used: ", e.what());
        return nullptr;
    }
}

// The type follows kind and not path, so path may carry another extension, such as that of a
// temporary file. When a PLY body has colours on both points and cells, the point colours win and
// the vertices stay shared.
void write_body_file(vtkPolyData* polydata, const fs::path& path, const fs::path& kind) {
    if (!core::is_ply_piece(kind)) {
        write_stl(path, geom::from_polydata(polydata));
    } else if (!polydata->GetPointData()->GetArray(geom::kRgbArray) &&
               polydata->GetCellData()->GetArray(geom::kRgbArray)) {
        write_ply(path, geom::from_polydata(polydata));  // face colours: three own vertices per face
    } else {
        write_ply_from_polydata(polydata, path);
    }
}

}  // namespace morcela::io
