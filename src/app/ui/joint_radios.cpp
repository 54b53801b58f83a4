/*
 * Ties joint modes to the form's radio buttons in both directions through one switch, so reading
 * and checking agree on the pairs.
 */
#include "ui/joint_radios.hpp"

#include "ui/main_window_form.hpp"

#include <QRadioButton>

namespace morcela::ui {

namespace {

// Female/female leaves the switch and shares the final return with values outside the enum. The
// result may be null, so callers test it.
QRadioButton* radio_of(const Ui_MainWindow& form, core::JointMode mode) {
    switch (mode) {
        case core::JointMode::None:
            return form.radioButton_NoTenon;
        case core::JointMode::MaleFemale:
            return form.radioButton_MaleFem;
        case core::JointMode::LapJoint:
            return form.radioButton_LapJoint;
        case core::JointMode::FemaleFemale:
            break;
    }
    return form.radioButton_FemFem;
}

}  // namespace

// Female/female is not looked up: it is what remains when the three others are unchecked or
// absent.
core::JointMode joint_mode_of(const Ui_MainWindow& form) {
    for (const core::JointMode mode : {core::JointMode::LapJoint, core::JointMode::MaleFemale, core::JointMode::None}) {
        const QRadioButton* radio = radio_of(form, mode);
        if (radio && radio->isChecked()) return mode;
    }
    return core::JointMode::FemaleFemale;
}

void check_joint_mode(Ui_MainWindow& form, core::JointMode mode) {
    QRadioButton* radio = radio_of(form, mode);
    if (!radio) radio = form.radioButton_FemFem;
    if (radio) radio->setChecked(true);
}

}  // namespace morcela::ui
