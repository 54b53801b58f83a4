#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace morcela::core {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// A named logger ("morcela.<folder>.<module>"). Lines go to standard error as
// "LEVEL:name:message", one write per line, safe from any thread.
class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool enabled(LogLevel level) const;
    void log(LogLevel level, std::string_view message) const;

    template <typename... Args> void debug(const Args&... args) const { log_parts(LogLevel::Debug, args...); }
    template <typename... Args> void info(const Args&... args) const { log_parts(LogLevel::Info, args...); }
    template <typename... Args> void warning(const Args&... args) const { log_parts(LogLevel::Warning, args...); }
    template <typename... Args> void error(const Args&... args) const { log_parts(LogLevel::Error, args...); }

private:
    template <typename... Args> void log_parts(LogLevel level, const Args&... args) const {
        if (!enabled(level)) return;
        std::ostringstream out;
        (out << ... << args);
        log(level, out.str());
    }

    std::string name_;
};

// The logger of one module; the same name always gives the same logger.
const Logger& get_logger(const std::string& name);

// INFO by default; DEBUG when the program runs with -d.
void set_log_level(LogLevel level);
LogLevel log_level();

// Where lines go (standard error by default); tests capture them here.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace morcela::core
