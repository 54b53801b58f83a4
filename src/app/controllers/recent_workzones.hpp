#pragma once

// File > Open Recent Workzones: the project files last opened or written, most recent first,
// kept in the settings, and the ways back to them.

#include <QDialog>
#include <QMenu>

#include <filesystem>
#include <optional>
#include <vector>

class QEvent;

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// The stored list, empty entries skipped.
std::vector<std::filesystem::path> recent_workzones();
// Puts a project file first (at most RECENT_WORKZONES_MAX kept); a failed store is logged.
void remember_workzone(const std::filesystem::path& project_file);
// Removes every entry naming that project file.
void forget_workzone(const std::filesystem::path& project_file);
// Whether two stored paths name one project file on this platform.
bool same_workzone_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// The Workzone's name: its folder's name, else the project file's stem.
QString workzone_display_name(const std::filesystem::path& project_file);
// "&<n> <name>" with every "&" of the name doubled; the tenth is "1&0 <name>".
QString recent_entry_text(std::size_t number, const std::filesystem::path& project_file);
// The thumbnail with the folder path below it (rich text), else the plain folder path.
QString recent_entry_tooltip(const std::filesystem::path& project_file);

// Opens a stored Workzone; one that is gone is reported and dropped from the list.
void open_recent_workzone(services::WindowServices& services, const std::filesystem::path& project_file);
void browse_recent_workzones(services::WindowServices& services);

// Rebuilt from the settings every time it is about to show.
class RecentWorkzonesMenu : public QMenu {
public:
    RecentWorkzonesMenu(services::WindowServices& services, QWidget* parent);
    void rebuild();

protected:
    void changeEvent(QEvent* event) override;

private:
    services::WindowServices& services_;
};

// The list of Workzones with a preview of each; after it closes, selected_path holds the choice.
class RecentWorkzonesDialog : public QDialog {
public:
    RecentWorkzonesDialog(const std::vector<std::filesystem::path>& items, QWidget* parent);
    std::optional<std::filesystem::path> selected_path;
};

// Inserts the sub-menu into the file menu before save (at its end without save); null, logged,
// without a file menu.
QMenu* install_recent_workzones_menu(services::WindowServices& services, QMenu* file, QAction* save);

}  // namespace morcela::controllers
