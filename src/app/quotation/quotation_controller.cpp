/*
 * Ties the main window to the runner: menu entries and stored settings come in, and watching,
 * single runs or a batch go out. Construction loads the settings, creates the runner and adds the
 * menu entries, then leaves the first work to start(), which waits for the window to show. Changes
 * from the dialog and from the watch entry both pass through apply_settings(), which saves the
 * record before it updates the runner, the menu tick and the watch. In a batch run the runner's
 * final code is kept here and the application is then asked to quit.
 */
#include "quotation/quotation_controller.hpp"

#include "core/log.hpp"
#include "quotation/message_trap.hpp"
#include "quotation/quotation_config_dialog.hpp"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

namespace morcela::quotation_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.controller"); }

QString tq(const char* text) { return QCoreApplication::translate("quotation", text); }

}  // namespace

// The window owns the controller as its QObject parent, so the caller does not delete the returned
// pointer.
QuotationController* QuotationController::install(QMainWindow* window, const std::optional<QString>& batch_target,
                                                  const QStringList& arguments) {
    return new QuotationController(window, batch_target, arguments);
}

QuotationController::QuotationController(QMainWindow* window, const std::optional<QString>& batch_target,
                                         const QStringList& arguments)
    : QObject(window), window_(window), batch_target_(batch_target) {
    setObjectName(QStringLiteral("_quotation_controller"));
    settings_ = quotation::load_settings();
    runner_ = new QuotationRunner(window, settings_, this);
    connect(runner_, &QuotationRunner::state_changed, this, &QuotationController::show_status);
    if (batch_target_ || arguments.contains(QStringLiteral("-d")) || arguments.contains(QStringLiteral("-q"))) {
        if (!install_message_trap()) logger().warning("Quotation: diagnostics not installed");
    }
    install_menu();
    if (batch_target_) {
        // Set before anything runs, so closing the application early still reports 2 instead of an
        // empty code.
        batch_exit_code_ = 2;
        connect(runner_, &QuotationRunner::batch_finished, this, [this](int code) {
            batch_exit_code_ = code;
            logger().info("Quotation batch mode: done, exit code ", code, ", closing");
            // Quitting goes through a timer so that the runner's signal has returned before the
            // application starts to close.
            QTimer::singleShot(START_POLL_MS, qApp, &QCoreApplication::quit);
        });
        logger().info("Quotation batch mode (--batch): target='", batch_target_->toStdString(), "'");
    }
    if (batch_target_ || (settings_.watch_enabled && !settings_.job_folder.empty()))
        QTimer::singleShot(START_POLL_MS, this, &QuotationController::start);
    logger().info("Quotation mode installed: job folder='", settings_.job_folder, "', watch=",
                  settings_.watch_enabled ? "True" : "False");
}

// Without the menu the three action pointers stay null and the rest of the controller still works,
// which is why watch_ is tested before use elsewhere.
void QuotationController::install_menu() {
    QMenu* menu = window_ ? window_->findChild<QMenu*>(QStringLiteral("menuProject")) : nullptr;
    if (!menu) {
        logger().warning("Quotation: Project menu not found, entries not installed");
        return;
    }
    configuration_ = new QAction(tq("Automatic Slicing Configuration..."), window_);
    configuration_->setObjectName(QStringLiteral("actionQuotationConfiguration"));
    run_now_ = new QAction(tq("Automatic Slicing: Process Job Folder Now"), window_);
    run_now_->setObjectName(QStringLiteral("actionQuotationRunNow"));
    watch_ = new QAction(tq("Automatic Slicing: Watch Job Folder"), window_);
    watch_->setObjectName(QStringLiteral("actionQuotationWatch"));
    watch_->setCheckable(true);
    // Set before toggled is connected below; otherwise restoring the tick would already run
    // toggle_watch().
    watch_->setChecked(settings_.watch_enabled && !settings_.job_folder.empty());
    // Each entry is inserted before this same action, so they keep the order of the list:
    // configuration, run now, watch. In an empty menu it is null and insertAction() appends.
    QAction* first = menu->actions().isEmpty() ? nullptr : menu->actions().first();
    for (QAction* a : {configuration_, run_now_, watch_}) {
        // On macOS Qt moves entries whose text looks like a configuration or settings command into
        // the application menu; NoRole keeps them here.
        a->setMenuRole(QAction::NoRole);
        menu->insertAction(first, a);
    }
    if (first) menu->insertSeparator(first);
    else menu->addSeparator();
    connect(configuration_, &QAction::triggered, this, [this] { open_configuration(); });
    connect(run_now_, &QAction::triggered, this, &QuotationController::run_now);
    connect(watch_, &QAction::toggled, this, &QuotationController::toggle_watch);
}

// Calls itself again every START_POLL_MS until the window is visible. The watch settings are
// tested again afterwards because they may have changed during the wait.
void QuotationController::start() {
    if (!window_ || !window_->isVisible()) {
        QTimer::singleShot(START_POLL_MS, this, &QuotationController::start);
        return;
    }
    if (batch_target_)
        runner_->run_batch(*batch_target_);
    else if (settings_.watch_enabled && !settings_.job_folder.empty())
        runner_->start_watching();
}

bool QuotationController::open_configuration() {
    QuotationConfigDialog dialog(window_, settings_);
    if (dialog.exec() != QDialog::Accepted) return false;
    apply_settings(dialog.result_settings());
    return true;
}

void QuotationController::run_now() {
    // The second test is needed because the dialog can be accepted with a blank job folder.
    if (settings_.job_folder.empty() && (!open_configuration() || settings_.job_folder.empty())) return;
    runner_->run_once();
}

void QuotationController::toggle_watch(bool checked) {
    if (checked && settings_.job_folder.empty() && (!open_configuration() || settings_.job_folder.empty())) {
        if (watch_) {
            // Without the blocker, unticking would call toggle_watch(false) from inside this call
            // and save the settings again.
            const QSignalBlocker block(watch_);
            watch_->setChecked(false);
        }
        return;
    }
    // Works on a copy, since settings_ may change only after a successful save. If the dialog just
    // opened had cleared the tick, applying this copy sets it again.
    quotation::QuotationSettings s = settings_;
    s.watch_enabled = checked;
    apply_settings(s);
}

void QuotationController::apply_settings(const quotation::QuotationSettings& settings) {
    // When saving fails, settings_ and the runner keep the old record.
    if (!quotation::save_settings(settings)) return;
    settings_ = settings;
    runner_->update_settings(settings_);
    const bool wanted = settings_.watch_enabled && !settings_.job_folder.empty();
    if (watch_) {
        const QSignalBlocker block(watch_);
        watch_->setChecked(wanted);
    }
    // The runner already has the new record, so the watch starts with the new folder and interval.
    // A watch that is already active had its interval adjusted by update_settings() and is not
    // restarted.
    if (wanted && !runner_->is_watching()) runner_->start_watching();
    if (!wanted) runner_->stop_watching();
}

void QuotationController::show_status(const QString& text) {
    // The pointer turns null once the window is destroyed, while the runner may still send a last
    // status.
    if (!window_) return;
    if (text.isEmpty())
        window_->statusBar()->clearMessage();
    else
        window_->statusBar()->showMessage(text);
}

}  // namespace morcela::quotation_ui
