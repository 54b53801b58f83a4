/*
 * Builds a row from a check box without text and a wrapping label, and puts an event filter on the
 * label that turns left clicks into toggles of the box.
 */
#include "widgets/wrapped_check.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace morcela::widgets {

namespace {

// Toggles its check box on a left click of the label it watches.
class LabelToggle : public QObject {
public:
    LabelToggle(QCheckBox* box, QObject* parent) : QObject(parent), box_(box) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // With the box disabled the release goes on to the label as usual, so a click changes
        // nothing.
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && box_->isEnabled()) {
            box_->toggle();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QCheckBox* box_;
};

}  // namespace

QWidget* wrapped_check_row(const QString& text, QWidget* parent, QCheckBox** box) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* check = new QCheckBox(row);
    // The box has no text of its own, so assistive tools need the name set here.
    check->setAccessibleName(text);
    auto* label = new QLabel(text, row);
    // Keeps markup characters in the caller's text literal.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setBuddy(check);
    // The label owns its filter, and label and box both belong to the row, so none of them needs
    // deleting by the caller.
    label->installEventFilter(new LabelToggle(check, label));
    layout->addWidget(check, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    if (box) *box = check;
    return row;
}

}  // namespace morcela::widgets
