// The pre-analysis in the real window: a body of many pieces shows the coloured view and the
// sorting panel; the limit, the navigation, a click, the context menu and the manual choices
// change only the triage and the colours; "per body" writes one file per large body, archives
// the body and the fragments, and Ctrl+Z brings the body back.
#include "analyse/pre_analysis.hpp"
#include "controllers/body_history.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "controllers/projects.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"
#include "ui/widgets/pre_analysis_panel.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <array>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// A closed box given by its opposite corners. With inward set, the triangles are wound the other
// way round, so the normals point into the box as they do on the wall of a cavity.
struct Box {
    std::array<double, 3> lo, hi;
    bool inward = false;
};

// The model: three large boxes, an inward shell inside the first, a thin closed slab, an inward
// box outside everything, an open square sheet, and 30 small boxes as debris.
std::vector<Box> model_boxes() {
    // The order matters: the tests address pieces by their index here, and box n owns the
    // triangles 12 * n to 12 * n + 11. Inserting a box shifts every index, colour check and
    // triangle count after it.
    std::vector<Box> boxes{
        {{0, 0, 0}, {30, 30, 30}},             // 0: largest body
        {{5, 5, 5}, {15, 15, 15}, true},       // 1: shell in body 0
        {{50, 0, 0}, {70, 20, 20}},            // 2: body
        {{90, 0, 0}, {102, 12, 12}},           // 3: body
        {{0, 50, 0}, {10, 60, 0.1}},           // 4: thin
        {{30, 50, 0}, {36, 56, 6}, true},      // 5: inverted outside
    };
    for (int i = 0; i < 30; ++i) {
        // Ten boxes per row, 5 mm apart and 0.5 mm wide, so sewing finds no shared corner to join
        // them by. For i = 23 the corner is x = 15, y = -20.
        const double x = 5.0 * (i % 10), y = -10.0 - 5.0 * (i / 10);
        boxes.push_back({{x, y, 0}, {x + 0.5, y + 0.5, 0.5}});
    }
    return boxes;
}

void write_model(const fs::path& path) {
    const auto boxes = model_boxes();
    geom::IndexedMesh all;
    // The sizes have to be exact, since resize leaves the rows unset. 36 boxes and the sheet give
    // 8 * 36 + 4 = 292 vertices and 12 * 36 + 2 = 434 triangles.
    all.V.resize(Eigen::Index(8 * boxes.size() + 4), 3);
    all.F.resize(Eigen::Index(12 * boxes.size() + 2), 3);
    // Corner numbers of the two triangles on each side, wound so that the normal points out of the
    // box. The numbering is the bit pattern used in the loop below.
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const auto& box = boxes[b];
        // Bit 0 of i picks x, bit 1 picks y and bit 2 picks z. Corner 5 (binary 101) therefore
        // takes hi x, lo y and hi z.
        for (int i = 0; i < 8; ++i)
            all.V.row(Eigen::Index(8 * b + i)) << (i & 1 ? box.hi[0] : box.lo[0]), (i & 2 ? box.hi[1] : box.lo[1]),
                (i & 4 ? box.hi[2] : box.lo[2]);
        for (int f = 0; f < 12; ++f) {
            // Each box has its own eight vertices, so its faces are shifted by 8 * b. Swapping the
            // last two corners of a triangle is what flips its normal for an inward box.
            const int o = int(8 * b);
            if (box.inward)
                all.F.row(Eigen::Index(12 * b + f)) << o + faces[f][0], o + faces[f][2], o + faces[f][1];
            else
                all.F.row(Eigen::Index(12 * b + f)) << o + faces[f][0], o + faces[f][1], o + faces[f][2];
        }
    }
    // 6 + 30 boxes, then the open sheet (torn: 40 mm of border for 100 mm2).
    const Eigen::Index v = Eigen::Index(8 * boxes.size());
    all.V.row(v) << 60, 50, 0;
    all.V.row(v + 1) << 70, 50, 0;
    all.V.row(v + 2) << 70, 60, 0;
    all.V.row(v + 3) << 60, 60, 0;
    const Eigen::Index f = Eigen::Index(12 * boxes.size());
    // Both triangles share the diagonal from v to v + 2, which leaves the four outer sides as open
    // border.
    all.F.row(f) << int(v), int(v + 1), int(v + 2);
    all.F.row(f + 1) << int(v), int(v + 2), int(v + 3);
    io::write_stl(path, all);
}

// Reads the colour shown for one triangle. It needs an actor whose mapper input is polydata with
// four-component unsigned char cell scalars; cell counts in the order of the STL triangles.
std::array<unsigned char, 4> cell_colour(vtkActor* actor, vtkIdType cell) {
    auto* poly = vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput());
    auto* colours = vtkUnsignedCharArray::SafeDownCast(poly->GetCellData()->GetScalars());
    std::array<unsigned char, 4> out{};
    for (int k = 0; k < 4; ++k) out[std::size_t(k)] = static_cast<unsigned char>(colours->GetComponent(cell, k));
    return out;
}

void save_artifact(QWidget& widget, const std::string& name) {
    // The grab includes the child widgets, so call render_now first to have the current scene in
    // the picture. A failed QVERIFY marks the test as failed but returns only from this helper.
    const QImage image = widget.grab().toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
}

// Counts the session's requests for the full analysis in place of running it.
void count_full_analyses(ui::MainWindow& win, int& count) {
    // Call this before start_pre_analysis. The null receiver drops every existing connection of
    // the signal, so a request only raises the count, which is held by reference. The function
    // returns void because QVERIFY needs a plain return.
    auto* session = controllers::pre_analysis_ops(win);
    QVERIFY(session);
    QObject::disconnect(session, &controllers::PreAnalysisOps::full_analysis_requested, nullptr, nullptr);
    QObject::connect(session, &controllers::PreAnalysisOps::full_analysis_requested, session, [&count] { ++count; });
}

}  // namespace

// The first test checks the colour rule on a hand-made triage. The other two drive a real window,
// one through sorting, apply and undo, the other through the case where there is nothing to sort.
class TestPreAnalysisView : public QObject {
    Q_OBJECT

private slots:
    void piece_colours_follow_the_triage() {
        analyse::PreAnalysisResult r;
        // Five pieces, so every per-piece vector below has five entries. Piece 2 comes first in
        // bodies, which shows that the first colour goes by the order of that list and not by the
        // piece number.
        r.n_pieces = 5;
        analyse::Triage t;
        t.bodies = {2, 0};
        t.hosts = {{1, 2}};
        t.kept = {1, 1, 1, 0, 0};
        t.inverted_out = {0, 0, 0, 0, 0};
        t.thin = {0, 0, 0, 1, 0};
        t.torn = {0, 0, 0, 0, 0};
        const auto c = controllers::pre_piece_colors(r, t);
        QCOMPARE(c[2], (controllers::Rgba8{201, 242, 36, 255}));  // first body
        QCOMPARE(c[1], c[2]);                                       // shell in its host's colour
        QCOMPARE(c[3], (controllers::Rgba8{255, 140, 0, 255}));     // thin, not kept
        QCOMPARE(c[4], (controllers::Rgba8{220, 40, 40, 255}));     // debris
        QVERIFY(c[0] != c[2]);
        // Piece 0 is still listed in bodies and marked as kept, so the orange shows that a manual
        // drop wins over both.
        t.manual_drop = {0};
        QCOMPARE(controllers::pre_piece_colors(r, t)[0], (controllers::Rgba8{255, 140, 0, 255}));
    }

    // One long sequence on a single window: each step starts from the state the previous one left,
    // so the limit, the focus and the manual choices are put back before the next step relies on
    // them.
    void sort_in_the_window_then_per_body_and_undo() {
        const auto zone = test::scratch_dir("pre_analysis_view") / "Zone";
        fs::create_directories(zone);
        const auto body = zone / "part.stl";
        write_model(body);

        ui::MainWindow win;
        int full_analyses = 0;
        count_full_analyses(win, full_analyses);
        win.resize(1400, 900);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        // Triggering a checked action would switch the mode off, hence the test of its state
        // first.
        if (win.ui->actionPrepareMode && !win.ui->actionPrepareMode->isChecked()) win.ui->actionPrepareMode->trigger();
        win.set_project_dir(zone);
        QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
        // Sewing goes on after the load returns. Waiting for it keeps the pre-analysis from
        // starting on a body that is still being prepared.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);

        auto* ops = controllers::pre_analysis_ops(win);
        QVERIFY(ops);
        controllers::start_pre_analysis(win);
        QTRY_VERIFY_WITH_TIMEOUT(ops->active(), 20000);
        QVERIFY(!ops->progress);
        QCOMPARE(full_analyses, 0);
        QCOMPARE(ops->result->n_pieces, std::int64_t(37));
        // This reference serves only the checks right below. Later steps read ops->triage again,
        // because the limit and the manual choices change the classification.
        const auto& t = *ops->triage;
        // The diagonals are 52.0, 34.6 and 20.8 mm. The shell belongs to its host and is not
        // listed as a body of its own.
        QCOMPARE(t.bodies, (std::vector<std::int64_t>{0, 2, 3}));
        QCOMPARE(t.hosts.at(1), std::int64_t(0));
        QCOMPARE(t.n_thin(), std::int64_t(1));
        QCOMPARE(t.n_inverted_out(), std::int64_t(1));
        QCOMPARE(t.n_torn(), std::int64_t(1));
        // 37 pieces less 3 bodies and 1 shell. The thin, inverted and torn pieces are counted here
        // as well as the 30 small boxes.
        QCOMPARE(t.n_debris, std::int64_t(33));

        // The coloured view stands in for the body, and the panel sits in the Options pane.
        QVERIFY(ops->actor && ops->actor->GetVisibility());
        QVERIFY(win.mesh && !win.mesh->GetVisibility());
        QCOMPARE(cell_colour(ops->actor, 0), (controllers::Rgba8{201, 242, 36, 255}));
        QCOMPARE(cell_colour(ops->actor, 12), cell_colour(ops->actor, 0));                  // shell
        // Triangle 48 is the first of box 4, and triangle 72 below is the first of the small
        // boxes.
        QCOMPARE(cell_colour(ops->actor, 4 * 12), (controllers::Rgba8{255, 140, 0, 255}));  // thin
        QCOMPARE(cell_colour(ops->actor, 6 * 12), (controllers::Rgba8{220, 40, 40, 255}));  // debris
        auto* frame = win.findChild<QFrame*>(QStringLiteral("preAnalysisFrame"));
        QVERIFY(frame);
        QTRY_VERIFY(frame->isVisible());
        QVERIFY(frame->findChild<QRadioButton*>(QStringLiteral("preAnalysisPerBody"))->isChecked());
        auto* finding = frame->findChild<QLabel*>(QStringLiteral("preAnalysisFinding"));
        QVERIFY(finding->text().contains(QStringLiteral("<b>37</b> separate pieces. It cannot be processed as is")));
        auto* nav = frame->findChild<QLabel*>(QStringLiteral("preAnalysisNav"));
        // 52.0 mm is the box diagonal, 30 * sqrt(3) = 51.96. The 12 triangles are those of the
        // body alone, without the 12 of its shell.
        QVERIFY2(nav->text().startsWith(QStringLiteral("Large body 1/3: 12 triangles, 52.0 mm")), qPrintable(nav->text()));
        win.plt->render_now();
        save_artifact(win, "pre_analysis_view.png");

        // The slider: its ends, then back; the limit does not touch the pieces.
        auto* slider = frame->findChild<QSlider*>(QStringLiteral("preAnalysisLimitSlider"));
        auto* limit = frame->findChild<QLabel*>(QStringLiteral("preAnalysisLimit"));
        QCOMPARE(slider->value(), 50);
        slider->setValue(slider->maximum());
        QCOMPARE(ops->limit_pct, 50.0);
        QVERIFY2(limit->text().startsWith(QStringLiteral("50.0 % of the largest piece = 25.98 mm")), qPrintable(limit->text()));
        // Half of 51.96 is 25.98 mm: the 34.64 mm diagonal of box 2 passes, the 20.78 mm of box 3
        // does not.
        QCOMPARE(ops->triage->bodies, (std::vector<std::int64_t>{0, 2}));
        slider->setValue(slider->minimum());
        QVERIFY(limit->text().startsWith(QStringLiteral("0.1 % ")));
        // Back to the starting value, since the navigation and the apply below count on three
        // bodies.
        slider->setValue(50);
        QCOMPARE(ops->triage->n_bodies(), std::int64_t(3));

        // Next focuses the second body in white, with its frame; Esc shows all again.
        frame->findChild<QPushButton*>(QStringLiteral("preAnalysisNext"))->click();
        // The focus holds the piece number, not the place in the list of bodies: the second body
        // is piece 2.
        QCOMPARE(ops->focus, std::optional<std::int64_t>(2));
        QCOMPARE(cell_colour(ops->actor, 2 * 12), (controllers::Rgba8{255, 255, 255, 255}));
        QCOMPARE(cell_colour(ops->actor, 0), (controllers::Rgba8{201, 242, 36, 255}));
        QVERIFY(nav->text().startsWith(QStringLiteral("Large body 2/3")));
        win.plt->render_now();
        save_artifact(win, "pre_analysis_focus.png");
        QTest::keyClick(win.vtk_widget, Qt::Key_Escape);
        QVERIFY(!ops->focus);
        // Two triangles of the same piece must agree, and the next check rules out that both
        // stayed white.
        QCOMPARE(cell_colour(ops->actor, 2 * 12), cell_colour(ops->actor, 2 * 12 + 1));
        QVERIFY(cell_colour(ops->actor, 2 * 12) != (controllers::Rgba8{255, 255, 255, 255}));

        // A left click on the largest body focuses it with its shell; a drag is no click.
        vtkRenderer* renderer = win.plt->renderer();
        // The focus may have moved the camera. Resetting and rendering first makes the projection
        // below match what is on screen.
        win.plt->reset_camera();
        win.plt->render_now();
        renderer->SetWorldPoint(15, 15, 15, 1);  // centre of the largest body
        renderer->WorldToDisplay();
        double display[3];
        renderer->GetDisplayPoint(display);
        // VTK counts device pixels from the bottom left, Qt logical pixels from the top left. With
        // ratio 2, height 600 and display (800, 500), the point is (400, 600 - 250) = (400, 350).
        const double ratio = win.vtk_widget->devicePixelRatioF();
        const QPoint at(int(display[0] / ratio), int(win.vtk_widget->height() - display[1] / ratio));
        QTest::mousePress(win.vtk_widget, Qt::LeftButton, Qt::NoModifier, at);
        // Seven pixels of travel count as a drag, while the six of the second try still count as a
        // click, so the pair pins the tolerance from both sides.
        QTest::mouseRelease(win.vtk_widget, Qt::LeftButton, Qt::NoModifier, at + QPoint(7, 0));
        // Gives a delayed focus time to show up; without the wait the check that nothing was
        // focused could pass too early.
        QTest::qWait(50);
        QVERIFY(!ops->focus);
        QTest::mousePress(win.vtk_widget, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(win.vtk_widget, Qt::LeftButton, Qt::NoModifier, at + QPoint(6, 0));
        QTRY_COMPARE(ops->focus, std::optional<std::int64_t>(0));
        QCOMPARE(cell_colour(ops->actor, 12), (controllers::Rgba8{255, 255, 255, 255}));  // its shell too

        // The context menu over that body: title, drop entry, separator before the view's own.
        win.plt->reset_camera();
        // The menu speaks of the piece under the pointer. The point was computed under a reset
        // camera, which is why the camera is reset again before it is reused.
        QTest::mouseMove(win.vtk_widget, at);
        QMenu menu;
        // Stands for the view's own entry. It must end up last, after the title, the drop entry
        // and the separator, which makes four.
        menu.addAction(QStringLiteral("Copy Scene"));
        ops->fill_context_menu(&menu);
        const auto entries = menu.actions();
        QCOMPARE(entries.size(), 4);
        QCOMPARE(entries[0]->text(), QStringLiteral("Large body: 12 triangles, 52.0 mm"));
        QVERIFY(!entries[0]->isEnabled());
        QCOMPARE(entries[1]->text(), QStringLiteral("Drop this piece"));
        QVERIFY(entries[2]->isSeparator());
        entries[1]->trigger();
        QCOMPARE(ops->manual_drop, (std::set<std::int64_t>{0}));
        QCOMPARE(ops->triage->bodies, (std::vector<std::int64_t>{2, 3}));
        // The shell is not in manual_drop itself; it loses its place because its host was dropped.
        QVERIFY(!ops->triage->kept[1]);  // its shell leaves with it
        ops->fill_context_menu(&menu);
        // Filling the same menu again replaces the entries of the first call: title, keep, undo,
        // separator and Copy Scene make five, where leftovers would give eight. The actions are
        // therefore read afresh and not taken from entries.
        QCOMPARE(menu.actions().size(), 5);
        QCOMPARE(menu.actions()[1]->text(), QStringLiteral("Keep this piece"));
        QCOMPARE(menu.actions()[2]->text(), QStringLiteral("Undo this choice"));
        menu.actions()[2]->trigger();
        QVERIFY(ops->manual_drop.empty());
        // Undoing the choice brings all three bodies back, which the three files of the apply
        // depend on.
        QCOMPARE(ops->triage->n_bodies(), std::int64_t(3));
        QVERIFY(frame->findChild<QLabel*>(QStringLiteral("preAnalysisCounts"))->text().contains(QStringLiteral("Large bodies: <b>3</b>")));

        // Apply "per body": three files, the body and the fragments archived, the question answered Yes.
        QString question;
        // Set up before the click, so that the question already has someone to answer it when it
        // opens.
        auto answer = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        frame->findChild<QPushButton*>(QStringLiteral("preAnalysisApply"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(*answer, 20000);
        QCOMPARE(question, QStringLiteral("Analyze the result now?"));
        // The Yes reached the counting slot exactly once; no full analysis runs in this test.
        QCOMPARE(full_analyses, 1);
        QVERIFY(!ops->active());
        QVERIFY(!win.plt->actor(controllers::PRE_ACTOR_NAME));
        QTRY_VERIFY(!win.findChild<QFrame*>(QStringLiteral("preAnalysisFrame")));
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(zone / "part_001.stl"));
        QCOMPARE(io::read_stl(zone / "part_001.stl").F.rows(), Eigen::Index(24));  // body with its shell
        QCOMPARE(io::read_stl(zone / "part_002.stl").F.rows(), Eigen::Index(12));
        QCOMPARE(io::read_stl(zone / "part_003.stl").F.rows(), Eigen::Index(12));
        QVERIFY(!fs::exists(zone / "part_004.stl"));
        QVERIFY(!fs::exists(body));
        QCOMPARE(io::read_stl(zone / "_backup" / "part_original.stl").F.rows(), Eigen::Index(36 * 12 + 2));
        // The 30 small boxes, the thin slab and the inverted box make 32 * 12, and the sheet adds
        // 2: 386. With the 24 + 12 + 12 of the new files that is 434, so no triangle is lost.
        QCOMPARE(io::read_stl(zone / "_backup" / "part_removed.stl").F.rows(), Eigen::Index(32 * 12 + 2));
        QVERIFY(win.mesh && win.mesh->GetVisibility());
        // The loaded first file has to settle before the undo replaces it.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
        win.plt->render_now();
        save_artifact(win, "pre_analysis_after_apply.png");

        QVERIFY(controllers::undo(win));
        // The undo is polled rather than checked at once, as the body may return to its place
        // after the call has ended.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(body), 30000);
        for (const auto* name : {"part_001.stl", "part_002.stl", "part_003.stl"}) QVERIFY2(!fs::exists(zone / name), name);
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(body));
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
    }

    // One large body, nothing to sort: no panel, straight to the full analysis.
    void single_body_goes_straight_to_the_analysis() {
        const auto zone = test::scratch_dir("pre_analysis_single") / "Zone";
        fs::create_directories(zone);
        const auto body = zone / "cube.stl";
        geom::IndexedMesh cube;
        cube.V.resize(8, 3);
        for (int i = 0; i < 8; ++i) cube.V.row(i) << (i & 1 ? 10 : 0), (i & 2 ? 10 : 0), (i & 4 ? 10 : 0);
        cube.F.resize(12, 3);
        // The same outward winding as in write_model, with the rows written one after another.
        cube.F << 0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5;
        io::write_stl(body, cube);
        ui::MainWindow win;
        int full_analyses = 0;
        count_full_analyses(win, full_analyses);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
        controllers::start_pre_analysis(win);
        // The request itself is the signal that the worker has finished, because no panel appears
        // to wait for.
        QTRY_COMPARE_WITH_TIMEOUT(full_analyses, 1, 20000);
        auto* ops = controllers::pre_analysis_ops(win);
        // Nothing of the session may stay behind: no active view, no progress and no arrays held.
        QVERIFY(!ops->active() && !ops->progress && !ops->arrays);
        QVERIFY(!win.findChild<QFrame*>(QStringLiteral("preAnalysisFrame")));
    }
};

// The class with Q_OBJECT is declared in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(TestPreAnalysisView)
#include "test_pre_analysis_view.moc"
