/*
 * Opens a job's progress dialog and later closes it, with Qt's automatic closing switched off so
 * that the job's end decides.
 */
#include "services/progress_dialog.hpp"

#include <QProgressDialog>

namespace morcela::services {

QProgressDialog* open_progress_dialog(QWidget* parent, const ProgressDialogSpec& spec) {
    auto* dialog = new QProgressDialog(spec.label, spec.cancel_text, 0, spec.maximum, parent);
    dialog->setObjectName(spec.object_name);
    dialog->setWindowTitle(spec.title);
    if (!spec.icon.isNull()) dialog->setWindowIcon(spec.icon);
    dialog->setWindowModality(spec.modality);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Qt otherwise waits a few seconds before showing it.
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();
    return dialog;
}

void finish_progress_dialog(QProgressDialog* dialog) {
    if (!dialog) return;
    // A fixed range fills the bar whatever maximum the job used, even 0.
    dialog->setRange(0, 100);
    dialog->setValue(100);
    dialog->close();
    dialog->deleteLater();
}

}  // namespace morcela::services
