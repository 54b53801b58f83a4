#pragma once

// The offset cap: the selected patch grown R millimetres into the material. The closed
// iso-surface at distance R around the patch (the pillow) is classified into material and
// void, cut once along its waterline, cut again along a guide fitted onto the ideal curve,
// and the kept sheet (the nappe) is joined to the patch's exact border by a zipper strip (the
// collar). The patch itself is not in the result.

#include "core/text_format.hpp"
#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::offset {

inline constexpr double SPACING_RATIO = 3.0;         // automatic grid step = R / 3
inline constexpr int SIGN_KNN = 12;                  // faces consulted per vertex in the side vote
inline constexpr int MIN_SIGN_ISLAND = 50;           // smaller same-class regions are noise
inline constexpr int MICRO_RING_PTS = 12;            // closed waterline loops up to this are micro rings
inline constexpr double COLLAR_FAR_RATIO = 4.0;      // a border point farther than 4 R is far
inline constexpr double COLLAR_FAR_FRAC = 0.05;      // more far points than this refuses the loop
inline constexpr int TRAIT_SMOOTH_PASSES = 5;        // fitting passes onto the ideal curve
inline constexpr double TRAIT_STEP_RATIO = 1.0;      // guide step in grid steps
inline constexpr double TRAIT_CORRIDOR_RATIO = 2.0;  // half-width of the guided-cut corridor in grid steps
inline constexpr double MIN_RESOLUTION_MM = 0.02;
// The distance grid is refused above this many samples (4 bytes each, before the surface).
inline constexpr std::int64_t MAX_GRID_SAMPLES = 150'000'000;
inline constexpr geom::Rgb GREEN = {30, 210, 90};   // nappe faces
inline constexpr geom::Rgb ROSE = {230, 140, 158};  // collar faces, fans included

// What one build leaves for the preview's markers.
struct OffsetDiagnostics {
    std::vector<Eigen::Vector3d> orphan_rings;  // rims that could not be stitched, largest first
    std::vector<Eigen::Vector3d> open_ends;     // end points of open chains of the final cut
    std::int64_t grid_samples = 0;              // samples of the distance grid
    double step = 0.0;                          // its step (mm)
};

struct OffsetCallbacks {
    std::function<void(const std::string&)> progress;  // stage keys of context "offset progress"
    std::function<bool()> check_cancel;
    // The grid bound; the default suits the machine the program runs on.
    std::int64_t max_grid_samples = MAX_GRID_SAMPLES;
};

struct OffsetResult {
    std::optional<geom::IndexedMesh> cap;  // nappe and collar with RGB; none on failure
    bool ok = false;
    std::string key;      // message of context "offset" (English), empty on success
    core::TextArgs args;  // its placeholders
    std::string message;  // the key filled with its arguments
    OffsetDiagnostics diag;
    bool cancelled() const { return !ok && key == "canceled"; }
};

// The build; failures and cancels come back as a message, never as an exception.
OffsetResult compute_offset_cap(const geom::IndexedMesh& patch_mesh, double offset, const OffsetCallbacks& callbacks = {},
                                std::optional<double> resolution_mm = std::nullopt);

// The grid step: R / SPACING_RATIO when absent or 0, else clamped to [0.02, R / 2].
double grid_step(double offset, std::optional<double> resolution_mm);

// Border chains of a patch: point indices in walking order, and the face of each border edge.
struct BorderLoop {
    std::vector<int> points;
    bool closed = false;
};
using EdgeKey = std::pair<int, int>;  // smaller index first
struct BorderLoops {
    std::vector<BorderLoop> loops;
    std::map<EdgeKey, int> edge_face;
};
BorderLoops _border_loops(const Eigen::MatrixX3i& F);

// Per border point (in loop order): the direction across the border away from the patch, in
// the surface and smoothed along the loop, and the point's normal. fn holds the face normals.
struct BorderOutField {
    std::vector<int> point;
    std::vector<Eigen::Vector3d> out, normal;
};
BorderOutField _border_out_field(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const Eigen::MatrixX3d& fn,
                                 const BorderLoops& bl);

// Resorption of noise islands over the same-class regions of a triangle surface: per vertex
// 0 (unchanged), 1 (kept becomes void) or 2 (void becomes kept).
std::vector<std::int8_t> island_changes(const Eigen::MatrixX3i& tris, Eigen::Index n_points,
                                        const std::vector<char>& kept);

// Hairpin flags of one loop: points where two stretches within 2 g of each other, more than
// 4 g apart along the loop, run in opposite directions, and the points within 2 g of them.
std::vector<char> _danger_mask(const std::vector<Eigen::Vector3d>& P, bool closed, double g);
// Points at a regular arc step g; none when the polyline is shorter than 4 g or has fewer
// than 5 points.
std::optional<std::vector<Eigen::Vector3d>> _resample(const std::vector<Eigen::Vector3d>& P, bool closed, double g);
// The guide of one loop: hairpin runs kept point for point, the others resampled.
std::vector<Eigen::Vector3d> _hybrid_guide(const std::vector<Eigen::Vector3d>& P, bool closed,
                                           const std::vector<char>& mask, double g);

// The zipper strip between a border sequence B and a waterline sequence T.
using Tri3 = std::array<Eigen::Vector3d, 3>;
std::vector<Tri3> _zipper(const std::vector<Eigen::Vector3d>& B, const std::vector<Eigen::Vector3d>& T,
                          bool closed = true);

}  // namespace morcela::offset
