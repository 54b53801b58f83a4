#pragma once

// Defect detectors over the whole analysed mesh: open and non-manifold edges, pinched points,
// the no-thickness test and foldovers, with the layer meshes and halos the display draws.

#include "analyse/analysis_result.hpp"
#include "analyse/mesh_edges.hpp"
#include "geom/indexed_mesh.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace morcela::analyse {

inline constexpr double SLICER_TOL_MM = 0.001;
inline constexpr double NO_THICKNESS_BORDER_RATIO = 0.5;
inline constexpr double FOLDOVER_ANGLE_DEG = 179.0;

using Edge = std::array<std::uint32_t, 2>;

struct EdgeCounts {
    std::vector<Edge> open;          // used by one face, ascending (a, b)
    std::vector<Edge> non_manifold;  // used by three faces or more, ascending (a, b)
};
EdgeCounts edge_counts(const EdgeTable& edges);

// The open edges less those whose border group (edges linked through shared vertices) fits in
// a box of diagonal below tol_mm, in the order given. groups_dropped receives the small groups.
std::vector<Edge> drop_micro_loops(const std::vector<Edge>& be, const Eigen::MatrixX3d& V, double tol_mm,
                                   std::size_t* groups_dropped = nullptr);

// Length of the longest connected group of open edges, mm (0 without open edge).
double longest_border_mm(const std::vector<Edge>& be, const Eigen::MatrixX3d& V);

// Vertices whose faces fall into two fans or more (groups of faces touching only at the
// vertex), ascending. Faces with a repeated vertex are left out.
std::vector<std::int64_t> pinched_vertices(const Eigen::MatrixX3i& F, std::int64_t num_vertices);

// Faces on a two-face edge whose unit normals make an angle above angle_deg, ascending.
std::vector<std::int64_t> detect_foldovers_angle(const EdgeTable& edges, const Eigen::MatrixX3i& F,
                                                 const Eigen::MatrixX3d& V,
                                                 double angle_deg = FOLDOVER_ANGLE_DEG);

// The layer mesh of the given faces (in that order): the vertices they use, ascending, and the
// faces renumbered into them.
MeshComponent layer_mesh(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const std::vector<std::int64_t>& faces);

struct Halo {
    MeshComponent mesh;
    std::vector<std::uint8_t> inner;  // per halo vertex: also a vertex of a faulty face
};
// The faces sharing a vertex with a faulty face, the faulty ones excluded; none when empty.
std::optional<Halo> layer_halo(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F,
                               const std::vector<std::int64_t>& bad_idx);

// Signed volume (divergence theorem) and area of the whole mesh.
double mesh_signed_volume(const geom::IndexedMesh& mesh);
double mesh_area(const geom::IndexedMesh& mesh);

// The stages as the analysis runs them; each fills its fields of result.
// Open and non-manifold edges; kept_open receives the open edges kept.
void detect_edges(const geom::IndexedMesh& mesh, const EdgeTable& edges, AnalysisResult& result,
                  std::vector<Edge>& kept_open);
// Pinched points; catches and logs its own failures.
void detect_pinched(const geom::IndexedMesh& mesh, AnalysisResult& result);
// No-thickness test from the kept open edges; catches and logs its own failures.
void detect_thickness(const geom::IndexedMesh& mesh, const std::vector<Edge>& kept_open, AnalysisResult& result);
// Foldovers; faces_known is called once the foldover faces are known. Catches its own failures.
void detect_foldovers(const geom::IndexedMesh& mesh, const EdgeTable& edges, AnalysisResult& result,
                      const std::function<void()>& faces_known);

}  // namespace morcela::analyse
