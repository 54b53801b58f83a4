/*
 * Chooses the split results folder for a project and its source body, shows it as a tree, and
 * relays check and ghost changes to listeners. The public setters settle on a root in
 * apply_root_from_paths, and the view reads the files through proxy_, which wraps files_, where
 * the states live. A change on one row returns as the proxy's dataChanged, may spread to the other
 * selected rows, and leaves as a signal. bulk_ keeps batch writes from re-entering that reaction,
 * and mute_selection_ does the same for selections made from code. States are keyed by path, so
 * moves on disk must carry them over.
 */
#include "ui/sidebars/explode_files.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "ui/sidebars/explode_files_model.hpp"
#include "ui/sidebars/prepare_files_delegate.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QStringDecoder>
#include <QTreeView>
#include <QVBoxLayout>

#include <filesystem>

namespace morcela::ui::sidebars {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.explode_files"); }

fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

QString from_path(const fs::path& path) { return QString::fromStdString(path.string()); }

// new_key + the part of key below old_key; none when key is not old_key or below it.
std::optional<QString> moved_key(const QString& key, const QString& old_key, const QString& new_key) {
    if (key == old_key) return new_key;
    // The separator ends the prefix so that siblings with a common beginning stay apart: moving
    // /r/a to /r/b turns /r/a/x.stl into /r/b/x.stl but leaves /r/ab alone. Keys must therefore
    // use the native separator.
    const QString prefix = old_key + QDir::separator();
    if (!key.startsWith(prefix)) return std::nullopt;
    return new_key + QDir::separator() + key.mid(prefix.size());
}

// The stl_path of a project file read as bytes (UTF-8, else Latin-1); empty without one.
QString project_model_name(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = in.readAll();
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    // Latin-1 maps every byte to a character, so this second decoding cannot fail. The text is
    // then encoded again below because QJsonDocument parses UTF-8 only.
    if (utf8.hasError()) text = QString::fromLatin1(bytes);
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    // Malformed JSON gives a null document, which is no object either, so it ends here like a
    // top-level array.
    if (!document.isObject()) return {};
    const QString model = document.object().value(QStringLiteral("stl_path")).toString();
    if (model.isEmpty()) return {};
    return QFileInfo(QDir::fromNativeSeparators(model)).fileName();
}

}  // namespace

QString infer_split_source_name(const QString& workzone) {
    if (workzone.isEmpty() || !QFileInfo(workzone).isDir()) return {};
    const QDir root(workzone);
    // Project files are tried in name order, and one that is unreadable or names no model is
    // passed over, so a later one can decide. The name comes back without a check that such a file
    // exists in the folder.
    for (const QString& file : root.entryList({QStringLiteral("*.mcl")}, QDir::Files, QDir::Name))
        if (const QString name = project_model_name(root.filePath(file)); !name.isEmpty()) return name;
    QStringList globs;
    // The length is passed explicitly, so the glob need not end in a null character.
    for (const auto glob : core::piece_globs()) globs << QString::fromLatin1(glob.data(), qsizetype(glob.size()));
    QStringList candidates;
    for (const QString& file : root.entryList(globs, QDir::Files))
        if (!core::parse_split_result_name(to_path(file))) candidates << root.filePath(file);
    // This sort is case-sensitive, which decides the winner among several candidates: B.stl comes
    // before a.stl.
    candidates.sort();
    return candidates.isEmpty() ? QString() : QFileInfo(candidates.first()).fileName();
}

ExplodeFilesSidebar::ExplodeFilesSidebar(QWidget* parent, const QString& project_dir) : BaseFileTreeSidebar(parent) {
    // Must come first, since the connections below need files_ and proxy_, which _create_model
    // fills. In this constructor's body a virtual call already reaches this class's override.
    init_model();
    setObjectName(QStringLiteral("explodeFilesSidebar"));
    connect(files_, &CheckableFileSystemModel::checkStateChanged, this, &ExplodeFilesSidebar::visibility_toggled);
    connect(proxy_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles) {
                morcela::widgets::guarded_debug(logger(), "Row reaction",
                                                [&] { on_proxy_data_changed(top_left, bottom_right, roles); });
            });
    // A root announced while the status message stood in for the rows: the base gives the view
    // its model back, and here it gets its root as well.
    connect(proxy_, &RootedFileSystemProxyModel::rootIndexChanged, this, [this](const QModelIndex& index) {
        // An index may only be given to a view that shows the model it belongs to, hence the test
        // on the view's current model.
        if (view()->model() == proxy_ && view()->rootIndex() != index) view()->setRootIndex(index);
    });
    source_label_ = new QLabel(this);
    source_label_->setObjectName(QStringLiteral("explodeSourceLabel"));
    source_label_->setWordWrap(true);
    source_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    source_label_->hide();
    main_layout()->insertWidget(0, source_label_);
    set_status_message(morcela::widgets::translated("", "Generate split results to browse them here."));
    connect(this, &BaseFileTreeSidebar::context_menu_requested, this, &ExplodeFilesSidebar::_show_context_menu);
    // Runs after the label exists and the default message is set, because it updates both through
    // set_source_label and apply_root_from_paths.
    if (!project_dir.isEmpty()) set_project_dir(project_dir);
    view()->setIconSize(QSize(18, 18));
    delegate_ = new PrepareGhostToggleDelegate(view());
    view()->setItemDelegate(delegate_);
}

ExplodeFilesSidebar::~ExplodeFilesSidebar() = default;

// Keeps both layers: rows taken from the view carry proxy indexes, while files_ is asked directly
// by path key. Indexes of one model must not be passed to the other.
QAbstractItemModel* ExplodeFilesSidebar::_create_model() {
    files_ = new CheckableFileSystemModel(this);
    proxy_ = new RootedFileSystemProxyModel(files_, this);
    return proxy_;
}

std::optional<QModelIndex> ExplodeFilesSidebar::_model_set_root(const QString& folder) {
    return proxy_->setRootPath(folder);
}

QModelIndex ExplodeFilesSidebar::_model_index(const QString& path) const { return proxy_->index_for_path(path); }

std::optional<QString> ExplodeFilesSidebar::_model_file_path(const QModelIndex& index) const {
    return proxy_->filePath(index);
}

// ---- Root and source ----

void ExplodeFilesSidebar::set_root_path(const QString& folder) {
    BaseFileTreeSidebar::set_root_path(folder);
    // Reads the root back from the base instead of using the argument, so the tooltip shows what
    // the base actually holds.
    view()->setToolTip(root_path());
}

void ExplodeFilesSidebar::set_source_label(const QString& name) {
    // A name of blanks only counts as none; any other name is kept as given, outer blanks
    // included. The tooltip below uses source_path_, so callers set that first.
    source_name_ = name.trimmed().isEmpty() ? QString() : name;
    if (source_name_.isEmpty()) {
        source_label_->clear();
        source_label_->hide();
        return;
    }
    // The name is filled in after the lookup, which keeps the translation key the same for every
    // source.
    source_label_->setText(morcela::widgets::translated("", "Split source: {name}").replace(QStringLiteral("{name}"), source_name_));
    source_label_->setToolTip(source_path_);
    source_label_->show();
}

void ExplodeFilesSidebar::set_project_dir(const QString& folder) {
    project_dir_ = folder;
    const QString name = infer_split_source_name(folder);
    // The inferred name is joined to the folder, so body.stl in /w gives /w/body.stl. With no name
    // the path stays empty, and apply_root_from_paths then finds no root.
    source_path_ = name.isEmpty() || folder.isEmpty() ? QString() : QDir(folder).filePath(name);
    apply_root_from_paths(folder, source_path_);
    set_source_label(name);
}

void ExplodeFilesSidebar::set_split_source_path(const QString& path) {
    source_path_ = path;
    // An empty path only removes the label and leaves the current root in place. A path given
    // while project_dir_ is empty leads to an empty root.
    if (!path.isEmpty()) apply_root_from_paths(project_dir_, path);
    set_source_label(path.isEmpty() ? QString() : QFileInfo(path).fileName());
}

// An explicit results_dir wins and is taken as it stands. Otherwise both project and source are
// needed to derive a folder, and the root stays empty without them. The arguments are not stored,
// so a later set_split_source_path still works from project_dir_.
void ExplodeFilesSidebar::apply_root_from_paths(const QString& project_dir, const QString& source,
                                                const QString& results_dir) {
    QString root;
    if (project_dir.isEmpty() || !results_dir.isEmpty()) {
        root = results_dir;
    } else if (!source.isEmpty()) {
        const fs::path workzone = to_path(project_dir), body = to_path(source);
        const fs::path split = core::results_dir_for(workzone, body);
        std::error_code ec;
        // The error_code overload reports a missing or unreadable folder as false instead of
        // throwing.
        const bool split_exists = fs::is_directory(split, ec);
        if (const auto found = core::find_results_dir(workzone, body)) {
            // The folder found may hold results of another kind. It is then refused, and the
            // expected split folder is used if it exists; otherwise the root stays empty.
            if (core::result_dir_kind(*found) == std::optional<std::string>("split")) root = from_path(*found);
            else if (split_exists) root = from_path(split);
        } else if (split_exists) {
            root = from_path(split);
        }
    }
    QString message;
    if (root.isEmpty())
        message = project_dir.isEmpty() ? morcela::widgets::translated("", "Generate split results to browse them here.")
                                        : morcela::widgets::translated("", "No results folder found for this project.");
    set_root_path(root);
    // Set after the root, so that this text is the one left showing when there is no folder.
    if (!message.isEmpty()) set_status_message(message);
}

// ---- States ----

QVariantMap ExplodeFilesSidebar::iter_check_states() const {
    QVariantMap out;
    const auto checks = files_->checked_files();
    for (auto it = checks.cbegin(); it != checks.cend(); ++it) out.insert(it.key(), it.value());
    return out;
}

QVariantMap ExplodeFilesSidebar::check_states() const {
    QVariantMap out = iter_check_states();
    if (root_path().isEmpty()) return out;
    // Explicit states win, and defaults only fill the gaps. The lookup compares strings, so
    // pieces_of has to yield keys in the same form as checked_files. Explicit entries outside the
    // current root stay in the result.
    for (const QString& piece : files_->pieces_of(root_path()))
        if (!out.contains(piece)) out.insert(piece, static_cast<int>(files_->file_check_state(piece)));
    return out;
}

QVariantMap ExplodeFilesSidebar::iter_ghost_states() const {
    QVariantMap out;
    // Only ghosts are listed, always with true; a key that is absent means an opaque piece.
    for (const QString& key : files_->ghosted_files()) out.insert(key, true);
    return out;
}

QModelIndexList ExplodeFilesSidebar::selected_rows() const {
    QModelIndexList rows;
    if (!view()->selectionModel()) return rows;
    // Rows of another model are dropped, because the view may be showing its status message
    // instead of the proxy. One index per row is returned, in column 0.
    for (const QModelIndex& row : view()->selectionModel()->selectedRows(0))
        if (row.model() == proxy_) rows << row;
    return rows;
}

void ExplodeFilesSidebar::on_proxy_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right,
                                                const QList<int>& roles) {
    // Batch writes and changes spanning several rows are ignored; only a change to a single row
    // counts as a user toggle to be spread.
    if (bulk_ || !top_left.isValid() || top_left.row() != bottom_right.row() || top_left.parent() != bottom_right.parent())
        return;
    // The change may be reported for another column, while states and selected_rows use column 0.
    const QModelIndex row = top_left.sibling(top_left.row(), 0);
    if (!proxy_->is_checkable(row)) return;
    // In Qt an empty role list means that anything may have changed, so it is treated as a check
    // change.
    const bool check = roles.isEmpty() || roles.contains(Qt::CheckStateRole);
    if (roles.contains(GHOST_STATE_ROLE) && !roles.contains(Qt::CheckStateRole)) {
        // A ghost change is announced for this row alone and does not spread to the selection.
        emit ghost_mode_changed(path_key(proxy_->filePath(row)), row.data(GHOST_STATE_ROLE).toBool());
        return;
    }
    if (!check) return;
    const QModelIndexList chosen = selected_rows();
    if (chosen.size() < 2 || !chosen.contains(row)) return;
    const int state = row.data(Qt::CheckStateRole).toInt();
    QModelIndexList others;
    // Rows already in the new state are skipped. With A and B at 2 and C at 0 selected, setting A
    // to 0 leaves only B to be changed.
    for (const QModelIndex& other : chosen)
        if (other != row && other.data(Qt::CheckStateRole).toInt() != state) others << other;
    if (!others.isEmpty()) _set_check_state_for_indexes(others, state);
}

void ExplodeFilesSidebar::_set_check_state_for_indexes(const QModelIndexList& rows, int state) {
    QModelIndexList kept;
    for (const QModelIndex& row : rows)
        if (proxy_->is_checkable(row) && !lies_in_to_check(proxy_->filePath(row))) kept << row;
    if (kept.isEmpty()) return;
    QElapsedTimer clock;
    clock.start();
    // The earlier value is restored rather than false, so a call made inside another batch does
    // not end that batch's silence.
    const bool previous = bulk_;
    bulk_ = true;
    for (const QModelIndex& row : kept) proxy_->setData(row, state, Qt::CheckStateRole);
    bulk_ = previous;
    // Signals go out only after all rows are written, so a listener reading check_states sees the
    // finished batch. A partial state of 1 counts as visible.
    for (const QModelIndex& row : kept) emit visibility_toggled(path_key(proxy_->filePath(row)), state != 0);
    logger().debug("check state ", state, " set on ", kept.size(), " rows in ", clock.elapsed(), " ms");
}

void ExplodeFilesSidebar::_set_ghost_state_for_indexes(const QModelIndexList& rows, bool ghosted) {
    QModelIndexList kept;
    for (const QModelIndex& row : rows)
        if (proxy_->is_checkable(row) && !lies_in_to_check(proxy_->filePath(row))) kept << row;
    if (kept.isEmpty()) return;
    const bool previous = bulk_;
    bulk_ = true;
    for (const QModelIndex& row : kept) proxy_->setData(row, ghosted, GHOST_STATE_ROLE);
    bulk_ = previous;
    // on_proxy_data_changed returns early while bulk_ is set, so the batch has to announce its
    // rows itself.
    for (const QModelIndex& row : kept) emit ghost_mode_changed(path_key(proxy_->filePath(row)), ghosted);
    logger().debug("ghost state ", ghosted, " set on ", kept.size(), " rows");
}

// ---- Selection ----

void ExplodeFilesSidebar::_on_selection_changed() {
    if (!mute_selection_) BaseFileTreeSidebar::_on_selection_changed();
}

// Paths without a row in the tree are dropped, and an empty list clears the selection. The base's
// selection handler is muted throughout, so the intermediate steps do not reach it.
void ExplodeFilesSidebar::set_selected_paths(const QStringList& paths) {
    QItemSelectionModel* selection = view()->selectionModel();
    if (!selection) return;
    QModelIndexList rows;
    for (const QString& path : paths)
        if (const QModelIndex row = proxy_->index_for_path(path); row.isValid()) rows << row;
    mute_selection_ = true;
    selection->clearSelection();
    bool first = true;
    for (const QModelIndex& row : rows) {
        selection->select(row, (first ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select) |
                                   QItemSelectionModel::Rows);
        first = false;
    }
    if (!rows.isEmpty()) {
        // NoUpdate moves the current row without touching the selection just built.
        selection->setCurrentIndex(rows.first(), QItemSelectionModel::NoUpdate);
        view()->scrollTo(rows.first());
    }
    mute_selection_ = false;
}

// ---- Moves and keys ----

void ExplodeFilesSidebar::_after_drop_move(const std::vector<std::pair<QString, QString>>& pairs) {
    for (const auto& [old_path, new_path] : pairs) {
        const QString old_key = path_key(old_path), new_key = path_key(new_path);
        if (old_key.isEmpty() || new_key.isEmpty()) continue;
        // A copy, so that clearing and storing entries below does not disturb the iteration.
        // Moving a folder matches the states of everything beneath it as well.
        const auto checks = files_->checked_files();
        for (auto it = checks.cbegin(); it != checks.cend(); ++it) {
            const auto moved = moved_key(it.key(), old_key, new_key);
            if (!moved) continue;
            files_->clear_check_state(it.key());
            const QModelIndex row = files_->index(*moved);
            // The model may not yet have a row for the new path. Only a row whose own key matches
            // is written through setData; otherwise the state is stored under the key directly.
            if (row.isValid() && path_key(files_->filePath(row)) == *moved) files_->setData(row, it.value(), Qt::CheckStateRole);
            else files_->store_check_state(*moved, it.value());
        }
        for (const QString& ghost : files_->ghosted_files()) {
            const auto moved = moved_key(ghost, old_key, new_key);
            if (!moved) continue;
            files_->clear_ghost_state(ghost);
            const QModelIndex row = files_->index(*moved);
            if (row.isValid() && path_key(files_->filePath(row)) == *moved) files_->setData(row, true, GHOST_STATE_ROLE);
            else files_->store_ghost_state(*moved);
        }
    }
}

bool ExplodeFilesSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::KeyPress) {
        auto* press = static_cast<QKeyEvent*>(event);
        const int key = press->key();
        // The keys its menu names: Undo (Ctrl+Z) and Redo (Ctrl+Y) of merges and separations.
        const bool ctrl_y = key == Qt::Key_Y && (press->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
        if (press->matches(QKeySequence::Undo)) {
            // A held key is swallowed without acting, so one press undoes one step; redo below
            // works the same way.
            if (!press->isAutoRepeat()) undo_merge();
            return true;
        }
        // Ctrl+Y is tested on its own because the standard Redo sequence differs between
        // platforms.
        if (ctrl_y || press->matches(QKeySequence::Redo)) {
            if (!press->isAutoRepeat()) redo_merge();
            return true;
        }
        const QStringList paths = selected_paths();
        // With nothing selected, Delete and Backspace fall through to the base's handling.
        if ((key == Qt::Key_Delete || key == Qt::Key_Backspace) && !paths.isEmpty()) {
            _delete_paths(paths);
            return true;
        }
    }
    return BaseFileTreeSidebar::eventFilter(watched, event);
}

}  // namespace morcela::ui::sidebars
