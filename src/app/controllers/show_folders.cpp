/*
 * Adds two entries to the project menu that show a folder in the desktop's file manager. Both lead
 * to _open_folder, which checks the folder and turns a failure into a warning box. The Workzone
 * path is asked from the services at each click, so the entry follows the project that is open at
 * that moment.
 */
#include "controllers/show_folders.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "widgets/desktop_open.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QMenu>
#include <QUrl>

#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.show_folders"); }

QString text(std::string_view key, const core::TextArgs& args = {}) { return widgets::translated("show folders", key, args); }

}  // namespace

// An empty folder takes the same path as a missing one, and the message then ends with a blank
// path. With the error_code overload, a path that cannot be examined also counts as missing
// instead of throwing.
void _open_folder(services::WindowServices& services, const std::optional<fs::path>& folder) {
    std::error_code ec;
    const std::string shown = folder ? folder->string() : std::string();
    const auto warn = [&services](const QString& title, const QString& message) {
        services::Message box;
        box.icon = QMessageBox::Warning;
        box.text = message;
        box.title = title;
        services.show_message(box);
    };
    if (!folder || !fs::is_directory(*folder, ec)) {
        warn(text("Folder not found"), text("This folder does not exist anymore:\n{path}", {{"path", shown}}));
        return;
    }
    if (!widgets::open_in_desktop(QUrl::fromLocalFile(QString::fromStdString(folder->string())))) {
        logger().warning("Show folder: the system could not open ", shown);
        warn(text("Folder not opened"), text("The system could not open this folder:\n{path}", {{"path", shown}}));
    }
}

bool install_show_folders_actions(services::WindowServices& services, QMenu* project) {
    if (!project) {
        logger().warning("Project menu not found: show-folder entries not installed");
        return false;
    }
    project->addSeparator();
    QAction* workzone = project->addAction(text("Show Workzone Folder"));
    workzone->setObjectName(QStringLiteral("actionShowWorkzoneFolder"));
    QObject::connect(workzone, &QAction::triggered, project, [&services] {
        const auto dir = services.project_dir();
        _open_folder(services, dir ? std::optional<fs::path>(dir->lexically_normal()) : std::nullopt);
    });
    QAction* configuration = project->addAction(text("Show Configuration Folder"));
    configuration->setObjectName(QStringLiteral("actionShowConfigurationFolder"));
    // The folder is created when it is missing, as it may not exist yet. A failure is only logged
    // here, because _open_folder then finds no directory and warns the user.
    QObject::connect(configuration, &QAction::triggered, project, [&services] {
        const fs::path folder = core::get_general_parameters_storage_path().parent_path().lexically_normal();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) logger().warning("Configuration folder not created: ", ec.message());
        _open_folder(services, folder);
    });
    const auto refresh = [&services, workzone] { workzone->setEnabled(services.project_dir().has_value()); };
    // The project can come and go while the menu exists, so the state is recomputed at each
    // opening. The direct call below sets it for the time before the first one.
    QObject::connect(project, &QMenu::aboutToShow, workzone, refresh);
    refresh();
    return true;
}

}  // namespace morcela::controllers
