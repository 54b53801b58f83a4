/*
 * Converts the core library's translated std::string into a QString for Qt callers.
 */
#include "ui/ui_helpers.hpp"

namespace morcela::ui {

QString translated(std::string_view context, std::string_view key, const core::TextArgs& args) {
    return QString::fromStdString(core::translate_text(context, key, args));
}

}  // namespace morcela::ui
