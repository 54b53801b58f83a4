/*
 * Loads a body's mesh as VTK polydata and writes one back to disk. An STL is looked up in the
 * project's sewn-mesh cache first; on a miss its loose triangles are read and marked as pending,
 * and read_body_ready sews them and stores the result for the next load. The source key travels in
 * BodyRead from the read to the cache write, so an entry is filed under the file state that was
 * taken before reading. Other formats skip sewing and get their reference copy and locator from
 * add_display_helpers.
 */
#include "services/body_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "geom/polydata.hpp"
#include "geom/sewing.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_polydata.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"
#include "workers/mesh_sew_worker.hpp"

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

namespace morcela::services {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.services.body_files"); }

}  // namespace

BodyRead read_body_file(const fs::path& file, const std::optional<fs::path>& project_dir) {
    // An STL is read as a soup to be sewn, unless the Workzone keeps this very file sewn.
    const bool soup = io::mesh_format(file) == io::MeshFormat::Stl;
    std::optional<io::SourceKey> key;
    if (soup) {
        key = io::source_key(file);  // before the read: a later change is never cached as this
        // A hit returns with sewing_pending false and no key, since nothing is left to sew or to
        // store.
        if (auto cached = try_load_cache(project_dir, file, key)) return {cached, false, std::nullopt, nullptr, nullptr};
    }
    // soup doubles as the sewing_pending flag, and key stays empty for formats other than STL.
    return {io::read_mesh_polydata(file, io::StlPoints::PerTriangle), soup, key, nullptr, nullptr};
}

// The local array is thrown away: the calls are made because VTK stores the computed boxes in the
// polydata, one over the points and one over the cells.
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
    // A pending soup gets its bounds only, because sewing replaces the polydata and brings its own
    // reference and locator.
    if (body.sewing_pending) return;
    body.reference = vtkSmartPointer<vtkPolyData>::New();
    // A deep copy, so later changes to the shown polydata's points do not reach the reference.
    body.reference->DeepCopy(body.polydata);
    body.locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    body.locator->SetDataSet(body.polydata);
    body.locator->BuildLocator();
}

BodyRead read_body_ready(const fs::path& file, const std::optional<fs::path>& project_dir) {
    BodyRead body = read_body_file(file, project_dir);
    if (!body.polydata || body.polydata->GetNumberOfCells() == 0) return body;
    if (body.sewing_pending) {
        const auto start = std::chrono::steady_clock::now();
        auto sewn = std::make_shared<const geom::SewnArrays>(workers::sew_input(workers::SewInput::of(body.polydata)));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        workers::SewResult ready = workers::sewn_result(sewn, file, body.key, elapsed);
        // The three are replaced together, as they describe the same sewn mesh; the bounds must
        // then be computed again for the new polydata.
        body.polydata = ready.polydata;
        body.reference = ready.reference;
        body.locator = ready.locator;
        body.sewing_pending = false;
        keep_bounds(body.polydata);
        logger().info("Sewn ", file.string(), ": ", body.polydata->GetNumberOfPoints(), " points, ",
                      body.polydata->GetNumberOfCells(), " triangles in ", elapsed, " s");
        // The body is already complete here, so a failed cache write costs only a warning and
        // another sewing at the next load.
        try {
            if (const auto cache = cache_path(project_dir, body.key))
                logger().info("Sewn-mesh cache written: ", io::write_cache(*cache, file, *sewn, body.key).string());
        } catch (const std::exception& e) {
            logger().warning("Sewn-mesh cache not written for ", file.string(), ": ", e.what());
        }
        return body;
    }
    add_display_helpers(body);
    return body;
}

std::optional<fs::path> cache_path(const std::optional<fs::path>& project_dir, const std::optional<io::SourceKey>& key) {
    if (!project_dir || project_dir->empty() || !key) return std::nullopt;
    return *project_dir / io::SEW_CACHE_DIR / io::cache_file_name(*key);
}

std::optional<fs::path> cache_path(const std::optional<fs::path>& project_dir, const fs::path& stl_path) {
    if (!project_dir || project_dir->empty()) return std::nullopt;
    return cache_path(project_dir, io::source_key(stl_path));
}

vtkSmartPointer<vtkPolyData> try_load_cache(const std::optional<fs::path>& project_dir, const fs::path& stl_path,
                                            const std::optional<io::SourceKey>& key) {
    // Any standard exception becomes null, which sends read_body_file on to the source file.
    try {
        // Without a key, one is taken from the file as it is now.
        const auto cache = key ? cache_path(project_dir, key) : cache_path(project_dir, stl_path);
        if (!cache) return nullptr;
        std::error_code ec;
        if (!fs::is_regular_file(*cache, ec)) return nullptr;
        auto sewn = io::load_cache(*cache, stl_path);
        if (!sewn) return nullptr;
        auto polydata = geom::build_polydata(sewn->points, sewn->faces);
        logger().info("Sewn mesh taken from the cache: ", cache->string());
        return polydata;
    } catch (const std::exception& e) {
        logger().warning("Sewn-mesh cache not used: ", e.what());
        return nullptr;
    }
}

// kind alone picks the format; the extension of path is not looked at here. Colours held on the
// cells take the second branch only when the points carry none.
void write_body_file(vtkPolyData* polydata, const fs::path& path, const fs::path& kind) {
    if (!core::is_ply_piece(kind)) {
        io::write_stl(path, geom::from_polydata(polydata));
    } else if (!polydata->GetPointData()->GetArray(geom::kRgbArray) &&
               polydata->GetCellData()->GetArray(geom::kRgbArray)) {
        io::write_ply(path, geom::from_polydata(polydata));  // face colours: three own vertices per face
    } else {
        io::write_ply_from_polydata(polydata, path);
    }
}

}  // namespace morcela::services
