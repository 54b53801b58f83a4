#include "ui/qt_helpers.hpp"

#include "support/app_identity.hpp"

#include <QSettings>
#include <QString>

namespace morcela::ui {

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

}  // namespace morcela::ui
