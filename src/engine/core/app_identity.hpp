#pragma once

#include <string>
#include <string_view>

namespace morcela::core {

// Organisation and application names of the persistent settings; APP_NAME also
// names the Documents and log folders.
inline constexpr std::string_view SETTINGS_ORG = "Tarnel";
inline constexpr std::string_view APP_NAME = "Morcela";
// Folder of the user settings file.
inline constexpr std::string_view CONFIG_DIR_NAME = "morcela";

// Name proposed for a new Workzone folder made from a model of that stem.
inline std::string workzone_name(std::string_view stem) { return std::string(stem); }

}  // namespace morcela::core
