#pragma once

// Help > Check for Updates and the quiet check at start-up. The update service answers one
// HTTPS GET per channel, <endpoint>?version=<v>&channel=<c>, with a small JSON object holding
// latest_version and latest_download_url. Nothing is ever downloaded or run.

#include "core/error.hpp"

#include "workers/job.hpp"

#include <QDialog>
#include <QString>
#include <QThread>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QCloseEvent;
class QLabel;
class QPushButton;
class QWidget;

namespace morcela::controllers {

// Where the service is: the user setting "updates/endpoint", else the build's
// MORCELA_UPDATE_ENDPOINT; empty when neither is set. Only https: addresses, and http: on
// this machine's loopback, are used.
struct UpdateService {
    QString endpoint;
    int timeout_ms = 10000;
    qint64 max_answer_bytes = 64 * 1024;
};
UpdateService update_service();

class VersionCheckError : public InternalError {
public:
    VersionCheckError(std::string detail, std::string message = {});
    std::string detail;
    std::string message;
};

struct VersionAnswer {
    std::string latest_version;
    std::string latest_download_url;
};

class VersionCheckClient {
public:
    explicit VersionCheckClient(UpdateService service = update_service());
    // Blocks the calling thread (never the GUI thread); throws VersionCheckError.
    VersionAnswer check_version(const std::string& version, const std::string& channel) const;

private:
    UpdateService service_;
};

struct UpdateCheckResult {
    std::map<std::string, VersionAnswer> responses;
    std::map<std::string, std::string> errors;  // detail of each failed channel
};

inline const std::vector<std::string> UPDATE_CHANNELS = {"release", "beta"};

// "Release", "Beta", else the name as it is.
QString channel_label(const std::string& channel);
// Whether an answer offers a version newer than the running one.
bool offers_update(const VersionAnswer& answer, const std::string& current);
// The channel of the running version: "beta" when its label says so.
std::string running_channel(const std::string& version);

class _MultiChannelUpdateCheckWorker : public workers::Job {
    Q_OBJECT
public:
    _MultiChannelUpdateCheckWorker(std::string version, std::vector<std::string> channels, QObject* parent = nullptr);

signals:
    void success(std::shared_ptr<const morcela::controllers::UpdateCheckResult> payload);
    void failure(QString detail);

protected:
    void run() override;

private:
    std::string version_;
    std::vector<std::string> channels_;
};

class _UpdateCheckDialog : public QDialog {
public:
    explicit _UpdateCheckDialog(QWidget* parent);
    bool querying() const { return worker_ != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void start();
    void show_result(const UpdateCheckResult& result);
    void show_failure(const QString& detail);

    QLabel* status_ = nullptr;
    QLabel* details_ = nullptr;
    QPushButton* close_ = nullptr;
    _MultiChannelUpdateCheckWorker* worker_ = nullptr;
    bool close_asked_ = false;
};

void check_for_updates(QWidget* parent);
// Quiet: opens the dialog only when a channel offers an update. Returns the check's thread
// (a child of parent, deleted once it has ended); null when the check is turned off.
QThread* check_for_updates_on_startup(QWidget* parent);

}  // namespace morcela::controllers
