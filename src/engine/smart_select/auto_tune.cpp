/*
 * Raises the flatness tolerance step by step for as long as the region still grows quickly. A
 * first growth at the smallest angle gives the reference time; each later step grows from the same
 * seed, with the same sign and shared labels, and is accepted only if its time stays within the
 * slack. An accepted step replaces region, angle and reference together, so the result describes
 * one completed growth.
 */
#include "smart_select/auto_tune.hpp"

#include "core/log.hpp"
#include "smart_select/selector_grow.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.auto_tune"); }

using Clock = std::chrono::steady_clock;

// All values pass as double, so counts are cast and printed with %.0f. Arguments the pattern does
// not use are ignored, and text beyond 159 characters is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

}  // namespace

AutoTuneResult run_auto_tune(SmartSelector& s, std::optional<double> max_angle, const FaceSet* blocked,
                             const AutoTuneCallbacks& callbacks) {
    // A bound of 0.2 becomes 0.5, which leaves only the first growth; 1.7 allows steps at 1.0 and
    // 1.5.
    const double top = max_angle ? std::max(*max_angle, _ANGLE_MIN) : _ANGLE_MAX;
    AutoTuneResult out;
    const FaceId seed = s._seed;
    const int sign = _auto_pick_sign(s, seed);
    const auto now = [&] {
        return callbacks.clock ? callbacks.clock()
                               : std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    };
    const auto report = [&](double angle) {
        if (callbacks.angle_done) callbacks.angle_done(angle, out.best_region);
    };
    GrowthLabels labels;  // each step joins only what its larger tolerance admits
    try {
        s.flat_tol_deg = _ANGLE_MIN;
        double start = now();
        try {
            out.best_region = _grow_fixed_type(s, seed, sign, {}, {}, blocked, &labels);
        } catch (const std::exception& e) {
            logger().warning("[AutoTuneWorker] first BFS failed: ", e.what());
            out.failed = true;
            s.flat_tol_deg = _ANGLE_MIN;
            return out;
        }
        // The floor keeps a growth too short to measure from giving a reference near zero, against
        // which the next step would be rejected as too slow.
        double reference = std::max(now() - start, 1e-4);
        report(_ANGLE_MIN);
        logger().debug(format("[AutoTuneWorker] angle=%.1f\u00b0  time=%.4fs  faces=%.0f", _ANGLE_MIN, reference,
                              double(out.best_region.size())));
        // Angles are exact multiples of the step, so the bound is met exactly.
        for (int k = 2; k * _ANGLE_STEP <= top; ++k) {
            const double angle = k * _ANGLE_STEP;
            if (callbacks.interrupted && callbacks.interrupted()) {
                logger().debug(format("[AutoTuneWorker] interrupted at %.1f\u00b0", angle));
                break;
            }
            s.flat_tol_deg = angle;
            Deadline deadline;
            // With a reference of 0.2 s the growth may run 0.3 s. A supplied clock need not follow
            // real time, so no deadline is set from it.
            if (!callbacks.clock)
                deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(_SLACK_FACTOR * reference));
            start = now();
            FaceSet region;
            try {
                region = _grow_fixed_type(s, seed, sign, deadline, {}, blocked, &labels);
            } catch (const SelectionTimeout&) {
                logger().debug(format("[AutoTuneWorker] timeout at %.1f\u00b0 \u2014 keeping %.1f\u00b0", angle, out.best_angle));
                break;
            }
            const double took = now() - start;
            logger().debug(format("[AutoTuneWorker] angle=%.1f\u00b0  time=%.4fs  ref=%.4fs  faces=%.0f", angle, took,
                                  reference, double(region.size())));
            // Needed besides the deadline: with a supplied clock nothing else stops a slow step.
            // The region just grown is discarded.
            if (took > _SLACK_FACTOR * reference) {
                logger().debug(format("[AutoTuneWorker] stopped at %.1f\u00b0 (too slow)", angle));
                break;
            }
            // The reference moves along, so times of 0.10, 0.14 and 0.20 s are all accepted
            // although the last is twice the first.
            reference = std::max(took, 1e-4);
            out.best_region = std::move(region);
            out.best_angle = angle;
            report(angle);
        }
    } catch (const std::exception& e) {
        logger().warning("[AutoTuneWorker] unexpected error. ", e.what());
        out.failed = true;
    }
    // Undoes the trial angle of a step that was rejected or threw.
    s.flat_tol_deg = out.best_angle;
    if (!out.failed)
        logger().info(format("[AutoTuneWorker] best angle=%.1f\u00b0  faces=%.0f", out.best_angle, double(out.best_region.size())));
    return out;
}

}  // namespace morcela::smart_select
