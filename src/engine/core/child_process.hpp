#pragma once

// An outside program run as a child process from an argument list (never through a shell), in a
// process group of its own so that stopping it stops whatever it started, its output kept.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::core {

// How a child ended: its exit status (0-255 on POSIX systems), or the signal that ended it.
struct ChildExit {
    bool signalled = false;
    int code = 0;  // exit status, or signal number when signalled
};

class ChildProcess {
public:
    // Starts argv[0] (a path to the program; the PATH is not searched) with argv as its arguments,
    // in working_dir, standard input from /dev/null, standard output and error captured together
    // (the last max_output bytes kept). Throws std::system_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                 std::size_t max_output = std::size_t{1} << 20);
    // Stops the process group and reaps the child when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // How it ended, or none while it runs. Never blocks.
    std::optional<ChildExit> poll();
    // Waits for its end.
    ChildExit wait();
    // Kills the whole process group (SIGKILL); the end is then seen by poll or wait.
    void kill();
    // What it wrote so far on standard output and error (the tail, when it wrote a lot); once it
    // has ended, everything it wrote (waits up to a second for the pipe to drain).
    std::string output() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morcela::core
