/*
 * Reports a running growth to the user and carries the answer back. The growth calls on_progress
 * with its face count; past the delay, the first call builds the dialog, and each shown update
 * pumps Qt events so that a click can change command_, which is then returned as the order to
 * follow. The display step that comes after uses the same dialog through enter_display_phase, with
 * its buttons off.
 */
#include "smart_select/grow_progress_box.hpp"

#include "widgets/translation.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace morcela::smart_select {

namespace {

// Escape and the close box cancel.
class GrowDialog : public QDialog {
public:
    GrowDialog(QWidget* parent, GrowOrder* command) : QDialog(parent), command_(command) {}

protected:
    // The base is not called, so the dialog stays visible and only the order changes.
    void reject() override { *command_ = GrowOrder::cancel; }

private:
    GrowOrder* command_;
};

// Commas go in from the right: 1234567 gets one at index 4, then one at 1, giving 1,234,567.
QString grouped(std::size_t n) {
    QString digits = QString::number(qulonglong(n));
    for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ',');
    return digits;
}

}  // namespace

GrowProgressBox::GrowProgressBox(QWidget* window) : window_(window) { started_.start(); }

GrowProgressBox::~GrowProgressBox() { close(); }

void GrowProgressBox::show(const QString& text) {
    if (!dialog_) {
        auto* dialog = new GrowDialog(window_, &command_);
        dialog->setObjectName(QStringLiteral("grow_progress_box"));
        dialog->setWindowTitle(QStringLiteral("Morcela"));
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setMinimumWidth(280);
        auto* layout = new QVBoxLayout(dialog);
        label_ = new QLabel(dialog);
        layout->addWidget(label_);
        auto* bar = new QProgressBar(dialog);
        // An empty range shows a busy bar, as no total is known.
        bar->setRange(0, 0);
        layout->addWidget(bar);
        auto* row = new QHBoxLayout;
        row->addStretch();
        stop_ = new QPushButton(widgets::translated("extract", "Stop"), dialog);
        cancel_ = new QPushButton(widgets::translated("extract", "Cancel"), dialog);
        row->addWidget(stop_);
        row->addWidget(cancel_);
        layout->addLayout(row);
        QObject::connect(stop_, &QPushButton::clicked, dialog, [this] { command_ = GrowOrder::stop; });
        QObject::connect(cancel_, &QPushButton::clicked, dialog, [this] { command_ = GrowOrder::cancel; });
        dialog_ = dialog;
        dialog->show();
    }
    label_->setText(text);
}

GrowOrder GrowProgressBox::on_progress(std::size_t faces) {
    if (command_ == GrowOrder::go && started_.elapsed() < _PROP_PROGRESS_DELAY_S * 1000) return GrowOrder::go;
    // The count goes in after the translation, so the looked-up key stays constant.
    QString text = widgets::translated("extract", "Computing selection... {faces} faces");
    show(text.replace(QStringLiteral("{faces}"), grouped(faces)));
    // Button handlers run here, on this thread, so command_ below already holds a click just made.
    QApplication::processEvents();
    return command_;
}

void GrowProgressBox::enter_display_phase() {
    if (!dialog_ && started_.elapsed() < _PROP_PROGRESS_DELAY_S * 1000) return;
    show(widgets::translated("extract", "Updating display..."));
    if (stop_) stop_->setEnabled(false);
    if (cancel_) cancel_->setEnabled(false);
    // Repaints the new text while clicks and keys stay queued.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void GrowProgressBox::close() {
    if (!dialog_) return;
    dialog_->close();
    dialog_->deleteLater();
    dialog_ = nullptr;
}

}  // namespace morcela::smart_select
