#pragma once

// The results tree of the Explode mode: one results folder with its pieces, each with a check
// box (shown in the Explode view) and a ghost icon (drawn translucent); the source body's name
// above the tree; merge, separation and deletion of pieces with undo and redo (explode_merge.cpp),
// the context menu and the bulk visibility commands (explode_actions.cpp).

#include "surfacic/merge_history.hpp"
#include "ui/sidebars/base_file_tree.hpp"
#include "ui/sidebars/side_tree_api.hpp"

#include <QModelIndexList>
#include <QVariantMap>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

class QMenu;

namespace morcela::ui::sidebars {

class CheckableFileSystemModel;
class PrepareGhostToggleDelegate;
class RootedFileSystemProxyModel;

class ExplodeFilesSidebar : public BaseFileTreeSidebar, public ResultsTreeApi {
    Q_OBJECT

public:
    explicit ExplodeFilesSidebar(QWidget* parent = nullptr, const QString& project_dir = {});
    ~ExplodeFilesSidebar() override;

    Q_INVOKABLE void set_project_dir(const QString& folder) override;
    Q_INVOKABLE void set_split_source_path(const QString& path) override;
    Q_INVOKABLE void apply_root_from_paths(const QString& project_dir, const QString& source,
                                           const QString& results_dir = {}) override;
    QStringList selected_paths() const override { return BaseFileTreeSidebar::selected_paths(); }
    Q_INVOKABLE void set_root_path(const QString& folder);
    // Explicit states only, by path key (0, 1, 2; true for a ghost).
    Q_INVOKABLE QVariantMap iter_check_states() const;
    Q_INVOKABLE QVariantMap iter_ghost_states() const;
    // Every piece of the results folder with its explicit or default state, for a view that
    // shows all pieces at first (the pieces of to-check start hidden).
    Q_INVOKABLE QVariantMap check_states() const;
    Q_INVOKABLE QVariantMap ghost_states() const { return iter_ghost_states(); }

    QString split_source_name() const { return source_name_; }
    RootedFileSystemProxyModel* proxy() const { return proxy_; }
    CheckableFileSystemModel* files_model() const { return files_; }
    const surfacic::MergeHistory& merge_history() const { return history_; }

    // ---- Merge and separate (explode_merge.cpp) ----
    void _merge_paths(const QStringList& paths);
    void _separate_bodies(const QStringList& paths);

    // ---- Commands (explode_actions.cpp) ----
    QMenu* _build_context_menu(const QStringList& paths);
    void _invert_folder_check_states(const QStringList& paths);
    void _invert_ghost_state_for_paths(const QStringList& paths);
    void _check_all();
    void _check_all_except_selection();
    void _uncheck_all_except_selection();
    void _ghost_all();
    void _set_all_opaque();
    bool _confirm_delete_paths(const QString& title, const QString& message, const QStringList& items);
    void _delete_paths(const QStringList& paths);
    // Entries of the walk over the tree: checkable rows outside to-check, in the tree's order.
    QModelIndexList walk_entries() const;
    void _set_check_state_for_indexes(const QModelIndexList& rows, int state);
    void _set_ghost_state_for_indexes(const QModelIndexList& rows, bool ghosted);

public slots:
    void set_selected_paths(const QStringList& paths) override;
    void show_context_menu_for_paths(const QPoint& global_pos, const QStringList& paths);
    void delete_paths(const QStringList& paths);
    void undo_merge();
    void redo_merge();

signals:
    void visibility_toggled(const QString& path, bool visible);
    void ghost_mode_changed(const QString& path, bool ghosted);
    void paths_deleted(const QStringList& paths);
    void paths_merged(const QString& path);
    void merge_starting();

protected:
    QAbstractItemModel* _create_model() override;
    std::optional<QModelIndex> _model_set_root(const QString& folder) override;
    QModelIndex _model_index(const QString& path) const override;
    std::optional<QString> _model_file_path(const QModelIndex& index) const override;
    void _on_selection_changed() override;
    void _after_drop_move(const std::vector<std::pair<QString, QString>>& pairs) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_source_label(const QString& name);
    void on_proxy_data_changed(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles);
    void _show_context_menu(const QPoint& global_pos, const QStringList& paths);
    QModelIndexList selected_rows() const;
    bool ask(const QString& title, const QString& message, const QStringList& lines);
    // Records a finished operation and tells the view; also the end of undo and redo.
    void announce_change(const surfacic::PieceChange& change);
    void _record_history(surfacic::MergeEntry entry);

    CheckableFileSystemModel* files_ = nullptr;
    RootedFileSystemProxyModel* proxy_ = nullptr;
    PrepareGhostToggleDelegate* delegate_ = nullptr;
    QLabel* source_label_ = nullptr;
    QString project_dir_;
    QString source_path_;
    QString source_name_;
    bool bulk_ = false;
    bool mute_selection_ = false;
    surfacic::MergeHistory history_;
};

// The source body of a Workzone: the model named by its first project file, else its first
// piece-extension file that is not a split piece; empty for none.
QString infer_split_source_name(const QString& workzone);

}  // namespace morcela::ui::sidebars
