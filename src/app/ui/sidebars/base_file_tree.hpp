#pragma once

// The side pane's file tree over one folder of the Workzone: header, a status message shown in
// place of the rows, a tree view over the model a subclass supplies, the root folder, selection,
// activation by double-click, the context-menu request, and moves by drag and drop inside the
// root with the paint sidecar of a moved mesh following it.

#include <QFrame>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

class QAbstractItemModel;
class QDropEvent;
class QItemSelectionModel;
class QLabel;
class QModelIndex;
class QStandardItemModel;
class QTreeView;
class QVBoxLayout;

namespace morcela::ui::sidebars {

// Path of a side-tree row: absolute, "." and ".." resolved by text, native separators,
// case-folded where file names ignore case. Empty for an empty path.
QString path_key(const QString& path);

// True when path lies within folder (itself included), links resolved on both sides; false
// when either cannot be resolved.
bool path_within(const QString& path, const QString& folder);

class BaseFileTreeSidebar : public QFrame {
    Q_OBJECT

public:
    explicit BaseFileTreeSidebar(QWidget* parent = nullptr);
    ~BaseFileTreeSidebar() override;

    Q_INVOKABLE void set_header_content(const QString& title, const QString& description);
    Q_INVOKABLE void set_status_message(const QString& message);
    Q_INVOKABLE void set_root_path(const QString& folder);
    Q_INVOKABLE QStringList selected_paths() const;
    Q_INVOKABLE void refresh();

    QString root_path() const { return root_path_; }
    QTreeView* view() const { return view_; }
    QAbstractItemModel* model() const { return model_; }
    QLabel* message_label() const { return message_label_; }
    QVBoxLayout* main_layout() const { return layout_; }

    // The row's path: the model's filePath, else its user-role or display text.
    QString path_of(const QModelIndex& index) const;

    // A move of one dragged item into a folder: refused (nothing done) when the destination is
    // the item, already exists, or lies in a dragged folder. The sidecar of a file follows it.
    static bool move_into(const QString& path, const QString& target_folder, QString* moved_to);

signals:
    void file_activated(const QString& path);
    void selection_changed(const QStringList& paths);
    void context_menu_requested(const QPoint& global_pos, const QStringList& paths);

protected:
    // Builds the model; called once by the subclass's constructor through init_model().
    virtual QAbstractItemModel* _create_model();
    virtual void _configure_view_columns();
    virtual void _emit_activation(const QModelIndex& index);
    virtual void _on_selection_changed();
    virtual void _on_context_menu(const QPoint& pos);
    virtual QStringList _filter_drag_paths(const QStringList& paths, const QString& target);
    virtual void _after_drop_move(const std::vector<std::pair<QString, QString>>& pairs);

    // The model's root setter, when it has one: the root's index. None without a setter.
    virtual std::optional<QModelIndex> _model_set_root(const QString& folder);
    // The model's index of a path (invalid when it has none).
    virtual QModelIndex _model_index(const QString& path) const;
    // The model's own path of a row, when the model knows paths.
    virtual std::optional<QString> _model_file_path(const QModelIndex& index) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Makes the model (C++ calls no virtual of a subclass during the base's construction).
    void init_model();
    // The paths of the selected rows or, with none selected, of the row at pos (viewport).
    QStringList context_paths(const QPoint& pos) const;

private slots:
    void follow_root_index(const QModelIndex& index);

private:
    void give_view(QAbstractItemModel* model);
    void apply_view_configuration();
    QStringList dragged_paths(const QDropEvent* event) const;
    bool drag_allowed(const QStringList& paths) const;
    std::optional<QString> drop_target(const QDropEvent* event) const;
    bool handle_drop(QDropEvent* event);

    QAbstractItemModel* model_ = nullptr;
    QStandardItemModel* empty_model_ = nullptr;
    QString root_path_;
    QString last_model_root_;
    QPointer<QItemSelectionModel> bound_selection_;
    QLabel* title_label_ = nullptr;
    QLabel* description_label_ = nullptr;
    QTreeView* view_ = nullptr;
    QLabel* message_label_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace morcela::ui::sidebars
