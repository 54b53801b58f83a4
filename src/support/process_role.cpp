/*
 * Settles which single role this process plays from its arguments and environment flags, and
 * extracts the target of a batch run. decide_role is a chain of early returns, so the order of its
 * tests is the priority between roles. It reads the environment only through the lookup it is
 * given, so a caller can replace getenv_value with fixed values.
 */
#include "support/process_role.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace morcela::support {

std::optional<std::string> getenv_value(std::string_view name) {
    // std::getenv needs a terminated string, which a string_view does not promise, hence the
    // temporary. The value is copied because later environment changes can invalidate the pointer.
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

bool env_flag(const EnvLookup& env, std::string_view name) {
    const auto value = env(name);
    return value && *value == "1";
}

ProcessRole decide_role(const std::vector<std::string>& args, const EnvLookup& env) {
    const auto has_arg = [&](std::string_view arg) { return std::find(args.begin(), args.end(), arg) != args.end(); };
    if (has_arg("--check-modules")) return ProcessRole::SelfCheck;
    // Worker flags come before SUBPROCESS_ENV: a process that has both set becomes a worker, not a
    // GUI child.
    if (env_flag(env, "MORCELA_TRIANGLE_ENGINE")) return ProcessRole::TriangleWorker;
    if (env_flag(env, "MORCELA_SPLINE_INTERSECT")) return ProcessRole::SplineWorker;
    if (env_flag(env, "MORCELA_SIMPLIFY_ENGINE")) return ProcessRole::SimplifyWorker;
    if (env_flag(env, "MORCELA_TRIMESH_REPAIR")) return ProcessRole::RepairWorker;
    if (env_flag(env, SUBPROCESS_ENV)) return ProcessRole::GuiChild;
    if (env_flag(env, NO_WATCHDOG_ENV) || has_arg("--batch")) return ProcessRole::DirectRun;
    return ProcessRole::Watchdog;
}

std::string_view role_name(ProcessRole role) {
    switch (role) {
    case ProcessRole::SelfCheck: return "self-check";
    case ProcessRole::TriangleWorker: return "cap-top triangulation worker";
    case ProcessRole::SplineWorker: return "spline intersection worker";
    case ProcessRole::SimplifyWorker: return "decimation worker";
    case ProcessRole::RepairWorker: return "mesh-repair worker";
    case ProcessRole::GuiChild: return "GUI child";
    case ProcessRole::DirectRun: return "direct run";
    case ProcessRole::Watchdog: return "watchdog";
    }
    return "unknown";
}

std::optional<std::string> batch_target(const std::vector<std::string>& args) {
    const auto at = std::find(args.begin(), args.end(), "--batch");
    if (at == args.end() || std::next(at) == args.end()) return std::nullopt;
    const std::string& target = *std::next(at);
    // all_of is true for an empty range, so "" is rejected together with "  ". The unsigned char
    // parameter keeps std::isspace defined for bytes above 127.
    if (std::all_of(target.begin(), target.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return std::nullopt;
    return target;
}

bool batch_without_target(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--batch") != args.end() && !batch_target(args);
}

}  // namespace morcela::support
