#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class QSettings;
class QWidget;

namespace morcela::widgets {

// Blocks the signals of every given object for its lifetime, then gives each one
// back the blocking state it had before. Null entries are skipped, and an object
// destroyed meanwhile is left alone.
class SignalBlocker {
public:
    explicit SignalBlocker(std::initializer_list<QObject*> objects);
    ~SignalBlocker();
    SignalBlocker(const SignalBlocker&) = delete;
    SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
    std::vector<std::pair<QPointer<QObject>, bool>> saved_;
};

template <typename... Objects>
[[nodiscard]] SignalBlocker signal_blocker(Objects*... objects) {
    return SignalBlocker{static_cast<QObject*>(objects)...};
}

// Holds a widget's paints for its lifetime (a GL view keeps showing its last frame, and a
// resize does not render it), then gives the widget back the state it had: a widget that was
// painting repaints once. A null or destroyed widget is left alone.
class PaintsHeld {
public:
    explicit PaintsHeld(QWidget* widget);
    ~PaintsHeld();
    PaintsHeld(const PaintsHeld&) = delete;
    PaintsHeld& operator=(const PaintsHeld&) = delete;

private:
    QPointer<QWidget> widget_;
    bool was_enabled_ = false;
};

// A stable key for an object, used to avoid connecting the same widget twice.
std::uintptr_t widget_id(const QObject* object);

// Every descendant of root (any depth) of each type, type after type in the order
// given; an object of two of the types comes once per type.
template <typename T, typename... More>
auto iter_widgets(const QObject* root) {
    if constexpr (sizeof...(More) == 0) {
        std::vector<T*> found;
        if (!root) return found;
        const auto children = root->findChildren<T*>(Qt::FindChildrenRecursively);
        found.assign(children.begin(), children.end());
        return found;
    } else {
        std::vector<QObject*> found;
        if (!root) return found;
        auto append = [&](auto list) { found.insert(found.end(), list.begin(), list.end()); };
        append(iter_widgets<T>(root));
        (append(iter_widgets<More>(root)), ...);
        return found;
    }
}

// QObject::connect that reports failure as false instead of warning about nulls.
template <typename Sender, typename Signal, typename Slot>
bool connect_if(const Sender* sender, Signal signal, Slot&& slot) {
    if (!sender) return false;
    return static_cast<bool>(QObject::connect(sender, signal, std::forward<Slot>(slot)));
}

template <typename Sender, typename Signal, typename Receiver, typename Slot>
bool connect_if(const Sender* sender, Signal signal, const Receiver* receiver, Slot&& slot,
                Qt::ConnectionType type = Qt::AutoConnection) {
    if (!sender || !receiver) return false;
    return static_cast<bool>(QObject::connect(sender, signal, receiver, std::forward<Slot>(slot), type));
}

// Disconnects every slot of signal; silent when nothing is connected.
template <typename Sender, typename Signal>
void try_disconnect(const Sender* sender, Signal signal) {
    if (!sender) return;
    QObject::disconnect(sender, signal, nullptr, nullptr);
}

// Disconnects one receiver's slot from signal; silent when they are not connected.
template <typename Sender, typename Signal, typename Receiver, typename Slot>
void try_disconnect(const Sender* sender, Signal signal, const Receiver* receiver, Slot slot) {
    if (!sender || !receiver) return;
    QObject::disconnect(sender, signal, receiver, slot);
}

// Disconnects a connection made with a functor; silent when it is already gone.
void try_disconnect(const QMetaObject::Connection& connection);

// The program's persistent Qt settings (organisation Tarnel, application Morcela).
std::unique_ptr<QSettings> app_settings();

}  // namespace morcela::widgets
