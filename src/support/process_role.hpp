#pragma once

#include "core/child_process.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which role a process of the program plays, decided from its arguments and
// environment before any window-system object exists.
namespace morcela::support {

enum class ProcessRole {
    SelfCheck,       // --check-modules
    TriangleWorker,  // MORCELA_TRIANGLE_ENGINE=1
    SplineWorker,    // MORCELA_SPLINE_INTERSECT=1
    SimplifyWorker,  // MORCELA_SIMPLIFY_ENGINE=1
    RepairWorker,    // MORCELA_TRIMESH_REPAIR=1
    GuiChild,        // MORCELA_SUBPROCESS=1
    DirectRun,       // MORCELA_NO_WATCHDOG=1 or --batch
    Watchdog,        // a plain launch
};

// Exit code of a batch run that processed nothing (the Quotation runner's own code for it;
// 0 and 1 tell that every Workzone, or not every one, succeeded).
inline constexpr int BATCH_NOTHING_PROCESSED_EXIT_CODE = 2;

// Exit code of an isolated engine worker whose job raised an error or cannot run.
inline constexpr int WORKER_ERROR_EXIT_CODE = 5;
// Exit code of the mesh-repair worker when the mesh was not repaired.
inline constexpr int REPAIR_FAILED_EXIT_CODE = 1;

// Variables that tell a process it runs under (or without) the watchdog; child
// processes never inherit them.
using core::NO_WATCHDOG_ENV;
using core::SUBPROCESS_ENV;

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> getenv_value(std::string_view name);

// A flag is on only when its value is exactly "1".
bool env_flag(const EnvLookup& env, std::string_view name);

// args are the command-line arguments without the program name; the first role of
// the table that applies wins.
ProcessRole decide_role(const std::vector<std::string>& args, const EnvLookup& env = getenv_value);

std::string_view role_name(ProcessRole role);

// The argument after "--batch", whatever it is (a job folder or a .mcl file); none when
// "--batch" is absent or last, or when the argument is empty or blank.
std::optional<std::string> batch_target(const std::vector<std::string>& args);
// "--batch" is given without a target: the run cannot start.
bool batch_without_target(const std::vector<std::string>& args);

using core::child_environment;

}  // namespace morcela::support
