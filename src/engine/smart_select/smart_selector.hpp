#pragma once

// SmartSelector: the selection engine over one body. ingest_mesh builds it once from the mesh
// shown in the view (points merged exactly, faces coherently wound and facing outward, normals,
// adjacency, a pick locator); the operations of the other modules of this folder then grow,
// fill and clean its selection, a set of engine face ids. No user interface, no thread of its
// own; one thread at a time, except the automatic tolerance search (auto_tune), which grows on
// a worker while the interface only replaces _sel.
//
// Displayed and engine faces: the shown mesh may give every triangle its own three points (a
// soup). The engine merges points of identical coordinates, drops the faces whose corners
// collapse and keeps the others in their displayed order; pick_to_face turns a displayed face
// id (what a pick returns) into an engine face id. Seeds, selections, undo entries and saved
// selections hold engine face ids.
//
// Fields keep the names the selection layer uses for them; those beginning with "_" belong to
// the engine and its operations, and are read by the session and the tools built on it.

#include "geom/indexed_mesh.hpp"
#include "smart_select/face_locator.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selector_caches.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::smart_select {

// Default planarity tolerance, degrees.
inline constexpr double FLAT_TOL_DEG = 0.5;

// The ingestion's progress: a percentage (5, 15, 26, 62, 75, 80 before or after its six
// phases; the caller reports 100) and the phase number 1..6. The caller shows
// INGEST_PROGRESS_TEXT translated in INGEST_PROGRESS_CONTEXT with {step} filled. A callback
// that throws abandons the ingestion (see ingest_mesh).
using IngestProgress = std::function<void(int percent, int step)>;
inline constexpr const char* INGEST_PROGRESS_CONTEXT = "extract progress";
inline constexpr const char* INGEST_PROGRESS_TEXT = "Building selection engine {step}/6";

// Per-edge crease data, one entry per adjacency entry (entry off[f] + i: f -> its i-th
// neighbour): the angle between the two face normals in radians (-1: always flat) and the
// sign of (n_f x n_g) . e, e along the shared edge in f's direction (+1 when positive, else -1).
struct EdgeKinds {
    std::vector<double> angles;  // empty until a tolerance off the half degrees needs them
    std::vector<std::int8_t> signs;
    // Per entry in one byte, for the tolerances of whole half degrees that the automatic search
    // steps through: the low seven bits hold the first k (0 .. GRID_TOLERANCES - 1) whose
    // tolerance holds the angle (angle <= grid_tolerance_rad(k)), or GRID_TOLERANCES when none
    // does, so that at tolerance k the entry is flat exactly when they are at most k; the top bit
    // is set when the sign is +1.
    std::vector<std::uint8_t> grid_kinds;
    // Some entry's kind differs from its reverse entry's (an incoherent pair): growth is then
    // directed and cannot be answered by undirected components.
    bool asymmetric = false;
};

// A planarity tolerance in radians, as the engine turns flat_tol_deg into one.
double tolerance_rad(double degrees);
// The tolerances of whole half degrees, k x 0.5 degrees for k below GRID_TOLERANCES, in radians
// (tolerance_rad of k x 0.5); the index of flat_tol_deg among them, or -1 when it is none.
inline constexpr int GRID_TOLERANCES = 127;
double grid_tolerance_rad(int k);
int grid_tolerance_index(double degrees);

// The kinds of all adjacency entries for one tolerance: 0 flat, +1 convex, -1 concave.
struct KindMap {
    double tol_rad = -1.0;
    std::vector<std::int8_t> kinds;
};

class SmartSelector {
public:
    explicit SmartSelector(double flat_tol_deg = FLAT_TOL_DEG);

    // Builds the whole engine from the displayed mesh (triangles; point array "RGB" of three
    // or more unsigned bytes gives each face the colour of its first corner). src_tri, when
    // given with one entry per displayed face, becomes the engine faces' provenance (otherwise
    // ignored with a console line). Clears seed and selection. Failures leave the engine not
    // ready (console lines). A progress callback that throws at phase 1 or 6 lets the
    // exception through; at phase 2, 3 or 5 it ends the ingestion not ready; at phase 4 it
    // skips the rest of the winding repair (warning) and the ingestion goes on.
    void ingest_mesh(vtkPolyData* mesh, const std::vector<std::int32_t>* src_tri = nullptr,
                     const IngestProgress& progress_cb = {});

    // Engine face id of a displayed face: the id itself without a pick map; -1 for a face the
    // merge dropped or an id outside the map.
    FaceId pick_to_face(std::int64_t displayed) const;
    // The topology is complete when ingest_mesh returns: nothing to do.
    void _ensure_topology() const {}
    // Empties the selection, seed -1.
    void clear();
    double _tol_rad() const;

    std::size_t face_count() const { return static_cast<std::size_t>(_faces.rows()); }
    // The engine mesh as an indexed mesh (faces, points, face colours and provenance).
    geom::IndexedMesh engine_mesh() const;

    // Drops every cache derived from the faces or the adjacency (edge kinds and their kinds,
    // face pairs, defect masks, unselected labels, the neighbour owners) and counts a new mesh
    // revision, so that caches kept elsewhere know to drop theirs.
    void drop_derived_caches();
    std::uint64_t mesh_revision() const { return mesh_revision_; }

    // ---- the engine's state ----
    double flat_tol_deg;
    PointArray _pts;                                  // m x 3 engine points, mm
    FaceArray _faces;                                 // n x 3 engine faces, engine winding
    PointArray _cell_n;                               // n x 3 unit face normals (zero when degenerate)
    PointArray _centroids;                            // n x 3 face centroids
    PointArray _vnorms;                               // m x 3 unit vertex normals
    std::optional<std::vector<geom::Rgb>> _face_rgb;  // per face, when the mesh had point colours
    std::optional<std::vector<std::int32_t>> _src_tri;       // per face paint provenance
    std::optional<std::vector<std::int32_t>> _pick_to_face;  // per displayed face
    std::shared_ptr<const FaceAdjacency> _adj;
    FaceId _seed = -1;
    FaceSet _sel;
    bool _topology_ready = false;
    std::int64_t _n_flipped_faces = 0;  // engine faces wound against the file
    std::optional<Mask> _flipped_mask;
    // Closest face to a picked point and faces in a box, over the engine mesh.
    std::shared_ptr<FaceLocator> _pick_cell_locator;
    // Faces rewritten in memory (a border tip fix), each by its row as ingested: the face as the
    // body's file holds it, for what is written for that file (saved selections).
    std::map<FaceId, std::array<VertexId, 3>> _ingested_rows;
    // The faces as ingested: _faces with every rewritten row put back.
    FaceArray faces_as_ingested() const;

    // ---- caches kept by the operations (absent on a new engine) ----
    std::shared_ptr<const EdgeKinds> _edge_kinds;
    std::shared_ptr<const KindMap> _edge_kind_map;
    std::optional<Mask> _twin_mask;
    std::optional<DefectNeighbours> _defect_nbrs;
    std::optional<PairList> _face_pairs;
    std::shared_ptr<const UnselLabels> _unsel_labels_cache;
    std::shared_ptr<const AdjCsr> _adj_csr;
    // Per direction (-x, +x, -y, +y, -z, +z) the faces of most extreme centroid, extreme
    // first: where the outside seeds of a selection are looked for before a full scan.
    std::shared_ptr<const std::array<std::vector<FaceId>, 6>> _extreme_faces;
    // Bounds of the engine points (xmin, ymin, zmin, xmax, ymax, zmax); the points never move.
    std::optional<std::array<double, 6>> _point_bounds;
    // Last staircase detection (border tips): segments (absent when none or failed), fixes,
    // open chains.
    std::optional<std::vector<BorderSegment>> _debug_border_segments;
    std::vector<TipFix> _debug_tip_fixes;
    int _debug_broken_borders = 0;

private:
    void reset_for_ingestion();
    std::uint64_t mesh_revision_ = 0;
};

// Writes one line to standard output (the engine's console lines), whole, from any thread.
void console_line(const std::string& text);

}  // namespace morcela::smart_select
