/*
 * Runs the interactive program from argv to exit code. run_gui prepares the environment, the
 * language and the surface format, creates the QApplication, shows a splash, builds the main
 * window hidden and then enters the event loop. Once the loop runs, gate_reveal polls until the
 * splash has had its minimum time, closes it and queues reveal_window. These steps share one
 * static Startup record, because the timer callbacks are plain functions without arguments. After
 * the loop, shutdown_routine waits for background work, and the window and splash are deleted
 * while the QApplication still exists.
 */
#include "bootstrap/app_bootstrap.hpp"

#include "bootstrap/freeze_watch.hpp"
#include "core/constants.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "i18n/gettext_qt_translator.hpp"
#include "paint/fine_cache.hpp"
#include "quotation/quotation_controller.hpp"
#include "support/about_text.hpp"
#include "support/app_identity.hpp"
#include "support/dotenv.hpp"
#include "support/process_role.hpp"
#include "surfacic/tenon_debug.hpp"
#include "ui/close_guard.hpp"
#include "ui/main_window.hpp"
#include "ui/resources_loader.hpp"
#include "view/step_viewer.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/theme_loader.hpp"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSettings>
#include <QSurfaceFormat>
#include <QTextDocument>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::bootstrap {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.bootstrap.app_bootstrap"); }

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Milliseconds since the splash was stamped. Without a splash or a stamp it returns the fallback;
// both callers pass their own minimum, so a missing splash counts as having been up long enough
// and nothing waits for it.
int elapsed_ms(const Splash* splash, int fallback) {
    if (!splash || !splash->started) return fallback;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - *splash->started)
                                .count());
}

// Height of text wrapped to width in font, at least one line.
int wrapped_height(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    // The box of 100000 px is far taller than the text needs, so the width alone decides the
    // wrapping.
    const QRect box = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    // Empty text may measure zero; the font's line height is then used, so the layout keeps room
    // for a line.
    return std::max(box.height(), metrics.height());
}

// Lays the body out at a given font size so that the caller can read the wrapped height from
// size(). The width has to be set for that height to mean anything. The body goes in with the last
// arg() call, so a "%1" inside it is not taken for a placeholder.
std::unique_ptr<QTextDocument> body_document(const QString& body_html, int points, int width) {
    auto doc = std::make_unique<QTextDocument>();
    QFont font;
    font.setPointSize(points);
    doc->setDefaultFont(font);
    doc->setTextWidth(width);
    doc->setHtml(QString("<div style=\"color: white; font-size: %1pt\">%2</div>").arg(points).arg(body_html));
    return doc;
}

// What main holds for the life of the GUI process.
struct Startup {
    // installTranslator takes no ownership, so the translators are held here for as long as Qt may
    // ask them for text.
    std::unique_ptr<i18n::GettextQtTranslator> translator;
    std::vector<std::unique_ptr<QTranslator>> qt_translators;
    // Becomes null by itself once the deleteLater of close_splash has taken effect; readers
    // therefore test it and never keep a stale pointer.
    QPointer<Splash> splash;
    std::unique_ptr<QMainWindow> window;
    // Set by the first gate_reveal that passes the time test, so a second pass cannot queue
    // another reveal.
    bool reveal_started = false;
    // Set at the start of shutdown_routine, which is reached both from aboutToQuit and from the
    // end of run_gui.
    bool shutdown_done = false;
};

// Built on first use and destroyed at static destruction, which is later than the QApplication
// local to run_gui. That is why run_gui empties the widget members itself.
Startup& startup() {
    static Startup state;
    return state;
}

bool has_arg(const QStringList& args, const char* name) { return args.contains(QString::fromLatin1(name)); }

// The argument after name; empty when name is absent or last.
QString arg_after(const QStringList& args, const char* name, int offset = 1) {
    const int at = args.indexOf(QString::fromLatin1(name));
    // For "app --tenon-debug P1 X+", the flag is at 1 and offset 2 gives index 3, the last of four
    // arguments. With "X+" left out, index 3 equals the size and the result is empty, which the
    // callers report as a bad format.
    if (at < 0 || at + offset >= args.size()) return {};
    return args[at + offset];
}

// Turns the short form of a face into the long one, "X+" into "positiveX". The comparison is
// exact, and a token outside the table passes unchanged, so the long names can be given directly.
QString face_token(const QString& token) {
    static const std::pair<const char*, const char*> faces[] = {{"X+", "positiveX"}, {"X-", "negativeX"}, {"Y+", "positiveY"},
                                                                {"Y-", "negativeY"}, {"Z+", "positiveZ"}, {"Z-", "negativeZ"}};
    for (const auto& [from, to] : faces)
        if (token == from) return to;
    return token;
}

// The developer step viewer's targets; it acts only in a development run of a developer build.
void read_developer_flags(const QStringList& args) {
    // Each flag is read in its own try block: a set-up that throws is logged, and the remaining
    // flags and the start-up go on.
    try {
        if (has_arg(args, "--tenon-debug")) {
            const QString piece = arg_after(args, "--tenon-debug", 1);
            const QString face = face_token(arg_after(args, "--tenon-debug", 2));
            if (!piece.isEmpty() && !face.isEmpty()) {
                surfacic::tenon_debug::configure(piece.toStdString(), face.toStdString());
                logger().info("[tenon_debug] target: piece=", piece.toStdString(), " face=", face.toStdString());
            } else
                logger().warning("[tenon_debug] bad format, expected: --tenon-debug PIECE FACE");
        }
    } catch (const std::exception& e) {
        logger().warning("[tenon_debug] set-up failed: ", e.what());
    }
    try {
        if (has_arg(args, "--engrave-debug")) {
            const QString piece = arg_after(args, "--engrave-debug");
            if (!piece.isEmpty()) {
                surfacic::tenon_debug::configure_engrave(piece.toStdString());
                logger().info("[engrave_debug] target: piece=", piece.toStdString());
            } else logger().warning("[engrave_debug] bad format, expected: --engrave-debug PIECE");
        }
    } catch (const std::exception& e) {
        logger().warning("[engrave_debug] set-up failed: ", e.what());
    }
    try {
        if (has_arg(args, "--debug-full") && core::is_source_build())
            logger().info("[debug-full] reconnect merge CSV on (_debug/reconnect.csv)");
    } catch (const std::exception& e) {
        logger().warning("[debug-full] set-up failed: ", e.what());
    }
}

// Background workers of later subsystems register here; a step without one only logs.
void shutdown_routine() {
    auto& state = startup();
    if (state.shutdown_done) return;
    // Marked before the waits begin, so a call that arrives during them, or after one of them
    // failed, returns at once.
    state.shutdown_done = true;
    // Each wait has its own try block, so a failure in this one cannot skip the next.
    try {
        extract_ui::wait_background_engine_workers();
    } catch (const std::exception& e) {
        logger().debug("wait engine workers before exit failed: ", e.what());
    }
    try {
        paint::wait_fine_cache_writes();  // a fine-paint cache still being written after a Save
    } catch (const std::exception& e) {
        logger().debug("wait fine cache writes before exit failed: ", e.what());
    }
    const std::pair<const char*, const char*> steps[] = {
        {"mesh sew worker", "wait mesh sew worker before exit failed"},
        {"split workers", "wait split workers before exit failed"},
        {"duzezorur worker", "wait duzezorur worker before exit failed"},
        {"painted display worker", "wait painted display worker before exit failed"},
        {"export worker", "wait export worker before exit failed"},
    };
    for (const auto& [what, failure] : steps) {
        try {
            logger().debug("Shutdown: no ", what, " to wait for");
        } catch (const std::exception& e) {
            logger().debug(failure, ": ", e.what());
        }
    }
}

// Runs from a zero timer, one turn of the event loop after the splash was told to close.
void reveal_window() {
    auto& state = startup();
    if (!state.window) return;
    state.window->show();
    core::get_logger("morcela.main").info("started");
}

// Polls instead of blocking, so the event loop keeps running while the splash is up. With MIN_MS
// at 3000, a call at 1200 ms re-arms itself for 100 ms later, and the first call at or after 3000
// ms goes on to the reveal. Time spent building the window counts towards the 3000, since the
// splash is stamped earlier.
void gate_reveal() {
    auto& state = startup();
    try {
        if (elapsed_ms(state.splash, MIN_MS) < MIN_MS) {
            QTimer::singleShot(100, &gate_reveal);
            return;
        }
        if (state.reveal_started) return;
        state.reveal_started = true;
        // Neither a widget nor a minimum is passed: the time has already been served above, so
        // this closes the splash in the same call.
        close_splash(state.splash, nullptr, 0);
        QTimer::singleShot(0, &reveal_window);
    } catch (const std::exception& e) {
        logger().error("Reveal failed: ", e.what());
        // Without a reveal there would be no window to close, so the failure path removes the
        // splash and ends the event loop.
        close_splash(state.splash, nullptr, 0);
        QCoreApplication::quit();
    }
}

std::unique_ptr<QMainWindow> build_main_window() { return std::make_unique<ui::MainWindow>(); }

}  // namespace

// MORCELA_LANG, else the stored language, else en_US.
std::string requested_language() {
    // A variable that is set but empty counts as absent.
    if (const char* env = std::getenv("MORCELA_LANG"); env && *env) return env;
    std::string stored;
    // Parameters that cannot be read leave the string empty, which leads to the default below; a
    // bad settings store does not stop the start-up.
    try {
        stored = core::get_general_parameters()->language;
    } catch (const std::exception&) {
    }
    return stored.empty() ? std::string(core::DEFAULT_LANGUAGE) : stored;
}

// QSplashScreen hides itself on a mouse press. Returning true ends the event here, so a click
// cannot cut the minimum display time short. The filter must be created with the splash as its
// parent, since parent() is what the watched object is compared with.
bool SplashClickEater::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
        if (watched == parent()) return true;
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void apply_theme(QApplication& app) {
    QString theme = widgets::app_settings()->value("ui/theme", "dark").toString();
    // A stored value other than the two known names becomes "dark" before it reaches the loader.
    if (theme != "dark" && theme != "light") theme = "dark";
    widgets::load_theme(app, theme.toStdString());
}

// Measures first and draws last: the title height fixes what is left for the body, the body font
// shrinks to fit, and whatever still overflows is added to the height of the picture. With the
// default height of 320 and a title block of 48, the body has 272 px; if it still needs 290 at the
// smallest size, the picture and the text panel both grow by 18.
QPixmap build_splash_pixmap_with_text(const QString& title_line1, const QString& title_line2, const QString& body_html,
                                      QSize text_area_size, const QString& /*footer_text*/) {
    const int w = text_area_size.width();
    int h = text_area_size.height();
    QFont title_font;
    title_font.setPointSize(24);
    title_font.setBold(true);
    QFont second_font;
    second_font.setPointSize(12);
    second_font.setItalic(true);

    int title_height = wrapped_height(title_line1, title_font, w);
    // The gaps of 8, or 4 and 12, must equal the steps by which y advances in the drawing below;
    // otherwise the body starts elsewhere than was measured.
    title_height += title_line2.isEmpty() ? 8 : 4 + wrapped_height(title_line2, second_font, w) + 12;
    const int available = h - title_height;

    int points = 10;
    // Tries 10, 9 and then 8 points. Each size needs a new document, because the size is also
    // written into its HTML.
    auto doc = body_document(body_html, points, w);
    while (doc->size().height() > available && points > 8) doc = body_document(body_html, --points, w);
    const double body_height = doc->size().height();
    const int extra = body_height > available ? static_cast<int>(std::ceil(body_height - available)) : 0;
    if (points != 10 || extra != 0)
        logger().debug("Splash text: title ", title_height, " px, body ", body_height, " px, available ", available,
                       " px, font ", points, " pt, extra ", extra, " px");

    QPixmap base;
    const auto image = core::resource_path({"resources", "morcela-splash.png"});
    if (!base.load(QString::fromStdString(image.string()))) {
        // A picture that cannot be loaded is replaced by a plain white one, so the text still
        // appears.
        base = QPixmap(600, 400);
        base.fill(Qt::white);
    }
    QPixmap pixmap = extra > 0 ? base.scaled(base.width(), base.height() + extra, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               : base.copy();
    // Panel and picture grow by the same amount, so the top edge of the panel stays where it was
    // and the extra room opens below.
    h += extra;

    QPainter painter(&pixmap);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // Centred across and flush with the bottom edge: on a 600 x 400 picture, a 560 x 320 panel
    // starts at (20, 80).
    const QRect rect((pixmap.width() - w) / 2, pixmap.height() - h, w, h);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 90));
    painter.drawRoundedRect(rect, 10, 10);

    int y = rect.top();
    // Draws the text twice, a dark copy one pixel down and right and then the white one, which
    // keeps it readable on a light picture. It moves y on by the wrapped height, so the calls must
    // follow the order of the titles.
    const auto draw_title = [&](const QString& text, const QFont& font) {
        const int height = wrapped_height(text, font, w);
        painter.setFont(font);
        const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
        painter.setPen(QColor(0, 0, 0, 140));
        painter.drawText(QRect(rect.left() + 1, y + 1, w, height), flags, text);
        painter.setPen(Qt::white);
        painter.drawText(QRect(rect.left(), y, w, height), flags, text);
        y += height;
    };
    draw_title(title_line1, title_font);
    if (!title_line2.isEmpty()) {
        y += 4;
        draw_title(title_line2, second_font);
        y += 12;
    } else {
        y += 8;
    }
    painter.save();
    painter.translate(rect.left(), y);
    // QRect::bottom() is the last row inside, hence the + 1. With the panel from 80 to 399 and y
    // at 128, this gives 272, the height that was measured as available.
    doc->drawContents(&painter, QRectF(0, 0, w, rect.bottom() - y + 1));
    painter.restore();
    return pixmap;
}

Splash* show_splash_with_text(QApplication& app) {
    try {
        apply_theme(app);
    } catch (const std::exception& e) {
        logger().warning("Could not load theme – falling back to default Qt style: ", e.what());
    }
    const support::AboutContent about = support::get_about_content();
    const QPixmap pixmap = build_splash_pixmap_with_text(QString::fromStdString(about.title), {},
                                                         QString::fromStdString(support::build_about_body_html(about)));
    auto* splash = new Splash(pixmap);
    splash->show();
    // The event loop is not running yet, so pending events are handled here to get the splash
    // painted before the window is built. The start time is stamped afterwards, so that it counts
    // from a splash already on screen.
    QCoreApplication::processEvents();
    splash->started = std::chrono::steady_clock::now();
    // The splash as parent both tells the filter whom to guard and deletes it along with the
    // splash.
    splash->installEventFilter(new SplashClickEater(splash));
    return splash;
}

void close_splash(Splash* splash, QWidget* widget, int min_ms) {
    if (!splash || splash->closed) return;
    // With a minimum of 3000 and 1000 ms elapsed, 2000 remain and the close is put off by that
    // long. A splash without a start time gives 0 and closes now.
    const int remaining = std::max(0, min_ms - elapsed_ms(splash, min_ms));
    if (remaining > 0) {
        QPointer<Splash> guarded(splash);
        QPointer<QWidget> target(widget);
        // The lambda holds QPointers because either object may be deleted before the timer fires;
        // a vanished splash then arrives as null and the call returns. Waits under 100 ms are
        // raised to 100.
        QTimer::singleShot(std::max(remaining, 100), [guarded, target, min_ms] { close_splash(guarded, target, min_ms); });
        return;
    }
    try {
        if (widget) splash->finish(widget);
        else splash->close();
    } catch (const std::exception& e) {
        logger().debug("Splash not finished cleanly: ", e.what());
    }
    // Deletion waits for the event loop, so the object outlives this call; the closed mark makes a
    // further call in between harmless.
    splash->deleteLater();
    splash->closed = true;
}

int run_gui(int argc, char** argv) {
    auto& state = startup();
    support::load_dotenv(std::filesystem::current_path());

    QStringList args;
    // Built by hand because QCoreApplication::arguments() needs an application object, which does
    // not exist yet.
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    view::install_step_viewer();
    read_developer_flags(args);

    // The catalogue before any window text exists.
    auto language = i18n::load_language(requested_language());
    logger().info("Using UI language: ", language.code);
    state.translator = std::move(language.translator);

    // Applies to contexts created afterwards, so it comes before the application and any OpenGL
    // widget.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Every mouse move reaches the view, also while a frame is drawn: the brushes paint along
    // the whole path instead of the last position of each frame.
    QCoreApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
    QApplication::setOrganizationName(qs(support::SETTINGS_ORG));
    QApplication::setApplicationName(qs(support::APP_NAME));
    // Qt's own translators first, ours last: Qt asks the latest installed one first.
    state.qt_translators = i18n::load_qt_translators(language.code);
    for (auto& t : state.qt_translators) QApplication::installTranslator(t.get());
    QApplication::installTranslator(state.translator.get());
    app.setProperty("language", QString::fromStdString(language.code));

    state.splash = show_splash_with_text(app);
    ui::load_qt_icons_module();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shutdown_routine);

    state.window = build_main_window();
    if (auto* main = dynamic_cast<ui::MainWindow*>(state.window.get())) ui::install_close_guard(*main);

    // The entry point has refused a "--batch" without a target.
    std::optional<QString> batch_target;
    // The program name is skipped, and with argc at 0 the range is empty instead of starting past
    // its end.
    if (const auto target = support::batch_target(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
        batch_target = QString::fromLocal8Bit(target->c_str());
    // Stays null when the installation throws; the application then runs without quotation mode,
    // and the steps after the loop skip it.
    QPointer<quotation_ui::QuotationController> quotation_mode;
    try {
        if (auto* main = dynamic_cast<QMainWindow*>(state.window.get()))
            quotation_mode = quotation_ui::QuotationController::install(main, batch_target, QCoreApplication::arguments());
    } catch (const std::exception& e) {
        logger().error("Quotation mode: installation failed: ", e.what());
    }

    try {
        freeze_watch::start(app, QCoreApplication::arguments());
    } catch (const std::exception& e) {
        logger().debug("Freeze watch not started: ", e.what());
    }

    // Only queued here: it fires once exec() is running, by which time the window is complete.
    QTimer::singleShot(0, &gate_reveal);
    int code = app.exec();
    // Done while the window still exists. A batch exit code, if there is one, replaces the code of
    // the event loop.
    if (quotation_mode) {
        quotation_mode->runner()->shut_down();
        if (const auto batch = quotation_mode->batch_exit_code()) code = *batch;
    }
    // Usually aboutToQuit has already run this and the call returns at once; it covers an exit on
    // which the signal did not fire.
    shutdown_routine();
    // Widgets must go before the QApplication does. The static record would otherwise keep them
    // past the end of this function.
    state.window.reset();
    if (state.splash) delete state.splash.data();
    return code;
}

}  // namespace morcela::bootstrap
