#pragma once

// The progress box of the Optimize computations: window-modal, no Cancel, shown only when
// the work lasts over 700 ms; the bar never reaches its end before close.

#include <QPointer>
#include <QString>

class QProgressDialog;
class QWidget;

namespace morcela::optimizesplit {

class BoxProgress {
public:
    BoxProgress(QWidget* window, int total, const QString& label);
    // Closes the box when close was not called.
    ~BoxProgress();
    BoxProgress(const BoxProgress&) = delete;
    BoxProgress& operator=(const BoxProgress&) = delete;

    void step();
    void close();

private:
    QPointer<QProgressDialog> dialog_;
    int count_ = 0;
};

}  // namespace morcela::optimizesplit
