#pragma once

// The face sets that Fill, Clean and the hole count reason about.
//
// Defect faces: a twin (its three vertex ids, sorted, equal those of another face) or a scar
// face (one of its edges is carried by three faces or more). The adjacency does not link them
// reliably, so their defect neighbours (every face sharing one of their edges) stand in.
//
// Unselected regions: the components of the unselected faces over adjacency pairs. The outside
// region is the union of the components holding an outside seed, a face near the walls of the
// engine's bounding box; the others are pockets. Every unselected face within the wall distance
// seeds the outside: a sample of them could pass over a small outside component, which Fill
// would then take for a hole.

#include "smart_select/face_set.hpp"
#include "smart_select/selector_caches.hpp"
#include "smart_select/smart_selector.hpp"

#include <memory>
#include <span>

namespace morcela::smart_select {

// Twins (sorted vertex triples equal to another face's), scar faces (an edge of three or more
// faces), and the defect neighbours of the faces marked in defect_mask.
Mask duplicate_face_mask(const FaceArray& faces);
Mask nonmanifold_face_mask(const FaceArray& faces);
DefectNeighbours defect_neighbors(const FaceArray& faces, const Mask& defect_mask);

// The three from one pairing of faces without a repeated corner (pair_face_edges with the
// non-manifold groups listed): the ingestion computes them while it holds that pairing.
struct DefectData {
    Mask twins;
    Mask scars;
    Mask defects;  // twins or scars
    DefectNeighbours neighbours;
};
DefectData defect_data(const FaceArray& faces, const EdgePartners& partners);
// Stores them on the engine as the defect mask and the defect-neighbour map, with the info line.
void store_defects(SmartSelector& selector, DefectData data, double seconds);

// The engine's defect mask and defect-neighbour map, computed once per engine mesh; null / an
// empty map for an engine without faces.
const Mask* twin_face_mask(SmartSelector& selector);
const DefectNeighbours& defect_edge_neighbors(SmartSelector& selector);

// The unselected components for a selection mask (one flag per face): labels (-1 on selected
// faces) and sizes by label. The last answer is kept, keyed by the whole packed mask.
std::shared_ptr<const UnselLabels> _unsel_component_labels(SmartSelector& selector, const Mask& sel_mask);

// The walls of the engine's bounding box and the distance that counts as near them (the
// diagonal, 1 when 0, times eps_ratio).
struct WallBox {
    Eigen::Vector3d lo = Eigen::Vector3d::Zero(), hi = Eigen::Vector3d::Zero();
    double eps = 0.0;
    bool near_wall(const Eigen::Vector3d& c) const;
    // Distance from c to the nearest of the six planes.
    double wall_distance(const Eigen::Vector3d& c) const;
};
WallBox wall_box(const SmartSelector& selector, double eps_ratio);

// The outside seeds among the unselected faces: every one near the walls, and per axis the one
// of smallest and of largest centroid coordinate (lowest id among equals).
std::vector<FaceId> outside_seeds(SmartSelector& selector, const Mask& selected_mask, double eps_ratio);

// One flag per face: true on the outside region; empty without adjacency, faces or points.
Mask _compute_outside_mask(SmartSelector& selector, const Mask& selected_mask, double eps_ratio = 0.005);

// The real hole faces of one pocket: the largest part of it in which every face has two
// adjacency neighbours selected or in the part (and every defect face all its defect
// neighbours), reduced to what its links (adjacency, and defect neighbours of defect faces)
// reach from the faces touching the selection. What is dropped is mesh debris or a zone out
// of contact with the selection. twin_mask and defect_nbrs may be null.
FaceSet pocket_faces_kept_by_clean(std::span<const FaceId> comp, const FaceAdjacency& adj, const Mask& sel_mask,
                                   const Mask* twin_mask, const DefectNeighbours* defect_nbrs);

}  // namespace morcela::smart_select
