// Quotation in the window: the PDF reports, the Qt message trap, the configuration dialog, the
// Project menu entries, the --batch run of the real program over a Job folder, the boxes a
// project is split on, those of the window's PreSplit, and its pieces, those of the window's Split.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/split_launch.hpp"
#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "core/general_parameters.hpp"
#include "quotation/message_trap.hpp"
#include "quotation/project_split.hpp"
#include "quotation/quotation_config_dialog.hpp"
#include "quotation/quotation_controller.hpp"
#include "quotation/quotation_runner.hpp"
#include "quotation/report.hpp"
#include "quotation/slicing_queue.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "quotation_fixtures.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QSurfaceFormat>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace morcela;
using namespace morcela::quotation_ui;

namespace {

// main() points the configuration variables here before the application exists, and the batch case
// returns to it after its detour. Settings the tests save therefore land in a scratch folder and
// not in the user's own configuration.
fs::path config_dir() { return test::scratch_dir("quotation_app_config"); }

// Callers give each kind of picture its own pixel size, because pdf_image_sizes() can tell the
// pictures in a finished PDF apart only by width and height.
void write_png(const fs::path& path, QColor colour, int w, int h) {
    fs::create_directories(path.parent_path());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QVERIFY(image.save(QString::fromStdString(path.string())));
}

// The text of a PDF, and its first page as a picture in the artefacts.
QString pdf_text(const fs::path& pdf) {
    QProcess p;
    // The dash as output name sends the text to standard output, so no file has to be cleaned up.
    p.start(QStringLiteral("pdftotext"), {QString::fromStdString(pdf.string()), QStringLiteral("-")});
    p.waitForFinished(60000);
    // Lines wrapped by the layout are joined (one blank between words), ligatures spelled out.
    return QString::fromUtf8(p.readAllStandardOutput())
        .replace(QChar(0xFB01), QStringLiteral("fi"))
        .replace(QChar(0xFB02), QStringLiteral("fl"))
        .simplified();
}
// Takes the number behind the six characters of the "Pages:" label, so a line "Pages:   2" gives
// 2. Returns 0 when the tool could not run or printed no such line, which no page check accepts.
int pdf_pages(const fs::path& pdf) {
    QProcess p;
    p.start(QStringLiteral("pdfinfo"), {QString::fromStdString(pdf.string())});
    p.waitForFinished(60000);
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
        if (line.startsWith(QStringLiteral("Pages:"))) return line.mid(6).trimmed().toInt();
    return 0;
}
// Width x height of every picture drawn in a PDF (the logo included).
QStringList pdf_image_sizes(const fs::path& pdf) {
    QProcess p;
    p.start(QStringLiteral("pdfimages"), {QStringLiteral("-list"), QString::fromStdString(pdf.string())});
    p.waitForFinished(60000);
    QStringList sizes;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        // Columns are padded with blanks, so they are squeezed before the split. A row "1 0 image
        // 800 600 ..." gives "800x600"; the heading row and the soft masks have another word in
        // the third column and are passed over.
        const QStringList f = line.simplified().split(' ');
        if (f.size() > 4 && f[2] == QStringLiteral("image")) sizes << f[3] + 'x' + f[4];
    }
    return sizes;
}
// With -singlefile the tool writes exactly name.png, without a page number, which is why the check
// appends ".png" to the name it passed in. The picture stays among the artefacts for a look by
// eye.
bool render_first_page(const fs::path& pdf, const std::string& name) {
    const fs::path out = test::artifacts_dir() / name;
    QProcess p;
    p.start(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"),
                                         QStringLiteral("-singlefile"), QStringLiteral("-f"), QStringLiteral("1"),
                                         QString::fromStdString(pdf.string()), QString::fromStdString(out.string())});
    p.waitForFinished(60000);
    return p.exitCode() == 0 && fs::exists(out.string() + ".png");
}

// A Job folder with one good Workzone (a block split in two by its 25 mm cut size) and a fake
// slicer that answers every run with the same outputs; the settings that quote it.
quotation::QuotationSettings write_job(const fs::path& job) {
    const fs::path wz = job / "good";
    // 40 along X needs two steps of 25, while 100 covers the 30 and the 20 in one: 2 x 1 x 1 = 2
    // pieces. The window and batch cases count on exactly two, so the block and the cut sizes must
    // change together.
    test::write_piece(wz / "block.stl", test::cuboid({0, 0, 0}, {40, 30, 20}));
    test::write_all(wz / "block.mcl", Json{{"stl_path", "block.stl"}, {"x_size", 25}, {"y_size", 100}, {"z_size", 100},
                                           {"printer_size", {256, 256, 256}}, {"tenon_mode", "female_female"}}.dump());
    // An empty file is enough: its presence marks the Workzone as ready.
    test::write_all(wz / "ready.txt", "");
    fs::create_directories(job / "_slicer" / "fixtures");
    test::write_profile(job / "_slicer" / "profile.3mf", test::kPlateSettings);
    // The result file and the sliced archive below tell the same figures, 300 and 8.0 for one
    // object "x", so both sources give one answer.
    test::write_all(job / "_slicer" / "fixtures" / "result.json", test::result_json({{300, 8.0}}, 0, {"x"}));
    test::write_sliced(job / "_slicer" / "fixtures" / "piece.gcode.3mf", test::slice_info({{300, 8.0, {"x"}}}));
    test::write_all(job / "_slicer" / "fixtures" / "plate_1.gcode", "; gcode");
    quotation::QuotationSettings s;
    s.slice_enabled = true;
    s.slicer_profile = (job / "_slicer" / "profile.3mf").string();
    // The shell expands both variables when the script runs. The star stands outside the quotes so
    // that it still matches every fixture file, while folder names with blanks stay whole.
    s.slicer_program = test::fake_slicer(job / "_slicer", "cp \"$fixtures\"/* \"$out\"/").string();
    return s;
}

// Grabs the window anew at each try until a picture comes back, since the comma expression assigns
// before it tests.
void save_window_shot(QWidget& window, const char* name) {
    QImage image;
    QTRY_VERIFY_WITH_TIMEOUT((image = window.grab().toImage(), !image.isNull()), 30000);
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
}

// A result with one sliced piece and one that failed and does not fit, so the report has to show
// both outcomes. The prices add up: 12.34 g at 25 per kg is 0.31, 1.03 h at 1 is 1.03 and one join
// is 5, together 6.34; 10 % margin adds 0.63 and gives 6.97. Keep them consistent when changing
// one.
Json workzone_result(const std::string& hostile) {
    Json result = Json::parse(R"js({
      "workzone": "wz1", "model_file": "block.stl", "morcela_version": "1.5.0 Linux", "status": "success",
      "reason": null, "overview_picture": "pictures/overview.png", "overview_picture_back": "pictures/overview_back.png",
      "piece_count": 2, "join_count": 1, "model_size_mm": [40, 30, 20], "total_volume_mm3": 24000,
      "pieces_not_fitting": [2],
      "settings": {"printer": {"brand": "Acme", "model": "P1"}, "cut_size_mm": [25, 100, 100]},
      "slicing": {"status": "partial", "total_time_text": "1h 2m 3s", "total_filament_g": 12.34, "pieces_failed": 1},
      "tenon": {"file": "splits/_tenon_used/t x4.stl", "quantity": 4, "quantity_with_spares": 6,
                "slicing": {"mode": "single", "status": "success", "time_text": "5m 0s", "filament_g": 1.5}},
      "pricing": {"currency": "EUR", "material_g": 12.34, "material_price_per_kg": 25, "material_price_source": "settings",
                  "material_cost": 0.31, "print_hours": 1.03, "machine_rate_per_hour": 1, "machine_cost": 1.03,
                  "join_count": 1, "join_fee": 5, "assembly_cost": 5, "setup_fee": 0, "misc_fee": 0, "subtotal": 6.34,
                  "margin_percent": 10, "margin": 0.63, "selling_price": 6.97, "notes": ["1 piece(s) not sliced"],
                  "complete": false},
      "pieces": [
        {"id": 1, "file": "splits/0.0.0_1.stl", "picture": "pictures/0.0.0_1.png", "size_mm": [20, 30, 20],
         "volume_mm3": 12000, "print": {"rule": "largest cut face down", "size_mm": [30, 20, 20], "fits": true},
         "cut_faces": {"+X": {"area_mm2": 600}}, "joins": [{"piece": 2, "area_mm2": 600}], "tenons": 2,
         "slicing": {"status": "success", "time_text": "1h 0m 0s", "filament_g": 10.8, "support_used": false}},
        {"id": 2, "file": "splits/1.0.0_2.stl", "size_mm": [20, 30, 20], "volume_mm3": 12000,
         "print": {"rule": "largest cut face down", "size_mm": [30, 20, 20], "fits": false},
         "joins": [{"piece": 1, "area_mm2": 600}], "tenons": 2,
         "slicing": {"status": "failure", "reason": "invalid command line parameters (exit code 254)"}}
      ]})js");
    // The text is used once as a value and once as a key, so both columns of the client table have
    // to escape it.
    result["client"] = Json{{"order", hostile}, {hostile, "key"}};
    return result;
}

// What two runs of one Split job must agree on, for each piece of a results folder.
struct PieceFacts {
    vtkIdType triangles = 0;
    double volume = 0.0;
    // A point lies inside the piece's own bounds, away from every side: on a block cut without
    // joints, only the floors of engraved letters do.
    bool engraved = false;
};

// Reads every piece file of a results folder into facts keyed by file name. The facts are copies,
// so they stay valid when a later Split writes to the same folder; the comparison of the window
// with the Quotation depends on that.
std::map<std::string, PieceFacts> piece_facts(const fs::path& results) {
    std::map<std::string, PieceFacts> facts;
    for (const fs::path& file : core::list_split_result_files(results)) {
        const geom::IndexedMesh mesh = geom::from_polydata(io::read_piece_polydata(file));
        PieceFacts f;
        f.triangles = static_cast<vtkIdType>(mesh.F.rows());
        // The volume comes from the triangles themselves, so it also notices joints and engraving
        // that leave the bounding box unchanged.
        f.volume = geom::signed_volume(mesh);
        const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
        // Stops at the first point that lies more than 0.05 from all six sides. On a piece
        // reaching from 0 to 60 along an axis, that means between 0.05 and 59.95 there, and
        // likewise on the other two axes.
        for (Eigen::Index i = 0; i < mesh.V.rows() && !f.engraved; ++i)
            f.engraved = ((mesh.V.row(i) - lo).array() > 0.05).all() && ((hi - mesh.V.row(i)).array() > 0.05).all();
        facts[file.filename().string()] = f;
    }
    return facts;
}

// An object whose deletion takes a moment: left to a worker thread, it keeps that thread
// running after the thread has told its end.
struct Lingering : QObject {
    // Holds whichever thread runs the destructor. After deleteLater() in a worker without a
    // further event loop, that is the worker itself while it finishes, since Qt still carries out
    // deferred deletions then.
    ~Lingering() override { QThread::msleep(200); }
};

}  // namespace

// Qt Test runs the slots in the order declared, all in one process. The settings file, the general
// parameters, the environment and the message trap therefore outlive a case: a case that needs a
// fresh settings file removes it first, and one that changes the parameters or the environment
// puts them back.
class TestQuotation : public QObject {
    Q_OBJECT

private slots:
    void workzone_report_escapes_and_renders();
    void report_of_an_empty_result_has_its_pages();
    void batch_report_sums_prices_by_currency();
    void assembly_order_follows_the_joins();
    void message_trap_logs_a_stack_on_qthread_messages();
    void dialog_clamps_checks_and_returns_the_record();
    void slicing_tooltip_tells_how_many_run_at_once();
    void menu_entries_and_the_watch_toggle();
    void configuration_is_kept_between_openings();
    void run_now_quotes_a_workzone_in_the_window();
    void batch_run_of_the_program();
    void quotation_splits_on_the_boxes_the_window_lays();
    void quotation_split_gives_the_windows_pieces();
    void no_workzone_starts_during_the_windows_split();
    void an_auto_mode_problem_is_logged_once_until_it_changes();
    void shut_down_while_the_slicer_hangs();
};

void TestQuotation::workzone_report_escapes_and_renders() {
    const fs::path wz = test::scratch_dir("quotation_report_wz");
    // The sizes serve as marks: 800 x 600 for the overviews, 400 x 300 for the piece, 100 x 100
    // for every picture the report must leave alone.
    write_png(wz / "pictures" / "overview.png", QColor(200, 120, 40), 800, 600);
    write_png(wz / "pictures" / "overview_back.png", QColor(40, 120, 200), 800, 600);
    write_png(wz / "pictures" / "0.0.0_1.png", QColor(90, 160, 90), 400, 300);
    test::write_all(wz / "secret.txt", "do not show");
    // The text names a picture that really exists, so reading it as markup would work. The bold
    // tags would then vanish from the page, and the search for them in the PDF text would fail.
    const std::string hostile = "<img src=\"" + (wz / "pictures" / "overview.png").string() + "\"><b>bold</b> & more";
    Json result = workzone_result(hostile);
    // Pictures named outside the pictures folder, or by an id that is markup, are never read.
    const fs::path outside = test::scratch_dir("quotation_report_outside") / "outside.png";
    write_png(outside, QColor(250, 0, 0), 100, 100);
    write_png(wz / "elsewhere.png", QColor(250, 0, 0), 100, 100);
    // Three ways out of the pictures folder: an absolute path, a path that starts inside and
    // climbs to a neighbouring folder, and one that climbs only to the Workzone itself. Comparing
    // the first characters with "pictures/" would let the last two through.
    result["pieces"][1]["picture"] = outside.string();
    result["pieces"][1]["picture_back"] = "pictures/../../quotation_report_outside/outside.png";
    result["overview_picture_back"] = "pictures/../elsewhere.png";
    // The quote mark would end an attribute early if the id were pasted into markup, and the rest
    // would name a second picture source. The piece's own picture must still appear.
    result["pieces"][0]["id"] = "1\" src=\"" + outside.string();
    QCOMPARE(QString::fromStdString(write_workzone_report(result, wz)), QStringLiteral("quotation_report.pdf"));
    const fs::path pdf = wz / "quotation_report.pdf";
    // Every PDF begins with these five characters, so this shows that a document was written
    // before the external tools read it.
    QCOMPARE(test::read_all(pdf).substr(0, 5), std::string("%PDF-"));
    // No half-written file may remain under the temporary name once the report has its final one.
    QVERIFY(!fs::exists(wz / "quotation_report.pdf.part"));
    const QString text = pdf_text(pdf);
    QVERIFY2(text.contains(QStringLiteral("Morcela quotation: block.stl")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("<b>bold</b> & more")));  // shown as text, never as markup
    QVERIFY(text.contains(QStringLiteral("Assembly guide")));
    QVERIFY(text.contains(QStringLiteral("1 piece(s) not sliced")));
    QVERIFY(text.contains(QStringLiteral("(does not fit the bed)")));
    QVERIFY(text.contains(QStringLiteral("failed: invalid command line parameters (exit code 254)")));
    QVERIFY(text.contains(QStringLiteral("Incomplete quote: see the notes above.")));
    QVERIFY(text.contains(QStringLiteral("Page 1 / ")));
    QVERIFY(pdf_pages(pdf) >= 2);
    // The overview and the first piece come from the pictures folder; the 100 x 100 pictures
    // named elsewhere are never read.
    const QStringList sizes = pdf_image_sizes(pdf);
    QVERIFY2(sizes.contains(QStringLiteral("800x600")) && sizes.contains(QStringLiteral("400x300")), qPrintable(sizes.join(' ')));
    QVERIFY2(!sizes.contains(QStringLiteral("100x100")), qPrintable(sizes.join(' ')));
    QVERIFY(render_first_page(pdf, "quotation_report_page1"));
}

void TestQuotation::report_of_an_empty_result_has_its_pages() {
    const fs::path wz = test::scratch_dir("quotation_report_empty");
    // Only three keys are given: pieces, slicing and pricing are all absent, so every section has
    // to cope with a missing entry. Absent slicing is told as "not run (disabled)".
    write_workzone_report(Json{{"workzone", "empty"}, {"status", "failure"}, {"reason", "the split wrote no piece"}}, wz);
    const QString text = pdf_text(wz / "quotation_report.pdf");
    QVERIFY(text.contains(QStringLiteral("Morcela quotation: empty")));
    QVERIFY(text.contains(QStringLiteral("not run (disabled)")));
    QVERIFY(text.contains(QStringLiteral("Assembly guide")));
    // The guide keeps its heading, but without pieces there is no order to suggest.
    QVERIFY(!text.contains(QStringLiteral("Suggested order")));
    QCOMPARE(pdf_pages(wz / "quotation_report.pdf"), 2);
}

void TestQuotation::batch_report_sums_prices_by_currency() {
    const fs::path job = test::scratch_dir("quotation_batch_report");
    // Each entry leaves out something different: b has no print time or filament, c failed and
    // still carries a price, and the last is no object at all. The report must pass over that one
    // without failing.
    const Json batch = Json::parse(R"({"job_folder": "/jobs/spring", "morcela_version": "1.5.0",
        "summary": {"workzones": 3, "succeeded": 2, "failed": 1, "pieces": 7},
        "workzones": [
          {"workzone": "a", "status": "success", "piece_count": 4, "print_time_s": 7200, "print_time_text": "2h 0m 0s",
           "filament_g": 100.0, "selling_price": 50.5, "currency": "USD", "duration_seconds": 12.4},
          {"workzone": "b", "status": "success", "piece_count": 3, "selling_price": 20, "currency": "EUR",
           "duration_seconds": 3},
          {"workzone": "c", "status": "failure", "reason": "several .mcl files in the Workzone, only one is allowed",
           "selling_price": 5, "currency": "EUR"},
          "not a mapping"]})");
    QCOMPARE(QString::fromStdString(write_batch_report(batch, job)), QStringLiteral("quotation_batch.pdf"));
    const QString text = pdf_text(job / "quotation_batch.pdf");
    // Prices in different currencies are summed apart, never added together; the fixed fees of a
    // failed Workzone are no price of a quoted model: counted apart.
    QVERIFY2(text.contains(QStringLiteral("20.00 EUR / 50.50 USD (1 failed Workzone(s) not counted)")), qPrintable(text));
    // 70.50 would be 50.50 USD and 20.00 EUR added together; 25.00 EUR would be the 20 of b plus
    // the 5 of the failed c.
    QVERIFY(!text.contains(QStringLiteral("70.50")));
    QVERIFY(!text.contains(QStringLiteral("25.00 EUR")));
    // 7200 seconds are 2.0 hours; the Workzones without a time add nothing.
    QVERIFY(text.contains(QStringLiteral("2.0 h")));
    QVERIFY(text.contains(QStringLiteral("Quotation batch - spring")));
    QVERIFY(text.contains(QStringLiteral("several .mcl files in the Workzone, only one is allowed")));
    QVERIFY(render_first_page(job / "quotation_batch.pdf", "quotation_batch_page1"));

    // Without failures the sum stands alone; with only failures nothing is summed.
    struct Case {
        const char* status;
        const char* sum;
    };
    // In the success case the next label, "Workzones", follows the sum directly, which proves that
    // no note about failures stands between them. In the failure case a dash takes the place of
    // the sum, not 0.00.
    for (const Case c : {Case{"success", "Selling prices (sum) 5.00 EUR Workzones"},
                         Case{"failure", "Selling prices (sum) - (1 failed Workzone(s) not counted)"}}) {
        Json one = batch;
        one["workzones"] = Json::array({Json{{"workzone", "d"}, {"status", c.status}, {"reason", "r"},
                                             {"selling_price", 5}, {"currency", "EUR"}}});
        // Overwrites the report of the round before, so the text read next belongs to this round.
        write_batch_report(one, job);
        const QString shown = pdf_text(job / "quotation_batch.pdf");
        QVERIFY2(shown.contains(QString::fromLatin1(c.sum)), qPrintable(shown));
    }
}

void TestQuotation::assembly_order_follows_the_joins() {
    // Piece 3 has the largest volume and comes first. Piece 2 follows because it is the only one
    // joined to 3, and piece 1 only after it, although it is larger; piece 4 has no join and ends
    // the list. Sorting by volume alone would give 3, 1, 2, 4.
    const Json pieces = Json::parse(R"([
        {"id": 1, "volume_mm3": 20000, "joins": [{"piece": 2}]},
        {"id": 2, "volume_mm3": 5000, "joins": [{"piece": 1}, {"piece": 3}]},
        {"id": 3, "volume_mm3": 30000, "joins": [{"piece": 2}]},
        {"id": 4, "volume_mm3": 1000}])");
    QCOMPARE(assembly_order(pieces), (std::vector<int>{3, 2, 1, 4}));
    QVERIFY(assembly_order(Json::array()).empty());
}

void TestQuotation::message_trap_logs_a_stack_on_qthread_messages() {
    // The second call must succeed too, and the single stack counted at the end shows that
    // installing twice does not log twice.
    QVERIFY(install_message_trap());
    QVERIFY(install_message_trap());
    test::LogCapture log;
    // Standard error into a file while Qt speaks.
    const fs::path err = test::scratch_dir("quotation_trap") / "stderr.txt";
    // Emptied before the descriptor is switched, so that earlier text still goes to the old place.
    std::fflush(stderr);
    // Works on the descriptor, not on the stream, so everything written to standard error is
    // caught, whichever way it is printed. The copy is what leads back afterwards.
    const int saved = ::dup(2);
    FILE* file = std::fopen(err.c_str(), "w");
    ::dup2(fileno(file), 2);
    qWarning("QThread: Destroyed while thread is still running");
    qWarning("an ordinary warning");
    // Text still buffered here would otherwise reach the real standard error after the switch back
    // and be missing from the file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    const std::string printed = test::read_all(err);
    // The trap must pass messages on as well as log them: both texts, each with its line end, have
    // to reach standard error.
    QVERIFY(printed.find("QThread: Destroyed while thread is still running\n") != std::string::npos);
    QVERIFY(printed.find("an ordinary warning\n") != std::string::npos);
    int stacks = 0;
    bool warning = false;
    for (const std::string& line : log.captured()) {
        // A search that may match only at position 0 is a test for the beginning of the line, so
        // level and logger name are checked along with the text.
        if (line.rfind("WARNING:morcela.quotation.message_trap:Qt: QThread: Destroyed", 0) == 0) warning = true;
        if (line.rfind("ERROR:morcela.quotation.message_trap:Qt message on the main thread, stack", 0) == 0) ++stacks;
    }
    QVERIFY(warning);
    QCOMPARE(stacks, 1);  // the ordinary warning has none
    QVERIFY(log.any_containing("Qt: an ordinary warning"));
}

void TestQuotation::dialog_clamps_checks_and_returns_the_record() {
    const fs::path dir = test::scratch_dir("quotation_dialog");
    quotation::QuotationSettings s;
    // Beyond what the dialog allows: its field stops at 3600, and the record read back below shows
    // that value although nothing was typed.
    s.poll_seconds = 7200;
    // Holds a doubled slash and a step up, so a//b/../missing.3mf must come back as a/missing.3mf.
    // The file does not exist, which matters only once slicing is ticked.
    s.slicer_profile = (dir / "a//b/../missing.3mf").string();
    QuotationConfigDialog dialog(nullptr, s);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.grab().save(QString::fromStdString((test::artifacts_dir() / "quotation_config_dialog.png").string()));
    // The first field is only a fallback so that the pointer is never null; the loop replaces it
    // with the field showing the default currency.
    auto* currency = dialog.findChildren<QLineEdit*>().at(0);
    for (QLineEdit* e : dialog.findChildren<QLineEdit*>())
        if (e->text() == QStringLiteral("EUR")) currency = e;
    QCOMPARE(currency->maxLength(), 8);
    const auto shown = dialog.result_settings();
    QCOMPARE(shown.poll_seconds, 3600);
    QCOMPARE(QString::fromStdString(shown.slicer_profile), QString::fromStdString((dir / "a/missing.3mf").string()));
    // Slicing unticked: a missing profile is accepted.
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    // Slicing ticked without a profile file: refused with a warning, the dialog stays.
    QuotationConfigDialog ticked(nullptr, s);
    for (QCheckBox* c : ticked.findChildren<QCheckBox*>())
        if (c->text().startsWith(QStringLiteral("Slice the pieces"))) c->setChecked(true);
    QString warned;
    // Has to be set up before accept(): the message box is answered while accept() is still
    // running, and the flag is read straight after it.
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        warned = box->text();
        box->accept();
    });
    ticked.show();
    ticked.accept();
    QVERIFY(*watch);
    QCOMPARE(warned, QStringLiteral("Please choose the slicer profile (a project 3MF) or untick the slicing option."));
    // Still visible means that accept() was refused and the user can correct the entry.
    QVERIFY(ticked.isVisible());

    // A profile of an unknown slicer: the program hint says none was found.
    test::write_profile(dir / "unknown.3mf", "{}", "SomeOtherSlicer 1.0");
    // The field is recognised by the path it was opened with. Setting a new text must refresh the
    // hint of the program field, which the next loop looks for.
    for (QLineEdit* e : ticked.findChildren<QLineEdit*>())
        if (e->text() == QString::fromStdString(s.slicer_profile)) e->setText(QString::fromStdString((dir / "unknown.3mf").string()));
    bool hinted = false;
    for (QLineEdit* e : ticked.findChildren<QLineEdit*>())
        hinted = hinted || e->placeholderText() == QStringLiteral("auto: no slicer found for this profile");
    QVERIFY(hinted);

    // A ready file name that is a path is refused: the marker is a file of each Workzone.
    for (const char* path : {"/etc/passwd", "../ready.txt", "sub/ready.txt"}) {
        // A new dialog for each path, on the same settings. Slicing is off in them, so the missing
        // profile cannot be the reason for the refusal.
        QuotationConfigDialog named(nullptr, s);
        for (QLineEdit* e : named.findChildren<QLineEdit*>())
            if (e->text() == QStringLiteral("ready.txt")) e->setText(QString::fromUtf8(path));
        QString said;
        auto refused = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
            said = box->text();
            box->accept();
        });
        named.show();
        named.accept();
        QVERIFY2(*refused, path);
        QCOMPARE(said, QStringLiteral("The ready file name must be a file name, without folders."));
        QVERIFY(named.isVisible());
    }
}

// The pieces are sliced several at once: the tooltip says so, with the number that run together.
void TestQuotation::slicing_tooltip_tells_how_many_run_at_once() {
    // Default settings are enough, since the tooltip is built without any job.
    QuotationConfigDialog dialog(nullptr, quotation::QuotationSettings{});
    QCheckBox* slice = nullptr;
    for (QCheckBox* c : dialog.findChildren<QCheckBox*>())
        if (c->text() == QStringLiteral("Slice the pieces after the split")) slice = c;
    QVERIFY(slice);
    const QString tip = slice->toolTip();
    QVERIFY2(!tip.contains(QStringLiteral("one at a time")), qPrintable(tip));
    // The number is asked from the function that decides it, not written out, so the test holds
    // whatever that function returns.
    QVERIFY2(tip.contains(QStringLiteral("several at once (up to %1 here").arg(quotation::default_slicer_runs())),
             qPrintable(tip));
}

void TestQuotation::menu_entries_and_the_watch_toggle() {
    // Without a settings file the controller starts with no Job folder and no watch, which the
    // first half of this case depends on.
    fs::remove(quotation::settings_path());
    ui::MainWindow window;
    auto* controller = QuotationController::install(&window, std::nullopt, {});
    auto* menu = window.findChild<QMenu*>(QStringLiteral("menuProject"));
    QVERIFY(menu);
    const auto actions = menu->actions();
    // The three entries come before whatever the window's own menu holds, and the separator keeps
    // them apart. The order is part of the check, so a new entry among them changes these indexes.
    QCOMPARE(actions.at(0)->objectName(), QStringLiteral("actionQuotationConfiguration"));
    QCOMPARE(actions.at(1)->objectName(), QStringLiteral("actionQuotationRunNow"));
    QCOMPARE(actions.at(2)->objectName(), QStringLiteral("actionQuotationWatch"));
    QVERIFY(actions.at(3)->isSeparator());
    QVERIFY(!controller->batch_exit_code());

    // Watching without a Job folder asks for one; cancelled, the entry stays unchecked.
    auto cancel = test::on_next_dialog<QuotationConfigDialog>([](QuotationConfigDialog* d) { d->reject(); });
    // Triggering a checkable entry checks it before the controller hears of it, so after a
    // cancelled dialog the controller has to uncheck it again.
    controller->watch_action()->trigger();
    QVERIFY(*cancel);
    QVERIFY(!controller->watch_action()->isChecked());
    // Cancelling must not write settings either.
    QVERIFY(!fs::exists(quotation::settings_path()));

    // Accepted with a folder and the watch ticked: the watch runs and the entry is checked.
    const fs::path job = test::scratch_dir("quotation_watch_job");
    auto accept = test::on_next_dialog<QuotationConfigDialog>([&](QuotationConfigDialog* d) {
        // The folder field has neither a text nor a name to search by here, so it is found as the
        // empty field whose tooltip speaks of the folder.
        for (QLineEdit* e : d->findChildren<QLineEdit*>())
            if (e->text().isEmpty() && e->toolTip().startsWith(QStringLiteral("Folder holding"))) e->setText(QString::fromStdString(job.string()));
        for (QCheckBox* c : d->findChildren<QCheckBox*>())
            if (c->text().startsWith(QStringLiteral("Watch the job folder"))) c->setChecked(true);
        d->accept();
    });
    controller->configuration_action()->trigger();
    QVERIFY(*accept);
    QVERIFY(controller->runner()->is_watching());
    QVERIFY(controller->watch_action()->isChecked());
    // Read back from the file, so this checks what was saved and not only what the running
    // controller knows.
    QCOMPARE(quotation::load_settings().job_folder, job.string());
    // The second trigger unchecks the entry: the watch stops, and the file must say so too, or the
    // next start would watch again.
    controller->watch_action()->trigger();
    QVERIFY(!controller->runner()->is_watching());
    QVERIFY(!quotation::load_settings().watch_enabled);
}

// The configuration opened from the Project menu: a changed field is saved and shown again.
void TestQuotation::configuration_is_kept_between_openings() {
    fs::remove(quotation::settings_path());
    ui::MainWindow window;
    auto* controller = QuotationController::install(&window, std::nullopt, {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto change = test::on_next_dialog<QuotationConfigDialog>([](QuotationConfigDialog* d) {
        auto* currency = d->findChild<QLineEdit*>(QStringLiteral("currency"));
        auto* margin = d->findChild<QDoubleSpinBox*>(QStringLiteral("margin_percent"));
        QVERIFY(currency && margin);
        // The typed letters replace the old currency only because it is selected; otherwise CHF
        // would be added to it.
        currency->selectAll();
        QTest::keyClicks(currency, QStringLiteral("CHF"));
        margin->setValue(12.5);
        // Clicks the real OK button, so the path from the button to accept() is tested as well.
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    QVERIFY(controller->open_configuration());
    QVERIFY(*change);
    QCOMPARE(QString::fromStdString(quotation::load_settings().currency), QStringLiteral("CHF"));

    QString shown;
    double margin = 0.0;
    // Copies the values out while the dialog is open, because it may be gone when trigger()
    // returns.
    auto reopen = test::on_next_dialog<QuotationConfigDialog>([&](QuotationConfigDialog* d) {
        shown = d->findChild<QLineEdit*>(QStringLiteral("currency"))->text();
        margin = d->findChild<QDoubleSpinBox*>(QStringLiteral("margin_percent"))->value();
        // Changes the page only for the picture; the fields are found by name whichever page is in
        // front.
        d->findChild<QTabWidget*>()->setCurrentIndex(3);
        save_window_shot(*d, "quotation_config_pricing.png");
        // Rejected, so the value read from the file at the end can come only from the first
        // opening.
        d->reject();
    });
    controller->configuration_action()->trigger();
    QVERIFY(*reopen);
    QCOMPARE(shown, QStringLiteral("CHF"));
    QCOMPARE(margin, 12.5);
    QCOMPARE(quotation::load_settings().margin_percent, 12.5);
}

// "Process Job Folder Now" in the window quotes the ready Workzone with the slicer; the status bar
// tells the end.
void TestQuotation::run_now_quotes_a_workzone_in_the_window() {
    // A watch or folder saved by an earlier case would otherwise be picked up when the controller
    // is installed.
    fs::remove(quotation::settings_path());
    const fs::path job = test::scratch_dir("quotation_window_job");
    quotation::QuotationSettings s = write_job(job);
    s.job_folder = job.string();
    ui::MainWindow window;
    auto* controller = QuotationController::install(&window, std::nullopt, {});
    // The watch is off in these settings, so nothing starts until the entry is triggered; the
    // check below makes sure of it.
    controller->apply_settings(s);
    QVERIFY(!controller->runner()->is_watching());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    controller->run_now_action()->trigger();
    const fs::path result_file = job / "good" / "quotation_result.json";
    // Three waits, because the end comes in steps: the result of a Workzone can be on disk while
    // the report, the summary and the status text are still to come. Reading the summary after the
    // first wait alone could find it missing or old.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(result_file), 300000);
    QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QStringLiteral("Quotation: nothing left to process"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!controller->runner()->busy(), 30000);
    const Json result = Json::parse(test::read_all(result_file));
    QCOMPARE(QString::fromStdString(result["status"].get<std::string>()), QStringLiteral("success"));
    QCOMPARE(result["piece_count"].get<int>(), 2);
    // The fake slicer answers every run, so nothing is left unsliced.
    QCOMPARE(QString::fromStdString(result["slicing"]["status"].get<std::string>()), QStringLiteral("done"));
    QVERIFY(fs::exists(job / "good" / "quotation_report.pdf"));
    // Idle again: the summary's report lists every Workzone done, and the summary names it.
    const Json batch = Json::parse(test::read_all(job / "quotation_batch.json"));
    // One entry: the _slicer folder lies in the Job folder too but is not taken for a Workzone.
    QCOMPARE(batch["workzones"].size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(batch["report_pdf"].get<std::string>()), QStringLiteral("quotation_batch.pdf"));
    QVERIFY(fs::exists(job / "quotation_batch.pdf"));
    save_window_shot(window, "quotation_run_now_window.png");
}

// The real program over a Job folder: results, summary and PDFs on disk, a line per piece, exit codes.
void TestQuotation::batch_run_of_the_program() {
    const fs::path job = test::scratch_dir("quotation_batch_program");
    const fs::path wz = job / "good";
    quotation::QuotationSettings s = write_job(job);
    s.watch_enabled = true;  // a batch never starts the watch
    const fs::path config = test::scratch_dir("quotation_batch_config");
    // Starts the built program as a process of its own and returns its exit code with its standard
    // output. Both configuration variables point to a folder used by this case alone, so the
    // program sees exactly the settings saved below.
    const auto run = [&](const fs::path& target) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MORCELA_USER_CONFIG_DIR"), QString::fromStdString(config.string()));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.string()));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(MORCELA_PROGRAM), {QStringLiteral("--batch"), QString::fromStdString(target.string())});
        // Ten minutes at most, so that a hanging program cannot block the whole test run.
        if (!p.waitForFinished(600000)) p.kill();
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    // The settings file the program reads, wherever the configuration folder puts it.
    {
        // save_settings() runs in this process, so the variables are switched here just for that
        // call and then returned to the folder of the other tests. The child gets its own copy
        // through run().
        qputenv("MORCELA_USER_CONFIG_DIR", QByteArray::fromStdString(config.string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
        QVERIFY(quotation::save_settings(s));
        qputenv("MORCELA_USER_CONFIG_DIR", QByteArray::fromStdString(config_dir().string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config_dir().string()));
    }
    const auto [code, out] = run(job);
    QVERIFY2(code == 0, qPrintable(out));
    // The progress has to name each piece, 1 of 2 and 2 of 2, not just the end.
    QVERIFY2(out.contains(QStringLiteral("piece 1 of 2")) && out.contains(QStringLiteral("piece 2 of 2")), qPrintable(out));
    QVERIFY(out.contains(QStringLiteral("slicing piece 1")));
    const Json result = Json::parse(test::read_all(wz / "quotation_result.json"));
    QCOMPARE(QString::fromStdString(result["status"].get<std::string>()), QStringLiteral("success"));
    QCOMPARE(QString::fromStdString(result["slicing"]["status"].get<std::string>()), QStringLiteral("done"));
    QVERIFY(fs::exists(wz / "quotation_report.pdf"));
    QVERIFY(fs::exists(job / "quotation_batch.json"));
    QVERIFY(fs::exists(job / "quotation_batch.pdf"));
    QVERIFY(render_first_page(wz / "quotation_report.pdf", "quotation_batch_workzone_page1"));

    // Exit codes: 0 when the work was done, 1 when a Workzone failed, 2 when there was nothing to
    // do. The good Workzone already has its result, so a second run finds nothing; a folder that
    // does not exist counts the same.
    QCOMPARE(run(job).first, 2);  // nothing left to process
    QCOMPARE(run(job / "missing").first, 2);
    // A Workzone with two projects fails: exit code 1, and its reason in the summary.
    fs::create_directories(job / "two");
    // The content does not matter: two project files in one Workzone are refused for their number.
    test::write_all(job / "two" / "a.mcl", "{}");
    test::write_all(job / "two" / "b.mcl", "{}");
    test::write_all(job / "two" / "ready.txt", "");
    // Only the new Workzone is run, as the good one is finished; its failure alone decides the
    // exit code.
    const auto [failed, failed_out] = run(job);
    QVERIFY2(failed == 1, qPrintable(failed_out));
    QVERIFY(failed_out.contains(QStringLiteral("two: failure: several .mcl files")));
    QVERIFY(render_first_page(job / "quotation_batch.pdf", "quotation_batch_program_page1"));

    // A Workzone linked out of the Job folder is skipped and said; a name holding a line break
    // prints on one line.
    const fs::path elsewhere = test::scratch_dir("quotation_batch_program_elsewhere");
    // Complete and marked ready, so following the link would quote it and write into its folders.
    // The G-code file is there to show that nothing in it was replaced.
    fs::create_directories(elsewhere / "theirs" / "gcode");
    test::write_all(elsewhere / "theirs" / "gcode" / "keep.gcode", "; theirs");
    fs::copy(wz / "block.stl", elsewhere / "theirs" / "block.stl");
    fs::copy(wz / "block.mcl", elsewhere / "theirs" / "block.mcl");
    test::write_all(elsewhere / "theirs" / "ready.txt", "");
    fs::create_directory_symlink(elsewhere / "theirs", job / "linked");
    // Printed raw, the part after the line break would look like a progress line of its own,
    // telling of 99 pieces that do not exist.
    const fs::path forged = job / "next\n[9] BIG-ORDER: success, 99 piece(s)";
    fs::create_directories(forged);
    fs::copy(wz / "block.stl", forged / "block.stl");
    fs::copy(wz / "block.mcl", forged / "block.mcl");
    test::write_all(forged / "ready.txt", "");
    const auto [later, later_out] = run(job);
    // Exit code 0 although a link was skipped: that is no failure, and the Workzone that failed in
    // the last run is not tried again.
    QVERIFY2(later == 0, qPrintable(later_out));
    QVERIFY2(later_out.contains(QStringLiteral("Workzone linked skipped: it is a link to ")), qPrintable(later_out));
    QVERIFY2(!later_out.contains(QStringLiteral("\n[9] BIG-ORDER")), qPrintable(later_out));
    // The break appears as a backslash and an n, and the true outcome, 2 pieces, follows on the
    // same line.
    QVERIFY2(later_out.contains(QStringLiteral("next\\n[9] BIG-ORDER: success, 99 piece(s): success, 2 piece(s)")),
             qPrintable(later_out));
    // The linked folder is as it was: its file is unchanged and it has got no result.
    QCOMPARE(QString::fromStdString(test::read_all(elsewhere / "theirs" / "gcode" / "keep.gcode")), QStringLiteral("; theirs"));
    QVERIFY(!fs::exists(elsewhere / "theirs" / "quotation_result.json"));
}

// A project opened in the window and entered into its PreSplit gives the boxes the Quotation
// splits it on; a body three Z steps tall keeps its top layer of boxes.
void TestQuotation::quotation_splits_on_the_boxes_the_window_lays() {
    const fs::path wz = test::scratch_dir("quotation_window_boxes");
    // 250 in steps of 100 needs three layers, the last one only partly filled, which is the layer
    // a rounding difference would lose.
    test::write_piece(wz / "tall.stl", test::cuboid({0, 0, 0}, {40, 30, 250}));
    test::write_all(wz / "tall.mcl", Json{{"stl_path", "tall.stl"}, {"x_size", 100}, {"y_size", 100}, {"z_size", 100},
                                          {"printer_size", {256, 256, 256}}, {"tenon_mode", "male_female"},
                                          {"tenon_template", {{"pyr_base", 16}}}}.dump());
    ui::MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(controllers::load_project(window, wz / "tall.mcl"));
    // Loading starts work on the mesh in the background. PreSplit is asked for only once that has
    // ended, so the boxes are laid on the finished model.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(window), 30000);
    window.mode_manager->request(ui::modes::AppMode::PRESPLIT);
    QCOMPARE(window.mode_manager->current_mode(), std::optional(ui::modes::AppMode::PRESPLIT));

    const quotation::OpenedProject opened = quotation::open_project(wz);
    Json block = Json::object();
    // Takes the cut sizes through the same step a quotation applies before it splits, not straight
    // from the project file.
    const quotation::Vec3 sizes = quotation::cap_cut_sizes(opened.project, 5.0, block);
    const auto request = quotation::project_split_request(opened, wz, sizes, 2, *core::get_general_parameters());
    // The boxes are compared by index below, so the order and the names must agree as well as the
    // count.
    QCOMPARE(request.boxes.size(), window.presplit().grid_cubes.size());
    double top = 0.0;
    for (std::size_t i = 0; i < request.boxes.size(); ++i) {
        const auto &quoted = request.boxes[i], &shown = window.presplit().grid_cubes[i];
        QCOMPARE(quoted.name, shown.name);
        for (std::size_t a = 0; a < 3; ++a) {
            QVERIFY2(std::abs(quoted.min[a] - shown.min[a]) < 1e-9 && std::abs(quoted.max[a] - shown.max[a]) < 1e-9,
                     shown.name.c_str());
        }
        top = std::max(top, quoted.max[2]);
    }
    // The boxes must reach above the body's top at 250; a grid without its third layer would end
    // lower.
    QVERIFY(top > 250.0);
}

// A block taller than one box split by the window's Split, then quoted: the Quotation writes the
// same pieces, engraved as the window engraves them, on the engine the settings choose (the
// older engine cuts a lap joint as female/female).
void TestQuotation::quotation_split_gives_the_windows_pieces() {
    struct Case {
        const char* name;
        const char* joint;
        bool legacy;
        // Without joints only the engraving puts points inside a piece of the block.
        bool engraving_shows;
    };
    const Case cases[] = {{"no joint", "none", false, true}, {"lap joint, older engine", "lap_joint", true, false}};
    for (const Case& c : cases) {
        // The parameters belong to the whole process and are read by the window and by the
        // Quotation, so they are set before either of them splits.
        core::update_general_parameters([&](core::GeneralParameters& p) {
            p.engraving_enabled = true;
            p.use_legacy_split_engine = c.legacy;
        });
        // A folder for each joint, so the second round cannot find the results of the first.
        const fs::path job = test::scratch_dir(std::string("quotation_same_pieces_") + c.joint);
        const fs::path wz = job / "tall";
        // Only Z is cut: 100 in steps of 60 gives two layers, while 200 covers X and Y.
        test::write_piece(wz / "block.stl", test::cuboid({0, 0, 0}, {100, 60, 100}));
        test::write_all(wz / "block.mcl", Json{{"stl_path", "block.stl"}, {"x_size", 200}, {"y_size", 200},
                                               {"z_size", 60}, {"printer_size", {256, 256, 256}},
                                               {"tenon_mode", c.joint}}.dump());
        test::write_all(wz / "ready.txt", "");

        ui::MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(controllers::load_project(window, wz / "block.mcl"));
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(window), 30000);
        window.mode_manager->request(ui::modes::AppMode::PRESPLIT);
        QVERIFY(window.presplit().grid_cubes.size() > 1);
        controllers::generate_split_models(window);
        // The worker pointer is set while the Split runs and cleared when the window has dealt
        // with its end, so waiting for null also waits for the files.
        QVERIFY(window._split_worker);
        QTRY_VERIFY_WITH_TIMEOUT(!window._split_worker, 120000);
        const auto results = core::find_results_dir(wz, wz / "block.stl", "split");
        QVERIFY(results);
        // Taken now, because the Quotation writes its pieces to the same folder and the window's
        // files will not be there to compare with later.
        const std::map<std::string, PieceFacts> by_window = piece_facts(*results);
        QVERIFY2(by_window.size() > 1, c.name);

        quotation::QuotationSettings s;
        s.job_folder = job.string();
        s.write_pdf = false;
        QuotationRunner runner(&window, s);
        runner.run_once();
        const fs::path result_file = wz / "quotation_result.json";
        // Both conditions are needed: the file can appear while the runner is still finishing.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(result_file) && !runner.busy(), 300000);
        const Json result = Json::parse(test::read_all(result_file));
        QCOMPARE(QString::fromStdString(result["status"].get<std::string>()), QStringLiteral("success"));
        const std::map<std::string, PieceFacts> by_quotation = piece_facts(*results);

        // Equal counts, together with every name of the window being found below, mean that both
        // sets of names are the same.
        QCOMPARE(by_quotation.size(), by_window.size());
        for (const auto& [name, w] : by_window) {
            const QString piece = QString("%1: %2").arg(c.name, name.c_str());
            const auto q = by_quotation.find(name);
            QVERIFY2(q != by_quotation.end(), qPrintable(piece + " not quoted"));
            // A lap joint puts points inside a piece by itself, so there the flag would be true
            // without any engraving and prove nothing. Volume and triangle count are compared in
            // both cases.
            if (c.engraving_shows) {
                QVERIFY2(w.engraved, qPrintable(piece + " not engraved by the window"));
                QVERIFY2(q->second.engraved, qPrintable(piece + " not engraved by the Quotation"));
            }
            // The volume may differ by rounding only, the number of triangles not at all: both
            // sides are expected to run the same engine on the same input.
            QVERIFY2(std::abs(q->second.volume - w.volume) < 1e-6,
                     qPrintable(piece + QString(" volume %1 against %2").arg(q->second.volume).arg(w.volume)));
            QVERIFY2(q->second.triangles == w.triangles,
                     qPrintable(piece + QString(" has %1 triangles against %2").arg(q->second.triangles).arg(w.triangles)));
        }
    }
    // Back to the defaults, or the cases after this one would split with the older engine.
    core::update_general_parameters([](core::GeneralParameters& p) { p = core::GeneralParameters{}; });
}

// "Process Job Folder Now" while the user's own Split runs: the ready Workzone waits until that
// Split has ended, then is quoted.
void TestQuotation::no_workzone_starts_during_the_windows_split() {
    const fs::path own = test::scratch_dir("quotation_during_split_own");
    test::write_piece(own / "block.stl", test::cuboid({0, 0, 0}, {100, 60, 100}));
    // 100 in steps of 60 along X and Z gives the user's own Split several boxes to work on.
    test::write_all(own / "block.mcl", Json{{"stl_path", "block.stl"}, {"x_size", 60}, {"y_size", 200},
                                            {"z_size", 60}, {"tenon_mode", "none"}}.dump());
    const fs::path job = test::scratch_dir("quotation_during_split_job");
    test::write_piece(job / "queued" / "block.stl", test::cuboid({0, 0, 0}, {40, 30, 20}));
    test::write_all(job / "queued" / "block.mcl", Json{{"stl_path", "block.stl"}, {"tenon_mode", "none"}}.dump());
    test::write_all(job / "queued" / "ready.txt", "");

    ui::MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(controllers::load_project(window, own / "block.mcl"));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(window), 30000);
    window.mode_manager->request(ui::modes::AppMode::PRESPLIT);
    quotation::QuotationSettings s;
    s.job_folder = job.string();
    s.write_pdf = false;
    QuotationRunner runner(&window, s);
    bool started_during_split = false;
    // Notes any start announced while the window's worker exists. Looking only at the end could
    // not tell whether the two had overlapped.
    connect(&runner, &QuotationRunner::state_changed, &window, [&](const QString& text) {
        if (text.startsWith(QStringLiteral("Quotation: processing")) && window._split_worker)
            started_during_split = true;
    });

    // The Split's end reaches the window only through its event loop, not turned yet here.
    controllers::generate_split_models(window);
    QVERIFY(window._split_worker);
    // Asked for during the Split, the runner must remember the request without starting: it is not
    // busy right afterwards.
    runner.run_once();
    QVERIFY(!runner.busy());
    // Waiting turns the event loop, so the Split can end and the runner go on by itself;
    // run_once() is not called a second time.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(job / "queued" / "quotation_result.json") && !runner.busy(), 300000);
    QVERIFY(!window._split_worker);
    QVERIFY(!started_during_split);
    // The user's own Split must have been left to finish and write its pieces.
    QVERIFY(core::has_split_result_files(*core::find_results_dir(own, own / "block.stl", "split")));
}

// A model at the Job root without a reference project is said once, not at every scan; a new
// problem is said once more.
void TestQuotation::an_auto_mode_problem_is_logged_once_until_it_changes() {
    const fs::path job = test::scratch_dir("quotation_auto_problem");
    test::write_piece(job / "first.stl", test::cuboid({0, 0, 0}, {10, 10, 10}));
    quotation::QuotationSettings s;
    s.job_folder = job.string();
    // A plain widget will do as the runner's window, since no Split is started here.
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QuotationRunner runner(&window, s);
    test::LogCapture log(core::LogLevel::Info);
    // Counts the warnings containing a text. Other levels are captured as well but left out, so
    // the count is the number of times the user was warned.
    const auto told = [&](const std::string& part) {
        const std::vector<std::string> lines = log.captured();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("WARNING:", 0) == 0 && line.find(part) != std::string::npos;
        });
    };
    // Each "Process Job Folder Now" scans the folder once; so does each period of the watch.
    for (int scan = 0; scan < 3; ++scan) runner.run_once();
    QCOMPARE(told("1 model file(s) at the root of the job folder but no reference .mcl file"), 1);
    // A second model changes the problem from "1 model file(s)" to "2 model file(s)", which must
    // be told once more.
    test::write_piece(job / "second.stl", test::cuboid({0, 0, 0}, {10, 10, 10}));
    for (int scan = 0; scan < 3; ++scan) runner.run_once();
    // Still 1 after six scans: the old text was not repeated before or after the change.
    QCOMPARE(told("1 model file(s) at the root"), 1);
    QCOMPARE(told("2 model file(s) at the root of the job folder but no reference .mcl file"), 1);
}

// The window closes while the slicer hangs: the runner stops the work, waits for it and is left
// idle with no slicer running. The work leaves its thread an object to delete as it ends, so that
// the thread tells its end while the runner still waits for it.
void TestQuotation::shut_down_while_the_slicer_hangs() {
    // Repeated because the outcome depends on how the ends of two threads fall together; a single
    // round could pass by luck.
    for (int round = 0; round < 5; ++round) {
        const fs::path job = test::scratch_dir("quotation_shut_down_" + std::to_string(round));
        quotation::QuotationSettings s = write_job(job);
        const fs::path pids = job / "_slicer" / "pids";
        // Each slicer notes its own process number and then sleeps for ten minutes, far longer
        // than the test waits, so only being stopped can end it.
        s.slicer_program = test::fake_slicer(job / "_slicer", "echo $$ >> '" + pids.string() + "'\nsleep 600").string();
        s.job_folder = job.string();
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QuotationRunner runner(&window, s);
        // Wraps the real splitter, which the runner calls on its worker thread. The object made
        // there belongs to that thread, so its slow deletion happens while the thread is ending.
        runner.set_splitter([engine = quotation::engine_splitter(2)](const quotation::OpenedProject& project,
                                                                   const fs::path& wz, const quotation::Vec3& sizes,
                                                                   const std::function<bool()>& stop) {
            (new Lingering)->deleteLater();
            return engine(project, wz, sizes, stop);
        });
        runner.run_once();
        // The file appears when the first slicer has started, so the split is over and the
        // shutdown really meets a hanging slicer.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(pids), 120000);
        window.close();
        runner.shut_down();
        // Checked without turning the event loop, so shut_down() itself has to wait for the end
        // and not leave it to a later signal.
        QVERIFY(!runner.busy());
        // Every slicer it started is gone, and the Workzone, stopped, stays pending.
        std::ifstream listed(pids);
        int slicers = 0;
        // Signal 0 sends nothing and only asks whether the process exists; ESRCH means it does
        // not. A process that has ended but was not waited for would still be found, so this also
        // checks that the runner collected it.
        for (pid_t pid; listed >> pid; ++slicers) QVERIFY2(::kill(pid, 0) == -1 && errno == ESRCH, qPrintable(QString::number(pid)));
        // Without any number in the file the loop above would pass without having checked
        // anything.
        QVERIFY(slicers > 0);
        // No result file, so a later run would take the Workzone up again.
        QVERIFY(!fs::exists(job / "good" / "quotation_result.json"));
    }
}

// Written out instead of using QTEST_MAIN, because the configuration folder and the default
// surface format have to be in place before the QApplication is created.
int main(int argc, char** argv) {
    const auto config = config_dir();
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The format the VTK view needs has to be the default before any OpenGL widget or context
    // exists.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestQuotation test;
    // Returns the number of failed cases, so the exit code is 0 only when all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_quotation.moc"
