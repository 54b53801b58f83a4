#pragma once

// Ring classification: a selection component that is a closed band around part of the body
// (a collar around a neck) is extracted as two pieces, the ring and the region it encloses
// (the head). This decides which components are rings, what they enclose, how their smaller
// border loops are handled, and refuses the ring shapes that cannot be cut.

#include "extract/interlocking_cap.hpp"
#include "geom/kdtree.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selection_components.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::extract {

inline constexpr double RING_MATCH_TOL = 1e-6;     // mm: a loop point matches a region vertex this close
inline constexpr double RING_MATCH_FRACTION = 0.9;  // share of a loop's points that must match
inline constexpr double RELAXED_INNER_FRACTION = 0.5;
inline constexpr double MINOR_LOOP_MAX_FRACTION = 0.25;  // of the inner loop's area
inline constexpr std::size_t SWALLOW_MIN_FACES = 1000;
inline constexpr double SWALLOW_MAX_FRACTION = 0.25;

// Messages of context "extract".
extern const char* const MSG_NO_INNER_REGION;
extern const char* const MSG_MINOR_OPEN_EDGE;
extern const char* const MSG_NO_OUTER_REGION;
extern const char* const MSG_ISLAND_TOO_BIG;
extern const char* const MSG_NESTED;
extern const char* const MSG_CONCENTRIC;
extern const char* const MSG_RELAXED_QUESTION;

enum class LoopKind { Outer, Inner, Island, Head, Body };

struct RingCase {
    smart_select::PointArray outer_pts, inner_pts;
    smart_select::FaceSet head_ids;     // the enclosed region
    smart_select::FaceSet swallow_ids;  // free islands merged into the ring
    std::vector<smart_select::PointArray> minor_head, minor_body;
    std::vector<LoopKind> loop_kinds;                // outer, inner, then each minor loop
    std::vector<smart_select::PointArray> loop_pts;  // same order
};

struct Ring {
    smart_select::FaceSet comp;
    RingCase ring;
};

// The loop count and best inner fraction of the last component tested.
struct RingDiag {
    std::size_t loops = 0;
    double best_inner = 0.0;
};

// The connected components of the unselected faces (largest first), each with a k-d tree of
// its vertices' coordinates.
struct UnselIndex {
    std::vector<smart_select::FaceSet> comps;
    std::vector<std::unique_ptr<geom::KdTree>> trees;
};
UnselIndex unselected_index(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                            const smart_select::FaceSet& selection, const smart_select::FaceAdjacency& adj);

// The share of the loop's points with a region vertex within RING_MATCH_TOL; 0 for an empty
// loop or no tree.
double loop_match_fraction(const smart_select::PointArray& loop, const geom::KdTree* tree);

// The border loops of one component (its faces, coincident points merged), largest first.
std::vector<smart_select::BoundaryLoop> component_loops(const smart_select::PointArray& pts,
                                                        const smart_select::FaceArray& faces,
                                                        const smart_select::FaceSet& comp);

// The ring test of one component: a case (a ring), a message (a ring that cannot be cut), or
// neither (an ordinary component). The index is built from comp when none is given.
struct AnnularOutcome {
    std::optional<RingCase> ring;
    std::string message;
};
AnnularOutcome detect_annular_case(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                   const smart_select::FaceSet& comp, const smart_select::FaceAdjacency& adj,
                                   const std::vector<smart_select::BoundaryLoop>& loops,
                                   const UnselIndex* index = nullptr, double inner_fraction = RING_MATCH_FRACTION,
                                   RingDiag* diag = nullptr);

struct Classification {
    std::vector<Ring> rings;
    std::vector<smart_select::FaceSet> ordinary;
    std::string error;  // set: both lists empty
};
Classification classify_components(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                   const smart_select::FaceSet& selection, const smart_select::FaceAdjacency& adj,
                                   double inner_fraction = RING_MATCH_FRACTION, RingDiag* diag = nullptr);

// The threshold in force: relaxed once the user accepted to try a ring.
double inner_fraction_for(bool relaxed);

// The classification of the panel and the pipeline: in Patch mode a two-loop band whose best
// inner region borders at least half the inner loop asks (best and required percentages)
// whether to try a ring anyway. ask resets relaxed first; a Yes sets it and classifies again
// at the relaxed threshold; a No gives three empty values (one patch per loop).
using RingQuestion = std::function<bool(double best_pct, double required_pct)>;
Classification classify_for_panel(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                  const smart_select::FaceSet& selection, const smart_select::FaceAdjacency& adj,
                                  FillMode mode, bool ask, bool& relaxed, const RingQuestion& question);

}  // namespace morcela::extract
