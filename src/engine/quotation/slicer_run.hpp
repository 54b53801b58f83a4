#pragma once

// One run of the slicer as a child process: started from its argument list in its run folder,
// polled without blocking, killed at its time limit, or a grace time after it wrote a complete
// result without closing (a slicer may stay open).

#include "core/child_process.hpp"
#include "quotation/slicer_bridge.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::quotation {

inline constexpr std::chrono::milliseconds SLICE_POLL{1000};
inline constexpr std::chrono::milliseconds SLICE_EXIT_GRACE{15000};

struct SlicerRunLimits {
    std::chrono::milliseconds time_limit{std::chrono::minutes(15)};
    std::chrono::milliseconds grace = SLICE_EXIT_GRACE;  // after a complete result
};

// How a run ended.
struct SlicerRunOutcome {
    bool started = true;
    std::string start_error;            // when it could not be started
    std::optional<long long> exit_code; // none when it crashed, was stopped or did not start
    bool crashed = false;               // ended by a signal it was not sent by us
    bool timed_out = false;             // killed at the time limit
    bool stopped_after_result = false;  // killed after the grace time
    double seconds = 0.0;               // wall time of the run
    std::string output;                 // its standard output and error (tail)
};

class SlicerRun {
public:
    // Starts the command (program first) in run_folder. A program that cannot be started gives a
    // run that is over at the first poll, with started false.
    SlicerRun(const std::vector<std::string>& command, const std::filesystem::path& run_folder, SlicerRunLimits limits);
    ~SlicerRun();
    SlicerRun(const SlicerRun&) = delete;
    SlicerRun& operator=(const SlicerRun&) = delete;

    // One poll: applies the time limit, then the grace once the run folder holds a complete
    // result written by a slicer that writes result.json. The outcome once the process has ended.
    std::optional<SlicerRunOutcome> poll();
    // Kills the process (its whole process group) now.
    void kill();

private:
    std::unique_ptr<core::ChildProcess> process_;
    std::filesystem::path run_folder_;
    SlicerRunLimits limits_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> result_seen_;
    SlicerRunOutcome outcome_;
    bool killed_by_us_ = false;
};

// Runs the command to its end, polling every poll_every.
SlicerRunOutcome run_slicer(const std::vector<std::string>& command, const std::filesystem::path& run_folder,
                            SlicerRunLimits limits, std::chrono::milliseconds poll_every = SLICE_POLL);

// "stopped at the time limit, after its result was written", "stopped by Morcela 15 s after its
// result was written", "crashed" or "exit code N".
std::string exit_text(const SlicerRunOutcome& outcome, SlicerRunLimits limits = {});
// The block's slicer_stopped text, none when the slicer ended by itself.
std::optional<std::string> stop_text(const SlicerRunOutcome& outcome, SlicerRunLimits limits = {});
// A run that crashed, or left neither result.json nor a sliced 3MF without a known refusal,
// is worth one more try.
bool worth_retry(const SlicerRunOutcome& outcome, const std::filesystem::path& run_folder,
                 Platform platform = current_platform());

}  // namespace morcela::quotation
