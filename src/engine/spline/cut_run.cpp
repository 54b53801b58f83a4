/*
 * Drives the closed cut through an engine: one call for the pre-cut, or a loop that answers a
 * retryable refusal by moving the blamed membrane further out and cutting again. The loop works on
 * its own list of membranes with one shift counter each, so the request stays as given. The latest
 * reuse record goes from one attempt into the next and is copied to the caller's pointer as the
 * loop meets it, which lets it outlive a refusal.
 */
#include "spline/cut_run.hpp"

#include "core/log.hpp"

#include <charconv>
#include <sstream>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.cut_run"); }

PatchCutResult call_engine(const PatchCutEngine& engine, const ClosedRunRequest& r, const std::vector<PatchPtr>& patches,
                           double half_gap, const std::shared_ptr<PatchReuse>& reuse, const CancelProbe& cancel,
                           const std::optional<TenonSettings>& tenon) {
    // An empty std::function tests false, so a caller that passes no engine gets run_patch_cut.
    if (engine) return engine(*r.mesh, patches, r.cap_rgb, half_gap, reuse, cancel, tenon);
    return run_patch_cut(*r.mesh, patches, r.cap_rgb, half_gap, reuse, cancel, tenon);
}

// Always with a '.', whatever the process locale.
std::string millimetres(double value) {
    char text[32];
    // to_chars writes no terminating null, so the string is built up to the returned end;
    // 0.30000000000000004 gives "0.30".
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end);
}

}  // namespace

ClosedRunResult run_closed_cut(const ClosedRunRequest& request, const RunProgress& progress, const CancelProbe& should_cancel,
                               std::shared_ptr<PatchReuse>* reuse_out, const PatchCutEngine& engine) {
    if (!request.mesh) throw SplineCutError("the part has no triangle");
    if (request.patches.empty()) throw SplineCutError("no cutting surface");
    const auto report = [&](const RunStep& step) {
        if (progress) progress(step);
    };
    std::shared_ptr<PatchReuse> reuse = request.reuse;
    const auto keep_reuse = [&](const std::shared_ptr<PatchReuse>& r) {
        // An attempt without a record leaves the earlier one in place.
        if (!r) return;
        reuse = r;
        if (reuse_out) *reuse_out = r;
    };
    ClosedRunResult out;

    // The pre-cut has no retry and passes no tenon; a refusal leaves directly.
    if (request.half_gap > 0.0) {
        report({RunStep::Kind::PreCut, 20});
        out.result = call_engine(engine, request, request.patches, request.half_gap, reuse, should_cancel, std::nullopt);
        keep_reuse(out.result.reuse);
        out.trial = request.patches;
        out.reuse = reuse;
        return out;
    }

    const int attempts = SHIFT_TRIES + 1;
    const std::size_t n = request.patches.size();
    std::vector<int> shifts(n, 0);
    std::vector<PatchPtr> trial = request.patches;
    std::vector<SectionCurve> original;
    for (int k = 0; k < attempts; ++k) {
        // Integer division spreads the starts between 10 and 90: six attempts report 10, 23, 36,
        // 50, 63 and 76.
        report({RunStep::Kind::Attempt, 10 + 80 * k / attempts, k + 1, attempts});
        try {
            out.result = call_engine(engine, request, trial, 0.0, reuse, should_cancel, request.tenon);
        } catch (SplineCutError& refusal) {
            // Kept before either throw below, so the caller has the record even when the run ends
            // in a refusal.
            keep_reuse(refusal.reuse);
            if (!refusal.retry_shift.value_or(false)) throw;
            const int last = int(n) - 1;
            int i = refusal.patch_index_or(last);
            // An index outside the list falls back on the last membrane, which exists because an
            // empty list was refused on entry.
            if (i < 0 || i > last) i = last;
            if (k == 0) original = refusal.section_curves;
            if (k == attempts - 1) {
                // Counts the shifts of this membrane alone: five refusals of it before the last
                // attempt give 5 steps, 0.5 mm with a 0.1 mm step. The refusal is caught by
                // reference, so the bare throw carries these fields.
                refusal.shift_exhausted = shifts[std::size_t(i)] * SHIFT_STEP_MM;
                refusal.original_curves = original;
                throw;
            }
            ++shifts[std::size_t(i)];
            const double shift = shifts[std::size_t(i)] * SHIFT_STEP_MM;
            // A membrane with no direction of its own moves along its normal, as it stands.
            const Vec3 direction = std::size_t(i) < request.outward.size() ? request.outward[std::size_t(i)]
                                                                            : request.patches[std::size_t(i)]->normal;
            // Always from the membrane first given, never a shift of a shifted copy.
            trial[std::size_t(i)] = request.patches[std::size_t(i)]->translated(direction * shift);
            logger().info("Spline: refused (curve ", i, "), attempt ", k + 1, "/", attempts, ", sheet shifted by ",
                          millimetres(shift), " mm: ", refusal.what());
            continue;
        }
        if (k > 0) {
            std::ostringstream list;
            list << "[";
            for (std::size_t j = 0; j < n; ++j) list << (j ? ", " : "") << millimetres(shifts[j] * SHIFT_STEP_MM);
            list << "]";
            logger().info("Spline: cut obtained at attempt ", k + 1, "/", attempts, ", shifts ", list.str(), " mm");
        }
        break;
    }
    out.trial = trial;
    keep_reuse(out.result.reuse);
    out.reuse = reuse;
    report({RunStep::Kind::Finalizing, 95});
    return out;
}

std::vector<Vec3> outward_directions(const std::vector<PatchPtr>& patches, const geom::IndexedMesh& mesh) {
    Vec3 centre = Vec3::Zero();
    // The centre stays at the origin for an empty mesh, since minCoeff needs at least one row.
    if (mesh.V.rows() > 0) centre = 0.5 * (mesh.V.colwise().minCoeff() + mesh.V.colwise().maxCoeff()).transpose();
    std::vector<Vec3> out;
    out.reserve(patches.size());
    for (const auto& patch : patches) {
        Vec3 n = patch->normal;
        // Clamped so that topRows cannot run past the points.
        const Eigen::Index count = std::min<Eigen::Index>(patch->loop_count, patch->points.rows());
        if (count > 0) {
            const Vec3 mean = patch->points.topRows(count).colwise().mean().transpose();
            // With the centre at 0, a loop mean at z = 5 and a normal of -z, the product is -5 and
            // the normal is flipped to +z. A product of zero, or a patch without loop points,
            // keeps the normal.
            if ((mean - centre).dot(n) < 0.0) n = -n;
        }
        out.push_back(n);
    }
    return out;
}

}  // namespace morcela::spline
