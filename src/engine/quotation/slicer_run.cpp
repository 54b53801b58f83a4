/*
 * Starts the slicer as a child process and watches it through repeated non-blocking polls until it
 * has ended. Each poll either returns the final outcome or may decide to kill the process, and the
 * end after a kill is picked up by a later poll. run_slicer wraps that loop for callers that can
 * block. The remaining functions read a finished outcome, turning it into text or deciding whether
 * another try makes sense.
 */
#include "quotation/slicer_run.hpp"

#include "core/log.hpp"

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.slicer_run"); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

SlicerRun::SlicerRun(const std::vector<std::string>& command, const fs::path& run_folder, SlicerRunLimits limits)
    : run_folder_(run_folder), limits_(limits), start_(Clock::now()) {
    try {
        process_ = std::make_unique<core::ChildProcess>(command, run_folder);
    } catch (const std::system_error& e) {
        // A failed start leaves process_ empty, so poll() hands back this outcome at once and
        // kill() does nothing.
        outcome_.started = false;
        outcome_.start_error = e.what();
    }
}

SlicerRun::~SlicerRun() = default;

void SlicerRun::kill() {
    if (!process_) return;
    // Set before the signal goes out, so that poll() does not take the resulting signalled end for
    // a crash.
    killed_by_us_ = true;
    process_->kill();
}

std::optional<SlicerRunOutcome> SlicerRun::poll() {
    if (!process_) return outcome_;
    // Checked before the limits: a process that has already ended is not marked as timed out,
    // however late the poll comes.
    if (const auto end = process_->poll()) {
        outcome_.seconds = seconds_since(start_);
        outcome_.output = process_->output();
        if (end->signalled)
            outcome_.crashed = !killed_by_us_;
        else
            outcome_.exit_code = end->code;
        return outcome_;
    }
    // A kill was already requested, so later polls just wait for the process to end.
    if (outcome_.timed_out || outcome_.stopped_after_result) return std::nullopt;
    if (Clock::now() - start_ >= limits_.time_limit) {
        outcome_.timed_out = true;
        kill();
        return std::nullopt;
    }
    if (result_complete(run_folder_, true)) {
        // The grace counts from the first poll that saw a complete result: seen at 100 s with a
        // grace of 15 s, the kill comes at the first poll from 115 s on.
        if (!result_seen_) result_seen_ = Clock::now();
        if (Clock::now() - *result_seen_ >= limits_.grace) {
            outcome_.stopped_after_result = true;
            logger().debug("Quotation: the slicer wrote its result but did not close after ",
                          std::chrono::duration_cast<std::chrono::seconds>(limits_.grace).count(), " s, stopping it");
            kill();
        }
    }
    return std::nullopt;
}

SlicerRunOutcome run_slicer(const std::vector<std::string>& command, const fs::path& run_folder, SlicerRunLimits limits,
                            std::chrono::milliseconds poll_every) {
    SlicerRun run(command, run_folder, limits);
    for (;;) {
        if (auto outcome = run.poll()) return *outcome;
        std::this_thread::sleep_for(poll_every);
    }
}

std::optional<std::string> stop_text(const SlicerRunOutcome& outcome, SlicerRunLimits limits) {
    if (outcome.timed_out) return "at the time limit, after its result was written";
    if (outcome.stopped_after_result) {
        char text[96];
        std::snprintf(text, sizeof text, "by Morcela %.0f s after its result was written",
                      std::chrono::duration<double>(limits.grace).count());
        return std::string(text);
    }
    return std::nullopt;
}

std::string exit_text(const SlicerRunOutcome& outcome, SlicerRunLimits limits) {
    if (const auto stopped = stop_text(outcome, limits)) return "stopped " + *stopped;
    if (outcome.crashed) return "crashed";
    if (!outcome.started) return "not started";
    return "exit code " + (outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("unknown"));
}

bool worth_retry(const SlicerRunOutcome& outcome, const fs::path& run_folder, Platform platform) {
    if (!outcome.started || outcome.timed_out || outcome.stopped_after_result) return false;
    if (outcome.crashed) return true;
    std::error_code ec;
    const bool left_something = fs::exists(run_folder / RESULT_NAME, ec) || fs::exists(run_folder / OUTPUT_3MF_NAME, ec);
    if (left_something) return false;
    // An exit code that describe_exit_code knows is a definite refusal, so no retry; an unknown or
    // absent code gets one.
    return !(outcome.exit_code && describe_exit_code(*outcome.exit_code, platform));
}

}  // namespace morcela::quotation
