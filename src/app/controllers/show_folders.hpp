#pragma once

// Project > Show Workzone Folder and Show Configuration Folder: a folder in the desktop's file
// manager.

#include <filesystem>
#include <optional>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

// Opens folder in the file manager; warns when it is missing or the system refuses.
void _open_folder(ui::MainWindow& win, const std::optional<std::filesystem::path>& folder);
// Appends the two entries to the Project menu; false, logged, without that menu.
bool install_show_folders_actions(ui::MainWindow& win);

}  // namespace morcela::controllers
