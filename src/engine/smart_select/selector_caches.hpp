#pragma once

// The records that the selection engine's operations keep on the engine between calls: defect
// neighbours and the unselected-component labels (region masks), the neighbour owners (Clean),
// the border segments and tip fixes (border tips).

#include "smart_select/mesh_arrays.hpp"
#include "smart_select/mesh_core.hpp"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morcela::smart_select {

// Per defect face, the ascending distinct ids of the faces that share one of its edges (the
// face itself left out), in compressed rows keyed by ascending face id.
class DefectNeighbours {
public:
    DefectNeighbours() = default;
    DefectNeighbours(std::vector<FaceId> faces, std::vector<std::int64_t> offsets, std::vector<FaceId> neighbours)
        : faces_(std::move(faces)), off_(std::move(offsets)), nbr_(std::move(neighbours)) {}

    bool empty() const { return faces_.empty(); }
    std::size_t size() const { return faces_.size(); }
    // The faces that have an entry, ascending.
    const std::vector<FaceId>& faces() const { return faces_; }
    // The entry of face f, or nothing.
    std::optional<std::span<const FaceId>> find(FaceId f) const;

private:
    std::vector<FaceId> faces_;
    std::vector<std::int64_t> off_{0};
    std::vector<FaceId> nbr_;
};

// The components of the unselected faces for one selection mask.
struct UnselLabels {
    std::vector<std::uint64_t> key;    // the selection mask packed as bits: compared whole
    std::vector<std::int32_t> labels;  // per face: -1 when selected, else its component's label
    std::vector<std::int32_t> sizes;   // per label: its unselected faces (0 for unused labels)
};

// The adjacency with the face owning each entry (entry k of row f is owned by f).
struct AdjCsr {
    std::shared_ptr<const FaceAdjacency> adj;
    std::vector<FaceId> owner;
};

enum class SegmentColour { white, green, red, blue, magenta };
std::string_view colour_name(SegmentColour colour);

struct BorderSegment {
    Eigen::Vector3d start;
    Eigen::Vector3d end;
    SegmentColour colour = SegmentColour::green;
};

// An edge flip that cuts a tooth off the selection's border: fi1 takes green_tri and stays
// selected, fi2 takes orange_tri and leaves the selection; old_T1 and old_T2 are their rows
// before the flip.
struct TipFix {
    FaceId fi1 = -1;
    FaceId fi2 = -1;
    std::array<VertexId, 3> green_tri{};
    std::array<VertexId, 3> orange_tri{};
    std::array<VertexId, 3> old_T1{};
    std::array<VertexId, 3> old_T2{};
};

}  // namespace morcela::smart_select
