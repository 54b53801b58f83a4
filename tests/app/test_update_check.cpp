// Help > Check for Updates against a small HTTP server on 127.0.0.1 that the test runs.
#include "controllers/update_check.hpp"
#include "core/general_parameters.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/help_menu.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"
#include "widgets/desktop_open.hpp"
#include "widgets/qt_helpers.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSurfaceFormat>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <map>
#include <memory>
#include <unistd.h>

using namespace morcela;
using controllers::_UpdateCheckDialog;

namespace {

// What the server does for one channel.
struct Reply {
    // Goes into the HTTP status line; 200 unless a row sets another, such as the 500 used for a
    // failing channel.
    int status = 200;
    QByteArray body;
    bool silent = false;  // never answers
    // With 0 the reply goes out at once; otherwise a timer sends it after that many milliseconds.
    int delay_ms = 0;
};

// Both values are filled in by one arg() call, so a percent sign in the first cannot be taken for
// a placeholder. Nothing is escaped for JSON, so callers must not pass quotes or backslashes.
QByteArray answer(const char* version, const char* url) {
    return QStringLiteral(R"({"latest_version": "%1", "latest_download_url": "%2"})")
        .arg(QLatin1String(version), QLatin1String(url))
        .toUtf8();
}

// The server lives in the test's own thread, so it answers only while that thread runs its event
// loop, as in qWait() or the QTRY macros.
class UpdateServer : public QTcpServer {
public:
    // Looked up with [], so a channel without an entry gets a default reply: status 200 and an
    // empty body.
    std::map<QString, Reply> replies;  // by channel
    // Counts complete requests, including those left without an answer.
    int requests = 0;

    UpdateServer() {
        // With no port given the system picks a free one, which endpoint() then reads back;
        // parallel runs do not collide.
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1/check").arg(serverPort()); }

private:
    void serve(QTcpSocket* socket) {
        // Peeking leaves the bytes in the socket, so a request that arrives in pieces is seen from
        // its start again at the next readyRead. The blank line that ends the headers must lie
        // within these 8192 bytes.
        const QByteArray request = socket->peek(8192);
        if (!request.contains("\r\n\r\n")) return;
        // Empties the socket, so that the same request is not counted again.
        socket->readAll();
        ++requests;
        // The second word of the request line is the target: "GET /check?channel=beta HTTP/1.1"
        // gives "/check?channel=beta", and from it the channel "beta".
        const QByteArray target = request.split(' ').value(1);
        const QString channel = QUrlQuery(QUrl(QString::fromLatin1(target)).query()).queryItemValue("channel");
        const Reply reply = replies[channel];
        // The connection stays open without an answer, which leaves the client to run into its own
        // time limit.
        if (reply.silent) return;
        // Socket and reply are captured by value, because a delayed send runs after serve() has
        // returned. The socket is also the timer's context, so a client that has gone away by then
        // cancels the send.
        const auto send = [socket, reply] {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Type: application/json\r\n";
            head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(head + reply.body);
            // Closes only after the written bytes have gone out, so the body is not cut short.
            socket->disconnectFromHost();
        };
        if (reply.delay_ms > 0)
            QTimer::singleShot(reply.delay_ms, socket, send);
        else
            send();
    }
};

// A missing label gives a text that no test expects, so the comparison fails with a readable
// message instead of a crash.
QString label_text(QDialog& dialog, const char* name) {
    auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

}  // namespace

// Makes Reply usable as a QTest column type; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Reply)

class TestUpdateCheck : public QObject {
    Q_OBJECT

private slots:
    void init();
    void the_dialog_tells_each_case_data();
    void the_dialog_tells_each_case();
    void without_a_service_it_says_it_cannot_check();
    void closing_while_asking_waits_for_the_answer();
    void the_start_up_check_is_quiet();
    void help_menu_and_file_new();

private:
    std::unique_ptr<UpdateServer> server_;
};

// Runs before each data row, so the request count starts at zero. Each new server may have another
// port, so the address is stored again each time.
void TestUpdateCheck::init() {
    server_ = std::make_unique<UpdateServer>();
    QVERIFY(server_->isListening());
    auto settings = widgets::app_settings();
    settings->setValue("updates/endpoint", server_->endpoint());
    // Well under the 10 seconds the tests wait, so the rows with a silent server reach the time
    // limit first.
    settings->setValue("updates/timeout_ms", 1500);
    // Turned on again because closing_while_asking_waits_for_the_answer() stores false, and the
    // setting outlives a single test.
    core::update_general_parameters([](core::GeneralParameters& p) { p.check_updates_on_startup = true; });
}

void TestUpdateCheck::the_dialog_tells_each_case_data() {
    QTest::addColumn<Reply>("release");
    QTest::addColumn<Reply>("beta");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("details");  // texts the details hold; empty: no details

    // The running build's own version, so the answer can never count as newer, whatever the build.
    const QByteArray same = answer(support::VERSION.c_str(), "https://example.org/same");
    const QByteArray older = answer("0.0.1 b1", "https://example.org/old");
    const Reply fails{500, "{}"};
    QTest::newRow("up to date") << Reply{200, same} << Reply{200, older}
                                << "You are up to date on both channels." << QStringList{};
    // A trailing ".0" does not make a version newer. The beta answer carries no number at all; it
    // counts neither as an update nor as a failure.
    QTest::newRow("padded equal") << Reply{200, answer((support::PACKAGE_VERSION + ".0").c_str(), "https://x.org")}
                                  << Reply{200, answer("beta", "")}
                                  << "You are up to date on both channels." << QStringList{};
    // The address is shown as rich text, so "&" and "<" must appear escaped; left raw they would
    // be read as markup.
    QTest::newRow("release newer, link escaped")
        << Reply{200, answer("999.0", "https://example.org/get?a=1&b=<2>")} << Reply{200, same}
        << "Updates are available." << QStringList{"Release", "Latest version: 999.0", "a=1&amp;b=&lt;2&gt;"};
    // One failing channel must not hide an update found on the other, so the status gives both
    // facts.
    QTest::newRow("beta newer, release failed")
        << fails << Reply{200, answer("999.0 beta", "https://example.org/beta")}
        << "Updates are available.\nSome channels could not be checked: Release" << QStringList{"Beta"};
    QTest::newRow("release failed, beta same")
        << fails << Reply{200, same} << "Unable to fully check updates. Some channels could not be checked: Release"
        << QStringList{};
    QTest::newRow("no download address") << Reply{200, answer("999.0", "")} << Reply{200, same}
                                         << "Updates are available." << QStringList{"Download: —"};
    QTest::newRow("http link not shown") << Reply{200, answer("999.0", "http://example.org/plain")}
                                         << Reply{200, same} << "Updates are available." << QStringList{"Download: —"};
    // A status ending in a line break is only the start of the expected text, because the reason
    // that follows is not fixed here.
    QTest::newRow("both fail") << fails << fails << "Unable to contact the update server.\n" << QStringList{};
    // The first answer is not JSON at all; the second is valid JSON but an array where an object
    // is needed. Both give the same message.
    QTest::newRow("malformed answers") << Reply{200, "latest 2.0"} << Reply{200, "[1, 2]"}
                                       << "Unable to contact the update server.\nThe update service's answer cannot be read."
                                       << QStringList{};
    // Leading spaces are legal in JSON, so the first answer would be readable if it were accepted.
    // Only its size, over 200000 bytes, can cause the refusal.
    QTest::newRow("oversized answers") << Reply{200, QByteArray(200000, ' ') + same} << Reply{200, QByteArray(200000, ' ')}
                                       << "Unable to contact the update server.\nThe update service's answer is too large."
                                       << QStringList{};
    Reply silent;
    silent.silent = true;
    QTest::newRow("no answer in time") << silent << silent
                                       << "Unable to contact the update server.\nThe update service did not answer in time."
                                       << QStringList{};
}

void TestUpdateCheck::the_dialog_tells_each_case() {
    QFETCH(Reply, release);
    QFETCH(Reply, beta);
    QFETCH(QString, status);
    QFETCH(QStringList, details);
    server_->replies = {{"release", release}, {"beta", beta}};
    _UpdateCheckDialog dialog(nullptr);
    dialog.show();
    // No event loop has run since the dialog was made, so no answer can have arrived and the first
    // text is still there.
    QCOMPARE(label_text(dialog, "updateStatus"), QStringLiteral("Checking for updates…"));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.querying(), 10000);
    // One request for each of the two channels, with no retries, even when a channel fails.
    QCOMPARE(server_->requests, 2);
    if (status.endsWith('\n'))
        QVERIFY2(label_text(dialog, "updateStatus").startsWith(status), qPrintable(label_text(dialog, "updateStatus")));
    else
        QCOMPARE(label_text(dialog, "updateStatus"), status);
    const QString shown = label_text(dialog, "updateDetails");
    if (details.isEmpty()) QVERIFY2(shown.isEmpty(), qPrintable(shown));
    for (const QString& part : details) QVERIFY2(shown.contains(part), qPrintable(shown));
    // A single row is enough for the picture, and this one has details to show.
    if (QTest::currentDataTag() == QByteArray("release newer, link escaped")) {
        QTest::qWait(100);
        dialog.grab().toImage().save(QString::fromStdString((test::artifacts_dir() / "update_check.png").string()));
    }
}

// Replaces the address stored by init(). An empty one and one with a scheme that is not accepted
// must both end with a message and without any request.
void TestUpdateCheck::without_a_service_it_says_it_cannot_check() {
    widgets::app_settings()->setValue("updates/endpoint", "");
    _UpdateCheckDialog dialog(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.querying(), 10000);
    QCOMPARE(label_text(dialog, "updateStatus"),
             QStringLiteral("Unable to contact the update server.\nNo update service is set for this build."));
    widgets::app_settings()->setValue("updates/endpoint", "ftp://example.org/check");
    _UpdateCheckDialog refused(nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!refused.querying(), 10000);
    QVERIFY(label_text(refused, "updateStatus").contains("must be an https: address"));
    QCOMPARE(server_->requests, 0);
}

void TestUpdateCheck::closing_while_asking_waits_for_the_answer() {
    Reply slow{200, answer("0.0.1", "https://example.org")};
    // Long enough for close() below to come while both questions are still open.
    slow.delay_ms = 400;
    server_->replies = {{"release", slow}, {"beta", slow}};
    _UpdateCheckDialog dialog(nullptr);
    dialog.show();
    auto* remind = dialog.findChild<QCheckBox*>(QStringLiteral("updateNoReminder"));
    QVERIFY(remind && !remind->isChecked());
    remind->setChecked(true);  // stored at once
    // Checked while the dialog is still open, so the choice cannot depend on how the dialog is
    // closed later.
    QVERIFY(!core::get_general_parameters()->check_updates_on_startup);
    dialog.close();
    // close() is put off while the queries run; the dialog then goes away by itself once the
    // answers are in.
    QVERIFY(dialog.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
    QVERIFY(!dialog.querying());
}

void TestUpdateCheck::the_start_up_check_is_quiet() {
    ui::MainWindow win;
    server_->replies = {{"release", Reply{200, answer("999.0", "https://example.org/new")}},
                        {"beta", Reply{200, answer("0.0.1", "")}}};
    core::update_general_parameters([](core::GeneralParameters& p) { p.check_updates_on_startup = false; });
    // With the setting off there is no worker to return, so the result is null.
    QVERIFY(!controllers::check_for_updates_on_startup(&win));
    // Gives a request that should not exist the time to arrive before the count is read.
    QTest::qWait(200);
    QCOMPARE(server_->requests, 0);

    core::update_general_parameters([](core::GeneralParameters& p) { p.check_updates_on_startup = true; });
    bool opened = false;
    QTimer poll;
    // The dialog is modal, so a timer looks for it; timers go on firing even inside a modal
    // dialog's own event loop. It waits for querying() to end, so the text it reads is the final
    // one, and then rejects the dialog so the test can go on.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            d && d->objectName() == "updateCheckDialog" && !static_cast<_UpdateCheckDialog*>(d)->querying()) {
            opened = label_text(*d, "updateStatus") == "Updates are available.";
            d->reject();
        }
    });
    poll.start(20);
    // The guarded pointer turns null when the thread object is deleted, which is how the test sees
    // that the check is over.
    QPointer<QThread> worker = controllers::check_for_updates_on_startup(&win);
    QVERIFY(worker);
    QTRY_VERIFY_WITH_TIMEOUT(opened, 10000);
    // Two channels asked twice: 2 from the quiet check and 2 from the dialog.
    QCOMPARE(server_->requests, 4);  // the quiet check, then the dialog's own
    QTRY_VERIFY(!worker);

    // Nothing newer: nothing shows.
    server_->replies["release"] = Reply{200, answer("0.0.1", "")};
    opened = false;
    worker = controllers::check_for_updates_on_startup(&win);
    QTRY_VERIFY(!worker);
    QTest::qWait(100);
    QVERIFY(!opened);
    // 4 from before plus 2 from this quiet check. The count also proves that the check really ran
    // and that no dialog asked again.
    QCOMPARE(server_->requests, 6);
}

void TestUpdateCheck::help_menu_and_file_new() {
    ui::MainWindow win;
    QStringList help;
    for (QAction* a : win.ui->menuHelp->actions()) help << a->objectName();
    QCOMPARE(help, (QStringList{"actionCheckUpdates", "actionHelp_2", "actionGuidedTour", "actionAbout"}));
    QCOMPARE(win.ui->menuFile->actions().front(), win.ui->actionNew);
    QCOMPARE(win.ui->menuFile->actions().indexOf(win.ui->actionOpen), 1);

    std::vector<QUrl> opened;
    // Replaces the desktop opener, so the addresses are collected and no browser starts. Returning
    // true reports success to the caller.
    widgets::set_desktop_opener([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    win.ui->actionHelp_2->trigger();
    QAction* tour = win.findChild<QAction*>("actionGuidedTour");
    QVERIFY(tour);
    tour->trigger();
    // The opener holds a reference to a local vector, so it is removed before that vector goes out
    // of scope.
    widgets::set_desktop_opener({});
    QCOMPARE(opened.size(), std::size_t{2});
    QCOMPARE(opened[0], QUrl(QString::fromLatin1(ui::HELP_URL)));
    QVERIFY(opened[1].toString().contains("lang=en"));

    // The language is global to the program, so it is saved here and put back at the end.
    const std::string before = support::current_language();
    // The part before "_" or "-" decides, whatever its case: "fr-CA" and "FR" give "fr". Other
    // languages and an empty code fall back to "en". "french" does too, so the code is not simply
    // cut to two letters.
    for (const auto& [code, page] : std::vector<std::pair<std::string, QString>>{
             {"fr_FR", "fr"}, {"fr-CA", "fr"}, {"FR", "fr"}, {"de_DE", "en"}, {"", "en"}, {"french", "en"}}) {
        support::activate_catalogue(nullptr, code);
        QCOMPARE(ui::tour_url(), QString::fromLatin1(ui::TOUR_URL_TEMPLATE).replace("{lang}", page));
    }
    support::activate_catalogue(nullptr, before);
}

int main(int argc, char** argv) {
    // Set before any settings are opened: init() stores a test address and a short time limit,
    // which must not end up in the user's own configuration.
    const auto config = test::scratch_dir("update_check_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Needed before the QApplication is created, since two of the tests open a main window with
    // its 3D view.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestUpdateCheck test;
    return QTest::qExec(&test, argc, argv);
}


#include "test_update_check.moc"
