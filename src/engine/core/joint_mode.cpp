/*
 * Converts joint modes to and from their text through one table, so a name written in one
 * direction is read back in the other. Project text is lowercased before the same exact lookup.
 */
#include "core/joint_mode.hpp"

#include <array>
#include <ostream>
#include <string>
#include <utility>

namespace morcela::core {

namespace {

// A mode without a row here would be written as "none" and lost on reading.
constexpr std::array<std::pair<JointMode, std::string_view>, 4> NAMES = {{
    {JointMode::None, "none"},
    {JointMode::MaleFemale, "male_female"},
    {JointMode::FemaleFemale, "female_female"},
    {JointMode::LapJoint, "lap_joint"},
}};

}  // namespace

std::string_view joint_mode_name(JointMode mode) {
    for (const auto& [m, name] : NAMES)
        if (m == mode) return name;
    return "none";
}

std::optional<JointMode> joint_mode_from_name(std::string_view name) {
    for (const auto& [m, text] : NAMES)
        if (text == name) return m;
    return std::nullopt;
}

JointMode joint_mode_from_project_text(std::string_view text) {
    std::string lower(text);
    // Touches ASCII letters only, whatever the locale: "Lap_Joint" becomes "lap_joint".
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return joint_mode_from_name(lower).value_or(JointMode::FemaleFemale);
}

std::ostream& operator<<(std::ostream& out, JointMode mode) { return out << joint_mode_name(mode); }

}  // namespace morcela::core
