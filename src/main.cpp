#include "bootstrap/build_selfcheck.hpp"
#include "bootstrap/freeze_watch.hpp"
#include "core/app_identity.hpp"
#include "core/constants.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "i18n/gettext_qt_translator.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/resources_loader.hpp"
#include "ui/theme_loader.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QSettings>
#include <QSurfaceFormat>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const morcela::core::Logger& logger() { return morcela::core::get_logger("morcela.main"); }

// The interface language: MORCELA_LANG, else the setting, else the default.
std::string chosen_language() {
    if (const char* env = std::getenv("MORCELA_LANG"); env && *env) return env;
    const std::string stored = morcela::core::get_general_parameters()->language;
    return stored.empty() ? std::string(morcela::core::DEFAULT_LANGUAGE) : stored;
}

}  // namespace

int main(int argc, char** argv) {
    // Self-check: before anything else, and without any Qt application.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--check-modules") == 0) return morcela::bootstrap::run_selfcheck(std::cout);

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "--debug") == 0)
            morcela::core::set_log_level(morcela::core::LogLevel::Debug);
    }

    // Settings first (a damaged file gives the defaults), then the language before any text.
    auto language = morcela::i18n::load_language(chosen_language());

    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromUtf8(morcela::core::SETTINGS_ORG.data(), qsizetype(morcela::core::SETTINGS_ORG.size())));
    QApplication::setApplicationName(QString::fromUtf8(morcela::core::APP_NAME.data(), qsizetype(morcela::core::APP_NAME.size())));

    // Qt's own translators first, ours last: Qt asks the latest installed one first.
    auto qt_translators = morcela::i18n::load_qt_translators(language.code);
    for (auto& t : qt_translators) QApplication::installTranslator(t.get());
    QApplication::installTranslator(language.translator.get());

    const QString theme = morcela::ui::app_settings()->value("ui/theme", "dark").toString();
    try {
        morcela::ui::load_theme(app, theme.toStdString());
    } catch (const std::exception& e) {
        logger().warning("Theme not applied: ", e.what());
    }

    morcela::ui::load_qt_icons_module();

    QMainWindow window;
    window.setWindowTitle(QString::fromStdString("Morcela " + std::string(morcela::core::VERSION)));
    auto* view = new morcela::view::VtkView(&window);
    view->renderer()->SetBackground(0.16, 0.17, 0.19);
    window.setCentralWidget(view);
    window.resize(1280, 800);
    window.show();

    // Developer aid (-d): logs the GUI thread's stack when the event loop stalls.
    try {
        morcela::bootstrap::freeze_watch::start(app, QCoreApplication::arguments());
    } catch (const std::exception& e) {
        logger().debug("Freeze watch not started: ", e.what());
    }

    logger().info("started");
    return app.exec();
}
