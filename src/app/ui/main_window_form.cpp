/*
 * Creates the main window's actions, widgets, layouts, menus and toolbars and gives them their
 * texts. setupUi drives it: actions first, then the options column and the 3D viewport side by
 * side, then menus, status bar and toolbars, and the texts last. The objects are kept in members
 * of Ui_MainWindow and carry the same names as Qt object names. The options column is built by one
 * step per group, each adding its box to the shared verticalLayout_3, so the order of the calls is
 * the order on screen.
 */
#include "ui/main_window_form.hpp"

#include "core/constants.hpp"
#include "core/project_file.hpp"
#include "i18n/gettext_qt_translator.hpp"
#include "widgets/icon_provider.hpp"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace morcela::ui {

using i18n::qt_translate;

namespace {

// Fixes the size of the round mark, so that buttons with large icons keep the same 16 px indicator
// as the others.
constexpr char RADIO_INDICATOR_STYLE[] = "QRadioButton::indicator { width: 16px; height: 16px; }";

// The negative margin lets the handle stand out 5 px above and below the 6 px groove. Without it
// the handle would be confined to the groove's height.
constexpr char PLANE_STEP_SLIDER_STYLE[] =
    "QSlider::groove:horizontal { height: 6px; background: #aaa; border: 1px solid #999; border-radius: 3px; }"
    "QSlider::handle:horizontal { width: 14px; background: #FF6B2B; border: 1px solid #d45a20;"
    " border-radius: 7px; margin: -5px 0; }"
    "QSlider::handle:horizontal:hover { background: #FF8F5A; }";

const QSize TOOLBAR_ICON_SIZE(36, 36);
// The 64 px picture plus the band in which its caption is drawn. A caption wider than the picture
// makes an icon wider than this, which is why retranslateUi sets the size again from the icon
// itself.
const QSize JOINT_ICON_SIZE(64, 64 + morcela::widgets::ICON_CAPTION_BAND);
const QSize TEMPLATE_ICON_SIZE(64, 64);

// The locale of the plane-step and joint-type groups.
QLocale english_us() { return QLocale(QLocale::English, QLocale::UnitedStates); }

// The window is the parent and deletes the action. Without an icon name the action shows by its
// text alone; the text itself comes later, in retranslateUi, since it depends on the language.
QAction* make_action(QMainWindow* window, const char* name, const char* icon = nullptr) {
    auto* action = new QAction(window);
    action->setObjectName(name);
    if (icon) action->setIcon(morcela::widgets::qicon(QString::fromLatin1(icon)));
    return action;
}

// Works on a copy of the label's font, so family and size stay and only the weight changes.
void make_bold(QLabel* label) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
}

// A min_width of 0 leaves the width to the text. The size rows pass 60, so that the spin boxes
// behind short names start at the same place.
QLabel* bold_label(QWidget* parent, const char* name, int min_width = 0) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    make_bold(label);
    if (min_width > 0) label->setMinimumWidth(min_width);
    return label;
}

// The range must be set before the value: Qt clamps setValue to the range in force, and a fresh
// QSpinBox ends at 99, so 220 set first would become 99. Afterwards the 220 is held within the cut
// size limits in the same way.
QSpinBox* size_spin_box(QWidget* parent, const char* name) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    spin->setMinimumWidth(60);
    spin->setRange(core::CUT_SIZE_MIN_MM, core::CUT_SIZE_MAX_MM);
    spin->setSingleStep(5);
    spin->setValue(220);
    return spin;
}

// The order matters. Qt rounds range and value to the decimals in force, so the decimals come
// first; it clamps the value to the range, so the range comes before the value. A fresh
// QDoubleSpinBox ends at 99.99, and a larger start value set before the range would be cut to
// that.
QDoubleSpinBox* mm_spin_box(QWidget* parent, const char* name, int decimals, double step, double min, double max,
                            double value) {
    auto* spin = new QDoubleSpinBox(parent);
    spin->setObjectName(name);
    spin->setSuffix(QStringLiteral(" mm"));
    spin->setDecimals(decimals);
    spin->setSingleStep(step);
    spin->setRange(min, max);
    spin->setValue(value);
    return spin;
}

// Radio buttons with the same parent exclude each other in Qt, so the parent given here decides
// which buttons form one choice. Buttons of one question need one group box of their own, or
// checking one would uncheck an answer to another question.
QRadioButton* radio(QWidget* parent, const char* name) {
    auto* button = new QRadioButton(parent);
    button->setObjectName(name);
    button->setStyleSheet(QString::fromLatin1(RADIO_INDICATOR_STYLE));
    return button;
}

// The minimum height keeps the layout from squeezing the box below it. Callers whose content needs
// another height replace it afterwards, as the lap joint and clearance groups do.
QGroupBox* group_box(QWidget* parent, const char* name, int min_height) {
    auto* box = new QGroupBox(parent);
    box->setObjectName(name);
    box->setMinimumHeight(min_height);
    return box;
}

}  // namespace

// Meant for a window that has not been set up yet: each step creates its objects anew and stores
// them in the members. The actions must exist before the menus and toolbars that list them, and
// retranslateUi must come last, because it uses the created objects without testing for null.
void Ui_MainWindow::setupUi(QMainWindow* window) {
    // A name the window already has is kept, so code that finds the window by it goes on working.
    if (window->objectName().isEmpty()) window->setObjectName("MainWindow");
    window->resize(1280, 720);
    window->setMinimumSize(800, 600);

    create_actions(window);

    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    horizontalLayout = new QHBoxLayout(centralwidget);
    horizontalLayout->setObjectName("horizontalLayout");
    // Creates verticalLayout_3, so it has to run before the next line hands that layout to the
    // horizontal one.
    create_options_column();
    horizontalLayout->addLayout(verticalLayout_3);

    verticalLayout_viewport = new QVBoxLayout();
    verticalLayout_viewport->setObjectName("verticalLayout_viewport");
    openGLWidget = new QOpenGLWidget(centralwidget);
    openGLWidget->setObjectName("openGLWidget");
    // Together with the minimum of 0 by 0, this lets the 3D view take the free room and also
    // shrink as far as the window needs, so it does not hold the window open.
    openGLWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    openGLWidget->setMinimumSize(0, 0);
    verticalLayout_viewport->addWidget(openGLWidget);
    horizontalLayout->addLayout(verticalLayout_viewport);
    // Item 1 is the viewport and item 0 the options column, whose stretch stays 0. A wider window
    // therefore widens the view and not the column. Putting something in front of the viewport
    // would shift the index.
    horizontalLayout->setStretch(1, 1);
    window->setCentralWidget(centralwidget);

    create_menus(window);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName("statusbar");
    window->setStatusBar(statusbar);
    create_toolbars(window);

    retranslateUi(window);
}

// Sets what does not depend on the language: icon, shortcut, checkable state and menu role.
// Several commands have two actions, one for a toolbar and one for a menu, such as
// actionPreSplitPart and actionPre_Split_the_Part, or actionHelp and actionHelp_2. Qt does not
// link the two, so enabling, checking or connecting one leaves the other as it was.
void Ui_MainWindow::create_actions(QMainWindow* window) {
    actionOpen = make_action(window, "actionOpen", "Open64.png");
    actionSave = make_action(window, "actionSave", "Save64.png");
    actionSave_As = make_action(window, "actionSave_As", "SaveAs64.png");
    actionExportObj = make_action(window, "actionExportObj");
    actionExportStl = make_action(window, "actionExportStl");
    actionExport3mf = make_action(window, "actionExport3mf");
    actionExportWorkzone3mf = make_action(window, "actionExportWorkzone3mf", "wz_folder.png");
    // The same action sits in the File menu and in the File toolbar. This hides the icon in the
    // menu only; the toolbar button still shows it.
    actionExportWorkzone3mf->setIconVisibleInMenu(false);
    actionExit = make_action(window, "actionExit");
    actionExit->setShortcut(QKeySequence(QStringLiteral("Alt+F4")));
    actionSplit_Part_2 = make_action(window, "actionSplit_Part_2", "Split64.png");
    actionPreSplitPart = make_action(window, "actionPreSplitPart", "PreSplit64.png");
    actionPre_Split_the_Part = make_action(window, "actionPre_Split_the_Part");
    actionSplit_the_Part_Add_centering_Pyramides = make_action(window, "actionSplit_the_Part_Add_centering_Pyramides");
    actionGeneralParameters = make_action(window, "actionGeneralParameters", "Parameters64.png");
    actionGenral_Parameters = make_action(window, "actionGenral_Parameters");
    // On macOS Qt may move an action into the application menu because of its text. NoRole keeps
    // it in the menu where it was put, in each language.
    actionGenral_Parameters->setMenuRole(QAction::NoRole);
    actionHelp_2 = make_action(window, "actionHelp_2");
    actionCheckUpdates = make_action(window, "actionCheckUpdates");
    actionAbout = make_action(window, "actionAbout");
    actionHelp = make_action(window, "actionHelp", "Help64.png");
    actionZoomAll = make_action(window, "actionZoomAll", "zoom_all.png");
    actionZoomAll->setMenuRole(QAction::NoRole);
    actionSectionView = make_action(window, "actionSectionView", "section.png");
    actionSectionView->setCheckable(true);
    actionSectionView->setMenuRole(QAction::NoRole);
    actionDisplayTriangles = make_action(window, "actionDisplayTriangles", "display_triangles.png");
    actionDisplayTriangles->setCheckable(true);
    actionDisplayTriangles->setMenuRole(QAction::NoRole);
    actionExplode = make_action(window, "actionExplode", "Explode64.png");
    actionExplode->setCheckable(true);
    actionExplode->setMenuRole(QAction::NoRole);
    actionPrepareMode = make_action(window, "actionPrepareMode", "PrepareMode64.png");
    // The toolbar button shows a pressed state while checked. The menu entry for the same mode,
    // actionPrepare_Mode_Menu, is a plain command and shows no check mark.
    actionPrepareMode->setCheckable(true);
    actionPrepareMode->setMenuRole(QAction::NoRole);
    actionPrepare_Mode_Menu = make_action(window, "actionPrepare_Mode_Menu");
    actionPrepareAnalyze = make_action(window, "actionPrepareAnalyze", "prepare/analyse.png");
    actionNew = make_action(window, "actionNew", "New64.png");
    actionNew->setMenuRole(QAction::NoRole);
    actionPrepareRepair = make_action(window, "actionPrepareRepair", "prepare/repair.png");
    actionPrepareRotate = make_action(window, "actionPrepareRotate", "prepare/rotate48.png");
    actionPrepareScale = make_action(window, "actionPrepareScale", "prepare/scale.png");
    actionPrepareDuzeZorur = make_action(window, "actionPrepareDuzeZorur", "prepare/duzezorur.png");
    actionPrepareCreateCutPlane = make_action(window, "actionPrepareCreateCutPlane", "prepare/createcutplane48.png");
    actionPrepareCutByPlane = make_action(window, "actionPrepareCutByPlane", "prepare/cutbyplane48.png");
    actionExplode_Mode_Menu = make_action(window, "actionExplode_Mode_Menu");
}

// Printer and cut sizes.
void Ui_MainWindow::create_printer_sizes() {
    // The widgets get the central widget as parent, while the layouts only arrange them. The
    // layouts made here have no parent until they are added: verticalLayout goes into
    // verticalLayout_2, and that into the options column.
    QWidget* parent = centralwidget;
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setSizeConstraint(QLayout::SetFixedSize);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName("verticalLayout");

    label = bold_label(parent, "label");
    verticalLayout->addWidget(label);

    horizontalLayout_material = new QHBoxLayout();
    horizontalLayout_material->setObjectName("horizontalLayout_material");
    radioFilament = new QRadioButton(parent);
    radioFilament->setObjectName("radioFilament");
    radioFilament->setFixedWidth(80);
    // Filament and resin share the central widget as parent and so exclude each other. The radio
    // buttons of the groups further down have their group boxes as parents and do not take part.
    radioFilament->setChecked(true);
    radioResin = new QRadioButton(parent);
    radioResin->setObjectName("radioResin");
    radioResin->setFixedWidth(80);
    horizontalLayout_material->addWidget(radioFilament);
    horizontalLayout_material->addWidget(radioResin);
    verticalLayout->addLayout(horizontalLayout_material);

    comboBox_Model = new QComboBox(parent);
    comboBox_Model->setObjectName("comboBox_Model");
    comboBox_Model->setMinimumHeight(25);
    // Adds six empty entries as places for the texts. retranslateUi fills indices 0 to 5 with
    // setItemText, which does nothing for an index without an entry, so the two counts have to be
    // changed together.
    for (int i = 0; i < 6; ++i) comboBox_Model->addItem(QString());
    verticalLayout->addWidget(comboBox_Model);

    comboBox_Brand = new QComboBox(parent);
    comboBox_Brand->setObjectName("comboBox_Brand");
    comboBox_Brand->setMinimumSize(140, 25);
    for (int i = 0; i < 6; ++i) comboBox_Brand->addItem(QString());
    verticalLayout->addWidget(comboBox_Brand);

    // Row, label and spin box are taken as references to pointers, so what the lambda creates
    // lands in the form's members. Passed by value, the members would stay unset and retranslateUi
    // would use them unset.
    const auto size_row = [&](QHBoxLayout*& row, const char* row_name, QLabel*& row_label, const char* label_name,
                              QSpinBox*& spin, const char* spin_name) {
        row = new QHBoxLayout();
        row->setObjectName(row_name);
        row_label = bold_label(parent, label_name, 60);
        spin = size_spin_box(parent, spin_name);
        row->addWidget(row_label);
        row->addWidget(spin);
        verticalLayout->addLayout(row);
    };
    size_row(horizontalLayout_X, "horizontalLayout_X", label_2, "label_2", XspinBox, "XspinBox");
    size_row(horizontalLayout_Y, "horizontalLayout_Y", label_3, "label_3", YYspinBox_2, "YYspinBox_2");
    size_row(horizontalLayout_Z, "horizontalLayout_Z", label_4, "label_4", ZspinBox_3, "ZspinBox_3");

    verticalLayout_2->addLayout(verticalLayout);
    verticalLayout_3->addLayout(verticalLayout_2);
}

// Plane step.
void Ui_MainWindow::create_plane_step() {
    QWidget* parent = centralwidget;
    groupBox = group_box(parent, "groupBox", 70);
    groupBox->setMaximumWidth(240);
    // Qt hands a widget's locale on to its children, so the slider and label in this box follow US
    // English number rules whatever the system's language is.
    groupBox->setLocale(english_us());
    horizontalLayout_PlaneStep = new QHBoxLayout(groupBox);
    horizontalLayout_PlaneStep->setObjectName("horizontalLayout_PlaneStep");
    slPlaneStep = new QSlider(Qt::Horizontal, groupBox);
    slPlaneStep->setObjectName("slPlaneStep");
    slPlaneStep->setMaximumWidth(100);
    // One unit is a tenth of a millimetre: the slider starts at 50 and the label's first text
    // reads 5.0 mm, so the range of 5 to 50 stands for 0.5 to 5.0 mm. QSlider holds integers only,
    // hence the scaling. A new start value needs the label's text in retranslateUi changed too.
    slPlaneStep->setRange(5, 50);
    slPlaneStep->setValue(50);
    slPlaneStep->setStyleSheet(QString::fromLatin1(PLANE_STEP_SLIDER_STYLE));
    lbPlaneStep = new QLabel(groupBox);
    lbPlaneStep->setObjectName("lbPlaneStep");
    lbPlaneStep->setMinimumSize(90, 20);
    horizontalLayout_PlaneStep->addWidget(slPlaneStep);
    horizontalLayout_PlaneStep->addWidget(lbPlaneStep);
    verticalLayout_3->addWidget(groupBox);
}

// Joint type.
void Ui_MainWindow::create_joint_type() {
    QWidget* parent = centralwidget;
    groupBox_TypeOfTenons = group_box(parent, "groupBox_TypeOfTenons", 210);
    // Lets the box grow beyond its minimum height when the column has room to spare, unlike a box
    // of fixed height, which would cut off the two rows of captioned pictures.
    groupBox_TypeOfTenons->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    groupBox_TypeOfTenons->setLocale(english_us());
    gridLayout_TypeOfTenons = new QGridLayout(groupBox_TypeOfTenons);
    gridLayout_TypeOfTenons->setObjectName("gridLayout_TypeOfTenons");
    gridLayout_TypeOfTenons->setContentsMargins(6, 4, 6, 4);
    gridLayout_TypeOfTenons->setHorizontalSpacing(2);
    gridLayout_TypeOfTenons->setVerticalSpacing(12);
    radioButton_FemFem = radio(groupBox_TypeOfTenons, "radioButton_FemFem");
    // The start choice agrees with joint_mode_of, which also answers female/female when no other
    // button is checked. The lap joint group starts hidden for the same reason.
    radioButton_FemFem->setChecked(true);
    radioButton_MaleFem = radio(groupBox_TypeOfTenons, "radioButton_MaleFem");
    radioButton_NoTenon = radio(groupBox_TypeOfTenons, "radioButton_NoTenon");
    radioButton_LapJoint = radio(groupBox_TypeOfTenons, "radioButton_LapJoint");
    // A starting size only. Once the icons exist, retranslateUi takes the first size each one
    // offers and comes back to JOINT_ICON_SIZE for an icon that offers none.
    for (QRadioButton* button : {radioButton_FemFem, radioButton_MaleFem, radioButton_NoTenon, radioButton_LapJoint})
        button->setIconSize(JOINT_ICON_SIZE);
    gridLayout_TypeOfTenons->addWidget(radioButton_FemFem, 0, 0);
    gridLayout_TypeOfTenons->addWidget(radioButton_MaleFem, 0, 1);
    gridLayout_TypeOfTenons->addWidget(radioButton_NoTenon, 1, 0);
    gridLayout_TypeOfTenons->addWidget(radioButton_LapJoint, 1, 1);
    verticalLayout_3->addWidget(groupBox_TypeOfTenons);
}

// Lap joint, shown only while Lap Joint is the chosen joint type: each field named on its
// row, the picture of what they measure under them.
void Ui_MainWindow::create_lap_joint() {
    QWidget* parent = centralwidget;
    groupBox_LapJoint = group_box(parent, "groupBox_LapJoint", 150);
    verticalLayout_LapJoint = new QVBoxLayout(groupBox_LapJoint);
    verticalLayout_LapJoint->setObjectName("verticalLayout_LapJoint");
    gridLayout_LapFields = new QGridLayout();
    gridLayout_LapFields->setObjectName("gridLayout_LapFields");
    gridLayout_LapFields->setVerticalSpacing(4);
    // Column 0 holds the names and takes the spare width, so the number fields in column 1 stay at
    // the width they need and line up on the right.
    gridLayout_LapFields->setColumnStretch(0, 1);
    doubleSpinBox_LapD1 = mm_spin_box(groupBox_LapJoint, "doubleSpinBox_LapD1", 1, 0.1, core::LAP_D1_MIN_MM,
                                      core::LAP_SIZE_MAX_MM, core::DEFAULT_LAP_D1_MM);
    doubleSpinBox_LapWidth = mm_spin_box(groupBox_LapJoint, "doubleSpinBox_LapWidth", 1, 0.1, core::LAP_WIDTH_MIN_MM,
                                         core::LAP_SIZE_MAX_MM, core::DEFAULT_LAP_WIDTH_MM);
    doubleSpinBox_LapHeight = mm_spin_box(groupBox_LapJoint, "doubleSpinBox_LapHeight", 1, 0.1, core::LAP_HEIGHT_MIN_MM,
                                          core::LAP_SIZE_MAX_MM, core::DEFAULT_LAP_HEIGHT_MM);
    // Has two decimals where the three fields above have one: the step of 0.05 could not be shown
    // with a single decimal, and values would be rounded to tenths. The lower limit is 0, so a
    // joint without clearance can be entered.
    doubleSpinBox_LapClearance = mm_spin_box(groupBox_LapJoint, "doubleSpinBox_LapClearance", 2, 0.05, 0.0,
                                             core::LAP_CLEARANCE_MAX_MM, core::DEFAULT_LAP_CLEARANCE_MM);
    // Each entry pairs the address of a label member with its object name, so the loop can both
    // create the label and store it. Row k here belongs to row k of fields below; reordering one
    // table without the other would put a name beside the wrong number.
    const std::array<std::pair<QLabel**, const char*>, 4> labels{{{&label_LapD1, "label_LapD1"},
                                                                  {&label_LapWidth, "label_LapWidth"},
                                                                  {&label_LapHeight, "label_LapHeight"},
                                                                  {&label_LapClearance, "label_LapClearance"}}};
    const std::array<QDoubleSpinBox*, 4> fields{doubleSpinBox_LapD1, doubleSpinBox_LapWidth, doubleSpinBox_LapHeight,
                                                doubleSpinBox_LapClearance};
    for (int row = 0; row < 4; ++row) {
        QDoubleSpinBox* spin = fields[std::size_t(row)];
        auto* name = new QLabel(groupBox_LapJoint);
        name->setObjectName(labels[std::size_t(row)].second);
        // Ties the name to its field: if a label's text holds a mnemonic, pressing it moves the
        // focus to this spin box.
        name->setBuddy(spin);
        *labels[std::size_t(row)].first = name;
        // As wide as the widest value with its unit needs, whatever the font: never "1.0 m".
        spin->setFixedHeight(28);
        spin->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        gridLayout_LapFields->addWidget(name, row, 0);
        gridLayout_LapFields->addWidget(spin, row, 1);
    }
    label_LapJointImage = new QLabel(groupBox_LapJoint);
    label_LapJointImage->setObjectName("label_LapJointImage");
    // The label does not scale its picture, so a picture larger than 128 by 128 would be cut off;
    // the alignment keeps its top edge in view.
    label_LapJointImage->setFixedSize(128, 128);
    label_LapJointImage->setAlignment(Qt::AlignTop);
    label_LapJointImage->setPixmap(morcela::widgets::qpixmap(QStringLiteral("presplit/lapjoint_param.png")));
    verticalLayout_LapJoint->addLayout(gridLayout_LapFields);
    verticalLayout_LapJoint->addWidget(label_LapJointImage, 0, Qt::AlignHCenter);
    // As high as its rows and picture need (more than 150 px), in every font: a fixed minimum
    // would let the rows overlap.
    groupBox_LapJoint->setMinimumHeight(0);
    // Matches the joint type checked at the start. A hidden box takes no room in the layout, so
    // the groups below move up until it is shown.
    groupBox_LapJoint->setVisible(false);
    verticalLayout_3->addWidget(groupBox_LapJoint);
}

// Tenon size and margin.
void Ui_MainWindow::create_tenon_size_and_margin() {
    QWidget* parent = centralwidget;
    // Builds the part that the size and margin groups have in common: the box, its row and the
    // name. The spin box is added by the caller, because limits and start value differ. It must be
    // added after this call, both because the row exists only then and so that it stands to the
    // right of the name.
    const auto tenon_row = [&](QGroupBox*& box, const char* box_name, QHBoxLayout*& row, const char* row_name,
                               QLabel*& row_label, const char* label_name) {
        box = group_box(parent, box_name, 68);
        row = new QHBoxLayout(box);
        row->setObjectName(row_name);
        row->setContentsMargins(8, 6, 8, 6);
        row_label = new QLabel(box);
        row_label->setObjectName(label_name);
        row->addWidget(row_label);
    };
    tenon_row(groupBox_TenonSize, "groupBox_TenonSize", horizontalLayout_TenonSize, "horizontalLayout_TenonSize",
              label_TenonSize, "label_TenonSize");
    // The arrows move by whole millimetres, from 10.0 to 11.0, while the one decimal still lets
    // 10.5 be typed. The tooltip in retranslateUi writes the limits out as text, so a change to
    // the constants has to be carried over there.
    doubleSpinBox_PyrBase = mm_spin_box(groupBox_TenonSize, "doubleSpinBox_PyrBase", 1, 1.0, core::TENON_BASE_MIN_MM,
                                         core::TENON_BASE_MAX_MM, 10.0);
    horizontalLayout_TenonSize->addWidget(doubleSpinBox_PyrBase);
    verticalLayout_3->addWidget(groupBox_TenonSize);

    tenon_row(groupBox_TenonMargin, "groupBox_TenonMargin", horizontalLayout_TenonMargin,
              "horizontalLayout_TenonMargin", label_TenonMargin, "label_TenonMargin");
    // Here the limits are plain numbers, 0 to 100 mm. An offset of 0 is accepted.
    doubleSpinBox_TenonMargin = mm_spin_box(groupBox_TenonMargin, "doubleSpinBox_TenonMargin", 1, 1.0, 0.0, 100.0, 10.0);
    horizontalLayout_TenonMargin->addWidget(doubleSpinBox_TenonMargin);
    verticalLayout_3->addWidget(groupBox_TenonMargin);
}

// Tenon template.
void Ui_MainWindow::create_tenon_template() {
    QWidget* parent = centralwidget;
    groupBox_TenonTemplate = group_box(parent, "groupBox_TenonTemplate", 186);
    verticalLayout_TenonTemplate = new QVBoxLayout(groupBox_TenonTemplate);
    verticalLayout_TenonTemplate->setObjectName("verticalLayout_TenonTemplate");
    verticalLayout_TenonTemplate->setContentsMargins(6, 4, 6, 4);
    verticalLayout_TenonTemplate->setSpacing(2);
    radioButton_Pyramide = radio(groupBox_TenonTemplate, "radioButton_Pyramide");
    // Pyramid is the start choice. The two template buttons have this group box as parent, so
    // choosing one leaves the joint type untouched.
    radioButton_Pyramide->setChecked(true);
    radioButton_Pyramide->setIcon(morcela::widgets::qicon(QStringLiteral("Pyramide64.png")));
    radioButton_Pyramide->setIconSize(TEMPLATE_ICON_SIZE);
    radioButton_Custom = radio(groupBox_TenonTemplate, "radioButton_Custom");
    radioButton_Custom->setIcon(morcela::widgets::qicon(QStringLiteral("Custom64.png")));
    radioButton_Custom->setIconSize(TEMPLATE_ICON_SIZE);
    // Starts without text, and retranslateUi does not touch it. What is written here later, unlike
    // the fixed captions, therefore survives a change of language.
    label_CustomTenonPath = new QLabel(groupBox_TenonTemplate);
    label_CustomTenonPath->setObjectName("label_CustomTenonPath");
    label_CustomTenonPath->setStyleSheet(QStringLiteral("color: gray;"));
    label_CustomTenonPath->setWordWrap(true);
    label_CustomTenonPath->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalLayout_TenonTemplate->addWidget(radioButton_Pyramide);
    verticalLayout_TenonTemplate->addWidget(radioButton_Custom);
    verticalLayout_TenonTemplate->addWidget(label_CustomTenonPath);
    verticalLayout_3->addWidget(groupBox_TenonTemplate);
}

// Clearance.
void Ui_MainWindow::create_clearance() {
    QWidget* parent = centralwidget;
    groupBox_Clearance = group_box(parent, "groupBox_Clearance", 76);
    // The group box has no layout of its own; this inner widget is placed by coordinates and
    // carries the form. Qt therefore derives no height for the box from its content, and the
    // height has to be worked out below.
    layoutWidget = new QWidget(groupBox_Clearance);
    layoutWidget->setObjectName("layoutWidget");
    // The box's minimum height follows from this rectangle. QRect::bottom() is top + height - 1,
    // here 20 + 71 - 1 = 90; adding 1 gives the first free row and 4 more leave a margin, so 95
    // wins over the 76 set at creation. Moving or enlarging the rectangle adjusts the box as well.
    layoutWidget->setGeometry(QRect(12, 20, 191, 71));
    formLayout = new QFormLayout(layoutWidget);
    formLayout->setObjectName("formLayout");
    formLayout->setContentsMargins(0, 0, 0, 0);
    label_5 = new QLabel(layoutWidget);
    label_5->setObjectName("label_5");
    label_5->setPixmap(morcela::widgets::qpixmap(QStringLiteral("ClearanceXY64.png")));
    doubleSpinBox_Clearance = new QDoubleSpinBox(layoutWidget);
    doubleSpinBox_Clearance->setObjectName("doubleSpinBox_Clearance");
    doubleSpinBox_Clearance->setMinimumWidth(80);
    doubleSpinBox_Clearance->setMaximumWidth(90);
    doubleSpinBox_Clearance->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    doubleSpinBox_Clearance->setDecimals(2);
    doubleSpinBox_Clearance->setSingleStep(0.01);
    // Set before the value, so a default above 0.18 would start at 0.18. The tooltip in
    // retranslateUi repeats both limits as text and has to follow a change. Two decimals are
    // needed for the step of 0.01.
    doubleSpinBox_Clearance->setRange(0.0, 0.18);
    doubleSpinBox_Clearance->setValue(core::DEFAULT_SOCKET_CLEARANCE_MM);
    // The picture stands where a form row has its name, which is why this field has no written
    // caption.
    formLayout->setWidget(0, QFormLayout::LabelRole, label_5);
    formLayout->setWidget(0, QFormLayout::FieldRole, doubleSpinBox_Clearance);
    // The group holds its placed form whole, so the 64-pixel picture is not cut off.
    groupBox_Clearance->setMinimumHeight(std::max(groupBox_Clearance->minimumHeight(),
                                                  layoutWidget->geometry().bottom() + 1 + 4));
    verticalLayout_3->addWidget(groupBox_Clearance);
}

// The layout must be created before the steps, as each of them appends to it. Moving a call moves
// its group on screen; inserting a group means adding a call at the wanted place.
void Ui_MainWindow::create_options_column() {
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setObjectName("verticalLayout_3");
    verticalLayout_3->setSizeConstraint(QLayout::SetFixedSize);
    create_printer_sizes();
    create_plane_step();
    create_joint_type();
    create_lap_joint();
    create_tenon_size_and_margin();
    create_tenon_template();
    create_clearance();

    // An empty widget at the bottom that takes up spare height, so the groups above it are not
    // pulled apart when the window is taller than they need. It has to stay the last item in the
    // column.
    widget = new QWidget(centralwidget);
    widget->setObjectName("widget");
    widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    verticalLayout_3->addWidget(widget);
}

// Needs the actions from create_actions, which it only lists and does not own. An action can be
// listed in several places at once, so its text, enabled state and handler are shared by the
// places that show it.
void Ui_MainWindow::create_menus(QMainWindow* window) {
    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    const auto menu = [&](QWidget* parent, const char* name) {
        auto* m = new QMenu(parent);
        m->setObjectName(name);
        return m;
    };
    menuFile = menu(menubar, "menuFile");
    menuExport = menu(menuFile, "menuExport");
    menuProject = menu(menubar, "menuProject");
    menuPrepare = menu(menubar, "menuPrepare");
    menuPreSplit = menu(menubar, "menuPreSplit");
    menuSplit = menu(menubar, "menuSplit");
    menuExplode = menu(menubar, "menuExplode");
    menuHelp = menu(menubar, "menuHelp");
    window->setMenuBar(menubar);

    // Being a child of the menu bar does not make a menu appear in it; adding its menuAction()
    // does. The order in this list is the order from left to right. The menus have no titles yet,
    // and the bar picks them up when retranslateUi sets them.
    for (QMenu* m : {menuFile, menuProject, menuPrepare, menuPreSplit, menuSplit, menuExplode, menuHelp})
        menubar->addAction(m->menuAction());

    menuFile->addAction(actionOpen);
    menuFile->addAction(actionSave);
    menuFile->addAction(actionSave_As);
    menuFile->addAction(actionExportWorkzone3mf);
    // Export is a submenu: its action opens it from within File, which is why it is missing from
    // the list for the menu bar.
    menuFile->addAction(menuExport->menuAction());
    menuFile->addSeparator();
    menuFile->addAction(actionExit);
    menuExport->addAction(actionExportObj);
    menuExport->addAction(actionExportStl);
    menuExport->addAction(actionExport3mf);

    menuProject->addAction(actionGenral_Parameters);

    menuPrepare->addAction(actionPrepare_Mode_Menu);
    menuPrepare->addSeparator();
    // The entries appear in this order below the separator, which sets them apart from the command
    // that switches to Prepare mode.
    for (QAction* action : {actionPrepareAnalyze, actionPrepareRepair, actionPrepareRotate, actionPrepareScale,
                            actionPrepareDuzeZorur, actionPrepareCreateCutPlane, actionPrepareCutByPlane})
        menuPrepare->addAction(action);

    menuPreSplit->addAction(actionPre_Split_the_Part);
    menuSplit->addAction(actionSplit_the_Part_Add_centering_Pyramides);
    menuExplode->addAction(actionExplode_Mode_Menu);

    menuHelp->addAction(actionCheckUpdates);
    menuHelp->addAction(actionHelp_2);
    menuHelp->addAction(actionAbout);
}

void Ui_MainWindow::create_toolbars(QMainWindow* window) {
    // Toolbars are appended to the top area, so the first call gives the leftmost bar. The object
    // name matters beyond lookup: QMainWindow uses it to recognise a bar when a window state is
    // saved or restored.
    const auto toolbar = [&](const char* name, std::initializer_list<QAction*> actions) {
        auto* bar = new QToolBar(window);
        bar->setObjectName(name);
        bar->setIconSize(TOOLBAR_ICON_SIZE);
        window->addToolBar(Qt::TopToolBarArea, bar);
        for (QAction* action : actions) bar->addAction(action);
        return bar;
    };
    File_toolBar = toolbar("File_toolBar", {actionNew, actionOpen, actionSave, actionSave_As, actionExportWorkzone3mf,
                                            actionGeneralParameters});
    Prepare_toolBar =
        toolbar("Prepare_toolBar", {actionPrepareMode, actionPreSplitPart, actionSplit_Part_2, actionExplode});
    toolBar = toolbar("toolBar", {actionZoomAll, actionSectionView, actionDisplayTriangles, actionHelp});
}

// Holds the texts that depend on the language and creates no widgets, so it needs the whole form
// to exist. The context "MainWindow" and the exact English text form the key of a translation. Odd
// spellings and double spaces, as in "Select 3D  Printer", are part of that key; correcting one
// here alone would lose its translations.
void Ui_MainWindow::retranslateUi(QMainWindow* window) {
    window->setWindowTitle(qt_translate("MainWindow", "MainWindow"));

    actionOpen->setText(qt_translate("MainWindow", "Open"));
    actionSave->setText(qt_translate("MainWindow", "Save"));
    actionSave_As->setText(qt_translate("MainWindow", "Save As"));
    actionExportObj->setText(qt_translate("MainWindow", "Export OBJ"));
    actionExportStl->setText(qt_translate("MainWindow", "Export STL"));
    actionExport3mf->setText(qt_translate("MainWindow", "Export 3MF"));
    actionExportWorkzone3mf->setText(qt_translate("MainWindow", "Export WorkZone to colored 3MF"));
    actionExit->setText(qt_translate("MainWindow", "Exit"));
    actionSplit_Part_2->setText(qt_translate("MainWindow", "Split"));
    actionSplit_Part_2->setToolTip(
        qt_translate("MainWindow",
                     "Split the model into printable parts with joints and markings.\n"
                     "Note: This process may take several minutes depending on STL size and complexity."));
    actionPreSplitPart->setText(qt_translate("MainWindow", "Presplit"));
    actionPreSplitPart->setToolTip(qt_translate("MainWindow", "Pre Split the part (and check visualy)"));
    actionPre_Split_the_Part->setText(qt_translate("MainWindow", "Pre Split the Part"));
    actionSplit_the_Part_Add_centering_Pyramides->setText(
        qt_translate("MainWindow", "Split the Part (Add  centering Pyramides)"));
    actionGeneralParameters->setText(qt_translate("MainWindow", "GeneralParameters"));
    actionGeneralParameters->setToolTip(qt_translate("MainWindow", "General Parameters"));
    actionGenral_Parameters->setText(qt_translate("MainWindow", "General Parameters"));
    actionHelp_2->setText(qt_translate("MainWindow", "Help"));
    actionCheckUpdates->setText(qt_translate("MainWindow", "Check for Updates"));
    actionAbout->setText(qt_translate("MainWindow", "About"));
    actionHelp->setText(qt_translate("MainWindow", "Help"));
    actionHelp->setToolTip(qt_translate("MainWindow", "Display getting started page"));
    actionZoomAll->setText(qt_translate("MainWindow", "Zoom to whole piece"));
    actionZoomAll->setToolTip(qt_translate("MainWindow", "Fit the whole model in view"));
    actionSectionView->setText(qt_translate("MainWindow", "Section"));
    actionSectionView->setToolTip(
        qt_translate("MainWindow", "Hide the part of the model in front of a plane to look inside"));
    actionDisplayTriangles->setText(qt_translate("MainWindow", "Display triangles"));
    actionDisplayTriangles->setToolTip(
        qt_translate("MainWindow", "Show or hide the triangle edges of the displayed meshes"));
    actionExplode->setText(qt_translate("MainWindow", "Explode"));
    actionExplode->setToolTip(qt_translate("MainWindow", "View result in explode mode"));
    actionPrepareMode->setText(qt_translate("MainWindow", "Prepare"));
    actionPrepareMode->setToolTip(qt_translate("MainWindow", "Activate the Prepare workspace."));
    actionPrepare_Mode_Menu->setText(qt_translate("MainWindow", "Prepare Mode"));
    actionPrepareAnalyze->setText(qt_translate("MainWindow", "Analyze"));
    actionPrepareAnalyze->setToolTip(qt_translate("MainWindow", "Analyze current model"));
    actionNew->setText(qt_translate("MainWindow", "New"));
    actionNew->setToolTip(qt_translate("MainWindow", "New project"));
    actionPrepareRepair->setText(qt_translate("MainWindow", "Repair"));
    actionPrepareRotate->setText(qt_translate("MainWindow", "Rotate"));
    actionPrepareScale->setText(qt_translate("MainWindow", "Scale"));
    actionPrepareDuzeZorur->setText(qt_translate("MainWindow", "Auto-Shell"));
    actionPrepareCreateCutPlane->setText(qt_translate("MainWindow", "Create Cut Plane"));
    actionPrepareCutByPlane->setText(qt_translate("MainWindow", "Cut by Plane/Spline"));
    actionExplode_Mode_Menu->setText(qt_translate("MainWindow", "Explode Mode"));

    label->setText(qt_translate("MainWindow", "Select 3D  Printer"));
    radioFilament->setText(qt_translate("MainWindow", "Filament"));
    radioResin->setText(qt_translate("MainWindow", "Resin"));
    // The index ties each text to one of the six entries added in create_printer_sizes. A seventh
    // text would be dropped silently unless an entry is added there as well.
    comboBox_Model->setItemText(0, qt_translate("MainWindow", "Elegoo"));
    comboBox_Model->setItemText(1, qt_translate("MainWindow", "Anycubic"));
    comboBox_Model->setItemText(2, qt_translate("MainWindow", "BambuLab"));
    comboBox_Model->setItemText(3, qt_translate("MainWindow", "Creality"));
    comboBox_Model->setItemText(4, qt_translate("MainWindow", "Prusa"));
    comboBox_Model->setItemText(5, qt_translate("MainWindow", "Custom..."));
    comboBox_Model->setToolTip(qt_translate("MainWindow", "Select the printer model"));
    comboBox_Brand->setItemText(0, qt_translate("MainWindow", "Neptune 3 Pro"));
    comboBox_Brand->setItemText(1, qt_translate("MainWindow", "Neptune 4"));
    comboBox_Brand->setItemText(2, qt_translate("MainWindow", "Neptune 4 Pro"));
    comboBox_Brand->setItemText(3, qt_translate("MainWindow", "Neptune 4 Plus"));
    comboBox_Brand->setItemText(4, qt_translate("MainWindow", "Neptune 4 Max"));
    comboBox_Brand->setItemText(5, qt_translate("MainWindow", "Centaury Carbon"));
    comboBox_Brand->setToolTip(qt_translate("MainWindow", "Select the printer brand name"));
    label_2->setText(qt_translate("MainWindow", "X Size"));
    XspinBox->setToolTip(qt_translate("MainWindow", "Predefined size X (can be edited)"));
    label_3->setText(qt_translate("MainWindow", "Y Size"));
    YYspinBox_2->setToolTip(qt_translate("MainWindow", "Predefined size Y (can be edited)"));
    label_4->setText(qt_translate("MainWindow", "Z Size"));
    ZspinBox_3->setToolTip(qt_translate("MainWindow", "Predefined size Z (can be edited)"));

    groupBox->setTitle(qt_translate("MainWindow", "Move Planes Step"));
    // Fits the slider's start value of 50. It is plain text and does not read the slider.
    lbPlaneStep->setText(qt_translate("MainWindow", "Step: 5.0 mm"));

    groupBox_TypeOfTenons->setTitle(qt_translate("MainWindow", "Type of Tenons"));
    // The button has no text of its own: the caption is drawn into the icon together with the
    // picture. A translated caption therefore needs a new icon, so the four joint icons are made
    // here and not where the buttons are created.
    radioButton_FemFem->setText(QString());
    radioButton_FemFem->setIcon(morcela::widgets::_icon_with_caption(QStringLiteral("Fem-Fem64.png"), qt_translate("MainWindow", "Fem/Fem")));
    radioButton_FemFem->setToolTip(qt_translate("MainWindow", "Tenon mark Female Female"));
    radioButton_MaleFem->setText(QString());
    radioButton_MaleFem->setIcon(
        morcela::widgets::_icon_with_caption(QStringLiteral("Male-Fem64.png"), qt_translate("MainWindow", "Male/Fem")));
    radioButton_MaleFem->setToolTip(qt_translate("MainWindow", "Tenon mark Male Female"));
    radioButton_NoTenon->setText(QString());
    radioButton_NoTenon->setIcon(
        morcela::widgets::_icon_with_caption(QStringLiteral("presplit/none.png"), qt_translate("MainWindow", "No tenons")));
    radioButton_NoTenon->setToolTip(qt_translate("MainWindow", "No tenons (flat cut faces)"));
    radioButton_LapJoint->setText(QString());
    radioButton_LapJoint->setIcon(
        morcela::widgets::_icon_with_caption(QStringLiteral("presplit/lapjoint.png"), qt_translate("MainWindow", "Lap Joint")));
    radioButton_LapJoint->setToolTip(qt_translate("MainWindow", "Lap joint (half-lap cut faces)"));
    // A caption wider than its picture widens it: the button shows the picture at its own size.
    for (QRadioButton* button : {radioButton_FemFem, radioButton_MaleFem, radioButton_NoTenon, radioButton_LapJoint})
        button->setIconSize(button->icon().availableSizes().value(0, JOINT_ICON_SIZE));

    groupBox_LapJoint->setTitle(qt_translate("MainWindow", "Lap Joint"));
    label_LapD1->setText(qt_translate("MainWindow", "Lip distance (d1)"));
    label_LapWidth->setText(qt_translate("MainWindow", "Lip width"));
    label_LapHeight->setText(qt_translate("MainWindow", "Lip height"));
    label_LapClearance->setText(qt_translate("MainWindow", "Lap clearance"));
    doubleSpinBox_LapD1->setToolTip(qt_translate("MainWindow", "Distance from the outer contour to the lip (d1)"));
    doubleSpinBox_LapWidth->setToolTip(qt_translate("MainWindow", "Lip width"));
    doubleSpinBox_LapHeight->setToolTip(qt_translate("MainWindow", "Lip height"));
    doubleSpinBox_LapClearance->setToolTip(qt_translate("MainWindow", "Clearance between lip and groove"));

    groupBox_TenonSize->setTitle(qt_translate("MainWindow", "Tenon size"));
    label_TenonSize->setText(qt_translate("MainWindow", "Base size:"));
    // The limits in this text are typed by hand, while the spin box takes its own from the
    // TENON_BASE constants.
    doubleSpinBox_PyrBase->setToolTip(qt_translate("MainWindow", "Pyramid base size (2–20 mm)"));
    groupBox_TenonMargin->setTitle(qt_translate("MainWindow", "Tenon margin"));
    label_TenonMargin->setText(qt_translate("MainWindow", "Edge offset:"));
    doubleSpinBox_TenonMargin->setToolTip(qt_translate("MainWindow", "Offset of tenon axis from piece edge"));

    groupBox_TenonTemplate->setTitle(qt_translate("MainWindow", "Tenon template"));
    radioButton_Pyramide->setText(qt_translate("MainWindow", "Pyramide"));
    radioButton_Pyramide->setToolTip(qt_translate("MainWindow", "Tenon template: Pyramid"));
    radioButton_Custom->setText(qt_translate("MainWindow", "Custom"));
    radioButton_Custom->setToolTip(qt_translate("MainWindow", "Tenon template: Customized"));

    groupBox_Clearance->setTitle(qt_translate("MainWindow", "Clearance"));
    label_5->setText(QString());
    doubleSpinBox_Clearance->setToolTip(qt_translate("MainWindow", "Female tenon clearance (0–0.18 mm)"));

    // Setting a menu's title also sets the text of its menuAction(), and that is how the titles
    // reach the menu bar and the Export entry inside File.
    menuFile->setTitle(qt_translate("MainWindow", "File"));
    menuExport->setTitle(qt_translate("MainWindow", "Export"));
    menuProject->setTitle(qt_translate("MainWindow", "Project"));
    menuPrepare->setTitle(qt_translate("MainWindow", "Prepare"));
    menuPreSplit->setTitle(qt_translate("MainWindow", "Pre-Split"));
    menuSplit->setTitle(qt_translate("MainWindow", "Split"));
    menuExplode->setTitle(qt_translate("MainWindow", "Explode"));
    menuHelp->setTitle(qt_translate("MainWindow", "Help"));

    // A toolbar's window title names it in the main window's context menu, where bars are shown
    // and hidden; a docked bar does not display it.
    File_toolBar->setWindowTitle(qt_translate("MainWindow", "File toolBar"));
    Prepare_toolBar->setWindowTitle(qt_translate("MainWindow", "Prepare toolBar"));
    Prepare_toolBar->setToolTip(qt_translate("MainWindow", " Move the Cut Planes"));
    toolBar->setWindowTitle(qt_translate("MainWindow", "Split toolBar"));
}

}  // namespace morcela::ui
