#pragma once

// The Workzone tree of the Prepare and PreSplit modes: the whole Workzone folder, each mesh
// file with its check state (shown in the 3D view) and ghost state (transparent), the current
// body bold on green, results folders tinted; its context menu restores backups, activates,
// renames and deletes (the actions live in prepare_actions.cpp and prepare_restore.cpp).

#include "ui/sidebars/base_file_tree.hpp"
#include "ui/sidebars/side_tree_api.hpp"

#include <QSet>
#include <QVariantMap>

#include <optional>
#include <utility>
#include <vector>

class QMenu;

namespace morcela::ui::sidebars {

class HiddenFilesProxyModel;
class PrepareFileSystemModel;
class PrepareGhostToggleDelegate;

class PrepareFilesSidebar : public BaseFileTreeSidebar, public WorkzoneTreeApi {
    Q_OBJECT

public:
    PrepareFilesSidebar(QWidget* parent = nullptr, const QString& project_dir = {}, const QString& current_body = {});
    ~PrepareFilesSidebar() override;

    Q_INVOKABLE void set_project_dir(const QString& folder) override;
    Q_INVOKABLE void set_current_stl_path(const QString& path) override;
    QStringList selected_paths() const override { return BaseFileTreeSidebar::selected_paths(); }
    // Every existing file the tree holds a state for, the current body included: true when it
    // is checked (shown), false when it is unchecked.
    Q_INVOKABLE QVariantMap iter_checked_paths() const override;
    Q_INVOKABLE QStringList iter_ghost_paths() const override;
    Q_INVOKABLE void set_ghost_for_paths(const QStringList& paths, bool ghosted = true);
    Q_INVOKABLE bool is_path_checked(const QString& path) const;
    Q_INVOKABLE void enforce_highlight_checked_only();
    Q_INVOKABLE void set_highlight_checked(bool checked);
    Q_INVOKABLE void set_check_state_for_path(const QString& path, bool checked);
    Q_INVOKABLE void clear_check_state(const QString& path);
    Q_INVOKABLE int check_state_for_path(const QString& path) const;
    // Makes the tree notice a folder or file made again in quick succession: seven attempts
    // 250 ms apart, the last ones re-reading the Workzone.
    Q_INVOKABLE void force_rescan(const QString& target = {}, int max_attempt = 6);

    // Paint table of a body restored from the archive (also used by the body undo history).
    Q_INVOKABLE void _restore_matching_table(const QString& workzone, const QString& restored,
                                             const QString& previous_stem);

    QString current_stl_path() const { return current_stl_path_; }
    HiddenFilesProxyModel* proxy() const { return proxy_; }
    PrepareFileSystemModel* workzone_model() const { return workzone_; }
    PrepareGhostToggleDelegate* delegate() const { return delegate_; }

    // ---- Actions of the context menu ----
    // The menu for these paths (the caller owns it).
    QMenu* _build_context_menu(const QStringList& paths);
    void _restore_backup(const QString& backup);
    void _restore_backup_exchange(const QString& backup);
    void _rename_path(const QString& path);
    void _delete_paths(const QStringList& paths);
    // The current body's key: the model's, else the stored path's.
    QString current_body_key() const;
    // Files that are split pieces of another geometry than the project paint table.
    static int _count_split_pieces(const QString& workzone, const QString& body);
    // The mesh file beside deleted that takes the current body's place, or none.
    static std::optional<QString> _nearest_sibling_path(const QString& deleted, const QSet<QString>& deleted_keys);

protected:
    QAbstractItemModel* _create_model() override;
    std::optional<QModelIndex> _model_set_root(const QString& folder) override;
    QModelIndex _model_index(const QString& path) const override;
    std::optional<QString> _model_file_path(const QModelIndex& index) const override;
    void _emit_activation(const QModelIndex& index) override;
    void _on_context_menu(const QPoint& pos) override;
    void _after_drop_move(const std::vector<std::pair<QString, QString>>& pairs) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void file_visibility_changed(const QString& path, bool visible);
    void file_ghost_mode_changed(const QString& path, bool ghosted);
    // The project file must be saved again (it names a renamed current body).
    void persist_project_requested();

private:
    void resync_highlight();
    void on_folder_loaded(const QString& folder);
    void on_proxy_data_changed(const QModelIndex& top_left, const QList<int>& roles);
    void rescan_attempt(const QString& key, const QString& target, int attempt, int max_attempt);
    void show_context_menu(const QPoint& global_pos, const QStringList& paths);
    void _handle_deleted_active_path(const std::vector<std::pair<QString, bool>>& deleted);
    void _archive_current_table(const QString& workzone, const QString& copy);
    void _restore_paint_table(const QString& backup, const QString& workzone, const QString& body,
                              const std::optional<QString>& step_name);
    bool ask_replace_colours(int pieces, const QString& lead, const std::optional<QString>& step_name);

    PrepareFileSystemModel* workzone_ = nullptr;
    HiddenFilesProxyModel* proxy_ = nullptr;
    PrepareGhostToggleDelegate* delegate_ = nullptr;
    QString current_stl_path_;
    QSet<QString> pending_rescans_;
};

}  // namespace morcela::ui::sidebars
