#pragma once

// An outside program run as a child process from an argument list (never through a shell), in a
// process group of its own so that stopping it stops whatever it started, its output kept.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::core {

// Variables that tell a process it runs under (or without) the watchdog; child
// processes never inherit them.
inline constexpr std::string_view SUBPROCESS_ENV = "MORCELA_SUBPROCESS";
inline constexpr std::string_view NO_WATCHDOG_ENV = "MORCELA_NO_WATCHDOG";

// A copy of envp ("NAME=value" entries) without the watchdog variables, with the
// given variables set (replacing any earlier value).
std::vector<std::string> child_environment(const char* const* envp,
                                           const std::vector<std::pair<std::string, std::string>>& set = {});
// The same from our own environment.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set = {});

// How a child ended: its exit status (0-255 on POSIX systems), or the signal that ended it.
struct ChildExit {
    bool signalled = false;
    int code = 0;  // exit status, or signal number when signalled
};

// Where one of the child's output streams goes.
enum class ChildStream {
    Captured,   // into output(), standard output and error together when both are
    Separate,   // standard output only: kept apart, handed out by take_standard_output()
    Discarded,  // to /dev/null
    Inherited,  // ours
};

struct ChildOptions {
    std::filesystem::path working_dir;  // empty: ours
    // The child's whole environment, "NAME=value" each; none: ours.
    std::optional<std::vector<std::string>> environment;
    ChildStream standard_output = ChildStream::Captured;
    ChildStream standard_error = ChildStream::Captured;
    // The bytes output() keeps (the last ones).
    std::size_t max_output = std::size_t{1} << 20;
    // Whether argv[0] without a slash is looked up in the PATH.
    bool search_path = false;
};

class ChildProcess {
public:
    // Starts argv[0] (a path to the program; the PATH is not searched) with argv as its arguments,
    // in working_dir, standard input from /dev/null, standard output and error captured together
    // (the last max_output bytes kept), every signal at its default and unblocked. Throws
    // std::system_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                 std::size_t max_output = std::size_t{1} << 20);
    // The same with the environment and the streams chosen.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    // Stops the process group and reaps the child when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;
    // How it ended, or none while it runs. Never blocks.
    std::optional<ChildExit> poll();
    // Waits for its end.
    ChildExit wait();
    // Kills the whole process group (SIGKILL); the end is then seen by poll or wait.
    void kill();
    // Asks the child alone to end (SIGTERM).
    void terminate();
    // What it wrote so far on the captured streams (the tail, when it wrote a lot); once it has
    // ended, everything it wrote (waits up to a second for the pipe to drain).
    std::string output() const;
    // What it wrote on a Separate standard output since the last call; once it has ended, the
    // rest (waits up to a second for the pipe to drain).
    std::string take_standard_output();
    // Whether its output could not be read to the end (what was read is kept).
    bool output_failed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morcela::core
