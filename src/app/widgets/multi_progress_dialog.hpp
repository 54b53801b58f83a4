#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace morcela::widgets {

// A modal progress window with one thin bar per worker thread and one overall bar. Worker
// bars creep forward between sparse reports; Cancel asks the owner to stop and leaves the
// dialog on screen until the owner accepts it.
class MultiProgressDialog : public QDialog {
    Q_OBJECT

public:
    // Pacing of a worker's bar between reports.
    static constexpr int PACE_INTERVAL_MS = 250;

    // Texts given here are translated already; "{count}" in group_title becomes the worker
    // count and "{index}" in worker_label the worker's number from 1. A worker count or a
    // total below 1 counts as 1.
    MultiProgressDialog(int num_workers, int total, QWidget* parent = nullptr,
                        const std::optional<QString>& title = {}, const std::optional<QString>& group_title = {},
                        const std::optional<QString>& worker_label = {});

    int num_workers() const { return static_cast<int>(workers_.size()); }

    // Advances the overall bar to step (never back; a step outside 0 to its maximum is
    // ignored). A non-empty label shows as "Overall — {label}" until a cancel.
    void set_overall(int step, const QString& label = {});
    // A worker's report: percent (clamped to 0..100) and a text that may mark a start, a
    // restart or an error. Ignored for a worker outside 0..num_workers()-1.
    void set_thread(int worker_id, int pct, const QString& text = {});
    // One pacing step of a worker's bar (its timer's tick).
    void pace(int worker_id);

    // The first cancel stops the pacing, shows "Cancelling…", disables Cancel and emits
    // cancel_requested; the dialog stays open. Later cancels do nothing.
    void reject() override;
    bool isCanceled() const { return cancelled_; }

    // The widgets, for the owner and for checks; null for a worker out of range.
    QProgressBar* thread_bar(int worker_id) const;
    QProgressBar* overall_bar() const { return overall_bar_; }
    QLabel* overall_label() const { return overall_label_; }
    QPushButton* cancel_button() const;
    // The worker's current percent (-1 out of range) and whether its bar is pacing.
    int thread_percent(int worker_id) const;
    bool is_pacing(int worker_id) const;

signals:
    void cancel_requested();

private:
    struct Worker {
        QProgressBar* bar = nullptr;
        QTimer* timer = nullptr;
        int percent = 0;
        bool active = false;
    };

    Worker* worker(int worker_id);
    const Worker* worker(int worker_id) const;
    void show_percent(Worker& w, int percent);
    void stop_pacing(Worker& w);

    std::vector<Worker> workers_;
    QLabel* overall_label_ = nullptr;
    QProgressBar* overall_bar_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    bool cancelled_ = false;
};

}  // namespace morcela::widgets
