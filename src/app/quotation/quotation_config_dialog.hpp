#pragma once

// The dialog behind "Automatic Slicing Configuration...": the Quotation settings on four tabs,
// checked when OK is pressed.

#include "quotation/settings.hpp"

#include <QDialog>

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace morcela::quotation_ui {

class QuotationConfigDialog : public QDialog {
    Q_OBJECT
public:
    QuotationConfigDialog(QWidget* parent, const quotation::QuotationSettings& settings);

    // The record shown, with every field replaced by its widget's value.
    quotation::QuotationSettings result_settings() const;

    void accept() override;

private:
    void update_program_hint();
    void browse_job_folder();
    void browse_profile();
    void browse_program();

    quotation::QuotationSettings settings_;
    QLineEdit* job_folder_;
    QCheckBox* watch_;
    QCheckBox* write_pdf_;
    QLineEdit* ready_file_;
    QSpinBox* poll_;
    QSpinBox* time_limit_;
    QDoubleSpinBox* tall_ratio_;
    QDoubleSpinBox* bed_margin_;
    QCheckBox* slice_;
    QLineEdit* profile_;
    QLineEdit* program_;
    QSpinBox* slice_limit_;
    QCheckBox* tenon_plates_;
    QLineEdit* currency_;
    QDoubleSpinBox* material_price_;
    QDoubleSpinBox* machine_rate_;
    QDoubleSpinBox* join_fee_;
    QDoubleSpinBox* setup_fee_;
    QDoubleSpinBox* misc_fee_;
    QDoubleSpinBox* margin_;
};

}  // namespace morcela::quotation_ui
