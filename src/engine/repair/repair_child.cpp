/*
 * Runs a mesh repair in a separate process and turns however it ends into an ok flag and a JSON of
 * details. run_repair_child creates the exchange folder, passes its paths through the environment,
 * then polls: standard output goes through a LineSplitter and the progress file through
 * read_progress, and both feed one Reports object, whose mutex guards the progress bar. After the
 * loop the remaining output is drained before child_outcome runs, since that searches the
 * collected lines. The folder has to outlive this last step, as the result file and the debug log
 * lie in it.
 */
#include "repair/repair_child.hpp"

#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/temp_folder.hpp"
#include "repair/child_progress.hpp"
#include "repair/mesh_repair.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace morcela::repair {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.repair.repair_child"); }

// A private folder (mode 0700) removed with everything in it when the run ends.

std::string trimmed(const std::string& text) {
    // Blank text returns early, so npos never reaches substr and the second search is sure to find
    // something. "  ab \n" gives a = 2 and a last position of 3, so 2 characters are kept.
    const auto a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shared between the output reader and the poll loop.
struct Reports {
    std::mutex mutex;
    SimulatedProgress bar;
    std::function<void(int, const std::string&)> emit;

    // The callback runs after the lock is released: under it, a slow callback would hold up the
    // other users of the bar, and one that came back here would block on the non-recursive mutex.
    void real(int pct, const std::string& detail) {
        {
            std::lock_guard lock(mutex);
            bar.real(pct, detail);
        }
        if (emit) emit(pct, detail);
    }
};

// Cuts what a child writes into lines, across the chunks it comes in.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(const std::string&)> on_line = {}) : on_line_(std::move(on_line)) {}

    void feed(const std::string& text) {
        for (const char c : text) {
            if (c == '\n') {
                deliver(line_);
                line_.clear();
            } else if (line_.size() < (1u << 20)) {
                // Past 1,048,576 characters the rest of a line is dropped up to its newline, which
                // bounds the buffer when a child writes no newline.
                line_ += c;
            }
        }
    }
    // The last line, when it ended without a newline.
    void finish() {
        if (!line_.empty()) deliver(line_);
        line_.clear();
    }
    std::vector<std::string> lines;

private:
    void deliver(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Storage stops at 100000 lines, but the callback still gets the later ones, so progress
        // goes on.
        if (lines.size() < 100000) lines.push_back(line);
        if (on_line_) on_line_(line);
    }

    std::function<void(const std::string&)> on_line_;
    std::string line_;
};

// None means the text is no usable result and the caller looks elsewhere. An object without a
// boolean true under "ok" is a result, and a failed one: {"ok":1} gives false with empty details.
std::optional<std::pair<bool, Json>> parse_result(const std::string& text) {
    try {
        const Json result = Json::parse(text);
        if (!result.is_object()) return std::nullopt;
        const bool ok = result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>();
        Json details = result.contains("details") && result["details"].is_object() ? result["details"] : Json::object();
        return std::make_pair(ok, details);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Folds both kinds of end into one number: exit code 3 stays 3, a signalled end with code 9
// becomes -9, so it still counts as non-zero in child_outcome.
int decode_exit(const core::ChildExit& end) { return end.signalled ? -end.code : end.code; }

}  // namespace

std::vector<std::string> repair_child_environment(const RepairChildRequest& request, const fs::path& exchange) {
    // The three file names in the exchange folder are read back under the same names by
    // run_repair_child and child_outcome, so a rename has to be made in both places.
    return core::child_environment({{"MORCELA_TRIMESH_REPAIR", "1"},
                                                {"MORCELA_TRIMESH_INPUT", request.input.string()},
                                                {"MORCELA_TRIMESH_OUTPUT", request.output.string()},
                                                {"MORCELA_TRIMESH_MODE", std::string(repair_mode_text(request.mode))},
                                                {"MORCELA_TRIMESH_PROGRESS_FILE", (exchange / "progress.jsonl").string()},
                                                {"MORCELA_TRIMESH_RESULT_FILE", (exchange / "result.json").string()},
                                                {"MORCELA_TRIMESH_DEBUG_LOG", (exchange / "debug.log").string()},
                                                {"MORCELA_LANG", request.language}});
}

namespace {

// The child asked to end: waited for during the grace, then killed.
core::ChildExit wait_after_terminate(core::ChildProcess& child, double grace_seconds) {
    // The steady clock keeps the grace period right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<core::ChildExit> end = child.poll()) return *end;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logger().warning("Repair child ", child.pid(), " did not end after the terminate request: killed");
    child.kill();
    // Waiting after the kill gives the caller an exit to decode on this path too.
    return child.wait();
}

// What an ended child gives: its result file, else its result line, else the failure its
// error output, debug log or exit code tells; a missing result with an output written is a
// success.
std::pair<bool, Json> child_outcome(const fs::path& folder, const fs::path& output, int code,
                                    const std::vector<std::string>& out_lines, const std::vector<std::string>& err_lines) {
    // With an error code passed, a failed existence check counts as "not there" and does not
    // throw. A result file that does not parse falls through to the marker lines, and a parsed
    // result is taken whatever the exit code was.
    std::error_code ec;
    if (fs::exists(folder / "result.json", ec))
        if (auto result = parse_result(read_all(folder / "result.json"))) return *result;
    for (const auto& line : out_lines)
        if (line.starts_with(RESULT_MARKER))
            if (auto result = parse_result(line.substr(RESULT_MARKER.size()))) return *result;

    std::string debug_log;
    try {
        debug_log = trimmed(read_all(folder / "debug.log"));
    } catch (const std::exception&) {
    }
    if (!debug_log.empty()) logger().info("Repair child debug log:\n", debug_log);
    if (code != 0) {
        // The first non-empty source explains the failure: error output, debug log, standard
        // output, then the bare code. A silent child ending with 3 gives "Repair child failed
        // (exit code 3): exit code 3".
        std::string why = trimmed(join_lines(err_lines));
        if (why.empty()) why = debug_log;
        if (why.empty()) why = trimmed(join_lines(out_lines));
        if (why.empty()) why = "exit code " + std::to_string(code);
        return {false, Json{{"error", "Repair child failed (exit code " + std::to_string(code) + "): " + why},
                            {"returncode", code}}};
    }
    // Reached with code 0 alone, so an output left by a crashed child is not taken as a success.
    if (fs::exists(output, ec)) return {true, Json{{"repaired_with", "morcela (child left no result file)"}}};
    return {false, Json{{"error", "Repair child ended with code 0 but produced neither output nor result: " +
                                      (debug_log.empty() ? std::string("(empty)") : debug_log)}}};
}

}  // namespace

std::pair<bool, Json> run_repair_child(const RepairChildRequest& request, const RepairChildHooks& hooks) {
    // Optional, so that a failure to create the folder is caught below while the folder itself
    // lives until the function returns. Declared before the child, it is also destroyed after it.
    std::optional<core::TempFolder> exchange;
    try {
        exchange.emplace("morcela_repair_");
        std::ofstream(exchange->path / "progress.jsonl", std::ios::binary);
    } catch (const std::exception& error) {
        return {false, Json{{"error", std::string("Repair child launch failed: ") + error.what()}}};
    }
    const fs::path progress_file = exchange->path / "progress.jsonl";

    core::ChildOptions options;
    options.environment = repair_child_environment(request, exchange->path);
    // Standard output is kept apart because it is searched for marker lines while the child runs;
    // what output() returns is treated as error text at the end.
    options.standard_output = core::ChildStream::Separate;
    const std::string program = request.program.string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(argv, options);
    } catch (const std::system_error& e) {
        return {false, Json{{"error", "Repair child launch failed: " + program + ": " + e.code().message()}}};
    }
    logger().info("Repair child started (pid ", child->pid(), ") on ", request.input.string(), ", mode ",
                  repair_mode_text(request.mode));

    Reports reports;
    reports.emit = hooks.sub_progress;
    LineSplitter out_lines([&](const std::string& line) {
        if (!line.starts_with(PROGRESS_MARKER)) return;
        try {
            const Json report = Json::parse(line.substr(PROGRESS_MARKER.size()));
            const int pct = report.value("pct", 0);
            const std::string detail = report.value("detail", "");
            if (report.contains("faces") && report["faces"].is_number_integer()) {
                // This lock has to end with the block: reports.real takes the same mutex, and
                // locking it twice in one thread would hang.
                std::lock_guard lock(reports.mutex);
                reports.bar.faces(report["faces"].get<long long>());
            }
            reports.real(pct, detail);
        } catch (const std::exception&) {  // kept as a plain line
        }
    });

    const auto start = std::chrono::steady_clock::now();
    auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::uintmax_t offset = 0;
    // The progress file from the position reached before; a line not yet finished waits.
    auto read_progress = [&] {
        try {
            std::ifstream in(progress_file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::string line;
            while (in && std::getline(in, line)) {
                if (in.eof()) break;  // a line not yet finished is read next time
                // The offset moves past complete lines only, the 1 being the newline. With
                // {"pct":10}, a newline and a half-written line in the file, it becomes 11, and
                // the next call reads the second line again from its start.
                offset += line.size() + 1;
                if (trimmed(line).empty()) continue;
                // The offset has already moved, so a line that does not parse is skipped once and
                // not met again at each poll.
                try {
                    const Json report = Json::parse(line);
                    reports.real(report.value("pct", 0), report.value("detail", ""));
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
    };
    bool cancelled = false;
    std::optional<core::ChildExit> end;
    while (true) {
        // The cancel is looked at before the child's end, so a request seen in the same round wins
        // over a child that has just finished.
        if (hooks.interruption_requested && hooks.interruption_requested()) {
            child->terminate();
            cancelled = true;
            break;
        }
        if ((end = child->poll())) break;
        out_lines.feed(child->take_standard_output());
        read_progress();
        std::optional<int> step;
        std::string detail;
        {
            // The step and its text are taken together under the lock, so they belong to the same
            // state of the bar; the callback follows outside it.
            std::lock_guard lock(reports.mutex);
            step = reports.bar.tick(now());
            detail = reports.bar.detail();
        }
        if (step && hooks.sub_progress) hooks.sub_progress(*step, detail);
        std::this_thread::sleep_for(std::chrono::duration<double>(hooks.poll_seconds));
    }
    // The loop ends either with an exit in hand or cancelled, so after this line end holds a value
    // and can be dereferenced below.
    if (cancelled) end = wait_after_terminate(*child, hooks.terminate_grace_seconds);
    // Picks up what the child wrote after the last poll. finish comes after the feed, or a last
    // line without a newline would be delivered in two pieces.
    out_lines.feed(child->take_standard_output());
    out_lines.finish();
    if (!cancelled) read_progress();  // the reports written just before the end
    LineSplitter err_lines;
    err_lines.feed(child->output());
    err_lines.finish();
    const int code = decode_exit(*end);

    // A cancelled run reports the cancel even if the child managed to write a result during the
    // grace period.
    if (cancelled) return {false, Json{{"canceled", true}}};
    return child_outcome(exchange->path, request.output, code, out_lines.lines, err_lines.lines);
}

}  // namespace morcela::repair
