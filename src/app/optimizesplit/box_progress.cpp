/*
 * Shows a modal progress dialog for a computation that reports its work through step, then fills
 * and discards it in close. The window is the dialog's Qt parent, and the guarded pointer turns
 * null if Qt deletes the dialog first. Without a dialog, step and close do nothing, so failing to
 * build one does not stop the computation.
 */
#include "optimizesplit/box_progress.hpp"

#include "core/log.hpp"

#include <QProgressDialog>

#include <algorithm>
#include <exception>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.box_progress"); }

}  // namespace

BoxProgress::BoxProgress(QWidget* window, int total, const QString& label) {
    try {
        auto* dialog = new QProgressDialog(label, QString(), 0, std::max(1, total), window);
        dialog->setObjectName(QStringLiteral("optimizeBoxProgress"));
        dialog->setCancelButton(nullptr);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setMinimumDuration(700);
        dialog->setWindowTitle(QStringLiteral("Morcela"));
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        dialog->setValue(0);
        dialog_ = dialog;
    } catch (const std::exception& e) {
        logger().error("Progress box unavailable: ", e.what());
    }
}

BoxProgress::~BoxProgress() { close(); }

void BoxProgress::step() {
    if (!dialog_) return;
    try {
        ++count_;
        // With a total of 10, the tenth step and later ones stay at 9; a total of 0 was raised to
        // 1, so the bar stays at 0.
        dialog_->setValue(std::min(count_, dialog_->maximum() - 1));
    } catch (const std::exception& e) {
        logger().error("Progress box step failed: ", e.what());
        dialog_ = nullptr;
    }
}

void BoxProgress::close() {
    if (!dialog_) return;
    try {
        dialog_->setValue(dialog_->maximum());
        dialog_->hide();
        dialog_->deleteLater();
    } catch (const std::exception& e) {
        logger().error("Progress box close failed: ", e.what());
    }
    dialog_ = nullptr;
}

}  // namespace morcela::optimizesplit
