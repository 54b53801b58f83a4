#pragma once

#include "core/text_format.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QWidget>

#include <string_view>
#include <type_traits>

namespace morcela::ui {

class MainWindow;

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

// ---- View commands of the main toolbar ----

// "Zoom to whole piece": frames the Explode view's pieces while that view is shown,
// else everything visible in the main view.
void zoom_whole_scene(MainWindow& window);

// "Display triangles": edges on or off for every object now in the main view, in the
// edge colour that suits each object.
void set_scene_triangle_edges(MainWindow& window, bool on);

// "Section": the Section view is not part of this build; the action is unchecked again.
void set_section_view(MainWindow& window, bool on);

// Connects the three view actions of the toolbar to the commands above.
void connect_view_commands(MainWindow& window);

}  // namespace morcela::ui
