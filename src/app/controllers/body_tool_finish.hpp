#pragma once

// The common end of a tool that replaced the current body by a new file written beside it.

#include <filesystem>
#include <optional>
#include <string>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

// Loads new_body as the current body; only once it is loaded, archives every other body of
// its folder into _backup, records the operation kind for Ctrl+Z, refreshes the actions and
// saves the project. False, with nothing archived, when the new body did not load.
bool finish_body_replacement(ui::MainWindow& win, const std::string& kind, const std::filesystem::path& new_body,
                             const std::optional<std::filesystem::path>& previous_body);

}  // namespace morcela::controllers
