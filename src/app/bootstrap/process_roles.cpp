/*
 * Decides from the command line what this process is and runs that role to its end. run_process()
 * handles the self-check and the worker roles first; a worker does not return, since it finishes
 * in end_worker() with its exit code. The other roles pass the batch check, the crash handler, the
 * log level and the display check, in that order, before the watchdog or the window starts. The
 * repair worker takes its job from environment variables and answers through files: appended
 * progress lines, one result file and an optional debug log.
 */
#include "bootstrap/process_roles.hpp"

#include "bootstrap/app_bootstrap.hpp"
#include "bootstrap/build_selfcheck.hpp"
#include "bootstrap/crash_report.hpp"
#include "bootstrap/display_probe.hpp"
#include "bootstrap/watchdog.hpp"
#include "core/atomic_file.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "extract/isolated_triangulation.hpp"
#include "repair/mesh_repair.hpp"
#include "simplify/sm_engine.hpp"
#include "spline/intersect_isolated.hpp"
#include "support/i18n.hpp"
#include "support/process_role.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace morcela::bootstrap {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.bootstrap.process_roles"); }

// An unset variable and an empty one look the same to callers; the file helpers below take both as
// no file wanted.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Ends a worker at once: no exit handlers, no runtime flush.
[[noreturn]] void end_worker(int code) {
    // _Exit() does not promise to write out buffered C streams, so that happens here first.
    std::fflush(nullptr);
    std::_Exit(code);
}

// Appends one line to the repair debug log when one is named; failures are ignored.
void debug_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    if (FILE* file = std::fopen(path.c_str(), "ab")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// Appends one progress line to the exchange file; failures are ignored.
void progress_line(const std::string& path, int pct, const std::string& detail) {
    if (path.empty()) return;
    if (FILE* file = std::fopen(path.c_str(), "ab")) {
        const std::string line =
            nlohmann::ordered_json{{"pct", pct}, {"detail", detail}}.dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace) +
            "\n";
        std::fputs(line.c_str(), file);
        std::fflush(file);
        std::fclose(file);
    }
}

// Writes "ok" and "details" as one object through the atomic file helper. A failed write goes only
// to the debug log and leaves the worker's exit code as it was.
void write_result(const std::string& result_file, const std::string& debug_log, bool ok,
                  const nlohmann::ordered_json& details) {
    if (result_file.empty()) return;
    try {
        const nlohmann::ordered_json result{{"ok", ok}, {"details", details}};
        core::write_file_atomically(result_file, [&](std::ostream& out) {
            out << result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        });
        debug_line(debug_log, "[intercept] result file written");
    } catch (const std::exception& e) {
        debug_line(debug_log, std::string("[intercept] ERROR writing result file: ") + e.what());
    }
}

// The mesh repair role: the engine on the variables' files, reports through the exchange files.
[[noreturn]] void run_repair_worker() {
    // Starts as failure, so the path that finds no input or output exits with this code without
    // setting it. That path writes no result file.
    int code = support::REPAIR_FAILED_EXIT_CODE;
    const std::string result_file = env_or_empty("MORCELA_TRIMESH_RESULT_FILE");
    const std::string progress_file = env_or_empty("MORCELA_TRIMESH_PROGRESS_FILE");
    const std::string debug_log = env_or_empty("MORCELA_TRIMESH_DEBUG_LOG");
    debug_line(debug_log, "[intercept] started  pid=" + std::to_string(::getpid()));
    debug_line(debug_log, "[intercept] result_file=" + result_file);
    debug_line(debug_log, "[intercept] progress_file=" + progress_file);
    try {
        support::load_language(env_or_empty("MORCELA_LANG"));
        const std::string input = env_or_empty("MORCELA_TRIMESH_INPUT");
        const std::string output = env_or_empty("MORCELA_TRIMESH_OUTPUT");
        std::string mode = env_or_empty("MORCELA_TRIMESH_MODE");
        // A missing mode means soft and passes without a warning; a mode text that is not
        // recognised leaves options.mode at its default and is logged.
        if (mode.empty()) mode = repair::repair_mode_text(repair::RepairMode::soft);
        debug_line(debug_log, "[intercept] input=" + input + "  output=" + output + "  mode=" + mode);
        if (input.empty() || output.empty()) {
            debug_line(debug_log, "[intercept] ERROR: missing input or output path");
            logger().error("Mesh repair worker: missing input or output path");
        } else {
            repair::RepairOptions options;
            if (const auto known = repair::repair_mode_from_text(mode))
                options.mode = *known;
            else
                logger().warning("Mesh repair worker: unknown mode ", mode, ", soft profile used");
            // Captures by reference, which holds because repair() is called while progress_file is
            // still in scope.
            options.progress_callback = [&](int pct, const std::string& detail) { progress_line(progress_file, pct, detail); };
            options.translate = [](std::string_view context, std::string_view text) {
                return support::pgettext(context, text);
            };
            const auto [ok, details] = repair::repair(input, output, options);
            debug_line(debug_log, std::string("[intercept] repair returned ok=") + (ok ? "True" : "False"));
            write_result(result_file, debug_log, ok, details);
            code = ok ? 0 : support::REPAIR_FAILED_EXIT_CODE;
        }
    } catch (const std::exception& e) {
        debug_line(debug_log, std::string("[intercept] EXCEPTION: ") + e.what());
        // An exception still produces a result file, with "ok" false and the message under
        // "error", so whoever reads it can tell the reason and not just the exit code.
        write_result(result_file, debug_log, false, nlohmann::ordered_json{{"error", e.what()}});
        code = support::REPAIR_FAILED_EXIT_CODE;
    }
    debug_line(debug_log, "[intercept] exiting with code " + std::to_string(code));
    end_worker(code);
}

// The cap-top triangulation role: its job's exit code; any failure that escapes it ends with code 5.
[[noreturn]] void run_triangle_worker() {
    // The same frame serves the three job workers: the catch-all keeps an exception from reaching
    // std::terminate(), and end_worker() turns the outcome into an exit code.
    int code = support::WORKER_ERROR_EXIT_CODE;
    try {
        code = extract::run_worker();
    } catch (...) {
        code = support::WORKER_ERROR_EXIT_CODE;
    }
    end_worker(code);
}

// The decimation role: its job's exit code; any failure that escapes it ends with code 5.
[[noreturn]] void run_simplify_worker() {
    int code = support::WORKER_ERROR_EXIT_CODE;
    try {
        code = simplify::run_worker();
    } catch (...) {
        code = support::WORKER_ERROR_EXIT_CODE;
    }
    end_worker(code);
}

// The spline intersection role: its job's exit code; any failure that escapes it ends with code 5.
[[noreturn]] void run_spline_worker() {
    int code = support::WORKER_ERROR_EXIT_CODE;
    try {
        code = spline::run_worker();
    } catch (...) {
        code = support::WORKER_ERROR_EXIT_CODE;
    }
    end_worker(code);
}

}  // namespace

int run_process(int argc, char** argv) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    core::request_large_pages_for_children();
    // Leaves out the program name. With argc 3 this holds two arguments; with argc 0 both ends are
    // equal and the list is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const support::ProcessRole role = support::decide_role(args);

    // The worker calls need no break because they are declared noreturn. They come before the
    // crash handler and the display check, so a worker runs without a display and without the
    // crash dialog.
    switch (role) {
    case support::ProcessRole::SelfCheck:
        // In the interface's language, which is English unless one was chosen.
        support::activate_catalogue(support::preview_translation(requested_language()), requested_language());
        return run_selfcheck(std::cout);
    case support::ProcessRole::TriangleWorker: run_triangle_worker();
    case support::ProcessRole::SplineWorker: run_spline_worker();
    case support::ProcessRole::SimplifyWorker: run_simplify_worker();
    case support::ProcessRole::RepairWorker: run_repair_worker();
    default: break;
    }

    // A batch run without a target would open the window and wait for nobody.
    if (support::batch_without_target(args)) {
        std::cerr << "morcela: --batch needs a target: a Quotation job folder or a .mcl project file." << std::endl;
        return support::BATCH_NOTHING_PROCESSED_EXIT_CODE;
    }

    // Installed before the display check and the roles below, so an uncaught error in any of them
    // is reported.
    setup_crash_handler();
    for (const auto& arg : args) {
        if (arg == "-d" || arg == "--debug") {
            core::set_log_level(core::LogLevel::Debug);
            logger().info("Debug logging enabled (-d): morcela loggers set to DEBUG");
            break;
        }
    }

    // Without a display Qt would abort inside its platform plug-in: say so and end instead.
    if (const auto problem = display_problem()) {
        std::cerr << no_display_message(*problem) << std::endl;
        return NO_DISPLAY_EXIT_CODE;
    }

    if (role == support::ProcessRole::Watchdog) {
        try {
            return run_watchdog(argc, argv);
        } catch (const std::exception& e) {
            // Caught here so that the report names the watchdog and the process returns 1
            // normally, without going through the terminate handler.
            report_uncaught_error(std::string("Watchdog: ") + e.what());
            return 1;
        }
    }
    // Sets the signal and terminate handlers once more just before the GUI; the one-time
    // preparation inside is skipped on this second call.
    setup_crash_handler();
    return run_gui(argc, argv);
}

}  // namespace morcela::bootstrap
