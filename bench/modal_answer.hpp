#pragma once

// A question of the program shown while a bench drives the window: it gets its default answer
// (Yes or OK when none is set), and the bench records which boxes came.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <vector>

namespace morcela::bench {

class ModalAnswerer {
public:
    // Looks for a message box waiting for an answer; call it from a timer, which also runs in
    // the box's own event loop.
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box lives at the address of one that has gone: the pointer says which is which.
        if (!box || box == answering_.data()) return;
        answering_ = box;
        seen_.push_back(box->objectName().isEmpty() ? box->windowTitle().toStdString() : box->objectName().toStdString());
        QTimer::singleShot(0, box, [box] {
            QAbstractButton* button = box->defaultButton();
            if (!button) button = box->button(QMessageBox::Yes);
            if (!button) button = box->button(QMessageBox::Ok);
            if (button)
                button->click();
            else
                box->accept();
        });
    }
    const std::vector<std::string>& seen() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    QPointer<QMessageBox> answering_;
    std::vector<std::string> seen_;
};

}  // namespace morcela::bench
