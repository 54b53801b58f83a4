#pragma once

// The middle of the smooth-border rebuild: the selection adjusted to the guide lines (faces
// crossed by a line take their own side, the regions between the lines follow the votes of
// their faces next to the lines), the band of faces removed on both sides of each border loop,
// its cleaning, and the guard that the rebuilt selection keeps its parts. Plus the sorted edge
// table the rebuild shares between the band and the chaining.

#include "core/text_error.hpp"
#include "smart_select/smooth_border_guide.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selector_caches.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morcela::smart_select {

inline constexpr double ADJUST_SAMPLE_MM = 0.25;
inline constexpr int TRACE_PATH_MAX_STEPS = 16;
inline constexpr double ADJUST_MIXED_FRACTION = 0.2;
inline constexpr double ADJUST_MAX_FLIP_FRACTION = 0.5;
inline constexpr double ADJUST_ASSOC_MM = 1.0;
inline constexpr int BAND_RINGS = 1;
inline constexpr int SCAR_ABSORB_RINGS = 3;
inline constexpr std::size_t MIN_COMPONENT_FACES = 50;
inline constexpr int CLEAN_MAX_ITERATIONS = 10;
inline constexpr int ISLAND_RINGS = 3;
inline constexpr const char* SMOOTH_BORDER_CONTEXT = "smooth border";

// Every face edge keyed smaller id * n_pts + larger id: the first edges of all faces in face
// order, then the second, then the third, sorted stably by key; and the keys held by exactly
// two entries (their first position and the two faces, in table order).
struct EdgeTable {
    std::int64_t n_pts = 0;
    std::vector<std::int64_t> keys;
    std::vector<FaceId> faces;
    std::vector<std::int64_t> pair_pos;
    std::vector<FaceId> pair_fa, pair_fb;
};
// Throws InputError for a vertex id outside [0, n_pts).
EdgeTable build_edge_table(const FaceArray& faces, std::int64_t n_pts);
// The faces that carry edge (u, v), in table order.
std::vector<FaceId> _edge_faces(const EdgeTable& table, VertexId u, VertexId v);
// The face adjacency over the table's pairs (a neighbour once per shared edge).
FaceAdjacency adjacency_from_pairs(const EdgeTable& table, std::size_t n_faces);
// Faces that carry a vertex of an edge not shared by exactly two faces.
Mask scar_faces(const FaceArray& faces, const EdgeTable& table);

// Faces around each vertex, in compressed rows.
struct VertexFaces {
    std::vector<std::int64_t> off;
    std::vector<FaceId> ids;
    VertexFaces(const FaceArray& faces, std::int64_t n_pts);
};

// The faces strictly between c1 and c2 on a shortest path of at most max_steps edges, or none.
std::optional<std::vector<FaceId>> _face_path(FaceId c1, FaceId c2, const FaceAdjacency& adj, int max_steps);
// The faces crossed by a closed guide line, bridged where consecutive samples skip a face.
Mask _cl_trace(const Samples& line, const BodySurface& body, const FaceAdjacency& adj, double step);

// What a region of faces between the lines decides from its votes.
enum class RegionVote { keep, select, unselect, both_sides };
RegionVote _region_vote(long pos, long neg);

struct AdjustStats {
    std::vector<FaceId> in_ids, out_ids;
    std::size_t n_in() const { return in_ids.size(); }
    std::size_t n_out() const { return out_ids.size(); }
};
struct Adjustment {
    std::optional<Mask> mask;               // none on refusal
    std::optional<core::LocalText> reason;  // why it refused
    AdjustStats stats;
};
Adjustment _adjust_selection_to_lines(const PointArray& pts, const FaceArray& faces, const Mask& sel,
                                      const std::vector<Samples>& lines, const BodySurface& body,
                                      const FaceAdjacency& adj, double step = ADJUST_SAMPLE_MM,
                                      const DefectNeighbours* defect = nullptr);

struct BandMask {
    Mask band, rank0;
};
BandMask _band_mask(const FaceArray& faces, const std::vector<VertexId>& loop, const FaceAdjacency& adj, int rings,
                    std::int64_t n_pts);

struct CleanedBand {
    Mask band;
    long absorbed = 0, given_back = 0;
};
CleanedBand _clean_band(const Mask& band, const Mask& rank0, const Mask& protected_faces, const Mask& sel,
                        const FaceAdjacency& adj, int max_iterations = CLEAN_MAX_ITERATIONS);

struct IslandAbsorption {
    Mask band;
    long islands = 0, island_faces = 0;
};
IslandAbsorption _absorb_enclosed_islands(const Mask& band, const FaceArray& faces, const FaceAdjacency& adj,
                                          const VertexFaces& vf, const Mask* sel = nullptr, int rings = ISLAND_RINGS);

// Faces sharing a vertex with the band join it, up to `passes` times; returns the number added.
long absorb_scar_faces(Mask& band, const Mask& scar, const FaceArray& faces, const VertexFaces& vf,
                       int passes = SCAR_ABSORB_RINGS);

using Parts = std::vector<std::vector<FaceId>>;
// The parts of a selection, each ascending, in order of their smallest face.
Parts _sel_components(const Mask& sel, const FaceAdjacency& adj);
struct Identity {
    bool same = false;
    std::string reason;
};
Identity _components_identity(const Parts& before, const Parts& after, const std::vector<FaceId>& kept_src,
                              std::size_t n_kept, std::size_t body_faces);
// The parts guard: none when the rebuilt selection keeps its parts, else the failure reason.
std::optional<core::LocalText> parts_guard(const Parts& before, const Parts& after,
                                           const std::vector<FaceId>& kept_src, std::size_t n_kept,
                                           std::size_t body_faces);

}  // namespace morcela::smart_select
