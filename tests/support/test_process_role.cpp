/*
 * Checks how a start of the program is sorted into one role from its arguments and environment,
 * how the argument after the batch flag is read, and how the environment of a child process is
 * built. The role decision takes its variables through a lookup function, so the table feeds it
 * plain maps instead of setting real variables. The cases are tables in which one row stands for
 * one rule.
 */
#include "support/process_role.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using morcela::support::ProcessRole;

namespace {

morcela::support::EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lambda holds its own copy of the map, so the lookup stays valid after env_of returns. An
    // absent name gives nullopt, which differs from a variable set to "".
    return [vars](std::string_view name) -> std::optional<std::string> {
        if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
        return std::nullopt;
    };
}

struct RoleCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    ProcessRole role;
};

}  // namespace

TEST(ProcessRole, FirstApplicableRoleWins) {
    // Rows three to eight each meet the conditions of two or more roles, so they fix the
    // precedence: with the triangle and spline variables both "1", TriangleWorker wins. Moving a
    // check in decide_role breaks the row for that pair.
    const std::vector<RoleCase> cases = {
        {{}, {}, ProcessRole::Watchdog},
        {{"-d"}, {}, ProcessRole::Watchdog},
        {{"x", "--check-modules"}, {{"MORCELA_TRIANGLE_ENGINE", "1"}}, ProcessRole::SelfCheck},
        {{}, {{"MORCELA_TRIANGLE_ENGINE", "1"}, {"MORCELA_SPLINE_INTERSECT", "1"}}, ProcessRole::TriangleWorker},
        {{}, {{"MORCELA_SPLINE_INTERSECT", "1"}, {"MORCELA_SIMPLIFY_ENGINE", "1"}}, ProcessRole::SplineWorker},
        {{}, {{"MORCELA_SIMPLIFY_ENGINE", "1"}, {"MORCELA_TRIMESH_REPAIR", "1"}}, ProcessRole::SimplifyWorker},
        {{"--batch", "j"}, {{"MORCELA_TRIMESH_REPAIR", "1"}, {"MORCELA_SUBPROCESS", "1"}}, ProcessRole::RepairWorker},
        {{"--batch", "j"}, {{"MORCELA_SUBPROCESS", "1"}}, ProcessRole::GuiChild},
        {{}, {{"MORCELA_NO_WATCHDOG", "1"}}, ProcessRole::DirectRun},
        {{"--batch"}, {}, ProcessRole::DirectRun},
        // Only the exact text "1" is on.
        {{}, {{"MORCELA_TRIANGLE_ENGINE", "true"}, {"MORCELA_SUBPROCESS", "1"}}, ProcessRole::GuiChild},
        {{}, {{"MORCELA_NO_WATCHDOG", "1 "}}, ProcessRole::Watchdog},
        {{}, {{"MORCELA_SUBPROCESS", ""}}, ProcessRole::Watchdog},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morcela::support::decide_role(c.args, env_of(c.env)), c.role) << morcela::support::role_name(c.role);
}

TEST(ProcessRole, BatchTargetIsTheArgumentAfterTheFlag) {
    using Args = std::vector<std::string>;
    const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
        {{"--batch", "/jobs/spring"}, "/jobs/spring"},
        {{"-d", "--batch", "a b.mcl", "-q"}, "a b.mcl"},
        {{"--batch", "-d"}, "-d"},  // whatever follows it
        {{"--batch"}, std::nullopt},
        {{"--batch", ""}, std::nullopt},
        {{"--batch", " \t"}, std::nullopt},
        {{"-d"}, std::nullopt},
    };
    for (const auto& [args, target] : cases) {
        EXPECT_EQ(morcela::support::batch_target(args), target) << args.size();
        const bool has_flag = std::find(args.begin(), args.end(), "--batch") != args.end();
        // True only when the flag is there but gives no usable target: {"--batch", " \t"} gives
        // true, {"-d"} gives false.
        EXPECT_EQ(morcela::support::batch_without_target(args), has_flag && !target) << args.size();
    }
}

TEST(ProcessRole, ChildEnvironmentDropsWatchdogVariablesAndSetsItsFlag) {
    const char* envp[] = {"PATH=/bin", "MORCELA_SUBPROCESS=1", "MORCELA_NO_WATCHDOG=1", "MORCELA_SIMPLIFY_ENGINE=0",
                          "MORCELA_SUBPROCESSX=keep", nullptr};
    // The inherited "=0" entry must go, or the child would hold the same name twice. Names are
    // compared whole, so MORCELA_SUBPROCESSX survives, and the added variables come after the
    // inherited ones.
    const auto env = morcela::support::child_environment(envp, {{"MORCELA_SIMPLIFY_ENGINE", "1"}});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "MORCELA_SUBPROCESSX=keep", "MORCELA_SIMPLIFY_ENGINE=1"}));
}
