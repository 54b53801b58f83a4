/*
 * Loads the style sheets into the one running QApplication and checks what follows from it: the
 * sheet text, the link colours of the palette, the current theme name, the viewport colours and
 * pictures of real windows. The theme folder and the loaded theme outlive a single test, so each
 * test starts from the default folder with the dark theme loaded, and the folder override is
 * dropped again afterwards. The picture test builds a window full of sample widgets per theme and
 * compares one pixel of it with the expected pane colour.
 */
#include "test_paths.hpp"

#include "view/viewport_colors.hpp"
#include "widgets/theme_loader.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <fstream>

using namespace morcela::widgets;
using morcela::view::current_theme;
using morcela::view::get_viewport_colors;
using morcela::view::ViewportColors;

class TestThemeLoader : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void finds_the_shipped_themes();
    void missing_theme_throws_and_changes_nothing();
    void toggle_switches_light_then_dark();
    void link_colours_follow_the_theme();
    void viewport_colours_are_copies();
    void image_urls_point_into_the_theme_folder();
    void titlebar_theme_never_fails();
    void screenshots_of_both_themes();
};

namespace {

// Valid only while the tests run, since the instance is created by the main function at the end;
// the cast gives null for a plain QCoreApplication.
QApplication& app() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

// A small window with the widgets the style sheets take care of.
std::unique_ptr<QMainWindow> sample_window() {
    // Only the window is owned here. The widgets made with plain new get a Qt parent once they are
    // added to a layout, tab widget or splitter, and are deleted with the window.
    auto window = std::make_unique<QMainWindow>();
    window->setWindowTitle("Theme sample");
    auto* file = window->menuBar()->addMenu("File");
    file->addAction("Open");
    window->menuBar()->addMenu("View");
    window->menuBar()->addMenu("Help");
    auto* toolbar = window->addToolBar("Tools");
    toolbar->addAction("Prepare");
    auto* presplit = toolbar->addAction("Presplit");
    presplit->setCheckable(true);
    presplit->setChecked(true);
    auto* explode = toolbar->addAction("Explode");
    explode->setEnabled(false);

    auto* splitter = new QSplitter;
    auto* tree = new QTreeView;
    // The tree is the model's parent because setModel takes no ownership.
    auto* model = new QStandardItemModel(0, 2, tree);
    model->setHorizontalHeaderLabels({"Name", "Faces"});
    auto* root = new QStandardItem("vase_workzone");
    root->appendRow({new QStandardItem("vase.stl"), new QStandardItem("1,234,567")});
    root->appendRow({new QStandardItem("splits_vase"), new QStandardItem("48")});
    model->appendRow({root, new QStandardItem("")});
    model->appendRow({new QStandardItem("notes.txt"), new QStandardItem("")});
    tree->setModel(model);
    tree->expandAll();
    // Row 0 under top row 0, so "vase.stl" is drawn as the current item.
    tree->setCurrentIndex(model->index(0, 0, model->index(0, 0)));
    // The header has sections only once the model is set, so the resize comes after setModel.
    tree->header()->resizeSection(0, 150);
    splitter->addWidget(tree);

    auto* tabs = new QTabWidget;
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* group = new QGroupBox("TENON");
    auto* group_layout = new QVBoxLayout(group);
    auto* check = new QCheckBox("Enable engraving of part names");
    check->setChecked(true);
    group_layout->addWidget(check);
    group_layout->addWidget(new QCheckBox("Keep external shell"));
    auto* disabled_check = new QCheckBox("Disabled option");
    disabled_check->setChecked(true);
    disabled_check->setEnabled(false);
    group_layout->addWidget(disabled_check);
    auto* radio_row = new QHBoxLayout;
    auto* filament = new QRadioButton("Filament");
    filament->setChecked(true);
    radio_row->addWidget(filament);
    radio_row->addWidget(new QRadioButton("Resin"));
    group_layout->addLayout(radio_row);
    layout->addWidget(group);

    auto* fields = new QHBoxLayout;
    auto* edit = new QLineEdit("vase-SIM");
    fields->addWidget(edit);
    auto* spin = new QSpinBox;
    spin->setValue(4);
    fields->addWidget(spin);
    auto* dspin = new QDoubleSpinBox;
    dspin->setValue(14.0);
    dspin->setSuffix(" mm");
    fields->addWidget(dspin);
    auto* combo = new QComboBox;
    combo->addItems({"Bambu Lab", "Prusa"});
    fields->addWidget(combo);
    layout->addLayout(fields);

    auto* slider = new QSlider(Qt::Horizontal);
    slider->setValue(60);
    layout->addWidget(slider);
    auto* progress = new QProgressBar;
    progress->setValue(42);
    layout->addWidget(progress);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QPushButton("Reset to Defaults"));
    auto* checked = new QPushButton("Split");
    checked->setCheckable(true);
    checked->setChecked(true);
    buttons->addWidget(checked);
    auto* disabled = new QPushButton("Disabled");
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    layout->addLayout(buttons);
    layout->addWidget(new QLabel("<a href=\"https://example.org\">A link</a>"));
    // Takes up the spare height, which keeps the rows packed at the top and leaves bare pane at
    // the bottom of the page, where the screenshot test samples its pixel.
    layout->addStretch();
    // The first tab added becomes the current one, so this filled page is the one shown and
    // sampled.
    tabs->addTab(page, "General");
    tabs->addTab(new QWidget, "Cutting");
    tabs->addTab(new QWidget, "Display");
    splitter->addWidget(tabs);
    splitter->setSizes({230, 470});
    window->setCentralWidget(splitter);
    window->statusBar()->showMessage("Model loaded: 1,234,567 faces");
    window->resize(720, 460);
    return window;
}

}  // namespace

// Qt Test calls this before each test. The folder is reset first because load_theme looks the
// theme up in it.
void TestThemeLoader::init() {
    set_theme_dir({});
    load_theme(app(), "dark");
}

// Qt Test runs this after a failed test too, so a scratch folder set by one test can't reach the
// next.
void TestThemeLoader::cleanup() { set_theme_dir({}); }

void TestThemeLoader::finds_the_shipped_themes() {
    const auto dir = theme_dir();
    QVERIFY(std::filesystem::exists(dir / "dark.qss"));
    QVERIFY(std::filesystem::exists(dir / "light.qss"));
    QCOMPARE(current_theme(), std::string("dark"));
    QVERIFY(app().styleSheet().contains("QPushButton"));
    // A placeholder still in the sheet would mean that its image paths were never filled in.
    QVERIFY(!app().styleSheet().contains("@THEME_DIR@"));
}

void TestThemeLoader::missing_theme_throws_and_changes_nothing() {
    const QString before = app().styleSheet();
    // A missing file, a path leading out of the folder and an empty name. All three must throw a
    // runtime_error, but only the first has its message compared.
    for (const char* name : {"sepia", "../dark", ""}) {
        try {
            load_theme(app(), name);
            QFAIL("no error");
        } catch (const std::runtime_error& e) {
            if (std::string(name) == "sepia") {
                const std::string expected = "Theme file not found: " + (theme_dir() / "sepia.qss").string();
                QCOMPARE(std::string(e.what()), expected);
            }
        }
        // Checked after each failed load: an error has to come before the theme name or the sheet
        // is touched.
        QCOMPARE(current_theme(), std::string("dark"));
        QCOMPARE(app().styleSheet(), before);
    }
}

// Starts from the dark theme loaded by init, so the first call gives light and the second dark;
// the returned name is that of the new theme.
void TestThemeLoader::toggle_switches_light_then_dark() {
    QCOMPARE(toggle_theme(app()), std::string("light"));
    QCOMPARE(current_theme(), std::string("light"));
    QVERIFY(app().styleSheet().contains("#F5F5F5"));
    QCOMPARE(toggle_theme(app()), std::string("dark"));
    QCOMPARE(current_theme(), std::string("dark"));
    QVERIFY(app().styleSheet().contains("#2A2A2A"));
}

void TestThemeLoader::link_colours_follow_the_theme() {
    // Links in rich text labels take their colour from the palette, so the sheet alone would not
    // show this. Visited links share the colour of new ones.
    QCOMPARE(app().palette().color(QPalette::Link), QColor("#5FB3FF"));
    QCOMPARE(app().palette().color(QPalette::LinkVisited), QColor("#5FB3FF"));
    load_theme(app(), "light");
    QCOMPARE(app().palette().color(QPalette::Link), QColor("#1A66CC"));
    QCOMPARE(app().palette().color(QPalette::LinkVisited), QColor("#1A66CC"));
}

void TestThemeLoader::viewport_colours_are_copies() {
    ViewportColors dark = get_viewport_colors();
    QCOMPARE(dark.bg, std::string("#2A2A2A"));
    QCOMPARE(dark.text_color, std::string("white"));
    QCOMPARE(dark.text_alpha, 0.5);
    // The outer parentheses stop the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    QCOMPARE(dark.label_fg, (std::array<double, 3>{1.0, 1.0, 1.0}));
    load_theme(app(), "light");
    ViewportColors light = get_viewport_colors();
    QCOMPARE(light.bg, std::string("white"));
    QCOMPARE(light.text_bg, std::string("white"));
    QCOMPARE(light.text_alpha, 0.3);
    QCOMPARE(light.label_bg, (std::array<double, 3>{1.0, 1.0, 1.0}));
    QCOMPARE(light.label_bg_opacity, 0.2);
    // Writes "red" and 0.5 into the local value, then asks again: the answers must still be
    // "white" and 0.0, or a caller could alter the theme for everyone.
    light.bg = "red";
    light.label_fg[0] = 0.5;
    QCOMPARE(get_viewport_colors().bg, std::string("white"));
    QCOMPARE(get_viewport_colors().label_fg[0], 0.0);
}

void TestThemeLoader::image_urls_point_into_the_theme_folder() {
    const auto dir = morcela::test::scratch_dir("theme_loader_custom");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // load_theme reads it.
    std::ofstream(dir / "dark.qss") << "QCheckBox::indicator:checked { image: url(\"@THEME_DIR@/check.svg\"); }\n";
    set_theme_dir(dir);
    load_theme(app(), "dark");
    // The path is compared with forward slashes, the form used in style sheet urls.
    QVERIFY(app().styleSheet().contains(QString::fromStdString(dir.generic_string() + "/check.svg")));
    // The scratch folder holds no light.qss, so this load must fail rather than fall back on the
    // shipped one.
    try {
        load_theme(app(), "light");
        QFAIL("no error");
    } catch (const std::runtime_error& e) {
        QCOMPARE(std::string(e.what()), "Theme file not found: " + (dir / "light.qss").string());
    }
    QCOMPARE(current_theme(), std::string("dark"));
}

// Covers a null pointer and a widget that was never shown; the test passes when both calls return
// without a crash or an exception.
void TestThemeLoader::titlebar_theme_never_fails() {
    apply_titlebar_theme(nullptr);
    QWidget widget;
    apply_titlebar_theme(&widget);
    QVERIFY(true);
}

void TestThemeLoader::screenshots_of_both_themes() {
    // The pane colours are the ones the toggle test looks for in the sheets.
    struct Expected {
        const char* theme;
        QColor pane;
    };
    for (const Expected& e : {Expected{"dark", QColor("#2A2A2A")}, Expected{"light", QColor("#F5F5F5")}}) {
        load_theme(app(), e.theme);
        auto window = sample_window();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Runs the event loop a little longer, so that pending layout and paint events are done
        // before the grab.
        QTest::qWait(50);
        const QImage image = window->grab().toImage();
        const auto path = morcela::test::artifacts_dir() / (std::string("theme_") + e.theme + ".png");
        QVERIFY(image.save(QString::fromStdString(path.string())));
        // The tab page's background below its contents is the pane colour of the theme.
        auto* tabs = window->findChild<QTabWidget*>();
        QVERIFY(tabs);
        // A point 4 pixels in from the left and 4 up from the bottom of the page: for a page 380
        // high, (4, 376), then moved into window coordinates.
        const QPoint inside = tabs->currentWidget()->mapTo(window.get(), QPoint(4, tabs->currentWidget()->height() - 4));
        // The image is in device pixels, the point in logical ones: at a ratio of 2, (250, 400) is
        // read at (500, 800).
        const QColor sampled = image.pixelColor(inside * image.devicePixelRatio());
        QCOMPARE(sampled, e.pane);

        // A menu with the item kinds it may hold, the second item under the mouse.
        QMenu menu;
        menu.addAction("Open…");
        auto* recent = menu.addMenu("Recent Workzones");
        recent->addAction("vase");
        menu.addSeparator();
        auto* hud = menu.addAction("Show HUD texts");
        hud->setCheckable(true);
        hud->setChecked(true);
        menu.addAction("Export 3MF")->setEnabled(false);
        // popup returns at once, while exec would block the test in the menu's own event loop.
        menu.popup(QPoint(100, 100));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        // Highlights the submenu's entry without moving the real mouse pointer.
        menu.setActiveAction(recent->menuAction());
        QTest::qWait(50);
        const auto menu_path = morcela::test::artifacts_dir() / (std::string("theme_") + e.theme + "_menu.png");
        QVERIFY(menu.grab().save(QString::fromStdString(menu_path.string())));
        menu.hide();
    }
}

// Creates the QApplication that app() returns, then runs the private slots in the order of their
// declaration.
QTEST_MAIN(TestThemeLoader)
#include "test_theme_loader.moc"
