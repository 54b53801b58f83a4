// File > General Parameters: the language list, the editors' ranges, Reset, Save, the language
// restart and a settings file that cannot be written.
#include "core/general_parameters.hpp"
#include "ui/general_parameters_dialog.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using ui::GeneralParametersDialog;

namespace {

// Searches the whole tree below the dialog. The result is null when no descendant has both this
// object name and this type, so renaming an editor in the dialog breaks the tests here.
template <typename W>
W* child(QWidget& dialog, const char* name) {
    return dialog.findChild<W*>(QString::fromLatin1(name));
}

// click() runs the connected slots before it returns, so the dialog's result and the stored
// parameters can be checked on the next line.
void save(GeneralParametersDialog& dialog) { child<QPushButton>(dialog, "saveButton")->click(); }

}  // namespace

// Checks the dialog against the process-wide general parameters: a test prepares them through
// core, drives the editors by object name, then reads the stored values back. Because that store
// outlives a dialog, each test starts from a reset and can open several dialogs in turn.
class TestGeneralParametersDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void the_language_list_data();
    void the_language_list();
    void editors_clamp_and_save_what_they_show();
    void reset_then_cancel_or_save();
    void check_threads_and_colours();
    void a_language_change_asks_and_stores_at_once();
    void the_last_tab_comes_back();
    void a_settings_file_that_cannot_be_written_is_said();
    void the_window_actions_open_it();
};

// Qt Test calls this before every test function and every data row, so values stored by one test
// do not leak into the next.
void TestGeneralParametersDialog::init() { core::reset_general_parameters(); }

void TestGeneralParametersDialog::the_language_list_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");  // code=name, in order
    // en_US is not listed, so it is put first under its own code. The second fr_FR is dropped in
    // favour of the first, ["it_IT"] takes its code as name, and the entry without a code is left
    // out.
    QTest::newRow("mixed shapes")
        << R"([{"code": "fr_FR", "name": "Français"}, ["de_DE", "Deutsch"], ["it_IT"], {"name": "Nameless"},
              {"code": "fr_FR", "name": "Again"}])"
        << QStringList{"en_US=en_US", "fr_FR=Français", "de_DE=Deutsch", "it_IT=it_IT"};
    // The code " en_US " is trimmed and its entry moves to the front with the listed name. An
    // empty name counts as none, so es_ES shows its code.
    QTest::newRow("default listed in the middle")
        << R"([["fr_FR", "Français"], {"code": " en_US ", "name": "English"}, ["es_ES", ""]])"
        << QStringList{"en_US=English", "fr_FR=Français", "es_ES=es_ES"};
    // Valid JSON of the wrong shape and broken JSON both fall back to the single default entry.
    QTest::newRow("not an array") << R"({"code": "fr_FR"})" << QStringList{"en_US=en_US"};
    QTest::newRow("invalid JSON") << "[{" << QStringList{"en_US=en_US"};
}

void TestGeneralParametersDialog::the_language_list() {
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    const fs::path path = test::scratch_dir("language_list") / "languages.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // language_options reads it.
    std::ofstream(path) << file.toStdString();
    QStringList got;
    for (const auto& [code, name] : ui::language_options(path))
        got << QString::fromStdString(code + "=" + name);
    QCOMPARE(got, expected);
    // A missing file also leaves one entry, so the combo box has something to show.
    QCOMPARE(ui::language_options(path.parent_path() / "missing.json").size(), std::size_t{1});
}

void TestGeneralParametersDialog::editors_clamp_and_save_what_they_show() {
    // Stores values that the editors cannot show: 500 lies above the maximum of 128, 2.0 below the
    // minimum of 3.0, and the language is not in the list.
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.max_parallel = 500;
        p.engraving_height_mm = 2.0;
        p.engraving_enabled = false;
        p.language = "xx_XX";  // not offered
    });
    GeneralParametersDialog dialog(nullptr);
    QCOMPARE(child<QSpinBox>(dialog, "max_parallel")->value(), 128);
    QCOMPARE(child<QDoubleSpinBox>(dialog, "engraving_height_mm")->value(), 3.0);
    QVERIFY(!child<QDoubleSpinBox>(dialog, "engraving_height_mm")->isEnabled());
    // An unknown language selects the first entry, en_US, and that is what Save stores below.
    QCOMPARE(child<QComboBox>(dialog, "language")->currentIndex(), 0);
    dialog.show();
    QTest::qWait(50);
    dialog.grab().toImage().save(QString::fromStdString((test::artifacts_dir() / "general_parameters.png").string()));
    save(dialog);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const auto p = core::get_general_parameters();
    QCOMPARE(p->max_parallel, 128);
    QCOMPARE(p->engraving_height_mm, 3.0);  // saved even while unticked
    QCOMPARE(p->language, std::string("en_US"));
}

void TestGeneralParametersDialog::reset_then_cancel_or_save() {
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.max_tenons_per_face = 7;
        p.hud_text_in_panel = true;
    });
    // A copy of the value, not the pointer, so that the comparison after Cancel is made against
    // the state from before the dialog.
    const auto before = *core::get_general_parameters();
    {
        GeneralParametersDialog dialog(nullptr);
        // Reset changes the editors alone. The first block shows that Cancel discards it, the
        // second that Save stores it.
        dialog.reset_to_defaults();
        QCOMPARE(child<QSpinBox>(dialog, "max_tenons_per_face")->value(),
                 core::get_default_general_parameters()->max_tenons_per_face);
        dialog.reject();
    }
    QVERIFY(*core::get_general_parameters() == before);
    {
        GeneralParametersDialog dialog(nullptr);
        dialog.reset_to_defaults();
        save(dialog);
    }
    auto stored = *core::get_general_parameters();
    const auto defaults = *core::get_default_general_parameters();
    QCOMPARE(stored.max_tenons_per_face, defaults.max_tenons_per_face);
    QCOMPARE(stored.hud_text_in_panel, defaults.hud_text_in_panel);
    QCOMPARE(stored.language, defaults.language);
    QCOMPARE(stored.part_colour, defaults.part_colour);
}

void TestGeneralParametersDialog::check_threads_and_colours() {
    GeneralParametersDialog dialog(nullptr);
    // The label tells the true count, while the editor stays within its own maximum: 256 detected
    // threads give 128.
    dialog.check_threads(256);
    QCOMPARE(child<QLabel>(dialog, "detectedThreads")->text(), QStringLiteral("Detected: 256"));
    QCOMPARE(child<QSpinBox>(dialog, "max_parallel")->value(), 128);
    auto* colour = child<ui::_ColorField>(dialog, "part_colour");
    QVERIFY(colour);
    int emitted = 0;
    connect(colour, &ui::_ColorField::valueChanged, this, [&emitted] { ++emitted; });
    // Each channel is clamped to 0..255 by itself: 300 becomes 255, -5 becomes 0 and 12 stays.
    colour->setValue({300, -5, 12});
    QCOMPARE(colour->value(), (std::array<int, 3>{255, 0, 12}));
    // The same colour as the clamped one above, set again to show that the signal is sent for it
    // too.
    colour->setValue({255, 0, 12});
    QCOMPARE(emitted, 2);  // also when unchanged
    save(dialog);
    QCOMPARE(core::get_general_parameters()->part_colour, (core::Rgb{255, 0, 12}));
}

void TestGeneralParametersDialog::a_language_change_asks_and_stores_at_once() {
    int launches = 0;
    // Stands in for the real restart, so that no second process is launched. Returning false plays
    // a restart that failed.
    ui::set_relauncher([&launches] {
        ++launches;
        return false;
    });
    GeneralParametersDialog dialog(nullptr);
    dialog.show();
    auto* combo = child<QComboBox>(dialog, "language");
    const int french = combo->findData("fr_FR");
    // findData gives -1 for a missing entry, and index 0 is the default language, so French has to
    // lie above 0.
    QVERIFY(french > 0);

    // The language in use asks nothing; No puts the selection back.
    combo->setCurrentIndex(combo->findData("en_US"));
    {
        // The answer is arranged before the selection changes, because the question is asked and
        // answered inside setCurrentIndex.
        auto no = test::press_in_next_message_box(QMessageBox::No);
        combo->setCurrentIndex(french);
        QVERIFY(*no);
    }
    QCOMPARE(combo->currentData().toString(), QStringLiteral("en_US"));
    QCOMPARE(core::get_general_parameters()->language, std::string("en_US"));

    // Yes: stored at once; the restart fails and says so; Cancel keeps the language.
    auto text = std::make_shared<QString>();
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes, text);
        // A second box follows the question, so two presses are queued: Yes for the question, then
        // Ok for the failed restart. The latter may appear once the event loop runs, hence the
        // polling below.
        auto warning = test::press_in_next_message_box(QMessageBox::Ok);
        combo->setCurrentIndex(french);
        QVERIFY(*yes);
        QTRY_VERIFY(*warning);
    }
    // The box may name the language by its display name or by its code, depending on the list
    // found.
    QVERIFY2(text->contains("Français") || text->contains("fr_FR"), qPrintable(*text));
    QCOMPARE(launches, 1);
    QCOMPARE(core::get_general_parameters()->language, std::string("fr_FR"));
    QVERIFY(dialog.isVisible());
    // The language was stored when Yes was pressed, so rejecting the dialog does not take it back.
    dialog.reject();
    QCOMPARE(core::get_general_parameters()->language, std::string("fr_FR"));
    // The lambda refers to the local launches, so it is removed before that variable goes out of
    // scope.
    ui::set_relauncher({});
}

void TestGeneralParametersDialog::the_last_tab_comes_back() {
    {
        // The scope destroys the first dialog, so the tab seen in the second one was remembered
        // outside the dialog object.
        GeneralParametersDialog dialog(nullptr);
        dialog.findChild<QTabWidget*>()->setCurrentIndex(2);
        dialog.reject();
    }
    GeneralParametersDialog again(nullptr);
    QCOMPARE(again.findChild<QTabWidget*>()->currentIndex(), 2);
    // Puts the first tab back, since the remembered tab would carry over to later dialogs in this
    // process.
    again.findChild<QTabWidget*>()->setCurrentIndex(0);
    again.reject();
}

void TestGeneralParametersDialog::a_settings_file_that_cannot_be_written_is_said() {
    const fs::path folder = core::get_general_parameters_storage_path().parent_path();
    core::update_general_parameters([](core::GeneralParameters& p) { p.max_tenons_per_face = 5; });
    // With the file gone, saving has to create one in the folder, which a read-only folder
    // refuses. An existing file could still be overwritten there.
    fs::remove(core::get_general_parameters_storage_path());
    test::ReadOnlyDir locked(folder);
    // Skipped where the folder cannot be locked, since saving could then succeed.
    if (!locked.active()) QSKIP(locked.why_not().c_str());
    GeneralParametersDialog dialog(nullptr);
    dialog.show();
    child<QSpinBox>(dialog, "max_tenons_per_face")->setValue(9);
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    save(dialog);
    QTRY_VERIFY(*box);
    QVERIFY2(text->startsWith("The settings could not be written:\n"), qPrintable(*text));
    // After a failed save the dialog stays open and unaccepted, so the user's edits are not lost.
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.result() != int(QDialog::Accepted));
    dialog.reject();
}

void TestGeneralParametersDialog::the_window_actions_open_it() {
    ui::MainWindow win;
    for (QAction* action : {win.ui->actionGeneralParameters, win.ui->actionGenral_Parameters}) {
        // The dialog is driven from a callback set up before the trigger, as a modal dialog holds
        // trigger() until it closes.
        auto opened = test::on_next_dialog<QDialog>(
            [](QDialog* d) {
                d->findChild<QSpinBox*>("max_tenons_per_face")->setValue(12);
                d->findChild<QPushButton*>("saveButton")->click();
            },
            QStringLiteral("generalParametersDialog"));
        action->trigger();
        QVERIFY(*opened);
        QCOMPARE(core::get_general_parameters()->max_tenons_per_face, 12);
        // Moves the value away from 12, so that the second action has to store it again for the
        // check to pass.
        core::update_general_parameters([](core::GeneralParameters& p) { p.max_tenons_per_face = 4; });
    }
}

int main(int argc, char** argv) {
    // The configuration folder is redirected before anything reads the parameters, which keeps the
    // tests away from the user's own settings.
    const auto config = test::scratch_dir("general_parameters_dialog_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be set before the application object exists to apply to
    // contexts created with it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestGeneralParametersDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_general_parameters_dialog.moc"
