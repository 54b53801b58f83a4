#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"

#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "paint/paint_layer.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/main_window_form.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/optional_operations.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/scene_capture.hpp"
#include "ui/ui_helpers.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkCutter.h>
#include <vtkMatrix4x4.h>
#include <vtkPlane.h>
#include <vtkPlaneSource.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStripper.h>
#include <vtkTransform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;
using morcela::ui::guarded_debug;
using morcela::ui::guarded_error;

namespace morcela::cut_by_plane {

using namespace detail;

// ---- Options panel ----

void CutByPlaneCommand::build_panel() {
    take_down_panel();
    QWidget* host = win_.prepare_options_inner ? win_.prepare_options_inner.data() : win_.prepare_options_panel.data();
    auto* panel = new QWidget(host ? host : static_cast<QWidget*>(&win_));
    panel->setObjectName(QStringLiteral("cut_by_plane_panel"));
    auto* layout = new QVBoxLayout(panel);
    auto* help = new QLabel(ui::translated("cut by plane dialog", "Move the plane with the gizmo, click a cut zone, then Cut Selected."), panel);
    help->setWordWrap(true);
    layout->addWidget(help);
    auto* buttons = new QHBoxLayout;
    cut_btn_ = new QPushButton(ui::translated("cut by plane dialog", "Cut Selected"), panel);
    cut_btn_->setObjectName(QStringLiteral("cut_selected_button"));
    cut_all_btn_ = new QPushButton(ui::translated("cut by plane dialog", "Cut All"), panel);
    cut_all_btn_->setObjectName(QStringLiteral("cut_all_button"));
    buttons->addWidget(cut_btn_);
    buttons->addWidget(cut_all_btn_);
    layout->addLayout(buttons);
    connect(cut_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::execute_cut_by_plane);
    connect(cut_all_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::execute_cut_all_by_plane);

    auto* group = new QButtonGroup(panel);
    femfem_ = new QRadioButton(ui::translated("cut by plane dialog", "Female/female tenons"), panel);
    malefem_ = new QRadioButton(ui::translated("cut by plane dialog", "Male/female tenons"), panel);
    no_tenon_ = new QRadioButton(ui::translated("cut by plane dialog", "No tenons"), panel);
    lap_ = new QRadioButton(ui::translated("cut by plane dialog", "Lap joint"), panel);
    for (QRadioButton* radio : {femfem_.data(), malefem_.data(), no_tenon_.data(), lap_.data()}) {
        group->addButton(radio);
        layout->addWidget(radio);
    }
    single_ = new QRadioButton(ui::translated("cut by plane dialog", "Single tenon"), panel);
    single_->setAutoExclusive(false);
    layout->addWidget(single_);
    const auto spin = [&](const QString& label, double value, double lo, double hi) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label, panel));
        auto* box = new QDoubleSpinBox(panel);
        box->setRange(lo, hi);
        box->setDecimals(2);
        box->setValue(value);
        row->addWidget(box);
        layout->addLayout(row);
        return box;
    };
    size_ = spin(ui::translated("cut by plane dialog", "Tenon size (mm)"), 10.0, 2.0, 50.0);
    clearance_ = spin(ui::translated("cut by plane dialog", "Clearance (mm)"), 0.15, 0.0, 2.0);
    auto* pick_template = new QPushButton(ui::translated("cut by plane dialog", "Custom tenon…"), panel);
    pick_template->setObjectName(QStringLiteral("cut_custom_tenon_button"));
    connect(pick_template, &QPushButton::clicked, this, &CutByPlaneCommand::import_template_clicked);
    layout->addWidget(pick_template);
    template_label_ = new QLabel(panel);
    layout->addWidget(template_label_);

    // The PreSplit joint settings are the starting point at each opening.
    const ui::Ui_MainWindow* form = win_.ui.get();
    QRadioButton* chosen = femfem_;
    if (form && form->radioButton_MaleFem && form->radioButton_MaleFem->isChecked()) chosen = malefem_;
    if (form && form->radioButton_NoTenon && form->radioButton_NoTenon->isChecked()) chosen = no_tenon_;
    if (form && form->radioButton_LapJoint && form->radioButton_LapJoint->isChecked()) chosen = lap_;
    chosen->setChecked(true);

    progress_ = new QProgressBar(panel);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    status_ = new QLabel(panel);
    auto* row = new QHBoxLayout;
    cancel_btn_ = new QPushButton(ui::translated("dialog button", "Cancel"), panel);
    quit_btn_ = new QPushButton(ui::translated("cut by plane dialog", "Quit"), panel);
    quit_btn_->hide();
    connect(cancel_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::cancel_cut_by_plane);
    connect(quit_btn_, &QPushButton::clicked, this, [this] { request_close_cut_by_plane(); });
    row->addWidget(progress_);
    row->addWidget(cancel_btn_);
    row->addWidget(quit_btn_);
    layout->addWidget(status_);
    layout->addLayout(row);
    if (host && qobject_cast<QBoxLayout*>(host->layout()))
        qobject_cast<QBoxLayout*>(host->layout())->insertWidget(0, panel);
    panel->show();
    panel_ = panel;
    win_._cut_by_plane_options_widget = panel;
    win_._cut_by_plane_options_cut_btn = cut_btn_;
    win_._cut_by_plane_options_progress = progress_;
    win_._cut_by_plane_options_status = status_;
    win_._cut_by_plane_options_cancel_btn = cancel_btn_;
    install_undo_shortcuts();
    refresh_ready();
}

void CutByPlaneCommand::take_down_panel() {
    remove_undo_shortcuts();
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    panel_ = nullptr;
}

void CutByPlaneCommand::import_template_clicked() {
    const auto root = workzone_root();
    if (!root) {
        warn(ui::translated("cut by plane dialog", "No open workzone. Open a project first."));
        return;
    }
    const QString file =
        QFileDialog::getOpenFileName(&win_, ui::translated("cut by plane dialog", "Custom tenon"), QString(), ui::translated("cut by plane dialog", "STL files (*.stl);;All files (*)"));
    if (file.isEmpty()) return;
    const TemplateImport result = import_tenon_template(*root, file.toStdString());
    if (!result.path) {
        warn(result.error);
        return;
    }
    custom_template_ = result.path;
    if (template_label_) template_label_->setText(QString::fromStdString(result.path->filename().string()));
}

CutByPlaneCommand::StepOptions CutByPlaneCommand::read_options() const {
    StepOptions out;
    LocalCutOptions& o = out.options;
    o.tenon_type = malefem_ && malefem_->isChecked() ? TenonType::MaleFem : TenonType::FemFem;
    o.use_tenons = !(no_tenon_ && no_tenon_->isChecked());
    o.single_tenon = single_ && single_->isChecked();
    o.tenon_size_mm = size_ ? size_->value() : 10.0;
    o.clearance_mm = clearance_ ? clearance_->value() : 0.15;
    o.tenon_stl_path = custom_template_;
    if (lap_ && lap_->isChecked()) o.lap = lap_joint::LapParams{};
    PendingTenons& p = out.pending;
    p.femfem = o.use_tenons && o.tenon_type == TenonType::FemFem && !o.lap;
    p.template_path = custom_template_;
    if (!p.template_path && p.femfem) {
        try {
            p.template_path = resolve_default_tenon_stl();
        } catch (const std::exception&) {
        }
    }
    p.size_mm = o.tenon_size_mm;
    return out;
}

void CutByPlaneCommand::_update_cut_by_plane_progress(int value, const QString& message) {
    if (value > 0 && value < 100 && !running()) return;
    if (!progress_) return;
    progress_->setValue(std::clamp(value, 0, 100));
    progress_->show();
    if (status_) {
        status_->setText(message);
        status_->show();
    }
    if (cancel_btn_) cancel_btn_->setVisible(value < 100);
    if (quit_btn_) quit_btn_->setVisible(value >= 100);
    const bool busy = value > 0 && value < 100;
    if (cut_btn_) cut_btn_->setEnabled(!busy && selected_ >= 0);
    if (cut_all_btn_) cut_all_btn_->setEnabled(!busy);
}

}  // namespace morcela::cut_by_plane
