#pragma once

// Collects the log lines written while a LogCapture lives.

#include "core/log.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::test {

// Installs a sink for its lifetime and gathers the lines it receives, from any thread.
// One capture at a time: the sink is process-wide.
class LogCapture {
public:
    // Pass to the constructor to leave the log level as it is.
    static constexpr std::nullopt_t current_level = std::nullopt;

    // Sets `level` (DEBUG unless told) until destruction, when the previous level comes back.
    explicit LogCapture(std::optional<core::LogLevel> level = core::LogLevel::Debug)
        : previous_level_(core::log_level()) {
        clear();
        if (level) core::set_log_level(*level);
        core::set_log_sink(&LogCapture::sink);
    }
    ~LogCapture() {
        core::set_log_sink(nullptr);
        core::set_log_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far, each ending in its line feed.
    std::vector<std::string> captured() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    // True when some captured line is exactly `line` (without its line feed).
    bool has(const std::string& line) const {
        for (const auto& l : captured())
            if (l == line + "\n") return true;
        return false;
    }
    bool any_containing(const std::string& part) const {
        for (const auto& l : captured())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex());
        lines().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(std::string_view line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }

    core::LogLevel previous_level_;
};

}  // namespace morcela::test
