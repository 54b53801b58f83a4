/*
 * Shows the progress of several workers by mixing their real reports with small timer-driven
 * steps. set_thread feeds each report into a Worker record, whose percent and active flag decide
 * whether its timer runs; every tick calls pace, which creeps the bar towards a ceiling. The
 * overall bar is separate and moves only through set_overall. Cancelling sets a flag, stops the
 * timers and signals the owner, who remains responsible for closing the dialog.
 */
#include "widgets/multi_progress_dialog.hpp"

#include "widgets/translation.hpp"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace morcela::widgets {

namespace {

constexpr char CTX[] = "split progress dialog";
constexpr char WORKER_CTX[] = "split worker progress";

// Pacing moves a bar by 2 below this percent, by 1 from it on, and never past the ceiling.
constexpr int PACE_SLOW_FROM = 30;
// Ticks alone take a bar from 0 to 30 in 15 steps and on to 90 in 60 more, about 19 seconds at 250
// ms; the last tenth is left to real reports.
constexpr int PACE_CEILING = 90;

QString overall_text(const QString& label) {
    return translated(CTX, "Overall \u2014 {label}", {{"label", label.toStdString()}});
}

}  // namespace

MultiProgressDialog::MultiProgressDialog(int num_workers, int total, QWidget* parent,
                                         const std::optional<QString>& title,
                                         const std::optional<QString>& group_title,
                                         const std::optional<QString>& worker_label)
    : QDialog(parent) {
    const int count = std::max(1, num_workers);
    // A QProgressBar with the range 0 to 0 shows a busy animation, so the maximum is kept at 1 or
    // more.
    const int maximum = std::max(1, total);
    setObjectName(QStringLiteral("multiProgressDialog"));
    setWindowTitle(title ? *title : translated(CTX, "Split Progress..."));
    setModal(true);
    setMinimumWidth(450);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);

    auto* group = new QGroupBox(this);
    group->setObjectName(QStringLiteral("workerGroup"));
    group->setTitle(group_title ? QString(*group_title).replace(QStringLiteral("{count}"), QString::number(count))
                                : translated(CTX, "Morcela ({count})", {{"count", static_cast<long long>(count)}}));
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // Sized once, before any pointer to an element is handed out; growing the vector later would
    // invalidate the pointers worker() returns.
    workers_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const long long index = i + 1;
        const QString label = worker_label
                                  ? QString(*worker_label).replace(QStringLiteral("{index}"), QString::number(index))
                                  : translated(CTX, "Morcela {index}", {{"index", index}});
        Worker& w = workers_[static_cast<std::size_t>(i)];
        w.bar = new QProgressBar(group);
        w.bar->setObjectName(QStringLiteral("workerBar%1").arg(i));
        w.bar->setRange(0, 100);
        w.bar->setValue(0);
        w.bar->setTextVisible(false);
        w.bar->setFixedHeight(10);
        grid->addWidget(new QLabel(label, group), i, 0);
        grid->addWidget(w.bar, i, 1);
        w.timer = new QTimer(this);
        w.timer->setInterval(PACE_INTERVAL_MS);
        // The tick captures the index and looks the worker up again, so it holds no address into
        // workers_.
        connect(w.timer, &QTimer::timeout, this, [this, i] { pace(i); });
    }
    layout->addWidget(group);

    overall_label_ = new QLabel(translated(CTX, "Overall"), this);
    overall_label_->setObjectName(QStringLiteral("overallLabel"));
    layout->addWidget(overall_label_);
    overall_bar_ = new QProgressBar(this);
    overall_bar_->setObjectName(QStringLiteral("overallBar"));
    overall_bar_->setRange(0, maximum);
    overall_bar_->setValue(0);
    overall_bar_->setFormat(QStringLiteral("%v / %m"));
    overall_bar_->setFixedHeight(20);
    layout->addWidget(overall_bar_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::rejected, this, &MultiProgressDialog::reject);
    layout->addWidget(buttons_);
}

// The range is checked while the id is still signed; a negative id cast to size_t would become a
// huge index.
MultiProgressDialog::Worker* MultiProgressDialog::worker(int worker_id) {
    if (worker_id < 0 || worker_id >= num_workers()) return nullptr;
    return &workers_[static_cast<std::size_t>(worker_id)];
}

const MultiProgressDialog::Worker* MultiProgressDialog::worker(int worker_id) const {
    if (worker_id < 0 || worker_id >= num_workers()) return nullptr;
    return &workers_[static_cast<std::size_t>(worker_id)];
}

QProgressBar* MultiProgressDialog::thread_bar(int worker_id) const {
    const Worker* w = worker(worker_id);
    return w ? w->bar : nullptr;
}

QPushButton* MultiProgressDialog::cancel_button() const { return buttons_->button(QDialogButtonBox::Cancel); }

int MultiProgressDialog::thread_percent(int worker_id) const {
    const Worker* w = worker(worker_id);
    return w ? w->percent : -1;
}

bool MultiProgressDialog::is_pacing(int worker_id) const {
    const Worker* w = worker(worker_id);
    return w && w->active && w->timer->isActive();
}

// percent and the bar's value change together here, so the logic can read percent without asking
// the widget.
void MultiProgressDialog::show_percent(Worker& w, int percent) {
    w.percent = percent;
    w.bar->setValue(percent);
}

// Clearing active as well as stopping the timer matters: set_thread restarts the timer of a worker
// that is still active.
void MultiProgressDialog::stop_pacing(Worker& w) {
    w.active = false;
    w.timer->stop();
}

// The label and the step are handled independently, so a negative step with a label changes just
// the text. With the bar at 5, a late report of 3 leaves it at 5.
void MultiProgressDialog::set_overall(int step, const QString& label) {
    if (!label.isEmpty() && !cancelled_) overall_label_->setText(overall_text(label));
    if (step < 0 || step > overall_bar_->maximum()) return;
    overall_bar_->setValue(std::max(step, overall_bar_->value()));
}

void MultiProgressDialog::set_thread(int worker_id, int pct, const QString& text) {
    Worker* w = worker(worker_id);
    if (!w) return;
    pct = std::clamp(pct, 0, 100);
    const QString lowered = text.toLower();
    // The English word may stand anywhere in the text, while the translated word must be the whole
    // text, ignoring case.
    const bool error = lowered.contains(QStringLiteral("error")) || lowered == translated(WORKER_CTX, "error").toLower();
    const bool restart =
        lowered.contains(QStringLiteral("restart")) || lowered == translated(WORKER_CTX, "restarted").toLower();
    // "restart" contains "start" and so sets both flags. A bare 0 percent starts an idle worker
    // but does not reset one that is already active.
    const bool start = lowered.contains(QStringLiteral("start")) || (pct == 0 && !w->active);
    const bool done = pct >= 100;

    // An error wins over everything else in the report, even 100 percent: the bar drops to 0 and
    // stays idle until a new start.
    if (error) {
        stop_pacing(*w);
        show_percent(*w, 0);
        return;
    }
    // A start shows 0 whatever percent came with it, so "start" at 40 shows 0; the exception is
    // 100, which the next step turns into a finished bar.
    if (start || restart) {
        show_percent(*w, 0);
        w->active = true;
    }
    if (done) {
        show_percent(*w, 100);
        stop_pacing(*w);
        return;
    }
    // Real reports never pull a bar back: if pacing reached 34, a report of 30 is ignored and one
    // of 50 jumps ahead.
    if (!start && !restart && pct > w->percent) show_percent(*w, pct);
    if (w->active && !w->timer->isActive()) w->timer->start();
}

void MultiProgressDialog::pace(int worker_id) {
    Worker* w = worker(worker_id);
    if (!w || !w->active) return;
    if (w->percent >= 100) {
        stop_pacing(*w);
        return;
    }
    const int step = w->percent < PACE_SLOW_FROM ? 2 : 1;
    const int next = std::min(w->percent + step, PACE_CEILING);
    // A bar that a report took past the ceiling stays put: at 95, next is 90 and nothing changes.
    if (next > w->percent) show_percent(*w, next);
}

// QDialog::reject is deliberately not called, since it would hide the dialog; Escape and the
// window's close button also arrive here.
void MultiProgressDialog::reject() {
    if (cancelled_) return;
    // Set before the signal goes out, so a slot that reads isCanceled() sees true, and later
    // set_overall labels cannot replace the cancelling text.
    cancelled_ = true;
    for (Worker& w : workers_) stop_pacing(w);
    overall_label_->setText(overall_text(translated(CTX, "Cancelling\u2026")));
    if (QPushButton* cancel = cancel_button()) cancel->setEnabled(false);
    emit cancel_requested();
}

}  // namespace morcela::widgets
