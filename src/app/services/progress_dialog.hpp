#pragma once

// The progress dialog of a tool's background job: shown at once, kept open at its end until the
// job's result is handled.

#include <QIcon>
#include <QString>
#include <Qt>

class QProgressDialog;
class QWidget;

namespace morcela::services {

struct ProgressDialogSpec {
    QString label{};
    QString cancel_text{};
    QString title{};
    QString object_name{};  // tests find the dialog by it
    int maximum = 100;
    Qt::WindowModality modality = Qt::WindowModal;
    QIcon icon{};  // null: the application's
};

// The dialog at 0 on parent, shown; the caller owns it (parent deletes it at the latest).
QProgressDialog* open_progress_dialog(QWidget* parent, const ProgressDialogSpec& spec);

// Fills the bar, closes the dialog and deletes it later; nothing without one.
void finish_progress_dialog(QProgressDialog* dialog);

}  // namespace morcela::services
