/*
 * Builds the options panel of the cut command inside the window's options pane, keeps its choices
 * consistent with each other, and turns them into the options of a cut step. build_panel creates
 * the widgets with their defaults first and connects their signals afterwards, so only later
 * choices run through the toggled handlers. One spin box serves two remembered tenon sizes, and
 * size_mode_multi_ tells which of them it holds. The widget members are QPointers that become null
 * once the panel is destroyed, so the code that reads them tests them and falls back to defaults.
 * read_options gathers the radios, the boxes and the template file for a step, and the two
 * progress methods switch the bar and the buttons around the run.
 */
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "paint/paint_layer.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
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
using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace morcela::cut_by_plane {

using namespace detail;

// ---- Options panel ----

namespace {

// The English text is itself the lookup key, so rewording a string here looks up a different
// translation entry.
QString tip(const char* key) { return widgets::translated("cut by plane tooltips", key); }
QString text(const char* key) { return widgets::translated("cut by plane dialog", key); }

// A picture with its caption band, or the fallback picture when the preferred one is missing.
QIcon captioned_icon(const char* preferred, const char* fallback, const QString& caption) {
    QIcon icon = widgets::_icon_with_caption(QString::fromLatin1(preferred), caption);
    // The result may still be null when the fallback is missing too. The radio then has no
    // picture, and add_tenon_types gives it the default icon size.
    if (icon.isNull()) {
        logger().debug("Icon ", preferred, " missing, using ", fallback);
        icon = widgets::_icon_with_caption(QString::fromLatin1(fallback), caption);
    }
    return icon;
}

QRadioButton* icon_radio(QWidget* parent, const QIcon& icon, QSize icon_size, const QString& tooltip,
                         const char* name) {
    auto* radio = new QRadioButton(parent);
    radio->setObjectName(QString::fromLatin1(name));
    radio->setIcon(icon);
    radio->setIconSize(icon_size);
    radio->setToolTip(tooltip);
    radio->setStyleSheet(QStringLiteral("QRadioButton::indicator { width: 16px; height: 16px; }"));
    return radio;
}

// A joint or template choice: its picture with the caption beside it.
QRadioButton* pair_radio(QWidget* parent, const char* icon, const QString& caption, const QString& tooltip, const char* name) {
    // The minimum height of 68 leaves 4 pixels beyond the 64 pixel picture.
    QRadioButton* radio = icon_radio(parent, widgets::qicon(QString::fromLatin1(icon)), QSize(64, 64), tooltip, name);
    radio->setText(caption);
    radio->setMinimumHeight(68);
    return radio;
}

// Shared by the Lap Joint radio and the lap group box. The text is made of two keys, each
// translated on its own.
QString lap_joint_tip() {
    return tip("<b>Lap Joint</b><br/>Interlock the pieces with a half-lap lip running along the cut face, "
               "instead of tenons.") +
           tip("<br/><i>d1: distance from the contour, width, height, clearance</i>");
}

// One measure of the lap joint, in millimeters, added to fields.
QDoubleSpinBox* lap_spin(QWidget* group, QVBoxLayout* fields, const char* name, int decimals, double step, double lo, double hi,
                         double value, const QString& tooltip) {
    // The decimals are set before the range and the value because the spin box rounds both to its
    // current precision. The lap clearance asks for 2 decimals so that its 0.15 is kept, while the
    // other measures use 1.
    auto* box = new QDoubleSpinBox(group);
    box->setObjectName(QString::fromLatin1(name));
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setRange(lo, hi);
    box->setValue(value);
    box->setSuffix(QStringLiteral(" mm"));
    box->setFixedSize(90, 28);
    box->setToolTip(tooltip);
    fields->addWidget(box);
    return box;
}

}  // namespace

// Rebuilds the panel from scratch: any earlier one is taken down first, even when no host is then
// found. In that case panel_ stays null and nothing is connected.
void CutByPlaneCommand::build_panel() {
    take_down_panel();
    // parentWidget() is null for a layout not installed on a widget, so a missing layout and an
    // orphan layout end in the same warning.
    QBoxLayout* host_layout = services_.options_pane_layout();
    QWidget* host = host_layout ? host_layout->parentWidget() : nullptr;
    if (!host) {
        logger().warning("No host for the Cut by Plane panel");
        return;
    }
    init_tenon_sizes();
    // The new panel starts with Single checked and the single size in the box, so the flag must
    // say single before apply_type_rule compares it with the radios. Left true from an earlier
    // panel, it would store the single size as the multiple one.
    size_mode_multi_ = false;

    auto* panel = new QFrame(host);
    panel->setObjectName(QStringLiteral("cut_by_plane_panel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(8);

    // The plane mode's own widgets; the Spline block stands beside them.
    auto* plane_block = new QWidget(panel);
    plane_block->setObjectName(QStringLiteral("cut_plane_block"));
    auto* plane_layout = new QVBoxLayout(plane_block);
    plane_layout->setContentsMargins(0, 0, 0, 0);
    plane_layout->setSpacing(8);
    layout->addWidget(plane_block);
    // These helpers create their widgets with panel as parent, but adding them to plane_layout
    // moves them under plane_block. Hiding that block therefore hides all of them together.
    add_help_and_cut_buttons(panel, plane_layout);
    add_tenon_types(panel, plane_layout);
    add_tenon_parameters(panel, plane_layout);
    add_clearance(panel, plane_layout);
    add_lap_joint(panel, plane_layout);
    // Progress, Cancel and Quit go into the panel's own layout, not the plane block, so their
    // visibility does not depend on that block.
    add_progress_and_quit(panel, layout);

    // Inserts the panel before the host's last item: with 3 items it goes to index 2. An empty
    // layout would give -1, which is raised to 0.
    host_layout->insertWidget(std::max(0, host_layout->count() - 1), panel);
    panel->show();
    panel_ = panel;

    // Connected only now, so that the default checks and values set by the helpers do not run the
    // handlers or write the general parameters.
    connect_tenon_choices();
    // The default check of Single was made before the connections, so the visibility of the groups
    // has to be worked out once by hand.
    apply_type_rule();
    spline_->build_into(panel, layout, plane_block);
    install_undo_shortcuts();
    refresh_ready();
    // Runs after the connections because it works by checking radios, and the toggled handlers
    // must follow. Checking Custom here can open the file chooser when no known template file
    // exists.
    _sync_cut_by_plane_tenon_from_presplit();
}

// The remembered tenon sizes, read once from the general parameters.
void CutByPlaneCommand::init_tenon_sizes() {
    // The flag outlives the panel, so reopening it shows the sizes last used in this command
    // instead of reading the parameter again.
    if (sizes_initialised_) return;
    double general = 0.0;
    guarded_error(logger(), "General parameters", [&] { general = core::get_general_parameters()->tenon_size_mm; });
    // Zero or a negative size counts as unset and becomes 30 mm; general also stays at 0 when
    // nothing could be assigned to it. The multiple size has no stored parameter and starts at 10
    // mm.
    tenon_size_single_ = general > 0.0 ? general : 30.0;
    tenon_size_multi_ = 10.0;
    sizes_initialised_ = true;
}

// The help, Cut Selected and Cut All.
void CutByPlaneCommand::add_help_and_cut_buttons(QWidget* panel, QVBoxLayout* plane_layout) {
    auto* help = new QLabel(text("Move and orient the plane with the gizmo, then click one plane to select it and cut the active "
                                 "part.<br/><b>Drag</b> moves in 5 mm / 5&#176; steps &nbsp;&#183;&nbsp; <b>CTRL</b> = 1 mm / "
                                 "1&#176; &nbsp;&#183;&nbsp; <b>SHIFT</b> = free<br/><b>CTRL+Z</b> undo the last cut "
                                 "&nbsp;&#183;&nbsp; <b>CTRL+Y</b> redo"),
                            panel);
    help->setTextFormat(Qt::RichText);
    help->setWordWrap(true);
    plane_layout->addWidget(help);
    cut_btn_ = new QPushButton(widgets::translated("dialog button", "Cut Selected"), panel);
    cut_btn_->setObjectName(QStringLiteral("cut_selected_button"));
    cut_btn_->setToolTip(tip("<b>Cut Selected</b><br/>Cut the active part with the selected plane (click a plane in the 3D view "
                             "to select it). Both halves are closed and get the tenons configured below."));
    // Cut Selected needs a zone, and selected_ is -1 while there is none. The progress methods
    // test selected_ again each time they enable the button.
    cut_btn_->setEnabled(false);
    cut_all_btn_ = new QPushButton(widgets::translated("dialog button", "Cut All"), panel);
    cut_all_btn_->setObjectName(QStringLiteral("cut_all_button"));
    cut_all_btn_->setToolTip(tip("<b>Cut All</b><br/>Cut the active part with all the planes at once. Every piece is closed and "
                                 "gets the tenons configured below."));
    plane_layout->addWidget(cut_btn_);
    plane_layout->addWidget(cut_all_btn_);
    connect(cut_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::execute_cut_by_plane);
    connect(cut_all_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::execute_cut_all_by_plane);
    auto* line = new QFrame(panel);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    plane_layout->addWidget(line);
}

// Type of tenons.
void CutByPlaneCommand::add_tenon_types(QWidget* panel, QVBoxLayout* plane_layout) {
    auto* types = new QGroupBox(text("Type of Tenons"), panel);
    types->setObjectName(QStringLiteral("cut_type_group"));
    auto* grid = new QGridLayout(types);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setHorizontalSpacing(2);
    grid->setVerticalSpacing(12);
    const QSize type_icon(64, 80);
    single_ = icon_radio(types, captioned_icon("presplit/single.png", "single_tenon_fem-fem.png", text("Single")), type_icon,
                         tip("<b>Single Tenon</b><br/>Place one single tenon on each cut face. Simple and quick alignment, "
                             "suited to most cuts. Exclusive with Multiple Tenons; set the size below."),
                         "cut_single_radio");
    multi_ = icon_radio(types, captioned_icon("presplit/multi.png", "Fem-Fem64.png", text("Multiple")), type_icon,
                        tip("<b>Multiple Tenons</b><br/>Distribute several smaller tenons over each cut face instead of a "
                            "single one: better alignment and stronger glue grip on large faces.") +
                            " " + tip("Exclusive with Single Tenon."),
                        "cut_multi_radio");
    no_tenon_ = icon_radio(types, captioned_icon("presplit/none.png", "presplit/none.png", text("No tenon")), type_icon,
                           tip("<b>No tenon</b><br/>Close the cut faces flat, without any tenon. Fastest option, but the pieces "
                               "have nothing to align them: keep it for parts you glue in a jig or assemble another way."),
                           "cut_no_tenon_radio");
    lap_ = icon_radio(types, captioned_icon("presplit/lapjoint.png", "presplit/lapjoint.png", text("Lap Joint")), type_icon,
                      lap_joint_tip(), "cut_lap_radio");
    auto* type_group = new QButtonGroup(types);
    // The first available size of each icon is used, since a wide caption can make the pixmap
    // wider than 64 by 80. An icon without any size, such as a null one, falls back to type_icon.
    for (QRadioButton* radio : {single_.data(), multi_.data(), no_tenon_.data(), lap_.data()}) {
        type_group->addButton(radio);
        // A caption wider than its picture widens it: shown at its own size.
        radio->setIconSize(radio->icon().availableSizes().value(0, type_icon));
    }
    grid->addWidget(single_, 0, 0);
    grid->addWidget(multi_, 0, 1);
    grid->addWidget(no_tenon_, 1, 0);
    grid->addWidget(lap_, 1, 1);
    single_->setChecked(true);
    plane_layout->addWidget(types);
}

// Tenon parameters.
void CutByPlaneCommand::add_tenon_parameters(QWidget* panel, QVBoxLayout* plane_layout) {
    params_group_ = new QGroupBox(text("Tenon parameters"), panel);
    params_group_->setObjectName(QStringLiteral("cut_params_group"));
    auto* params = new QVBoxLayout(params_group_);
    params->setContentsMargins(6, 4, 6, 4);
    params->setSpacing(4);
    add_joint_kinds(params);
    add_tenon_templates(params);
    add_tenon_size(params);
    plane_layout->addWidget(params_group_);
}

// Female / Female or Male / Female.
void CutByPlaneCommand::add_joint_kinds(QVBoxLayout* params) {
    femfem_ = pair_radio(params_group_, "Fem-Fem64.png", text("Female / Female"),
                         tip("<b>Female/Female tenons</b><br/>Both pieces get a female pocket, and the matching double-male "
                             "pegs are generated as separate small parts to print. Nothing sticks out of the pieces, which "
                             "prints cleaner."),
                         "cut_femfem_radio");
    malefem_ = pair_radio(params_group_, "Male-Fem64.png", text("Male / Female"),
                          tip("<b>Male/Female tenons</b><br/>Each cut gets a male peg on one piece and the matching female "
                              "pocket on the other: the pieces align directly, with nothing extra to print. The peg may need "
                              "supports depending on the orientation on the plate."),
                          "cut_malefem_radio");
    // Sibling radio buttons exclude each other by default, and both the joint and the template
    // pairs live in params_group_. A button group for each pair keeps them apart; without it,
    // choosing Custom would uncheck Female / Female.
    auto* kind_group = new QButtonGroup(params_group_);
    kind_group->addButton(femfem_);
    kind_group->addButton(malefem_);
    femfem_->setChecked(true);
    // Each pair stands one above the other: the options column is narrow.
    auto* kind_row = new QVBoxLayout;
    kind_row->addWidget(femfem_);
    kind_row->addWidget(malefem_);
    params->addLayout(kind_row);
}

// The tenon template, Pyramide or Custom, and the custom file's name.
void CutByPlaneCommand::add_tenon_templates(QVBoxLayout* params) {
    auto* template_title = new QLabel(QStringLiteral("<b>%1</b>").arg(text("Tenon Template")), params_group_);
    params->addWidget(template_title);
    pyramide_ = pair_radio(params_group_, "Pyramide64.png", text("Pyramide"),
                           tip("<b>Pyramid template</b><br/>Use the built-in pyramid shape for the tenons. Self-aligning, and "
                               "printable without supports in most orientations."),
                           "cut_pyramide_radio");
    custom_ = pair_radio(params_group_, "Custom64.png", text("Custom"),
                         tip("<b>Custom template</b><br/>Use your own tenon shape from an STL file: selecting Custom opens a "
                             "file chooser, and the file is copied into the project. The file name is shown below."),
                         "cut_custom_radio");
    // The second pair under the same parent, grouped separately from the joint kinds for
    // independent choices.
    auto* template_group = new QButtonGroup(params_group_);
    template_group->addButton(pyramide_);
    template_group->addButton(custom_);
    pyramide_->setChecked(true);
    auto* template_row = new QVBoxLayout;
    template_row->addWidget(pyramide_);
    template_row->addWidget(custom_);
    params->addLayout(template_row);
    // Holds the file name of the custom template in use; it is emptied whenever Pyramide becomes
    // checked.
    template_label_ = new QLabel(params_group_);
    template_label_->setObjectName(QStringLiteral("cut_custom_template_label"));
    template_label_->setWordWrap(true);
    template_label_->setStyleSheet(QStringLiteral("color: gray;"));
    params->addWidget(template_label_);
}

// The tenon size, shown for the mode (Single or Multiple) in use.
void CutByPlaneCommand::add_tenon_size(QVBoxLayout* params) {
    auto* size_row = new QHBoxLayout;
    const QString size_tip = tip("<b>Tenon size</b><br/>Size of the tenons, in millimeters. Smaller tenons let more of them fit on "
                                 "a face; larger ones are stronger. The value is kept separately for Single and Multiple.");
    auto* size_label = new QLabel(text("Tenon Size (mm)"), params_group_);
    size_label->setToolTip(size_tip);
    size_ = new QDoubleSpinBox(params_group_);
    size_->setObjectName(QStringLiteral("cut_tenon_size_spin"));
    // The range comes before the value: the spin box's default maximum of 99.99 would cut a
    // remembered size of 120 mm down.
    size_->setRange(1.0, 500.0);
    size_->setSingleStep(1.0);
    size_->setDecimals(1);
    // The single size matches the Single radio and the size_mode_multi_ that build_panel has just
    // reset. A remembered size outside 1 to 500 is shown clamped, and read_options takes the shown
    // value.
    size_->setValue(tenon_size_single_);
    size_->setToolTip(size_tip);
    size_row->addWidget(size_label);
    size_row->addWidget(size_);
    params->addLayout(size_row);
}

// Clearance of the multiple tenons.
void CutByPlaneCommand::add_clearance(QWidget* panel, QVBoxLayout* plane_layout) {
    clearance_group_ = new QGroupBox(text("Clearance"), panel);
    clearance_group_->setObjectName(QStringLiteral("cut_clearance_group"));
    auto* clearance_row = new QHBoxLayout(clearance_group_);
    clearance_row->setContentsMargins(6, 4, 6, 4);
    const QString clearance_tip = tip("<b>Clearance</b><br/>Play added between the male tenons and their female pockets, in "
                                      "millimeters. Too small and the pieces will not fit together; too large and the assembly "
                                      "is sloppy.<br/>Recommended: start from the default 0.15 mm and adjust after a test fit.");
    auto* clearance_label = new QLabel(text("Clearance (mm)"), clearance_group_);
    clearance_label->setToolTip(clearance_tip);
    clearance_ = new QDoubleSpinBox(clearance_group_);
    clearance_->setObjectName(QStringLiteral("cut_clearance_spin"));
    clearance_->setRange(0.0, 1.0);
    clearance_->setSingleStep(0.01);
    clearance_->setDecimals(2);
    // The same 0.15 mm that read_options uses for Single, where this box is hidden and its value
    // is ignored.
    clearance_->setValue(0.15);
    clearance_->setToolTip(clearance_tip);
    clearance_row->addWidget(clearance_label);
    clearance_row->addWidget(clearance_);
    plane_layout->addWidget(clearance_group_);
}

// Lap joint measures.
void CutByPlaneCommand::add_lap_joint(QWidget* panel, QVBoxLayout* plane_layout) {
    lap_group_ = new QGroupBox(text("Lap Joint"), panel);
    lap_group_->setObjectName(QStringLiteral("cut_lap_group"));
    lap_group_->setToolTip(lap_joint_tip());
    auto* lap_row = new QHBoxLayout(lap_group_);
    lap_row->setContentsMargins(2, 4, 2, 4);
    lap_row->setSpacing(4);
    auto* lap_fields = new QVBoxLayout;
    lap_fields->setSpacing(4);
    // The arguments after the name are decimals, step, minimum, maximum and start value: d1 moves
    // by 0.1 from 0.1 to 50.0 mm and starts at 1.0.
    lap_d1_ = lap_spin(lap_group_, lap_fields, "cut_lap_d1_spin", 1, 0.1, 0.1, 50.0, 1.0,
                       tip("<b>d1</b><br/>Distance from the outer contour to the lip."));
    lap_width_ = lap_spin(lap_group_, lap_fields, "cut_lap_width_spin", 1, 0.1, 0.2, 50.0, 2.0, tip("<b>Width</b><br/>Lip width."));
    lap_height_ =
        lap_spin(lap_group_, lap_fields, "cut_lap_height_spin", 1, 0.1, 0.2, 50.0, 2.0, tip("<b>Height</b><br/>Lip height."));
    lap_clearance_ = lap_spin(lap_group_, lap_fields, "cut_lap_clearance_spin", 2, 0.05, 0.0, 2.0, 0.15,
                              tip("<b>Clearance</b><br/>Play between the lip and its groove."));
    lap_fields->addStretch(1);
    lap_row->addLayout(lap_fields);
    auto* lap_picture = new QLabel(lap_group_);
    lap_picture->setFixedSize(128, 128);
    const QPixmap picture = widgets::qpixmap(QStringLiteral("presplit/lapjoint_param.png"));
    // A missing picture only leaves the label empty. Its fixed size of 128 by 128 keeps the layout
    // the same.
    if (picture.isNull())
        logger().debug("Lap joint picture missing");
    else
        lap_picture->setPixmap(picture.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    lap_row->addWidget(lap_picture, 0, Qt::AlignTop);
    plane_layout->addWidget(lap_group_);
}

// Progress, Cancel and Quit.
void CutByPlaneCommand::add_progress_and_quit(QWidget* panel, QVBoxLayout* layout) {
    progress_ = new QProgressBar(panel);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    // The bar, the status line, Cancel and Quit all start hidden; _update_cut_by_plane_progress
    // shows them as a run advances.
    progress_->hide();
    status_ = new QLabel(panel);
    status_->setWordWrap(true);
    status_->hide();
    cancel_btn_ = new QPushButton(widgets::translated("dialog button", "Cancel"), panel);
    cancel_btn_->setObjectName(QStringLiteral("cut_cancel_button"));
    cancel_btn_->setToolTip(tip("<b>Cancel</b><br/>Abort the running cut."));
    cancel_btn_->hide();
    quit_btn_ = new QPushButton(widgets::translated("dialog button", "Quit"), panel);
    quit_btn_->setObjectName(QStringLiteral("cut_quit_button"));
    quit_btn_->setToolTip(tip("<b>Quit</b><br/>Close the Cut by Plane/Spline command."));
    quit_btn_->hide();
    connect(cancel_btn_, &QPushButton::clicked, this, &CutByPlaneCommand::cancel_cut_by_plane);
    connect(quit_btn_, &QPushButton::clicked, this, [this] { request_close_cut_by_plane(); });
    layout->addWidget(progress_);
    layout->addWidget(status_);
    layout->addWidget(cancel_btn_);
    layout->addWidget(quit_btn_);
}

// The size box and the type and template choices drive the rest of the panel.
void CutByPlaneCommand::connect_tenon_choices() {
    // Connected after the starting value was set, so building the panel does not save that value
    // back to the general parameters.
    connect(size_, &QDoubleSpinBox::valueChanged, this, &CutByPlaneCommand::_on_tenon_size_changed);
    // toggled fires both for the radio that goes off and for the one that goes on. Acting only on
    // the second applies the rule once per change.
    for (QRadioButton* radio : {single_.data(), multi_.data(), no_tenon_.data(), lap_.data()})
        connect(radio, &QRadioButton::toggled, this, [this](bool on) {
            if (on) apply_type_rule();
        });
    // Clicking Custom while it is already checked emits no toggled signal, so the template lookup
    // and the chooser run only on a change to Custom.
    connect(custom_, &QRadioButton::toggled, this, [this](bool on) {
        if (on) custom_template_checked();
    });
    // custom_template_ is kept on purpose of a later return: going back to Custom finds the same
    // file again, without a dialog, as long as it still exists.
    connect(pyramide_, &QRadioButton::toggled, this, [this](bool on) {
        if (!on) return;
        if (template_label_) template_label_->clear();
        template_kind_ = core::TenonTemplateKind::pyramide;
    });
}

// Shows the groups that fit the checked type and swaps the size in the box. Tenon parameters show
// for Single and Multiple, the clearance only for Multiple, the lap measures only for Lap Joint.
void CutByPlaneCommand::apply_type_rule() {
    if (!single_ || !multi_) return;
    const bool single = single_->isChecked();
    const bool multi = multi_->isChecked();
    if (params_group_) params_group_->setVisible(single || multi);
    if (clearance_group_) clearance_group_->setVisible(multi);
    if (lap_group_) lap_group_->setVisible(lap_ && lap_->isChecked());
    // The size box serves two remembered sizes; No tenon and Lap Joint keep the one it holds.
    if (size_ && ((multi && !size_mode_multi_) || (single && size_mode_multi_))) {
        // With sizes 30 and 10, going from Single to Multiple stores 30 as the single size and
        // shows 10. Choosing No tenon next changes neither the flag nor the box, so a later return
        // to Single still stores 10 as the multiple size and shows 30 again.
        if (size_mode_multi_)
            tenon_size_multi_ = size_->value();
        else
            tenon_size_single_ = size_->value();
        size_mode_multi_ = multi;
        // Without the blocker, setValue would call _on_tenon_size_changed, and a mere switch to
        // Single would write the general parameters.
        const QSignalBlocker block(size_);
        size_->setValue(multi ? tenon_size_multi_ : tenon_size_single_);
    }
}

// Files the new value under the size that the box currently holds. The flag decides, not the
// radios, because with No tenon or Lap Joint neither Single nor Multiple is checked.
void CutByPlaneCommand::_on_tenon_size_changed(double value) {
    if (size_mode_multi_) {
        tenon_size_multi_ = value;
        return;
    }
    // Only the single size is written to the general parameters, and it is the one
    // init_tenon_sizes reads back; the multiple size lives in this command alone.
    tenon_size_single_ = value;
    guarded_error(logger(), "Tenon size parameter",
                  [&] { core::update_general_parameters([&](core::GeneralParameters& p) { p.tenon_size_mm = value; }); });
}

// Carries the joint kind and template kind of the PreSplit settings over to the radios. Single,
// Multiple and the sizes are not touched, and without such settings the panel keeps its defaults.
void CutByPlaneCommand::_sync_cut_by_plane_tenon_from_presplit() {
    guarded_error(logger(), "PreSplit joint settings", [&] {
        const std::optional<services::PresplitJoint> presplit = services_.presplit_joint();
        if (!presplit) return;
        const core::JointMode joint = presplit->joint;
        // Any other joint mode leaves the pair as it stands, which is Female / Female on a new
        // panel.
        if (joint == core::JointMode::MaleFemale && malefem_) malefem_->setChecked(true);
        else if (joint == core::JointMode::FemaleFemale && femfem_) femfem_->setChecked(true);
        if (presplit->template_kind == core::TenonTemplateKind::custom) {
            // When this changes the radio, custom_template_checked runs at once, before the lines
            // below.
            if (custom_) custom_->setChecked(true);
            // The project's template takes precedence here over a file this command remembered
            // from an earlier choice.
            if (const auto project_template = services_.project_tenon_template()) {
                custom_template_ = project_template;
                if (template_label_)
                    template_label_->setText(QString::fromStdString(custom_template_->filename().string()));
            }
        } else if (presplit->template_kind == core::TenonTemplateKind::pyramide && pyramide_) {
            pyramide_->setChecked(true);
        }
    });
}

// The common way out when no custom template was chosen or the file was refused. The remembered
// path is dropped too, so the next choice of Custom does not pick it up again.
void CutByPlaneCommand::back_to_pyramide() {
    custom_template_.reset();
    // Checking the radio sets template_kind_ through its toggled handler. If Pyramide was already
    // checked no signal comes, which is why the label is also cleared here.
    if (pyramide_) pyramide_->setChecked(true);
    if (template_label_) template_label_->clear();
}

// Finds the file behind the Custom choice: the one this command remembers, then the project's, and
// only then the user's answer in a chooser.
void CutByPlaneCommand::custom_template_checked() {
    template_kind_ = core::TenonTemplateKind::custom;
    std::error_code ec;
    // The braced list holds copies, so assigning custom_template_ inside the loop does not change
    // known. The error_code overload makes an unreadable path count as no file instead of
    // throwing.
    for (const auto& known : {custom_template_, services_.project_tenon_template()})
        if (known && fs::is_regular_file(*known, ec)) {
            custom_template_ = known;
            if (template_label_) template_label_->setText(QString::fromStdString(known->filename().string()));
            return;
        }
    // The chooser opens in the project folder, else beside the current file, else in the home
    // folder.
    QString start;
    if (const auto folder = services_.project_dir())
        start = QString::fromStdString(folder->string());
    else if (const auto file = services_.current_file())
        start = QString::fromStdString(file->parent_path().string());
    else
        start = QDir::homePath();
    const QString file = template_chooser_ ? template_chooser_(start)
                                           : QFileDialog::getOpenFileName(services_.window_widget(), text("Select custom tenon"), start,
                                                                          text("STL Files (*.stl);;All Files (*)"));
    // A cancelled chooser gives an empty string, which choose_custom_template turns into a return
    // to Pyramide.
    choose_custom_template(file.toStdString());
}

bool CutByPlaneCommand::choose_custom_template(const fs::path& file) {
    if (file.empty()) {
        back_to_pyramide();
        return false;
    }
    // The project folder is passed as the place to copy the template into. From here on the path
    // in the result counts, not the file the user picked.
    const TemplateImport result = import_tenon_template(services_.project_dir(), file);
    if (!result.path) {
        QMessageBox box(QMessageBox::Warning, text("Custom tenon"), result.error, QMessageBox::Ok, services_.window_widget());
        box.setObjectName(QStringLiteral("cut_custom_tenon_warning"));
        box.exec();
        back_to_pyramide();
        return false;
    }
    // The template is remembered both in this command and in the project, the two places that
    // _resolve_cut_by_plane_tenon_stl searches.
    custom_template_ = result.path;
    services_.set_project_tenon_template(*result.path);
    template_kind_ = core::TenonTemplateKind::custom;
    if (template_label_) template_label_->setText(QString::fromStdString(result.path->filename().string()));
    return true;
}

// Safe to call without a panel as far as panel_ goes, which is how build_panel uses it the first
// time. The Spline block and the shortcuts are released first, while the panel still exists.
void CutByPlaneCommand::take_down_panel() {
    spline_->take_down();
    remove_undo_shortcuts();
    if (panel_) {
        // deleteLater waits for the event loop, so the panel is hidden now. The delay also lets a
        // click handler of one of its own buttons return before the button is destroyed.
        panel_->hide();
        panel_->deleteLater();
    }
    // The QPointer would keep pointing at the old panel until its delayed deletion, so it is
    // cleared here for panel() to report none at once.
    panel_ = nullptr;
}

std::optional<lap_joint::LapParams> CutByPlaneCommand::_read_cut_lap_params() const {
    if (!lap_ || !lap_->isChecked()) return std::nullopt;
    // Without lap measures read_options finds neither a lap nor a checked tenon type, so the joint
    // mode becomes None and the faces are closed flat.
    if (!lap_d1_ || !lap_width_ || !lap_height_ || !lap_clearance_) {
        logger().warning("Lap joint boxes missing: flat caps");
        return std::nullopt;
    }
    lap_joint::LapParams params;
    params.d1_mm = lap_d1_->value();
    params.width_mm = lap_width_->value();
    params.height_mm = lap_height_->value();
    params.clearance_mm = lap_clearance_->value();
    return params;
}

// An empty result means the default template, either because Pyramide is in use or because neither
// known custom file exists any more. The second case is only logged, and the cut goes on.
std::optional<fs::path> CutByPlaneCommand::_resolve_cut_by_plane_tenon_stl() const {
    if (template_kind_ != core::TenonTemplateKind::custom) return std::nullopt;
    std::error_code ec;
    for (const auto& known : {custom_template_, services_.project_tenon_template()})
        if (known && fs::is_regular_file(*known, ec)) return known;
    logger().warning("Custom tenon template missing: the default template is used");
    return std::nullopt;
}

// Reads the panel into one step's options. The order matters: template_kind_ must be set before
// the template is resolved, and the pending tenons are derived last from the finished options.
CutByPlaneCommand::StepOptions CutByPlaneCommand::read_options() {
    StepOptions out;
    LocalCutOptions& o = out.options;
    const bool single = single_ && single_->isChecked();
    const bool multi = multi_ && multi_->isChecked();
    o.single_tenon = single;
    // The box holds the size of the current mode, so no choice between the two remembered sizes is
    // needed. Without a box the size is 10 mm.
    o.tenon_size_mm = size_ ? size_->value() : 10.0;
    const bool femfem = !femfem_ || femfem_->isChecked();
    // Single always uses 0.15 mm: with the box at 0.30, Multiple gives 0.30 and Single still gives
    // 0.15.
    o.clearance_mm = single || !clearance_ ? 0.15 : clearance_->value();
    // The radios have the last word over the kind that the handlers recorded, and a missing
    // Pyramide radio counts as Pyramide.
    template_kind_ = !pyramide_ || pyramide_->isChecked() ? core::TenonTemplateKind::pyramide : core::TenonTemplateKind::custom;
    const std::optional<lap_joint::LapParams> lap = _read_cut_lap_params();
    if (lap) o.lap = *lap;
    // The first match wins: lap measures, then no tenon type checked, then the joint pair.
    // Multiple with Male / Female therefore gives MaleFemale, while Lap Joint ignores the pair,
    // which keeps its hidden check.
    o.joint_mode = lap                ? core::JointMode::LapJoint
                   : !single && !multi ? core::JointMode::None
                   : femfem           ? core::JointMode::FemaleFemale
                                      : core::JointMode::MaleFemale;
    o.tenon_stl_path = _resolve_cut_by_plane_tenon_stl();
    out.pending = pending_tenons(o);
    return out;
}

// Derives what the step adds to the tenon stock from its options. Only FemaleFemale sets femfem,
// since that joint needs separate pegs.
PendingTenons CutByPlaneCommand::pending_tenons(const LocalCutOptions& o) const {
    PendingTenons p;
    p.femfem = o.joint_mode == core::JointMode::FemaleFemale;
    p.template_path = o.tenon_stl_path;
    // The default template is looked up only for Female / Female without a custom file. It is
    // stored in the pending tenons alone, so the step's own tenon_stl_path stays empty. A failed
    // lookup is logged and leaves the path empty without stopping the cut.
    if (!p.template_path && p.femfem) {
        try {
            p.template_path = resolve_default_tenon_stl();
        } catch (const std::exception& error) {
            logger().debug("Default tenon template: ", error.what());
        }
    }
    p.size_mm = o.tenon_size_mm;
    return p;
}

// Puts the panel back to rest. An empty message hides the status line, and Cut Selected is enabled
// only while a zone is selected.
void CutByPlaneCommand::_show_cut_by_plane_idle(const QString& message) {
    if (progress_) {
        progress_->setValue(0);
        progress_->hide();
    }
    if (status_) {
        status_->setText(message);
        status_->setVisible(!message.isEmpty());
    }
    if (cancel_btn_) cancel_btn_->hide();
    if (cut_btn_) cut_btn_->setEnabled(selected_ >= 0);
    if (cut_all_btn_) cut_all_btn_->setEnabled(true);
}

void CutByPlaneCommand::_update_cut_by_plane_progress(int value, const QString& message) {
    // A progress value from 1 to 99 that arrives when no cut runs is dropped, so a late report
    // cannot bring back the bar and Cancel or disable the cut buttons. The start at 0 and the end
    // at 100 are still shown.
    if (value > 0 && value < 100 && !running()) return;
    if (!progress_) return;
    // Only the bar gets the clamped value; the tests below use the value as given, so 120 shows
    // 100 and counts as finished.
    progress_->setValue(std::clamp(value, 0, 100));
    progress_->show();
    if (status_) {
        status_->setText(message);
        status_->show();
    }
    if (cancel_btn_) cancel_btn_->setVisible(value < 100);
    if (quit_btn_) quit_btn_->setVisible(value >= 100);
    // At 40 Cancel shows and both cut buttons are disabled; at 100 Quit replaces Cancel and Cut
    // All is enabled again. A value of 0 shows Cancel but does not count as busy.
    const bool busy = value > 0 && value < 100;
    if (cut_btn_) cut_btn_->setEnabled(!busy && selected_ >= 0);
    if (cut_all_btn_) cut_all_btn_->setEnabled(!busy);
}

}  // namespace morcela::cut_by_plane
