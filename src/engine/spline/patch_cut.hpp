#pragma once

// The closed-curve cut: the body is cut exactly by one or more cutting membranes. The first
// stage (prepare_patch_cut) finds the cut line, splits the crossed triangles, builds the bare
// cut faces, the blocks and the verdict; the second (PatchCutPrepared::finalize) sets the
// optional pyramid tenon and assembles the pieces, and can be replayed with other tenon
// settings. Every point two triangles share is computed once and shared bit for bit; the only
// departures are counted fallbacks, reported in the closure record.

#include "cut_by_plane/cut_check.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "spline/cut_engine.hpp"
#include "spline/patch_surface.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::spline {

inline constexpr double BOX_PAD = 0.0001;              // pair search padding, times the body's diagonal
inline constexpr double JOINED_HALF_GAP_MM = cut_by_plane::JOINED_HALF_GAP_MM;  // half width of the pre-cut slit
inline constexpr double SHIFT_STEP_MM = 0.1;           // outward step of a refused membrane
inline constexpr int SHIFT_TRIES = 5;                  // shift retries (6 attempts in all)
inline constexpr double RIM_TOL_MM = 0.001;            // a point this close to a membrane's rim is on it
inline constexpr std::array<std::pair<const char*, double>, 2> WELD_LEVELS = {{{"1e-7", 0.0000001}, {"1e-4", 0.0001}}};
inline constexpr double TENON_MIN_FACE_MM = 10.0;      // narrower cut faces get no tenon
inline constexpr double TENON_FIT_FACTOR = 2.5;        // tenon at most 2.5 x the inscribed radius
inline constexpr geom::Rgb DEFAULT_CAP_COLOR = {200, 200, 200};

using CancelProbe = std::function<bool()>;

// The sides of every model edge, sorted by their canonical ends (the smaller first), with the
// owner triangle of each entry: entries [offsets[a], offsets[a + 1]) are the edges whose
// smaller end is a, sorted stably by the larger end.
struct EdgeTable {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> other;
    std::vector<std::int32_t> owner;
    // The entries of edge (a, b), canonical numbers in any order: [first, last).
    std::pair<std::int64_t, std::int64_t> find(std::int32_t a, std::int32_t b) const;
};

// Candidate pairs (model triangle, membrane triangle) of one membrane, sorted.
struct PairList {
    std::vector<std::int32_t> tri;
    std::vector<std::int32_t> mtri;
};

// Per-body arrays kept across attempts on the same prepared body (shift retries, the pre-cut,
// added curves).
struct PatchReuse {
    std::int64_t n_tri = 0;
    std::vector<std::int32_t> canon;  // per vertex: its canonical number (identical points share one)
    std::int64_t n_canon = 1;
    std::vector<std::int32_t> rep;    // per canonical number: its first vertex
    EdgeTable edges;
    std::int64_t open_edges = 0;      // the body's own edges used by one triangle only
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<const PairList>> pairs;  // by membrane identity
    std::shared_ptr<const cut_by_plane::CheckedBody> checked;        // the body as the pieces' judge reads it
};

struct TenonSettings {
    double size_pct = 100.0;
    bool invert = false;
};

struct PatchClosure {
    long welds_1e7 = 0;
    long welds_1e4 = 0;
    long forced = 0;
    long fan_caps = 0;
    long flat_pairs = 0;                 // cap and split triangles on the same corners, both dropped
    std::vector<long> open_edges;        // per piece of the last assembly
    std::optional<std::string> tenon;    // "ok" or "failed"; none when not asked
};

struct PatchStats {
    long split = 0, intact = 0, coplanar = 0, grazed = 0, empty = 0, barren = 0, profile = 0;
    double area_gap = 0.0;
    long edge_conflicts = 0, curves = 0, dropped_open = 0, dropped_one_sided = 0, dropped_other_wall = 0;
    std::vector<long> cap_triangles;
    long pieces = 0;
    double prepare_seconds = 0.0, finalize_seconds = 0.0, seconds = 0.0;
    // Seconds of each step of the first stage: "body" (per-body arrays, 0 when reused), "chunks",
    // "curves", "split", "caps", "blocks".
    std::vector<std::pair<std::string, double>> stage_seconds;
    // Of the last second stage: "tenon", "pieces".
    std::vector<std::pair<std::string, double>> finalize_stage_seconds;
};

class PatchCutPrepared;

struct PatchCutResult {
    std::vector<geom::IndexedMesh> pieces;  // largest block first; RGB and SRC_TRI when the body had them
    bool joined = false;
    std::vector<int> joined_surfaces;
    std::vector<Segment3> contour;          // the cut line, one segment per chunk of the split triangles
    PatchStats stats;
    PatchClosure closure;
    std::shared_ptr<PatchReuse> reuse;
    std::vector<std::optional<geom::IndexedMesh>> caps;  // per surface, in cap orientation
    std::shared_ptr<PatchCutPrepared> prepared;         // set by run_patch_cut
    PiecesVerdict verdict;                              // what the judge found wrong with the pieces
};

struct PatchCutState;

// The first stage of one cut. Calls on one prepared cut must not overlap.
class PatchCutPrepared {
public:
    explicit PatchCutPrepared(std::unique_ptr<PatchCutState> state);
    ~PatchCutPrepared();

    bool joined() const;
    // The joined result itself, or the pieces assembled from the bare state with these tenon
    // settings, in the form a file holds them (points rounded to float), judged with check (see
    // PatchCutResult::verdict). Throws Cancelled, and SplineCutError when the pieces
    // would not be closed (a closed body whose pieces keep open edges).
    PatchCutResult finalize(const std::optional<TenonSettings>& tenon = std::nullopt,
                            const CancelProbe& should_cancel = {}, bool check = true);

private:
    std::unique_ptr<PatchCutState> state_;
};

// model: triangles with optional face RGB and SRC_TRI (used when they hold one entry per face).
// patches: one membrane per closed curve, in curve order. half_gap: 0 for a plain cut,
// JOINED_HALF_GAP_MM for the pre-cut. Throws SplineCutError or Cancelled.
std::shared_ptr<PatchCutPrepared> prepare_patch_cut(const geom::IndexedMesh& model, const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color = std::nullopt,
                                                    double half_gap = 0.0, std::shared_ptr<PatchReuse> reuse = nullptr,
                                                    const CancelProbe& should_cancel = {});
PatchCutResult run_patch_cut(const geom::IndexedMesh& model, const std::vector<PatchPtr>& patches,
                             const std::optional<geom::Rgb>& cap_color = std::nullopt, double half_gap = 0.0,
                             std::shared_ptr<PatchReuse> reuse = nullptr, const CancelProbe& should_cancel = {},
                             const std::optional<TenonSettings>& tenon = std::nullopt);

// The same on a shared body (not copied), and on polydata (cell arrays RGB and SRC_TRI carried).
std::shared_ptr<PatchCutPrepared> prepare_patch_cut(std::shared_ptr<const geom::IndexedMesh> model,
                                                    const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color = std::nullopt,
                                                    double half_gap = 0.0, std::shared_ptr<PatchReuse> reuse = nullptr,
                                                    const CancelProbe& should_cancel = {});
std::shared_ptr<PatchCutPrepared> prepare_patch_cut(vtkPolyData* model, const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color = std::nullopt,
                                                    double half_gap = 0.0, std::shared_ptr<PatchReuse> reuse = nullptr,
                                                    const CancelProbe& should_cancel = {});

// The 2-D frame of a membrane's mean plane (centre, n = its normal, u = n x the axis along which
// n is smallest, v = n x u).
struct MembraneFrame {
    Vec3 centre = Vec3::Zero(), u = Vec3::UnitX(), v = Vec3::UnitY(), n = Vec3::UnitZ();
    Eigen::Vector2d to2d(const Vec3& p) const {
        const Vec3 d = p - centre;
        return {d.dot(u), d.dot(v)};
    }
};
MembraneFrame frame_of(const PatchSurface& surface);

// Components of an undirected graph of count items with edges a[i]-b[i], numbered in the order
// of their lowest item: (count, label per item).
std::pair<int, std::vector<int>> components(int count, const std::vector<int>& a, const std::vector<int>& b);

// Undirected edges of vertex numbers chained into (numbers, closed) chains: self edges skipped,
// repeated edges once; starts first among numbers of one neighbour, each group in order of
// first appearance.
std::vector<std::pair<std::vector<std::int64_t>, bool>> chain_loops_by_ids(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& edges);

}  // namespace morcela::spline
