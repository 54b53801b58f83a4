#pragma once

// The progress box of a regrow on the GUI thread: nothing for the first 0.8 s, then a
// window-modal box with the faces reached, Stop (keep the region so far) and Cancel (apply
// nothing), fed every 4096 visited faces.

#include "smart_select/selector_grow.hpp"

#include <QElapsedTimer>
#include <QPointer>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace morcela::smart_select {

inline constexpr double _PROP_PROGRESS_DELAY_S = 0.8;

class GrowProgressBox {
public:
    explicit GrowProgressBox(QWidget* window);
    ~GrowProgressBox();

    GrowOrder on_progress(std::size_t faces);
    void enter_display_phase();
    void close();
    GrowOrder command() const { return command_; }

private:
    void show(const QString& text);

    QWidget* window_;
    QElapsedTimer started_;
    QPointer<QDialog> dialog_;
    QPointer<QLabel> label_;
    QPointer<QPushButton> stop_;
    QPointer<QPushButton> cancel_;
    GrowOrder command_ = GrowOrder::go;
};

}  // namespace morcela::smart_select
