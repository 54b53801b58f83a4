/*
 * Launches the repair program with posix_spawn, hands it its job through environment variables and
 * follows it until it ends or is cancelled. Progress arrives both as marked lines on standard
 * output and in a JSON-lines file in a temporary exchange folder; both feed Reports, whose
 * simulated bar the poll loop ticks in between. Two LineReader threads drain the pipes, so that
 * the child does not block on a full one. Once the child is reaped the readers are finished, and
 * only then are their lines and the result file turned into the returned pair.
 */
#include "workers/repair_child.hpp"

#include "core/log.hpp"
#include "core/temp_folder.hpp"
#include "repair/child_progress.hpp"
#include "repair/mesh_repair.hpp"
#include "support/process_role.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace morcela::workers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.repair_child"); }

// A private folder (mode 0700) removed with everything in it when the run ends.

std::string trimmed(const std::string& text) {
    const auto a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shared between the output reader and the poll loop.
struct Reports {
    std::mutex mutex;
    repair::SimulatedProgress bar;
    std::function<void(int, const std::string&)> emit;

    // The hook is called after the unlock, so a slow receiver does not hold up the poll loop's
    // tick(). Calls come from the output reader's thread as well as from the poll loop, so the
    // hook must bear both.
    void real(int pct, const std::string& detail) {
        {
            std::lock_guard lock(mutex);
            bar.real(pct, detail);
        }
        if (emit) emit(pct, detail);
    }
};

// Reads one pipe line by line until it closes or stop is set.
class LineReader {
public:
    // The thread starts in the body, when the members loop() uses are already initialised. on_line
    // is called on that thread, not on the creator's.
    LineReader(int fd, std::function<void(const std::string&)> on_line) : fd_(fd), on_line_(std::move(on_line)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~LineReader() { finish(0.0); }

    // Waits up to seconds for the pipe to close, then stops reading; returns the lines.
    void finish(double seconds) {
        // Makes finish() take effect once: after an explicit call the destructor finds nothing to
        // join and does not close the descriptor a second time.
        if (!thread_.joinable()) return;
        // The pipe closes only when its last writer does, and a process started by the child may
        // outlive it. The deadline bounds that wait; afterwards stop_ ends the loop at its next
        // turn.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!closed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Filled by the reader thread without a lock, so read it only after finish() has joined that
    // thread.
    std::vector<std::string> lines;

private:
    void loop() {
        std::string line;
        char buf[4096];
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 100 ms limit lets the loop look at stop_ again even when the pipe stays open and
            // silent.
            const int ready = ::poll(&pfd, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the end of the pipe, and a negative count here is a real error, as EINTR was
            // handled just above.
            if (n <= 0) break;
            // A line keeps at most 1,048,576 bytes; what follows up to its newline is dropped, so
            // output without newlines cannot grow the buffer without limit.
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    deliver(line);
                    line.clear();
                } else if (line.size() < (1u << 20)) {
                    line += buf[i];
                }
            }
        }
        // Text after the last newline still counts as a line.
        if (!line.empty()) deliver(line);
        closed_ = true;
    }
    void deliver(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first 100,000 lines are kept, but the callback still gets the later ones, so
        // progress goes on.
        if (lines.size() < 100000) lines.push_back(line);
        if (on_line_) on_line_(line);
    }

    int fd_;
    std::function<void(const std::string&)> on_line_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// Empty when the text is not a JSON object, which lets child_outcome try its next source. An
// object whose "ok" is missing or not a boolean is still a result, and counts as a failure.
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

// Exit code 3 gives 3 and an end by SIGKILL gives -9, so child_outcome sees a signal as a nonzero
// code.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

// The three files named under exchange must keep the names that run_repair_child and child_outcome
// read back: progress.jsonl, result.json and debug.log.
std::vector<std::string> repair_child_environment(const RepairChildRequest& request, const fs::path& exchange) {
    return support::child_environment(environ, {{"MORCELA_TRIMESH_REPAIR", "1"},
                                                {"MORCELA_TRIMESH_INPUT", request.input.string()},
                                                {"MORCELA_TRIMESH_OUTPUT", request.output.string()},
                                                {"MORCELA_TRIMESH_MODE", std::string(repair::repair_mode_text(request.mode))},
                                                {"MORCELA_TRIMESH_PROGRESS_FILE", (exchange / "progress.jsonl").string()},
                                                {"MORCELA_TRIMESH_RESULT_FILE", (exchange / "result.json").string()},
                                                {"MORCELA_TRIMESH_DEBUG_LOG", (exchange / "debug.log").string()},
                                                {"MORCELA_LANG", request.language}});
}

namespace {

// The child asked to end: waited for during the grace, then killed.
void wait_after_terminate(pid_t pid, int& status, double grace_seconds) {
    // With a grace of 0 the loop below is skipped and the child is killed at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A successful waitpid reaps the child and frees its pid, so the kill below must not
        // follow it: the number could then belong to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
        logger().warning("Repair child ", pid, " did not end after the terminate request: killed");
        ::kill(pid, SIGKILL);
        // Collects the killed child so that no zombie is left; a wait broken by a signal is
        // started again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// What an ended child gives: its result file, else its result line, else the failure its
// error output, debug log or exit code tells; a missing result with an output written is a
// success.
std::pair<bool, Json> child_outcome(const fs::path& folder, const fs::path& output, int code,
                                    const std::vector<std::string>& out_lines, const std::vector<std::string>& err_lines) {
    std::error_code ec;
    // A result file that is missing, cut short or not a JSON object does not end the search: the
    // marked output lines come next, and the first one that parses wins.
    if (fs::exists(folder / "result.json", ec))
        if (auto result = parse_result(read_all(folder / "result.json"))) return *result;
    for (const auto& line : out_lines)
        if (line.starts_with(repair::RESULT_MARKER))
            if (auto result = parse_result(line.substr(repair::RESULT_MARKER.size()))) return *result;

    std::string debug_log;
    try {
        debug_log = trimmed(read_all(folder / "debug.log"));
    } catch (const std::exception&) {
    }
    if (!debug_log.empty()) logger().info("Repair child debug log:\n", debug_log);
    if (code != 0) {
        // The first text that is not blank explains the failure: error output, debug log, standard
        // output, then the bare code. A child killed by SIGKILL that wrote nothing gives "Repair
        // child failed (exit code -9): exit code -9".
        std::string why = trimmed(join_lines(err_lines));
        if (why.empty()) why = debug_log;
        if (why.empty()) why = trimmed(join_lines(out_lines));
        if (why.empty()) why = "exit code " + std::to_string(code);
        return {false, Json{{"error", "Repair child failed (exit code " + std::to_string(code) + "): " + why},
                            {"returncode", code}}};
    }
    if (fs::exists(output, ec)) return {true, Json{{"repaired_with", "morcela (child left no result file)"}}};
    return {false, Json{{"error", "Repair child ended with code 0 but produced neither output nor result: " +
                                      (debug_log.empty() ? std::string("(empty)") : debug_log)}}};
}

}  // namespace

std::pair<bool, Json> run_repair_child(const RepairChildRequest& request, const RepairChildHooks& hooks) {
    std::optional<core::TempFolder> exchange;
    try {
        exchange.emplace("morcela_repair_");
        std::ofstream(exchange->path / "progress.jsonl", std::ios::binary);
    } catch (const std::exception& error) {
        return {false, Json{{"error", std::string("Repair child launch failed: ") + error.what()}}};
    }
    const fs::path progress_file = exchange->path / "progress.jsonl";

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe descriptors out of the started program. The copies made by adddup2
    // do not carry the flag, so the child holds just its standard output and error, and the pipes
    // can close when it ends.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {false, Json{{"error", "Repair child launch failed: no pipe"}}};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return {false, Json{{"error", "Repair child launch failed: no pipe"}}};
    }
    const std::vector<std::string> env = repair_child_environment(request, exchange->path);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, which must stay alive and unchanged until
    // posix_spawn returns; the same holds for program and the request's arguments in argv.
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string program = request.program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : request.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn takes the program path as it stands, without a search through PATH.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next: as long as it held them, the readers would not see
    // the end of the pipes.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns its error number, which is why strerror gets spawned and not errno.
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return {false, Json{{"error", "Repair child launch failed: " + program + ": " + std::strerror(spawned)}}};
    }
    logger().info("Repair child started (pid ", pid, ") on ", request.input.string(), ", mode ", repair::repair_mode_text(request.mode));

    // Declared before the readers, which are therefore destroyed first: their threads are joined
    // before the reports they use go away.
    Reports reports;
    reports.emit = hooks.sub_progress;
    // Runs on the output reader's thread. A marked line with bad JSON or a value of the wrong type
    // is dropped as progress, but like the others it stays in the reader's lines, where
    // child_outcome can quote it.
    LineReader out_reader(out_pipe[0], [&](const std::string& line) {
        if (!line.starts_with(repair::PROGRESS_MARKER)) return;
        try {
            const Json report = Json::parse(line.substr(repair::PROGRESS_MARKER.size()));
            const int pct = report.value("pct", 0);
            const std::string detail = report.value("detail", "");
            if (report.contains("faces") && report["faces"].is_number_integer()) {
                std::lock_guard lock(reports.mutex);
                reports.bar.faces(report["faces"].get<long long>());
            }
            reports.real(pct, detail);
        } catch (const std::exception&) {  // kept as a plain line
        }
    });
    LineReader err_reader(err_pipe[0], {});

    const auto start = std::chrono::steady_clock::now();
    auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::uintmax_t offset = 0;
    // The progress file from the position reached before; a line not yet finished waits.
    auto read_progress = [&] {
        try {
            std::ifstream in(progress_file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::string line;
            // getline sets eof when the text runs out before a newline. The offset then stays at
            // the start of that line, so the next call reads it again whole.
            while (in && std::getline(in, line)) {
                if (in.eof()) break;  // a line not yet finished is read next time
                // The 1 is the newline: a line of 30 bytes at offset 0 moves it to 31. It advances
                // before the parse, so a blank or broken line is passed over once and not met
                // again.
                offset += line.size() + 1;
                if (trimmed(line).empty()) continue;
                try {
                    const Json report = Json::parse(line);
                    reports.real(report.value("pct", 0), report.value("detail", ""));
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
    };
    bool cancelled = false, ended = false;
    int status = 0;
    while (true) {
        // Asked before waitpid, so a cancel seen in the same round as the child's end still counts
        // as a cancel.
        if (hooks.interruption_requested && hooks.interruption_requested()) {
            ::kill(pid, SIGTERM);
            cancelled = true;
            break;
        }
        // WNOHANG returns at once while the child runs; when it gives the pid, the child is reaped
        // and status is filled, so it must not be waited for again.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        read_progress();
        std::optional<int> step;
        std::string detail;
        {
            std::lock_guard lock(reports.mutex);
            // The bar is read under the lock because the output reader may change it at the same
            // time; the hook is called after the unlock.
            step = reports.bar.tick(now());
            detail = reports.bar.detail();
        }
        if (step && hooks.sub_progress) hooks.sub_progress(*step, detail);
        std::this_thread::sleep_for(std::chrono::duration<double>(hooks.poll_seconds));
    }
    if (cancelled) {
        wait_after_terminate(pid, status, hooks.terminate_grace_seconds);
    } else if (!ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!cancelled) read_progress();  // the reports written just before the end
    // Must come before the lines are used: it joins the thread that writes them. A pipe still held
    // open costs at most about 3 seconds here.
    out_reader.finish(3.0);
    err_reader.finish(3.0);
    const int code = decode_status(status);

    // A cancel outranks what the child left, even if it finished its repair during the grace.
    if (cancelled) return {false, Json{{"canceled", true}}};
    return child_outcome(exchange->path, request.output, code, out_reader.lines, err_reader.lines);
}

}  // namespace morcela::workers
