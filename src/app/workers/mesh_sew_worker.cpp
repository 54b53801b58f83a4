#include "workers/mesh_sew_worker.hpp"

#include "core/log.hpp"
#include "io/sew_cache.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.mesh_sew_worker"); }

}  // namespace

MeshSewWorker::MeshSewWorker(geom::UnsewnArrays arrays, std::filesystem::path stl_path,
                             std::optional<std::filesystem::path> cache_file, QObject* parent)
    : QThread(parent), arrays_(std::move(arrays)), stl_path_(std::move(stl_path)), cache_file_(std::move(cache_file)) {}

std::optional<SewResult> MeshSewWorker::take_result() { return std::exchange(result_, std::nullopt); }

void MeshSewWorker::run() {
    if (isInterruptionRequested()) {
        arrays_ = {};
        emit done();
        return;
    }
    std::shared_ptr<const geom::SewnArrays> sewn;
    const auto start = std::chrono::steady_clock::now();
    try {
        sewn = std::make_shared<const geom::SewnArrays>(geom::sew_arrays(arrays_.points, arrays_.conn));
    } catch (const std::exception& e) {
        logger().error("Sewing ", stl_path_.string(), " failed: ", e.what());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    arrays_ = {};
    if (!sewn) {
        emit done();
        return;
    }
    bool written = false;
    if (cache_file_ && !isInterruptionRequested()) {
        try {
            const auto path = io::write_cache(*cache_file_, stl_path_, *sewn);
            logger().info("Sewn-mesh cache written: ", path.string());
            written = true;
        } catch (const std::exception& e) {
            logger().warning("Sewn-mesh cache not written for ", stl_path_.string(), ": ", e.what());
        }
    }
    result_ = SewResult{std::move(sewn), stl_path_, elapsed, written};
    emit done();
}

CacheWriteWorker::CacheWriteWorker(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                                   std::filesystem::path cache_file, QObject* parent)
    : QThread(parent), sewn_(std::move(sewn)), stl_path_(std::move(stl_path)), cache_file_(std::move(cache_file)) {}

void CacheWriteWorker::run() {
    try {
        const auto path = io::write_cache(cache_file_, stl_path_, *sewn_);
        logger().info("Sewn-mesh cache written: ", path.string());
    } catch (const std::exception& e) {
        logger().warning("Sewn-mesh cache not written for ", stl_path_.string(), ": ", e.what());
    }
    sewn_.reset();
}

}  // namespace morcela::workers
