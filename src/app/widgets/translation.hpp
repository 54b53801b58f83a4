#pragma once

// Translated texts on Qt widgets and actions.

#include "core/text_format.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QString>
#include <QWidget>

#include <string_view>
#include <type_traits>

namespace morcela::widgets {

// The translated, filled text of support::translate_text as a QString.
QString translated(std::string_view context, std::string_view key, const core::TextArgs& args = {});

// Sets a button's text to translate_text(context, key, args); returns the button.
template <typename Button>
Button* translate_button(Button* button, std::string_view context, std::string_view key,
                         const core::TextArgs& args = {}) {
    static_assert(std::is_base_of_v<QAbstractButton, Button>, "translate_button takes a button");
    if (button) button->setText(translated(context, key, args));
    return button;
}

// Sets an action's text to translate_text(context, key, args); returns the action.
inline QAction* translate_action(QAction* action, std::string_view context, std::string_view key,
                                 const core::TextArgs& args = {}) {
    if (action) action->setText(translated(context, key, args));
    return action;
}

// Sets a window's title to translate_text(context, key, args); returns the widget.
template <typename Widget>
Widget* translate_window_title(Widget* widget, std::string_view context, std::string_view key,
                               const core::TextArgs& args = {}) {
    static_assert(std::is_base_of_v<QWidget, Widget>, "translate_window_title takes a widget");
    if (widget) widget->setWindowTitle(translated(context, key, args));
    return widget;
}

}  // namespace morcela::widgets
