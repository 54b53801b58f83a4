#pragma once

#include "geom/sewing.hpp"
#include "io/body_files.hpp"
#include "io/sew_cache.hpp"

#include "workers/job.hpp"

#include <QThread>

#include <vtkFloatArray.h>
#include <vtkTypeInt64Array.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStaticCellLocator.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace morcela::workers {

// What a sewing worker reads: the displayed body's own float points and 64-bit triangle
// arrays, shared (nothing writes them in place while a worker holds them: a body that
// changes gets new arrays), or copies of them when the body is stored otherwise.
struct SewInput {
    vtkSmartPointer<vtkFloatArray> points;
    vtkSmartPointer<vtkTypeInt64Array> offsets;
    vtkSmartPointer<vtkTypeInt64Array> connectivity;
    geom::UnsewnArrays copies;  // used when points is null

    // The shared arrays of polydata when it holds float points and 64-bit cells, else copies.
    static SewInput of(vtkPolyData* polydata);
};

// What a sewing worker delivers, ready to be put in place on the GUI thread.
struct SewResult {
    std::shared_ptr<const geom::SewnArrays> sewn;
    vtkSmartPointer<vtkPolyData> polydata;           // the sewn mesh
    vtkSmartPointer<vtkPolyData> reference;          // a copy of it, for the Scale tool
    vtkSmartPointer<vtkStaticCellLocator> locator;   // over polydata (same cells)
    std::filesystem::path stl_path;
    std::optional<io::SourceKey> key;  // of stl_path when the body was read
    double elapsed = 0.0;  // seconds of the merge
    bool cache_written = false;  // the worker writes the cache after delivering this
};

// Sews a body's arrays, on any thread. Throws std::invalid_argument when a cell is not a triangle
// or the arrays do not match.
geom::SewnArrays sew_input(const SewInput& input);
// What the GUI thread would otherwise build, and wait for, around sewn arrays: the polydata, its
// copy and the mouse's cell locator; on any thread.
SewResult sewn_result(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                      std::optional<io::SourceKey> key, double elapsed);

// A body file read (io::read_body_file) with all that the GUI thread would otherwise build or
// start after it done here: a soup sewn (and the Workzone's sewn-mesh cache written), the copy for
// the Scale tool and the cell locator built. Shown by the window, it starts no sewing.
io::BodyRead read_body_ready(const std::filesystem::path& file, const std::optional<std::filesystem::path>& project_dir);

// Sews a body's arrays and, given a cache file, writes the Workzone's cache once the result is
// delivered. Touches nothing else; the result is taken on the GUI thread once `done` arrived.
class MeshSewWorker : public Job {
    Q_OBJECT
public:
    // key: the source's key when the body was read from it; the cache is written only while
    // the file still has it.
    MeshSewWorker(SewInput input, std::filesystem::path stl_path, std::optional<std::filesystem::path> cache_file,
                  std::optional<io::SourceKey> key, QObject* parent = nullptr);

    // The result, or none when interrupted before the merge or when the merge failed.
    std::optional<SewResult> take_result();

signals:
    void done();

protected:
    void run() override;

private:
    SewInput input_;
    std::filesystem::path stl_path_;
    std::optional<std::filesystem::path> cache_file_;
    std::optional<io::SourceKey> key_;
    std::optional<SewResult> result_;
};

// Writes a cache from already sewn arrays; logs only.
class CacheWriteWorker : public Job {
    Q_OBJECT
public:
    CacheWriteWorker(std::shared_ptr<const geom::SewnArrays> sewn, std::filesystem::path stl_path,
                     std::filesystem::path cache_file, std::optional<io::SourceKey> key, QObject* parent = nullptr);

protected:
    void run() override;

private:
    std::shared_ptr<const geom::SewnArrays> sewn_;
    std::filesystem::path stl_path_;
    std::filesystem::path cache_file_;
    std::optional<io::SourceKey> key_;
};

}  // namespace morcela::workers
