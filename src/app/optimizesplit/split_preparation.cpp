/*
 * Prepares the boxes a Split cuts from the winning sweep of the last Optimize refresh. Joint zones
 * are computed first, then the cubes are built and handed to the PreSplit. With Optimize off it
 * reports success and leaves the Split's boxes alone.
 */
#include "optimizesplit/split_preparation.hpp"

#include "core/log.hpp"
#include "optimizesplit/box_progress.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "optimizesplit/split_zones.hpp"
#include "services/presplit_planes.hpp"
#include "services/window_services.hpp"
#include "widgets/translation.hpp"

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.split_preparation"); }

}  // namespace

bool prepare_split_cubes(OptimizeTool& tool, QString* why) {
    if (!is_optimize_active(tool)) return true;
    OptimizeState& st = tool._optimize_state;
    if (!st.winner) {
        logger().error("Optimize: no winning sweep to split");
        // Only a recorded refusal is written to why; the other failures leave the caller's text
        // unchanged and go to the log.
        if (why && !st.refusal.empty()) *why = QString::fromStdString(st.refusal);
        return false;
    }
    const auto arrays = _ensure_cache(tool);
    if (!arrays) {
        logger().error("Optimize: no body arrays for the joint zones");
        return false;
    }
    bool zones = false;
    {
        BoxProgress progress(tool.services.window_widget(), 2, widgets::translated("optimize progress", "Preparing interlocking zones..."));
        try {
            // An exception leaves zones false, so it ends in the same refusal as a failed
            // computation.
            zones = compute_split_zones(*arrays, *st.winner, [&] { progress.step(); });
        } catch (const std::exception& e) {
            logger().error("Optimize joint zones failed: ", e.what());
        }
    }
    if (!zones) return false;
    auto boxes = build_optimize_cubes(tool);
    if (!boxes) {
        logger().error("Optimize: the winning sweep has no box");
        return false;
    }
    // Set only after every step has succeeded, so a failed launch does not replace the earlier
    // boxes.
    tool.presplit.set_split_boxes(std::move(*boxes));
    return true;
}

}  // namespace morcela::optimizesplit
