#pragma once

// The Workzone tree's model: a file-system model of the Workzone that carries per mesh file a
// check state (shown in the 3D view) and a ghost state (shown transparent), draws the current
// body bold on green and tints results folders; and the sort-and-filter proxy over it that
// hides technical entries and puts the Workzone root in a fixed order.

#include <QFileSystemModel>
#include <QFont>
#include <QHash>
#include <QIcon>
#include <QMap>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>

#include <optional>

namespace morcela::ui::sidebars {

// Item role of the ghost state (shared with the results tree).
inline constexpr int GHOST_STATE_ROLE = Qt::UserRole + 1;

// Icons of the row states, made once per process.
struct StateIcons {
    QIcon opaque;                // checked, not ghosted
    QIcon transparent;           // checked, ghosted
    std::optional<QIcon> empty;  // unchecked; none when its image is missing
};
const StateIcons& state_icons();

class PrepareFileSystemModel : public QFileSystemModel {
    Q_OBJECT

public:
    explicit PrepareFileSystemModel(QObject* parent = nullptr);

    // The current body (any path form; empty for none).
    void set_highlight_path(const QString& path);
    QString highlight_path() const { return highlight_; }

    void set_check_state_for_path(const QString& path, bool checked);
    void clear_check_state(const QString& path);
    void clear_check_states_under(const QString& folder);
    void clear_ghost_state(const QString& path);
    void clear_ghost_states_under(const QString& folder);
    // The stored state; without one, checked for the current body, else unchecked.
    Qt::CheckState check_state_for_path(const QString& path) const;
    // The current body (checked unless stored otherwise), then every stored state.
    QMap<QString, Qt::CheckState> checked_files() const;
    bool ghost_state_for_path(const QString& path) const;
    QSet<QString> ghosted_files() const { return ghosts_; }
    // Empties the stores and the pieces cache, without telling the view.
    void clear_cached_states();
    // Only the current body stays checked.
    void enforce_highlight_checked_only();
    void set_highlight_check_state(bool checked);

    // Rows with a check box: piece files, results folders, and folders of a results folder
    // that hold pieces.
    bool is_checkable(const QModelIndex& index) const;
    // Normalised paths of the split-result pieces below a folder, cached until a folder loads or rows come or go.
    QStringList pieces_of(const QString& folder) const;

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void folderCheckPropagated(const QStringList& pieces, bool checked);
    void folderGhostPropagated(const QStringList& pieces, bool ghosted);

private:
    Qt::CheckState row_check_state(const QModelIndex& index) const;
    bool row_ghost_state(const QModelIndex& index) const;
    Qt::CheckState folder_check_state(const QString& key) const;
    bool folder_ghost_state(const QString& key) const;
    void refresh_row(const QString& key);
    void announce(const QModelIndex& index, const QList<int>& roles);

    QString highlight_;
    mutable std::optional<QFont> bold_;
    QHash<QString, Qt::CheckState> checks_;
    QSet<QString> ghosts_;
    mutable QHash<QString, QStringList> pieces_cache_;
};

class HiddenFilesProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit HiddenFilesProxyModel(PrepareFileSystemModel* workzone, QObject* parent = nullptr);

    PrepareFileSystemModel* workzone_model() const { return workzone_; }

    void set_show_hidden(bool show);
    bool is_show_hidden() const { return show_hidden_; }

    // Sets the Workzone model's root, reads the project context, returns the root's index here.
    QModelIndex setRootPath(const QString& folder);
    QModelIndex index_for_path(const QString& path, int column = 0) const;
    QString filePath(const QModelIndex& index) const;
    QString fileName(const QModelIndex& index) const;
    bool isDir(const QModelIndex& index) const;
    bool is_checkable(const QModelIndex& index) const;

    // The project's model file named by the newest .mcl of the root (normalised), if any.
    QString project_model_path() const { return model_key_; }

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    void read_project_context();
    bool has_ply_twin(const QString& stl_path) const;
    int category(const QModelIndex& source) const;
    void forget_twin_of(const QModelIndex& parent, int first, int last);
    void schedule_refilter();

    PrepareFileSystemModel* workzone_;
    QString root_key_;
    QString project_key_;
    QString model_key_;
    QString model_stem_;
    mutable QHash<QString, bool> twin_cache_;
    bool show_hidden_ = false;
    bool refilter_pending_ = false;
};

}  // namespace morcela::ui::sidebars
