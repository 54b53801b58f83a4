#pragma once

// A compact SmartSelect / Extract frame at the bottom of the Prepare files sidebar: a title, a
// shortcut help, a SmartSelection button, six square selection-action buttons and Extract
// geometry. It only emits signals; it is built hidden and the tool works from its options panel.

#include <QFrame>
#include <QPointer>
#include <QString>

class QPushButton;

namespace morcela::extract_ui {

class ExtractSidebarPanel : public QFrame {
    Q_OBJECT
public:
    explicit ExtractSidebarPanel(QWidget* parent = nullptr);

    QPointer<QPushButton> smart_select_btn;
    QPointer<QPushButton> extract_btn;

signals:
    void smart_action_requested(const QString& action);
    void extract_requested();
};

}  // namespace morcela::extract_ui
