#pragma once

#include <QStringList>

class QCoreApplication;

// Developer aid for -d / --debug: logs the GUI thread's call stack when the event
// loop has not run for more than FREEZE_SECONDS. It only adds log lines.
namespace morcela::bootstrap::freeze_watch {

inline constexpr double FREEZE_SECONDS = 5.0;   // silence after which the GUI counts as frozen
inline constexpr int BEAT_MS = 250;             // heartbeat timer period
inline constexpr double REPEAT_SECONDS = 30.0;  // a frozen GUI is reported again after this
inline constexpr int CHECK_MS = 1000;           // watch thread period

struct Timings {
    double freeze_seconds = FREEZE_SECONDS;
    int beat_ms = BEAT_MS;
    double repeat_seconds = REPEAT_SECONDS;
    int check_ms = CHECK_MS;
};

// Starts the heartbeat timer (owned by app) and the detached "freeze-watch" thread
// when args holds "-d" or "--debug"; returns whether it started. Call once, on the
// GUI thread, before the event loop runs. Throws when the watch cannot be started.
bool start(QCoreApplication& app, const QStringList& args, const Timings& timings = {});

}  // namespace morcela::bootstrap::freeze_watch
