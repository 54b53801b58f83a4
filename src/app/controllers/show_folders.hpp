#pragma once

// Project > Show Workzone Folder and Show Configuration Folder: a folder in the desktop's file
// manager.

#include <filesystem>
#include <optional>

class QMenu;

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// Opens folder in the file manager; warns when it is missing or the system refuses.
void _open_folder(services::WindowServices& services, const std::optional<std::filesystem::path>& folder);
// Appends the two entries to the project menu; false, logged, without that menu. The Workzone
// entry is enabled, as the menu opens, only when there is a Workzone.
bool install_show_folders_actions(services::WindowServices& services, QMenu* project);

}  // namespace morcela::controllers
