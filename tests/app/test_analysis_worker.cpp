// The analysis worker thread: one `finished` per run on success, failure and interruption,
// progress texts in order, and the result handed over on the receiving thread.
#include "workers/analysis_worker.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QCoreApplication>
#include <QTest>

#include <vector>

using namespace morcela;
using workers::AnalysisResultPtr;
using workers::AnalysisWorker;

namespace {

// Flattens the box into plain arrays: three floats per vertex and three vertex indices per face.
// Corner k of face f therefore stands at faces[3 * f + k], which the failure test relies on when
// it spoils one entry.
geom::SewnArrays cube_arrays() {
    const auto cube = test::box_mesh(0, 10);
    geom::SewnArrays a;
    for (Eigen::Index i = 0; i < cube.V.rows(); ++i)
        for (int d = 0; d < 3; ++d) a.points.push_back(float(cube.V(i, d)));
    for (Eigen::Index f = 0; f < cube.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) a.faces.push_back(cube.F(f, k));
    return a;
}

// What the receiver saw of one run, through queued connections as the launcher makes them.
struct Seen {
    std::vector<AnalysisResultPtr> results;
    std::vector<std::pair<QString, int>> progress;
    // Starts true and is and-ed with each delivery, so one result on another thread leaves it
    // false for good. It also stays true when no result came, so read it together with the size of
    // results.
    bool on_gui_thread = true;
};

// A failed QVERIFY or QTRY check in here returns from this helper alone, not from the test, so
// callers compare the result count again before they call front().
void run_to_end(AnalysisWorker& worker, Seen& seen, bool interrupt_first = false) {
    QObject receiver;
    // QThread has a finished() signal of its own, so qOverload picks the one that carries the
    // result. The receiver is created on the calling thread, and a queued call runs there once
    // events are processed.
    QObject::connect(&worker, qOverload<AnalysisResultPtr>(&AnalysisWorker::finished), &receiver,
                     [&](AnalysisResultPtr r) {
                         seen.on_gui_thread &= QThread::currentThread() == QCoreApplication::instance()->thread();
                         seen.results.push_back(std::move(r));
                     },
                     Qt::QueuedConnection);
    QObject::connect(&worker, &AnalysisWorker::progress, &receiver,
                     [&](const QString& text, int percent) { seen.progress.emplace_back(text, percent); },
                     Qt::QueuedConnection);
    // Asked as the run starts (a request made before start() is cleared by QThread::start).
    if (interrupt_first)
        QObject::connect(&worker, &AnalysisWorker::progress, &receiver,
                         [&worker](const QString&, int percent) {
                             // The direct connection runs this inside the worker's own emit, so
                             // the request stands before the run continues past its 0 percent
                             // report. A queued call would come too late: wait() below processes
                             // no events until the run has ended.
                             if (percent == 0) worker.requestInterruption();
                         },
                         Qt::DirectConnection);
    worker.start();
    QVERIFY(worker.wait(60000));
    // Let every queued signal arrive, then a little more: nothing follows the one result.
    QTRY_COMPARE_WITH_TIMEOUT(seen.results.size(), std::size_t(1), 30000);
    // The wait above ends at the first result, so a second one still on its way would go
    // unnoticed. These 50 ms let it in, and the caller's size check then fails.
    QTest::qWait(50);
    QCoreApplication::processEvents();
}

}  // namespace

class TestAnalysisWorker : public QObject {
    Q_OBJECT

private slots:
    void finished_once_on_success() {
        AnalysisWorker worker("cube.stl", nullptr, cube_arrays(), true);
        Seen seen;
        run_to_end(worker, seen);
        QCOMPARE(seen.results.size(), std::size_t(1));
        QVERIFY(seen.on_gui_thread);
        const auto& r = seen.results.front();
        QVERIFY(r);
        QVERIFY(!r->error);
        QVERIFY(!r->canceled);
        QCOMPARE(r->component_count, 1);
        QCOMPARE(r->file_name, std::string("cube.stl"));
        QVERIFY(!seen.progress.empty());
        QCOMPARE(seen.progress.front().first, QString("Loading mesh..."));
        QCOMPARE(seen.progress.front().second, 0);
        QCOMPARE(seen.progress.back().first, QString("Finishing..."));
        QCOMPARE(seen.progress.back().second, 100);
        bool faults_text = false;
        // The text may stand anywhere between the first and last report, so the matches are or-ed
        // over the whole list.
        for (const auto& [text, percent] : seen.progress) faults_text |= text == "Checking self-intersections... (0 faults)";
        QVERIFY(faults_text);
    }

    void finished_once_on_failure() {
        const auto dir = test::scratch_dir("analysis_worker_failure");
        // Nothing writes missing.stl, so the run fails on its input. The failure still arrives as
        // a result, with error set and canceled false.
        AnalysisWorker worker(dir / "missing.stl");
        Seen seen;
        run_to_end(worker, seen);
        QCOMPARE(seen.results.size(), std::size_t(1));
        QVERIFY(seen.results.front()->error);
        QVERIFY(!seen.results.front()->canceled);
        // A failure in a later stage: faces naming a missing point.
        auto arrays = cube_arrays();
        // Entry 7 is 2 * 3 + 1, the second corner of the third face. It has to be changed before
        // the arrays are moved into the worker.
        arrays.faces[7] = -3;
        AnalysisWorker bad("bad.stl", nullptr, std::move(arrays), true);
        Seen seen_bad;
        run_to_end(bad, seen_bad);
        QCOMPARE(seen_bad.results.size(), std::size_t(1));
        QVERIFY(seen_bad.results.front()->error);
    }

    void finished_once_on_interruption() {
        AnalysisWorker worker("cube.stl", nullptr, cube_arrays(), true);
        Seen seen;
        run_to_end(worker, seen, true);
        QCOMPARE(seen.results.size(), std::size_t(1));
        QVERIFY(seen.results.front()->canceled);
        QVERIFY(!seen.results.front()->error);
        // A canceled run may have reported some stages, but not the last one.
        for (const auto& [text, percent] : seen.progress) QVERIFY(text != "Finishing...");
    }

    void built_labels_carry_their_numbers() {
        using analyse::Stage;
        // The third and fourth values make the "2/5"; the second one, 10 here, does not show in
        // the text.
        QCOMPARE(AnalysisWorker::translate_label({Stage::shells_body, 10, 2, 5}),
                 QString("Attaching inner shells... body 2/5"));
        QCOMPARE(AnalysisWorker::translate_label({Stage::collisions_done, 96, 3, 6}), QString("Checking collisions 3/6"));
        // The two zeros only fill the places of the counter, so that 12 lands in the fifth value,
        // the fault count.
        QCOMPARE(AnalysisWorker::translate_label({Stage::si_faults, 20, 0, 0, 12}),
                 QString("Checking self-intersections... (12 faults)"));
    }
};

// The guiless main still creates a QCoreApplication, which the thread comparison and the queued
// delivery need.
QTEST_GUILESS_MAIN(TestAnalysisWorker)
#include "test_analysis_worker.moc"
