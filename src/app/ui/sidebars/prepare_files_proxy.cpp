// The Workzone tree's filter of technical entries and the fixed order of the Workzone root.
#include "ui/sidebars/prepare_files_model.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"
#include "ui/sidebars/base_file_tree.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <array>

namespace morcela::ui::sidebars {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.prepare_files"); }

// Hidden below the root even when hidden entries are shown. The files in TECH_FILES are hidden
// outside the root as well; both comparisons are case-sensitive.
const QStringList ALWAYS_HIDDEN_TECH_DIRS{
    "_undo", "_debug", "_paint", "_source_3mf", "_tenon_debug", "_tenon_manifests", "_surfacic_contours"};
const QStringList TECH_FILES{"tenons.json", "default_tenon.stl", "default_tenons.stl"};

QStringList reserved_result_subdirs() {
    QStringList names;
    for (std::string_view name : core::RESERVED_RESULT_SUBDIRS)
        names << QString::fromUtf8(name.data(), qsizetype(name.size()));
    return names;
}

bool starts_with_any(const QString& text, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes)
        if (text.startsWith(QLatin1String(prefix))) return true;
    return false;
}

}  // namespace

HiddenFilesProxyModel::HiddenFilesProxyModel(PrepareFileSystemModel* workzone, QObject* parent)
    : QSortFilterProxyModel(parent), workzone_(workzone) {
    // The base class connects to the source here, before the connections below, so its filter sees
    // an inserted row while twin_cache_ may still be old. forget_twin_of() makes up for that with
    // a later refilter.
    setSourceModel(workzone);
    setDynamicSortFilter(true);
    setFilterCaseSensitivity(Qt::CaseInsensitive);
    // A coloured twin that comes or goes changes what its STL shows.
    connect(workzone, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) { forget_twin_of(parent, first, last); });
    connect(workzone, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& parent, int first, int last) { forget_twin_of(parent, first, last); });
}

// Removal is watched through rowsAboutToBeRemoved because the names must be read while the rows
// still exist. One .ply in the range is enough to drop the whole cache, so the loop stops there.
void HiddenFilesProxyModel::forget_twin_of(const QModelIndex& parent, int first, int last) {
    for (int row = first; row <= last; ++row) {
        if (!workzone_->fileName(workzone_->index(row, 0, parent)).endsWith(QLatin1String(".ply"), Qt::CaseInsensitive))
            continue;
        twin_cache_.clear();
        schedule_refilter();
        return;
    }
}

// Waits for the event loop, so the source has finished its insertion or removal before rows are
// filtered again. If 50 signals arrive before the timer fires, the flag blocks 49 of them and one
// refilter runs.
void HiddenFilesProxyModel::schedule_refilter() {
    if (refilter_pending_) return;
    refilter_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        refilter_pending_ = false;
        invalidateRowsFilter();
    });
}

void HiddenFilesProxyModel::set_show_hidden(bool show) {
    if (show == show_hidden_) return;
    show_hidden_ = show;
    invalidateRowsFilter();
}

// The order matters: root_key_ is set before the source model starts loading, because the filter
// uses it for rows that arrive meanwhile. The project context is read before invalidate(), as the
// sort categories depend on it, and the source index is mapped last, against the rebuilt rows.
QModelIndex HiddenFilesProxyModel::setRootPath(const QString& folder) {
    twin_cache_.clear();
    root_key_ = path_key(folder);
    const QModelIndex source = workzone_->setRootPath(folder);
    read_project_context();
    invalidate();
    return folder.isEmpty() ? QModelIndex() : mapFromSource(source);
}

// Clears the old context first, so an early return leaves no values from another project.
// QDir::Time sorts newest first, which makes first() the latest .mcl.
void HiddenFilesProxyModel::read_project_context() {
    project_key_.clear();
    model_key_.clear();
    model_stem_.clear();
    if (root_key_.isEmpty()) return;
    const QDir root(root_key_);
    const QFileInfoList projects = root.entryInfoList({QStringLiteral("*.mcl")}, QDir::Files, QDir::Time);
    if (projects.isEmpty()) return;
    project_key_ = path_key(projects.first().absoluteFilePath());
    QFile file(projects.first().absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly)) return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) return;
    const QString model = document.object().value(QStringLiteral("stl_path")).toString();
    if (model.isEmpty()) return;
    // A relative stl_path is resolved against the root and an absolute one is kept.
    // canonicalFilePath() is empty for a file that does not exist, hence the fallback.
    const QFileInfo info(root, model);
    const QString canonical = info.canonicalFilePath();
    model_key_ = path_key(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
    model_stem_ = QFileInfo(model_key_).completeBaseName();
    logger().debug("project model file: ", model_key_.toStdString());
}

QModelIndex HiddenFilesProxyModel::index_for_path(const QString& path, int column) const {
    if (path.isEmpty()) return {};
    return mapFromSource(workzone_->index(path, column));
}

QString HiddenFilesProxyModel::filePath(const QModelIndex& index) const {
    return workzone_->filePath(mapToSource(index));
}
QString HiddenFilesProxyModel::fileName(const QModelIndex& index) const {
    return workzone_->fileName(mapToSource(index));
}
bool HiddenFilesProxyModel::isDir(const QModelIndex& index) const { return workzone_->isDir(mapToSource(index)); }
bool HiddenFilesProxyModel::is_checkable(const QModelIndex& index) const {
    // Moves to column 0 because the source model refuses other columns, so a row answers alike
    // from any of its cells.
    return workzone_->is_checkable(mapToSource(index.sibling(index.row(), 0)));
}

// Expects a path with a four-character extension, as filterAcceptsRow() ensures: part.stl is cut
// to part and looked up as part.ply. The answer is cached to spare a disk access each time the row
// is filtered.
bool HiddenFilesProxyModel::has_ply_twin(const QString& stl_path) const {
    const QString key = path_key(stl_path);
    if (const auto found = twin_cache_.constFind(key); found != twin_cache_.cend()) return *found;
    const bool twin = QFileInfo::exists(stl_path.left(stl_path.size() - 4) + QStringLiteral(".ply"));
    twin_cache_.insert(key, twin);
    return twin;
}

bool HiddenFilesProxyModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    const QModelIndex source = workzone_->index(source_row, 0, source_parent);
    const QString name = workzone_->fileName(source);
    const bool folder = workzone_->isDir(source);
    if (!folder && TECH_FILES.contains(name)) return false;
    const QString path = workzone_->filePath(source);
    const QString key = path_key(path);
    // True only below the root, not for the root or its parents. Those must escape the name rules,
    // since hiding one would cut the root off from the tree.
    const bool inside = !root_key_.isEmpty() && key.startsWith(root_key_ + QDir::separator());
    if (folder && inside) {
        if (ALWAYS_HIDDEN_TECH_DIRS.contains(name) || name.endsWith(QLatin1String("_paint_cache")) ||
            name.startsWith(QLatin1String("_paint_")))
            return false;
        static const QStringList reserved = reserved_result_subdirs();
        if (!show_hidden_ &&
            (name.startsWith(QLatin1Char('_')) || reserved.contains(name) || name == QLatin1String("export_3mf")))
            return false;
    }
    if (!folder && inside && !show_hidden_ && name.startsWith(QLatin1Char('_'))) return false;
    if (!folder && name.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive) && has_ply_twin(path)) return false;
    return true;
}

// Smaller numbers sort first. Without a model named by the project, the current body takes its
// place; 5 is the rank of entries that no rule claims.
int HiddenFilesProxyModel::category(const QModelIndex& source) const {
    const QString name = workzone_->fileName(source);
    const QString lower = name.toLower();
    const bool folder = workzone_->isDir(source);
    if (lower.endsWith(QLatin1String(".mcl"))) return 0;
    const QString model = model_key_.isEmpty() ? workzone_->highlight_path() : model_key_;
    if (!model.isEmpty() && path_key(workzone_->filePath(source)) == model) {
        static const QRegularExpression numbered(QStringLiteral("_\\d{3,}(\\.[^.]+)?$"));
        // part_001.stl gives 3 and part_01.stl gives 1, as the suffix needs at least three digits.
        return numbered.match(QFileInfo(name).completeBaseName()).hasMatch() ? 3 : 1;
    }
    int found = 5;
    if (folder && lower.startsWith(QLatin1String("extract_")))
        found = 35;
    else if (folder && (lower == QLatin1String("cut_planes") || lower.startsWith(QLatin1String("cut_"))))
        found = 6;
    else if (folder &&
             (lower == QLatin1String("results") || starts_with_any(lower, {"results_", "splits_", "colors_"})))
        found = 7;
    else if (!folder && (starts_with_any(lower, {"external_shell", "internal_shell", "old_"}) ||
                         lower.endsWith(QLatin1String(".3mf"))))
        found = 8;
    else if (folder && starts_with_any(lower, {"_backup", "backup_"}))
        found = 60;
    if (model_stem_.isEmpty()) return found;
    // Derivatives of the project's model: <stem>+..., <stem>-..., <stem>_...
    const QString stem = QFileInfo(name).completeBaseName();
    // With the stem part, part+sca.stl gives 2 and part-left.stl gives 3, while partial.stl keeps
    // 5 because its rest starts with i. The size test ensures that rest.front() has a character to
    // read.
    if (stem.size() <= model_stem_.size() || !stem.startsWith(model_stem_)) return found;
    const QString rest = stem.mid(model_stem_.size());
    if (!QStringLiteral("+-_").contains(rest.front())) return found;
    const QString rest_lower = rest.toLower();
    if (rest_lower.startsWith(QLatin1String("+sca")) || rest_lower.startsWith(QLatin1String("+she"))) return 2;
    // A more specific category found above is kept: with the stem old, old_part.stl stays at 8.
    return found == 5 ? 3 : found;
}

// Uses column 0 whichever column is sorted, so the order is the same for each. For direct children
// of the root the category decides, then the name in lower case; names that differ only in case go
// on to the date.
bool HiddenFilesProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QModelIndex a = left.sibling(left.row(), 0);
    const QModelIndex b = right.sibling(right.row(), 0);
    const QModelIndex parent = a.parent();
    if (!root_key_.isEmpty() && parent == b.parent() && parent.isValid() &&
        path_key(workzone_->filePath(parent)) == root_key_) {
        const int ca = category(a);
        const int cb = category(b);
        if (ca != cb) return ca < cb;
        const QString na = workzone_->fileName(a).toLower();
        const QString nb = workzone_->fileName(b).toLower();
        if (na != nb) return na < nb;
    }
    // Elsewhere the modification date, oldest first.
    const QDateTime ta = workzone_->lastModified(a);
    const QDateTime tb = workzone_->lastModified(b);
    if (ta != tb) return ta < tb;
    return workzone_->fileName(a).toLower() < workzone_->fileName(b).toLower();
}

}  // namespace morcela::ui::sidebars
