/*
 * Runs the decimation engine in a child process, so that a crash there reaches the caller as an
 * exception. Files in a private exchange folder carry the data: the mesh is written before the
 * start, progress is read while the parent polls, and the status and result are read after the
 * exit. The child finds the folder through its environment. The status file, not the exit code,
 * decides whether there is a result.
 */
#include "simplify/sm_isolated.hpp"

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/temp_folder.hpp"
#include "paint/paint_codec.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace morcela::simplify {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_isolated"); }

constexpr std::size_t STDERR_SHOWN_LINES = 30;

// A private folder (mode 0700) under the system's temporary folder, removed with its contents.
// The exchange folder of one run; a failure to make it is an engine error.
core::TempFolder make_exchange() {
    // Every setup failure leaves as an EngineError, which _decimate in sm_mesh.cpp answers with
    // its in-process fallback.
    try {
        return core::TempFolder("mcl_simplify_");
    } catch (const std::exception& e) {
        throw EngineError(std::string("cannot create the exchange folder: ") + e.what());
    }
}

// The last count lines of text, without their carriage returns.
std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
    // A final newline adds no empty line, while blank lines inside the text are kept and count
    // towards the limit.
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        from = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

// A file that cannot be opened gives an empty string, not an exception. The progress loop relies
// on this until the child has written its first progress.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing file, malformed JSON and a top value that is not an object all become an empty object.
// The caller can then test keys directly, and such a run counts as one that left no status.
nlohmann::json read_status(const fs::path& path) {
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return nlohmann::json::object();
        nlohmann::json status = nlohmann::json::parse(read_text(path));
        return status.is_object() ? status : nlohmann::json::object();
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

// The sign carries the kind of end: signal 11 becomes -11 and exit code 4 stays 4, which is how
// _describe_exit_code tells them apart.
long long decode_exit(const core::ChildExit& end) { return end.signalled ? -static_cast<long long>(end.code) : end.code; }

}  // namespace

std::string _describe_exit_code(std::optional<long long> code) {
    if (!code) return "no exit code";
    if (*code < 0) return "signal " + std::to_string(-*code);
    // Large codes read better in hexadecimal: 3221225477 gives 0xC0000005. The mask keeps the low
    // 32 bits, so the text has eight digits and fits the buffer.
    if (*code > 65535) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(*code) & 0xFFFFFFFFull);
        return std::string("exit code 0x") + hex;
    }
    return "exit code " + std::to_string(*code);
}

std::vector<Decimated> _run_engine_isolated(const IsolatedRun& run, const Eigen::MatrixX3d& points,
                                            const Eigen::MatrixX3i& faces, const std::vector<std::int64_t>& targets,
                                            bool preserve_border, const std::vector<std::int32_t>* group,
                                            const std::vector<std::int64_t>& order,
                                            const std::vector<std::int64_t>& sizes) {
    // Declared before the child, so destroyed after it: the folder is removed only once the child
    // object is gone, on a throw as well.
    const core::TempFolder exchange = make_exchange();
    const auto t_write = std::chrono::steady_clock::now();
    {
        // The inner block frees this copy of the mesh before the child starts and needs memory of
        // its own.
        EngineInput input;
        input.points = points;
        input.faces = faces;
        input.single = group == nullptr;
        if (group) {
            input.group = *group;
            input.order = order;
        }
        input.targets = targets;
        input.preserve_border = preserve_border;
        write_input(exchange.path / INPUT_FILE, input);
    }
    const double write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_write).count();

    core::ChildOptions options;
    options.environment = core::child_environment({{std::string(ENV_FLAG), "1"}, {std::string(ENV_DIR), exchange.path.string()}});
    options.standard_output = core::ChildStream::Discarded;
    std::vector<std::string> argv{run.program.string()};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    // Killed when we leave before it ended (cancel, failure).
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(argv, options);
    } catch (const std::system_error& e) {
        throw EngineError(e.what());
    }
    logger().info("Decimation child pid ", child->pid(), ": ", faces.rows(), " faces, ", group ? order.size() : 1,
                  " group(s), exchange written in ", write_s, " s");
    const auto start = std::chrono::steady_clock::now();

    std::string last_progress;
    const fs::path progress_file = exchange.path / PROGRESS_FILE;
    while (true) {
        // Cancel is tested before the poll, so it wins even over a child that has just ended. The
        // throw destroys the child object on the way out.
        if (run.cancelled && run.cancelled()) throw Cancelled();
        // Polled before the progress file is read: if the child has ended, its last progress is
        // still reported once before the loop breaks.
        const std::optional<core::ChildExit> end = child->poll();
        if (group) {
            std::string text;
            try {
                text = read_text(progress_file);
            } catch (const std::exception&) {
            }
            // The same text is read on many polls, so only a changed one is handled. A text
            // without two numbers, or with k outside order, is remembered but reports nothing.
            if (!text.empty() && text != last_progress) {
                last_progress = text;
                std::istringstream words(text);
                long long k = -1, n = -1;
                if (words >> k >> n && k >= 0 && n >= 0 && k < static_cast<long long>(order.size()) && run.group_started)
                    run.group_started(static_cast<std::size_t>(k), static_cast<std::size_t>(n),
                                      static_cast<std::size_t>(k) < sizes.size() ? sizes[static_cast<std::size_t>(k)] : 0);
            }
        }
        if (end) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(run.poll_seconds));
    }
    const std::optional<long long> code = decode_exit(*child->poll());
    const std::vector<std::string> errors = last_lines(child->output(), STDERR_SHOWN_LINES);
    const nlohmann::json state = read_status(exchange.path / STATUS_FILE);
    // Only a JSON true counts as success; an absent key, a string or a number does not.
    const bool ok = state.contains("ok") && state["ok"].is_boolean() && state["ok"].get<bool>();
    if (!errors.empty() && (code != 0 || !ok)) {
        std::string last;
        for (const std::string& line : errors) last += "\n" + line;
        logger().warning("Decimation child standard error:", last);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A result is accepted whatever the exit code, which then appears only in the log.
    if (ok) {
        std::vector<Decimated> groups;
        try {
            groups = read_output(exchange.path / OUTPUT_FILE);
        } catch (const std::exception& error) {
            throw EngineError(std::string("unreadable result: ") + error.what());
        }
        // Callers index the result by target, as _decimate does with its single one, so a
        // different count is refused here.
        if (groups.size() != targets.size()) {
            char text[96];
            std::snprintf(text, sizeof text, "engine returned %zu group(s) for %zu", groups.size(), targets.size());
            throw EngineError(text);
        }
        logger().info("Decimation child ended (", _describe_exit_code(code), ") after ", elapsed, " s");
        return groups;
    }
    // An error text means the child lived long enough to report its failure. The kind ImportError
    // is set apart as a library that could not be loaded.
    if (state.contains("error") && state["error"].is_string()) {
        const std::string kind =
            state.contains("error_type") && state["error_type"].is_string() ? state["error_type"].get<std::string>() : "";
        if (kind == "ImportError") throw EngineUnavailable(state["error"].get<std::string>());
        throw EngineError(state["error"].get<std::string>());
    }
    // Neither success nor an error text was left, as after a crash. _decimate passes this
    // exception on instead of falling back to VTK.
    throw EngineStopped(_describe_exit_code(code));
}

}  // namespace morcela::simplify
