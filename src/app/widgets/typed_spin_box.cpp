#include "widgets/typed_spin_box.hpp"

namespace morcela::widgets {

QValidator::State TypedSpinBox::validate(QString& text, int& pos) const {
    const QValidator::State state = QDoubleSpinBox::validate(text, pos);
    if (state != QValidator::Invalid) return state;
    QString bare = text;
    if (!prefix().isEmpty() && bare.startsWith(prefix())) bare.remove(0, prefix().size());
    if (!suffix().isEmpty() && bare.endsWith(suffix())) bare.chop(suffix().size());
    bare = bare.trimmed();
    bool ok = false;
    locale().toDouble(bare, &ok);
    if (!ok) bare.toDouble(&ok);
    // A number out of range stays on screen until it is refused; anything else is not typed.
    return ok ? QValidator::Intermediate : QValidator::Invalid;
}

}  // namespace morcela::widgets
