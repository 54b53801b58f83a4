#pragma once

#include <QPointer>
#include <QPushButton>

namespace morcela::widgets {

inline constexpr char PREVIEW_IDLE_STYLE[] = "QPushButton { padding: 4px; font-weight: bold; }";

// The themes' orange accent; darker when checked (its preview is shown).
inline constexpr char PREVIEW_READY_STYLE[] =
    "QPushButton { padding: 4px; font-weight: bold; color: white; background-color: #FF6B2B; "
    "border: 1px solid #D9531C; border-radius: 3px; }"
    "QPushButton:hover { background-color: #FF8452; }"
    "QPushButton:checked { background-color: #D9531C; }"
    "QPushButton:disabled { color: palette(mid); background-color: palette(button); "
    "border: 1px solid palette(mid); }";

// Lights the Preview button up while something waits to be previewed; a button
// already destroyed is ignored.
void style_preview_button(const QPointer<QPushButton>& button, bool ready);

}  // namespace morcela::widgets
