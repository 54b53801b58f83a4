// The analysis report: its file name, its escaped values, a document that loads nothing but
// its own pictures, and the PDF itself, rendered back page by page.
#include "tools/analysis/analysis_report.hpp"

#include "test_paths.hpp"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <fstream>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::tools;

namespace {

// Fills the canvas with white and paints an ellipse over the middle three quarters of it, so 800 x
// 600 gives an ellipse in the box from (100, 75), 600 wide and 450 high. With 0 x 0 the QImage is
// null, which the PDF test uses as an empty capture.
QImage test_picture(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setBrush(colour);
    painter.drawEllipse(QRect(w / 8, h / 8, 3 * w / 4, 3 * h / 4));
    return image;
}

// Gives each count its own part in the checks: 3 open edges and 4 foldovers make the total of 7,
// while 100 pinched points would show at once if they were added to it.
analyse::AnalysisResult sample_result() {
    analyse::AnalysisResult r;
    r.file_name = "part <b>&amp; one</b>.stl";
    r.component_count = 2;
    r.cavity_count = 1;
    r.residue_count = 2;
    r.open_edge_count = 3;
    r.foldover_count = 4;
    r.pinched_count = 100;  // not in the total
    r.no_thickness = true;
    r.border_area_ratio = 0.87345;
    r.collisions_skipped = true;
    analyse::MeshComponent c;
    // The resize sets the number of rows and leaves their values unset; the row count alone gives
    // the 1,234,567 triangles of the facts.
    c.faces.resize(1234567, 3);
    r.components.push_back(std::move(c));
    return r;
}

}  // namespace

class TestAnalysisReport : public QObject {
    Q_OBJECT

private slots:
    // The name counter looks at the files on disk, so each step creates the name just returned and
    // asks again. The temporary stream closes at the end of its statement, so the file exists
    // before the next call.
    void output_name_counts_up() {
        const auto dir = test::scratch_dir("report_name") / "Zone";
        fs::create_directories(dir);
        QCOMPARE(report_output_path(dir), dir / "Zone_analysis_report.pdf");
        std::ofstream(dir / "Zone_analysis_report.pdf") << "x";
        QCOMPARE(report_output_path(dir), dir / "Zone_analysis_report_2.pdf");
        std::ofstream(dir / "Zone_analysis_report_2.pdf") << "x";
        QCOMPARE(report_output_path(dir), dir / "Zone_analysis_report_3.pdf");
        // The root path has no last folder name to take, so the fallback name is used.
        QCOMPARE(report_project_name("/"), std::string("project"));
    }

    void facts_of_a_result() {
        const auto f = report_facts(sample_result(), "/tmp/Zone", "1.2", "", "/tmp/Zone/part.stl");
        QCOMPARE(f.triangles, std::string("1,234,567"));
        QCOMPARE(f.total_defects, std::int64_t(7));
        // A single cavity is named without its number while the residues are counted; the call
        // with (2, 1) further down covers the opposite plural forms.
        QCOMPARE(f.cavity_note, std::string(" (body with cavity, 2 residues)"));
        QCOMPARE(f.collisions_note, std::string(" (collisions not checked: too many bodies)"));
        QCOMPARE(f.source_path, std::string("/tmp/Zone/part.stl"));
        QVERIFY(!f.watertight);
        // All nine layers are listed, those with a zero count too, and their order is fixed: index
        // 3 has to be the pinched points.
        QCOMPARE(f.layers.size(), std::size_t(9));
        QCOMPARE(f.layers[3], (std::pair<std::string, std::int64_t>{"Pinched points", 100}));
        QCOMPARE(report_cavity_note(2, 1), std::string(" (bodies with 2 cavities, 1 residue)"));
        QCOMPARE(report_cavity_note(0, 0), std::string());
        QCOMPARE(with_thousands(999), std::string("999"));
    }

    // A name that looks like markup stays text, and no local file can be pulled in.
    void values_are_escaped_and_files_never_load() {
        const auto dir = test::scratch_dir("report_escape");
        const auto local = dir / "secret.png";
        // The picture must really exist on disk, otherwise the null resources below would only
        // prove that a file is missing.
        QVERIFY(test_picture(40, 30, Qt::red).save(QString::fromStdString(local.string())));
        ReportFacts f;
        f.project = "<img src=\"" + local.string() + "\">";
        f.file = "a & b <i>";
        const QString html = report_html(f, {}, {});
        QVERIFY(!html.contains(QStringLiteral("<img src=\"") + QString::fromStdString(local.string())));
        QVERIFY(html.contains(QStringLiteral("&lt;img src=")));
        QVERIFY(html.contains(QStringLiteral("a &amp; b &lt;i&gt;")));

        const QUrl file_url = QUrl::fromLocalFile(QString::fromStdString(local.string()));
        QTextDocument plain;
        // The counter-check: an ordinary QTextDocument does load this file, so the refusals below
        // come from ReportDocument itself.
        QVERIFY(!plain.resource(QTextDocument::ImageResource, file_url).isNull());
        ReportDocument doc;
        const QUrl own = doc.add_picture(test_picture(40, 30, Qt::blue));
        // The same file is asked for twice, as a file URL and as a bare path, because Qt can
        // resolve either form.
        doc.setHtml(QStringLiteral("<img src=\"%1\"/><img src=\"%2\"/>").arg(file_url.toString(), QString::fromStdString(local.string())));
        QVERIFY(doc.resource(QTextDocument::ImageResource, file_url).isNull());
        QVERIFY(doc.resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(local.string()))).isNull());
        // A picture handed over through add_picture stays reachable under the URL it returned, so
        // the refusal does not empty the report of its own images.
        QVERIFY(!doc.resource(QTextDocument::ImageResource, own).isNull());
    }

    // First page, then the pictures two by two; an empty capture is left out: 4 pictures, 3 pages.
    void pdf_pages_render() {
        const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
        if (pdftoppm.isEmpty()) QSKIP("pdftoppm is not installed");
        const auto dir = test::scratch_dir("report_pdf") / "Zone";
        fs::create_directories(dir);
        auto facts = report_facts(sample_result(), dir, "0.9", "Model size: 120 x 80 x 40 mm", dir / "part.stl");
        // The sizes differ on purpose: 4:3 pictures, a very wide 1000 x 200 one, and a null image
        // that must take no place on a page.
        std::vector<ReportPicture> pictures{{"Bodies - overview (2)", test_picture(800, 600, QColor(160, 160, 160))},
                                            {"Bodies - instance 1/2", test_picture(800, 600, Qt::red)},
                                            {"Bodies - instance 2/2", test_picture(1000, 200, Qt::red)},
                                            {"Holes / open edges - overview (3)", test_picture(640, 480, QColor(220, 40, 40))},
                                            {"Holes / open edges - instance 1/3", test_picture(0, 0, Qt::black)}};
        const auto out = report_output_path(dir);
        write_report_pdf(out, facts, pictures);
        QVERIFY(fs::exists(out));
        // The name is free before the PDF is written and taken afterwards, so the same call now
        // moves on to the second name.
        QCOMPARE(report_output_path(dir).filename().string(), std::string("Zone_analysis_report_2.pdf"));

        const QString prefix = QString::fromStdString((dir / "page").string());
        QProcess render;
        // The tool renders at 60 dots per inch and writes one PNG per page, each name starting
        // with the given prefix.
        render.start(pdftoppm, {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                QString::fromStdString(out.string()), prefix});
        QVERIFY(render.waitForFinished(60000));
        QCOMPARE(render.exitCode(), 0);
        // Sorting by name puts the pages in order, so index 0 is the page of facts.
        const QStringList pages = QDir(QString::fromStdString(dir.string())).entryList({QStringLiteral("page-*.png")}, QDir::Files, QDir::Name);
        QCOMPARE(pages.size(), 3);
        const auto artifacts = test::artifacts_dir();
        for (int i = 0; i < 2; ++i) {
            const QString page = QString::fromStdString((dir / pages[i].toStdString()).string());
            const QImage image(page);
            QVERIFY(!image.isNull());
            QVERIFY(image.height() > image.width());  // A4 portrait
            // QFile::copy refuses to replace an existing file, so the copy left by an earlier run
            // goes first.
            QFile::remove(QString::fromStdString((artifacts / ("analysis_report_page" + std::to_string(i + 1) + ".png")).string()));
            QVERIFY(QFile::copy(page, QString::fromStdString((artifacts / ("analysis_report_page" + std::to_string(i + 1) + ".png")).string())));
        }
    }
};

// The macro's main creates the application object before it runs the private slots; the moc file
// is included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestAnalysisReport)
#include "test_analysis_report.moc"
