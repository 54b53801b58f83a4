#pragma once

// The parent side of the repair child: the program re-run in its repair role on one mesh,
// through a private exchange folder; its reports, its result, its failures.

#include "repair/repair_mode.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::repair {

struct RepairChildRequest {
    std::filesystem::path program;       // the executable started in its repair role
    std::vector<std::string> arguments;  // none for the program's own role
    std::filesystem::path input;
    std::filesystem::path output;
    RepairMode mode = RepairMode::soft;
    std::string language;                // MORCELA_LANG of the child
};

struct RepairChildHooks {
    std::function<void(int pct, const std::string& detail)> sub_progress;  // from any thread
    std::function<bool()> interruption_requested;
    double poll_seconds = 0.2;
    double terminate_grace_seconds = 5.0;  // after a cancel, before the kill
};

// Runs the child to its end or the cancel. (ok, details): the engine's details, or "canceled",
// or "error" with "returncode" when the child died. The exchange folder is removed in every case.
std::pair<bool, nlohmann::ordered_json> run_repair_child(const RepairChildRequest& request,
                                                         const RepairChildHooks& hooks);

// The environment of the child: the parent's without the watchdog variables, with the repair
// role and its paths set.
std::vector<std::string> repair_child_environment(const RepairChildRequest& request,
                                                  const std::filesystem::path& exchange);

}  // namespace morcela::repair
