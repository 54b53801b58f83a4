#pragma once

// The mesh steps of a Simplify run around the decimation: reading the body, the one-block
// decimation with its in-process fallback, the removal of duplicate triangles and folds, the
// flipped-normal estimate and the output name.

#include "geom/indexed_mesh.hpp"
#include "simplify/sm_isolated.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStaticCellLocator.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::simplify {

inline constexpr std::size_t _MAX_FLIP_SAMPLE = 5000;
// Engine tags of the "Done" text.
inline constexpr std::string_view ENGINE_TAG = "quadric";
inline constexpr std::string_view FALLBACK_TAG = "vtkQD";

// What the duplicate removal found.
struct DedupStats {
    std::size_t groups = 0;    // groups of identical triangles
    std::size_t removed = 0;   // faces removed, flat ones included
    std::size_t folds = 0;     // groups holding both orientations
    std::size_t same_dir = 0;  // groups of one orientation
    std::size_t flat = 0;      // faces with two equal corners
    std::vector<bool> keep;    // per input face
};

// Colour reference of a coloured PLY: centroid and colour of each of its triangles.
struct ColorReference {
    Eigen::MatrixX3d centroids;
    std::vector<geom::Rgb> colors;
};

// The colour reference of triangles whose points carry colours: centroid and first-corner colour
// of each face. None without faces or when the colours are not one per point (logged).
std::optional<ColorReference> _color_reference(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                               const std::vector<geom::Rgb>& point_rgb);

// The body to decimate (points welded by exact float identity) and, for a coloured PLY, its
// colour reference. Throws on a file that cannot be read.
struct BodyRead {
    geom::IndexedMesh mesh;
    std::optional<ColorReference> color_ref;
};
BodyRead _read_mesh(const std::filesystem::path& path);

// The stem without a trailing "-SIM" and digits (any case).
std::string simplify_base_stem(const std::filesystem::path& path);
// <base>-SIM<ext>, else the first free <base>-SIM<k><ext>, k = 1, 2, ...
std::filesystem::path _next_sim_output_path(const std::filesystem::path& input_path, const std::string& ext);

// Kept faces (input order) and the statistics. Points are welded by exact coordinates for the
// detection only; faces are sorted once by their welded corner triples.
std::pair<Eigen::MatrixX3i, DedupStats> _drop_duplicate_triangles(const Eigen::MatrixX3d& points,
                                                                  const Eigen::MatrixX3i& faces);

// max(1, floor(n (1 - reduction))).
std::int64_t target_count(std::int64_t n_faces, double reduction);

// The one-block decimation: the child, else VTK's quadric decimation in this process (not
// after EngineStopped, which passes through with cancel). Duplicates and folds are removed
// from the result; stats and tag receive what happened.
geom::IndexedMesh _decimate(const geom::IndexedMesh& mesh, double reduction, bool volume_preservation,
                            const IsolatedRun& run, DedupStats& stats, std::string& tag);

// In-process VTK quadric decimation.
geom::IndexedMesh vtk_quadric_decimation(const geom::IndexedMesh& mesh, double reduction, bool volume_preservation);

// The input surface with its consistent face normals and a locator over it: what the flipped
// count compares the output against (built while the decimation runs).
struct FlipReference {
    vtkSmartPointer<vtkPolyData> surface;
    vtkSmartPointer<vtkStaticCellLocator> locator;
};
FlipReference _flip_reference(const geom::IndexedMesh& before);

// Estimated output faces whose normal points against the input surface nearest to them.
std::int64_t _count_flipped_normals(const geom::IndexedMesh& before, const geom::IndexedMesh& after,
                                    const std::function<void(int pct, std::size_t done, std::size_t total)>& progress = {});
// The same against a reference built beforehand (none when the input has no face).
std::int64_t _count_flipped_normals(const FlipReference& before, const geom::IndexedMesh& after,
                                    const std::function<void(int pct, std::size_t done, std::size_t total)>& progress = {});

// The float32 mesh with its points merged by exact identity, faces renumbered (face order and
// count kept).
geom::IndexedMesh weld_float_exact(const Eigen::MatrixX3d& points, const Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3>& faces);

}  // namespace morcela::simplify
