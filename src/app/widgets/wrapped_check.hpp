#pragma once

// A check box whose text wraps to the width it is given, for the narrow options column: a
// check box without text beside a word-wrapping label that toggles it when clicked.

#include <QString>

class QCheckBox;
class QWidget;

namespace morcela::widgets {

// The row (to add to a layout) holding the check box; *box receives the check box.
QWidget* wrapped_check_row(const QString& text, QWidget* parent, QCheckBox** box);

}  // namespace morcela::widgets
