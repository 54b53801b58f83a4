/*
 * Watches cut-size inputs across the main window and ends an active PreSplit when one of them
 * reports an edit. The mode manager's signal drives it: entering PRESPLIT arms the monitor, which
 * searches the window and connects the inputs, and any other mode disarms it and drops those
 * connections. The connection list and the active flag change together, so arming twice does not
 * connect twice. Inputs are found first by fixed names and then by a text test, with the PreSplit
 * panel's own fields left out.
 */
#include "ui/presplit_guard.hpp"

#include "controllers/presplit.hpp"
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include <set>

namespace morcela::ui {

using morcela::widgets::widget_id;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.presplit_guard"); }

const char* const WATCHED_BY_NAME[] = {"spinXSize",          "spinYSize",          "spinZSize",
                                       "doubleSpinBox_XSize", "doubleSpinBox_YSize", "doubleSpinBox_ZSize",
                                       "sbXSize",            "sbYSize",            "sbZSize",
                                       "spCutX",             "spCutY",             "spCutZ"};

// The comparison is case-sensitive, so callers pass text that is already lower-cased.
bool size_like(const QString& text) {
    return text.contains(QLatin1String("size")) &&
           (text.contains(QLatin1Char('x')) || text.contains(QLatin1Char('y')) || text.contains(QLatin1Char('z')));
}

}  // namespace

// The signal reports only later changes, so the current mode is applied by hand after connecting;
// a monitor made while the window is already in PRESPLIT is armed at once. Without a mode manager
// nothing arms it.
PresplitPrerequisiteMonitor::PresplitPrerequisiteMonitor(MainWindow& window) : QObject(&window), _window(&window) {
    setObjectName(QStringLiteral("presplitPrerequisiteMonitor"));
    if (window.mode_manager) {
        try {
            connect(window.mode_manager.get(), &modes::ModeManager::mode_changed, this,
                    [this](modes::AppMode, modes::AppMode current) { follow_mode(current); });
        } catch (const std::exception& e) {
            logger().debug("Mode signal: ", e.what());
        }
        if (const auto mode = window.mode_manager->current_mode()) follow_mode(*mode);
    }
}

std::vector<std::string> PresplitPrerequisiteMonitor::watched_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, connection] : _connections) labels.push_back(label);
    return labels;
}

// The three texts are joined with spaces so that a match cannot form across the end of one and the
// start of the next.
bool PresplitPrerequisiteMonitor::passes_size_test(const QAbstractSpinBox& box) {
    const QString text =
        box.objectName().toLower() + QLatin1Char(' ') + box.toolTip().toLower() + QLatin1Char(' ') + box.accessibleName().toLower();
    return size_like(text);
}

void PresplitPrerequisiteMonitor::follow_mode(modes::AppMode mode) {
    if (mode == modes::AppMode::PRESPLIT) arm();
    else disarm();
}

void PresplitPrerequisiteMonitor::arm() {
    if (_active || !_window) return;
    MainWindow& win = *_window;
    std::set<std::string> logged;
    // Connections that failed are dropped and get no label. A spin box registers two signals under
    // one label, so the set keeps the log to one line for it while the list holds both entries.
    const auto watch = [&](const std::string& label, QMetaObject::Connection connection) {
        if (!connection) return;
        _connections.emplace_back(label, std::move(connection));
        if (logged.insert(label).second) logger().info("PreSplit auto-off wired to ", label);
    };
    const auto watch_box = [&](QAbstractSpinBox* box, const std::string& label) {
        if (auto* spin = qobject_cast<QSpinBox*>(box))
            watch(label, connect(spin, &QSpinBox::valueChanged, this, [this] { on_change(); }));
        else if (auto* spin_d = qobject_cast<QDoubleSpinBox*>(box))
            watch(label, connect(spin_d, &QDoubleSpinBox::valueChanged, this, [this] { on_change(); }));
        // This comes on top of valueChanged: Qt also sends editingFinished on Enter or loss of
        // focus, so on_change can run more than once for one edit.
        watch(label, connect(box, &QAbstractSpinBox::editingFinished, this, [this] { on_change(); }));
    };
    if (win.ui) {
        // Widgets in excluded belong to the PreSplit itself, where an edit must not end the mode.
        // Those in taken were already wired by name, and skipping them keeps the text test from
        // wiring a box twice.
        std::set<std::uintptr_t> excluded, taken;
        for (QObject* own : std::initializer_list<QObject*>{win.ui->XspinBox, win.ui->YYspinBox_2, win.ui->ZspinBox_3,
                                                            win.findChild<QDoubleSpinBox*>("doubleSpinBox_PyrBase"),
                                                            win.findChild<QObject*>("radioFilament"),
                                                            win.findChild<QObject*>("radioResin")})
            if (own) excluded.insert(widget_id(own));
        for (const char* name : WATCHED_BY_NAME) {
            auto* box = win.findChild<QAbstractSpinBox*>(QString::fromLatin1(name));
            if (!box || (!qobject_cast<QSpinBox*>(box) && !qobject_cast<QDoubleSpinBox*>(box))) continue;
            if (excluded.count(widget_id(box))) continue;
            watch_box(box, name);
            taken.insert(widget_id(box));
        }
        const auto by_test = [&](const auto& boxes) {
            for (QAbstractSpinBox* box : boxes) {
                if (excluded.count(widget_id(box)) || taken.count(widget_id(box)) || !passes_size_test(*box)) continue;
                // A box without an object name is labelled with its class, so several nameless
                // ones can share a label such as QDoubleSpinBox.
                const QString name = box->objectName();
                watch_box(box, (name.isEmpty() ? QString::fromLatin1(box->metaObject()->className()) : name).toStdString());
                taken.insert(widget_id(box));
            }
        };
        by_test(morcela::widgets::iter_widgets<QDoubleSpinBox>(&win));
        by_test(morcela::widgets::iter_widgets<QSpinBox>(&win));
        for (QLineEdit* edit : morcela::widgets::iter_widgets<QLineEdit>(&win)) {
            if (!size_like(edit->objectName().toLower())) continue;
            watch(morcela::widgets::translated("presplit", "LineEdit {object_name}", {{"object_name", edit->objectName().toStdString()}})
                      .toStdString(),
                  connect(edit, &QLineEdit::editingFinished, this, [this] { on_change(); }));
        }
    }
    // Set even when no input was found, so a further arm() returns early until disarm() has run.
    _active = true;
}

void PresplitPrerequisiteMonitor::disarm() {
    if (!_active) return;
    for (const auto& [label, connection] : _connections) morcela::widgets::try_disconnect(connection);
    _connections.clear();
    _active = false;
}

// The pointer turns null once the window is destroyed, and a late signal then does nothing.
void PresplitPrerequisiteMonitor::on_change() {
    if (_window) controllers::disable_presplit_if_active(*_window);
}

}  // namespace morcela::ui
