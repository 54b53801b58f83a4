// The results tree's commands: context menu, bulk visibility and ghost commands, deletion.

#include "ui/sidebars/explode_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/trash.hpp"
#include "core/utils.hpp"
#include "io/sidecar.hpp"
#include "ui/sidebars/explode_files_model.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>

namespace morcela::ui::sidebars {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.explode_actions"); }

// Four names still fit a message box; from five on they go into a list that scrolls.
constexpr int LIST_DIALOG_FROM = 5;

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

// Judges the file name alone and does not look at the disk, so callers that need an existing file
// check that themselves.
bool has_piece_suffix(const QString& path) { return core::is_piece_file(to_path(QFileInfo(path).fileName())); }

// To the recycle bin, else removed for good; true when the file is gone.
bool discard_file(const QString& path) {
#if defined(_WIN32) || defined(__APPLE__)
    if (!QFile::moveToTrash(path)) QFile::remove(path);
#else
    if (!core::move_to_trash(to_path(path))) QFile::remove(path);
#endif
    // Success is read from the disk, not from the return values, so a file that was already
    // missing counts as gone.
    return !QFileInfo::exists(path);
}

// The folder a menu path stands for.
QString folder_of(const QString& path) {
    // What exists on disk decides first. For a path that no longer exists the suffix decides:
    // "/r/part.stl" stands for "/r", while "/r/parts" stands for itself.
    const QFileInfo info(path);
    if (info.isFile()) return info.absolutePath();
    if (info.isDir()) return info.absoluteFilePath();
    if (!info.suffix().isEmpty()) return info.absolutePath();
    return info.absoluteFilePath();
}

// Both arguments must come from path_key, so that case and separators agree. The added separator
// keeps "/r/a2/p.stl" out of "/r/a", and a folder is not below itself.
bool lies_below(const QString& key, const QString& folder_key) {
    return key.startsWith(folder_key + QDir::separator());
}

QAction* add_entry(QMenu* menu, const QString& text, const QString& tip) {
    QAction* action = menu->addAction(text);
    action->setToolTip(tip);
    return action;
}

}  // namespace

// ---- Context menu ----

void ExplodeFilesSidebar::show_context_menu_for_paths(const QPoint& global_pos, const QStringList& paths) {
    // Empty paths are dropped first; if none is left, no menu opens.
    QStringList kept;
    for (const QString& path : paths)
        if (!path.isEmpty()) kept << path;
    if (!kept.isEmpty()) _show_context_menu(global_pos, kept);
}

// exec blocks until the menu closes. deleteLater rather than delete leaves the menu alive until
// control is back in the event loop, after any handling still under way.
void ExplodeFilesSidebar::_show_context_menu(const QPoint& global_pos, const QStringList& paths) {
    QMenu* menu = _build_context_menu(paths);
    connect(menu, &QMenu::triggered, menu, &QMenu::close);
    menu->exec(global_pos);
    menu->deleteLater();
}

// Builds the menu without showing it; the caller has to delete it, or it lives as long as the
// sidebar. Actions that capture paths or pieces work on the list as it was when the menu was
// built, while the "except selected" and "others" commands read the selection when they are
// triggered.
QMenu* ExplodeFilesSidebar::_build_context_menu(const QStringList& paths) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("explodeFilesContextMenu"));
    menu->setToolTipsVisible(true);
    QStringList pieces;
    // Both formats are counted so that merging can ask for a single one among all the pieces.
    // Three STL pieces allow it; two STL and one PLY do not, nor does a lone piece.
    int stl = 0, ply = 0;
    for (const QString& path : paths) {
        if (!has_piece_suffix(path)) continue;
        pieces << path;
        if (core::is_stl_piece(to_path(path))) ++stl;
        if (core::is_ply_piece(to_path(path))) ++ply;
    }
    // Offered for any path, since _delete_paths itself drops what is not a piece file on disk.
    connect(add_entry(menu, translated("explode sidebar action", "Delete"),
                      translated("explode sidebar tooltips",
                                 "<b>Delete</b><br/>Delete the selected files from the split result.")),
            &QAction::triggered, this, [this, paths] { _delete_paths(paths); });
    if (pieces.size() >= 2 && (stl == pieces.size() || ply == pieces.size()))
        connect(
            add_entry(menu, translated("explode sidebar action", "Merge selected parts"),
                      translated(
                          "explode sidebar tooltips",
                          "<b>Merge selected parts</b><br/>Merge the selected pieces into a single file. Can be undone "
                          "with Ctrl+Z.")),
            &QAction::triggered, this, [this, pieces] { _merge_paths(pieces); });
    // Unlike merging, this works on each file by itself, so one piece is enough and the formats
    // may be mixed.
    if (!pieces.isEmpty())
        connect(
            add_entry(
                menu, translated("explode sidebar action", "Separate bodies"),
                translated("explode sidebar tooltips",
                           "<b>Separate bodies</b><br/>Split each selected file into one file per body (parts that do "
                           "not touch each other), so that each body can be selected and merged on its own. Can be "
                           "undone with Ctrl+Z.")),
            &QAction::triggered, this, [this, pieces] { _separate_bodies(pieces); });
    connect(add_entry(menu, translated("explode sidebar action", "Invert selection"),
                      translated("explode sidebar tooltips",
                                 "<b>Invert selection</b><br/>Invert the visibility checkboxes of the selection.")),
            &QAction::triggered, this, [this, paths] { _invert_folder_check_states(paths); });
    connect(add_entry(menu, translated("explode sidebar action", "Show all"),
                      translated("explode sidebar tooltips",
                                 "<b>Show all</b><br/>Show all the pieces (check every visibility box).")),
            &QAction::triggered, this, [this] { _check_all(); });
    connect(add_entry(menu, translated("explode sidebar action", "Show all except selected"),
                      translated("explode sidebar tooltips",
                                 "<b>Show all except selected</b><br/>Show every piece except the selected ones.")),
            &QAction::triggered, this, [this] { _check_all_except_selection(); });
    connect(add_entry(menu, translated("explode sidebar action", "Hide others"),
                      translated("explode sidebar tooltips",
                                 "<b>Hide others</b><br/>Hide every piece except the selected ones.")),
            &QAction::triggered, this, [this] { _uncheck_all_except_selection(); });
    menu->addSeparator();
    connect(add_entry(menu, translated("explode sidebar action", "Ghost all"),
                      translated("explode sidebar tooltips",
                                 "<b>Ghost all</b><br/>Show all the pieces as transparent ghosts.")),
            &QAction::triggered, this, [this] { _ghost_all(); });
    connect(add_entry(menu, translated("explode sidebar action", "Set all opaque"),
                      translated("explode sidebar tooltips", "<b>Set all opaque</b><br/>Show all the pieces opaque.")),
            &QAction::triggered, this, [this] { _set_all_opaque(); });
    connect(
        add_entry(
            menu, translated("explode sidebar action", "Invert ghost for selection"),
            translated("explode sidebar tooltips",
                       "<b>Invert ghost for selection</b><br/>Toggle ghost / opaque display for the selected pieces.")),
        &QAction::triggered, this, [this, paths] { _invert_ghost_state_for_paths(paths); });
    // The separator is added only if an undo or redo entry follows, so the menu never ends in a
    // bare line.
    if (history_.can_undo() || history_.can_redo()) menu->addSeparator();
    if (history_.can_undo())
        connect(add_entry(menu, translated("explode sidebar action", "Undo (Ctrl+Z)"),
                          translated("explode sidebar tooltips", "<b>Undo</b><br/>Undo the last merge or separation.")),
                &QAction::triggered, this, [this] { undo_merge(); });
    if (history_.can_redo())
        connect(add_entry(menu, translated("explode sidebar action", "Redo (Ctrl+Y)"),
                          translated("explode sidebar tooltips",
                                     "<b>Redo</b><br/>Redo the last undone merge or separation.")),
                &QAction::triggered, this, [this] { redo_merge(); });
    return menu;
}

// ---- Walk and bulk commands ----

QModelIndexList ExplodeFilesSidebar::walk_entries() const {
    // Every piece gets its row first, so that unopened folders are walked too.
    if (!root_path().isEmpty())
        for (const fs::path& piece : core::list_split_result_files(to_path(root_path())))
            files_->index(QString::fromStdString(piece.string()));
    // These are plain indexes, not persistent ones, so callers use the list at once, before the
    // proxy's rows can change.
    QModelIndexList out;
    // Depth first, in the tree's order.
    const std::function<void(const QModelIndex&)> visit = [&](const QModelIndex& parent) {
        for (int row = 0; row < proxy_->rowCount(parent); ++row) {
            const QModelIndex child = proxy_->index(row, 0, parent);
            // Skipping here also skips the recursion, so everything below such a row is left out
            // of the bulk commands.
            if (lies_in_to_check(proxy_->filePath(child))) continue;
            // A folder that can be checked enters the list ahead of its own children.
            if (proxy_->is_checkable(child)) out << child;
            if (proxy_->rowCount(child) > 0) visit(child);
        }
    };
    // The invalid index is the proxy's top level, so the walk does not depend on which rows are
    // expanded in the view.
    visit(QModelIndex());
    return out;
}

void ExplodeFilesSidebar::_check_all() { _set_check_state_for_indexes(walk_entries(), Qt::Checked); }
void ExplodeFilesSidebar::_ghost_all() { _set_ghost_state_for_indexes(walk_entries(), true); }
void ExplodeFilesSidebar::_set_all_opaque() { _set_ghost_state_for_indexes(walk_entries(), false); }

// The selected rows pass the same two tests as walk_entries, so both lists draw on the same kind
// of row. With A, B and C in the tree and B selected, A and C are checked and B is unchecked; with
// nothing selected every walked row is checked.
void ExplodeFilesSidebar::_check_all_except_selection() {
    QModelIndexList chosen, others;
    for (const QModelIndex& row : selected_rows())
        if (proxy_->is_checkable(row) && !lies_in_to_check(proxy_->filePath(row))) chosen << row;
    for (const QModelIndex& row : walk_entries())
        if (!chosen.contains(row)) others << row;
    _set_check_state_for_indexes(others, Qt::Checked);
    // The chosen rows are written last, so their state stands even if a write to another row
    // reaches them.
    _set_check_state_for_indexes(chosen, Qt::Unchecked);
}

// The mirror of the function above, with the same order of writes. With nothing selected, every
// walked row is unchecked.
void ExplodeFilesSidebar::_uncheck_all_except_selection() {
    QModelIndexList chosen, others;
    for (const QModelIndex& row : selected_rows())
        if (proxy_->is_checkable(row) && !lies_in_to_check(proxy_->filePath(row))) chosen << row;
    for (const QModelIndex& row : walk_entries())
        if (!chosen.contains(row)) others << row;
    _set_check_state_for_indexes(others, Qt::Unchecked);
    _set_check_state_for_indexes(chosen, Qt::Checked);
}

// Works by folder: a file path stands for the folder that holds it. With "/r/a/p1.stl" chosen,
// every walked file in "/r/a" and in the folders below it is flipped, not p1 alone.
void ExplodeFilesSidebar::_invert_folder_check_states(const QStringList& paths) {
    QStringList folders;
    for (const QString& path : paths) folders << path_key(folder_of(path));
    QModelIndexList targets;
    for (const QModelIndex& row : walk_entries()) {
        // Only files are flipped. Folder rows are left out, so a write to a folder cannot disturb
        // the files flipped one by one.
        if (files_->isDir(proxy_->mapToSource(row))) continue;
        const QString key = path_key(proxy_->filePath(row));
        for (const QString& folder : folders)
            if (lies_below(key, folder)) {
                // A row enters once even when several chosen folders hold it; entered twice it
                // would be flipped back to where it began.
                targets << row;
                break;
            }
    }
    // The former value is put back rather than false, so a call made inside another bulk change
    // does not end that one early.
    const bool previous = bulk_;
    bulk_ = true;
    for (const QModelIndex& row : targets)
        proxy_->setData(row, row.data(Qt::CheckStateRole).toInt() == Qt::Unchecked ? Qt::Checked : Qt::Unchecked,
                        Qt::CheckStateRole);
    bulk_ = previous;
}

// Paths without a row in the proxy, rows that cannot be checked and rows that lies_in_to_check
// accepts are dropped before anything changes. Each remaining row is toggled from its own state,
// so a mixed selection stays mixed, the other way round.
void ExplodeFilesSidebar::_invert_ghost_state_for_paths(const QStringList& paths) {
    QModelIndexList kept;
    for (const QString& path : paths) {
        const QModelIndex row = proxy_->index_for_path(path);
        if (row.isValid() && proxy_->is_checkable(row) && !lies_in_to_check(proxy_->filePath(row))) kept << row;
    }
    // Changes are gathered here and announced after the loop, when every row has its new state and
    // bulk_ is back to its former value. Receivers get the path in path_key form.
    std::vector<std::pair<QString, bool>> changed;
    const bool previous = bulk_;
    bulk_ = true;
    for (const QModelIndex& row : kept) {
        const bool ghosted = !row.data(GHOST_STATE_ROLE).toBool();
        proxy_->setData(row, ghosted, GHOST_STATE_ROLE);
        changed.emplace_back(path_key(proxy_->filePath(row)), ghosted);
    }
    bulk_ = previous;
    for (const auto& [path, ghosted] : changed) emit ghost_mode_changed(path, ghosted);
}

// ---- Delete ----

bool ExplodeFilesSidebar::_confirm_delete_paths(const QString& title, const QString& message,
                                                const QStringList& items) {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("explodeListDialog"));
    dialog.setWindowTitle(title);
    dialog.setModal(true);
    dialog.resize(520, 150);
    dialog.setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* text = new QLabel(message, &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* list = new QListWidget(&dialog);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setUniformItemSizes(true);
    list->setMinimumHeight(120);
    list->addItems(items);
    layout->addWidget(list, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Yes | QDialogButtonBox::No, &dialog);
    // No is both the default and the focused button, so pressing Enter at once deletes nothing.
    buttons->button(QDialogButtonBox::No)->setDefault(true);
    buttons->button(QDialogButtonBox::No)->setFocus();
    connect(buttons->button(QDialogButtonBox::Yes), &QAbstractButton::clicked, &dialog, &QDialog::accept);
    connect(buttons->button(QDialogButtonBox::No), &QAbstractButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Closing the window or pressing Escape rejects the dialog, so only the Yes button gives true.
    return dialog.exec() == QDialog::Accepted;
}

// Entry for callers outside the menu; it drops empty paths and still asks before deleting.
void ExplodeFilesSidebar::delete_paths(const QStringList& paths) {
    QStringList kept;
    for (const QString& path : paths)
        if (!path.isEmpty()) kept << path;
    _delete_paths(kept);
}

void ExplodeFilesSidebar::_delete_paths(const QStringList& paths) {
    // Only piece files present on disk are taken. A folder in the selection is passed over, so its
    // contents are not deleted through it, and if nothing is left no question is asked.
    QStringList files;
    for (const QString& path : paths)
        if (has_piece_suffix(path) && QFileInfo(path).isFile()) files << QFileInfo(path).absoluteFilePath();
    if (files.isEmpty()) return;
    QStringList names;
    for (const QString& file : files) names << QFileInfo(file).fileName();
    const QString title = translated("explode sidebar dialog title", "Delete files");
    bool yes = false;
    // With four files the names stand in the message itself; with five the list dialog opens.
    if (files.size() < LIST_DIALOG_FROM) {
        QMessageBox box(QMessageBox::Question, title,
                        translated("", "Delete the following files ?\n{files}")
                            .replace(QStringLiteral("{files}"), names.join(QLatin1Char('\n'))),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        yes = box.exec() == QMessageBox::Yes;
    } else {
        yes = _confirm_delete_paths(title, translated("", "Delete the following files ?"), names);
    }
    if (!yes) return;
    QStringList deleted;
    for (const QString& file : files) {
        // Stays false unless discard_file reports the file gone. A file that could not be deleted
        // keeps its sidecar, its check state and its ghost state, and is missing from the signal.
        bool gone = false;
        morcela::widgets::guarded_debug(logger(), "Delete " + file.toStdString(), [&] { gone = discard_file(file); });
        if (!gone) continue;
        // The sidecar goes only after its mesh, so a failed deletion cannot leave a mesh without
        // its sidecar.
        morcela::widgets::guarded_debug(logger(), "Delete sidecar", [&] { io::delete_sidecar(to_path(file), true); });
        deleted << file;
    }
    QStringList folders;
    for (const QString& file : deleted) {
        // The stored states belong to the path, so they are cleared lest a later file of the same
        // name take them over.
        files_->clear_check_state(file);
        files_->clear_ghost_state(file);
        folders << QFileInfo(file).absolutePath();
    }
    // Each folder is listed again once, however many of its files went: three files from two
    // folders give two entries.
    folders.removeDuplicates();
    proxy_->relist(folders);
    refresh();
    // Sent last, once the states are cleared and the tree has been refreshed, and only with files
    // that are really gone.
    if (!deleted.isEmpty()) emit paths_deleted(deleted);
}

}  // namespace morcela::ui::sidebars
