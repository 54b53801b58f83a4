/*
 * Asks an update service, one query per channel, whether it knows a newer version, and shows the
 * answers in a dialog. VersionCheckClient does one blocking query; _MultiChannelUpdateCheckWorker
 * runs it for its channels on a thread of its own and ends with a success or a failure signal,
 * queued to the GUI thread. The dialog starts such a worker as it is built and must not be
 * destroyed before that worker has ended, which shapes its closing. The start-up check uses the
 * same worker but stays silent unless an update is offered, and then opens the dialog, which
 * queries again.
 */
#include "controllers/update_check.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "support/app_identity.hpp"
#include "support/version_labels.hpp"
#include "widgets/desktop_open.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

#ifndef MORCELA_UPDATE_ENDPOINT
#define MORCELA_UPDATE_ENDPOINT ""
#endif

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.update_check"); }

QString text(std::string_view key, const core::TextArgs& args = {}) { return widgets::translated("update dialog", key, args); }

// A host is compared by name or parsed as a literal IP address. QHostAddress does not resolve
// names, so a name other than localhost does not count, whatever it points to.
bool loopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The address of an answer's download link when it may be shown: https only.
QString safe_link(const std::string& url) {
    // An empty return stands for a refused link. A relative address fails too, having neither
    // scheme nor host.
    const QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.scheme() != QStringLiteral("https") || parsed.host().isEmpty()) return {};
    return QString::fromStdString(url);
}

}  // namespace

// A non-blank address in the application settings takes precedence over the one built in.
UpdateService update_service() {
    UpdateService service;
    service.endpoint = QString::fromUtf8(MORCELA_UPDATE_ENDPOINT);
    if (const auto settings = widgets::app_settings()) {
        const QString user = settings->value(QStringLiteral("updates/endpoint")).toString().trimmed();
        if (!user.isEmpty()) service.endpoint = user;
        bool ok = false;
        const int timeout = settings->value(QStringLiteral("updates/timeout_ms")).toInt(&ok);
        // The limits are in milliseconds: 50 becomes 100 and 300000 becomes 120000. A missing or
        // non-numeric value leaves ok false and keeps the service's default.
        if (ok) service.timeout_ms = std::clamp(timeout, 100, 120000);
    }
    return service;
}

// The base class is built first and copies the texts, before the members move them away. It takes
// the detail, or the message when there is no detail.
VersionCheckError::VersionCheckError(std::string detail_text, std::string message_text)
    : InternalError(detail_text.empty() ? message_text : detail_text),
      detail(std::move(detail_text)),
      message(std::move(message_text)) {}

VersionCheckClient::VersionCheckClient(UpdateService service) : service_(std::move(service)) {}

// Blocks its caller in a local event loop until the answer, an error or the timeout, so it belongs
// on a worker thread. All failures it detects are thrown as VersionCheckError.
VersionAnswer VersionCheckClient::check_version(const std::string& version, const std::string& channel) const {
    if (service_.endpoint.isEmpty()) throw VersionCheckError("No update service is set for this build.");
    QUrl url(service_.endpoint, QUrl::StrictMode);
    // Plain http is accepted only for a service on this same machine.
    const bool allowed = url.isValid() && (url.scheme() == QStringLiteral("https") ||
                                          (url.scheme() == QStringLiteral("http") && loopback(url)));
    if (!allowed) throw VersionCheckError("The update service address must be an https: address.");
    // Starts from the query the endpoint already has, so parameters in the configured address are
    // kept and version and channel are added after them.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("version"), QString::fromStdString(version));
    query.addQueryItem(QStringLiteral("channel"), QString::fromStdString(channel));
    url.setQuery(query);

    QNetworkAccessManager network;
    // Redirects are followed only if they do not lead from https to http, and at most three in a
    // row.
    network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString::fromStdString(std::string(support::APP_NAME) + "/" + support::PACKAGE_VERSION));
    request.setMaximumRedirectsAllowed(3);
    // Declared after the manager, so it is destroyed before it. The manager is the reply's parent
    // and would otherwise delete it first, leaving the pointer to delete it a second time.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timed_out = false, too_big = false;
    // One timer covers the whole exchange, redirects included. abort() makes the reply emit
    // finished, which ends the loop.
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    // Stops an oversized answer while it is still arriving instead of after it has been received
    // whole.
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > service_.max_answer_bytes) {
            too_big = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(service_.timeout_ms);
    // A reply that has already finished would not emit the signal again, and the loop would then
    // wait for the timer.
    if (!reply->isFinished()) loop.exec();
    // The flags are tested before the reply's error, because an aborted reply also reports an
    // error, one that would hide the real reason.
    if (timed_out) throw VersionCheckError("The update service did not answer in time.");
    if (too_big) throw VersionCheckError("The update service's answer is too large.");
    if (reply->error() != QNetworkReply::NoError)
        throw VersionCheckError(reply->errorString().toStdString(), "network error");
    // Reading one byte past the limit tells a body of exactly the limit, which passes, from a
    // longer one, which is refused.
    const QByteArray body = reply->read(service_.max_answer_bytes + 1);
    if (body.size() > service_.max_answer_bytes) throw VersionCheckError("The update service's answer is too large.");
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        throw VersionCheckError("The update service's answer cannot be read.");
    const QJsonObject object = doc.object();
    VersionAnswer answer;
    // A missing field or one that is not a string becomes an empty string: offers_update then sees
    // no update, and safe_link gives no link.
    answer.latest_version = object.value(QStringLiteral("latest_version")).toString().toStdString();
    answer.latest_download_url = object.value(QStringLiteral("latest_download_url")).toString().toStdString();
    return answer;
}

QString channel_label(const std::string& channel) {
    if (channel == "release") return text("Release");
    if (channel == "beta") return text("Beta");
    return QString::fromStdString(channel);
}

// An empty latest version offers nothing, and neither does one equal to or older than the current
// version.
bool offers_update(const VersionAnswer& answer, const std::string& current) {
    const QString latest = QString::fromStdString(answer.latest_version).trimmed();
    return !latest.isEmpty() && support::compare_version_labels(latest.toStdString(), current) > 0;
}

// "2.1 Beta 3" gives beta, in any letter case; a label without that word counts as release.
std::string running_channel(const std::string& version) {
    return QString::fromStdString(version).toLower().contains(QStringLiteral("beta")) ? "beta" : "release";
}

_MultiChannelUpdateCheckWorker::_MultiChannelUpdateCheckWorker(std::string version, std::vector<std::string> channels,
                                                               QObject* parent)
    : workers::Job(parent), version_(std::move(version)), channels_(std::move(channels)) {
    // The result travels to the GUI thread through a queued connection, for which Qt must know its
    // type.
    qRegisterMetaType<std::shared_ptr<const UpdateCheckResult>>("std::shared_ptr<const morcela::controllers::UpdateCheckResult>");
}

// A channel that fails does not stop the ones after it: its text goes into errors, and the answers
// of the others are still delivered.
void _MultiChannelUpdateCheckWorker::run() {
    auto result = std::make_shared<UpdateCheckResult>();
    std::string first_failure;
    for (const std::string& channel : channels_) {
        try {
            result->responses[channel] = VersionCheckClient().check_version(version_, channel);
        } catch (const VersionCheckError& e) {
            result->errors[channel] = e.detail.empty() ? e.message : e.detail;
            if (first_failure.empty()) first_failure = result->errors[channel];
        } catch (const std::exception& e) {
            logger().error("Unexpected error while checking for updates for channel '", channel, "': ", e.what());
            result->errors[channel] = e.what();
            if (first_failure.empty()) first_failure = e.what();
        }
    }
    // failure is meant for a check without a single answer and carries the first error. If one of
    // two channels answered, success is emitted, with the other channel in errors.
    if (result->responses.empty() && !result->errors.empty())
        emit failure(QString::fromStdString(first_failure));
    else
        emit success(result);
}

_UpdateCheckDialog::_UpdateCheckDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("updateCheckDialog"));
    setModal(true);
    setWindowTitle(widgets::translated("dialog title", "Check for Updates"));
    auto* layout = new QVBoxLayout(this);
    auto* current = new QLabel(text("Current version: {current} ({channel})",
                                    {{"current", support::VERSION},
                                     {"channel", channel_label(running_channel(support::VERSION)).toStdString()}}));
    current->setWordWrap(true);
    layout->addWidget(current);
    layout->addSpacing(6);
    layout->addWidget(new QLabel(text("Checking updates on both channels (Release and Beta).")));
    layout->addSpacing(10);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("updateStatus"));
    status_->setWordWrap(true);
    // The status can contain error text from the network, so it is shown literally; markup is left
    // to the details label.
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    details_ = new QLabel;
    details_->setObjectName(QStringLiteral("updateDetails"));
    details_->setTextFormat(Qt::RichText);
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The label does not open links by itself, so each click is passed to the desktop here.
    connect(details_, &QLabel::linkActivated, this, [](const QString& link) { widgets::open_in_desktop(QUrl(link)); });
    layout->addWidget(details_);
    layout->addStretch();
    auto* remind = new QCheckBox(text("Don't remind me at startup"));
    remind->setObjectName(QStringLiteral("updateNoReminder"));
    // The box says the opposite of the setting, hence the negation here and in the handler. It is
    // set before the connection is made, so building the dialog stores nothing.
    remind->setChecked(!core::get_general_parameters()->check_updates_on_startup);
    connect(remind, &QCheckBox::toggled, this, [](bool ticked) {
        try {
            // Stored at each click, not when the dialog closes. If storing fails, the error is
            // logged and the box keeps its new state.
            core::update_general_parameters([&](core::GeneralParameters& p) { p.check_updates_on_startup = !ticked; });
        } catch (const std::exception& e) {
            logger().error("The start-up reminder setting was not stored: ", e.what());
        }
    });
    layout->addWidget(remind);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    close_ = buttons->button(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    start();
}

// Allows one query at a time: worker_ is set for its duration and cleared by the finished handler.
void _UpdateCheckDialog::start() {
    if (worker_) return;
    status_->setText(text("Checking for updates…"));
    details_->clear();
    close_->setEnabled(false);
    worker_ = new _MultiChannelUpdateCheckWorker(support::PACKAGE_VERSION, UPDATE_CHANNELS, this);
    connect(worker_, &_MultiChannelUpdateCheckWorker::success, this,
            [this](std::shared_ptr<const UpdateCheckResult> payload) { show_result(*payload); }, Qt::QueuedConnection);
    connect(worker_, &_MultiChannelUpdateCheckWorker::failure, this,
            [this](const QString& detail) { show_failure(detail); }, Qt::QueuedConnection);
    // The worker emits its result before its thread ends and both calls are queued, so the answer
    // is already shown when this runs. A close asked for in the meantime is carried out now.
    connect(worker_, &QThread::finished, this, [this] {
        worker_->deleteLater();
        worker_ = nullptr;
        close_->setEnabled(true);
        if (close_asked_) reject();
    }, Qt::QueuedConnection);
    worker_->start();
}

void _UpdateCheckDialog::show_result(const UpdateCheckResult& result) {
    // A window background in the darker half of the lightness range selects the dark colours.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const char* background = dark ? "#1a3d2a" : "#f4fff8";
    const char* border = "#3e9f6e";
    const char* ink = dark ? "#c8f0d8" : "#1a3a24";
    const char* link = dark ? "#ff9f40" : "#1a6e3a";
    QString boxes;
    QStringList failed;
    // Walks the fixed channel list, not the maps of the result, so boxes and failed names appear
    // in the same order each time.
    for (const std::string& channel : UPDATE_CHANNELS) {
        if (result.errors.count(channel)) failed << channel_label(channel);
        const auto it = result.responses.find(channel);
        if (it == result.responses.end() || !offers_update(it->second, support::VERSION)) continue;
        const QString url = safe_link(it->second.latest_download_url);
        // A refused link is shown as a dash, and the version found is still announced. The address
        // is escaped, since it lands inside an attribute and in the visible text.
        const QString shown = url.isEmpty() ? QStringLiteral("—")
                                            : QStringLiteral("<a style=\"color:%1\" href=\"%2\">%2</a>")
                                                  .arg(QLatin1String(link), url.toHtmlEscaped());
        // Text from the service is escaped before it enters the markup. The download line is
        // escaped with a marker in place of the link, which is then swapped in, so the link's own
        // tags survive.
        boxes += QStringLiteral("<div style=\"margin:8px 0; padding:10px; border:1px solid %1; border-radius:8px; "
                                "background:%2; color:%3\"><b>%4</b><br>%5<br>%6</div>")
                     .arg(QLatin1String(border), QLatin1String(background), QLatin1String(ink),
                          channel_label(channel).toHtmlEscaped(),
                          text("Latest version: {latest}", {{"latest", it->second.latest_version}}).toHtmlEscaped(),
                          text("Download: {url}", {{"url", "%URL%"}}).toHtmlEscaped().replace("%URL%", shown));
    }
    const std::string channels = failed.join(QStringLiteral(", ")).toStdString();
    // Three endings: an update found, with any failed channels named below; none found but some
    // channels failed, so no claim of being up to date; and all channels answered with nothing
    // newer.
    if (!boxes.isEmpty()) {
        QString status = text("Updates are available.");
        if (!failed.isEmpty()) status += "\n" + text("Some channels could not be checked: {channels}", {{"channels", channels}});
        status_->setText(status);
        details_->setText(boxes);
    } else if (!failed.isEmpty()) {
        status_->setText(text("Unable to fully check updates. Some channels could not be checked: {channels}",
                              {{"channels", channels}}));
        details_->clear();
    } else {
        status_->setText(text("You are up to date on both channels."));
        details_->clear();
    }
    // The layout is activated first so that the size hint takes in the new text; as the minimum
    // size it keeps the user from shrinking the window over it.
    layout()->activate();
    adjustSize();
    setMinimumSize(sizeHint());
}

void _UpdateCheckDialog::show_failure(const QString& detail) {
    status_->setText(text("Unable to contact the update server.\n{detail}", {{"detail", detail.toStdString()}}));
    details_->clear();
    layout()->activate();
    adjustSize();
    setMinimumSize(sizeHint());
}

// While the query runs, the close is put off and remembered, because the worker is a child of the
// dialog and a QThread must not be destroyed while running.
void _UpdateCheckDialog::closeEvent(QCloseEvent* event) {
    if (worker_) {
        close_asked_ = true;
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void check_for_updates(QWidget* parent) {
    // Created on the heap, because the dialog may have to outlive exec() until its worker has
    // ended.
    auto* dialog = new _UpdateCheckDialog(parent);
    dialog->exec();
    // Escape may close it while the query runs: it goes once the query has ended.
    if (dialog->querying())
        QObject::connect(dialog->findChild<QThread*>(), &QThread::finished, dialog, &QObject::deleteLater,
                         Qt::QueuedConnection);
    else
        dialog->deleteLater();
}

// Returns null when the setting turns the check off. Otherwise the worker deletes itself after it
// ends, so the caller must not use the pointer beyond that.
QThread* check_for_updates_on_startup(QWidget* parent) {
    if (!core::get_general_parameters()->check_updates_on_startup) return nullptr;
    auto* worker = new _MultiChannelUpdateCheckWorker(support::PACKAGE_VERSION, UPDATE_CHANNELS, parent);
    QPointer<QWidget> owner(parent);
    // Only success is connected: a start-up check that reaches no channel shows no message.
    QObject::connect(worker, &_MultiChannelUpdateCheckWorker::success, parent,
                     [owner](std::shared_ptr<const UpdateCheckResult> payload) {
                         bool any = false;
                         for (const std::string& channel : UPDATE_CHANNELS)
                             if (const auto it = payload->responses.find(channel);
                                 it != payload->responses.end() && offers_update(it->second, support::VERSION))
                                 any = true;
                         // The payload only decides whether to open the dialog, which then makes
                         // its own query. The pointer is tested because the window may have gone
                         // by then.
                         if (any && owner) check_for_updates(owner);
                     },
                     Qt::QueuedConnection);
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater, Qt::QueuedConnection);
    worker->start();
    return worker;
}

}  // namespace morcela::controllers
