// Pieces read ahead for the Explode view: handed out once, under the folder they were moved
// to, and only while the file is the one that was read; PLY pieces are left to the view.
#include "workers/piece_read_ahead.hpp"

#include "ui/widgets/explode_view.hpp"

#include "body_fixtures.hpp"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <string>

using namespace morcela;
namespace fs = std::filesystem;

// The first test runs once per row on a single file; the second follows three files through a
// folder rename.
class TestPieceReadAhead : public QObject {
    Q_OBJECT

private slots:
    void hands_out_the_file_as_read_data();
    void hands_out_the_file_as_read();
    void moves_with_its_folder_and_clears();
};

void TestPieceReadAhead::hands_out_the_file_as_read_data() {
    QTest::addColumn<QString>("name");
    // "garbage" is written before the file is read, while "rewrite" and "remove" happen between
    // the read and the take.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("handed");
    QTest::newRow("stl unchanged") << "Cube_1_1.stl" << "" << true;
    QTest::newRow("stl rewritten larger") << "Cube_1_1.stl" << "rewrite" << false;
    QTest::newRow("stl removed") << "Cube_1_1.stl" << "remove" << false;
    QTest::newRow("stl unreadable") << "Cube_1_1.stl" << "garbage" << false;
    QTest::newRow("ply left to the view") << "Cube_1_1.ply" << "" << false;
}

void TestPieceReadAhead::hands_out_the_file_as_read() {
    QFETCH(QString, name);
    QFETCH(QString, change);
    QFETCH(bool, handed);
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / name.toStdString();
    // The extension chooses the fixture. For "garbage" the file is thirty letters x, which is no
    // STL mesh.
    if (file.extension() == ".ply") test::write_triangle_ply(file, true);
    else if (change == "garbage") std::ofstream(file) << std::string(30, 'x');
    else test::write_box_stl(file, 0.0, 10.0);

    workers::PieceReadAhead ahead;
    ahead.read({file});
    if (change == "rewrite") {
        // The new box has other corners, and the added tail makes the file longer, so the change
        // shows in its size as well as in its time.
        test::write_box_stl(file, -1.0, 12.0);
        std::ofstream(file, std::ios::app) << "tail";
    } else if (change == "remove") {
        fs::remove(file);
    }
    const vtkSmartPointer<vtkPolyData> mesh = ahead.take(file);
    QCOMPARE(bool(mesh), handed);
    QCOMPARE(ahead.taken(), std::size_t(handed ? 1 : 0));
    // A refused piece is dropped too: the store is empty after the take whether or not a mesh came
    // out.
    QCOMPARE(ahead.size(), std::size_t(0));
    QVERIFY(!ahead.take(file));  // once
    if (handed) {
        // The same mesh as the view's own read of the file.
        const auto read = ui::widgets::_load_piece_mesh(file);
        QVERIFY(read);
        QCOMPARE(mesh->GetNumberOfPoints(), read->GetNumberOfPoints());
        QCOMPARE(mesh->GetNumberOfCells(), read->GetNumberOfCells());
        // STL repeats the corners for each triangle, so a box with just 8 points shows that equal
        // corners were merged.
        QCOMPARE(mesh->GetNumberOfPoints(), vtkIdType(8));
    }
}

void TestPieceReadAhead::moves_with_its_folder_and_clears() {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    const fs::path staging = root / "split.staging", results = root / "split", other = root / "other";
    fs::create_directories(staging / "_to_check");
    fs::create_directories(other);
    const std::vector<fs::path> files{staging / "Cube_1_1.stl", staging / "_to_check" / "Cube_2_1.stl",
                                      other / "Cube_3_1.stl"};
    for (const auto& file : files) test::write_box_stl(file, 0.0, 10.0);

    workers::PieceReadAhead ahead;
    ahead.read(files);
    // The three pieces are counted as soon as read returns, before the wait.
    QCOMPARE(ahead.size(), std::size_t(3));
    // The reads must be over before the folder is renamed, because they open the files under their
    // old paths.
    ahead.wait();
    fs::rename(staging, results);
    ahead.move_folder(staging, results);
    // Asking under the old path fails but uses nothing up: the same piece is handed out under its
    // new path on the next line.
    QVERIFY(!ahead.take(files[0]));
    QVERIFY(ahead.take(results / "Cube_1_1.stl"));
    QVERIFY(ahead.take(results / "_to_check" / "Cube_2_1.stl"));
    QCOMPARE(ahead.size(), std::size_t(1));  // the other folder's piece stays where it was
    ahead.clear();
    QCOMPARE(ahead.size(), std::size_t(0));
    QVERIFY(!ahead.take(files[2]));
    // Just the two pieces handed out count; the misses and the cleared piece do not.
    QCOMPARE(ahead.taken(), std::size_t(2));
}

QTEST_MAIN(TestPieceReadAhead)
#include "test_piece_read_ahead.moc"
