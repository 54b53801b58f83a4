#pragma once

// How pieces join on the faces they share with a neighbour, in a Split and in the PreSplit
// spacing alike. Its name is read and written by the project file and shown in the logs.

#include <iosfwd>
#include <optional>
#include <string_view>

namespace morcela::core {

enum class JointMode {
    None,          // flat caps only
    MaleFemale,    // a pyramid tenon on each positive face, a socket on each negative one
    FemaleFemale,  // sockets on both sides, for loose tenons printed apart
    LapJoint,      // a lip on each positive face in a groove on the negative one
};

// "none", "male_female", "female_female", "lap_joint" as project files write them.
std::string_view joint_mode_name(JointMode mode);
// The mode of a name; nullopt for any other text.
std::optional<JointMode> joint_mode_from_name(std::string_view name);
// A project file's "tenon_mode": a name in any case; female/female for any other text.
JointMode joint_mode_from_project_text(std::string_view text);
std::ostream& operator<<(std::ostream& out, JointMode mode);

// Whether the mode places pyramid tenons or sockets.
constexpr bool uses_tenons(JointMode mode) { return mode == JointMode::MaleFemale || mode == JointMode::FemaleFemale; }

}  // namespace morcela::core
