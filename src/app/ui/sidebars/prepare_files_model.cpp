/*
 * Keeps check and ghost states for mesh files in two stores keyed by normalised path, and answers
 * the tree's roles from them. Path-based setters turn a path into a key, change a store, then call
 * refresh_row so that attached views ask data() again. The current body has a special default:
 * with no stored entry it counts as checked, while other files count as unchecked. Folders store
 * nothing of their own; their state is summed from the pieces below them, and setData on a folder
 * writes to those pieces. The piece lists come from disk and are cached until the tree's contents
 * change.
 */
#include "ui/sidebars/prepare_files_model.hpp"

#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "ui/sidebars/base_file_tree.hpp"
#include "ui/sidebars/result_colors.hpp"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

#include <filesystem>

namespace morcela::ui::sidebars {

namespace fs = std::filesystem;

namespace {

const QString SEP = QDir::separator();

QString resource(std::initializer_list<std::string> parts) {
    return QString::fromStdString(core::resource_path(parts).string());
}

QIcon icon_if_readable(const QString& file) {
    if (!QFileInfo::exists(file)) return {};
    QPixmap pixmap(file);
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

// An 18-pixel "G", crossed out in red for the ghosted state.
std::pair<QIcon, QIcon> drawn_ghost_pair() {
    QIcon plain = icon_if_readable(resource({"resources", "icons", "presplit", "ghost.png"}));
    QPixmap base(18, 18);
    if (plain.isNull()) {
        base.fill(Qt::transparent);
        QPainter painter(&base);
        QFont font = painter.font();
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(30, 30, 30));
        painter.drawText(base.rect(), Qt::AlignCenter, QStringLiteral("G"));
        plain = QIcon(base);
    } else {
        base = plain.pixmap(18, 18);
    }
    QPixmap crossed = base;
    QPainter painter(&crossed);
    painter.setPen(QPen(QColor(200, 40, 40), 2));
    // An 18 by 18 pixmap gives a 12 by 12 inset with corners (3, 3) and (14, 14), since QRect's
    // bottomRight() is left + width - 1.
    const QRect inset = crossed.rect().adjusted(3, 3, -3, -3);
    painter.drawLine(inset.topLeft(), inset.bottomRight());
    return {plain, QIcon(crossed)};
}

// The folder counts as under itself. The separator is added before the prefix test so that a
// folder named parts does not match a sibling named parts_2; a folder that already ends in one
// gets no second.
bool is_under(const QString& key, const QString& folder) {
    return key == folder || key.startsWith(folder.endsWith(SEP) ? folder : folder + SEP);
}

// Accepts the numbers 0 to 2 of Qt::CheckState; a value that is not a number, or one such as 3,
// becomes Unchecked instead of an invalid enum value.
Qt::CheckState read_check_state(const QVariant& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < 0 || number > 2) return Qt::Unchecked;
    return static_cast<Qt::CheckState>(number);
}

bool names_result_kind(const QString& name) { return core::result_dir_kind(fs::path(name.toStdString())).has_value(); }

const QList<int> ROW_ROLES{Qt::FontRole, Qt::CheckStateRole, GHOST_STATE_ROLE, Qt::DecorationRole};

}  // namespace

// Built on the first call, so a QGuiApplication must exist by then, as QPixmap needs one.
const StateIcons& state_icons() {
    static const StateIcons icons = [] {
        StateIcons made;
        made.opaque = icon_if_readable(resource({"resources", "icons", "prepare", "Opaque.png"}));
        made.transparent = icon_if_readable(resource({"resources", "icons", "prepare", "Transparent.png"}));
        // Both icons are replaced when either is missing, so the two states keep a matching style.
        if (made.opaque.isNull() || made.transparent.isNull())
            std::tie(made.opaque, made.transparent) = drawn_ghost_pair();
        const QIcon empty = icon_if_readable(resource({"resources", "icons", "prepare", "Empty.png"}));
        if (!empty.isNull()) made.empty = empty;
        return made;
    }();
    return icons;
}

// ---- Workzone model ----

PrepareFileSystemModel::PrepareFileSystemModel(QObject* parent) : QFileSystemModel(parent) {
    setReadOnly(true);
    setResolveSymlinks(true);
    // Files that fail the name filters are left out instead of shown greyed. Folders pass
    // regardless, because AllDirs is set below.
    setNameFilterDisables(false);
    QStringList filters{QStringLiteral("*.mcl")};
    for (std::string_view glob : core::piece_globs()) filters << QString::fromUtf8(glob.data(), qsizetype(glob.size()));
    filters << QStringLiteral("*.obj") << QStringLiteral("*.cfg") << QStringLiteral("*.json") << QStringLiteral("*.ini")
            << QStringLiteral("*.txt") << QStringLiteral("*.zip");
    setNameFilters(filters);
    setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    // Connected before a view can attach, so these slots run ahead of the view's own and the view
    // then sees fresh piece lists.
    connect(this, &QFileSystemModel::directoryLoaded, this, [this](const QString&) { pieces_cache_.clear(); });
    // Pieces written or removed later (a Split, a cut, another program) change the folder sums.
    connect(this, &QAbstractItemModel::rowsInserted, this, [this] { pieces_cache_.clear(); });
    connect(this, &QAbstractItemModel::rowsRemoved, this, [this] { pieces_cache_.clear(); });
}

void PrepareFileSystemModel::announce(const QModelIndex& index, const QList<int>& roles) {
    if (index.isValid()) emit dataChanged(index, index, roles);
}

void PrepareFileSystemModel::refresh_row(const QString& key) {
    if (key.isEmpty()) return;
    const QModelIndex row = index(key);
    if (!row.isValid() || path_key(filePath(row)) != key) return;
    announce(row, ROW_ROLES);
}

// Drops the new body's stored state, so it starts out checked even if it was unchecked earlier.
// Naming the same body again returns early and keeps an Unchecked state set since. Both rows are
// refreshed after highlight_ changes, because data() compares against it.
void PrepareFileSystemModel::set_highlight_path(const QString& path) {
    const QString key = path_key(path);
    if (key == highlight_) return;
    if (!key.isEmpty()) checks_.remove(key);
    const QString previous = highlight_;
    highlight_ = key;
    refresh_row(previous);
    refresh_row(key);
}

// Unchecked is stored as an entry and not expressed by removing one, since a missing entry means
// checked for the current body. The early return looks at stored entries only, so a first
// Unchecked is recorded even on a row that already looks unchecked.
void PrepareFileSystemModel::set_check_state_for_path(const QString& path, bool checked) {
    const QString key = path_key(path);
    if (key.isEmpty()) return;
    const Qt::CheckState state = checked ? Qt::Checked : Qt::Unchecked;
    if (const auto found = checks_.constFind(key); found != checks_.cend() && *found == state) return;
    checks_.insert(key, state);
    refresh_row(key);
}

void PrepareFileSystemModel::clear_check_state(const QString& path) {
    const QString key = path_key(path);
    if (!key.isEmpty() && checks_.remove(key)) refresh_row(key);
}

void PrepareFileSystemModel::clear_check_states_under(const QString& folder) {
    const QString key = path_key(folder);
    if (key.isEmpty()) return;
    // keys() returns a separate list, so removing entries inside the loop does not disturb the
    // iteration.
    for (const QString& stored : checks_.keys())
        if (is_under(stored, key)) {
            checks_.remove(stored);
            refresh_row(stored);
        }
}

void PrepareFileSystemModel::clear_ghost_state(const QString& path) {
    const QString key = path_key(path);
    if (!key.isEmpty() && ghosts_.remove(key)) refresh_row(key);
}

void PrepareFileSystemModel::clear_ghost_states_under(const QString& folder) {
    const QString key = path_key(folder);
    if (key.isEmpty()) return;
    for (const QString& stored : ghosts_.values())
        if (is_under(stored, key)) {
            ghosts_.remove(stored);
            refresh_row(stored);
        }
}

Qt::CheckState PrepareFileSystemModel::check_state_for_path(const QString& path) const {
    const QString key = path_key(path);
    if (const auto found = checks_.constFind(key); found != checks_.cend()) return *found;
    // Without the empty test, an empty key would equal an empty highlight_ and report Checked when
    // there is no current body.
    return !key.isEmpty() && key == highlight_ ? Qt::Checked : Qt::Unchecked;
}

// Unchecked entries are included too, so callers must look at the value and not just the key.
QMap<QString, Qt::CheckState> PrepareFileSystemModel::checked_files() const {
    QMap<QString, Qt::CheckState> files;
    if (!highlight_.isEmpty()) files.insert(highlight_, checks_.value(highlight_, Qt::Checked));
    for (auto it = checks_.cbegin(); it != checks_.cend(); ++it) files.insert(it.key(), it.value());
    return files;
}

bool PrepareFileSystemModel::ghost_state_for_path(const QString& path) const {
    return ghosts_.contains(path_key(path));
}

void PrepareFileSystemModel::clear_cached_states() {
    checks_.clear();
    ghosts_.clear();
    pieces_cache_.clear();
}

// Emptying the store also drops an Unchecked entry of the current body, which brings it back to
// checked. The keys are saved first so that the rows can be refreshed after the clearing, when
// data() gives the new answers.
void PrepareFileSystemModel::enforce_highlight_checked_only() {
    const QStringList stored = checks_.keys();
    checks_.clear();
    for (const QString& key : stored) refresh_row(key);
    if (!stored.contains(highlight_)) refresh_row(highlight_);
}

// Checked is expressed by having no entry and unchecked by a stored one, so passing false and then
// true leaves no entry for the current body.
void PrepareFileSystemModel::set_highlight_check_state(bool checked) {
    if (highlight_.isEmpty()) return;
    if (checked) {
        if (checks_.remove(highlight_)) refresh_row(highlight_);
        return;
    }
    if (const auto found = checks_.constFind(highlight_); found != checks_.cend() && *found == Qt::Unchecked) return;
    checks_.insert(highlight_, Qt::Unchecked);
    refresh_row(highlight_);
}

// Reached from data() through the folder states, so the cache spares a disk listing per repaint;
// an empty result is cached as well. The paths are normalised to match the keys of checks_ and
// ghosts_.
QStringList PrepareFileSystemModel::pieces_of(const QString& folder) const {
    const QString key = path_key(folder);
    if (const auto found = pieces_cache_.constFind(key); found != pieces_cache_.cend()) return *found;
    QStringList pieces;
    for (const fs::path& piece : core::list_split_result_files(fs::path(key.toStdString())))
        pieces << path_key(QString::fromStdString(piece.string()));
    pieces_cache_.insert(key, pieces);
    return pieces;
}

// Goes from cheap to costly: files and results folders are judged by name alone, and pieces are
// listed only for a folder whose parent has a results name. Columns other than 0 are refused so
// that a row has one box.
bool PrepareFileSystemModel::is_checkable(const QModelIndex& index) const {
    if (!index.isValid() || index.column() != 0) return false;
    const QString name = fileName(index);
    if (!isDir(index)) return core::is_piece_file(fs::path(name.toStdString()));
    if (names_result_kind(name)) return true;
    const QModelIndex parent = index.parent();
    return parent.isValid() && names_result_kind(fileName(parent)) && !pieces_of(filePath(index)).isEmpty();
}

// Of three pieces, none checked gives Unchecked, two give PartiallyChecked and three give Checked.
Qt::CheckState PrepareFileSystemModel::folder_check_state(const QString& key) const {
    const QStringList pieces = pieces_of(key);
    if (pieces.isEmpty()) return Qt::Unchecked;
    qsizetype checked = 0;
    for (const QString& piece : pieces)
        if (checks_.value(piece, Qt::Unchecked) == Qt::Checked) ++checked;
    if (checked == 0) return Qt::Unchecked;
    return checked == pieces.size() ? Qt::Checked : Qt::PartiallyChecked;
}

bool PrepareFileSystemModel::folder_ghost_state(const QString& key) const {
    const QStringList pieces = pieces_of(key);
    // Without this test the loop would find no counterexample and call an empty folder ghosted.
    if (pieces.isEmpty()) return false;
    for (const QString& piece : pieces)
        if (!ghosts_.contains(piece)) return false;
    return true;
}

Qt::CheckState PrepareFileSystemModel::row_check_state(const QModelIndex& index) const {
    const QString key = path_key(filePath(index));
    if (isDir(index)) return folder_check_state(key);
    if (const auto found = checks_.constFind(key); found != checks_.cend()) return *found;
    return key == highlight_ ? Qt::Checked : Qt::Unchecked;
}

bool PrepareFileSystemModel::row_ghost_state(const QModelIndex& index) const {
    const QString key = path_key(filePath(index));
    return isDir(index) ? folder_ghost_state(key) : ghosts_.contains(key);
}

Qt::ItemFlags PrepareFileSystemModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags base = QFileSystemModel::flags(index);
    if (is_checkable(index)) base |= Qt::ItemIsUserCheckable;
    return base;
}

QVariant PrepareFileSystemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return QFileSystemModel::data(index, role);
    switch (role) {
        case Qt::ToolTipRole:
            return QDir::toNativeSeparators(filePath(index));
        case Qt::FontRole:
            if (!highlight_.isEmpty() && !isDir(index) && path_key(filePath(index)) == highlight_) {
                if (!bold_) {
                    bold_ = QFont();
                    bold_->setBold(true);
                }
                return *bold_;
            }
            break;
        case Qt::CheckStateRole:
            if (is_checkable(index)) return row_check_state(index);
            // An invalid QVariant means no check box, whereas Unchecked would draw an empty one.
            return {};
        case GHOST_STATE_ROLE:
            if (is_checkable(index)) return row_ghost_state(index);
            return {};
        case Qt::DecorationRole:
            if (is_checkable(index)) {
                const StateIcons& icons = state_icons();
                // A partly checked folder is not Checked, so it gets the empty icon too, or none
                // when that image is missing.
                if (row_check_state(index) != Qt::Checked) return icons.empty ? QVariant(*icons.empty) : QVariant();
                return row_ghost_state(index) ? icons.transparent : icons.opaque;
            }
            break;
        case Qt::BackgroundRole: {
            const QString path = filePath(index);
            if (path.isEmpty()) break;
            // Tested first so that the current body's colour wins over a tint from
            // brush_for_path().
            if (!highlight_.isEmpty() && path_key(path) == highlight_) return current_body_brush();
            if (const auto brush = brush_for_path(path)) return *brush;
            break;
        }
        default:
            break;
    }
    return QFileSystemModel::data(index, role);
}

// Handles the two state roles of checkable rows and leaves the rest to the base class. The stores
// are written before dataChanged goes out, because views read the new state back through data().
// Returns true even when the state was already the one asked for.
bool PrepareFileSystemModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if ((role != Qt::CheckStateRole && role != GHOST_STATE_ROLE) || !is_checkable(index))
        return QFileSystemModel::setData(index, value, role);
    const QString key = path_key(filePath(index));
    if (key.isEmpty()) return false;
    const bool folder = isDir(index);
    if (role == Qt::CheckStateRole) {
        const Qt::CheckState state = read_check_state(value);
        if (!folder) {
            checks_.insert(key, state);
            announce(index, {Qt::CheckStateRole, Qt::DecorationRole});
        } else {
            // A folder passes on only full states: PartiallyChecked unchecks its pieces.
            const bool checked = state == Qt::Checked;
            const QStringList pieces = pieces_of(key);
            for (const QString& piece : pieces) checks_.insert(piece, checked ? Qt::Checked : Qt::Unchecked);
            announce(index, {Qt::CheckStateRole, Qt::DecorationRole});
            for (const QString& piece : pieces) announce(this->index(piece), {Qt::DecorationRole});
            emit folderCheckPropagated(pieces, checked);
        }
    } else {
        const bool ghosted = value.toBool();
        if (!folder) {
            if (ghosted)
                ghosts_.insert(key);
            else
                ghosts_.remove(key);
            announce(index, {GHOST_STATE_ROLE, Qt::DecorationRole});
        } else {
            const QStringList pieces = pieces_of(key);
            for (const QString& piece : pieces) {
                if (ghosted)
                    ghosts_.insert(piece);
                else
                    ghosts_.remove(piece);
            }
            announce(index, {GHOST_STATE_ROLE, Qt::DecorationRole});
            for (const QString& piece : pieces) announce(this->index(piece), {Qt::DecorationRole});
            emit folderGhostPropagated(pieces, ghosted);
        }
    }
    // The folders above show the pieces' sum.
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        if (is_checkable(up)) announce(up, {Qt::DecorationRole});
    return true;
}

}  // namespace morcela::ui::sidebars
