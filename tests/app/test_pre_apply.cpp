// The pre-analysis apply at the window: "per body" writes one file per large body beside the
// body, archives the body and the fragments, leaves caches that match the new files, loads the
// first file, and Ctrl+Z brings the body back.
#include "analyse/pre_analysis.hpp"
#include "controllers/body_history.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/pre_apply.hpp"
#include "controllers/projects.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QTest>


namespace fs = std::filesystem;
using namespace morcela;

namespace {

// Three boxes of different sizes and two small fragments, in one STL.
void write_many_pieces(const fs::path& path) {
    geom::IndexedMesh all;
    // Start and end along x, giving lengths of 20, 1, 30, 10 and 0.5. The fragments stand second
    // and last, so the large bodies are not one run in the file.
    const std::vector<std::pair<double, double>> boxes{{0, 20}, {100, 101}, {40, 70}, {80, 90}, {110, 110.5}};
    all.V.resize(Eigen::Index(8 * boxes.size()), 3);
    all.F.resize(Eigen::Index(12 * boxes.size()), 3);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto box = test::box_mesh(0, boxes[i].second - boxes[i].first);
        // Each box is built at the origin and then moved along x. Its faces are shifted by the 8
        // vertices of every box before it, so box 2 uses vertices 16 to 23.
        all.V.middleRows(Eigen::Index(8 * i), 8) = box.V.rowwise() + Eigen::RowVector3d(boxes[i].first, 0, 0);
        all.F.middleRows(Eigen::Index(12 * i), 12) = box.F.array() + int(8 * i);
    }
    io::write_stl(path, all);
}

}  // namespace

// Calls pre_apply directly, with a triage computed in the test, so that the files and the history
// are checked without the sorting panel.
class TestPreApply : public QObject {
    Q_OBJECT

private slots:
    void per_body_writes_archives_loads_and_undoes() {
        const auto zone = test::scratch_dir("pre_apply_window") / "Zone";
        fs::create_directories(zone);
        const auto body = zone / "part.stl";
        write_many_pieces(body);
        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
        // Available once sewing has ended, hence the wait above. The same arrays feed both the
        // analysis and the apply, so the piece numbers in the triage match the triangles being
        // written.
        const auto arrays = controllers::sewn_arrays_for(win, body);
        QVERIFY(arrays);
        const auto result = analyse::run_pre_analysis(body.string(), arrays->points, arrays->faces);
        QVERIFY(result);
        QCOMPARE(result->n_pieces, std::int64_t(5));
        // With this limit the boxes of length 20, 30 and 10 are large bodies, and those of 1 and
        // 0.5 are fragments.
        const auto triage = analyse::classify(*result, 10);
        QCOMPARE(triage.n_bodies(), std::int64_t(3));

        int asked = 0, torn_down = 0;
        controllers::PreApplyHooks hooks;
        // The hooks only count their calls: the apply must ask for the teardown and for the full
        // analysis once each.
        hooks.teardown = [&] { ++torn_down; };
        hooks.ask_full_analysis = [&] { ++asked; };
        QVERIFY(controllers::pre_apply(*win.window_services, "per_body", *result, triage, *arrays, hooks));
        QCOMPARE(torn_down, 1);
        QCOMPARE(asked, 1);
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(zone / "part_001.stl"));
        QVERIFY(fs::exists(zone / "part_002.stl"));
        QVERIFY(fs::exists(zone / "part_003.stl"));
        QVERIFY(!fs::exists(body));
        QVERIFY(fs::exists(zone / "_backup" / "part_original.stl"));
        // Two fragments of 12 triangles each.
        QCOMPARE(io::read_stl(zone / "_backup" / "part_removed.stl").F.rows(), Eigen::Index(24));
        // The loading found the cache written for the first file: nothing left to sew.
        QVERIFY(controllers::cache_path(win, zone / "part_001.stl"));
        // The path is an optional, so the check above has to come before it is dereferenced.
        QVERIFY(fs::exists(*controllers::cache_path(win, zone / "part_001.stl")));

        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
        QVERIFY(controllers::undo(win));
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(body), 30000);
        // The undo must also take away the files that the apply wrote, not just restore the body.
        for (const auto* name : {"part_001.stl", "part_002.stl", "part_003.stl"}) QVERIFY2(!fs::exists(zone / name), name);
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(body));
        // Lets the sewing of the restored body end before the window is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
    }
};

// Needs the moc include below, as the test class lives in this .cpp.
QTEST_MAIN(TestPreApply)
#include "test_pre_apply.moc"
