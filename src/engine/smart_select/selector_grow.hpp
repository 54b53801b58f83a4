#pragma once

// Region growth on the selection engine: per-edge crease kinds at a planarity tolerance, the
// automatic crease sign of a seed, and three breadth-first growths (by flatness and crease
// sign, by exact colour, and over unselected faces up to the selection's border).
//
// Edge kind of an adjacency entry f -> g at tolerance t: 0 (flat) when the angle between the
// normals is at most t (or the entry is always flat: the faces do not share exactly two
// corners, or the shared edge has no length), else +1 when (n_f x n_g) . e > 0 with e along
// the shared edge in f's direction, else -1. With outward normals +1 is a convex crease (a
// ridge), -1 a concave one (a valley).

#include "core/cancelled.hpp"
#include "core/fill_buffer.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace morcela::smart_select {

// The growth passed its deadline; its partial region is lost.
class SelectionTimeout : public InternalError {
public:
    SelectionTimeout() : InternalError("the selection growth passed its deadline") {}
};

// What a growth's progress callback answers: go on, return the region so far, or cancel.
enum class GrowOrder { go, stop, cancel };
// Called with the region's size every 4096 faces taken from the queue.
using GrowProgress = std::function<GrowOrder(std::size_t region_faces)>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Builds the per-edge crease data once per adjacency (false without adjacency, normals,
// points or faces).
bool _ensure_edge_kinds(SmartSelector& selector);
// The crease data with their angles, which only tolerances off the whole half degrees read:
// made the first time one asks for them.
bool _ensure_edge_angles(SmartSelector& selector);
// The kinds of every adjacency entry at the current tolerance (one pass over the crease data,
// cached for the last tolerance); null when the crease data cannot be built.
std::shared_ptr<const KindMap> _edge_kind_array(SmartSelector& selector);
// The kind of the edge between f and g at the current tolerance (0 when g is not a neighbour
// of f). Before the crease data exist it is computed from the two faces directly (faces with
// all three corners in common are then classed by f's first two corners).
int _kind_between(SmartSelector& selector, FaceId f, FaceId g);
// +1 when the seed's row holds at least as many +1 as -1 kinds at the current tolerance,
// else -1 (a neighbour listed twice counts twice; flat ones do not count).
int _auto_pick_sign(SmartSelector& selector, FaceId seed);

// The faces reachable from the seed over entries of kind 0 or sign, never entering a blocked
// face (the seed itself is not tested). The clock is read every 256 faces taken from the
// queue (SelectionTimeout past the deadline), the callback asked every 4096 ("stop" returns
// the region so far, "cancel" throws Cancelled). A negative seed, or one that is
// not an engine face, gives the empty set.
//
// labels: what a series of growths from one seed with one sign and one barrier keeps between
// them (the automatic search's steps). A growth labelled as components at a whole half degree
// leaves its union-find sets there; the next such growth at a larger one joins only the entries
// it newly admits to them and adds the faces now reached to the region: the same faces.
struct GrowthLabels;
FaceSet _grow_fixed_type(SmartSelector& selector, FaceId seed, int sign, Deadline deadline = {},
                         const GrowProgress& progress_cb = {}, const FaceSet* blocked = nullptr,
                         GrowthLabels* labels = nullptr);

struct GrowthLabels {
    core::FillBuffer<std::uint32_t> parent;  // sets rooted at their least face; empty: none kept
    core::FillBuffer<std::uint8_t> region;   // 1 in the seed's set
    Mask barrier;                            // 2 on blocked faces, when there are some
    int grid = -1;                           // the whole half degree of the sets
    int sign = 0;
    FaceId seed = -1;
    const FaceSet* blocked = nullptr;
    const FaceAdjacency* adjacency = nullptr;
    const EdgeKinds* kinds = nullptr;
    void clear() { parent.clear(), region.clear(), barrier.clear(), grid = -1; }
};

// The seed's region at tolerance_deg with the automatic sign at that tolerance; the selection
// and flat_tol_deg are left as they were (also when the growth throws). Empty when the engine
// is not ready or has no seed.
FaceSet compute_region_at_tolerance(SmartSelector& selector, double tolerance_deg, const GrowProgress& progress_cb = {},
                                    const FaceSet* blocked = nullptr);

// Adds the seed's colour region to the selection: with a mask (one flag per engine face), the
// faces reachable through flagged faces; without, _grow_same_color. Nothing when the engine is
// not ready or has no seed.
void grow_color(SmartSelector& selector, const Mask* mask = nullptr);
// The faces of exactly the seed's colour (all three bytes) reachable from it; the seed alone
// without face colours.
FaceSet _grow_same_color(SmartSelector& selector, FaceId seed);
// Adds every unselected face reachable from the seed without crossing a selected face; a
// selected seed changes nothing.
void grow_until_selected_boundary_topo(SmartSelector& selector);

}  // namespace morcela::smart_select
