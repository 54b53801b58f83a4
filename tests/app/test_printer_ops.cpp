// The printer group of the PreSplit panel: the selectors filled from the catalogues, the chosen
// printer filling the size fields, the limits, the joint's protrusion with the tenon base the
// Split uses, the grid rebuilds, the last printer in the settings, the key filter and the custom
// tenon indicator.
#include "core/general_parameters.hpp"
#include "planning/custom_printers.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/printer_ops.hpp"
#include "ui/sidebar_manager.hpp"
#include "view/vtk_view.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkPolyData.h>

#include <algorithm>
#include <array>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;
using Sizes = std::array<int, 3>;

namespace {

// Main sets the variable before the first test runs. It has to be set by then, because a path
// cannot be built from the null that getenv returns for an unset variable.
fs::path config_dir() { return fs::path(std::getenv("MORCELA_USER_CONFIG_DIR")); }

// Lists the entries in the order shown, so the closing "Custom…" entry is included and tests that
// want only brands or models must leave it out.
QStringList items(const QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

}  // namespace

// Each test gets its own window from init and loses it in cleanup, while the general parameters
// and the custom printer files outlive a window, so init resets those too. Rebuild requests end in
// a counter instead of a new grid, which lets the tests check how many were asked for and when.
class TestPrinterOps : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void start_shows_the_first_filament_printer();
    void choosing_a_printer_fills_the_sizes_data();
    void choosing_a_printer_fills_the_sizes();
    void resin_refills_both_selectors();
    void small_and_unreadable_volumes();
    void same_printer_in_catalogue_and_custom_file_is_listed_once();
    void joint_type_moves_the_planes_not_the_limits();
    void lap_height_rebuilds_after_the_last_step();
    void spacing_uses_the_tenon_base_of_the_split();
    void last_printer_is_restored_at_start();
    void vanished_printer_keeps_the_first_one();
    void typed_letters_do_not_jump_in_closed_selectors();
    void custom_tenon_indicator();
    void screenshot_of_the_printer_group();

private:
    // PreSplit with a model loaded, grid rebuilds counted.
    void enter_presplit();
    // The widget names run against their content: comboBox_Model holds the brands and
    // comboBox_Brand the models of the chosen brand.
    void choose(core::Material material, const QString& brand, const QString& model);
    Sizes values() const;
    // Looks the timer up by object name and gives null when the window has no such child, so test
    // the pointer before using it.
    QTimer* rebuild_timer() const { return win_->findChild<QTimer*>("_presplit_rebuild_timer"); }
    Sizes maxima() const;

    std::unique_ptr<MainWindow> win_;
    // Requests since the last reset to zero; the tests clear it just before the step they measure.
    int rebuilds_ = 0;
};

// Order matters: the files and parameters an earlier test may have left are cleared before the
// window is built, since the window picks its first printer while it is being constructed.
// Removing a file that does not exist is no error.
void TestPrinterOps::init() {
    fs::remove(config_dir() / "custom_printer_filament.json");
    fs::remove(config_dir() / "custom_printer_resin.json");
    core::reset_general_parameters();
    win_ = std::make_unique<MainWindow>();
    rebuilds_ = 0;
    // The rebuilds asked for are counted in place of being made.
    QObject::disconnect(win_.get(), &MainWindowOps::presplit_rebuild_requested, nullptr, nullptr);
    // The window is the sender, so this connection goes away with it; a window that a test builds
    // itself is not counted.
    connect(win_.get(), &MainWindowOps::presplit_rebuild_requested, this, [this] { ++rebuilds_; });
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestPrinterOps::cleanup() { win_.reset(); }

// An empty mesh is enough to be let into the PreSplit. The counter is cleared last, so requests
// made by entering do not count. A failed check here returns from this helper only, and the
// calling test runs on.
void TestPrinterOps::enter_presplit() {
    win_->polydata = vtkSmartPointer<vtkPolyData>::New();
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PRESPLIT));
    rebuilds_ = 0;
}

// The order is fixed: the material refills both selectors and the brand refills the models, so a
// model looked up earlier would be searched in the wrong list. Setting a button or index that is
// already current sends no change signal, so choosing the printer already shown triggers nothing.
void TestPrinterOps::choose(core::Material material, const QString& brand, const QString& model) {
    Ui_MainWindow& ui = *win_->ui;
    (material == core::Material::Resin ? ui.radioResin : ui.radioFilament)->setChecked(true);
    // findText gives -1 when the text is absent; the check stops there, as setting index -1 would
    // clear the selection.
    const int b = ui.comboBox_Model->findText(brand, Qt::MatchExactly);
    QVERIFY2(b >= 0, qPrintable(brand));
    ui.comboBox_Model->setCurrentIndex(b);
    const int m = ui.comboBox_Brand->findText(model, Qt::MatchExactly);
    QVERIFY2(m >= 0, qPrintable(model));
    ui.comboBox_Brand->setCurrentIndex(m);
}

Sizes TestPrinterOps::values() const {
    const Ui_MainWindow& ui = *win_->ui;
    return {ui.XspinBox->value(), ui.YYspinBox_2->value(), ui.ZspinBox_3->value()};
}

// The upper limits of the size fields, which follow the printer's volume, whereas values() gives
// the rounded sizes. For a 256 mm cube the limits are 256 and the values 240.
Sizes TestPrinterOps::maxima() const {
    const Ui_MainWindow& ui = *win_->ui;
    return {ui.XspinBox->maximum(), ui.YYspinBox_2->maximum(), ui.ZspinBox_3->maximum()};
}

void TestPrinterOps::start_shows_the_first_filament_printer() {
    const Ui_MainWindow& ui = *win_->ui;
    QVERIFY(ui.radioFilament->isChecked());
    const QStringList brands = items(ui.comboBox_Model);
    QCOMPARE(brands.first(), QString("Anycubic"));
    QCOMPARE(brands.last(), QString("Custom…"));
    QVERIFY(brands.contains("Prusa Research") && brands.contains("Bambu Lab") && brands.contains("Voron Design"));
    // The last entry, "Custom…", stays at the end whatever its letters, so it is left out of the
    // order check.
    QStringList sorted = brands.mid(0, brands.size() - 1);
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QCOMPARE(brands.mid(0, brands.size() - 1), sorted);
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Kobra 2 Max"));
    QCOMPARE(items(ui.comboBox_Brand).last(), QString("Custom…"));
    QCOMPARE(maxima(), (Sizes{420, 420, 500}));
    QCOMPARE(values(), (Sizes{420, 420, 500}));
    // The volume of the printer is kept unrounded; here it equals the values only because 420 and
    // 500 are already multiples of 20.
    QCOMPARE(win_->presplit()._current_printer_build_volume, std::optional<Sizes>(Sizes{420, 420, 500}));
    // These limits stay at 2000 although the fields are now capped at 420, 420 and 500.
    QCOMPARE(win_->presplit()._default_build_volume_limits, std::optional<Sizes>(Sizes{2000, 2000, 2000}));
    // Showing the first printer at start is not a choice, so it must not be stored as the last one
    // used.
    QVERIFY(core::get_general_parameters()->last_presplit_printer_brand.empty());  // nothing stored at start
}

void TestPrinterOps::choosing_a_printer_fills_the_sizes_data() {
    // The column names must match the QFETCH names in the test below, and each row streams its
    // values in this column order.
    QTest::addColumn<QString>("material");
    QTest::addColumn<QString>("brand");
    QTest::addColumn<QString>("model");
    QTest::addColumn<Sizes>("maxima");
    QTest::addColumn<Sizes>("sizes");
    // Filament sizes round down to 20 mm, resin sizes to 10 mm.
    QTest::newRow("256 cube") << "filament"
                              << "Bambu Lab"
                              << "X1 Carbon" << Sizes{256, 256, 256} << Sizes{240, 240, 240};
    QTest::newRow("220x220x250") << "filament"
                                 << "Creality"
                                 << "Ender-3 V3" << Sizes{220, 220, 250} << Sizes{220, 220, 240};
    QTest::newRow("mini") << "filament"
                          << "Prusa Research"
                          << "Original Prusa MINI+" << Sizes{180, 180, 180} << Sizes{180, 180, 180};
    QTest::newRow("resin decimals") << "resin"
                                    << "Elegoo"
                                    << "Mars 5 Ultra" << Sizes{153, 77, 165} << Sizes{150, 70, 160};
    QTest::newRow("resin whole") << "resin"
                                 << "Formlabs"
                                 << "Form 4" << Sizes{200, 125, 210} << Sizes{200, 120, 210};
}

void TestPrinterOps::choosing_a_printer_fills_the_sizes() {
    QFETCH(QString, material);
    QFETCH(QString, brand);
    QFETCH(QString, model);
    QFETCH(Sizes, maxima);
    QFETCH(Sizes, sizes);
    // Entering first clears the counter, so the requests checked below come from the choice of
    // printer.
    enter_presplit();
    const std::optional<core::Material> chosen = core::material_from_name(material.toStdString());
    QVERIFY(chosen);
    choose(*chosen, brand, model);
    // The fetched column named maxima hides the method of that name, hence the explicit this.
    QCOMPARE(this->maxima(), maxima);
    QCOMPARE(values(), sizes);
    QCOMPARE(win_->presplit()._current_printer_build_volume, std::optional<Sizes>(maxima));
    // A lower bound, not an exact count: material, brand and model change one after the other, and
    // a refilled selector can settle on another printer on the way.
    QVERIFY(rebuilds_ >= 1);
    QVERIFY(win_->presplit().current_material == *chosen);
    const auto params = core::get_general_parameters();
    QVERIFY(params->last_presplit_printer_material == chosen);
    QCOMPARE(QString::fromStdString(params->last_presplit_printer_brand), brand);
    QCOMPARE(QString::fromStdString(params->last_presplit_printer_model), model);
}

// The material button alone must bring both lists to their first resin entry and take over its
// sizes: 153, 87 and 165 round down to 150, 80 and 160. The test stays outside the PreSplit.
void TestPrinterOps::resin_refills_both_selectors() {
    const Ui_MainWindow& ui = *win_->ui;
    ui.radioResin->setChecked(true);
    QVERIFY(win_->presplit().current_material == core::Material::Resin);
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Anycubic"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Photon Mono 4"));
    QVERIFY(!items(ui.comboBox_Model).contains("Bambu Lab"));
    QVERIFY(items(ui.comboBox_Brand).contains("Photon Mono M7 Pro"));
    QCOMPARE(maxima(), (Sizes{153, 87, 165}));
    QCOMPARE(values(), (Sizes{150, 80, 160}));
}

void TestPrinterOps::small_and_unreadable_volumes() {
    enter_presplit();
    // Put straight into the loaded sets, without a file. The brand name sorts ahead of "Anycubic",
    // so the refill below lands on it and on its first model, "Bad".
    win_->presplit().printer_sets[core::Material::Filament]["AAA Test"] = {
        nlohmann::ordered_json{{"name", "AAA Test"}, {"model", "Bad"}, {"build_volume", "200 x 200"}},
        nlohmann::ordered_json{{"name", "AAA Test"}, {"model", "Tiny"}, {"build_volume", "5 x 8 x 200"}},
    };
    // Called directly because the filament button is already checked, and checking it again would
    // send no signal.
    ui::material_changed(*win_, core::Material::Filament);
    QCOMPARE(win_->ui->comboBox_Model->currentText(), QString("AAA Test"));
    QCOMPARE(win_->ui->comboBox_Brand->currentText(), QString("Bad"));
    QCOMPARE(maxima(), (Sizes{420, 420, 500}));  // the unreadable first printer changed nothing
    choose(core::Material::Filament, "AAA Test", "Tiny");
    // Limits under 10 mm are raised to 10, so 5 and 8 both become 10. The sizes follow: rounding 5
    // or 8 down to a multiple of 20 would give 0, yet the fields hold 10.
    QCOMPARE(maxima(), (Sizes{10, 10, 200}));
    QCOMPARE(values(), (Sizes{10, 10, 200}));

    // Only the model changes from here on, so the zero count below is down to the unreadable
    // volume: limits, sizes and grid stay those of "Tiny".
    rebuilds_ = 0;
    choose(core::Material::Filament, "AAA Test", "Bad");
    QCOMPARE(maxima(), (Sizes{10, 10, 200}));
    QCOMPARE(values(), (Sizes{10, 10, 200}));
    QCOMPARE(rebuilds_, 0);
}

void TestPrinterOps::same_printer_in_catalogue_and_custom_file_is_listed_once() {
    // The first entry repeats a brand and model of the catalogue under its own id and size; the
    // second is new to the brand. The window is already built, so the sets have to be refreshed to
    // take the file in.
    test::write_all(config_dir() / "custom_printer_filament.json",
                    R"([{"id": "mine", "name": "Bambu Lab", "model": "X1 Carbon", "x": 250, "y": 250, "z": 250},
                        {"id": "other", "name": "Bambu Lab", "model": "Z Custom", "x": 300, "y": 300, "z": 300}])");
    ui::_refresh_printer_sets(*win_);
    // "A1" is neither of the two custom entries; choosing it just fills the model list of the
    // brand.
    choose(core::Material::Filament, "Bambu Lab", "A1");
    const QStringList models = items(win_->ui->comboBox_Brand);
    QCOMPARE(models.count("X1 Carbon"), 1);
    QCOMPARE(models.mid(models.size() - 2), (QStringList{"Z Custom", "Custom…"}));
}

// What stands out of a cut face narrows the spacing of the planes, not the size fields. With the
// base of 10 mm a male/female joint protrudes by half of it, 5 mm, while the limits stay at 256
// and the values at 240.
void TestPrinterOps::joint_type_moves_the_planes_not_the_limits() {
    Ui_MainWindow& ui = *win_->ui;
    enter_presplit();
    choose(core::Material::Filament, "Bambu Lab", "X1 Carbon");
    QCOMPARE(cut_protrusion_mm(*win_), 0.0);
    // No event loop runs from here to the end, so a delayed request cannot slip in: each count is
    // a request made directly by the joint button.
    rebuilds_ = 0;
    ui.radioButton_MaleFem->setChecked(true);
    QCOMPARE(maxima(), (Sizes{256, 256, 256}));
    QCOMPARE(values(), (Sizes{240, 240, 240}));
    QCOMPARE(cut_protrusion_mm(*win_), 5.0);
    QCOMPARE(rebuilds_, 1);
    QCOMPARE(win_->presplit()._femfem_build_volume_baseline, std::optional<Sizes>(Sizes{240, 240, 240}));

    ui.radioButton_NoTenon->setChecked(true);
    QCOMPARE(cut_protrusion_mm(*win_), 0.0);
    QCOMPARE(rebuilds_, 2);
}

void TestPrinterOps::lap_height_rebuilds_after_the_last_step() {
    Ui_MainWindow& ui = *win_->ui;
    enter_presplit();
    ui.radioButton_LapJoint->setChecked(true);
    ui.doubleSpinBox_LapHeight->setValue(2.0);
    QCOMPARE(cut_protrusion_mm(*win_), 2.0);
    QTRY_COMPARE(rebuilds_, 1);  // the joint change, at once
    // The three steps follow without the event loop running, so they end in one delayed request.
    for (double h : {2.5, 2.8, 3.0}) ui.doubleSpinBox_LapHeight->setValue(h);
    QCOMPARE(rebuilds_, 1);
    QVERIFY(rebuild_timer() && rebuild_timer()->isActive());
    QCOMPARE(rebuild_timer()->interval(), 500);
    // The protrusion is read from the field at once; only the rebuild waits for the timer.
    QCOMPARE(cut_protrusion_mm(*win_), 3.0);
    QTRY_COMPARE(rebuilds_, 2);
    QVERIFY(!rebuild_timer()->isActive());  // one rebuild for the three steps

    // Outside lap mode the lip height moves nothing.
    ui.radioButton_FemFem->setChecked(true);
    // A real change, from 3.0 to 4.0, so the idle timer shows that the joint type decides and not
    // a missing signal.
    ui.doubleSpinBox_LapHeight->setValue(4.0);
    QVERIFY(!rebuild_timer()->isActive());
}

// The Split builds its tenons with the Workzone's base when it differs from the settings'; the
// grid takes off the same height, so no piece comes out bigger than the printer.
void TestPrinterOps::spacing_uses_the_tenon_base_of_the_split() {
    Ui_MainWindow& ui = *win_->ui;
    enter_presplit();
    ui.radioButton_MaleFem->setChecked(true);
    // The protrusion is half the tenon base throughout this test: 10 gives 5, 8 gives 4 and 12
    // gives 6.
    QCOMPARE(win_->general_parameters->pyr_base, 10.0);
    ui.doubleSpinBox_PyrBase->setValue(8.0);  // smaller: no notice about the tenon margin
    QCOMPARE(win_->presplit().project_pyr_base, 8.0);
    QCOMPARE(split_tenon_base(*win_), 8.0);
    QCOMPARE(cut_protrusion_mm(*win_), 4.0);
    // Cleared after the edit, so the one request awaited below is the delayed one and not that of
    // the joint button.
    rebuilds_ = 0;
    QTRY_COMPARE(rebuilds_, 1);  // the grid follows the new base

    // Zero means the project has no base of its own, and the settings' base of 10 counts again.
    win_->presplit().project_pyr_base = 0.0;
    QCOMPARE(cut_protrusion_mm(*win_), 5.0);  // the settings' base
    core::update_general_parameters([](core::GeneralParameters& p) { p.pyr_base = 12.0; });
    // The window is told to take up the changed settings before the protrusion is read again. The
    // stored base of 12 is undone by the reset in init before the next test.
    win_->refresh_general_parameters();
    QCOMPARE(cut_protrusion_mm(*win_), 6.0);
}

// The first window is destroyed and the parameters are reloaded before the second is built, so the
// choice can only come back through the settings. Resin rounding applies to the restored printer
// too: 218, 123 and 235 become 210, 120 and 230.
void TestPrinterOps::last_printer_is_restored_at_start() {
    choose(core::Material::Resin, "Phrozen", "Sonic Mighty 12K");
    win_.reset();
    core::reload_general_parameters();
    win_ = std::make_unique<MainWindow>();
    const Ui_MainWindow& ui = *win_->ui;
    QVERIFY(ui.radioResin->isChecked());
    QVERIFY(win_->presplit().current_material == core::Material::Resin);
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Phrozen"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Sonic Mighty 12K"));
    QCOMPARE(maxima(), (Sizes{218, 123, 235}));
    QCOMPARE(values(), (Sizes{210, 120, 230}));
    // The flag must be down again once the window is built, not left set by the restore.
    QVERIFY(!win_->presplit()._skip_printer_save);
}

void TestPrinterOps::vanished_printer_keeps_the_first_one() {
    // Stored before the new window is built, since the last printer is looked up during
    // construction. The material is still valid and is honoured; only the unknown brand and model
    // fall back to the first resin printer.
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.last_presplit_printer_material = core::Material::Resin;
        p.last_presplit_printer_brand = "Gone Brand";
        p.last_presplit_printer_model = "Gone";
    });
    win_ = std::make_unique<MainWindow>();
    const Ui_MainWindow& ui = *win_->ui;
    QVERIFY(ui.radioResin->isChecked());
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Anycubic"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Photon Mono 4"));
    // The fallback must not overwrite the stored choice, just as the first start stores none.
    QCOMPARE(core::get_general_parameters()->last_presplit_printer_brand,
             std::string("Gone Brand"));  // nothing written
}

void TestPrinterOps::typed_letters_do_not_jump_in_closed_selectors() {
    Ui_MainWindow& ui = *win_->ui;
    for (QComboBox* combo : {ui.comboBox_Model, ui.comboBox_Brand}) {
        combo->setFocus();
        const QString before = combo->currentText();
        // Creality, Prusa Research and Voron Design are in the brand list, so the default letter
        // search of a combo box would move the selection.
        QTest::keyClicks(combo, "cpsv");
        QCOMPARE(combo->currentText(), before);
    }
    // Arrow keys still move.
    const QString first = ui.comboBox_Model->currentText();
    // The brand selector stands on its first entry, so Down has an entry to move to.
    QTest::keyClick(ui.comboBox_Model, Qt::Key_Down);
    QVERIFY(ui.comboBox_Model->currentText() != first);
}

void TestPrinterOps::custom_tenon_indicator() {
    QLabel* label = win_->ui->label_CustomTenonPath;
    win_->presplit().tenon_template_kind = core::TenonTemplateKind::custom;
    win_->presplit().tenon_template_project_path = fs::path("/wz/.tenons/peg.stl");
    refresh_custom_tenon_indicator(*win_);
    // The label shows the file name only and the tooltip the whole path.
    QCOMPARE(label->text(), QString("Custom tenon: peg.stl"));
    QCOMPARE(label->toolTip(), QString("/wz/.tenons/peg.stl"));
    // isHidden asks about the label itself; isVisible would also depend on its parents being
    // shown.
    QVERIFY(!label->isHidden());
    // The path stays set: the kind alone decides whether the indicator shows.
    win_->presplit().tenon_template_kind = core::TenonTemplateKind::pyramide;
    refresh_custom_tenon_indicator(*win_);
    QVERIFY(label->text().isEmpty() && label->toolTip().isEmpty());
    QVERIFY(label->isHidden());
}

void TestPrinterOps::screenshot_of_the_printer_group() {
    // The panel is shown through its manager, without entering the PreSplit, so no model is
    // needed.
    win_->presplit_panel_manager->show(win_->presplit_panel_scroll, AppMode::PRESPLIT);
    choose(core::Material::Filament, "Prusa Research", "Original Prusa MK4S");
    // Lets pending layout and paint events run before the panel is grabbed.
    QCoreApplication::processEvents();
    QWidget* panel = win_->presplit_panel_scroll;
    QVERIFY(panel && panel->isVisible());
    const QImage image = panel->grab().toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "printer_group.png").string())));
    // Checked last, so the picture is already saved if the sizes turn out wrong.
    QCOMPARE(values(), (Sizes{240, 200, 220}));
}

int main(int argc, char** argv) {
    // A scratch folder keeps the tests away from the user's own settings; the variables must be
    // set before the first window reads them.
    const auto config = test::scratch_dir("printer_ops_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Set before the application object is created, so that the OpenGL contexts made from then on
    // use the format VTK needs.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestPrinterOps test;
    // The result is non-zero when a test fails, which is how the caller learns of it.
    return QTest::qExec(&test, argc, argv);
}

#include "test_printer_ops.moc"
