#pragma once

#include "geom/sewing.hpp"

#include <QThread>

#include <filesystem>
#include <memory>
#include <optional>

namespace morcela::workers {

// What a sewing worker delivers.
struct SewResult {
    std::shared_ptr<const geom::SewnArrays> sewn;
    std::filesystem::path stl_path;
    double elapsed = 0.0;  // seconds of the merge
    bool cache_written = false;
};

// Sews copies of a body's unsewn arrays and, given a cache file, writes the Workzone's cache.
// Touches nothing else; the result is taken on the GUI thread once `done` arrived.
class MeshSewWorker : public QThread {
    Q_OBJECT
public:
    MeshSewWorker(geom::UnsewnArrays arrays, std::filesystem::path stl_path,
                  std::optional<std::filesystem::path> cache_file, QObject* parent = nullptr);

    // The result, or none when interrupted before the merge or when the merge failed.
    std::optional<SewResult> take_result();

signals:
    void done();

protected:
    void run() override;

private:
    geom::UnsewnArrays arrays_;
    std::filesystem::path stl_path_;
    std::optional<std::filesystem::path> cache_file_;
    std::optional<SewResult> result_;
};

// Writes a cache from already sewn arrays; logs only.
class CacheWriteWorker : public QThread {
    Q_OBJECT
public:
    CacheWriteWorker(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                     std::filesystem::path cache_file, QObject* parent = nullptr);

protected:
    void run() override;

private:
    std::shared_ptr<const geom::SewnArrays> sewn_;
    std::filesystem::path stl_path_;
    std::filesystem::path cache_file_;
};

}  // namespace morcela::workers
