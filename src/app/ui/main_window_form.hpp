#pragma once

#include "widgets/icon_provider.hpp"

#include <QIcon>
#include <QString>

class QAction;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QOpenGLWidget;
class QRadioButton;
class QSlider;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QStatusBar;
class QToolBar;
class QVBoxLayout;
class QWidget;

namespace morcela::ui {

// The static content of the main window: actions, menus, toolbars, status bar, the
// options column and the placeholder of the 3D view. Every member is named by its
// object name; the form holds no behaviour.
class Ui_MainWindow {
public:
    // Actions, in creation order.
    QAction* actionOpen = nullptr;
    QAction* actionSave = nullptr;
    QAction* actionSave_As = nullptr;
    QAction* actionExportObj = nullptr;
    QAction* actionExportStl = nullptr;
    QAction* actionExport3mf = nullptr;
    QAction* actionExportWorkzone3mf = nullptr;
    QAction* actionExit = nullptr;
    QAction* actionSplit_Part_2 = nullptr;
    QAction* actionPreSplitPart = nullptr;
    QAction* actionPre_Split_the_Part = nullptr;
    QAction* actionSplit_the_Part_Add_centering_Pyramides = nullptr;
    QAction* actionGeneralParameters = nullptr;
    QAction* actionGenral_Parameters = nullptr;
    QAction* actionHelp_2 = nullptr;
    QAction* actionCheckUpdates = nullptr;
    QAction* actionAbout = nullptr;
    QAction* actionHelp = nullptr;
    QAction* actionZoomAll = nullptr;
    QAction* actionSectionView = nullptr;
    QAction* actionDisplayTriangles = nullptr;
    QAction* actionExplode = nullptr;
    QAction* actionPrepareMode = nullptr;
    QAction* actionPrepare_Mode_Menu = nullptr;
    QAction* actionPrepareAnalyze = nullptr;
    QAction* actionNew = nullptr;
    QAction* actionPrepareRepair = nullptr;
    QAction* actionPrepareRotate = nullptr;
    QAction* actionPrepareScale = nullptr;
    QAction* actionPrepareDuzeZorur = nullptr;
    QAction* actionPrepareCreateCutPlane = nullptr;
    QAction* actionPrepareCutByPlane = nullptr;
    QAction* actionExplode_Mode_Menu = nullptr;
    // Prepare tools without a form entry; the interface build makes them.
    QAction* actionPrepareSimplify = nullptr;
    QAction* actionPrepareColorize = nullptr;
    QAction* actionPrepareExtract = nullptr;

    // Central widget: options column on the left, viewport column on the right.
    QWidget* centralwidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QVBoxLayout* verticalLayout_viewport = nullptr;
    QOpenGLWidget* openGLWidget = nullptr;
    // Set by the interface build, which puts both columns into a three-pane splitter.
    QSplitter* mainSplitter = nullptr;
    QWidget* sidebarContainer = nullptr;
    QStackedWidget* sidebarStack = nullptr;
    QWidget* presplitPanelContainer = nullptr;
    QStackedWidget* presplitPanelStack = nullptr;

    // Printer and cut sizes.
    QVBoxLayout* verticalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QHBoxLayout* horizontalLayout_material = nullptr;
    QRadioButton* radioFilament = nullptr;
    QRadioButton* radioResin = nullptr;
    QComboBox* comboBox_Model = nullptr;  // printer brands
    QComboBox* comboBox_Brand = nullptr;  // models of the chosen brand
    QHBoxLayout* horizontalLayout_X = nullptr;
    QLabel* label_2 = nullptr;
    QSpinBox* XspinBox = nullptr;
    QHBoxLayout* horizontalLayout_Y = nullptr;
    QLabel* label_3 = nullptr;
    QSpinBox* YYspinBox_2 = nullptr;
    QHBoxLayout* horizontalLayout_Z = nullptr;
    QLabel* label_4 = nullptr;
    QSpinBox* ZspinBox_3 = nullptr;

    // Plane step.
    QGroupBox* groupBox = nullptr;
    QHBoxLayout* horizontalLayout_PlaneStep = nullptr;
    QSlider* slPlaneStep = nullptr;
    QLabel* lbPlaneStep = nullptr;

    // Joint type.
    QGroupBox* groupBox_TypeOfTenons = nullptr;
    QGridLayout* gridLayout_TypeOfTenons = nullptr;
    QRadioButton* radioButton_FemFem = nullptr;
    QRadioButton* radioButton_MaleFem = nullptr;
    QRadioButton* radioButton_NoTenon = nullptr;
    QRadioButton* radioButton_LapJoint = nullptr;

    // Lap joint.
    QGroupBox* groupBox_LapJoint = nullptr;
    QVBoxLayout* verticalLayout_LapJoint = nullptr;
    QGridLayout* gridLayout_LapFields = nullptr;
    QLabel* label_LapD1 = nullptr;
    QLabel* label_LapWidth = nullptr;
    QLabel* label_LapHeight = nullptr;
    QLabel* label_LapClearance = nullptr;
    QDoubleSpinBox* doubleSpinBox_LapD1 = nullptr;
    QDoubleSpinBox* doubleSpinBox_LapWidth = nullptr;
    QDoubleSpinBox* doubleSpinBox_LapHeight = nullptr;
    QDoubleSpinBox* doubleSpinBox_LapClearance = nullptr;
    QLabel* label_LapJointImage = nullptr;

    // Tenon size and margin.
    QGroupBox* groupBox_TenonSize = nullptr;
    QHBoxLayout* horizontalLayout_TenonSize = nullptr;
    QLabel* label_TenonSize = nullptr;
    QDoubleSpinBox* doubleSpinBox_PyrBase = nullptr;
    QGroupBox* groupBox_TenonMargin = nullptr;
    QHBoxLayout* horizontalLayout_TenonMargin = nullptr;
    QLabel* label_TenonMargin = nullptr;
    QDoubleSpinBox* doubleSpinBox_TenonMargin = nullptr;

    // Tenon template.
    QGroupBox* groupBox_TenonTemplate = nullptr;
    QVBoxLayout* verticalLayout_TenonTemplate = nullptr;
    QRadioButton* radioButton_Pyramide = nullptr;
    QRadioButton* radioButton_Custom = nullptr;
    QLabel* label_CustomTenonPath = nullptr;

    // Clearance.
    QGroupBox* groupBox_Clearance = nullptr;
    QWidget* layoutWidget = nullptr;
    QFormLayout* formLayout = nullptr;
    QLabel* label_5 = nullptr;
    QDoubleSpinBox* doubleSpinBox_Clearance = nullptr;

    QWidget* widget = nullptr;  // filler at the bottom of the options column

    // Menus, status bar, toolbars.
    QMenuBar* menubar = nullptr;
    QMenu* menuFile = nullptr;
    QMenu* menuExport = nullptr;
    QMenu* menuProject = nullptr;
    QMenu* menuPrepare = nullptr;
    QMenu* menuPreSplit = nullptr;
    QMenu* menuSplit = nullptr;
    QMenu* menuExplode = nullptr;
    QMenu* menuHelp = nullptr;
    QStatusBar* statusbar = nullptr;
    QToolBar* File_toolBar = nullptr;
    QToolBar* Prepare_toolBar = nullptr;  // the mode toolbar
    QToolBar* toolBar = nullptr;          // the view toolbar

    // Builds everything on window, then runs retranslateUi.
    void setupUi(QMainWindow* window);
    // Sets every text, tooltip and title, and rebuilds the joint-type icons with their
    // captions in the current language.
    void retranslateUi(QMainWindow* window);

private:
    void create_actions(QMainWindow* window);
    // The options column, one group after the other, with a filler below.
    void create_options_column();
    void create_printer_sizes();
    void create_plane_step();
    void create_joint_type();
    void create_lap_joint();
    void create_tenon_size_and_margin();
    void create_tenon_template();
    void create_clearance();
    void create_menus(QMainWindow* window);
    void create_toolbars(QMainWindow* window);
};

}  // namespace morcela::ui
