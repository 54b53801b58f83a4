// The Workzone tree's context menu and its rename and delete actions.
#include "ui/sidebars/prepare_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/trash.hpp"
#include "core/utils.hpp"
#include "io/sidecar.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace morcela::ui::sidebars {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.prepare_actions"); }

// From this many items on, the delete question lists them in a dialog of its own.
constexpr int LIST_DIALOG_FROM = 5;

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

// Tests the disk as well as the name: a folder named like a piece, or a file that is gone, is no
// mesh file.
bool is_mesh_file(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && core::is_piece_file(to_path(info.fileName()));
}

// A file of a history folder (_backup_<stem>) or of the body archive (_backup).
bool is_backup_file(const QString& path) {
    // Looks at the direct parent folder only. "_backup_part/x.stl" matches, while
    // "_backup_part/sub/x.stl" and "_backups/x.stl" do not.
    const QString folder = QFileInfo(QFileInfo(path).absolutePath()).fileName();
    return folder == QLatin1String("_backup") || folder.startsWith(QLatin1String("_backup_"));
}

// Both arguments must be path keys. The added separator keeps "/w/part_2/a.stl" from counting as
// inside "/w/part".
bool is_under_key(const QString& key, const QString& folder) {
    return key == folder || key.startsWith(folder + QDir::separator());
}

// The item to the system's recycle bin; false when it is still there afterwards (then it is
// left in place, never removed for good).
bool trash_item(const QString& path) {
#if defined(_WIN32) || defined(__APPLE__)
    const bool moved = QFile::moveToTrash(path);
#else
    // Qt 6.4 renames the item into "files/" under the working folder when it cannot make the
    // home trash, so the freedesktop trash is written by our own code here.
    const bool moved = core::move_to_trash(to_path(path));
#endif
    if (!moved) logger().warning("Could not move to the trash: ", path.toStdString());
    // The disk decides, not the result of the move. A file that went to the trash together with
    // its selected folder fails to move on its own but still counts as deleted.
    return !QFileInfo::exists(path);
}

QString display_name(const QString& path, const QString& root, bool folder) {
    QString name;
    if (!root.isEmpty() && path_within(path, root)) name = QDir(root).relativeFilePath(path);
    // Outside the root, or when the relative path climbs out of it, the bare file name is shown
    // instead.
    if (name.isEmpty() || name.startsWith(QLatin1String(".."))) name = QFileInfo(path).fileName();
    name = QDir::fromNativeSeparators(name);
    // The closing slash tells folders from files in the delete question.
    if (folder && !name.endsWith(QLatin1Char('/'))) name += QLatin1Char('/');
    return name;
}

// The question of five or more items: the list of names, No by default.
bool ask_long_delete(QWidget* parent, const QString& title, const QStringList& names) {
    // The dialog lives on the stack and is the parent of its widgets, so they go with it when the
    // function returns. Closing it in any way other than Yes gives false.
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("prepareDeleteDialog"));
    dialog.setWindowTitle(title);
    dialog.setModal(true);
    dialog.resize(520, 150);
    dialog.setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* text = new QLabel(translated("", "Delete the following files ?"), &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* list = new QListWidget(&dialog);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setUniformItemSizes(true);
    list->setMinimumHeight(120);
    list->addItems(names);
    layout->addWidget(list, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, &dialog);
    // No is the default and has the focus, so pressing Enter at once deletes nothing.
    buttons->button(QDialogButtonBox::No)->setDefault(true);
    buttons->button(QDialogButtonBox::No)->setFocus();
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(buttons->button(QDialogButtonBox::Yes), &QAbstractButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(buttons->button(QDialogButtonBox::No), &QAbstractButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace

// ---- Context menu ----

QMenu* PrepareFilesSidebar::_build_context_menu(const QStringList& paths) {
    // The sidebar is the parent, so the menu lives as long as the sidebar unless it is deleted
    // earlier.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("prepareFilesContextMenu"));
    menu->setToolTipsVisible(true);
    QStringList folders;
    QStringList meshes;
    // Paths that are neither folders nor mesh files are dropped. If none remain, the menu holds
    // only the switch for hidden folders.
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir())
            folders << path;
        else if (is_mesh_file(path))
            meshes << path;
    }
    const auto add = [&](const QString& label, const QString& tip, auto handler) {
        QAction* action = menu->addAction(label);
        action->setToolTip(tip);
        // The handler and label are copied into the connection, because the action is triggered
        // after this function has returned. The guard gives each action the same error handling,
        // with its label in the log text.
        connect(action, &QAction::triggered, this, [this, handler, label] {
            morcela::widgets::guarded_error(logger(), label.toStdString() + " failed", [&] { handler(); });
        });
        return action;
    };
    if (!folders.isEmpty() || !meshes.isEmpty()) {
        const QString body = current_body_key();
        // Offered only when exactly one mesh file is selected and it lies in a backup folder.
        if (meshes.size() == 1 && is_backup_file(meshes.first())) {
            const QString file = meshes.first();
            add(translated("prepare sidebar action", "Restore as current body"),
                translated("workzone tooltips",
                           "<b>Restore as current body</b><br/>Bring this backup file back as the current body. Use it "
                           "to undo an operation (cut, repair, scale...) that was saved with an automatic backup."),
                [this, file] { _restore_backup(file); });
        }
        // The entry appears for one or more mesh files, though its handler knows only the first;
        // the enabling rule below therefore asks for exactly one.
        if (!meshes.isEmpty()) {
            const QString file = meshes.first();
            QAction* activate = add(
                translated("prepare sidebar action", "Activate"),
                translated(
                    "workzone tooltips",
                    "<b>Activate</b><br/>Make this file the active body: the Prepare tools (Analyze, Colorize, Cut, "
                    "Extract...) work on the active body."),
                [this, file] { emit file_activated(file); });
            // The body that is already active, cut plane files and backups cannot be activated. A
            // backup is brought back by the restore action above instead.
            activate->setEnabled(meshes.size() == 1 && path_key(file) != body &&
                                 !ui::is_cut_plane_file(to_path(file)) && !is_backup_file(file));
        }
        const QStringList items = folders + meshes;
        QAction* remove =
            add(translated("prepare sidebar action", "Delete"),
                translated("workzone tooltips",
                           "<b>Delete</b><br/>Delete the selected files or folders from the Workzone. Deleting the "
                           "folder that contains the active body is not allowed."),
                [this, items] { _delete_paths(items); });
        // Only folders are checked. With the body at "/w/a/b.stl", the folder "/w/a" blocks
        // deletion and "/w/ab" does not. The active body file itself may be deleted, and
        // _handle_deleted_active_path() then looks for a successor.
        bool holds_body = false;
        for (const QString& folder : folders)
            if (!body.isEmpty() && is_under_key(body, path_key(folder))) holds_body = true;
        remove->setEnabled(!holds_body);
        // Empty unless exactly one item is selected; _rename_path() returns at once for an empty
        // path.
        const QString single = items.size() == 1 ? items.first() : QString();
        QAction* rename = add(translated("prepare sidebar action", "Rename"),
                              translated("workzone tooltips",
                                         "<b>Rename</b><br/>Rename the selected file or folder (one item at a time)."),
                              [this, single] { _rename_path(single); });
        rename->setEnabled(items.size() == 1);
        menu->addSeparator();
    }
    // The handler is empty because the toggled signal below does the work and carries the new
    // state.
    QAction* hidden =
        add(translated("prepare sidebar action", "Show Hidden-Backup folders"),
            translated("workzone tooltips",
                       "<b>Show Hidden-Backup folders</b><br/>Show or hide the hidden backup folders where Morcela "
                       "keeps the automatic backups (the original pieces before a cut, a repair, a scale...). Open "
                       "them to restore a backup."),
            [] {});
    hidden->setCheckable(true);
    // Set before toggled is connected, so showing the current state does not call
    // set_show_hidden().
    hidden->setChecked(proxy()->is_show_hidden());
    connect(hidden, &QAction::toggled, this, [this](bool on) { proxy()->set_show_hidden(on); });
    return menu;
}

// ---- Rename ----

void PrepareFilesSidebar::_rename_path(const QString& path) {
    // The item may have vanished between opening the menu and choosing the action.
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    const QFileInfo info(path);
    const QString title = translated("prepare sidebar dialog title", "Rename");
    QInputDialog dialog(this);
    dialog.setObjectName(QStringLiteral("prepareRenameDialog"));
    dialog.setWindowTitle(title);
    dialog.setLabelText(translated("prepare sidebar rename label", "New name:"));
    dialog.setTextValue(info.fileName());
    if (dialog.exec() != QDialog::Accepted) return;
    const QString name = dialog.textValue().trimmed();
    // An empty or unchanged name ends the action quietly. Outer spaces are trimmed first, so
    // adding only those changes nothing.
    if (name.isEmpty() || name == info.fileName()) return;
    // The name stays one entry of the same folder.
    if (!core::is_plain_file_name(name.toStdString())) {
        QMessageBox::warning(this, title,
                             translated("",
                                        "\"{name}\" is not a valid file name: it must not contain path separators or "
                                        "control characters, nor be \".\" or \"..\".")
                                 .replace(QStringLiteral("{name}"), name));
        return;
    }
    // The name has passed the plain-name check, so the target stays in the same folder and the
    // rename cannot become a move.
    const QString target = info.dir().filePath(name);
    // Tested up front so the user reads that the name is taken and not a general system error.
    if (QFileInfo::exists(target)) {
        QMessageBox::warning(this, title,
                             translated("", "\"{name}\" already exists. Please choose a different name.")
                                 .replace(QStringLiteral("{name}"), name));
        return;
    }
    const bool folder = info.isDir();
    QString error;
    if (folder) {
        if (!QDir().rename(path, target)) error = translated("", "the folder could not be renamed");
    } else {
        // QFile is used for files because it can say why the rename failed; QDir::rename() only
        // returns true or false, so folders get a fixed text.
        QFile file(path);
        if (!file.rename(target)) error = file.errorString();
    }
    if (!error.isEmpty()) {
        QMessageBox::critical(this, title,
                              translated("", "Could not rename: {error}").replace(QStringLiteral("{error}"), error));
        return;
    }
    // Done only after the file itself was renamed, so a failed rename leaves the sidecar with the
    // old name it belongs to.
    if (!folder) io::move_sidecar(to_path(path), to_path(target));
    refresh();
    // States and the current body follow the new name, as after a move by drag and drop.
    const QString body = current_body_key();
    const QString old_key = path_key(path);
    // Worked out before _after_drop_move(), because the current body may carry the new path
    // afterwards and would no longer match old_key. It is true for the body file itself and for a
    // folder that contains it.
    const bool holds_body = !body.isEmpty() && is_under_key(body, old_key);
    _after_drop_move({{path, target}});
    // The project is saved again only if the path of the active body has changed.
    if (holds_body) emit persist_project_requested();
}

// ---- Delete ----

void PrepareFilesSidebar::_delete_paths(const QStringList& paths) {
    // Each item is an absolute path and a flag for folders. The flag is taken now, since after the
    // deletion the disk can no longer tell what the item was.
    std::vector<std::pair<QString, bool>> items;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir())
            items.emplace_back(info.absoluteFilePath(), true);
        else if (is_mesh_file(path))
            items.emplace_back(info.absoluteFilePath(), false);
    }
    if (items.empty()) return;
    QStringList names;
    for (const auto& [path, folder] : items) names << display_name(path, root_path(), folder);
    const QString title = translated("prepare sidebar dialog title", "Delete files");
    bool yes = false;
    // Four items are listed in the message box; from five on, the scrolling list is used.
    if (static_cast<int>(items.size()) < LIST_DIALOG_FROM) {
        QMessageBox box(QMessageBox::Question, title,
                        translated("", "Delete the following files ?\n{files}")
                            .replace(QStringLiteral("{files}"), names.join('\n')),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        yes = box.exec() == QMessageBox::Yes;
    } else {
        yes = ask_long_delete(this, title, names);
    }
    if (!yes) return;

    std::vector<std::pair<QString, bool>> deleted;
    for (const auto& [path, folder] : items) {
        // Stays false if the guarded call fails before assigning it, and the item is then treated
        // as still present. Other items are handled regardless.
        bool gone = false;
        morcela::widgets::guarded_debug(logger(), "Delete " + path.toStdString(), [&] { gone = trash_item(path); });
        if (!gone) continue;
        // The sidecar is removed only once its mesh is gone, so a file that could not be deleted
        // keeps it.
        if (!folder) io::delete_sidecar(to_path(path), true);
        deleted.emplace_back(path, folder);
    }
    // States are cleared only for items that really went. A folder clears the states of what lay
    // below it, a file just its own.
    for (const auto& [path, folder] : deleted) {
        if (folder) {
            workzone_model()->clear_check_states_under(path);
            workzone_model()->clear_ghost_states_under(path);
        } else {
            workzone_model()->clear_check_state(path);
            workzone_model()->clear_ghost_state(path);
        }
    }
    // Runs after the whole batch, so the search for a new body knows every deleted path and cannot
    // choose one of them.
    _handle_deleted_active_path(deleted);
    refresh();
}

// Hides the body that is gone and then picks what is active next. It returns at the first match,
// as there is one active body at most. If the body was not deleted, nothing changes.
void PrepareFilesSidebar::_handle_deleted_active_path(const std::vector<std::pair<QString, bool>>& deleted) {
    const QString body = current_body_key();
    if (body.isEmpty()) return;
    QSet<QString> keys;
    for (const auto& [path, folder] : deleted) keys.insert(path_key(path));
    for (const auto& [path, folder] : deleted) {
        const QString key = path_key(path);
        // The body went with its folder, so its neighbours went too; no successor is looked for
        // and the current path is emptied.
        if (folder && is_under_key(body, key)) {
            emit file_visibility_changed(body, false);
            set_current_stl_path(QString());
            return;
        }
        if (!folder && key == body) {
            emit file_visibility_changed(path, false);
            const auto sibling = _nearest_sibling_path(path, keys);
            // The current path is set before file_activated is sent, so listeners find the new
            // body in place. Without a sibling the path becomes empty and no activation follows.
            set_current_stl_path(sibling.value_or(QString()));
            if (sibling) emit file_activated(*sibling);
            return;
        }
    }
}

// Looks on both sides in one pass: the greatest name below the deleted one and the smallest above
// it. The one before wins. The deleted file need not exist, since only its name and folder are
// used.
std::optional<QString> PrepareFilesSidebar::_nearest_sibling_path(const QString& deleted,
                                                                  const QSet<QString>& deleted_keys) {
    const QFileInfo info(deleted);
    // Names are compared in lower case as plain text and not by number. After part_2.stl is
    // deleted from among part_1.stl, part_10.stl and part_3.stl, the choice is part_10.stl, which
    // sorts directly before it.
    const QString own = info.fileName().toLower();
    std::optional<QFileInfo> before;
    std::optional<QFileInfo> after;
    for (const QFileInfo& entry : info.dir().entryInfoList(QDir::Files)) {
        // Files that are no pieces and paths of the same batch cannot become the new body.
        if (!core::is_piece_file(to_path(entry.fileName())) ||
            deleted_keys.contains(path_key(entry.absoluteFilePath())))
            continue;
        const QString name = entry.fileName().toLower();
        if (name < own && (!before || name > before->fileName().toLower())) before = entry;
        if (name > own && (!after || name < after->fileName().toLower())) after = entry;
    }
    if (before) return before->absoluteFilePath();
    if (after) return after->absoluteFilePath();
    // No other piece is left in the folder, and the caller then clears the current body.
    return std::nullopt;
}

}  // namespace morcela::ui::sidebars
