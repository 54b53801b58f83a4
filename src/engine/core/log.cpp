/*
 * Filters log lines by one process-wide level and hands each finished line to one output, standard
 * error or a replacement sink. Level and sink are atomics shared by all loggers, and a mutex keeps
 * lines from mixing. Loggers are made on first request and stay in a static map, so the references
 * handed out remain valid.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace morcela::core {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::atomic<LogSink> g_sink{nullptr};
std::mutex g_write_mutex;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

}  // namespace

bool Logger::enabled(LogLevel level) const {
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (!enabled(level)) return;
    std::string line;
    // The 12 spare bytes cover the longest level name (7), two colons and the line feed.
    line.reserve(name_.size() + message.size() + 12);
    line.append(level_name(level)).append(":").append(name_).append(":").append(message).append("\n");
    std::lock_guard lock(g_write_mutex);
    // The sink runs with g_write_mutex held, so it must not log through a Logger itself.
    if (LogSink sink = g_sink.load()) {
        sink(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

const Logger& get_logger(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    std::lock_guard lock(mutex);
    auto it = loggers.find(name);
    if (it == loggers.end()) it = loggers.emplace(name, std::make_unique<Logger>(name)).first;
    return *it->second;
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

LogLevel log_level() { return static_cast<LogLevel>(g_level.load()); }

void set_log_sink(LogSink sink) { g_sink.store(sink); }

}  // namespace morcela::core
