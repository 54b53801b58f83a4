/*
 * Connects the Help menu's actions to web pages in the desktop browser, the About box and the
 * update check. setup_help_about does the wiring with the parent widget as connection context, so
 * each handler goes away with that widget. Both web addresses pass through open_page, which logs a
 * warning when the browser cannot be started. insert_file_new_action stands apart and only touches
 * the File menu.
 */
#include "ui/help_menu.hpp"

#include "controllers/update_check.hpp"
#include "core/log.hpp"
#include "support/about_text.hpp"
#include "support/i18n.hpp"
#include "ui/main_window_form.hpp"
#include "widgets/desktop_open.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.help_menu"); }

void open_page(const QString& address) {
    if (!morcela::widgets::open_in_desktop(QUrl(address))) logger().warning("The browser could not open ", address.toStdString());
}

}  // namespace

void open_help(QWidget*) { open_page(QString::fromLatin1(HELP_URL)); }

QString tour_url() {
    std::string language = support::current_language();
    if (language.empty()) language = "en";
    // Reduces a tag to its bare language: "fr-CA" becomes "fr_CA", then "fr". Without an
    // underscore, find gives npos and substr keeps the whole text.
    std::replace(language.begin(), language.end(), '-', '_');
    language = language.substr(0, language.find('_'));
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The replacement fills both {lang} places of the template, the file name and the query.
    return QString::fromLatin1(TOUR_URL_TEMPLATE).replace(QStringLiteral("{lang}"), language == "fr" ? "fr" : "en");
}

void show_about_dialog(QWidget* parent) {
    const support::AboutContent content = support::get_about_content();
    // The title is escaped because the box shows rich text, while the body is already HTML.
    // Passing both to one arg call keeps a "%2" inside the title from being replaced.
    const QString html = QStringLiteral("<div style=\"min-width:520px\"><h3 style=\"margin-top:0; margin-bottom:12px\">%1"
                                        "</h3><div style=\"margin:0\">%2</div></div>")
                             .arg(QString::fromStdString(content.title).toHtmlEscaped(),
                                  QString::fromStdString(support::build_about_body_html(content)));
    QMessageBox box(QMessageBox::Information, morcela::widgets::translated("dialog title", "About Morcela"), html, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setTextFormat(Qt::RichText);
    box.exec();
}

void setup_help_about(Ui_MainWindow& ui, QWidget* parent) {
    for (QAction* help : {ui.actionHelp_2, ui.actionHelp})
        if (help) QObject::connect(help, &QAction::triggered, parent, [parent] { open_help(parent); });
    if (ui.actionAbout)
        QObject::connect(ui.actionAbout, &QAction::triggered, parent, [parent] { show_about_dialog(parent); });
    if (ui.actionCheckUpdates)
        QObject::connect(ui.actionCheckUpdates, &QAction::triggered, parent,
                         [parent] { controllers::check_for_updates(parent); });
    // Without a Help menu no tour action is made, but the connections above stay.
    if (!ui.menuHelp) return;
    auto* tour = new QAction(morcela::widgets::translated("menu action", "Guided tour"), parent);
    tour->setObjectName(QStringLiteral("actionGuidedTour"));
    tour->setToolTip(morcela::widgets::translated("help menu tooltips",
                                                  "Open the Morcela guided tour in your browser: a picture of the screen, with each zone "
                                                  "explained."));
    QObject::connect(tour, &QAction::triggered, parent, [] { open_page(tour_url()); });
    if (ui.actionAbout && ui.menuHelp->actions().contains(ui.actionAbout))
        ui.menuHelp->insertAction(ui.actionAbout, tour);
    else
        ui.menuHelp->addAction(tour);
}

void insert_file_new_action(Ui_MainWindow& ui) {
    if (!ui.menuFile || !ui.actionNew) {
        logger().warning("Failed to insert 'New' action in File menu");
        return;
    }
    // A second call therefore changes nothing.
    if (ui.menuFile->actions().contains(ui.actionNew)) return;
    const auto actions = ui.menuFile->actions();
    // New goes just before Open when Open is there, else before the first entry; with an empty
    // menu the null position appends it.
    if (ui.actionOpen && actions.contains(ui.actionOpen))
        ui.menuFile->insertAction(ui.actionOpen, ui.actionNew);
    else
        ui.menuFile->insertAction(actions.isEmpty() ? nullptr : actions.front(), ui.actionNew);
}

}  // namespace morcela::ui
