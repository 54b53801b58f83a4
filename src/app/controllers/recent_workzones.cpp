/*
 * Keeps the list of recently used Workzone project files and offers it as a File submenu and as a
 * dialog with a picture. The list lives in the general parameters, newest first; every change
 * reads it, drops the matching entry and stores the whole list again. The submenu is refilled each
 * time it is about to show, so a change needs no signal to reach it. Entries are listed without
 * checking that their files exist. A pick from the submenu or the dialog ends in the same opening
 * function, which makes that check and drops a vanished file.
 */
#include "controllers/recent_workzones.hpp"

#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "ui/scene_capture.hpp"
#include "widgets/translation.hpp"

#include <QCursor>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.recent_workzones"); }

// Both the least size of the preview panel and the box a picture is scaled into.
constexpr int PREVIEW_W = 320;
constexpr int PREVIEW_H = 240;

QString text(std::string_view key, const core::TextArgs& args = {}) {
    return widgets::translated("recent workzones", key, args);
}

// Key for comparing two paths by their text alone, so it also works for files that are gone; links
// are not followed. On Windows "C:/Work/A.mcl" and "c:\work\a.mcl" both give "c:\work\a.mcl".
std::string comparable(const fs::path& path) {
    std::string s = path.lexically_normal().string();
#if defined(_WIN32)
    std::replace(s.begin(), s.end(), '/', '\\');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
    return s;
}

void store(std::vector<std::string> list) {
    // The newest entry is at the front, so cutting the tail drops the oldest ones.
    if (list.size() > core::RECENT_WORKZONES_MAX) list.resize(core::RECENT_WORKZONES_MAX);
    try {
        core::update_general_parameters([&](core::GeneralParameters& p) { p.recent_workzones = list; });
    } catch (const std::exception& e) {
        // A failed write is logged and not passed on: remembering or forgetting an entry must not
        // stop the opening or the message around it.
        logger().error("Failed to persist recent workzones: ", e.what());
    }
}

// The stored list in its order, less every entry naming the same file, so duplicates go together.
// Empty entries are already skipped by recent_workzones and vanish with the next store.
std::vector<std::string> without(const fs::path& project_file) {
    std::vector<std::string> kept;
    for (const fs::path& entry : recent_workzones())
        if (!same_workzone_entry(entry, project_file)) kept.push_back(entry.string());
    return kept;
}

// A bare file name has no parent; the path itself is then returned so that there is still
// something to show.
fs::path folder_of(const fs::path& project_file) {
    const fs::path folder = project_file.parent_path();
    return folder.empty() ? project_file : folder;
}

std::optional<fs::path> thumbnail_of(const fs::path& project_file) {
    const auto path = ui::workzone_thumbnail_path(project_file.parent_path());
    std::error_code ec;
    if (path && fs::is_regular_file(*path, ec)) return path;
    return std::nullopt;
}

// Whole dialog on the screen under the cursor, its corner at the cursor where it fits.
void place_at_cursor(QWidget& dialog) {
    const QPoint cursor = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(cursor);
    // No screen contains the cursor, for example in a gap between two monitors.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = dialog.sizeHint();
    // With an area from 0 to 1919, a dialog 700 wide and the cursor at 1800, x becomes 1219. The
    // outer max wins when the dialog is wider than the screen, which keeps its left edge visible.
    const int x = std::max(area.left(), std::min(cursor.x(), area.right() - size.width()));
    const int y = std::max(area.top(), std::min(cursor.y(), area.bottom() - size.height()));
    dialog.move(x, y);
}

}  // namespace

std::vector<fs::path> recent_workzones() {
    std::vector<fs::path> out;
    for (const std::string& entry : core::get_general_parameters()->recent_workzones)
        if (!entry.empty()) out.emplace_back(entry);
    return out;
}

bool same_workzone_entry(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

// Removing before inserting moves a known file to the front instead of listing it twice: A, B, C
// becomes C, A, B when C is remembered.
void remember_workzone(const fs::path& project_file) {
    if (project_file.empty()) return;
    std::vector<std::string> list = without(project_file);
    list.insert(list.begin(), project_file.lexically_normal().string());
    store(std::move(list));
}

void forget_workzone(const fs::path& project_file) { store(without(project_file)); }

// The folder's name stands for the Workzone: "/w/Chair/model.mcl" shows as "Chair". Without a
// named folder the file's stem is used.
QString workzone_display_name(const fs::path& project_file) {
    const std::string folder = project_file.parent_path().filename().string();
    return QString::fromStdString(folder.empty() ? project_file.stem().string() : folder);
}

QString recent_entry_text(std::size_t number, const fs::path& project_file) {
    QString name = workzone_display_name(project_file);
    // A single "&" in a menu text marks the shortcut letter, so "R&D" must become "R&&D" to be
    // shown as written.
    name.replace(QLatin1Char('&'), QStringLiteral("&&"));
    const QString digits = QString::number(number);
    // The last digit is the shortcut: 1 gives "&1" and 12 gives "1&2", so entries 2 and 12 share a
    // key.
    const QString mnemonic = digits.size() == 1 ? QStringLiteral("&") + digits : digits.left(digits.size() - 1) +
                                                                                    QStringLiteral("&") + digits.right(1);
    return mnemonic + QLatin1Char(' ') + name;
}

QString recent_entry_tooltip(const fs::path& project_file) {
    const QString folder = QString::fromStdString(folder_of(project_file).string());
    try {
        if (const auto thumb = thumbnail_of(project_file)) {
            const QString url = QString::fromLatin1(
                QUrl::fromLocalFile(QString::fromStdString(thumb->string())).toEncoded(QUrl::FullyEncoded));
            // Both values go in with one arg call, so a percent sign from the encoded address is
            // not taken for a place marker. Escaping keeps "&" or "<" in a folder name from being
            // read as markup.
            return QStringLiteral("<img src=\"%1\"><br>%2").arg(url.toHtmlEscaped(), folder.toHtmlEscaped());
        }
    } catch (const std::exception& e) {
        logger().debug("No thumbnail for the recent entry: ", e.what());
    }
    return folder;
}

void open_recent_workzone(services::WindowServices& services, const fs::path& project_file) {
    std::error_code ec;
    // The error_code form returns false on a failed query instead of throwing, so a file that
    // cannot be queried is treated as missing, as is a folder of that name.
    if (!fs::is_regular_file(project_file, ec)) {
        forget_workzone(project_file);
        services::Message box;
        box.icon = QMessageBox::Warning;
        box.text = text("The workzone file no longer exists:\n{path}\nIt has been removed from the recent list.",
                        {{"path", project_file.string()}});
        box.title = text("Workzone not found");
        services.show_message(box);
        return;
    }
    services.open_workzone(project_file);
}

void browse_recent_workzones(services::WindowServices& services) {
    auto* dialog = new RecentWorkzonesDialog(recent_workzones(), services.window_widget());
    place_at_cursor(*dialog);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // Copied out before the dialog is released; the Workzone is opened only after the dialog has
    // closed.
    const auto chosen = dialog->selected_path;
    dialog->deleteLater();
    if (accepted && chosen) open_recent_workzone(services, *chosen);
}

RecentWorkzonesMenu::RecentWorkzonesMenu(services::WindowServices& services, QWidget* parent)
    : QMenu(parent), services_(services) {
    setObjectName(QStringLiteral("menuRecentWorkzones"));
    setTitle(text("Open Recent Workzones"));
    // QMenu does not show the tooltips of its actions by default.
    setToolTipsVisible(true);
    connect(this, &QMenu::aboutToShow, this, [this] { rebuild(); });
}

// An empty list leaves one disabled line and returns early, so the browse entry on macOS appears
// only when there is something to browse.
void RecentWorkzonesMenu::rebuild() {
    clear();
    const std::vector<fs::path> list = recent_workzones();
    if (list.empty()) {
        addAction(text("No recent workzone"))->setEnabled(false);
        return;
    }
#if defined(__APPLE__)
    connect(addAction(text("Browse recent Workzones...")), &QAction::triggered, this,
            [this] { browse_recent_workzones(services_); });
    addSeparator();
#endif
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Copied into the action's handler, since the list is gone by the time the entry is
        // clicked.
        const fs::path path = list[i];
        QAction* action = addAction(recent_entry_text(i + 1, path));
        action->setToolTip(recent_entry_tooltip(path));
        action->setStatusTip(QString::fromStdString(folder_of(path).string()));
        connect(action, &QAction::triggered, this, [this, path] { open_recent_workzone(services_, path); });
    }
}

void RecentWorkzonesMenu::changeEvent(QEvent* event) {
    // Only the title needs renewing here; the entries take the new language at the next rebuild.
    if (event->type() == QEvent::LanguageChange) setTitle(text("Open Recent Workzones"));
    QMenu::changeEvent(event);
}

// The current row drives everything: it fills the folder and preview, and it is what Open returns
// in selected_path. Each row carries its full path as data, because two Workzones may show the
// same folder name.
RecentWorkzonesDialog::RecentWorkzonesDialog(const std::vector<fs::path>& items, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("recentWorkzonesDialog"));
    setWindowTitle(text("Recent Workzones"));
    setModal(true);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("recentList"));
    // Without mouse tracking itemEntered would fire only while a button is held.
    list->setMouseTracking(true);
    list->setMinimumWidth(280);
    for (const fs::path& path : items) {
        auto* item = new QListWidgetItem(workzone_display_name(path), list);
        item->setData(Qt::UserRole, QString::fromStdString(path.string()));
        item->setToolTip(QString::fromStdString(folder_of(path).string()));
    }
    auto* where = new QLabel;
    where->setObjectName(QStringLiteral("recentFolder"));
    where->setWordWrap(true);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* preview = new QLabel;
    preview->setObjectName(QStringLiteral("recentPreview"));
    preview->setMinimumSize(PREVIEW_W, PREVIEW_H);
    preview->setAlignment(Qt::AlignCenter);
    preview->setFrameShape(QFrame::StyledPanel);
    preview->setWordWrap(true);

    auto* left = new QVBoxLayout;
    left->addWidget(list);
    left->addWidget(where);
    auto* row = new QHBoxLayout;
    row->addLayout(left);
    row->addWidget(preview, 0, Qt::AlignTop);
    auto* buttons = new QDialogButtonBox;
    QPushButton* open = buttons->addButton(text("Open"), QDialogButtonBox::AcceptRole);
    buttons->addButton(text("Cancel"), QDialogButtonBox::RejectRole);
    open->setEnabled(list->count() > 0);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);

    auto show = [where, preview](QListWidgetItem* item) {
        if (!item) return;
        const fs::path path = item->data(Qt::UserRole).toString().toStdString();
        where->setText(QString::fromStdString(folder_of(path).string()));
        QPixmap picture;
        const auto thumb = thumbnail_of(path);
        // A picture that exists but cannot be read falls back to the text, like a missing one.
        if (thumb && picture.load(QString::fromStdString(thumb->string()))) {
            // The proportions are kept: a 1920 by 1080 picture is shown at 320 by 180.
            preview->setPixmap(picture.scaled(PREVIEW_W, PREVIEW_H, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
            preview->setPixmap(QPixmap());
            preview->setText(text("No picture yet: save this Workzone once to get one."));
        }
    };
    // Without a current row or a stored path the dialog stays open, so an accepted dialog has a
    // selected path.
    auto choose = [this](QListWidgetItem* item) {
        if (!item) return;
        const QString path = item->data(Qt::UserRole).toString();
        if (path.isEmpty()) return;
        selected_path = fs::path(path.toStdString());
        accept();
    };
    connect(list, &QListWidget::currentItemChanged, this, [show](QListWidgetItem* item) { show(item); });
    // Hovering makes the row current, which updates the preview through currentItemChanged and
    // also changes what Open will take.
    connect(list, &QListWidget::itemEntered, list, [list](QListWidgetItem* item) { list->setCurrentItem(item); });
    connect(list, &QListWidget::itemDoubleClicked, this, choose);
    connect(buttons, &QDialogButtonBox::accepted, this, [list, choose] { choose(list->currentItem()); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Must come after the connections: selecting the first row is what fills the folder and
    // preview at the start.
    if (list->count() > 0) list->setCurrentRow(0);
}

// Places the submenu just before the save action when that action is in the File menu, otherwise
// at its end. The File menu is its parent and deletes it; null is returned when there is no File
// menu.
QMenu* install_recent_workzones_menu(services::WindowServices& services, QMenu* file, QAction* save) {
    if (!file) {
        logger().warning("File menu not found: recent workzones menu not installed");
        return nullptr;
    }
    auto* menu = new RecentWorkzonesMenu(services, file);
    if (save && file->actions().contains(save))
        file->insertMenu(save, menu);
    else
        file->addMenu(menu);
    return menu;
}

}  // namespace morcela::controllers
