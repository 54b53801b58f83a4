#pragma once

// The results tree's models: a file-system model of one results folder whose pieces carry a
// check state (shown in the Explode view; pieces of to-check start hidden) and a ghost state
// (drawn translucent), and the sorted proxy that shows only the results folder.

#include <QFileSystemModel>
#include <QHash>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace morcela::ui::sidebars {

// True when a component of the path, the last one included, is named to-check.
bool lies_in_to_check(const QString& path);

class CheckableFileSystemModel : public QFileSystemModel {
    Q_OBJECT

public:
    explicit CheckableFileSystemModel(QObject* parent = nullptr);

    // Rows with a check box: piece files, and folders of (or named as) a results folder that
    // hold pieces.
    bool is_checkable(const QModelIndex& index) const;
    // Path keys of the pieces below a folder (the piece listing), cached until a folder loads
    // or rows come or go.
    QStringList pieces_of(const QString& folder) const;

    // The explicit or default state of a piece (unchecked inside to-check, else checked).
    Qt::CheckState file_check_state(const QString& key) const;
    QHash<QString, int> checked_files() const { return checks_; }
    QSet<QString> ghosted_files() const { return ghosts_; }
    void clear_check_state(const QString& path);
    void clear_ghost_state(const QString& path);
    // Stores a state directly (for paths the model has no row for yet).
    void store_check_state(const QString& path, int state) { checks_.insert(path_key_of(path), state); }
    void store_ghost_state(const QString& path) { ghosts_.insert(path_key_of(path)); }

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void checkStateChanged(const QString& path, bool checked);

private:
    static QString path_key_of(const QString& path);
    Qt::CheckState folder_check_state(const QString& key) const;
    void forget_missing();
    void announce(const QModelIndex& index, const QList<int>& roles);

    QHash<QString, int> checks_;
    QSet<QString> ghosts_;
    mutable QHash<QString, QStringList> pieces_cache_;
};

class RootedFileSystemProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit RootedFileSystemProxyModel(CheckableFileSystemModel* files, QObject* parent = nullptr);

    CheckableFileSystemModel* files() const { return files_; }
    // Shows folder and what lies below it; the root's row here, invalid until it is listed
    // (then it is announced by rootIndexChanged, tried again every 200 ms).
    QModelIndex setRootPath(const QString& folder);
    QString filePath(const QModelIndex& index) const;
    QModelIndex index_for_path(const QString& path) const;
    bool is_checkable(const QModelIndex& index) const;
    // Reads the root and the given folders below it again: what the program itself changed
    // shows even when the file watcher tells nothing (none left, or a file system without).
    void relist(const QStringList& folders);

signals:
    void rootIndexChanged(const QModelIndex& index);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    void sync_root();
    void restart_sync_for(const QString& path);

    CheckableFileSystemModel* files_;
    QString root_;
    QString root_key_;
    QString announced_;
    QTimer sync_timer_;
};

}  // namespace morcela::ui::sidebars
