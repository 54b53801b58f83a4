#pragma once

#include <QLineEdit>

#include <array>

namespace morcela::ui::widgets {

// Layout of the Scale bar: contents margins (left, top, right, bottom) and spacing.
inline constexpr std::array<int, 4> SCALE_BOX_MARGINS{12, 8, 12, 8};
inline constexpr int SCALE_BOX_SPACING = 6;

// A Scale field. Taking the focus with a text ending in "mm" drops the selection and
// puts the cursor in front of the suffix, so that typing changes the number.
class ScaleLineEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit ScaleLineEdit(QWidget* parent = nullptr);

    // Drops the selection and puts the cursor in front of a trailing "mm"; false, without a
    // change, for any other text.
    bool place_cursor_before_unit();

protected:
    void focusInEvent(QFocusEvent* event) override;
};

}  // namespace morcela::ui::widgets
