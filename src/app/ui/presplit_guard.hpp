#pragma once

// Leaves the PreSplit when a cut-size input outside the PreSplit panel's own size fields
// changes: armed while the mode is PRESPLIT, disarmed in every other mode.

#include "ui/modes/base_mode.hpp"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <string>
#include <vector>

class QAbstractSpinBox;

namespace morcela::ui {

class MainWindow;

class PresplitPrerequisiteMonitor : public QObject {
    Q_OBJECT

public:
    explicit PresplitPrerequisiteMonitor(MainWindow& window);

    bool active() const { return _active; }
    // Labels of the watched signals (one entry per connection).
    std::vector<std::string> watched_labels() const;

    // A spin box passes when its object name, tool tip or accessible name, lower-cased,
    // holds "size" and one of the letters x, y, z.
    static bool passes_size_test(const QAbstractSpinBox& box);

private:
    void follow_mode(modes::AppMode mode);
    void arm();
    void disarm();
    void on_change();

    QPointer<MainWindow> _window;
    std::vector<std::pair<std::string, QMetaObject::Connection>> _connections;
    bool _active = false;
};

}  // namespace morcela::ui
