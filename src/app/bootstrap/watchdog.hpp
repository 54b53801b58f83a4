#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The watchdog parent of a plain launch: runs the GUI child, relays its output,
// keeps the session log with -d and reports the child's crash.
namespace morcela::bootstrap {

// Starts /proc/self/exe with the same arguments and MORCELA_SUBPROCESS=1, waits for
// it and returns its exit code (a signal N gives -N). Throws when the child cannot
// be started.
int run_watchdog(int argc, char** argv);

// The pieces of the watchdog, on their own for the tests.
namespace watchdog {

struct StartedChild {
    pid_t pid = -1;
    int out_fd = -1;  // read ends of the child's standard output and error
    int err_fd = -1;
};

// Runs /proc/self/exe with args and env, its output on two pipes; it receives SIGTERM
// if the watchdog dies. Throws when it cannot be started.
StartedChild start_child(const std::vector<std::string>& args, const std::vector<std::string>& env);

// Longest piece of output passed on at once: a longer line comes in pieces.
inline constexpr std::size_t RELAY_LINE_LIMIT = 64 * 1024;

// Reads fd to its end, passing each line (with its line feed) to on_line, then the
// unfinished rest; a line longer than RELAY_LINE_LIMIT comes in pieces cut between
// UTF-8 characters. Closes fd.
void read_lines(int fd, const std::function<void(const std::string&)>& on_line);

}  // namespace watchdog

}  // namespace morcela::bootstrap
