/*
 * Converts the text that support::translate_text returns into a QString, reading it as UTF-8.
 */
#include "widgets/translation.hpp"

#include "support/i18n.hpp"

namespace morcela::widgets {

QString translated(std::string_view context, std::string_view key, const core::TextArgs& args) {
    return QString::fromStdString(support::translate_text(context, key, args));
}

}  // namespace morcela::widgets
