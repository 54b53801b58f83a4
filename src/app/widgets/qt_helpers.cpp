#include "widgets/qt_helpers.hpp"

#include "support/app_identity.hpp"

#include <QSettings>
#include <QString>
#include <QWidget>

namespace morcela::widgets {

SignalBlocker::SignalBlocker(std::initializer_list<QObject*> objects) {
    saved_.reserve(objects.size());
    for (QObject* object : objects) {
        if (!object) continue;
        saved_.emplace_back(object, object->blockSignals(true));
    }
}

SignalBlocker::~SignalBlocker() {
    // Reverse order, so an object listed twice ends in its first saved state.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        if (it->first) it->first->blockSignals(it->second);
}

PaintsHeld::PaintsHeld(QWidget* widget) : widget_(widget) {
    if (!widget) return;
    // Its own setting, not the one its parent may impose for now.
    was_enabled_ = !widget->testAttribute(Qt::WA_ForceUpdatesDisabled);
    widget->setUpdatesEnabled(false);
}

PaintsHeld::~PaintsHeld() {
    if (widget_ && was_enabled_) widget_->setUpdatesEnabled(true);
}

std::uintptr_t widget_id(const QObject* object) {
    // The object's identity: asking a widget for winId() would turn it into a native window.
    return reinterpret_cast<std::uintptr_t>(object);
}

void try_disconnect(const QMetaObject::Connection& connection) {
    if (connection) QObject::disconnect(connection);
}

std::unique_ptr<QSettings> app_settings() {
    return std::make_unique<QSettings>(QString::fromUtf8(support::SETTINGS_ORG), QString::fromUtf8(support::APP_NAME));
}

}  // namespace morcela::widgets
