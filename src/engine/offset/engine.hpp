#pragma once

// The offset cap: the selected patch grown R millimetres into the material. The closed
// iso-surface at distance R around the patch (the pillow) is classified into material and
// void, cut once along its waterline, cut again along a guide fitted onto the ideal curve,
// and the kept sheet (the nappe) is joined to the patch's exact border by a zipper strip (the
// collar). The patch itself is not in the result.

#include "core/text_format.hpp"
#include "geom/indexed_mesh.hpp"
#include "offset/border.hpp"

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
    // After a failure, when other values were tried: the first that builds (offset_that_works).
    std::optional<double> works_at;
    bool cancelled() const { return !ok && key == "canceled"; }
};

// The build; failures and cancels come back as a message, never as an exception.
OffsetResult compute_offset_cap(const geom::IndexedMesh& patch_mesh, double offset, const OffsetCallbacks& callbacks = {},
                                std::optional<double> resolution_mm = std::nullopt);

// The range of the Offset field (mm).
inline constexpr double OFFSET_MIN_MM = 1.0;
inline constexpr double OFFSET_MAX_MM = 50.0;

// After a build failed at offset: the Offset values tried instead, in order (twice, three times,
// one and a half, four times and half the value, to the half millimetre, within the field's range).
std::vector<double> offsets_to_try(double failed);
// The first of them whose build succeeds; none when none does or the build is cancelled.
std::optional<double> offset_that_works(const geom::IndexedMesh& patch_mesh, double failed,
                                        const OffsetCallbacks& callbacks = {},
                                        std::optional<double> resolution_mm = std::nullopt);

// The grid step: R / SPACING_RATIO when absent or 0, else clamped to [0.02, R / 2].
double grid_step(double offset, std::optional<double> resolution_mm);

// Resorption of noise islands over the same-class regions of a triangle surface: per vertex
// 0 (unchanged), 1 (kept becomes void) or 2 (void becomes kept).
std::vector<std::int8_t> island_changes(const Eigen::MatrixX3i& tris, Eigen::Index n_points,
                                        const std::vector<char>& kept);

}  // namespace morcela::offset
