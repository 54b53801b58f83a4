/*
 * Drives the Workzone tree: it points the view at a project folder, keeps the current body's row
 * highlighted, and turns changes of check and ghost states into signals. The states live in the
 * file-system model, and the view works on a proxy over it. Edits of single rows come back through
 * the proxy's dataChanged, while folder-wide changes arrive as piece lists from the model itself.
 * The current body's path is stored here and handed to the model again when the root, the path or
 * a loaded folder changes, so the root must be in place before the highlight is worked out.
 */
#include "ui/sidebars/prepare_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "ui/sidebars/prepare_files_delegate.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeView>

#include <filesystem>

namespace morcela::ui::sidebars {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.prepare_files"); }

constexpr int RESCAN_STEP_MS = 250;

// A missing path is not rejected here, since isDir() is false for it too. The isDir() test keeps
// out a folder that passes is_piece_file.
bool is_mesh_file(const QString& path) {
    return !path.isEmpty() && core::is_piece_file(fs::path(path.toStdString())) && !QFileInfo(path).isDir();
}

// new_root + the part of path below old_root (path is old_root or lies inside it); none else.
std::optional<QString> moved_key(const QString& key, const QString& old_key, const QString& new_key) {
    if (key == old_key) return new_key;
    // The separator is part of the prefix so that a sibling with a longer name does not match.
    // With old_key /w/a and new_key /w/b, /w/a/x.stl becomes /w/b/x.stl, while /w/ab.stl gives
    // none.
    const QString prefix = old_key + QDir::separator();
    if (!key.startsWith(prefix)) return std::nullopt;
    return new_key + QDir::separator() + key.mid(prefix.size());
}

}  // namespace

PrepareFilesSidebar::PrepareFilesSidebar(QWidget* parent, const QString& project_dir, const QString& current_body)
    : BaseFileTreeSidebar(parent) {
    const QString initial_body = current_body;
    // The code below uses proxy_ and workzone_, which _create_model assigns, so the model has to
    // be set up first.
    init_model();
    set_header_content(
        translated("prepare sidebar header title", "Workzone"),
        translated("prepare sidebar header description", "Browse the files contained in your Workzone project."));
    setObjectName(QStringLiteral("prepareFilesSidebar"));
    set_status_message(translated("", "Open or create a project to browse its files."));

    view()->setSortingEnabled(true);
    view()->sortByColumn(3, Qt::AscendingOrder);
    view()->setIconSize(QSize(18, 18));
    delegate_ = new PrepareGhostToggleDelegate(view());
    view()->setItemDelegate(delegate_);

    // Both calls come before the connections below, so state changes made while they run are not
    // sent out as signals of the sidebar.
    if (!project_dir.isEmpty()) set_project_dir(project_dir);
    if (!initial_body.isEmpty()) set_current_stl_path(initial_body);

    connect(proxy_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top_left, const QModelIndex&, const QList<int>& roles) {
                morcela::widgets::guarded_debug(logger(), "State report", [&] { on_proxy_data_changed(top_left, roles); });
            });
    // on_proxy_data_changed skips folders, so a folder toggle reaches listeners through this
    // connection and the next, as one signal per piece.
    connect(workzone_, &PrepareFileSystemModel::folderCheckPropagated, this,
            [this](const QStringList& pieces, bool checked) {
                for (const QString& piece : pieces) emit file_visibility_changed(piece, checked);
            });
    connect(workzone_, &PrepareFileSystemModel::folderGhostPropagated, this,
            [this](const QStringList& pieces, bool ghosted) {
                for (const QString& piece : pieces) emit file_ghost_mode_changed(piece, ghosted);
            });
    connect(this, &BaseFileTreeSidebar::context_menu_requested, this, &PrepareFilesSidebar::show_context_menu);
}

PrepareFilesSidebar::~PrepareFilesSidebar() = default;

QAbstractItemModel* PrepareFilesSidebar::_create_model() {
    // Both models have the sidebar as parent, so Qt deletes them with it. workzone_ is created
    // first because the proxy is built on it.
    workzone_ = new PrepareFileSystemModel(this);
    proxy_ = new HiddenFilesProxyModel(workzone_, this);
    // The pieces cache is emptied first (the model's own connection), then the tree follows.
    connect(workzone_, &QFileSystemModel::directoryLoaded, this, [this](const QString& folder) {
        morcela::widgets::guarded_debug(logger(), "Folder loaded", [&] { on_folder_loaded(folder); });
    });
    return proxy_;
}

std::optional<QModelIndex> PrepareFilesSidebar::_model_set_root(const QString& folder) {
    return proxy_->setRootPath(folder);
}

QModelIndex PrepareFilesSidebar::_model_index(const QString& path) const { return proxy_->index_for_path(path); }

std::optional<QString> PrepareFilesSidebar::_model_file_path(const QModelIndex& index) const {
    return proxy_->filePath(index);
}

// ---- Workzone and current body ----

void PrepareFilesSidebar::set_project_dir(const QString& folder) {
    QString message;
    // The message stays empty for a folder that exists. Without a folder, the text depends on
    // whether a body is already open.
    if (folder.isEmpty())
        message = current_stl_path_.isEmpty()
                      ? translated("", "Open or create a project to browse its files.")
                      : translated("", "Save the project to create a Workzone and browse its files.");
    else if (!QFileInfo(folder).isDir())
        message = translated("", "Project folder not found:\n{path}").replace(QStringLiteral("{path}"), folder);
    set_status_message(message);
    view()->setToolTip(folder);
    for (const char* name : {"sidebarHeaderTitleLabel", "sidebarHeaderDescriptionLabel"})
        if (auto* label = findChild<QLabel*>(QLatin1String(name))) label->setToolTip(folder);
    // resync_highlight tests the body against root_path(), so the new root must be set before it
    // runs.
    set_root_path(folder);
    workzone_->clear_cached_states();
    resync_highlight();
}

void PrepareFilesSidebar::set_current_stl_path(const QString& path) {
    current_stl_path_ = path;
    // Once a root is set, the message chosen by set_project_dir is left alone.
    if (root_path().isEmpty())
        set_status_message(path.isEmpty()
                               ? translated("", "Open or create a project to browse its files.")
                               : translated("", "Save the project to create a Workzone and browse its files."));
    resync_highlight();
}

void PrepareFilesSidebar::resync_highlight() {
    QString body;
    // The body counts only while it is an existing file inside the root; otherwise the model is
    // given an empty path. current_stl_path_ itself is kept, so a later root that contains the
    // file brings the highlight back.
    if (!current_stl_path_.isEmpty() && !root_path().isEmpty() && QFileInfo(current_stl_path_).isFile() &&
        path_within(current_stl_path_, root_path()))
        body = QFileInfo(current_stl_path_).absoluteFilePath();
    workzone_->set_highlight_path(body);
    if (body.isEmpty() || view()->model() != proxy_) return;
    const QModelIndex row = proxy_->index_for_path(body);
    // The row can be missing because its folder has not been read yet; on_folder_loaded tries
    // again once it has.
    if (!row.isValid()) return;
    // QTreeView::scrollTo opens collapsed parents by itself, so the parent has to be tested before
    // scrolling.
    const QModelIndex parent = row.parent();
    // Never opens folders to show the body.
    if (!parent.isValid() || parent == view()->rootIndex() || view()->isExpanded(parent))
        view()->scrollTo(row, QAbstractItemView::EnsureVisible);
}

void PrepareFilesSidebar::on_folder_loaded(const QString& folder) {
    // QFileSystemModel reads folders in the background, so the body's row may exist only from this
    // moment.
    resync_highlight();
    if (view()->model() != proxy_) return;
    const QModelIndex parent = proxy_->index_for_path(folder);
    if (!parent.isValid()) return;
    // Direct subfolders such as Cut_3 are opened; the match is case-sensitive, so cut_3 is not.
    // Opening one can make the model load it, which leads back here for its own children. A folder
    // the user closed opens again when its parent is reloaded.
    for (int row = 0; row < proxy_->rowCount(parent); ++row) {
        const QModelIndex child = proxy_->index(row, 0, parent);
        const QString name = proxy_->fileName(child);
        if ((name == QLatin1String("Cut_planes") || name.startsWith(QLatin1String("Cut_"))) && proxy_->isDir(child) &&
            !view()->isExpanded(child))
            view()->expand(child);
    }
}

// ---- States ----

void PrepareFilesSidebar::on_proxy_data_changed(const QModelIndex& top_left, const QList<int>& roles) {
    if (!top_left.isValid()) return;
    // The states are read from the first column, whichever column the change was reported for.
    // Rows of the range after the first are not looked at, so a change must be signalled row by
    // row to be passed on.
    const QModelIndex first = top_left.sibling(top_left.row(), 0);
    const QString path = proxy_->filePath(first);
    if (path.isEmpty() || QFileInfo(path).isDir()) return;
    // In Qt an empty role list means that anything may have changed, so both signals go out. With
    // just Qt::CheckStateRole in the list, only the visibility signal does.
    if (roles.isEmpty() || roles.contains(Qt::CheckStateRole))
        emit file_visibility_changed(path, first.data(Qt::CheckStateRole).toInt() == Qt::Checked);
    if (roles.isEmpty() || roles.contains(GHOST_STATE_ROLE))
        emit file_ghost_mode_changed(path, first.data(GHOST_STATE_ROLE).toBool());
}

QVariantMap PrepareFilesSidebar::iter_checked_paths() const {
    QVariantMap paths;
    const auto files = workzone_->checked_files();
    // The model may still hold a state for a file that has gone from the disk; it is left out of
    // the result but not removed from the model.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (QFileInfo(it.key()).isFile()) paths.insert(it.key(), it.value() == Qt::Checked);
    return paths;
}

QStringList PrepareFilesSidebar::iter_ghost_paths() const {
    QStringList paths;
    for (const QString& path : workzone_->ghosted_files())
        if (QFileInfo(path).isFile()) paths << path;
    // The ghosted files come from a QSet, which has no fixed order; sorting makes the result
    // repeatable.
    paths.sort();
    return paths;
}

void PrepareFilesSidebar::set_ghost_for_paths(const QStringList& paths, bool ghosted) {
    for (const QString& path : paths) {
        const QModelIndex row = proxy_->index_for_path(path);
        // Paths without a row in the tree, and rows that cannot be checked, are passed over
        // without notice.
        if (row.isValid() && proxy_->is_checkable(row)) proxy_->setData(row, ghosted, GHOST_STATE_ROLE);
    }
}

bool PrepareFilesSidebar::is_path_checked(const QString& path) const {
    return !path.isEmpty() && workzone_->check_state_for_path(path) == Qt::Checked;
}

void PrepareFilesSidebar::enforce_highlight_checked_only() { workzone_->enforce_highlight_checked_only(); }

void PrepareFilesSidebar::set_highlight_checked(bool checked) { workzone_->set_highlight_check_state(checked); }

void PrepareFilesSidebar::set_check_state_for_path(const QString& path, bool checked) {
    workzone_->set_check_state_for_path(path, checked);
}

void PrepareFilesSidebar::clear_check_state(const QString& path) { workzone_->clear_check_state(path); }

int PrepareFilesSidebar::check_state_for_path(const QString& path) const {
    // The Qt::CheckState value as a number: 0 for unchecked, 2 for checked.
    return static_cast<int>(workzone_->check_state_for_path(path));
}

QString PrepareFilesSidebar::current_body_key() const {
    // The model's path is empty while the body lies outside the root or no root is set; the stored
    // path then still identifies the body.
    const QString model = workzone_->highlight_path();
    return model.isEmpty() ? path_key(current_stl_path_) : model;
}

// ---- Activation, menu request, keys ----

void PrepareFilesSidebar::_emit_activation(const QModelIndex& index) {
    const QString path = path_of(index);
    if (is_mesh_file(path)) emit file_activated(path);
}

void PrepareFilesSidebar::_on_context_menu(const QPoint& pos) {
    // pos is in viewport coordinates, while the menu needs a screen position. The signal leads to
    // show_context_menu through the constructor's connection.
    emit context_menu_requested(view()->viewport()->mapToGlobal(pos), context_paths(pos));
}

void PrepareFilesSidebar::show_context_menu(const QPoint& global_pos, const QStringList& paths) {
    QMenu* menu = _build_context_menu(paths);
    if (!menu) return;
    // popup() returns at once, so the menu cannot be deleted here; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global_pos);
}

bool PrepareFilesSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            const QStringList paths = selected_paths();
            // With nothing selected the key is not consumed and goes on to the base class.
            if (!paths.isEmpty()) {
                morcela::widgets::guarded_error(logger(), "Delete failed", [&] { _delete_paths(paths); });
                return true;
            }
        }
    }
    // Clicks on a check box or state icon toggle the states and never change the selection.
    if (watched == view()->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick ||
         event->type() == QEvent::MouseButtonRelease)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        // The click may land in another column, but the check box and icon belong to the first
        // one.
        const QModelIndex index = view()->indexAt(pos).siblingAtColumn(0);
        if (mouse->button() == Qt::LeftButton && view()->model() == proxy_ &&
            delegate_->is_toggle_point(view(), index, pos)) {
            // Press and double-click are swallowed without effect, and the toggle happens on
            // release. A double-click arrives as press, release, double-click, release, so it
            // toggles twice and ends in the state it began with. Letting the press through would
            // change the selection before handle_click reads it.
            if (event->type() == QEvent::MouseButtonRelease)
                morcela::widgets::guarded_debug(logger(), "State click", [&] { delegate_->handle_click(view(), index, pos); });
            return true;
        }
    }
    return BaseFileTreeSidebar::eventFilter(watched, event);
}

// ---- Drop moves ----

void PrepareFilesSidebar::_after_drop_move(const std::vector<std::pair<QString, QString>>& pairs) {
    // These are copies taken before the loop, because the loop changes the model's states while
    // going through them.
    const auto checks = workzone_->checked_files();
    const QSet<QString> ghosts = workzone_->ghosted_files();
    const QString body = current_body_key();
    std::optional<QString> new_body;
    for (const auto& [old_path, new_path] : pairs) {
        const QString old_key = path_key(old_path);
        const QString new_key = path_key(new_path);
        if (old_key.isEmpty() || new_key.isEmpty()) continue;
        if (!body.isEmpty())
            if (const auto moved = moved_key(body, old_key, new_key)) new_body = *moved;
        // A moved folder carries the states of the files below it: moving /w/A to /w/B hands the
        // state of /w/A/x.stl to /w/B/x.stl and drops the old entry.
        for (auto it = checks.cbegin(); it != checks.cend(); ++it)
            if (const auto moved = moved_key(it.key(), old_key, new_key)) {
                workzone_->set_check_state_for_path(*moved, it.value() == Qt::Checked);
                workzone_->clear_check_state(it.key());
            }
        for (const QString& ghost : ghosts)
            if (const auto moved = moved_key(ghost, old_key, new_key)) {
                const QModelIndex row = workzone_->index(*moved);
                // The ghost state is set through a row, so the row must stand for exactly the
                // moved path; otherwise another entry would turn transparent.
                if (row.isValid() && path_key(workzone_->filePath(row)) == *moved)
                    workzone_->setData(row, true, GHOST_STATE_ROLE);
                workzone_->clear_ghost_state(ghost);
            }
    }
    if (!new_body) return;
    // The new path is stored before the signal, so receivers that ask for the current body already
    // get the moved one.
    set_current_stl_path(*new_body);
    emit file_activated(*new_body);
}

// ---- Forced rescan ----

void PrepareFilesSidebar::force_rescan(const QString& target, int max_attempt) {
    if (root_path().isEmpty()) return;
    QString path = target.isEmpty() ? root_path() : target;
    // A relative target is taken from the Workzone root, not from the working directory of the
    // process.
    if (QFileInfo(path).isRelative()) path = QDir(root_path()).filePath(path);
    const QString key = path_key(path);
    // One series of attempts runs per target; further requests for it are ignored until
    // rescan_attempt removes the key.
    if (pending_rescans_.contains(key)) return;
    pending_rescans_.insert(key);
    // Even the first attempt waits for the event loop. With this as context, Qt drops the timer
    // call if the sidebar is destroyed first.
    QTimer::singleShot(0, this, [this, key, path, max_attempt] { rescan_attempt(key, path, 0, max_attempt); });
}

void PrepareFilesSidebar::rescan_attempt(const QString& key, const QString& target, int attempt, int max_attempt) {
    if (!proxy_ || !view()) {
        pending_rescans_.remove(key);
        return;
    }
    morcela::widgets::guarded_debug(logger(), "Rescan attempt", [&] {
        const QModelIndex row = proxy_->index_for_path(target);
        if (row.isValid()) {
            view()->expand(row);
            view()->scrollTo(row);
        } else if (attempt >= 3) {
            // QFileSystemModel ignores a root path it already has, so the empty path in between is
            // needed to make it read the folder again. This starts at attempt 3, about 750 ms in,
            // and only while the row is still missing.
            workzone_->setRootPath(QString());
            workzone_->setRootPath(root_path());
        }
    });
    // Attempts count from 0, so a max_attempt of 6 gives seven, the last after about 1500 ms.
    // Finding the row does not end the series early. Each way out must remove the key, or the
    // target could never be rescanned again.
    if (attempt >= max_attempt) {
        pending_rescans_.remove(key);
        return;
    }
    QTimer::singleShot(RESCAN_STEP_MS, this, [this, key, target, attempt, max_attempt] {
        rescan_attempt(key, target, attempt + 1, max_attempt);
    });
}

}  // namespace morcela::ui::sidebars
