// The pre-analysis worker: one result through done, null when interrupted before the
// measurements or given bad arrays, with its progress reports in order.
#include "workers/pre_analysis_worker.hpp"

#include <QSignalSpy>
#include <QTest>

using namespace morcela;
using namespace morcela::workers;

namespace {

// Two separate triangles and a closed tetrahedron.
SewnArraysPtr sample_arrays() {
    auto a = std::make_shared<geom::SewnArrays>();
    a->points = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0, 0, 6, 0, 0, 5, 1, 0, 9, 0, 0, 10, 0, 0, 9, 1, 0};
    a->faces = {0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2, 4, 5, 6, 7, 8, 9};
    return a;
}

PreAnalysisResultPtr run_worker(PreAnalysisWorker& worker, bool interrupt, QStringList* texts = nullptr) {
    QSignalSpy done(&worker, &PreAnalysisWorker::done);
    QObject::connect(&worker, &PreAnalysisWorker::progress, &worker,
                     [texts](const QString& text, int) { if (texts) texts->append(text); });
    // Asked from the worker's thread at its first report, before the count.
    if (interrupt)
        QObject::connect(&worker, &PreAnalysisWorker::progress, &worker, [&worker] { worker.requestInterruption(); },
                         Qt::DirectConnection);
    worker.start();
    if (!done.wait(20000)) return nullptr;
    worker.wait();
    return done.size() == 1 ? done.front().front().value<PreAnalysisResultPtr>() : nullptr;
}

}  // namespace

class TestPreAnalysisWorker : public QObject {
    Q_OBJECT

private slots:
    void delivers_the_pieces() {
        const auto arrays = sample_arrays();
        PreAnalysisWorker worker("/tmp/body.stl", arrays);
        QStringList texts;
        const auto result = run_worker(worker, false, &texts);
        QVERIFY(result);
        QCOMPARE(result->n_pieces, std::int64_t(3));
        QCOMPARE(result->face_count, std::int64_t(6));
        QCOMPARE(result->open_edges[0], std::int64_t(0));
        QCOMPARE(texts, (QStringList{"Counting pieces...", "Measuring pieces...", "Measuring pieces..."}));
        QCOMPARE(arrays.use_count(), 1L);  // the worker let its reference go
    }

    void interrupted_during_the_count() {
        PreAnalysisWorker worker("/tmp/body.stl", sample_arrays());
        QVERIFY(!run_worker(worker, true));
    }

    void bad_arrays_give_null() {
        auto bad = std::make_shared<geom::SewnArrays>();
        bad->points = {0, 0, 0};
        bad->faces = {0, 0, 7};
        PreAnalysisWorker worker("/tmp/body.stl", bad);
        QVERIFY(!run_worker(worker, false));
    }
};

QTEST_MAIN(TestPreAnalysisWorker)
#include "test_pre_analysis_worker.moc"
