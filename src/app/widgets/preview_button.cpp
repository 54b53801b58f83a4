/*
 * Swaps a button's whole style sheet between two constants according to one ready flag.
 */
#include "widgets/preview_button.hpp"

namespace morcela::widgets {

void style_preview_button(const QPointer<QPushButton>& button, bool ready) {
    if (!button) return;
    button->setStyleSheet(QString::fromLatin1(ready ? PREVIEW_READY_STYLE : PREVIEW_IDLE_STYLE));
}

}  // namespace morcela::widgets
