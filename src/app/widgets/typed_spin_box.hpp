#pragma once

// A number field that shows every number the user types, in its range or not, so that a value
// out of range can be refused with a message rather than cut as it is typed (150 read as 15).
// Its value stays within the range.

#include <QDoubleSpinBox>

namespace morcela::widgets {

class TypedSpinBox : public QDoubleSpinBox {
public:
    using QDoubleSpinBox::QDoubleSpinBox;

protected:
    QValidator::State validate(QString& text, int& pos) const override;
};

}  // namespace morcela::widgets
