#pragma once

// One run of the closed-curve cut as the window starts it: a plain cut with its shift retries
// (a membrane refused as grazing is moved outward from where it was given, 0.1 mm per refusal
// of its own, six attempts in all), or the pre-cut of a joined result.

#include "geom/indexed_mesh.hpp"
#include "spline/patch_cut.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace morcela::spline {

// What one run needs; none of it is changed while the run lasts.
struct ClosedRunRequest {
    std::shared_ptr<const geom::IndexedMesh> mesh;  // the prepared body
    std::vector<PatchPtr> patches;                  // kept finished curves first, then the current one
    std::optional<geom::Rgb> cap_rgb;
    std::shared_ptr<PatchReuse> reuse;
    std::vector<Vec3> outward;                      // one unit direction per membrane
    double half_gap = 0.0;                          // JOINED_HALF_GAP_MM for the pre-cut
    std::optional<TenonSettings> tenon;             // never used by the pre-cut
};

// Where a run stands, for its progress report.
struct RunStep {
    enum class Kind { PreCut, Attempt, Finalizing };
    Kind kind = Kind::Attempt;
    int percent = 0;
    int attempt = 0;  // 1-based, for Attempt
    int attempts = SHIFT_TRIES + 1;
};
using RunProgress = std::function<void(const RunStep&)>;

// The closed engine as the run calls it; tests replace it.
using PatchCutEngine = std::function<PatchCutResult(const geom::IndexedMesh& model, const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color, double half_gap,
                                                    std::shared_ptr<PatchReuse> reuse, const CancelProbe& should_cancel,
                                                    const std::optional<TenonSettings>& tenon)>;

struct ClosedRunResult {
    PatchCutResult result;
    std::vector<PatchPtr> trial;         // the membranes that gave the result
    std::shared_ptr<PatchReuse> reuse;   // the latest reuse record seen (also kept on a refusal)
};

// Runs the cut. Throws Cancelled, and SplineCutError: as the engine gave it, or, after
// the last attempt, with shift_exhausted (mm) and the section curves of the first attempt as
// original_curves. reuse_out, when given, receives the latest reuse record even on a refusal.
ClosedRunResult run_closed_cut(const ClosedRunRequest& request, const RunProgress& progress = {},
                               const CancelProbe& should_cancel = {}, std::shared_ptr<PatchReuse>* reuse_out = nullptr,
                               const PatchCutEngine& engine = {});

// The outward direction of each membrane: its normal, turned to point away from the centre of
// the body's bounding box as seen from the mean of its loop points.
std::vector<Vec3> outward_directions(const std::vector<PatchPtr>& patches, const geom::IndexedMesh& mesh);

}  // namespace morcela::spline
