// The main window opens with its form, its 3D view and the WAITING mode; the form's icons.
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/view_commands.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QOpenGLWidget>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QToolBar>
#include <QTranslator>

#include <vtkInteractorObserver.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkSphereSource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela::ui;
using morcela::widgets::_icon_with_caption;
using morcela::ui::modes::AppMode;

namespace {

// QVERIFY works inside this void helper, but a failed save returns only from here: the failure is
// recorded and the calling test goes on.
void write_png(const fs::path& file, QColor colour, int size = 64) {
    fs::create_directories(file.parent_path());
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    QVERIFY(image.save(QString::fromStdString(file.string()), "PNG"));
}

// An icons folder holding the four joint-type pictures, made the provider's root.
fs::path joint_icons(const std::string& name) {
    // The name keeps the icon folders of different tests apart, so pictures written for one test
    // cannot be found by another.
    const fs::path root = morcela::test::scratch_dir("main_window_" + name) / "icons";
    write_png(root / "Fem-Fem64.png", Qt::red);
    write_png(root / "Male-Fem64.png", Qt::green);
    write_png(root / "presplit" / "none.png", Qt::blue);
    write_png(root / "presplit" / "lapjoint.png", Qt::yellow);
    // The candidates are shared by the whole process, so every icon loaded after this call looks
    // in this folder. That is why callers run joint_icons before they build a form or an icon;
    // cleanup() sets the list back to empty after the test.
    morcela::widgets::set_icon_root_candidates({root});
    return root;
}

// The picture at its own size.
QImage icon_image(const QIcon& icon) {
    // Asks for the first size the icon reports, so the pixels come back unscaled and can be read
    // at fixed coordinates. An icon that reports no size is asked for a picture of 64 pixels with
    // the caption band below.
    return icon.pixmap(icon.availableSizes().value(0, QSize(64, 64 + morcela::widgets::ICON_CAPTION_BAND))).toImage();
}

// The entries of a menu: action texts, "--" for a separator, "[title]" for a submenu.
QStringList entries(const QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) {
        // The order of the tests matters: a separator is also an action, and the action of a
        // submenu has a text of its own, so both must be recognised before the plain text is
        // taken.
        if (action->isSeparator()) out << "--";
        else if (action->menu()) out << "[" + action->menu()->title() + "]";
        else out << action->text();
    }
    return out;
}

// Object names identify an action where texts cannot, since several actions may show the same
// text.
QStringList object_names(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* action : actions) out << action->objectName();
    return out;
}

// Share of the pixels of rect (every second row and column) that differ from reference by more than 30.
double varied_share(const QImage& image, const QRect& rect, QColor reference) {
    // The difference is the sum over red, green and blue: a pixel off by 10 in each channel gives
    // 30 and does not count, one more step does. Sampling every second row and column reads about
    // a quarter of the pixels. An empty rect has no samples and gives 0.0 instead of a division by
    // zero.
    int varied = 0, total = 0;
    for (int y = rect.top(); y <= rect.bottom(); y += 2)
        for (int x = rect.left(); x <= rect.right(); x += 2) {
            const QColor c = image.pixelColor(x, y);
            ++total;
            if (std::abs(c.red() - reference.red()) + std::abs(c.green() - reference.green()) +
                    std::abs(c.blue() - reference.blue()) > 30)
                ++varied;
        }
    return total ? double(varied) / total : 0.0;
}

// Doubles within rounding, integers and enums by value, anything else by equality.
bool same_value(const QVariant& actual, const QVariant& expected) {
    // The type of the expected value picks the comparison, so the table decides how strict it is.
    // qFuzzyCompare is relative and useless against zero, hence the shift by one: an expected
    // minimum of 0.0 is compared as 1.0 with 1.0.
    if (expected.typeId() == QMetaType::Double) return qFuzzyCompare(actual.toDouble() + 1.0, expected.toDouble() + 1.0);
    // Enum properties such as menuRole arrive as their own type, while the table writes them as
    // int; converting the actual value lets both meet. Booleans, sizes, rectangles, key sequences
    // and locales fall through to plain equality at the end.
    if (expected.typeId() == QMetaType::Int) return actual.canConvert<int>() && actual.toInt() == expected.toInt();
    if (expected.typeId() == QMetaType::QString) return actual.toString() == expected.toString();
    return actual == expected;
}

// A translator answering for one text of the form.
class OneTextTranslator : public QTranslator {
public:
    OneTextTranslator(QString source, QString target) : source_(std::move(source)), target_(std::move(target)) {}
    QString translate(const char* context, const char* text, const char*, int) const override {
        // A null string tells Qt that this translator has no answer, so the lookup goes on and
        // ends at the source text. Both the context and the text must match for the target to be
        // given.
        return QString::fromUtf8(context) == "MainWindow" && QString::fromUtf8(text) == source_ ? target_ : QString();
    }
    // QTranslator counts as empty when no file was loaded, and installTranslator then returns
    // false without announcing a language change. Answering false makes this file-less translator
    // count as a full one.
    bool isEmpty() const override { return false; }

private:
    QString source_, target_;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and the tests share one
// MainWindow. Each test must therefore leave window_ without a model and in its starting mode.
// Tests that need the plain form, other icons or a window to close build their own host or window
// instead.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Qt Test calls this after every test function and every data row, also after a failure, so an
    // icon folder set by one test does not reach the next.
    void cleanup() { morcela::widgets::set_icon_root_candidates({}); }

    void menus_hold_their_entries_in_order();
    void toolbars_hold_their_actions();
    void form_controls_have_their_settings_data();
    void form_controls_have_their_settings();
    void viewport_column_holds_the_3d_view();
    void starts_waiting_without_model();
    void screenshot_shows_window_and_view();
    void icon_with_caption_draws_band_under_picture();
    void icon_with_caption_of_missing_picture_is_empty();
    void retranslate_recreates_joint_type_icons();
    void exit_closes_the_window();

private:
    // Shows the options column in the right pane, as the PreSplit mode does.
    void show_options_pane();

    // Filled in initTestCase and emptied in cleanupTestCase, so the window lives only while the
    // tests run.
    std::unique_ptr<MainWindow> window_;
};

// A failure here makes Qt Test skip the test functions, so they may rely on window_ being set and
// on screen.
void TestMainWindow::initTestCase() {
    window_ = std::make_unique<MainWindow>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// Widgets must be destroyed while the QApplication exists. This slot runs inside qExec, when the
// application object in main is still alive.
void TestMainWindow::cleanupTestCase() { window_.reset(); }

// Only the panel is shown; the mode is not switched, and starts_waiting_without_model, which runs
// after tests that call this, still expects WAITING. Processing the events lets the new layout
// take effect before visibility or positions are read.
void TestMainWindow::show_options_pane() {
    window_->presplit_panel_manager->show(window_->presplit_panel_scroll, AppMode::PRESPLIT);
    QCoreApplication::processEvents();
}

// The form as setupUi leaves it; the window's build then rearranges the toolbars and the
// Prepare menu (test_main_window_panes).
void TestMainWindow::menus_hold_their_entries_in_order() {
    QMainWindow host;
    Ui_MainWindow ui;
    ui.setupUi(&host);
    QStringList titles;
    for (QAction* action : ui.menubar->actions()) titles << action->text();
    // Titles and entries are compared as whole lists, so an added, missing or moved entry fails as
    // well as a changed text.
    QCOMPARE(titles, (QStringList{"File", "Project", "Prepare", "Pre-Split", "Split", "Explode", "Help"}));

    QCOMPARE(entries(ui.menuFile),
             (QStringList{"Open", "Save", "Save As", "Export WorkZone to colored 3MF", "[Export]", "--", "Exit"}));
    QCOMPARE(entries(ui.menuExport), (QStringList{"Export OBJ", "Export STL", "Export 3MF"}));
    QCOMPARE(entries(ui.menuProject), QStringList{"General Parameters"});
    QCOMPARE(entries(ui.menuPrepare), (QStringList{"Prepare Mode", "--", "Analyze", "Repair", "Rotate", "Scale",
                                                   "Auto-Shell", "Create Cut Plane", "Cut by Plane/Spline"}));
    QCOMPARE(entries(ui.menuPreSplit), QStringList{"Pre Split the Part"});
    QCOMPARE(entries(ui.menuSplit), QStringList{"Split the Part (Add  centering Pyramides)"});
    QCOMPARE(entries(ui.menuExplode), QStringList{"Explode Mode"});
    QCOMPARE(entries(ui.menuHelp), (QStringList{"Check for Updates", "Help", "About"}));
    // The text alone does not tell which action sits in the menu: the Split toolbar holds
    // actionHelp, also with the text "Help", while this menu must hold actionHelp_2. Comparing
    // pointers settles it.
    QCOMPARE(ui.menuProject->actions().first(), ui.actionGenral_Parameters);
    QCOMPARE(ui.menuHelp->actions().at(1), ui.actionHelp_2);
}

void TestMainWindow::toolbars_hold_their_actions() {
    struct Row {
        const char* name;
        const char* title;
        QStringList actions;
    };
    const Row rows[] = {
        {"File_toolBar", "File toolBar",
         {"actionNew", "actionOpen", "actionSave", "actionSave_As", "actionExportWorkzone3mf",
          "actionGeneralParameters"}},
        {"Prepare_toolBar", "Prepare toolBar",
         {"actionPrepareMode", "actionPreSplitPart", "actionSplit_Part_2", "actionExplode"}},
        {"toolBar", "Split toolBar", {"actionZoomAll", "actionSectionView", "actionDisplayTriangles", "actionHelp"}},
    };
    QMainWindow host;
    Ui_MainWindow form;
    form.setupUi(&host);
    // isVisible() is true only when the parents are shown too, so the host has to be on screen
    // before the toolbars are checked.
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QStringList order;
    // findChildren lists direct children in the order they were added to the host, so this also
    // fixes the order in which the form creates its toolbars.
    for (QToolBar* bar : host.findChildren<QToolBar*>()) order << bar->objectName();
    QCOMPARE(order, (QStringList{"File_toolBar", "Prepare_toolBar", "toolBar"}));
    for (const Row& row : rows) {
        auto* bar = host.findChild<QToolBar*>(row.name);
        QVERIFY2(bar, row.name);
        QCOMPARE(bar->windowTitle(), QString(row.title));
        QCOMPARE(object_names(bar->actions()), row.actions);
        QCOMPARE(bar->iconSize(), QSize(36, 36));
        QCOMPARE(host.toolBarArea(bar), Qt::TopToolBarArea);
        QVERIFY(bar->isVisible());
    }
    QCOMPARE(form.Prepare_toolBar->toolTip(), QString(" Move the Cut Planes"));
}

void TestMainWindow::form_controls_have_their_settings_data() {
    // Columns must be declared before the first row, and in the order in which the row lambda
    // streams its values. Keys of the expected map are Qt property names, read through
    // QObject::property().
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariantMap>("expected");
    // The object name is also the row's tag, so a failing control is named in the test output and
    // can be run alone.
    const auto row = [](const char* name, const char* kind, QVariantMap expected) {
        QTest::newRow(name) << QString(name) << QString(kind) << expected;
    };
    const QLocale english_us(QLocale::English, QLocale::UnitedStates);

    // Actions: texts, tooltips, flags and shortcuts.
    row("actionOpen", "QAction", {{"text", "Open"}, {"checkable", false}});
    row("actionExportWorkzone3mf", "QAction",
        {{"text", "Export WorkZone to colored 3MF"}, {"iconVisibleInMenu", false}});
    // The shortcut is given as a QKeySequence, not as text, so it is compared with the property by
    // equality.
    row("actionExit", "QAction", {{"text", "Exit"}, {"shortcut", QKeySequence("Alt+F4")}});
    row("actionSplit_Part_2", "QAction",
        {{"text", "Split"},
         {"toolTip", "Split the model into printable parts with joints and markings.\n"
                     "Note: This process may take several minutes depending on STL size and complexity."}});
    row("actionPreSplitPart", "QAction",
        {{"text", "Presplit"}, {"toolTip", "Pre Split the part (and check visualy)"}, {"checkable", true}});
    row("actionGeneralParameters", "QAction", {{"text", "GeneralParameters"}, {"toolTip", "General Parameters"}});
    row("actionGenral_Parameters", "QAction", {{"text", "General Parameters"}, {"menuRole", int(QAction::NoRole)}});
    row("actionHelp", "QAction", {{"text", "Help"}, {"toolTip", "Display getting started page"}});
    row("actionZoomAll", "QAction",
        {{"text", "Zoom to whole piece"}, {"toolTip", "Fit the whole model in view"}, {"checkable", false},
         {"menuRole", int(QAction::NoRole)}});
    row("actionSectionView", "QAction",
        {{"text", "Section"}, {"toolTip", "Hide the part of the model in front of a plane to look inside"},
         {"checkable", true}, {"menuRole", int(QAction::NoRole)}});
    row("actionDisplayTriangles", "QAction",
        {{"text", "Display triangles"}, {"toolTip", "Show or hide the triangle edges of the displayed meshes"},
         {"checkable", true}, {"menuRole", int(QAction::NoRole)}});
    row("actionExplode", "QAction",
        {{"text", "Explode"}, {"toolTip", "View result in explode mode"}, {"checkable", true}});
    row("actionPrepareMode", "QAction",
        {{"text", "Prepare"}, {"toolTip", "Activate the Prepare workspace."}, {"checkable", true}});
    row("actionPrepareAnalyze", "QAction", {{"text", "Analyze"}, {"toolTip", "Analyze current model"}});
    row("actionNew", "QAction", {{"text", "New"}, {"toolTip", "New project"}, {"menuRole", int(QAction::NoRole)}});
    row("actionPrepareDuzeZorur", "QAction", {{"text", "Auto-Shell"}});

    // Options column.
    row("label", "QLabel", {{"text", "Select 3D  Printer"}});
    // Equal minimum and maximum widths fix the button at 80 pixels, whatever room the column has.
    row("radioFilament", "QRadioButton", {{"text", "Filament"}, {"checked", true}, {"minimumWidth", 80},
                                          {"maximumWidth", 80}});
    row("radioResin", "QRadioButton", {{"text", "Resin"}, {"checked", false}, {"maximumWidth", 80}});
    row("comboBox_Model", "QComboBox",
        {{"count", 6}, {"currentText", "Elegoo"}, {"toolTip", "Select the printer model"}, {"minimumHeight", 25}});
    row("comboBox_Brand", "QComboBox",
        {{"count", 6}, {"currentText", "Neptune 3 Pro"}, {"toolTip", "Select the printer brand name"},
         {"minimumWidth", 140}, {"minimumHeight", 25}});
    // One pair of rows for each axis, with the same limits for all three. For X this gives label_2
    // with "X Size" and XspinBox with the tooltip "Predefined size X (can be edited)".
    for (const auto& [label, spin, axis] : {std::tuple{"label_2", "XspinBox", "X"}, std::tuple{"label_3", "YYspinBox_2", "Y"},
                                            std::tuple{"label_4", "ZspinBox_3", "Z"}}) {
        row(label, "QLabel", {{"text", QString("%1 Size").arg(axis)}, {"minimumWidth", 60}});
        row(spin, "QSpinBox",
            {{"minimum", 10}, {"maximum", 2000}, {"singleStep", 5}, {"value", 220}, {"minimumWidth", 60},
             {"toolTip", QString("Predefined size %1 (can be edited)").arg(axis)}});
    }
    // The group narrows to leave room for the Invert and Hide column beside it.
    row("groupBox", "QGroupBox",
        {{"title", "Move Planes Step"}, {"minimumHeight", 70}, {"maximumWidth", 150}, {"locale", english_us}});
    row("slPlaneStep", "QSlider", {{"minimum", 5}, {"maximum", 50}, {"maximumWidth", 70}});
    row("lbPlaneStep", "QLabel", {{"minimumWidth", 90}, {"minimumHeight", 20}});
    row("groupBox_TypeOfTenons", "QGroupBox",
        {{"title", "Type of Tenons"}, {"minimumHeight", 210}, {"locale", english_us}});
    row("radioButton_FemFem", "QRadioButton",
        {{"text", ""}, {"checked", true}, {"toolTip", "Tenon mark Female Female"}});
    row("radioButton_MaleFem", "QRadioButton",
        {{"text", ""}, {"checked", false}, {"toolTip", "Tenon mark Male Female"}});
    row("radioButton_NoTenon", "QRadioButton", {{"text", ""}, {"toolTip", "No tenons (flat cut faces)"}});
    row("radioButton_LapJoint", "QRadioButton", {{"text", ""}, {"toolTip", "Lap joint (half-lap cut faces)"}});
    // As high as its four named rows and its picture need, more than 150 px.
    row("groupBox_LapJoint", "QGroupBox", {{"title", "Lap Joint"}, {"visible", false}});
    // The visible property also depends on the parents: these labels read false while their group
    // is hidden, even if nobody hid them one by one.
    for (const auto& [label, text] :
         {std::pair{"label_LapD1", "Lip distance (d1)"},
          std::pair{"label_LapWidth", "Lip width"},
          std::pair{"label_LapHeight", "Lip height"},
          std::pair{"label_LapClearance", "Lap clearance"}})
        row(label, "QLabel", {{"text", text}, {"visible", false}});
    row("doubleSpinBox_LapD1", "QDoubleSpinBox",
        {{"decimals", 1}, {"singleStep", 0.1}, {"minimum", 0.1}, {"maximum", 50.0}, {"value", 1.0}, {"suffix", " mm"},
         {"minimumHeight", 28}, {"toolTip", "Distance from the outer contour to the lip (d1)"}});
    row("doubleSpinBox_LapWidth", "QDoubleSpinBox",
        {{"decimals", 1}, {"minimum", 0.2}, {"maximum", 50.0}, {"value", 2.0}, {"toolTip", "Lip width"}});
    row("doubleSpinBox_LapHeight", "QDoubleSpinBox",
        {{"decimals", 1}, {"minimum", 0.2}, {"maximum", 50.0}, {"value", 2.0}, {"toolTip", "Lip height"}});
    row("doubleSpinBox_LapClearance", "QDoubleSpinBox",
        {{"decimals", 2}, {"singleStep", 0.05}, {"minimum", 0.0}, {"maximum", 2.0}, {"value", 0.15},
         {"toolTip", "Clearance between lip and groove"}});
    row("label_LapJointImage", "QLabel", {{"minimumWidth", 128}, {"maximumHeight", 128}});
    // This true value depends on show_options_pane(): in a hidden pane the group would read as not
    // visible.
    row("groupBox_TenonSize", "QGroupBox", {{"title", "Tenon size"}, {"minimumHeight", 68}, {"visible", true}});
    row("label_TenonSize", "QLabel", {{"text", "Base size:"}});
    row("doubleSpinBox_PyrBase", "QDoubleSpinBox",
        {{"decimals", 1}, {"singleStep", 1.0}, {"minimum", 1.0}, {"maximum", 300.0}, {"value", 10.0},
         {"suffix", " mm"}, {"toolTip", "Pyramid base size (2–20 mm)"}});
    row("groupBox_TenonMargin", "QGroupBox", {{"title", "Tenon margin"}, {"minimumHeight", 68}});
    row("label_TenonMargin", "QLabel", {{"text", "Edge offset:"}});
    row("doubleSpinBox_TenonMargin", "QDoubleSpinBox",
        {{"decimals", 1}, {"minimum", 0.0}, {"maximum", 100.0}, {"value", 10.0}, {"suffix", " mm"},
         {"toolTip", "Offset of tenon axis from piece edge"}});
    row("groupBox_TenonTemplate", "QGroupBox", {{"title", "Tenon template"}, {"minimumHeight", 186}});
    row("radioButton_Pyramide", "QRadioButton",
        {{"text", "Pyramide"}, {"checked", true}, {"toolTip", "Tenon template: Pyramid"}, {"iconSize", QSize(64, 64)}});
    row("radioButton_Custom", "QRadioButton",
        {{"text", "Custom"}, {"checked", false}, {"toolTip", "Tenon template: Customized"}});
    row("label_CustomTenonPath", "QLabel", {{"text", ""}, {"wordWrap", true}});
    // Tall enough to hold its placed form (at 20, 71 high) and the 64-pixel picture whole.
    row("groupBox_Clearance", "QGroupBox", {{"title", "Clearance"}, {"minimumHeight", 95}});
    // The form ends at 20 + 71 = 91 pixels from the top of its group, inside the minimum height of
    // 95. Changing one of these numbers means checking the other.
    row("layoutWidget", "QWidget", {{"geometry", QRect(12, 20, 191, 71)}});
    row("label_5", "QLabel", {{"text", ""}});
    // The text property includes any prefix and suffix, so "0.08" also states that this field
    // shows no unit, unlike the fields with the suffix " mm".
    row("doubleSpinBox_Clearance", "QDoubleSpinBox",
        {{"decimals", 2}, {"singleStep", 0.01}, {"minimum", 0.0}, {"maximum", 0.18}, {"value", 0.08},
         {"minimumWidth", 80}, {"maximumWidth", 90}, {"text", "0.08"},
         {"toolTip", "Female tenon clearance (0–0.18 mm)"}});
    row("statusbar", "QStatusBar", {{"visible", true}});
}

void TestMainWindow::form_controls_have_their_settings() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QVariantMap, expected);
    // Runs for each data row, since the visibility rows need the options column on screen.
    show_options_pane();
    QObject* object = window_->findChild<QObject*>(name);
    QVERIFY2(object, qPrintable(name));
    // inherits() accepts subclasses, so the window may use a derived widget where the form asks
    // for the base type.
    QVERIFY2(object->inherits(kind.toLatin1().constData()), object->metaObject()->className());
    // The window puts rich tooltips on many controls: the short ones are the bare form's. The
    // printer selectors and the size fields are filled from the printer catalogue at start:
    // their lists and limits are the bare form's too.
    QMainWindow bare_host;
    Ui_MainWindow bare_form;
    bare_form.setupUi(&bare_host);
    // Null when the bare form has no object of that name; the window's own object is then read
    // even for a tooltip.
    QObject* in_form = bare_host.findChild<QObject*>(name);
    static const QStringList PRINTER_FILLED{"comboBox_Model", "comboBox_Brand", "XspinBox", "YYspinBox_2", "ZspinBox_3"};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // Decided per property for tooltips but per control for the printer fields. For XspinBox
        // every value comes from the bare form, for groupBox the title comes from the window.
        const bool from_form = it.key() == "toolTip" || PRINTER_FILLED.contains(name);
        const QObject* source = from_form && in_form ? in_form : object;
        const QVariant actual = source->property(it.key().toLatin1().constData());
        // property() gives an invalid variant for an unknown name, so a mistyped key in the table
        // fails here instead of being compared as an empty value.
        QVERIFY2(actual.isValid(), qPrintable(name + "." + it.key()));
        QVERIFY2(same_value(actual, it.value()), qPrintable(name + "." + it.key() + " = " + actual.toString()));
    }
}

void TestMainWindow::viewport_column_holds_the_3d_view() {
    const Ui_MainWindow& ui = *window_->ui;
    // The form's openGLWidget member must now point to the 3D view, which sits alone in the column
    // under the same object name. Code that reaches the view through the form or by name depends
    // on that.
    QCOMPARE(ui.verticalLayout_viewport->count(), 1);
    QWidget* held = ui.verticalLayout_viewport->itemAt(0)->widget();
    QCOMPARE(held, static_cast<QWidget*>(window_->vtk_widget));
    QCOMPARE(static_cast<QWidget*>(ui.openGLWidget), held);
    QCOMPARE(held->objectName(), QString("openGLWidget"));
    // A second OpenGL widget left behind in the window, such as one the form had placed there,
    // would raise this count.
    QCOMPARE(window_->findChildren<QOpenGLWidget*>().size(), 1);
    QVERIFY(window_->plt);
    QCOMPARE(window_->plt->widget(), window_->vtk_widget);
    // The options column scrolls in the right pane of the splitter, right of the view.
    auto* scroll = qobject_cast<QScrollArea*>(window_->presplit_panel_scroll.data());
    QVERIFY(scroll);
    QCOMPARE(scroll->widget(), window_->presplit_panel.data());
    QCOMPARE(window_->presplit_panel->layout(), static_cast<QLayout*>(ui.verticalLayout_3));
    auto* splitter = qobject_cast<QSplitter*>(window_->main_splitter.data());
    QVERIFY(splitter);
    QCOMPARE(ui.horizontalLayout->count(), 1);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), static_cast<QWidget*>(splitter));
    // Splitter panes count from the left, starting at 0: the view belongs in pane 1 and the
    // options in pane 2. isAncestorOf allows wrappers between the pane and the widget.
    QVERIFY(splitter->widget(1)->isAncestorOf(held));
    QVERIFY(splitter->widget(2)->isAncestorOf(scroll));
    // Positions mean something only once the pane is shown and laid out. Both left edges are
    // mapped to the window, because coordinates of different parents cannot be compared.
    show_options_pane();
    QVERIFY(ui.groupBox_TypeOfTenons->mapTo(window_.get(), QPoint(0, 0)).x() >
            held->mapTo(window_.get(), QPoint(0, 0)).x());
}

void TestMainWindow::starts_waiting_without_model() {
    QVERIFY(window_->mode_manager);
    // current_mode() is compared as an optional, since QCOMPARE wants the same type on both sides;
    // an unset mode fails just like a wrong one.
    QCOMPARE(window_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    // No mode change may be waiting either, otherwise the window would be on its way out of
    // WAITING.
    QVERIFY(!window_->mode_context->next_mode);
    QVERIFY(!window_->current_stl_path());
    QVERIFY(!window_->project_dir());
    QVERIFY(!window_->polydata);
    for (QAction* action : {window_->ui->actionPrepareMode, window_->ui->actionPreSplitPart, window_->ui->actionExplode})
        QVERIFY2(!action->isChecked(), qPrintable(action->objectName()));
    QVERIFY(window_->windowTitle().endsWith(" - Unsaved Project"));
    // The scene is set up with the pivot camera style.
    QVERIFY(morcela::view::is_pivot_style(window_->plt->interactor()->GetInteractorStyle()));
}

void TestMainWindow::screenshot_shows_window_and_view() {
    auto sphere = vtkSmartPointer<vtkSphereSource>::New();
    sphere->SetThetaResolution(48);
    sphere->SetPhiResolution(24);
    sphere->Update();
    morcela::view::MeshStyle style;
    // About 230, 140 and 51 of 255: red stands far above blue, which is what the check of the
    // centre pixel relies on further down.
    style.colour = {0.9, 0.55, 0.2};
    // The options pane shares the splitter with the view, so it is opened before the scene is
    // fitted to the view.
    show_options_pane();
    window_->plt->add_mesh(sphere->GetOutput(), "probe", style);
    zoom_whole_scene(*window_);
    // trigger() toggles this checkable action, so the second trigger after the capture puts it
    // back.
    window_->ui->actionDisplayTriangles->trigger();
    window_->plt->render_now();

    // What the screen shows (a widget grab would keep the view's transparent background),
    // taken again until the 3D view shows the sphere over the background.
    QImage image;
    qreal ratio = 1.0;
    // The capture is in device pixels while widgets use logical ones. At a ratio of 2, a widget at
    // (100, 50) of 300 x 200 is found at (200, 100) with 600 x 400. The ratio is held by
    // reference, so the value from the latest capture is used.
    const auto in_image = [&](QWidget* widget) {
        const QRect r(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
        return QRect((r.topLeft() * ratio), r.size() * ratio);
    };
    QRect view;
    double drawn = 0.0;
    const auto capture = [&] {
        image = window_->screen()->grabWindow(window_->winId()).toImage();
        ratio = image.devicePixelRatio();
        view = in_image(window_->vtk_widget);
        // The reference is taken 3 pixels inside the corner, where the background shows because
        // the sphere sits in the middle. A blank view gives 0, so the lower limit waits for the
        // sphere; above the upper limit hardly any pixel matches the corner.
        drawn = varied_share(image, view, image.pixelColor(view.left() + 3, view.top() + 3));
        return drawn > 0.05 && drawn < 0.95;
    };
    // The macro calls capture() again and again, handling events in between, until it holds or 5
    // seconds pass. The image, ratio and view of the last call are the ones used below.
    QTRY_VERIFY2_WITH_TIMEOUT(capture(), qPrintable(QString::number(drawn)), 5000);
    const fs::path file = morcela::test::artifacts_dir() / "main_window.png";
    QVERIFY(image.save(QString::fromStdString(file.string())));
    // The shared window is restored before the remaining checks, which may return early. They read
    // the image already taken, so removing the sphere does not affect them.
    window_->ui->actionDisplayTriangles->trigger();
    window_->plt->remove_actor("probe");
    const QColor centre = image.pixelColor(view.center());
    // A neutral grey has equal red and blue, so a margin of 40 tells the lit orange sphere from a
    // background or an undrawn area.
    QVERIFY2(centre.red() > centre.blue() + 40, qPrintable(centre.name()));

    // The options column, the menus and the toolbars are drawn, not left blank.
    const Ui_MainWindow& ui = *window_->ui;
    const std::vector<QWidget*> drawn_widgets{ui.menubar, ui.File_toolBar, ui.comboBox_Model, ui.groupBox};
    // Each widget is compared with its own top left pixel: an area of one flat colour gives 0,
    // while texts and icons lift the share above 1 %.
    for (QWidget* widget : drawn_widgets) {
        const QRect drawn_rect = in_image(widget);
        QVERIFY2(varied_share(image, drawn_rect, image.pixelColor(drawn_rect.topLeft())) > 0.01,
                 qPrintable(widget->objectName()));
    }
    const std::vector<QWidget*> framed{ui.menubar, ui.File_toolBar, ui.groupBox, ui.statusbar,
                                       window_->presplit_panel_scroll};
    for (QWidget* widget : framed) {
        QVERIFY2(widget->isVisible(), qPrintable(widget->objectName()));
        // Every corner must lie inside the window, so a widget pushed past an edge or cut off by
        // the window fails.
        QVERIFY(QRect(QPoint(0, 0), window_->size()).contains(QRect(widget->mapTo(window_.get(), QPoint(0, 0)),
                                                                    widget->size())));
    }
}

void TestMainWindow::icon_with_caption_draws_band_under_picture() {
    joint_icons("caption");
    // A caption shorter than the picture: the picture's own width.
    const QImage image = icon_image(_icon_with_caption("Fem-Fem64.png", "F/F"));
    QCOMPARE(image.size(), QSize(64, 64 + morcela::widgets::ICON_CAPTION_BAND));
    QVERIFY(image.save(QString::fromStdString((morcela::test::artifacts_dir() / "icon_with_caption.png").string())));
    QCOMPARE(image.pixelColor(32, 20), QColor(Qt::red));
    // Row 66 is two rows into the band, as the picture takes rows 0 to 63. The coordinates here
    // and below are written for a band of 16 rows, 64 to 79, and must follow if ICON_CAPTION_BAND
    // changes.
    QCOMPARE(image.pixelColor(3, 66), QColor(60, 60, 60));
    // Rounded corners: transparent outside the radius, at the top and below the band.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(63, 79).alpha(), 0);
    // White caption text in the band's middle.
    int white = 0;
    // The band's own grey has a lightness of 60, so only caption pixels pass 200. More than 10 of
    // the 512 pixels read is enough to show a text without depending on the font.
    for (int x = 16; x < 48; ++x)
        for (int y = 64; y < 80; ++y)
            if (image.pixelColor(x, y).lightness() > 200) ++white;
    QVERIFY(white > 10);

    // A caption wider than the picture widens it, the picture centred, and is drawn whole:
    // no white at the band's ends.
    const QImage wide = icon_image(_icon_with_caption("Fem-Fem64.png", "Female / Female"));
    QVERIFY(wide.save(QString::fromStdString((morcela::test::artifacts_dir() / "icon_with_long_caption.png").string())));
    QCOMPARE(wide.height(), 64 + morcela::widgets::ICON_CAPTION_BAND);
    QVERIFY2(wide.width() > 64, qPrintable(QString::number(wide.width())));
    QCOMPARE(wide.pixelColor(wide.width() / 2, 20), QColor(Qt::red));
    // The centred picture reaches 32 pixels to each side, so 33 to the left is just outside it. In
    // an image 100 wide the picture starts at 18 and the pixel read is 17, which must be
    // transparent.
    QCOMPARE(wide.pixelColor(wide.width() / 2 - 33, 20).alpha(), 0);
    for (int y = 64; y < 80; ++y)
        for (int x : {0, 1, wide.width() - 2, wide.width() - 1})
            QVERIFY2(wide.pixelColor(x, y).lightness() <= 200, qPrintable(QString("white at %1, %2").arg(x).arg(y)));
}

void TestMainWindow::icon_with_caption_of_missing_picture_is_empty() {
    joint_icons("missing");
    // The capture has to exist before the icon is asked for, or the warning would be missed.
    morcela::test::LogCapture log;
    QVERIFY(_icon_with_caption("absent.png", "Fem/Fem").isNull());
    QVERIFY(log.has("WARNING:morcela.widgets.icon_provider:Icon file not found, returning null QPixmap: 'absent.png'"));

    // A form whose joint-type pictures are missing: buttons with neither picture nor caption.
    morcela::widgets::set_icon_root_candidates({morcela::test::scratch_dir("main_window_no_icons")});
    QMainWindow host;
    Ui_MainWindow form;
    form.setupUi(&host);
    // The caption is painted into the icon and the button's text stays empty, so without the
    // picture the caption is gone as well.
    QVERIFY(form.radioButton_FemFem->icon().isNull());
    QVERIFY(form.radioButton_FemFem->text().isEmpty());
    QVERIFY(form.actionOpen->icon().isNull());
    QVERIFY(log.any_containing("Icon file not found, returning empty QIcon: 'Open64.png'"));
}

void TestMainWindow::retranslate_recreates_joint_type_icons() {
    joint_icons("retranslate");
    QMainWindow host;
    Ui_MainWindow form;
    form.setupUi(&host);
    // Sets the starting point: the form's icon equals one made directly with the caption
    // "Fem/Fem", which is the text the translator answers for.
    const QImage english = icon_image(form.radioButton_FemFem->icon());
    QCOMPARE(english, icon_image(_icon_with_caption("Fem-Fem64.png", "Fem/Fem")));

    OneTextTranslator translator("Fem/Fem", "Weib/Weib");
    QCoreApplication::installTranslator(&translator);
    // The host is a plain QMainWindow and does not react to the language change by itself, so the
    // form is told to renew its texts and icons.
    form.retranslateUi(&host);
    const QImage translated = icon_image(form.radioButton_FemFem->icon());
    // Removed before the checks, because a failing one returns at once. The form keeps its
    // translated icons until retranslateUi runs again.
    QCoreApplication::removeTranslator(&translator);

    QVERIFY(translated != english);
    QCOMPARE(translated, icon_image(_icon_with_caption("Fem-Fem64.png", "Weib/Weib")));
    // The translator has no answer for this caption, so the icon made while it was installed must
    // still carry the source text.
    QCOMPARE(icon_image(form.radioButton_MaleFem->icon()), icon_image(_icon_with_caption("Male-Fem64.png", "Male/Fem")));

    form.retranslateUi(&host);
    QCOMPARE(icon_image(form.radioButton_FemFem->icon()), english);
}

void TestMainWindow::exit_closes_the_window() {
    // A window of its own, because closing window_ would take it away from the other tests. The
    // result is read right after the trigger, so the action has to close the window directly.
    MainWindow other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    other.ui->actionExit->trigger();
    QVERIFY(!other.isVisible());
}

int main(int argc, char** argv) {
    // The variables must be set before the application and the first window exist, so that
    // settings are looked up in the scratch folder. The last argument of 1 replaces values already
    // in the environment.
    const auto config = morcela::test::scratch_dir("main_window_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default format applies to OpenGL surfaces created later, so it is set before the
    // application and any view.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        morcela::widgets::load_theme(app, "dark");  // the look of the program, for the screenshot
    } catch (const std::exception& e) {
        // A missing theme changes only the look, so it is reported and the tests run anyway.
        qWarning("Theme not loaded: %s", e.what());
    }
    // Declared after the application, so it is destroyed first. qExec returns the number of failed
    // tests, which makes 0 the exit code of a full pass.
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window.moc"
