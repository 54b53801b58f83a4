// The custom printer editor of the printer group, driven as a user does: "Custom…" in a
// selector, names typed, sizes entered, Save and Delete clicked; the file on disk checked after
// each step. Also the refusals, an unreadable file kept as .bak and an entry stored without id.
#include "core/general_parameters.hpp"
#include "ui/custom_printer_editor.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/sidebar_manager.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <regex>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using json = nlohmann::ordered_json;
using Sizes = std::array<int, 3>;

namespace {

// The variable is read again at every call, so a test that overrides it for a while also moves the
// paths built here. It must be set before the first call, because a path cannot be built from a
// null pointer; main does this.
fs::path config_dir() { return fs::path(std::getenv("MORCELA_USER_CONFIG_DIR")); }
fs::path filament_file() { return config_dir() / "custom_printer_filament.json"; }
// Parses the file afresh each time and throws if it is missing or broken, so call it only after a
// save that went through. The ordered JSON type keeps the keys as written, which lets a test
// compare a dumped entry character by character.
json stored() { return json::parse(test::read_all(filament_file())); }

// Accepts the lower-case text form of a version 4 UUID only: the third group starts with 4 and the
// fourth with 8, 9, a or b. The whole string has to match, so stray characters around an id fail.
bool is_uuid(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

}  // namespace

// QtTest calls init before and cleanup after each test function and each data row, so every case
// starts with a new window and no custom printer files. A slot whose name ends in _data supplies
// the rows for the slot named without it.
class TestCustomPrinterEditor : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void new_printer_is_typed_saved_picked_and_deleted();
    void saving_again_under_its_own_name_replaces_it();
    void refusals_leave_editor_and_file_as_they_were_data();
    void refusals_leave_editor_and_file_as_they_were();
    void typed_stored_name_opens_that_printer();
    void failed_write_is_reported();
    void custom_model_item_prefills_the_brand_and_its_last_model();
    void empty_catalogue_opens_the_editor_at_once();
    void unreadable_file_is_kept_as_bak();
    void entry_without_id_can_be_deleted();

private:
    void make_window();
    void select(QComboBox* combo, const QString& text);
    // "Custom…" in the brand selector, then the names typed and the sizes entered.
    void type_new_printer(const QString& brand, const QString& model, const Sizes& sizes);
    // Clicks Save (or Delete) and answers the message box that comes, returning its text.
    QString click_expecting_message(QPushButton* button);
    // Both helpers return X, Y, Z in that order, matching the order in which sizes are passed to
    // type_new_printer.
    Sizes values() const;
    Sizes maxima() const;

    // Owns the window under test. make_window replaces it, so a reference to its ui or a button
    // pointer taken earlier is dangling after that call.
    std::unique_ptr<MainWindow> win_;
};

void TestCustomPrinterEditor::init() {
    // The rfind call with position 0 is a starts-with test. It also catches
    // custom_printer_filament.json.bak, which would otherwise survive into the next case.
    for (const auto& entry : fs::directory_iterator(config_dir()))
        if (entry.path().filename().string().rfind("custom_printer_", 0) == 0) fs::remove(entry.path());
    // The general parameters are shared by the whole process and remember, for instance, the last
    // printer brand. They are reset before the window is built so that it does not start from the
    // previous case's choice.
    core::reset_general_parameters();
    make_window();
}

void TestCustomPrinterEditor::cleanup() { win_.reset(); }

void TestCustomPrinterEditor::make_window() {
    // Without this the assignment below would construct the new window while the old one is still
    // alive, since the old one is destroyed only when the pointer takes its new value.
    win_.reset();
    win_ = std::make_unique<MainWindow>();
    win_->show();
    // A failed check in a helper returns from the helper only. The case is marked as failed, but
    // the calling test runs on.
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->presplit_panel_manager->show(win_->presplit_panel_scroll, modes::AppMode::PRESPLIT);
    QCoreApplication::processEvents();
}

// Looks the entry up by its exact text and switches to it by index. Choosing the entry that is
// already current changes no index, so the combo box then sends no change signal.
void TestCustomPrinterEditor::select(QComboBox* combo, const QString& text) {
    const int at = combo->findText(text, Qt::MatchExactly);
    QVERIFY2(at >= 0, qPrintable(text));
    combo->setCurrentIndex(at);
}

// The widget names run crosswise to their content: comboBox_Model holds the brand and
// comboBox_Brand holds the model. Keep this in mind in all tests below.
void TestCustomPrinterEditor::type_new_printer(const QString& brand, const QString& model, const Sizes& sizes) {
    Ui_MainWindow& ui = *win_->ui;
    select(ui.comboBox_Model, "Custom…");
    QVERIFY(win_->presplit()._custom_creation_active);
    QVERIFY(ui.comboBox_Model->isEditable() && ui.comboBox_Brand->isEditable());
    // Keys arrive one at a time, so the window reacts to every prefix of the name as it would for
    // a user. The brand field is expected to be empty here, hence no selectAll.
    QTest::keyClicks(ui.comboBox_Model->lineEdit(), brand);
    QVERIFY(win_->presplit()._custom_creation_active);  // a name matching nothing keeps the editor open
    // The model field may already hold a prefilled name. With its text selected, the first key
    // replaces it instead of adding to it.
    ui.comboBox_Brand->lineEdit()->selectAll();
    QTest::keyClicks(ui.comboBox_Brand->lineEdit(), model);
    QVERIFY(win_->presplit()._custom_creation_active);
    QCOMPARE(ui.comboBox_Model->currentText(), brand);
    QCOMPARE(ui.comboBox_Brand->currentText(), model);
    // The sizes come after the names because a name pair that matches a stored printer loads that
    // printer's sizes over the entered ones. A spin box also clamps to its maximum, so 5555 is
    // accepted only with the editor's raised limits.
    ui.XspinBox->setValue(sizes[0]);
    ui.YYspinBox_2->setValue(sizes[1]);
    ui.ZspinBox_3->setValue(sizes[2]);
}

QString TestCustomPrinterEditor::click_expecting_message(QPushButton* button) {
    auto text = std::make_shared<QString>();
    // The watcher has to be armed before the click: a modal box keeps mouseClick from returning
    // until somebody answers it.
    auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    QTest::mouseClick(button, Qt::LeftButton);
    // A marker text instead of an empty string makes the caller's comparison fail with a readable
    // reason when no box appeared.
    if (!*watch) return "<no message>";
    return *text;
}

Sizes TestCustomPrinterEditor::values() const {
    const Ui_MainWindow& ui = *win_->ui;
    return {ui.XspinBox->value(), ui.YYspinBox_2->value(), ui.ZspinBox_3->value()};
}

Sizes TestCustomPrinterEditor::maxima() const {
    const Ui_MainWindow& ui = *win_->ui;
    return {ui.XspinBox->maximum(), ui.YYspinBox_2->maximum(), ui.ZspinBox_3->maximum()};
}

void TestCustomPrinterEditor::new_printer_is_typed_saved_picked_and_deleted() {
    Ui_MainWindow& ui = *win_->ui;
    QPushButton* save = win_->findChild<QPushButton*>("buttonSaveCustomPrinter");
    QPushButton* remove = win_->findChild<QPushButton*>("buttonDeleteCustomPrinter");
    QVERIFY(save && remove);
    QCOMPARE(save->text(), QString("Save"));
    QCOMPARE(remove->toolTip(), QString("Delete custom printer"));
    // With a catalogue printer selected there is nothing to save or delete, so both buttons start
    // disabled.
    QVERIFY(!save->isEnabled() && !remove->isEnabled());

    select(ui.comboBox_Model, "Custom…");
    QCOMPARE(ui.comboBox_Model->lineEdit()->placeholderText(), QString("Brand name"));
    QCOMPARE(ui.comboBox_Brand->lineEdit()->placeholderText(), QString("Model name"));
    QVERIFY(ui.comboBox_Model->currentText().isEmpty());
    // An editable QComboBox normally brings its own completer, which could turn a half-typed name
    // into an existing entry. It has to be gone for typed names to stay as typed.
    QVERIFY(ui.comboBox_Model->completer() == nullptr);
    // Save is enabled although both names are still empty; missing names are refused with a
    // message on the click, not by a disabled button.
    QVERIFY(save->isEnabled() && !remove->isEnabled());
    QCOMPARE(maxima(), (Sizes{10000, 10000, 10000}));

    type_new_printer("Workshop", "Big Frame", {333, 444, 5555});
    QCOMPARE(values(), (Sizes{333, 444, 5555}));
    // Typing alone writes nothing; the file appears only with Save.
    QVERIFY(!fs::exists(filament_file()));
    QTest::mouseClick(save, Qt::LeftButton);

    // On disk: one printer in the written form.
    const json list = stored();
    QCOMPARE(list.size(), std::size_t(1));
    const std::string id = list[0]["id"];
    QVERIFY(is_uuid(id));
    // Comparing the dumped text checks the key order and that the sizes are stored as whole
    // numbers, not just the values.
    QCOMPARE(QString::fromStdString(list[0].dump()),
             QString::fromStdString(R"({"id":")" + id +
                                    R"(","name":"Workshop","model":"Big Frame","x":333,"y":444,"z":5555})"));
    // The editor stays on the saved entry.
    QVERIFY(win_->presplit()._custom_creation_active);
    // The editing id is what tells a stored printer from a new one: it is empty for a new entry
    // and set once the entry is on disk.
    QCOMPARE(win_->presplit()._custom_editing_id, std::optional<std::string>(id));
    QVERIFY(save->isEnabled() && remove->isEnabled());
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Workshop"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Big Frame"));
    QVERIFY(ui.comboBox_Model->findText("Workshop") >= 0);
    QCOMPARE(values(), (Sizes{333, 444, 5555}));
    // The picture is kept for viewing only. The test checks that it could be saved, not what it
    // shows.
    const QImage image = win_->presplit_panel_scroll->grab().toImage();
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "custom_printer_editor.png").string())));

    // A catalogue printer picked from the list leaves the editor: the printer's limits return
    // and larger sizes come down.
    select(ui.comboBox_Model, "Bambu Lab");
    QVERIFY(!win_->presplit()._custom_creation_active);
    QVERIFY(!ui.comboBox_Model->isEditable() && !ui.comboBox_Brand->isEditable());
    QVERIFY(!save->isEnabled() && !remove->isEnabled());
    QCOMPARE(maxima(), (Sizes{256, 256, 256}));
    // Clamping by the spin boxes alone would leave 256 here. The 240 shows that the sizes are set
    // apart from the limits.
    QCOMPARE(values(), (Sizes{240, 240, 240}));

    // The stored printer picked from the lists: its sizes exactly (333 stays 333), lists kept.
    select(ui.comboBox_Model, "Workshop");
    QVERIFY(win_->presplit()._custom_creation_active);
    // The creation flag is on for a stored printer picked from the list too, but the selectors
    // stay plain lists. The flag alone therefore does not mean that names can be typed.
    QVERIFY(!ui.comboBox_Model->isEditable());
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Big Frame"));
    QCOMPARE(values(), (Sizes{333, 444, 5555}));
    QVERIFY(remove->isEnabled());
    QCOMPARE(QString::fromStdString(core::get_general_parameters()->last_presplit_printer_brand), QString("Workshop"));

    // Delete: the last printer of the material takes its file along; the first printer returns.
    QTest::mouseClick(remove, Qt::LeftButton);
    QVERIFY(!fs::exists(filament_file()));
    QVERIFY(!win_->presplit()._custom_creation_active);
    QVERIFY(ui.comboBox_Model->findText("Workshop") < 0);
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Anycubic"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Kobra 2 Max"));
    QCOMPARE(maxima(), (Sizes{420, 420, 500}));
    QCOMPARE(values(), (Sizes{420, 420, 500}));
}

void TestCustomPrinterEditor::saving_again_under_its_own_name_replaces_it() {
    QPushButton* save = win_->presplit()._custom_save_button;
    type_new_printer("Workshop", "Frame", {300, 300, 300});
    QTest::mouseClick(save, Qt::LeftButton);
    const std::string id = stored()[0]["id"];
    // Only Z changes, from 300 to 310, while the editor still holds the saved entry's id. The
    // second Save therefore updates that entry: one printer in the list, with the same id, and no
    // refusal for a name already in use.
    win_->ui->ZspinBox_3->setValue(310);
    QTest::mouseClick(save, Qt::LeftButton);
    const json list = stored();
    QCOMPARE(list.size(), std::size_t(1));
    QCOMPARE(list[0]["id"].get<std::string>(), id);
    QCOMPARE(list[0]["z"].get<int>(), 310);
}

void TestCustomPrinterEditor::refusals_leave_editor_and_file_as_they_were_data() {
    QTest::addColumn<QString>("brand");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("message");
    QTest::newRow("no brand") << ""
                              << "Frame"
                              << "Enter a brand and model name before saving.";
    // Three spaces count as no name and get the same message as an empty field.
    QTest::newRow("blank model") << "Workshop"
                                 << "   "
                                 << "Enter a brand and model name before saving.";
    QTest::newRow("catalogue printer") << "Bambu Lab"
                                       << "X1 Carbon"
                                       << "A predefined printer already uses this brand and model.";
    // These are the names the test body stores first, so the row meets an existing custom printer.
    QTest::newRow("other custom printer") << "Stored"
                                          << "One"
                                          << "A custom printer with this name already exists.";
}

void TestCustomPrinterEditor::refusals_leave_editor_and_file_as_they_were() {
    QFETCH(QString, brand);
    QFETCH(QString, model);
    QFETCH(QString, message);
    // A stored printer is needed in every row, so that there is a file whose bytes can be compared
    // after the refusal.
    type_new_printer("Stored", "One", {200, 200, 200});
    QTest::mouseClick(win_->presplit()._custom_save_button, Qt::LeftButton);
    const std::string before = test::read_all(filament_file());

    Ui_MainWindow& ui = *win_->ui;
    // The model first: a brand typed after it is no choice of a printer, so the names reach
    // Save as typed.
    select(ui.comboBox_Model, "Custom…");
    QTest::keyClicks(ui.comboBox_Brand->lineEdit(), model);
    if (!brand.isEmpty()) QTest::keyClicks(ui.comboBox_Model->lineEdit(), brand);
    QCOMPARE(click_expecting_message(win_->presplit()._custom_save_button), message);
    QCOMPARE(test::read_all(filament_file()), before);
    QVERIFY(win_->presplit()._custom_creation_active);
    // An id here would mean that the typed names had opened the stored printer. Save would then
    // update it instead of refusing, and the row for the other custom printer would test nothing.
    QVERIFY(!win_->presplit()._custom_editing_id);
    QCOMPARE(ui.comboBox_Model->currentText(), brand);
    QCOMPARE(ui.comboBox_Brand->currentText(), model);
}

// Typing the full name of a stored printer opens that printer, the fields kept as typed.
void TestCustomPrinterEditor::typed_stored_name_opens_that_printer() {
    // Three different sizes, so that a mix-up of the axes shows in the final comparison.
    type_new_printer("Stored", "One", {200, 210, 220});
    QTest::mouseClick(win_->presplit()._custom_save_button, Qt::LeftButton);
    const std::string id = stored()[0]["id"];
    Ui_MainWindow& ui = *win_->ui;
    select(ui.comboBox_Model, "Custom…");
    QVERIFY(!win_->presplit()._custom_editing_id);
    // Puts a value in X that must be overwritten: when the name is complete, the stored 200
    // replaces this 500.
    ui.XspinBox->setValue(500);
    QTest::keyClicks(ui.comboBox_Model->lineEdit(), "Stored");
    QTest::keyClicks(ui.comboBox_Brand->lineEdit(), "One");
    QCOMPARE(win_->presplit()._custom_editing_id, std::optional<std::string>(id));
    // Unlike picking from the list, opening a printer by typing keeps the fields editable.
    QVERIFY(ui.comboBox_Model->isEditable());
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Stored"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("One"));
    QCOMPARE(values(), (Sizes{200, 210, 220}));
    QVERIFY(win_->presplit()._custom_delete_button->isEnabled());
}

void TestCustomPrinterEditor::failed_write_is_reported() {
    // A regular file stands where a parent folder would be needed, so the config folder below it
    // cannot be created. Unlike a permission bit, this also stops a user with full rights.
    const fs::path blocker = test::scratch_dir("custom_printer_editor_blocked") / "a_file";
    test::write_all(blocker, "not a folder");
    type_new_printer("Workshop", "Frame", {300, 300, 300});
    {
        // Overrides the folder for the click only. After the block filament_file() points to the
        // usual folder again, where the last check looks for a file that must not exist.
        test::ScopedEnv env("MORCELA_USER_CONFIG_DIR", (blocker / "config").string());
        QCOMPARE(click_expecting_message(win_->presplit()._custom_save_button), QString("Saving the custom printer failed."));
    }
    QVERIFY(win_->presplit()._custom_creation_active);
    QCOMPARE(win_->ui->comboBox_Model->currentText(), QString("Workshop"));
    QVERIFY(!fs::exists(filament_file()));
}

void TestCustomPrinterEditor::custom_model_item_prefills_the_brand_and_its_last_model() {
    Ui_MainWindow& ui = *win_->ui;
    select(ui.comboBox_Model, "Prusa Research");
    select(ui.comboBox_Brand, "Original Prusa MK4");
    select(ui.comboBox_Brand, "Custom…");
    QVERIFY(win_->presplit()._custom_creation_active);
    QCOMPARE(ui.comboBox_Model->currentText(), QString("Prusa Research"));
    QCOMPARE(ui.comboBox_Brand->currentText(), QString("Original Prusa MK4"));
    // The prefilled model is selected, so a user who starts typing replaces it at once.
    QCOMPARE(ui.comboBox_Brand->lineEdit()->selectedText(), QString("Original Prusa MK4"));
    // Saving under a catalogue name is refused; a new model name goes through.
    QCOMPARE(click_expecting_message(win_->presplit()._custom_save_button),
             QString("A predefined printer already uses this brand and model."));
    ui.comboBox_Brand->lineEdit()->selectAll();
    QTest::keyClicks(ui.comboBox_Brand->lineEdit(), "MK4 long bed");
    QVERIFY(win_->presplit()._custom_creation_active);
    QTest::mouseClick(win_->presplit()._custom_save_button, Qt::LeftButton);
    // On disk the brand is stored under the key "name".
    QCOMPARE(stored()[0]["name"].get<std::string>(), std::string("Prusa Research"));
    QCOMPARE(stored()[0]["model"].get<std::string>(), std::string("MK4 long bed"));
    QVERIFY(ui.comboBox_Brand->findText("MK4 long bed") >= 0);
}

void TestCustomPrinterEditor::empty_catalogue_opens_the_editor_at_once() {
    Ui_MainWindow& ui = *win_->ui;
    // Emptied in memory before the switch to resin, because the switch fills the selectors from
    // this set.
    win_->presplit().printer_sets[core::Material::Resin].clear();
    ui.radioResin->setChecked(true);
    QCOMPARE(ui.comboBox_Model->count(), 1);
    QCOMPARE(ui.comboBox_Model->itemText(0), QString("Custom…"));
    // With "Custom…" as the only entry there is no other one to switch from, so the editor has to
    // open without a pick.
    QVERIFY(win_->presplit()._custom_creation_active);
    QVERIFY(ui.comboBox_Model->isEditable());
    QVERIFY(ui.comboBox_Model->currentText().isEmpty());
    QVERIFY(win_->presplit()._custom_save_button->isEnabled());

    // Back to filament: the editor closes with the material change.
    ui.radioFilament->setChecked(true);
    QVERIFY(!win_->presplit()._custom_creation_active);
    QVERIFY(!ui.comboBox_Model->isEditable());
    QCOMPARE(maxima(), (Sizes{420, 420, 500}));
}

// A file that cannot be read is never overwritten: the next Save keeps it as .bak and says so.
void TestCustomPrinterEditor::unreadable_file_is_kept_as_bak() {
    // The first entry is complete, but the trailing comma and the missing bracket make the text
    // invalid as a whole.
    const std::string broken = R"([{"name": "Old", "model": "Hand written", "x": 100, "y": 100, "z": 100},)";
    test::write_all(filament_file(), broken);
    // The window from init was built before this file existed; a new one has to start with it.
    make_window();
    QVERIFY(win_->ui->comboBox_Model->findText("Old") < 0);
    QCOMPARE(test::read_all(filament_file()), broken);

    type_new_printer("Workshop", "Frame", {300, 300, 300});
    const QString message = click_expecting_message(win_->presplit()._custom_save_button);
    QVERIFY2(message.contains("custom_printer_filament.json.bak"), qPrintable(message));
    QCOMPARE(test::read_all(config_dir() / "custom_printer_filament.json.bak"), broken);
    // The new file holds the new printer only. Nothing from the broken file is merged into it, not
    // even its complete entry.
    QCOMPARE(stored().size(), std::size_t(1));
    QCOMPARE(stored()[0]["name"].get<std::string>(), std::string("Workshop"));
    // The message tells of the kept file and not of a failure: the printer is saved and can be
    // deleted.
    QVERIFY(win_->presplit()._custom_delete_button->isEnabled());
}

// An entry stored without id gets one at start, written back, so it can be picked and deleted.
void TestCustomPrinterEditor::entry_without_id_can_be_deleted() {
    // The first entry has "brand" instead of "name" and its sizes in one text; the second has a
    // name and nothing else. Together they show which entries are completed at start and which are
    // left alone.
    test::write_all(filament_file(), R"([{"brand": "Old", "model": "Hand written", "build_volume": "150 x 160 x 170"},
                                         {"name": "Unfinished"}])");
    make_window();
    const json list = stored();
    QCOMPARE(list.size(), std::size_t(2));
    const std::string id = list[0]["id"];
    QVERIFY(is_uuid(id));
    // The incomplete entry gets no id and keeps its content exactly.
    QCOMPARE(QString::fromStdString(list[1].dump()), QString(R"({"name":"Unfinished"})"));

    select(win_->ui->comboBox_Model, "Old");
    QCOMPARE(win_->presplit()._custom_editing_id, std::optional<std::string>(id));
    // The text "150 x 160 x 170" is read as X 150, Y 160 and Z 170.
    QCOMPARE(values(), (Sizes{150, 160, 170}));
    QTest::mouseClick(win_->presplit()._custom_delete_button, Qt::LeftButton);
    QVERIFY(win_->ui->comboBox_Model->findText("Old") < 0);
    // simplified() folds line breaks and indentation into single spaces, so the layout of the file
    // does not matter. The file stays this time, because the incomplete entry is still in it.
    QCOMPARE(QString::fromStdString(test::read_all(filament_file())).simplified(),
             QString(R"([ { "name": "Unfinished" } ])"));
}

int main(int argc, char** argv) {
    // The scratch folder keeps the tests away from the user's own settings. Both variables are set
    // before the application and any window exist, so nothing can read the old values first.
    const auto config = test::scratch_dir("custom_printer_editor_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be in place before the application object, so that the
    // OpenGL contexts of the 3D view are created with it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestCustomPrinterEditor test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_custom_printer_editor.moc"
