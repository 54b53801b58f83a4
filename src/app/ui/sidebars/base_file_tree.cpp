/*
 * Runs a folder tree whose rows come from a model the subclass makes. set_root_path points model
 * and view at a folder, while a status message swaps the rows for an empty model; both swaps go
 * through give_view, which binds the selection signal and the columns anew. Drag events on the
 * viewport are caught by eventFilter before the view handles them, checked against the root folder
 * and carried out as moves on disk by move_into. Until init_model has run there is no model, and
 * set_root_path then only stores the path.
 */
#include "ui/sidebars/base_file_tree.hpp"

#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "widgets/guarded.hpp"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMetaMethod>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace morcela::ui::sidebars {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.sidebars.base_file_tree"); }

// Links resolved as far as the path exists, case-folded where names ignore case; none when the
// path cannot be resolved.
std::optional<QString> resolved(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(fs::absolute(fs::path(path.toStdString()), ec), ec);
    if (ec) return std::nullopt;
    // cleanPath also turns native separators into "/", which is why path_within can compare with
    // that character on any platform.
    QString text = QDir::cleanPath(QString::fromStdString(full.string()));
#if defined(_WIN32) || defined(__APPLE__)
    text = text.toCaseFolded();
#endif
    return text;
}

bool is_directory(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

}  // namespace

// Works on text and follows no links, so two paths that reach one file through different links get
// different keys. path_within is the test that resolves links.
QString path_key(const QString& path) {
    if (path.isEmpty()) return {};
    QString text = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
#if defined(_WIN32) || defined(__APPLE__)
    text = text.toCaseFolded();
#endif
    return QDir::toNativeSeparators(text);
}

bool path_within(const QString& path, const QString& folder) {
    const auto p = resolved(path);
    const auto f = resolved(folder);
    if (!p || !f) return false;
    if (*p == *f) return true;
    // The closing slash keeps siblings apart: "/work/ab" starts with "/work/a" but not with
    // "/work/a/". A root such as "/" already ends in one and gets no second.
    const QString prefix = f->endsWith(QLatin1Char('/')) ? *f : *f + QLatin1Char('/');
    return p->startsWith(prefix);
}

BaseFileTreeSidebar::BaseFileTreeSidebar(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("BaseFileTreeSidebar"));
    // Takes the real model's place while a message is up, so that no rows show behind the text.
    empty_model_ = new QStandardItemModel(0, 1, this);

    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(4, 4, 4, 4);
    layout_->setSpacing(4);
    title_label_ = new QLabel(this);
    title_label_->setObjectName(QStringLiteral("sidebarHeaderTitleLabel"));
    QFont bold = title_label_->font();
    bold.setBold(true);
    title_label_->setFont(bold);
    title_label_->setWordWrap(true);
    title_label_->hide();
    description_label_ = new QLabel(this);
    description_label_->setObjectName(QStringLiteral("sidebarHeaderDescriptionLabel"));
    description_label_->setWordWrap(true);
    description_label_->hide();
    view_ = new QTreeView(this);
    layout_->addWidget(title_label_);
    layout_->addWidget(description_label_);
    layout_->addWidget(view_, 1);

    // The label is a child of the viewport, so it lies over the row area and stays centred as the
    // pane is resized.
    auto* over_rows = new QVBoxLayout(view_->viewport());
    over_rows->setContentsMargins(12, 12, 12, 12);
    message_label_ = new QLabel(view_->viewport());
    message_label_->setObjectName(QStringLiteral("sidebarMessageLabel"));
    message_label_->setAlignment(Qt::AlignCenter);
    message_label_->setWordWrap(true);
    message_label_->hide();
    over_rows->addWidget(message_label_, 0, Qt::AlignCenter);

    // Double-click means activation here, so it must not open an editor on the row.
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->setHeaderHidden(true);
    view_->setDragEnabled(true);
    view_->setAcceptDrops(true);
    view_->setDropIndicatorShown(true);
    view_->setDragDropMode(QAbstractItemView::DragDrop);
    view_->setDefaultDropAction(Qt::MoveAction);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        morcela::widgets::guarded_debug(logger(), "Context menu request", [&] { _on_context_menu(pos); });
    });
    connect(view_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        morcela::widgets::guarded_debug(logger(), "Activation", [&] { _emit_activation(index); });
    });
    // Item views receive drag and drop events on their viewport, and that is the object
    // eventFilter tests for; events of the view itself pass through it unchanged.
    view_->installEventFilter(this);
    view_->viewport()->installEventFilter(this);
}

BaseFileTreeSidebar::~BaseFileTreeSidebar() = default;

// Without a model from the subclass the view is left as it is, and the methods that need model_
// return early.
void BaseFileTreeSidebar::init_model() {
    model_ = _create_model();
    if (!model_) return;
    give_view(model_);
    const QMetaObject* meta = model_->metaObject();
    // The signal is looked up by name at run time, so a model can offer rootIndexChanged without
    // this class knowing its type. A model that lacks it is simply not followed.
    const int signal = meta->indexOfSignal("rootIndexChanged(QModelIndex)");
    const int slot = metaObject()->indexOfSlot("follow_root_index(QModelIndex)");
    if (signal >= 0 && slot >= 0) connect(model_, meta->method(signal), this, metaObject()->method(slot));
}

QAbstractItemModel* BaseFileTreeSidebar::_create_model() { return nullptr; }

// In a QFileSystemModel columns 1 to 3 are size, type and date, so only the name stays. A subclass
// whose model has other columns overrides this.
void BaseFileTreeSidebar::_configure_view_columns() {
    for (int column = 1; column <= 3; ++column) view_->setColumnHidden(column, true);
}

void BaseFileTreeSidebar::give_view(QAbstractItemModel* model) {
    morcela::widgets::guarded_debug(logger(), "View model", [&] { view_->setModel(model); });
    // Qt makes a new selection model at each setModel and does not delete the old one, so the old
    // connection is cut by hand before the new one is bound.
    if (bound_selection_) disconnect(bound_selection_, nullptr, this, nullptr);
    bound_selection_ = view_->selectionModel();
    if (bound_selection_)
        connect(bound_selection_, &QItemSelectionModel::selectionChanged, this,
                [this] { morcela::widgets::guarded_debug(logger(), "Selection change", [&] { _on_selection_changed(); }); });
    apply_view_configuration();
}

void BaseFileTreeSidebar::apply_view_configuration() {
    view_->setHeaderHidden(true);
    _configure_view_columns();
}

void BaseFileTreeSidebar::set_header_content(const QString& title, const QString& description) {
    title_label_->setText(title);
    title_label_->setVisible(!title.isEmpty());
    description_label_->setText(description);
    description_label_->setVisible(!description.isEmpty());
}

// A message replaces the rows, and an empty text brings them back. While the message stands,
// selected_paths returns nothing, because the view no longer holds model_.
void BaseFileTreeSidebar::set_status_message(const QString& message) {
    if (!message.isEmpty()) {
        message_label_->setText(message);
        message_label_->show();
        if (view_->model() != empty_model_) give_view(empty_model_);
        view_->clearSelection();
        return;
    }
    // isVisible is also false while the window itself is hidden, so the empty model in the view
    // counts as a second sign that a message is up.
    const bool was_up = message_label_->isVisible() || view_->model() == empty_model_;
    message_label_->hide();
    message_label_->clear();
    if (was_up && model_ && view_->model() != model_) give_view(model_);
}

// QFileSystemModel is handled here; a subclass with another kind of model, such as a proxy,
// overrides this and the two lookups below. Returning none makes set_root_path fall back on
// _model_index.
std::optional<QModelIndex> BaseFileTreeSidebar::_model_set_root(const QString& folder) {
    if (auto* files = qobject_cast<QFileSystemModel*>(model_)) return files->setRootPath(folder);
    return std::nullopt;
}

QModelIndex BaseFileTreeSidebar::_model_index(const QString& path) const {
    if (auto* files = qobject_cast<QFileSystemModel*>(model_)) return files->index(path);
    return {};
}

std::optional<QString> BaseFileTreeSidebar::_model_file_path(const QModelIndex& index) const {
    if (auto* files = qobject_cast<QFileSystemModel*>(model_)) return files->filePath(index);
    return std::nullopt;
}

// Stores the path first, then moves the model, then the view. A folder that does not exist leaves
// the view disabled and any message in place, so the caller can say why nothing is listed.
void BaseFileTreeSidebar::set_root_path(const QString& folder) {
    root_path_ = folder.isEmpty() ? QString() : QFileInfo(folder).absoluteFilePath();
    if (!model_) return;
    const QString key = path_key(root_path_);
    QModelIndex root_index;
    morcela::widgets::guarded_debug(logger(), "Model root", [&] {
        // The same root again: let the model drop the folder and read it anew.
        if (!key.isEmpty() && key == last_model_root_) _model_set_root(QString());
        // An empty path leaves root_index invalid, so the view goes to the model's top level,
        // disabled.
        if (root_path_.isEmpty()) return;
        // last_model_root_ is recorded only for a model with a root setter, since only such a
        // model can be made to read its folder again.
        if (const auto index = _model_set_root(root_path_)) {
            root_index = *index;
            last_model_root_ = key;
        } else {
            root_index = _model_index(root_path_);
        }
    });
    const bool exists = is_directory(root_path_);
    view_->setEnabled(exists);
    // Giving the view its model back starts it at the top: the message goes first.
    if (exists) set_status_message(QString());
    if (view_->model() == model_) morcela::widgets::guarded_debug(logger(), "View root", [&] { view_->setRootIndex(root_index); });
}

// Reached through the connection init_model makes by name. With no root set only the view's index
// follows; the enabled state and the message stay as they are.
void BaseFileTreeSidebar::follow_root_index(const QModelIndex& index) {
    if (view_->model() == model_) view_->setRootIndex(index);
    if (root_path_.isEmpty()) return;
    const bool exists = is_directory(root_path_);
    view_->setEnabled(exists);
    if (exists) set_status_message(QString());
}

QString BaseFileTreeSidebar::path_of(const QModelIndex& index) const {
    if (!index.isValid()) return {};
    // Column 0 carries the path, so an index from another column of the row gives the same answer.
    const QModelIndex first = index.sibling(index.row(), 0);
    if (first.model() == model_)
        if (const auto path = _model_file_path(first)) return *path;
    const QVariant user = first.data(Qt::UserRole);
    if (user.isValid() && !user.toString().isEmpty()) return user.toString();
    return first.data(Qt::DisplayRole).toString();
}

QStringList BaseFileTreeSidebar::selected_paths() const {
    QStringList paths;
    if (!view_->selectionModel() || view_->model() != model_) return paths;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows(0)) {
        const QString path = path_of(index);
        if (!path.isEmpty()) paths << path;
    }
    return paths;
}

// Fetches rows the model still holds back, then has the view lay out its rows again. It does not
// make the model reread the folder; setting the same root again does that.
void BaseFileTreeSidebar::refresh() {
    if (!model_) return;
    morcela::widgets::guarded_debug(logger(), "Refresh", [&] {
        const QModelIndex root = view_->rootIndex();
        if (model_->canFetchMore(root)) model_->fetchMore(root);
        emit model_->layoutAboutToBeChanged();
        emit model_->layoutChanged();
    });
}

void BaseFileTreeSidebar::_emit_activation(const QModelIndex& index) {
    const QString path = path_of(index);
    if (!path.isEmpty()) emit file_activated(path);
}

void BaseFileTreeSidebar::_on_selection_changed() { emit selection_changed(selected_paths()); }

QStringList BaseFileTreeSidebar::context_paths(const QPoint& pos) const {
    QStringList paths = selected_paths();
    // An existing selection wins even when the click falls on a row outside it.
    if (paths.isEmpty()) {
        const QString under = path_of(view_->indexAt(pos));
        if (!under.isEmpty()) paths << under;
    }
    return paths;
}

// For a scroll area Qt gives this position in viewport coordinates, as indexAt and the mapping to
// the screen expect.
void BaseFileTreeSidebar::_on_context_menu(const QPoint& pos) {
    const QStringList paths = context_paths(pos);
    if (paths.isEmpty()) return;
    emit context_menu_requested(view_->viewport()->mapToGlobal(pos), paths);
}

// Here only paths still on disk are kept. The target folder is passed so that a subclass can
// refuse items by where they would land.
QStringList BaseFileTreeSidebar::_filter_drag_paths(const QStringList& paths, const QString&) {
    QStringList kept;
    for (const QString& path : paths)
        if (QFileInfo::exists(path)) kept << path;
    return kept;
}

void BaseFileTreeSidebar::_after_drop_move(const std::vector<std::pair<QString, QString>>&) {}

// ---- Drag and drop ----

QStringList BaseFileTreeSidebar::dragged_paths(const QDropEvent* event) const {
    QStringList paths;
    if (const QMimeData* data = event->mimeData())
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
    // A model that puts no file URLs in its drag data still works for drags begun in this view:
    // the selected rows stand in for them.
    if (paths.isEmpty() && event->source() == view_) paths = selected_paths();
    return paths;
}

// All or nothing: one path outside the root refuses the whole drag. It runs again at each drag
// move and resolves links on disk each time.
bool BaseFileTreeSidebar::drag_allowed(const QStringList& paths) const {
    if (paths.isEmpty() || root_path_.isEmpty() || !is_directory(root_path_)) return false;
    for (const QString& path : paths)
        if (!path_within(path, root_path_)) return false;
    return true;
}

std::optional<QString> BaseFileTreeSidebar::drop_target(const QDropEvent* event) const {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = view_->indexAt(pos);
    QString target;
    if (!index.isValid()) {
        // Empty space below the rows stands for the root folder.
        target = root_path_;
    } else {
        const QString path = path_of(index);
        if (path.isEmpty()) return std::nullopt;
        // The same margins as the view's own drop indicator.
        const QRect rect = view_->visualRect(index);
        // A row 22 pixels high gives 22 / 5.5 = 4. With its top at 100 and its bottom at 121, y
        // from 104 to 117 is on the row and 103 is between rows, which means the folder that holds
        // the row. A row of 100 pixels would give 18 and is held to 12.
        const int margin = std::clamp(static_cast<int>(rect.height() / 5.5), 2, 12);
        const bool on_row = pos.y() - rect.top() >= margin && rect.bottom() - pos.y() >= margin;
        if (!on_row)
            target = QFileInfo(path).absolutePath();
        else
            target = is_directory(path) ? path : QFileInfo(path).absolutePath();
    }
    // Links are resolved in this test, so a folder inside the tree that links to a place outside
    // the root is no target.
    if (!path_within(target, root_path_)) return std::nullopt;
    return target;
}

bool BaseFileTreeSidebar::move_into(const QString& path, const QString& target_folder, QString* moved_to) {
    const QFileInfo source(path);
    const QString destination = QDir(target_folder).filePath(source.fileName());
    // Dropping an item on its own folder gives the same key and does nothing, and an item already
    // bearing that name in the target is not overwritten.
    if (path_key(destination) == path_key(path) || QFileInfo::exists(destination)) return false;
    const bool folder = source.isDir();
    // A folder cannot go into itself: "/w/a" dropped on "/w/a/b" stops here.
    if (folder && path_within(target_folder, path)) return false;
    const bool moved = folder ? QDir().rename(path, destination) : QFile::rename(path, destination);
    if (!moved) {
        logger().debug("move refused: ", path.toStdString(), " -> ", destination.toStdString());
        return false;
    }
    // Done only once the file has moved, so a refused move leaves file and sidecar together. A
    // moved folder takes its contents with it and needs no such step.
    if (!folder) io::move_sidecar(fs::path(path.toStdString()), fs::path(destination.toStdString()));
    if (moved_to) *moved_to = destination;
    return true;
}

// Items are moved one by one, and a refused item does not stop or undo the others. Of three files
// with one name clash, two move, only those two pairs reach _after_drop_move, and the drop counts
// as done.
bool BaseFileTreeSidebar::handle_drop(QDropEvent* event) {
    const QStringList paths = dragged_paths(event);
    if (!drag_allowed(paths)) return false;
    const auto target = drop_target(event);
    if (!target) return false;
    const QStringList candidates = _filter_drag_paths(paths, *target);
    std::vector<std::pair<QString, QString>> pairs;
    for (const QString& candidate : candidates) {
        QString moved_to;
        bool moved = false;
        morcela::widgets::guarded_debug(logger(), "Drop move", [&] { moved = move_into(candidate, *target, &moved_to); });
        if (moved) pairs.emplace_back(candidate, moved_to);
    }
    if (pairs.empty()) return false;
    // The tree is refreshed before the hook runs, and the hook runs only when something has moved.
    refresh();
    morcela::widgets::guarded_debug(logger(), "After drop", [&] { _after_drop_move(pairs); });
    return true;
}

bool BaseFileTreeSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_->viewport()) {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (!drag_allowed(dragged_paths(drag))) {
                    drag->ignore();
                    return true;
                }
                // Only the dragged paths are checked at this stage; the target under the pointer
                // is judged at the drop. Returning true keeps the view's own drag handling from
                // running.
                drag->acceptProposedAction();
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                bool done = false;
                morcela::widgets::guarded_debug(logger(), "Drop", [&] { done = handle_drop(drop); });
                if (done) {
                    drop->setDropAction(drop->proposedAction());
                    drop->accept();
                } else {
                    drop->ignore();
                }
                // True for a refused drop as well, otherwise the view would go on and hand the
                // data to its model.
                return true;
            }
            default:
                break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace morcela::ui::sidebars
