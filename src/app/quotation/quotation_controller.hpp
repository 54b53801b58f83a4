#pragma once

// The Quotation mode of the main window: three entries of the Project menu, the runner's status
// in the status bar, the watch or the batch run once the window shows, and the batch's exit code.

#include "quotation/quotation_runner.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QAction;
class QMainWindow;

namespace morcela::quotation_ui {

inline constexpr int START_POLL_MS = 300;

class QuotationController : public QObject {
    Q_OBJECT
public:
    // Creates the controller as a child of the window; batch_target: the text after --batch.
    static QuotationController* install(QMainWindow* window, const std::optional<QString>& batch_target,
                                        const QStringList& arguments);

    QuotationController(QMainWindow* window, const std::optional<QString>& batch_target, const QStringList& arguments);

    // True when the dialog was accepted and its record applied.
    bool open_configuration();
    void run_now();
    void toggle_watch(bool checked);
    void apply_settings(const quotation::QuotationSettings& settings);

    // Null outside a batch run; 2 from installation to the end of the run; then the run's code.
    std::optional<int> batch_exit_code() const { return batch_exit_code_; }
    QuotationRunner* runner() const { return runner_; }
    const quotation::QuotationSettings& settings() const { return settings_; }
    QAction* configuration_action() const { return configuration_; }
    QAction* run_now_action() const { return run_now_; }
    QAction* watch_action() const { return watch_; }

private:
    void install_menu();
    void start();
    void show_status(const QString& text);

    QPointer<QMainWindow> window_;
    quotation::QuotationSettings settings_;
    QuotationRunner* runner_ = nullptr;
    QAction* configuration_ = nullptr;
    QAction* run_now_ = nullptr;
    QAction* watch_ = nullptr;
    std::optional<int> batch_exit_code_;
    std::optional<QString> batch_target_;
};

}  // namespace morcela::quotation_ui
