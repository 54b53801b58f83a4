#pragma once

// Bodies, cavities and residues: the split of the analysed mesh into components (linked through
// edges of exactly two faces), their volumes and kinds, and the attachment of each cavity to
// the body that holds it.

#include "analyse/analysis_result.hpp"
#include "analyse/mesh_edges.hpp"
#include "analyse/progress.hpp"
#include "geom/indexed_mesh.hpp"

#include <optional>
#include <vector>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

namespace morcela::analyse {

inline constexpr int MIN_SOLID_FACES = 4;
inline constexpr double NEGLIGIBLE_VOLUME_FACTOR = 1e-6;
inline constexpr double CAVITY_HOST_MIN_INSIDE = 0.5;

// The component records in component order (faces ascending, vertices used ascending), less
// those whose box diagonal is below the slicer tolerance.
std::vector<MeshComponent> split_components(const geom::IndexedMesh& mesh, const EdgeTable& edges);

// Signed volume of a component; none when it is not finite.
std::optional<double> component_volume(const MeshComponent& component);

// Marks residues and cavities (with the corrections for an all-cavity or all-residue model).
void classify_components(std::vector<MeshComponent>& components);

// Sets the host of each cavity (by box alone when one body's box holds it, else by the share
// of its vertices inside the candidate bodies, smallest box first). Never throws: a failure
// leaves every cavity without host.
void attach_cavities(std::vector<MeshComponent>& components, const ProgressFn& progress);

// Sets each component's open_edges: the open edges (vertex pairs of the mesh) lying on it.
void count_open_edges(const geom::IndexedMesh& mesh, const std::vector<std::array<std::uint32_t, 2>>& open,
                      std::vector<MeshComponent>& components);

// What the open components of a model are beside its closed ones: their numbers in the Bodies
// layer's order (most faces first, from 1), how many components that order holds, and the share
// of the bodies' volume (cavities aside) in the closed ones, the open ones measured about their
// own centre.
struct OpenBodies {
    std::vector<int> numbers;
    int total = 0;
    double closed_volume_share = 0.0;
};
OpenBodies open_bodies(const std::vector<MeshComponent>& components);

// A closed surface of the component for VTK's point-in-surface tests. Throws
// std::invalid_argument when a face refers to a missing vertex.
vtkSmartPointer<vtkPolyData> component_polydata(const MeshComponent& component);

// For each point, whether VTK's enclosed-point selection finds it inside the surface.
std::vector<std::uint8_t> points_inside(vtkPolyData* surface, const PointArray& points);

// Axis-aligned box of a component's vertices: min x, y, z then max x, y, z.
std::array<double, 6> component_box(const MeshComponent& component);

}  // namespace morcela::analyse
