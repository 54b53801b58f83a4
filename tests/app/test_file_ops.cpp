// The File menu's operations: the multi-bar progress dialog, Export Part in its three formats,
// the Workzone guard of the body-rewriting tools, the Explode keys and the Workzone export
// driven through a stand-in worker.
#include "controllers/export_workzone_worker.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/io.hpp"
#include "controllers/projects.hpp"
#include "io/mesh_file.hpp"
#include "threemf/export_workzone_3mf.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/vtk_view.hpp"
#include "widgets/multi_progress_dialog.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "zip_entry.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>
#include <QVBoxLayout>

#include <atomic>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using controllers::WorkzoneExportResult;
using controllers::WorkzoneExportThread;
using ui::modes::AppMode;
using widgets::MultiProgressDialog;

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The texts of the worker rows' labels, top to bottom.
QStringList worker_labels(const MultiProgressDialog& dialog) {
    // itemAtPosition() gives null for a grid cell that holds nothing, and rowCount() also counts
    // such rows, so empty rows are skipped. Column 0 must hold QLabels, since the cast result is
    // used unchecked.
    QStringList labels;
    auto* grid = dialog.findChild<QGroupBox*>()->findChild<QGridLayout*>();
    for (int row = 0; row < grid->rowCount(); ++row)
        if (auto* item = grid->itemAtPosition(row, 0)) labels << qobject_cast<QLabel*>(item->widget())->text();
    return labels;
}

// Reports "pct:text|pct:text..." to worker 0.
void report(MultiProgressDialog& dialog, const QString& reports) {
    // Each part is cut at its first colon only, so the text may hold further colons.
    // "0:started|60:" becomes set_thread(0, 0, "started") and then set_thread(0, 60, ""). Every
    // part needs its colon.
    for (const QString& one : reports.split('|', Qt::SkipEmptyParts)) {
        const int colon = one.indexOf(':');
        dialog.set_thread(0, one.left(colon).toInt(), one.mid(colon + 1));
    }
}

// An Explode view that records the commands it receives.
class FakeExplodeView : public QWidget, public morcela::ui::widgets::ExplodeViewApi {
    Q_OBJECT

public:
    // The direction is stored as it comes, so a test can compare both the order and the sign of
    // the steps.
    void explode_step(int direction) override { steps << direction; }
    void toggle_labels_visibility() override { ++label_toggles; }
    QList<int> steps;
    int label_toggles = 0;
};

// A Workzone export that reports a little, then waits to be released (or interrupted, unless
// told to hold on until the release).
class FakeExportThread : public WorkzoneExportThread {
public:
    // Atomic because the test sets it from the GUI thread while run() polls it on the worker
    // thread. The two plain members below have no such protection and must be filled in before the
    // thread starts, as the make_worker functions do.
    std::atomic<bool> released{false};
    bool hold_after_interruption = false;
    WorkzoneExportResult result;

    // Matches the two workers that run() reports for. The export dialog takes its row count from
    // here, hence the "Export (2)" title the test expects.
    int num_workers() const override { return 2; }

protected:
    // Reports a fixed opening, then polls every 5 ms until released or interrupted, and ends with
    // exactly one export_finished. That fixed opening lets the tests wait for known values on the
    // dialog before they release or cancel.
    void run() override {
        // Worker 0 only starts, so its row is left pacing, while worker 1 goes on to a reported
        // 50. The two rows therefore show different states.
        emit thread_progress(0, 0, QStringLiteral("started"));
        emit thread_progress(1, 0, QStringLiteral("started"));
        emit thread_progress(1, 50, QString());
        // Step 1 of 4 with a.ply is what the dialog shows as "Exporting: a.ply (1/4)". The total
        // of 4 differs on purpose from the number of files listed by the tests, which shows whose
        // total is used.
        emit sub_progress(1, 4, QStringLiteral("a.ply"), 100);
        while (!released && (hold_after_interruption || !isInterruptionRequested())) msleep(5);
        // Works on a copy, so the configured result stays whole. An interrupted run keeps only the
        // first exported path: two configured files are then reported as one. resize(1) expects at
        // least one path to be there.
        WorkzoneExportResult done = result;
        done.cancelled = isInterruptionRequested();
        if (done.cancelled) done.exported.resize(1);
        emit export_finished(done);
    }
};

}  // namespace

// Tests the progress dialog, Export Part, the Workzone guard, the Explode keys and the Workzone
// export. Qt Test runs init() and cleanup() around each test function and around each row of its
// _data table, so a row starts with no window and a cleared exporter. Tests that need a window get
// it through window() or load_box(); the dialog tests never build one. Members that use win_
// directly, such as press_key(), rely on one of those two having run first.
class TestFileOps : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dialog_layout_and_texts_data();
    void dialog_layout_and_texts();
    void worker_bar_reports_data();
    void worker_bar_reports();
    void overall_bar_steps_data();
    void overall_bar_steps();
    void cancel_is_emitted_once_and_the_dialog_stays();
    void workers_out_of_range_are_ignored();
    void dialog_screenshot();

    void export_part_writes_the_chosen_format_data();
    void export_part_writes_the_chosen_format();
    void export_part_refusals_data();
    void export_part_refusals();

    void ensure_project_for_stl_edit_answers_data();
    void ensure_project_for_stl_edit_answers();

    void explode_keys();

    void workzone_export_refusals_data();
    void workzone_export_refusals();
    void workzone_export_reports_through_the_dialog();
    void workzone_export_cancel_waits_for_the_worker();
    void workzone_export_writes_packages();

private:
    ui::MainWindow& window();
    fs::path load_box();
    // Hands the key to the window and then runs the pending-key step itself, so the effect can be
    // checked on the next line without waiting for the event loop. win_ must already exist.
    void press_key(const char* key) {
        ui::on_key_press(*win_, key);
        ui::_process_pending_key_action(*win_);
    }
    // Null until window() is first called in a test, and null again after cleanup().
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

// The folder is named after the test function, not the data row, so all rows of one table use the
// same path, one after the other.
void TestFileOps::init() { dir_ = test::scratch_dir(QTest::currentTestFunction()); }

void TestFileOps::cleanup() {
    // The window goes first, while the exporter functions are still in place. Those functions are
    // global and capture locals of the test by reference, so they are cleared here, before a later
    // test could call into variables that no longer exist. Qt Test also calls cleanup() after a
    // failed check.
    win_.reset();
    controllers::workzone_exporter() = {};
}

ui::MainWindow& TestFileOps::window() {
    // Built on first use, so tests of the dialog alone do not pay for a main window.
    if (!win_) win_ = std::make_unique<ui::MainWindow>();
    return *win_;
}

// A box body loaded where it lies, without a Workzone.
fs::path TestFileOps::load_box() {
    // The box spans 0 to 40 on each axis, which the export test checks again in the written file.
    // The stem "vase" is also where the proposed export names come from. An empty path means that
    // loading failed, so callers can check the result with empty().
    const fs::path model = dir_ / "vase.stl";
    test::write_box_stl(model, 0.0, 40.0);
    if (!controllers::load_stl_from_path(window(), model)) return {};
    return model;
}

// ---- Progress dialog ----

void TestFileOps::dialog_layout_and_texts_data() {
    // Values are streamed into a row in the order of these columns, and their types must match
    // those given to QFETCH and compared by QTEST, or the test aborts.
    QTest::addColumn<int>("workers");
    QTest::addColumn<int>("total");
    QTest::addColumn<bool>("caller_texts");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("maximum");
    // A QProgressBar whose minimum and maximum are both 0 shows an endless busy bar, so a total of
    // 0 has to become 1 for the bar to show steps. Likewise 0 workers must still give one row.
    QTest::newRow("none asked still gives one bar and a range of 1")
        << 0 << 0 << false << "Split Progress..." << "Morcela (1)" << QStringList{"Morcela 1"} << 1;
    QTest::newRow("default texts") << 3 << 12 << false << "Split Progress..." << "Morcela (3)"
                                   << QStringList{"Morcela 1", "Morcela 2", "Morcela 3"} << 12;
    // With 2 workers, {count} becomes 2, and {index} counts from 1 rather than from the 0-based
    // worker number.
    QTest::newRow("caller texts") << 2 << 5 << true << "Export Progress..." << "Export (2)"
                                  << QStringList{"Export 1", "Export 2"} << 5;
}

void TestFileOps::dialog_layout_and_texts() {
    QFETCH(int, workers);
    QFETCH(int, total);
    QFETCH(bool, caller_texts);
    // Both branches are temporaries of the same type, so the chosen dialog is built directly in
    // place. That matters because a QDialog can be neither copied nor moved.
    const MultiProgressDialog dialog =
        caller_texts ? MultiProgressDialog(workers, total, nullptr, QStringLiteral("Export Progress..."),
                                           QStringLiteral("Export ({count})"), QStringLiteral("Export {index}"))
                     : MultiProgressDialog(workers, total);
    QTEST(dialog.windowTitle(), "title");
    QTEST(dialog.findChild<QGroupBox*>()->title(), "group");
    QTEST(worker_labels(dialog), "labels");
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 450);
    auto* outer = qobject_cast<QVBoxLayout*>(dialog.layout());
    QCOMPARE(outer->contentsMargins(), QMargins(12, 12, 12, 12));
    QCOMPARE(outer->spacing(), 8);
    auto* grid = dialog.findChild<QGroupBox*>()->findChild<QGridLayout*>();
    QCOMPARE(grid->contentsMargins(), QMargins(8, 8, 8, 8));
    QCOMPARE(grid->horizontalSpacing(), 8);
    QCOMPARE(grid->verticalSpacing(), 4);

    // The same lower limit of one worker as in the first row of the table: 0 asked gives 1 here.
    QCOMPARE(dialog.num_workers(), std::max(1, workers));
    for (int i = 0; i < dialog.num_workers(); ++i) {
        const QProgressBar* bar = dialog.thread_bar(i);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QVERIFY(!bar->isTextVisible());
        // Equal maximum and minimum heights fix the bar at 10 pixels, whatever the layout offers.
        QCOMPARE(bar->maximumHeight(), 10);
        QCOMPARE(bar->minimumHeight(), 10);
    }
    QCOMPARE(dialog.overall_label()->text(), QString("Overall"));
    QCOMPARE(dialog.overall_bar()->minimum(), 0);
    QTEST(dialog.overall_bar()->maximum(), "maximum");
    // %v is the current value and %m the maximum, so 5 of 12 reads "5 / 12", as the screenshot
    // test checks.
    QCOMPARE(dialog.overall_bar()->format(), QString("%v / %m"));
    QCOMPARE(dialog.overall_bar()->maximumHeight(), 20);
    const auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::StandardButtons(QDialogButtonBox::Cancel));
    // Rows top to bottom: workers, overall label, overall bar, buttons.
    QCOMPARE(outer->indexOf(dialog.findChild<QGroupBox*>()), 0);
    QCOMPARE(outer->indexOf(dialog.overall_label()), 1);
    QCOMPARE(outer->indexOf(dialog.overall_bar()), 2);
    QCOMPARE(outer->indexOf(buttons), 3);
}

void TestFileOps::worker_bar_reports_data() {
    QTest::addColumn<QString>("reports");  // "pct:text|..."
    QTest::addColumn<int>("ticks");        // pacing steps after the reports
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("pacing");
    QTest::newRow("a first report at 0 starts") << "0:" << 0 << 0 << true;
    QTest::newRow("creeps by 2 below 30") << "0:started" << 3 << 6 << true;
    // 15 steps of 2 reach exactly 30, where the slower pace takes over. The next row has two more
    // steps of 1 and so ends at 32.
    QTest::newRow("reaches 30 after 15 steps") << "0:started" << 15 << 30 << true;
    QTest::newRow("then by 1") << "0:started" << 17 << 32 << true;
    // 15 steps lead to 30 and 60 more to 90; the other 25 change nothing. The worker still counts
    // as pacing, because only a finished or failed one stops.
    QTest::newRow("never past 90") << "0:started" << 100 << 90 << true;
    QTest::newRow("a higher report moves the bar") << "0:started|55:" << 0 << 55 << true;
    // The step size follows from the bar's current value, not from the number of steps made: from
    // 55 it is already 1, so two steps give 57.
    QTest::newRow("pacing goes on from a report") << "0:started|55:" << 2 << 57 << true;
    QTest::newRow("a lower report never moves it down") << "0:started|60:|40:" << 0 << 60 << true;
    // The percentage sent along with a restart is dropped: 40 is reported, yet the bar goes to 0.
    // Without the restart text the same 40 is ignored and the bar stays at 60, as in the row
    // above.
    QTest::newRow("restarted goes back to 0 and paces") << "0:started|60:|40:restarted" << 0 << 0 << true;
    // The word is found inside a longer text and in any case. One step after the return to 0 gives
    // 2.
    QTest::newRow("restart in capitals") << "0:started|60:|40:Worker RESTART" << 1 << 2 << true;
    QTest::newRow("done jumps to 100 and stops") << "0:started|100:" << 0 << 100 << false;
    QTest::newRow("start and end only") << "0:started|100:" << 5 << 100 << false;
    QTest::newRow("above 100 is done") << "0:started|250:" << 0 << 100 << false;
    // The 70 that comes with the error is discarded. Three steps afterwards leave the bar at 0,
    // which shows that pacing has really stopped.
    QTest::newRow("error resets and stops") << "0:started|70:|70:Error on piece 3" << 3 << 0 << false;
    QTest::newRow("the word error alone") << "0:started|70:|20:error" << 0 << 0 << false;
    QTest::newRow("a report without a start does not pace") << "45:" << 4 << 45 << false;
    // The value is limited to the range before the start is recognised: -5 becomes 0, a report at
    // 0 starts pacing, and one step gives 2.
    QTest::newRow("below 0 is 0, which starts") << "-5:" << 1 << 2 << true;
    QTest::newRow("a new start after done") << "0:started|100:|0:" << 0 << 0 << true;
}

// Calls pace() directly in place of waiting. The event loop never runs in this test, so no timer
// can add steps of its own and the expected values are exact.
void TestFileOps::worker_bar_reports() {
    QFETCH(QString, reports);
    QFETCH(int, ticks);
    MultiProgressDialog dialog(2, 10);
    report(dialog, reports);
    for (int i = 0; i < ticks; ++i) dialog.pace(0);
    // Checks the dialog's own figure and the value shown on the bar against the same column, so
    // the two cannot drift apart.
    QTEST(dialog.thread_percent(0), "percent");
    QTEST(dialog.thread_bar(0)->value(), "percent");
    QTEST(dialog.is_pacing(0), "pacing");
    QCOMPARE(dialog.thread_percent(1), 0);  // the other worker is untouched
    QVERIFY(!dialog.is_pacing(1));
}

void TestFileOps::overall_bar_steps_data() {
    QTest::addColumn<int>("total");
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<int>("value");
    QTest::newRow("a step") << 10 << QList<int>{3} << 3;
    // The second step is lower than the first and is dropped, so the bar keeps 5.
    QTest::newRow("never back") << 10 << QList<int>{5, 2} << 5;
    QTest::newRow("the maximum itself") << 10 << QList<int>{10} << 10;
    // A step past the maximum is ignored, not cut down to it: 11 leaves the bar at 4 and does not
    // fill it to 10.
    QTest::newRow("beyond the maximum is ignored") << 10 << QList<int>{4, 11} << 4;
    QTest::newRow("below 0 is ignored") << 10 << QList<int>{-1} << 0;
}

void TestFileOps::overall_bar_steps() {
    QFETCH(int, total);
    QFETCH(QList<int>, steps);
    MultiProgressDialog dialog(1, total);
    for (int step : steps) dialog.set_overall(step);
    // The value is compared before the labelled call further down, because that call may itself
    // move the bar: in the last row it goes from 0 to 1.
    QTEST(dialog.overall_bar()->value(), "value");
    QCOMPARE(dialog.overall_bar()->maximum(), total);
    QCOMPARE(dialog.overall_label()->text(), QString("Overall"));  // no label given
    dialog.set_overall(1, QStringLiteral("Exporting: a.ply (1/10)"));
    // In the rows where the bar already stands above 1, the value 1 is ignored but its label must
    // still be taken over.
    QCOMPARE(dialog.overall_label()->text(), QString("Overall \u2014 Exporting: a.ply (1/10)"));
}

void TestFileOps::cancel_is_emitted_once_and_the_dialog_stays() {
    MultiProgressDialog dialog(2, 10);
    QSignalSpy cancels(&dialog, &MultiProgressDialog::cancel_requested);
    // Both workers are started first; otherwise the later checks that neither is pacing would pass
    // without the cancel having stopped anything.
    dialog.set_thread(0, 0, QStringLiteral("started"));
    dialog.set_thread(1, 0, QStringLiteral("started"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!dialog.isCanceled());

    dialog.cancel_button()->click();
    QCOMPARE(cancels.count(), 1);
    QVERIFY(dialog.isCanceled());
    QVERIFY(!dialog.cancel_button()->isEnabled());
    QCOMPARE(dialog.overall_label()->text(), QString("Overall \u2014 Cancelling\u2026"));
    QVERIFY(!dialog.is_pacing(0));
    QVERIFY(!dialog.is_pacing(1));
    // Escape, the close button and a second cancel change nothing; the dialog stays.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    // In a plain QDialog both Escape and close() end in reject(), which would hide the window.
    // Here all three ways are tried, and none may close it or emit the signal again.
    dialog.close();
    dialog.reject();
    QCOMPARE(cancels.count(), 1);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.isCanceled());
    // Values still advance, labels no longer show.
    dialog.set_overall(4, QStringLiteral("Exporting: b.ply (4/10)"));
    // A worker may go on reporting until it notices the cancel, so the bar still moves to 4 while
    // the label keeps the cancelling text.
    QCOMPARE(dialog.overall_bar()->value(), 4);
    QCOMPARE(dialog.overall_label()->text(), QString("Overall \u2014 Cancelling\u2026"));
    // The owner closes it once its worker has stopped.
    dialog.accept();
    // accept() is the one way out that still works after a cancel.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestFileOps::workers_out_of_range_are_ignored() {
    MultiProgressDialog dialog(2, 10);
    // Gives worker 1 a value that can be recognised later. The error reports below would reset a
    // row to 0, so finding 40 at the end shows that no bad number was redirected to the last row.
    dialog.set_thread(1, 40);
    // With two workers the valid numbers are 0 and 1. So -1 and 2 lie just outside on either side,
    // and 99 lies far beyond.
    for (int id : {-1, 2, 99}) {
        dialog.set_thread(id, 0, QStringLiteral("started"));
        dialog.set_thread(id, 70, QStringLiteral("error"));
        dialog.pace(id);
        QCOMPARE(dialog.thread_bar(id), nullptr);
        QCOMPARE(dialog.thread_percent(id), -1);
        QVERIFY(!dialog.is_pacing(id));
    }
    QCOMPARE(dialog.thread_percent(0), 0);
    QVERIFY(!dialog.is_pacing(0));
    QCOMPARE(dialog.thread_percent(1), 40);
}

void TestFileOps::dialog_screenshot() {
    MultiProgressDialog dialog(3, 12);
    dialog.set_thread(0, 0, QStringLiteral("started"));
    // 12 steps of 2 from 0 give the 24 checked below. Together the three rows picture a pacing, a
    // reported and a finished worker.
    for (int i = 0; i < 12; ++i) dialog.pace(0);
    dialog.set_thread(1, 0, QStringLiteral("started"));
    dialog.set_thread(1, 75);
    dialog.set_thread(2, 0, QStringLiteral("started"));
    dialog.set_thread(2, 100);
    dialog.set_overall(5, QStringLiteral("Exporting: vase.ply (5/12)"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.thread_bar(0)->value(), 24);
    QCOMPARE(dialog.overall_bar()->text(), QString("5 / 12"));
    const QImage image = dialog.grab().toImage();
    QVERIFY(image.width() >= 450);
    QVERIFY(image.save(qpath(test::artifacts_dir() / "multi_progress_dialog.png")));
}

// ---- Export Part ----

void TestFileOps::export_part_writes_the_chosen_format_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("obj") << "obj" << "vase.obj" << "part.obj" << "part.obj";
    // An extension that does not fit the format is replaced, not added to: part.txt becomes
    // part.stl and not part.txt.stl.
    QTest::newRow("another extension becomes stl") << "stl" << "vase.stl" << "part.txt" << "part.stl";
    QTest::newRow("3mf without extension") << "3mf" << "vase.3mf" << "part" << "part.3mf";
    // The format key is matched without its surrounding spaces and in any case. The typed
    // extension already fits, so its capitals are left as they are.
    QTest::newRow("key in capitals, extension in capitals kept") << " STL " << "vase.stl" << "Part.STL" << "Part.STL";
}

void TestFileOps::export_part_writes_the_chosen_format() {
    QFETCH(QString, format);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    const fs::path body = load_box();
    QVERIFY(!body.empty());
    // A folder apart from the body's, so the later count of files sees only what the export wrote.
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    QString proposed;
    QString start_folder;
    QString title;
    {
        // Must be set up before the export call, which returns only after its dialog has been
        // answered. Title, folder and proposed name are read inside, while the dialog still
        // exists.
        auto chosen = test::on_next_dialog<QFileDialog>(
            [&](QFileDialog* dialog) {
                title = dialog->windowTitle();
                start_folder = dialog->directory().absolutePath();
                proposed = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
                // The proposed file may exist and be selected in the list: the selection goes,
                // then the new name is typed.
                const QString target = qpath(out / typed.toStdString());
                dialog->selectFile(target);
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
                // QFileDialog declares accept() as protected, while QDialog has it public. Calling
                // through the base class gets round that, and as the function is virtual the file
                // dialog's own version still runs.
                static_cast<QDialog*>(dialog)->accept();
            },
            QStringLiteral("exportPartDialog"));
        controllers::export_active_part(*win_, format.toStdString());
        QVERIFY(*chosen);
    }
    QCOMPARE(title, QString("Export Part"));
    QCOMPARE(start_folder, qpath(dir_));
    QTEST(proposed, "proposed");
    const fs::path file = out / written.toStdString();
    QVERIFY2(fs::exists(file), file.c_str());
    // Exactly one file: nothing is left under the name as typed when the extension was changed,
    // and no temporary file either.
    QCOMPARE(std::distance(fs::directory_iterator(out), fs::directory_iterator()), std::ptrdiff_t(1));
    if (file.extension() == ".3mf") {
        const auto model = test::zip_entry(file, "3D/3dmodel.model");
        QVERIFY(model);
        // A box has 8 corners and 6 sides of 2 triangles each. An STL repeats the corners for each
        // triangle, 36 in all, so 8 shows that they were merged. The space after "triangle" keeps
        // the enclosing "triangles" element out of the count.
        QCOMPARE(test::count_of(*model, "<vertex "), std::size_t(8));
        QCOMPARE(test::count_of(*model, "<triangle "), std::size_t(12));
    } else {
        const geom::IndexedMesh mesh = io::read_mesh(file);
        QCOMPARE(mesh.num_faces(), Eigen::Index(12));
        // The extra parentheses keep the commas of the braced list from being read as further
        // macro arguments.
        QCOMPARE(io::read_mesh_bounds(file), (std::array<double, 6>{0, 40, 0, 40, 0, 40}));
    }
    QCOMPARE(win_->statusBar()->currentMessage(), "Exported part to " + qpath(file));
}

void TestFileOps::export_part_refusals_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("message");  // empty: no message at all
    QTest::newRow("no body") << "none" << "stl" << "Please select an active part in Prepare before exporting.";
    QTest::newRow("body deleted behind the program's back")
        << "deleted" << "obj" << "The active part could not be found on disk.";
    // An unknown format ends quietly: neither a message box nor a file dialog may appear.
    QTest::newRow("unknown format") << "loaded" << "amf" << "";
    // Only the start of the message is given, since the rest is the writer's error text, which the
    // test merely requires to be present.
    QTest::newRow("target folder missing") << "missing folder" << "3mf" << "Unable to export the part: ";
}

void TestFileOps::export_part_refusals() {
    QFETCH(QString, situation);
    QFETCH(QString, format);
    QFETCH(QString, message);
    // The "none" row never calls load_box(), so the window has to be created here before *win_ is
    // used.
    window();
    fs::path body;
    if (situation != "none") body = load_box();
    if (situation == "deleted") fs::remove(body);
    auto text = std::make_shared<QString>();
    // Both helpers are armed in every row, and their flags tell afterwards which dialogs appeared.
    // With a missing folder it is both: the file dialog is answered first, then the failure is
    // reported.
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    auto chosen = test::choose_in_next_file_dialog(dir_ / "no such folder" / "part.3mf", "exportPartDialog");
    controllers::export_active_part(*win_, format.toStdString());
    QCOMPARE(*box, !message.isEmpty());
    QCOMPARE(*chosen, situation == "missing folder");
    if (message.isEmpty()) QVERIFY(text->isEmpty());
    else QVERIFY2(text->startsWith(message), qPrintable(*text));
    if (situation == "missing folder") QVERIFY(text->size() > message.size());  // the writer's own error follows
    // The export must fail on the missing folder and not create it.
    QVERIFY(!fs::exists(dir_ / "no such folder"));
    QVERIFY(!win_->statusBar()->currentMessage().startsWith("Exported"));
}

// ---- Workzone guard ----

void TestFileOps::ensure_project_for_stl_edit_answers_data() {
    QTest::addColumn<bool>("body");
    QTest::addColumn<bool>("workzone");
    QTest::addColumn<QString>("mode");  // the current mode, then "->" and the one being entered
    QTest::addColumn<QString>("wizard");  // how the save wizard is answered; "" when it must not show
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("workzone_after");
    QTest::newRow("a Workzone is open") << true << true << "prepare" << "" << true << true;
    // True means that the tool may go on, not that a Workzone exists: here none is there before or
    // after.
    QTest::newRow("outside Prepare no Workzone is asked") << true << false << "presplit" << "" << true << false;
    QTest::newRow("no body in Prepare") << false << false << "prepare" << "" << false << false;
    // The mode being entered counts, not the one being left: on the way to Explode the guard no
    // longer asks, although Prepare is still current. The next row is the reverse case, where
    // Presplit is still current and the wizard does show.
    QTest::newRow("on the way out of Prepare") << true << false << "prepare->explode" << "" << true << false;
    QTest::newRow("on the way into Prepare") << true << false << "presplit->prepare" << "cancel" << false << false;
    QTest::newRow("wizard cancelled") << true << false << "prepare" << "cancel" << false << false;
    QTest::newRow("wizard saves") << true << false << "prepare" << "save" << true << true;
}

void TestFileOps::ensure_project_for_stl_edit_answers() {
    QFETCH(bool, body);
    QFETCH(bool, workzone);
    QFETCH(QString, mode);
    QFETCH(QString, wizard);
    ui::MainWindow& win = window();
    if (body) QVERIFY(!load_box().empty());
    if (workzone) QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    const QStringList modes = mode.split("->");
    // Any name other than the first two stands for Explode, so a misspelt mode in the table would
    // not be noticed here.
    const auto app_mode = [](const QString& name) {
        return name == "prepare" ? AppMode::PREPARE : name == "presplit" ? AppMode::PRESPLIT : AppMode::EXPLODE;
    };
    win.mode_manager->request(app_mode(modes.front()));
    // Sets the next mode by hand to imitate a change that is under way. The mode manager is not
    // asked to make it, so the current mode stays as it was.
    if (modes.size() > 1) win.mode_context->next_mode = app_mode(modes.back());

    // Taken before the call, so that a Workzone created by the wizard can be told from one that
    // the row had opened itself.
    const bool had_workzone = win.project_dir().has_value();
    auto wizard_seen = test::on_next_dialog<QDialog>(
        [wizard](QDialog* dialog) {
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            buttons->button(wizard == "save" ? QDialogButtonBox::Save : QDialogButtonBox::Cancel)->click();
        },
        QStringLiteral("projectSaveWizard"));
    const bool answer = controllers::ensure_project_for_stl_edit(win);
    // Ends the imitated mode change before the window is used again.
    win.mode_context->next_mode.reset();
    QTEST(answer, "answer");
    // The wizard must have shown exactly in the rows that give an answer for it. An unexpected
    // wizard would be cancelled by the helper and is caught here.
    QCOMPARE(*wizard_seen, !wizard.isEmpty());
    QTEST(win.project_dir().has_value(), "workzone_after");
    if (win.project_dir() && !had_workzone) {
        QVERIFY(fs::is_regular_file(*win.project_file));
        QCOMPARE(win.current_stl_path()->parent_path(), *win.project_dir());  // the model was copied in
    }
}

// ---- Explode keys ----

void TestFileOps::explode_keys() {
    ui::MainWindow& win = window();
    const fs::path body = load_box();
    QVERIFY(!body.empty());
    // Explode lasts only while the Workzone holds results.
    QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    test::write_split_results(*win.project_dir(), *win.current_stl_path());
    // The result files were written without the window being involved, so it has to look at its
    // state again before Explode can be entered.
    win.update_action_states();
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    // Created after the setup, so only the mode changes caused by the keys are counted.
    QSignalSpy changes(win.mode_manager.get(), &ui::modes::ModeManager::mode_changed);

    press_key("c");  // already in Prepare
    QCOMPARE(changes.count(), 0);
    for (const char* key : {"e", "t", "l"}) press_key(key);  // no Explode view: nothing, no failure

    press_key("x");
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::EXPLODE));
    press_key("x");  // already in Explode
    // Two presses of x give one change: the second finds Explode already current and emits
    // nothing.
    QCOMPARE(changes.count(), 1);

    FakeExplodeView view;
    win.explode().explode_widget = &view;
    for (const char* key : {"e", "t", "l"}) press_key(key);  // hidden: nothing
    QVERIFY(view.steps.isEmpty());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (const char* key : {"e", "e", "t", "l", "l"}) press_key(key);
    // Two presses of e give +1 twice and t gives -1. The earlier presses on the hidden view left
    // no trace, or the list would be longer.
    QCOMPARE(view.steps, (QList<int>{1, 1, -1}));
    QCOMPARE(view.label_toggles, 2);

    press_key("c");
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QCOMPARE(changes.count(), 2);
    // The view is a local of this test, while the window lives on until cleanup(), so the pointer
    // is taken back before the view is destroyed.
    win.explode().explode_widget = nullptr;
}

// ---- Workzone export ----

void TestFileOps::workzone_export_refusals_data() {
    QTest::addColumn<bool>("workzone");
    QTest::addColumn<QString>("exporter");  // "none", "empty" (no file), "failing"
    QTest::addColumn<QString>("message");
    QTest::newRow("no Workzone") << false << "empty" << "No workzone is currently open.";
    QTest::newRow("no exporter in this build")
        << true << "none" << "This version cannot export the WorkZone to colored 3MF yet.";
    QTest::newRow("nothing to export") << true << "empty" << "No PLY or STL files found in the workzone.";
    QTest::newRow("listing fails") << true << "failing" << "Export failed: folder unreadable";
}

void TestFileOps::workzone_export_refusals() {
    QFETCH(bool, workzone);
    QFETCH(QString, exporter);
    QFETCH(QString, message);
    ui::MainWindow& win = window();
    if (workzone) {
        QVERIFY(!load_box().empty());
        QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    }
    QString busy_text;
    bool worker_asked = false;
    if (exporter == "none") {
        controllers::workzone_exporter() = {};
    } else {
        controllers::workzone_exporter().list_export_files = [&, exporter](const fs::path& folder) {
            // A wrong folder is reported by throwing. The text then reaches the message box, where
            // the comparison with the expected message fails.
            if (folder != dir_ / "wz") throw std::runtime_error("wrong folder");
            // The busy box exists only while the folder is scanned, so its text has to be picked
            // up from inside the listing function.
            if (auto* busy = win.findChild<QProgressDialog*>(QStringLiteral("scanningWorkzoneBox"));
                busy && busy->isVisible())
                busy_text = busy->labelText();
            // The exception's own text is expected after "Export failed: " in the message box.
            if (exporter == "failing") throw std::runtime_error("folder unreadable");
            return std::vector<fs::path>{};
        };
        controllers::workzone_exporter().make_worker = [&](const fs::path&) -> WorkzoneExportThread* {
            worker_asked = true;
            return nullptr;
        };
    }
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    // Triggering a disabled QAction does nothing, which is why the row without a Workzone calls
    // the controller directly to reach its message.
    QCOMPARE(win.ui->actionExportWorkzone3mf->isEnabled(), workzone);
    if (workzone) win.ui->actionExportWorkzone3mf->trigger();
    else controllers::export_workzone_as_3mf(win);  // the action itself is disabled then
    QVERIFY(*box);
    QCOMPARE(*text, message);
    // None of these refusals may get as far as creating a worker, not even with an empty file
    // list.
    QVERIFY(!worker_asked);
    QCOMPARE(busy_text, QString(workzone && exporter != "none" ? "Scanning workzone\u2026" : ""));
    QVERIFY(!win.findChild<QProgressDialog*>());  // the busy box is gone
    QVERIFY(!win._export3mf_progress);
}

void TestFileOps::workzone_export_reports_through_the_dialog() {
    ui::MainWindow& win = window();
    QVERIFY(!load_box().empty());
    QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    const fs::path output = dir_ / "wz" / "_export_3mf";
    // A QPointer becomes null when its object is deleted, so the end of the test can check that
    // the export disposed of its thread.
    QPointer<FakeExportThread> worker;
    controllers::workzone_exporter().list_export_files = [](const fs::path& folder) {
        return std::vector<fs::path>{folder / "a.ply", folder / "b.ply", folder / "vase.stl"};
    };
    controllers::workzone_exporter().make_worker = [&](const fs::path&) {
        worker = new FakeExportThread;
        // Filled in before the thread is handed over, hence before run() can read it.
        worker->result.exported = {output / "a.3mf", output / "b.3mf", output / "vase.3mf"};
        worker->result.errors = {"tenons: no file"};
        worker->result.output_dir = output;
        return worker.data();
    };
    // Returns while the worker is still waiting for its release, so the open dialog can be
    // examined in the lines that follow.
    win.ui->actionExportWorkzone3mf->trigger();

    QPointer<MultiProgressDialog> dialog = qobject_cast<MultiProgressDialog*>(win._export3mf_progress.data());
    QVERIFY(dialog);
    QCOMPARE(win._export3mf_worker.data(), static_cast<QThread*>(worker.data()));
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QString("Export Progress..."));
    QCOMPARE(dialog->findChild<QGroupBox*>()->title(), QString("Export (2)"));
    QCOMPARE(worker_labels(*dialog), (QStringList{"Export 1", "Export 2"}));
    // The export's own total (with its tenon groups) replaces the file count.
    QTRY_COMPARE(dialog->overall_label()->text(), QString("Overall \u2014 Exporting: a.ply (1/4)"));
    QCOMPARE(dialog->overall_bar()->maximum(), 4);
    QCOMPARE(dialog->overall_bar()->value(), 1);
    QTRY_COMPARE(dialog->thread_percent(1), 50);
    QVERIFY(dialog->is_pacing(0));

    int value_at_accept = -1;
    // The bar is read at the moment of acceptance, because the dialog is deleted afterwards and
    // could not be asked any more.
    connect(dialog, &QDialog::accepted, this, [&] { value_at_accept = dialog->overall_bar()->value(); });
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    // Released without an interruption, so the result goes out uncut: three files and one error in
    // the message.
    worker->released = true;
    QTRY_VERIFY(*box);
    QCOMPARE(*text, "3 file(s) exported to:\n" + qpath(output) + "\n\n1 error(s) occurred.");
    // The last reported step was 1 of 4, so the jump to 4 comes from the normal end of the export
    // and not from the worker.
    QCOMPARE(value_at_accept, 4);  // filled to its maximum
    QVERIFY(!win._export3mf_worker);
    QVERIFY(!win._export3mf_progress);
    // The window's own pointers are already null here, but the objects themselves may be deleted
    // only once the event loop runs, hence the waiting checks.
    QTRY_VERIFY(!dialog);
    QTRY_VERIFY(!worker);
}

void TestFileOps::workzone_export_cancel_waits_for_the_worker() {
    ui::MainWindow& win = window();
    QVERIFY(!load_box().empty());
    QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    const fs::path output = dir_ / "wz" / "_export_3mf";
    QPointer<FakeExportThread> worker;
    controllers::workzone_exporter().list_export_files = [](const fs::path& folder) {
        return std::vector<fs::path>{folder / "a.ply", folder / "vase.stl"};
    };
    controllers::workzone_exporter().make_worker = [&](const fs::path&) {
        worker = new FakeExportThread;
        // Keeps the worker running after the interruption, so the time between the cancel and the
        // actual end can be examined.
        worker->hold_after_interruption = true;
        worker->result.exported = {output / "a.3mf", output / "vase.3mf"};
        worker->result.output_dir = output;
        return worker.data();
    };
    controllers::export_workzone_as_3mf(win);
    QPointer<MultiProgressDialog> dialog = qobject_cast<MultiProgressDialog*>(win._export3mf_progress.data());
    QVERIFY(dialog);
    // Waits for the worker's step to arrive, so the cancel comes while the export is in progress
    // and the bar has a known value.
    QTRY_COMPARE(dialog->overall_bar()->value(), 1);

    dialog->cancel_button()->click();
    QVERIFY(worker->isInterruptionRequested());
    // Gives a dialog that closed too early the chance to show it. The number of rounds is fixed
    // because there is nothing to wait for: nothing should change.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();  // the worker is still busy
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->cancel_button()->isEnabled());
    QCOMPARE(dialog->overall_label()->text(), QString("Overall \u2014 Cancelling\u2026"));
    QCOMPARE(win._export3mf_progress.data(), dialog.data());

    int value_at_accept = -1;
    connect(dialog, &QDialog::accepted, this, [&] { value_at_accept = dialog->overall_bar()->value(); });
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    worker->released = true;
    QTRY_VERIFY(*box);
    // Two files were configured, but the interrupted worker keeps only the first, so the message
    // speaks of one.
    QCOMPARE(*text, "Export cancelled: 1 file(s) exported to:\n" + qpath(output));
    // After a cancel the bar stays at the last reported step, unlike the normal end, which fills
    // it.
    QCOMPARE(value_at_accept, 1);  // not filled
    QVERIFY(!win._export3mf_progress);
    QTRY_VERIFY(!dialog);
    QTRY_VERIFY(!worker);
}

void TestFileOps::workzone_export_writes_packages() {
    ui::MainWindow& win = window();
    QVERIFY(!load_box().empty());
    QVERIFY(controllers::ensure_project_dir(win, (dir_ / "wz").string()));
    controllers::workzone_exporter() = controllers::workzone_3mf_exporter();
    const fs::path root = dir_ / "wz";
    const auto files = threemf::list_export_files(root);
    QVERIFY(!files.empty());
    std::vector<fs::path> expected;
    for (const fs::path& f : files) {
        const fs::path rel = fs::relative(f, root);
        // The suffix keeps two sources with the same stem apart: vase.ply gives vase.3mf and
        // vase.stl gives vase_STL.3mf. Subfolders of the Workzone are repeated below _export_3mf.
        const std::string name = f.extension() == ".ply" ? f.stem().string() + ".3mf" : f.stem().string() + "_STL.3mf";
        expected.push_back(root / "_export_3mf" / rel.parent_path() / name);
    }
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    win.ui->actionExportWorkzone3mf->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(*box, 30000);
    // The whole text is compared, so an added line about errors would fail the test as well.
    QCOMPARE(*text, QString::number(files.size()) + " file(s) exported to:\n" + qpath(root / "_export_3mf"));
    for (const fs::path& out : expected) {
        QVERIFY2(fs::exists(out), out.c_str());
        QCOMPARE(test::zip_entry_names(out).front(), std::string("3D/3dmodel.model"));
    }
    QVERIFY(!win._export3mf_worker);
}

int main(int argc, char** argv) {
    // The configuration folders are redirected before the application and any window exist, so the
    // tests do not read or change the user's own settings.
    const auto config = test::scratch_dir("file_ops_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Has to be set before the QApplication is created, so that the OpenGL widgets made later get
    // the format VTK needs. Together with the redirected folders this is why the file has a main()
    // of its own.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        widgets::load_theme(app, "dark");  // the look of the program, for the screenshot
    } catch (const std::exception& e) {
        // A missing theme changes only the look, so it is reported and the tests still run.
        qWarning("Theme not loaded: %s", e.what());
    }
    TestFileOps test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_file_ops.moc"
