#pragma once

// Answers a modal dialog as a user would, from a timer, once it shows.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>

namespace morcela::test {

// Watches for a dialog while it lives; *watch is true once it has acted.
class DialogWatch {
public:
    DialogWatch(QTimer* timer, std::shared_ptr<bool> acted) : timer_(timer), acted_(std::move(acted)) {}
    DialogWatch(DialogWatch&&) = default;
    DialogWatch& operator=(DialogWatch&&) = default;
    // A watch that is gone never acts, even before its timer is deleted.
    ~DialogWatch() {
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }
    bool operator*() const { return *acted_; }

private:
    QPointer<QTimer> timer_;
    std::shared_ptr<bool> acted_;
};

// Calls act on the next active modal dialog of type D (of that object name when given),
// while the returned watch lives and for at most timeout_ms.
template <typename D>
[[nodiscard]] DialogWatch on_next_dialog(std::function<void(D*)> act, const QString& name = {},
                                         int timeout_ms = 30000) {
    auto acted = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    const QDeadlineTimer deadline(timeout_ms);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act, name, deadline, acted] {
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (dialog && (name.isEmpty() || dialog->objectName() == name)) {
            timer->stop();
            *acted = true;
            act(dialog);
        } else if (deadline.hasExpired()) {
            timer->stop();
        }
    });
    timer->start();
    return DialogWatch(timer, acted);
}

// Presses a standard button of the next message box and keeps its text.
[[nodiscard]] inline DialogWatch press_in_next_message_box(QMessageBox::StandardButton button,
                                                       std::shared_ptr<QString> text = {}, int timeout_ms = 30000) {
    return on_next_dialog<QMessageBox>(
        [button, text](QMessageBox* box) {
            if (text) *text = box->text();
            if (QAbstractButton* b = box->button(button)) b->click();
            else box->reject();
        },
        {}, timeout_ms);
}

// Chooses a path in the next file dialog of that object name.
[[nodiscard]] inline DialogWatch choose_in_next_file_dialog(const std::filesystem::path& path, const QString& name) {
    return on_next_dialog<QFileDialog>(
        [path](QFileDialog* dialog) {
            // Typed into the file name field, as a user does.
            const QString text = QString::fromStdString(path.string());
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) field->setText(text);
            else dialog->selectFile(text);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as its OK button calls it
        },
        name);
}

}  // namespace morcela::test
