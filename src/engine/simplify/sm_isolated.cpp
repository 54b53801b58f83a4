#include "simplify/sm_isolated.hpp"

#include "core/log.hpp"
#include "core/temp_folder.hpp"
#include "paint/paint_codec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace morcela::simplify {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_isolated"); }

constexpr std::size_t STDERR_KEEP_MAX = 200;
constexpr std::size_t STDERR_DROP = 100;

// A private folder (mode 0700) under the system's temporary folder, removed with its contents.
// The exchange folder of one run; a failure to make it is an engine error.
core::TempFolder make_exchange() {
    try {
        return core::TempFolder("mcl_simplify_");
    } catch (const std::exception& e) {
        throw EngineError(std::string("cannot create the exchange folder: ") + e.what());
    }
}

// Drains the child's standard error into a bounded list of lines.
class StderrTail {
public:
    explicit StderrTail(int fd) : fd_(fd), thread_([this] { loop(); }) {}
    ~StderrTail() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_), fd_ = -1;
    }
    std::deque<std::string> lines;

private:
    void loop() {
        std::string line;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') push(std::move(line)), line.clear();
                else if (line.size() < 65536) line += buf[i];
            }
        }
        if (!line.empty()) push(std::move(line));
    }
    void push(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (lines.size() > STDERR_KEEP_MAX) lines.erase(lines.begin(), lines.begin() + STDERR_DROP);
    }
    int fd_;
    std::thread thread_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

// The child's environment: ours without the watchdog variables, with the flag and the folder.
std::vector<std::string> child_environment(const fs::path& folder) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "MORCELA_SUBPROCESS" || name == "MORCELA_NO_WATCHDOG" || name == ENV_FLAG || name == ENV_DIR)
            continue;
        env.emplace_back(text);
    }
    env.push_back(std::string(ENV_FLAG) + "=1");
    env.push_back(std::string(ENV_DIR) + "=" + folder.string());
    return env;
}

std::optional<long long> decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -static_cast<long long>(WTERMSIG(status));
    return std::nullopt;
}

}  // namespace

std::string _describe_exit_code(std::optional<long long> code) {
    if (!code) return "no exit code";
    if (*code < 0) return "signal " + std::to_string(-*code);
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
    const core::TempFolder exchange = make_exchange();
    const auto t_write = std::chrono::steady_clock::now();
    {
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

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw EngineError(std::string("no pipe: ") + std::strerror(errno));
    const std::vector<std::string> env = child_environment(exchange.path);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string program = run.program.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : run.arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(err_pipe[0]);
        throw EngineError("cannot start " + program + ": " + std::strerror(spawned));
    }
    logger().info("Decimation child pid ", pid, ": ", faces.rows(), " faces, ", group ? order.size() : 1,
                  " group(s), exchange written in ", write_s, " s");
    StderrTail tail(err_pipe[0]);
    const auto start = std::chrono::steady_clock::now();

    bool reaped = false;
    int status = 0;
    // Ends the child when we leave before it did (cancel, failure).
    struct Reaper {
        pid_t pid;
        bool& reaped;
        int& status;
        ~Reaper() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (::waitpid(pid, &status, WNOHANG) == pid) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    } reaper{pid, reaped, status};

    std::string last_progress;
    const fs::path progress_file = exchange.path / PROGRESS_FILE;
    while (true) {
        if (run.cancelled && run.cancelled()) throw paint::ConversionCancelled();
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) reaped = true;
        if (group) {
            std::string text;
            try {
                text = read_text(progress_file);
            } catch (const std::exception&) {
            }
            if (!text.empty() && text != last_progress) {
                last_progress = text;
                std::istringstream words(text);
                long long k = -1, n = -1;
                if (words >> k >> n && k >= 0 && n >= 0 && k < static_cast<long long>(order.size()) && run.group_started)
                    run.group_started(static_cast<std::size_t>(k), static_cast<std::size_t>(n),
                                      static_cast<std::size_t>(k) < sizes.size() ? sizes[static_cast<std::size_t>(k)] : 0);
            }
        }
        if (reaped) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(run.poll_seconds));
    }
    tail.join();
    const std::optional<long long> code = decode_status(status);
    const nlohmann::json state = read_status(exchange.path / STATUS_FILE);
    const bool ok = state.contains("ok") && state["ok"].is_boolean() && state["ok"].get<bool>();
    if (!tail.lines.empty() && (code != 0 || !ok)) {
        std::string last;
        const std::size_t from = tail.lines.size() > 30 ? tail.lines.size() - 30 : 0;
        for (std::size_t i = from; i < tail.lines.size(); ++i) last += "\n" + tail.lines[i];
        logger().warning("Decimation child standard error:", last);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ok) {
        std::vector<Decimated> groups;
        try {
            groups = read_output(exchange.path / OUTPUT_FILE);
        } catch (const std::exception& error) {
            throw EngineError(std::string("unreadable result: ") + error.what());
        }
        if (groups.size() != targets.size()) {
            char text[96];
            std::snprintf(text, sizeof text, "engine returned %zu group(s) for %zu", groups.size(), targets.size());
            throw EngineError(text);
        }
        logger().info("Decimation child ended (", _describe_exit_code(code), ") after ", elapsed, " s");
        return groups;
    }
    if (state.contains("error") && state["error"].is_string()) {
        const std::string kind =
            state.contains("error_type") && state["error_type"].is_string() ? state["error_type"].get<std::string>() : "";
        if (kind == "ImportError") throw EngineUnavailable(state["error"].get<std::string>());
        throw EngineError(state["error"].get<std::string>());
    }
    throw EngineStopped(_describe_exit_code(code));
}

}  // namespace morcela::simplify
