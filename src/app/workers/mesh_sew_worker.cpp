/*
 * Merges a body's loose triangles into a sewn mesh and prepares what the window needs around it,
 * away from the GUI thread. SewInput::of() picks shared arrays or copies, sew_input() checks and
 * merges them, and sewn_result() builds the polydata, its copy and the locator. MeshSewWorker runs
 * these steps as a job, while read_body_ready() runs them inside a file read on the caller's
 * thread. The sewn arrays are held by shared pointer, so the cache can still be written from them
 * after the result has been handed over.
 */
#include "workers/mesh_sew_worker.hpp"

#include "core/log.hpp"
#include "io/body_files.hpp"
#include "io/sew_cache.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <exception>
#include <utility>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.mesh_sew_worker"); }

}  // namespace

// Sharing needs float points with three components, 64-bit cell storage and polygons only.
// Anything else, a null polydata included, leaves the three pointers null and goes through copies;
// spans_of() tells the two cases apart by points alone.
SewInput SewInput::of(vtkPolyData* polydata) {
    SewInput input;
    vtkCellArray* polys = polydata ? polydata->GetPolys() : nullptr;
    // SafeDownCast gives null for points of another type, such as double, which sends the body to
    // the copying branch.
    auto* points = polydata && polydata->GetPoints() ? vtkFloatArray::SafeDownCast(polydata->GetPoints()->GetData())
                                                     : nullptr;
    const bool only_polys = polydata && polydata->GetNumberOfVerts() == 0 && polydata->GetNumberOfLines() == 0 &&
                            polydata->GetNumberOfStrips() == 0;
    if (points && points->GetNumberOfComponents() == 3 && polys && polys->IsStorage64Bit() && only_polys) {
        input.points = points;
        input.offsets = polys->GetOffsetsArray64();
        input.connectivity = polys->GetConnectivityArray64();
    } else {
        input.copies = geom::unsewn_arrays(polydata);
    }
    return input;
}

namespace {

// The shared arrays as sewing reads them; throws when a cell is not a triangle.
std::pair<std::span<const float>, std::span<const std::int64_t>> spans_of(const SewInput& input) {
    // The returned spans own nothing: they point into input, which has to outlive them.
    if (!input.points) return {input.copies.points, input.copies.conn};
    // There is one offset more than there are cells. An empty offsets array gives -1 here, so the
    // loop below does not run and the max() after it asks for an empty connectivity.
    const vtkIdType cells = input.offsets->GetNumberOfValues() - 1;
    const vtkTypeInt64* offsets = input.offsets->GetPointer(0);
    // Triangles packed without gaps have offsets 0, 3, 6 and so on. A quad in second place gives
    // 0, 3, 7 and is refused at c = 2, where 6 is expected.
    for (vtkIdType c = 0; c <= cells; ++c)
        if (offsets[c] != 3 * c) throw std::invalid_argument("a cell of the body is not a triangle");
    if (input.connectivity->GetNumberOfValues() != 3 * std::max<vtkIdType>(cells, 0))
        throw std::invalid_argument("the body's cells do not match their offsets");
    // The two 64-bit types can be distinct to the compiler (long and long long), hence the cast
    // below; the assertion guards the size it relies on.
    static_assert(sizeof(vtkTypeInt64) == sizeof(std::int64_t));
    return {std::span<const float>(input.points->GetPointer(0), std::size_t(3 * input.points->GetNumberOfTuples())),
            std::span<const std::int64_t>(reinterpret_cast<const std::int64_t*>(input.connectivity->GetPointer(0)),
                                          std::size_t(input.connectivity->GetNumberOfValues()))};
}

}  // namespace

geom::SewnArrays sew_input(const SewInput& input) {
    const auto [points, conn] = spans_of(input);
    return geom::sew_arrays(points, conn);
}

// The sewn arrays must not be null, as they are read at once. The elapsed time is only passed
// through and does not cover the building done here.
SewResult sewn_result(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                      std::optional<io::SourceKey> key, double elapsed) {
    SewResult result{sewn, nullptr, nullptr, nullptr, std::move(stl_path), key, elapsed, false};
    result.polydata = geom::build_polydata(sewn->points, sewn->faces);
    result.reference = vtkSmartPointer<vtkPolyData>::New();
    // A deep copy shares no arrays with the displayed mesh, so changing one leaves the other as it
    // was.
    result.reference->DeepCopy(result.polydata);
    result.locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    result.locator->SetDataSet(result.polydata);
    result.locator->BuildLocator();
    return result;
}

io::BodyRead read_body_ready(const std::filesystem::path& file, const std::optional<std::filesystem::path>& project_dir) {
    io::BodyRead body = io::read_body_file(file, project_dir);
    // A body without cells is returned as read, with no sewing and no helpers added.
    if (!body.polydata || body.polydata->GetNumberOfCells() == 0) return body;
    if (body.sewing_pending) {
        const auto start = std::chrono::steady_clock::now();
        auto sewn = std::make_shared<const geom::SewnArrays>(sew_input(SewInput::of(body.polydata)));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        SewResult ready = sewn_result(sewn, file, body.key, elapsed);
        body.polydata = ready.polydata;
        body.reference = ready.reference;
        body.locator = ready.locator;
        body.sewing_pending = false;
        io::keep_bounds(body.polydata);
        logger().info("Sewn ", file.string(), ": ", body.polydata->GetNumberOfPoints(), " points, ",
                      body.polydata->GetNumberOfCells(), " triangles in ", elapsed, " s");
        // The body is complete by now, so a cache that cannot be written costs only a warning and
        // the body is still returned.
        try {
            if (const auto cache = io::cache_path(project_dir, body.key))
                logger().info("Sewn-mesh cache written: ", io::write_cache(*cache, file, *sewn, body.key).string());
        } catch (const std::exception& e) {
            logger().warning("Sewn-mesh cache not written for ", file.string(), ": ", e.what());
        }
        return body;
    }
    // Reached when the file needed no sewing, so only the display helpers are still to be built.
    io::add_display_helpers(body);
    return body;
}

MeshSewWorker::MeshSewWorker(SewInput input, std::filesystem::path stl_path,
                             std::optional<std::filesystem::path> cache_file, std::optional<io::SourceKey> key,
                             QObject* parent)
    : Job(parent),
      input_(std::move(input)),
      stl_path_(std::move(stl_path)),
      cache_file_(std::move(cache_file)),
      key_(key) {}

// Moves the result out and leaves none behind, so a second call returns nothing.
std::optional<SewResult> MeshSewWorker::take_result() { return std::exchange(result_, std::nullopt); }

// Emits done exactly once on each path, also after a stop or a failure; the receiver learns which
// it was from take_result() returning none.
void MeshSewWorker::run() {
    if (isInterruptionRequested()) {
        input_ = {};
        emit done();
        return;
    }
    std::shared_ptr<const geom::SewnArrays> sewn;
    const auto start = std::chrono::steady_clock::now();
    try {
        sewn = std::make_shared<const geom::SewnArrays>(sew_input(input_));
    } catch (const std::exception& e) {
        logger().error("Sewing ", stl_path_.string(), " failed: ", e.what());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Lets go of the shared arrays, or the copies, as soon as the merge has ended, before the new
    // mesh takes up memory.
    input_ = {};
    // The merge takes no cancel probe, so a stop requested during it is noticed only here and the
    // sewn arrays are dropped.
    if (!sewn || isInterruptionRequested()) {
        emit done();
        return;
    }
    SewResult result;
    try {
        result = sewn_result(sewn, stl_path_, key_, elapsed);
    } catch (const std::exception& e) {
        logger().error("Sewn mesh of ", stl_path_.string(), " not built: ", e.what());
        emit done();
        return;
    }
    // The sewn mesh goes on screen first; the cache is written afterwards on this thread.
    const bool writes_cache = cache_file_ && key_ && !isInterruptionRequested();
    // Set before the write is tried: it tells the receiver that a write follows, not that it
    // succeeded.
    result.cache_written = writes_cache;
    // The result has to be stored before done is emitted, because the receiver may take it at once
    // from another thread. After the signal this method no longer touches result_ and works from
    // its own sewn pointer.
    result_ = std::move(result);
    emit done();
    if (!writes_cache) return;
    try {
        const auto path = io::write_cache(*cache_file_, stl_path_, *sewn, key_);
        logger().info("Sewn-mesh cache written: ", path.string());
    } catch (const std::exception& e) {
        logger().warning("Sewn-mesh cache not written for ", stl_path_.string(), ": ", e.what());
    }
}

CacheWriteWorker::CacheWriteWorker(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                                   std::filesystem::path cache_file, std::optional<io::SourceKey> key,
                                   QObject* parent)
    : Job(parent),
      sewn_(std::move(sewn)),
      stl_path_(std::move(stl_path)),
      cache_file_(std::move(cache_file)),
      key_(key) {}

// Needs a non-null sewn_ and gives up its share at the end, so a worker object is good for one
// run. A failed write ends in the log, with no signal of its own.
void CacheWriteWorker::run() {
    try {
        const auto path = io::write_cache(cache_file_, stl_path_, *sewn_, key_);
        logger().info("Sewn-mesh cache written: ", path.string());
    } catch (const std::exception& e) {
        logger().warning("Sewn-mesh cache not written for ", stl_path_.string(), ": ", e.what());
    }
    sewn_.reset();
}

}  // namespace morcela::workers
