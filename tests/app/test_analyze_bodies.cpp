// The Analyze body actions and the Try-to-fix session at the window: the multi-body choice
// writes the bodies, hides the source and loads the largest; Save modifications of an
// uncoloured PLY leaves the new STL as the only body; both end the body history.
#include "analyse/analysis_pipeline.hpp"
#include "controllers/analyze_bodies.hpp"
#include "controllers/body_history.hpp"
#include "controllers/fix_session.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "io/mesh_conversion.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "services/window_services.hpp"
#include "ui/main_window.hpp"

#include "grid_box.hpp"
#include "test_paths.hpp"

#include <QTest>

#include <fstream>
#include <numeric>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// Reads the file from disk on each call, so the result describes what the file holds at that
// moment and not what a window has loaded.
analyse::AnalysisResult analyse_file(const fs::path& path) {
    analyse::AnalysisInput input;
    input.path = path;
    return analyse::run_analysis(std::move(input), {}, {});
}

// Three closed bodies of 108, 12 and 48 faces, red, green and blue, with a sidecar.
void write_three_bodies(const fs::path& path) {
    // The face count is 12 * n * n for n cells along an edge: 108, 12 and 48. The smallest body
    // stands in the middle, so taking the first two in file order would not give the two largest.
    // The offsets 20 and 40 keep the boxes apart.
    const std::vector<std::pair<geom::IndexedMesh, geom::Rgb>> parts{
        {test::grid_box(3, 0, 10), {255, 0, 0}}, {test::grid_box(1, 0, 4, {20, 0, 0}), {0, 255, 0}},
        {test::grid_box(2, 0, 6, {40, 0, 0}), {0, 0, 255}}};
    geom::IndexedMesh all;
    std::vector<geom::Rgb> rgb;
    Eigen::Index nv = 0, nf = 0;
    // A first pass sums the sizes because an Eigen resize does not keep the contents. The two
    // counters are then set back to zero and serve as write positions.
    for (const auto& part : parts) nv += part.first.V.rows(), nf += part.first.F.rows();
    all.V.resize(nv, 3);
    all.F.resize(nf, 3);
    nv = nf = 0;
    for (const auto& [mesh, colour] : parts) {
        all.V.middleRows(nv, mesh.V.rows()) = mesh.V;
        // Each part numbers its vertices from 0, so its faces are shifted by the vertices already
        // written. This must come before nv grows: index 0 of the second body becomes the first
        // row after the first body.
        all.F.middleRows(nf, mesh.F.rows()) = mesh.F.array() + int(nv);
        rgb.insert(rgb.end(), std::size_t(mesh.V.rows()), colour);
        nv += mesh.V.rows();
        nf += mesh.F.rows();
    }
    io::write_trimesh_ply_colored(all, rgb, path);
    // 168 is 108 + 12 + 48 and must follow any change to the parts. Face i names source face i, an
    // identity mapping.
    std::vector<std::int32_t> src(168);
    std::iota(src.begin(), src.end(), 0);
    io::write_sidecar(path, src);
}

// An ASCII PLY without colours.
void write_plain_ply(const fs::path& path, const geom::IndexedMesh& mesh) {
    std::ofstream out(path);
    out << "ply\nformat ascii 1.0\nelement vertex " << mesh.V.rows()
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << mesh.F.rows()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) out << mesh.V(i, 0) << ' ' << mesh.V(i, 1) << ' ' << mesh.V(i, 2) << '\n';
    // The leading 3 is the length of the index list, which the header declares as a uchar before
    // the int indices.
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) out << "3 " << mesh.F(f, 0) << ' ' << mesh.F(f, 1) << ' ' << mesh.F(f, 2) << '\n';
}

// The hooks capture this object by pointer, so it must outlive them and stay in place. Counts and
// messages add up over every hooks() call on the same recorder.
struct Recorder {
    int teardowns = 0, analyses = 0;
    QStringList messages;
    controllers::AnalyzeHooks hooks() {
        controllers::AnalyzeHooks h;
        h.teardown = [this] { ++teardowns; };
        h.start_analysis = [this] { ++analyses; };
        // Answers yes to every question so that no action stops there, and keeps the text: an
        // empty message list thus also shows that nothing was asked.
        h.prompts.confirm = [this](const QString&, const QString& text) {
            messages << text;
            return true;
        };
        const auto note = [this](const QString&, const QString& text) { messages << text; };
        h.prompts.critical = note;
        h.prompts.warning = note;
        h.prompts.information = note;
        return h;
    }
};

}  // namespace

class TestAnalyzeBodies : public QObject {
    Q_OBJECT

private slots:
    void largest_two_writes_hides_and_loads() {
        const auto zone = test::scratch_dir("analyze_bodies_window") / "Zone";
        fs::create_directories(zone);
        const auto model = zone / "model.ply";
        write_three_bodies(model);
        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        // The window must hold the analysed file as its current body before the action is applied
        // to it.
        QVERIFY(controllers::load_stl_from_path(win, model, false, false, false));
        const auto result = analyse_file(model);
        QCOMPARE(result.component_count, std::int64_t(3));

        Recorder rec;
        const auto report = controllers::apply_multibody_action(*win.window_services, result, analyse::MultiBodyAction::largest_n, 2, rec.hooks());
        QVERIFY2(report.done, qPrintable(rec.messages.join("; ")));
        QCOMPARE(report.written.size(), std::size_t(2));
        // The bodies are written largest first, so model_001 is the one with 108 faces, and it is
        // the one loaded below.
        QCOMPARE(report.written[0], zone / "model_001.ply");
        QVERIFY(fs::exists(zone / "model_001.paint.npz"));
        QVERIFY(fs::exists(zone / "model_002.paint.npz"));
        // The source is hidden by an underscore before its name, and its paint sidecar is renamed
        // with it.
        QCOMPARE(report.hidden, std::optional<fs::path>(zone / "_model.ply"));
        QVERIFY(fs::exists(zone / "_model.paint.npz"));
        QVERIFY(!fs::exists(model));
        QVERIFY(report.loaded);
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(zone / "model_001.ply"));
        QCOMPARE(rec.teardowns, 1);
        QCOMPARE(rec.analyses, 1);
        QVERIFY(!controllers::can_undo(win));
        // Must stay before the second Apply, whose single message is counted from an empty list.
        QVERIFY(rec.messages.isEmpty());

        // The analysis is now stale for the loaded body: a second Apply reports the changed file.
        const auto again = controllers::apply_multibody_action(*win.window_services, result, analyse::MultiBodyAction::largest, 1, rec.hooks());
        QVERIFY(!again.done);
        QCOMPARE(rec.messages.size(), 1);
        // The old result still describes the 168 faces of all three bodies, while the window now
        // holds model_001 with 108.
        QVERIFY(rec.messages.front().contains("108 faces but 168 were analysed"));
    }

    void save_of_an_uncoloured_ply_leaves_one_body() {
        const auto zone = test::scratch_dir("fix_session_window") / "Zone";
        fs::create_directories(zone);
        const auto model = zone / "model.ply";
        auto box = test::grid_box(4, 0, 8);
        const int f = test::grid_box_top_face(4, 2, 1, 0);
        // Swapping two corners reverses the winding of one top face, so its normal points inward
        // against its neighbours. That gives the single foldover group the messages below count.
        std::swap(box.F(f, 1), box.F(f, 2));
        write_plain_ply(model, box);
        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        QVERIFY(controllers::load_stl_from_path(win, model, false, false, false));
        const auto result = analyse_file(model);
        QVERIFY(result.foldover_count > 0);

        Recorder rec;
        controllers::FixSession session;
        int shown = 0;
        // Compared with null and not followed: the session passes null once no fix state is left
        // to show.
        const analyse::FixState* last = nullptr;
        session.on_state_changed = [&](const analyse::FixState* s) {
            ++shown;
            last = s;
        };
        QCOMPARE(session.try_fix(*win.window_services, result, "foldovers", rec.hooks()).status, analyse::TryOutcome::Status::fixed);
        // A second try on the same result also reports fixed and adds a step of its own, so two
        // undos are needed to get back to the start.
        QCOMPARE(session.try_fix(*win.window_services, result, "foldovers", rec.hooks()).status, analyse::TryOutcome::Status::fixed);
        QCOMPARE(shown, 2);
        QVERIFY(rec.messages.last().startsWith("Fixed 1 foldover group(s)"));
        const auto repaired = session.view();
        QVERIFY(repaired);
        QVERIFY(session.undo());
        // One undo returns to the state after the first try. Equal faces show that the second try
        // left the repaired mesh as it was.
        QVERIFY(session.view()->faces == repaired->faces);
        QVERIFY(session.undo());
        QVERIFY(!session.view());
        QVERIFY(last == nullptr);
        QVERIFY(!session.can_save());
        // Brings back the first try alone; the second stays on the redo side, which the can_redo
        // check below depends on.
        QVERIFY(session.redo());
        QVERIFY(session.can_save());
        // No pinched point here: the try says so and changes nothing.
        QCOMPARE(session.try_fix(*win.window_services, result, "pinched", rec.hooks()).status, analyse::TryOutcome::Status::none_to_fix);
        QCOMPARE(rec.messages.last(), QString("No pinched point to fix."));
        // A try that finds nothing to fix must not drop the step waiting to be redone.
        QVERIFY(session.can_redo());

        const auto saved = session.save(*win.window_services, rec.hooks());
        // Stops the test on failure, before written is dereferenced on the next line.
        QVERIFY2(saved.saved && saved.loaded, saved.error.c_str());
        QCOMPARE(saved.written->output, zone / "model.stl");
        QVERIFY(fs::exists(zone / "_backup_model" / "model_original.ply"));
        // The uncoloured PLY does not stay beside the STL that replaces it.
        QVERIFY(!fs::exists(model));
        QCOMPARE(win.current_stl_path(), std::optional<fs::path>(zone / "model.stl"));
        // The tries, undos and redo called neither hook; the save called each once.
        QCOMPARE(rec.teardowns, 1);
        QCOMPARE(rec.analyses, 1);
        // Saving empties the session's own steps. The window's body history is separate and gains
        // an entry, checked further down.
        QVERIFY(!session.can_undo());
        // Analyses the written STL again, so the repair is proved on disk and not only in the
        // session's memory.
        const auto fixed = analyse_file(zone / "model.stl");
        QCOMPARE(fixed.open_edge_count, std::int64_t(0));
        QCOMPARE(fixed.foldover_count, std::int64_t(0));
        // The exchange of the PLY for the STL is what Ctrl+Z would undo.
        QVERIFY(controllers::can_undo(win));
        QCOMPARE(controllers::can_undo(win)->before_name, std::string("model.ply"));
        // Loading the STL can leave a sewing running in the background; wait for it before the
        // window is destroyed at the end of the test.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
    }
};

QTEST_MAIN(TestAnalyzeBodies)
#include "test_analyze_bodies.moc"
