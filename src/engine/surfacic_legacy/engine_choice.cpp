/*
 * Sends a split job to one of two engines by its legacy_engine flag, with the same job, callbacks
 * and stats, and hands back that engine's outcome unchanged.
 */
#include "surfacic_legacy/engine_choice.hpp"

#include "core/log.hpp"
#include "surfacic_legacy/worker.hpp"

namespace morcela::surfacic_legacy {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic_legacy.engine_choice"); }

}  // namespace

surfacic::SplitOutcome run_split_job(const surfacic::SplitJob& job, surfacic::SplitCallbacks& callbacks,
                                     surfacic::PipelineStats* stats) {
    if (job.legacy_engine) {
        logger().info("Using LEGACY SURFACIC pipeline (1.5.0 b4 fallback)");
        // The job is const and goes on as it stands, so this only tells the user; the engine
        // called next has to treat the joint mode as female/female itself.
        if (job.joint_mode == core::JointMode::LapJoint)
            logger().warning("Lap Joint non supporte par le moteur legacy 1.5.0 b4 : le split sera traite en Female/Female");
        return surfacic_legacy::run_surfacic_split(job, callbacks, stats);
    }
    logger().info("Using SURFACIC pipeline (VTK clip+cap)");
    logger().info("Split engine: surfacic (", job.joint_mode, ", ", job.cube_queue.size(), " boxes, ", job.max_parallel,
                  " thread(s))");
    return surfacic::run_surfacic_split(job, callbacks, stats);
}

}  // namespace morcela::surfacic_legacy
