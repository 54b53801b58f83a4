/*
 * Lists the piece files below one results folder and keeps a check state and a ghost state for
 * them, stored by path key. The source model works out a folder's box from its pieces and reports
 * changes through dataChanged and checkStateChanged. The proxy on top narrows the tree to the
 * chosen root and sorts to-check folders last. QFileSystemModel lists folders asynchronously, so
 * the root's row may not exist at once; load and insert signals then restart a timer until it does
 * and rootIndexChanged can be sent. Piece listings are cached, and loads or row changes empty that
 * cache.
 */
#include "ui/sidebars/explode_files_model.hpp"

#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "ui/sidebars/base_file_tree.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "ui/sidebars/result_colors.hpp"

#include <QDir>
#include <QFileInfo>

#include <filesystem>

namespace morcela::ui::sidebars {

namespace fs = std::filesystem;

namespace {

constexpr int ROOT_SYNC_MS = 200;
const QString TO_CHECK = QStringLiteral("to-check");
const QList<int> STATE_ROLES{Qt::CheckStateRole, Qt::DecorationRole};

fs::path fs_path(const QString& path) { return fs::path(path.toStdString()); }

bool is_piece_name(const QString& path) { return core::is_piece_file(fs_path(path)); }

// The empty test covers the file-system root, whose fileName() is empty.
bool names_results(const QString& name) { return !name.isEmpty() && core::result_dir_kind(fs_path(name)).has_value(); }

// Keeps the number inside the Qt::CheckState range, because file_check_state() casts it back to
// that enum. 2 stays 2, while 5, -1 or text that is no number becomes 0, unchecked.
int read_check_state(const QVariant& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok && number >= 0 && number <= 2 ? number : 0;
}

QStringList components(const QString& path) {
    return QDir::fromNativeSeparators(QDir::cleanPath(path)).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

}  // namespace

// Compares whole components, so "/r/To-Check/a_1.stl" matches and "/r/to-check-old/a_1.stl" does
// not.
bool lies_in_to_check(const QString& path) {
    for (const QString& part : components(path))
        if (part.compare(TO_CHECK, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// ---- CheckableFileSystemModel ----

CheckableFileSystemModel::CheckableFileSystemModel(QObject* parent) : QFileSystemModel(parent) {
    setReadOnly(true);
    setResolveSymlinks(true);
    // AllDirs lists folders whatever their names, so the name filters below apply to files only
    // and cannot hide a folder that leads to pieces.
    setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    QStringList patterns;
    for (const auto suffix : core::piece_suffixes()) {
        const QString ext = QString::fromLatin1(suffix.data(), qsizetype(suffix.size()));
        patterns << QStringLiteral("*_[0-9]*") + ext << QStringLiteral("*") + ext;
    }
    setNameFilters(patterns);
    // Files that match no pattern are hidden instead of shown greyed out.
    setNameFilterDisables(false);
    connect(this, &QFileSystemModel::directoryLoaded, this, [this](const QString&) {
        pieces_cache_.clear();
        forget_missing();
    });
    // Pieces written or removed later change the sums of their folders.
    connect(this, &QAbstractItemModel::rowsInserted, this, [this] { pieces_cache_.clear(); });
    connect(this, &QAbstractItemModel::rowsRemoved, this, [this] { pieces_cache_.clear(); });
}

QString CheckableFileSystemModel::path_key_of(const QString& path) { return path_key(path); }

// An empty result is cached as well, so a folder without pieces is not listed from disk again at
// each repaint. The cache is mutable because data() and flags(), both const, end up here.
QStringList CheckableFileSystemModel::pieces_of(const QString& folder) const {
    const QString key = path_key(folder);
    if (const auto it = pieces_cache_.constFind(key); it != pieces_cache_.constEnd()) return *it;
    QStringList pieces;
    for (const fs::path& piece : core::list_split_result_files(fs_path(key)))
        pieces << path_key(QString::fromStdString(piece.string()));
    pieces_cache_.insert(key, pieces);
    return pieces;
}

// A folder qualifies through its own name or its parent's name. The name tests run before
// pieces_of(), which may have to read the disk.
bool CheckableFileSystemModel::is_checkable(const QModelIndex& index) const {
    if (!index.isValid()) return false;
    const QString path = filePath(index);
    if (!isDir(index)) return is_piece_name(path);
    const QFileInfo info(path);
    if (!names_results(info.fileName()) && !names_results(QFileInfo(info.absolutePath()).fileName())) return false;
    return !pieces_of(path).isEmpty();
}

Qt::CheckState CheckableFileSystemModel::file_check_state(const QString& key) const {
    if (const auto it = checks_.constFind(key); it != checks_.constEnd()) return static_cast<Qt::CheckState>(*it);
    // Only the folder part is tested, so a file's own name cannot make it start unchecked. A
    // stored state wins over this default, even inside to-check.
    return lies_in_to_check(QFileInfo(key).path()) ? Qt::Unchecked : Qt::Checked;
}

Qt::CheckState CheckableFileSystemModel::folder_check_state(const QString& key) const {
    const QStringList pieces = pieces_of(key);
    int checked = 0;
    for (const QString& piece : pieces)
        if (file_check_state(piece) != Qt::Unchecked) ++checked;
    // Zero is tested before the comparison with the size; otherwise a folder without pieces would
    // give 0 == 0 and show as checked. With three pieces, two of them checked, the result is
    // PartiallyChecked.
    if (checked == 0) return Qt::Unchecked;
    return checked == pieces.size() ? Qt::Checked : Qt::PartiallyChecked;
}

void CheckableFileSystemModel::clear_check_state(const QString& path) { checks_.remove(path_key(path)); }

void CheckableFileSystemModel::clear_ghost_state(const QString& path) { ghosts_.remove(path_key(path)); }

void CheckableFileSystemModel::forget_missing() {
    for (auto it = checks_.begin(); it != checks_.end();) {
        if (QFileInfo::exists(it.key())) {
            ++it;
        } else {
            // The ghost entry goes first, because erase() invalidates the iterator that supplies
            // the key. erase() returns the next entry, so this branch must not advance the
            // iterator itself.
            ghosts_.remove(it.key());
            it = checks_.erase(it);
        }
    }
}

Qt::ItemFlags CheckableFileSystemModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QFileSystemModel::flags(index);
    if (index.column() == 0 && is_checkable(index)) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant CheckableFileSystemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return QFileSystemModel::data(index, role);
    if (role == Qt::ToolTipRole) return QDir::toNativeSeparators(filePath(index));
    if (role == Qt::BackgroundRole) {
        if (const auto brush = brush_for_path(filePath(index))) return *brush;
        return {};
    }
    if (index.column() != 0 || (role != Qt::CheckStateRole && role != GHOST_STATE_ROLE && role != Qt::DecorationRole))
        return QFileSystemModel::data(index, role);
    // An invalid value for the check role means that the view draws no check box. Such rows keep
    // the icon of the base model.
    if (!is_checkable(index)) return role == Qt::DecorationRole ? QFileSystemModel::data(index, role) : QVariant();
    const QString key = path_key(filePath(index));
    const bool folder = isDir(index);
    if (role == Qt::CheckStateRole) return static_cast<int>(folder ? folder_check_state(key) : file_check_state(key));
    if (role == GHOST_STATE_ROLE) return folder ? false : ghosts_.contains(key);
    // A checkable folder gets no icon, only its box; the state icons below are for pieces.
    if (folder) return {};
    const StateIcons& icons = state_icons();
    // Unchecked comes before ghosted: a piece that is both gets the empty icon, or none when that
    // icon is absent.
    if (file_check_state(key) == Qt::Unchecked) return icons.empty ? QVariant(*icons.empty) : QVariant();
    return ghosts_.contains(key) ? icons.transparent : icons.opaque;
}

// A path without a row gives an invalid index, and then there is no cell to repaint.
void CheckableFileSystemModel::announce(const QModelIndex& index, const QList<int>& roles) {
    if (index.isValid()) emit dataChanged(index, index, roles);
}

// States are kept in this object's tables and change nothing on disk, so they can be set although
// the model is read-only. Other roles go to the base class.
bool CheckableFileSystemModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || (role != Qt::CheckStateRole && role != GHOST_STATE_ROLE))
        return QFileSystemModel::setData(index, value, role);
    const QString key = path_key(filePath(index));
    if (role == GHOST_STATE_ROLE) {
        if (value.toBool()) ghosts_.insert(key);
        else ghosts_.remove(key);
        announce(index, {GHOST_STATE_ROLE, Qt::DecorationRole});
        return true;
    }
    const int state = read_check_state(value);
    if (!isDir(index)) {
        checks_.insert(key, state);
        announce(index, STATE_ROLES);
        emit checkStateChanged(key, state != 0);
        return true;
    }
    // A folder passes on a full state only: 0 stays 0, while 1 and 2 both become 2 for its pieces.
    const int spread = state == 0 ? 0 : 2;
    const QStringList pieces = pieces_of(key);
    // All pieces are stored before the first signal. A view that reads the folder again in
    // response then sees the final state and not a partial one.
    for (const QString& piece : pieces) checks_.insert(piece, spread);
    announce(index, STATE_ROLES);
    for (const QString& piece : pieces) {
        announce(this->index(piece), STATE_ROLES);
        emit checkStateChanged(piece, spread != 0);
    }
    return true;
}

// ---- RootedFileSystemProxyModel ----

RootedFileSystemProxyModel::RootedFileSystemProxyModel(CheckableFileSystemModel* files, QObject* parent)
    : QSortFilterProxyModel(parent), files_(files) {
    setSourceModel(files);
    // Keeps the order up to date as rows arrive, but only once sort() has chosen a column, which
    // setRootPath() does.
    setDynamicSortFilter(true);
    // filterAcceptsRow() refuses the ancestors of the root. Recursive filtering keeps them because
    // a descendant, the root, is accepted; without it the root could not be mapped.
    setRecursiveFilteringEnabled(true);
    sync_timer_.setSingleShot(true);
    sync_timer_.setInterval(ROOT_SYNC_MS);
    connect(&sync_timer_, &QTimer::timeout, this, &RootedFileSystemProxyModel::sync_root);
    connect(files, &QFileSystemModel::directoryLoaded, this, &RootedFileSystemProxyModel::restart_sync_for);
    connect(files, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int, int) {
        restart_sync_for(files_->filePath(parent));
    });
}

// Matters only while a root is set and not yet announced. For the root /a/b/c, news of /a/b starts
// the timer and news of /x does not. The system root needs its own test, since "/" plus a
// separator is no prefix of "/a". Each start() begins the wait again, so a burst of rows ends in
// one sync.
void RootedFileSystemProxyModel::restart_sync_for(const QString& path) {
    if (root_key_.isEmpty() || !announced_.isEmpty()) return;
    const QString key = path_key(path);
    if (key.isEmpty() || root_key_ == key || root_key_.startsWith(key + QDir::separator()) || key == QDir::rootPath())
        sync_timer_.start();
}

QModelIndex RootedFileSystemProxyModel::setRootPath(const QString& folder) {
    root_ = folder;
    // The key must be set before the source model is touched, because the filter and the signal
    // handlers read it.
    root_key_ = path_key(folder);
    announced_.clear();
    const QModelIndex source = files_->setRootPath(folder);
    invalidateFilter();
    sort(0, Qt::AscendingOrder);
    if (folder.isEmpty()) return {};
    const QModelIndex mapped = source.isValid() ? mapFromSource(source) : QModelIndex();
    if (mapped.isValid()) {
        // Marks the root as announced, which stops restart_sync_for() and makes a late timer tick
        // do nothing.
        announced_ = root_key_;
        emit rootIndexChanged(mapped);
        return mapped;
    }
    sync_timer_.start();
    return {};
}

void RootedFileSystemProxyModel::sync_root() {
    if (root_key_.isEmpty() || announced_ == root_key_) return;
    const QModelIndex source = files_->setRootPath(root_);
    const QModelIndex mapped = source.isValid() ? mapFromSource(source) : QModelIndex();
    if (!mapped.isValid()) {
        // The root's row is not there yet. The filter is run again and the single-shot timer
        // restarted, so the search goes on until the row appears or the root is changed.
        invalidateFilter();
        sync_timer_.start();
        return;
    }
    announced_ = root_key_;
    emit rootIndexChanged(mapped);
}

QString RootedFileSystemProxyModel::filePath(const QModelIndex& index) const {
    if (!index.isValid()) return {};
    return files_->filePath(mapToSource(index));
}

QModelIndex RootedFileSystemProxyModel::index_for_path(const QString& path) const {
    if (path.isEmpty()) return {};
    const QModelIndex source = files_->index(path);
    return source.isValid() ? mapFromSource(source) : QModelIndex();
}

bool RootedFileSystemProxyModel::is_checkable(const QModelIndex& index) const {
    return index.isValid() && files_->is_checkable(mapToSource(index));
}

void RootedFileSystemProxyModel::relist(const QStringList& folders) {
    if (root_key_.isEmpty()) return;
    // A folder stops being the model's root: its listing turns stale and is read at the next
    // fetch. Each folder below the root takes that turn, then the root itself.
    QStringList below;
    for (const QString& folder : folders) {
        const QString key = path_key(folder);
        // The separator keeps "/r/res2" from counting as below "/r/res". The root itself is
        // skipped here, since it is read again below in any case.
        if (key.startsWith(root_key_ + QDir::separator()) && QFileInfo(key).isDir() && !below.contains(key)) {
            files_->setRootPath(key);
            below << key;
        }
    }
    files_->setRootPath(QString());
    files_->setRootPath(root_);
    // Fetching waits until root_ is the model's root again, so the folders above have already
    // given up that place.
    for (const QString& key : below) {
        const QModelIndex node = files_->index(key);
        if (node.isValid() && files_->canFetchMore(node)) files_->fetchMore(node);
    }
    invalidateFilter();
}

bool RootedFileSystemProxyModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    if (root_key_.isEmpty()) return true;
    const QModelIndex source = files_->index(source_row, 0, source_parent);
    const QString key = path_key(files_->filePath(source));
    if (key == root_key_) return true;
    // Rows outside the root are refused here; its ancestors stay only through recursive filtering.
    if (!key.startsWith(root_key_ + QDir::separator())) return false;
    // The name tests apply to folders only, so a piece file whose name starts with an underscore
    // is accepted.
    if (files_->isDir(source)) {
        const QString name = files_->fileName(source);
        if (name.startsWith(QLatin1Char('_'))) return false;
        for (const auto reserved : core::RESERVED_RESULT_SUBDIRS)
            if (name == QString::fromLatin1(reserved.data(), qsizetype(reserved.size()))) return false;
    }
    return true;
}

bool RootedFileSystemProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto last = [this](const QModelIndex& index) {
        return files_->isDir(index) && files_->fileName(index).compare(TO_CHECK, Qt::CaseInsensitive) == 0;
    };
    const bool l = last(left), r = last(right);
    // When just one side is to-check, the left is smaller exactly if the right is that folder,
    // which puts to-check last in ascending order.
    if (l != r) return r;
    // Plain string order, upper case before lower case: "part_10" comes before "part_2". Files and
    // folders are mixed.
    return files_->fileName(left) < files_->fileName(right);
}

}  // namespace morcela::ui::sidebars
