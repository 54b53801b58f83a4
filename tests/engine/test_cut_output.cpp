// The cut output session (flat piece names by volume, backup, undo and redo) and the tenon
// stock of plane cuts.
#include "cut_by_plane/cut_output.hpp"
#include "cut_by_plane/tenon_stock.hpp"
#include "geom/polydata.hpp"
#include "paint/paint_layer.hpp"
#include "surfacic/piece_io.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace morcela;
using namespace morcela::cut_by_plane;
namespace fs = std::filesystem;

namespace {

// Every file under the folder with its content, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Folders are skipped, so an empty folder left behind does not show when two snapshots are
        // compared; the tests that care about one ask fs::exists for it.
        if (!e.is_regular_file()) continue;
        // Binary mode keeps each byte as stored, so equal snapshots mean identical files.
        std::ifstream in(e.path(), std::ios::binary);
        out[fs::relative(e.path(), dir).string()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return out;
}

void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// One cut of body into a big and a small box, run as the command runs a Cut Selected.
std::vector<fs::path> cut_once(const fs::path& zone, const fs::path& body, CutOutputSession& session) {
    // The backup comes first because a cut may write over the body at the root. The small piece is
    // registered before the big one although finalize returns the bigger first, so the numbers
    // follow the volumes and not the order of registration.
    session.backup_source();
    const fs::path small = session.stage_path(".stl");
    // Box sides give the volumes passed to the session: 0 to 1 is 1, and 0 to 3 is 3 * 3 * 3 = 27.
    test::write_box_stl(small, 0, 1);
    session.register_piece(small, 1.0);
    const fs::path work = zone / (session.work_stem() + ".stl");
    test::write_box_stl(work, 0, 3);
    session.work_path = work;
    session.work_volume = 27.0;
    session.add_piece(work, 27.0);
    auto pieces = session.finalize();
    // Not reached when finalize throws; with an empty result the work files stay where they are.
    if (!pieces.empty()) session.discard_work_files();
    session.close();
    (void)body;
    return pieces;
}

}  // namespace

TEST(CutOutput, BaseStemAndNextIndex) {
    // A trailing dash with three or more digits is taken off, and only once: "A-001-002" keeps its
    // first number, while "-01" is too short and stays part of the name.
    EXPECT_EQ(cut_base_stem("Vase-001"), "Vase");
    EXPECT_EQ(cut_base_stem("Vase-01"), "Vase-01");
    EXPECT_EQ(cut_base_stem("A-001-002"), "A-001");
    EXPECT_EQ(cut_base_stem("X-1234"), "X");
    const auto zone = test::scratch_dir("cut_output_index");
    // The highest number that counts is 12, which gives 13. Vase-013.obj has an extension that is
    // not counted, otherwise the result would be 14, and Vase.stl has no number.
    for (const char* name : {"vase-007.PLY", "Vase-012.stl", "Vase-5.stl", "Vase-013.obj", "Vase.stl"}) touch(zone / name);
    CutOutputSession session(zone, zone / "Vase.stl");
    EXPECT_EQ(session.next_index(), 13);
}

TEST(CutOutput, VolumeOfTrianglesAndOfQuads) {
    EXPECT_NEAR(mesh_volume(geom::to_polydata(test::box_mesh(0, 1))), 1.0, 1e-12);
    // Six quads: the bounding-box key.
    auto quads = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    // The three low bits of i are x, y and z: point 5 (binary 101) is (1, 0, 1), so the face {1,
    // 3, 7, 5} is the side x = 1.
    for (int i = 0; i < 8; ++i) pts->InsertNextPoint(i & 1, (i >> 1) & 1, (i >> 2) & 1);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) cells->InsertNextCell(4, f);
    quads->SetPoints(pts);
    quads->SetPolys(cells);
    // The sides of a unit cube multiply to 1 and add up to 3, so this value is an ordering key and
    // not a volume.
    EXPECT_DOUBLE_EQ(mesh_volume(quads), 3.0);
}

TEST(CutOutput, VaseExampleUndoRedo) {
    const auto zone = test::scratch_dir("cut_output_vase");
    test::write_box_stl(zone / "Vase.stl", 0, 4);
    // The operations outlive the sessions that built them: undo, redo and purge below run after
    // both sessions have been destroyed.
    std::vector<CutOperation> done;
    {
        CutOutputSession session(zone, zone / "Vase.stl");
        auto pieces = cut_once(zone, zone / "Vase.stl", session);
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0].filename(), "Vase-001.stl");  // the bigger one first
        EXPECT_EQ(pieces[1].filename(), "Vase-002.stl");
        done.push_back(session.build_operation(pieces));
    }
    EXPECT_FALSE(fs::exists(zone / "Vase.stl"));
    // An unnumbered body gets "_original" in the backup, while the numbered piece cut next keeps
    // its own name there.
    EXPECT_TRUE(fs::exists(zone / "_backup" / "Vase_original.stl"));
    {
        CutOutputSession session(zone, zone / "Vase-001.stl");
        EXPECT_EQ(session.base(), "Vase");
        auto pieces = cut_once(zone, zone / "Vase-001.stl", session);
        ASSERT_EQ(pieces.size(), 2u);
        // The base of Vase-001 is Vase, so numbering goes on after 002 in the same flat series and
        // does not nest into names such as Vase-001-001.
        EXPECT_EQ(pieces[0].filename(), "Vase-003.stl");
        EXPECT_EQ(pieces[1].filename(), "Vase-004.stl");
        done.push_back(session.build_operation(pieces));
    }
    EXPECT_TRUE(fs::exists(zone / "_backup" / "Vase-001.stl"));
    EXPECT_FALSE(fs::exists(zone / "Vase-001.stl"));

    const auto before_undo = snapshot(zone);
    done.back().undo();
    const auto after_undo = snapshot(zone);
    EXPECT_TRUE(fs::exists(zone / "Vase-001.stl"));
    EXPECT_FALSE(fs::exists(zone / "_backup" / "Vase-001.stl"));
    EXPECT_FALSE(fs::exists(zone / "Vase-003.stl"));
    done.back().redo();
    // The snapshots also take in the files under _backup, so redo must restore the backup copy as
    // well as the pieces, byte for byte.
    EXPECT_EQ(snapshot(zone), before_undo);
    done.back().undo();
    EXPECT_EQ(snapshot(zone), after_undo);
    done.back().purge();
    EXPECT_FALSE(fs::exists(zone / "_backup" / "_undo"));
}

TEST(CutOutput, OperationBuiltInTheSameSecondGetsASuffix) {
    const auto zone = test::scratch_dir("cut_output_stamp");
    test::write_box_stl(zone / "B.stl", 0, 2);
    CutOutputSession session(zone, zone / "B.stl");
    auto first = session.build_operation({});
    // Building an operation does not claim its folder here; creating it by hand makes the name
    // taken for the next build.
    fs::create_directories(first.undo_dir());
    auto second = session.build_operation({});
    // Both names match only if the clock did not move on to another second between the two builds;
    // otherwise there is no clash and no suffix to expect.
    if (second.undo_dir().filename().string().substr(0, 15) == first.undo_dir().filename().string()) {
        EXPECT_EQ(second.undo_dir().filename().string(), first.undo_dir().filename().string() + "_1");
    }
}

// A piece that cannot be written takes the whole cut back: the body file as it was, no piece,
// no backup, no staging folder left.
TEST(CutOutput, FailedFinalizeChangesNothing) {
    const auto zone = test::scratch_dir("cut_output_fail");
    test::write_box_stl(zone / "Body.stl", 0, 4);
    const auto original = snapshot(zone);
    CutOutputSession session(zone, zone / "Body.stl");
    // Without this copy the original body would be lost when the working file is written over it
    // below.
    session.backup_source();
    const fs::path small = session.stage_path(".stl");
    test::write_box_stl(small, 0, 1);
    session.register_piece(small, 1.0);
    // The working file overwrote the body at the root.
    test::write_box_stl(zone / "Body.stl", 0, 3);
    session.work_path = zone / "Body.stl";
    session.add_piece(zone / "Body.stl", 27.0);
    // The smaller piece went missing from the staging folder: its copy fails after the bigger
    // piece was written.
    fs::remove(small);
    EXPECT_THROW(session.finalize(), FinalizeError);
    EXPECT_EQ(snapshot(zone), original);
    // Asked separately because a snapshot would not show an empty _backup folder.
    EXPECT_FALSE(fs::exists(zone / "_backup"));
    // This asks whether the session still holds a staging path, not whether a folder has files in
    // it.
    EXPECT_TRUE(session.tmp_dir().empty());
}

// A later step of a Cut All cut a piece an earlier step set aside: its bigger half takes its
// place (with its volume, so the names still follow the volumes) and the session writes it.
TEST(CutOutput, AStagedPieceCutAgainTakesItsBiggerHalfsPlace) {
    const auto zone = test::scratch_dir("cut_output_restage");
    test::write_box_stl(zone / "Body.stl", 0, 5);
    CutOutputSession session(zone, zone / "Body.stl");
    session.backup_source();
    const fs::path head = session.stage_path(".stl");
    test::write_box_stl(head, 0, 3);
    session.register_piece(head, 27.0);
    const fs::path half = zone / "half.stl";
    test::write_box_stl(half, 0, 2);
    // The first argument must be a path that is already staged and the second must have the same
    // extension; otherwise the call returns false, as the next two lines show.
    EXPECT_TRUE(session.restage_piece(head, half, 8.0));
    EXPECT_FALSE(session.restage_piece(zone / "other.stl", half, 8.0));
    EXPECT_FALSE(session.restage_piece(head, zone / "half.ply", 8.0));  // another format
    // The piece keeps its staged path after the swap, so a caller holding head can go on using it.
    ASSERT_EQ(session.staged_pieces(), std::vector<fs::path>{head});
    const fs::path tip = session.stage_path(".stl");
    test::write_box_stl(tip, 0, 1);
    session.register_piece(tip, 1.0);
    test::write_box_stl(zone / "Body.stl", 0, 4);
    session.add_piece(zone / "Body.stl", 64.0);
    const auto pieces = session.finalize();
    ASSERT_EQ(pieces.size(), 3u);
    // Volumes are measured from the written files, not taken from the registered numbers: 4 cubed
    // is 64, 2 cubed is 8 and 1 cubed is 1.
    const auto volume_of = [](const fs::path& p) { return mesh_volume(io::read_piece_polydata(p)); };
    EXPECT_NEAR(volume_of(pieces[0]), 64.0, 1e-9);
    EXPECT_NEAR(volume_of(pieces[1]), 8.0, 1e-9);  // the restaged half, not the piece it was cut from
    EXPECT_NEAR(volume_of(pieces[2]), 1.0, 1e-9);
}

// What is wrong with a kept piece goes with it to the file it is written as.
TEST(CutOutput, ProblemsOfKeptPiecesAreToldByTheirFiles) {
    const auto zone = test::scratch_dir("cut_output_problems");
    test::write_box_stl(zone / "Knot.stl", 0, 5);
    CutOutputSession session(zone, zone / "Knot.stl");
    session.backup_source();
    const fs::path small = session.stage_path(".stl"), big = zone / "big.stl";
    test::write_box_stl(small, 0, 1);
    session.register_piece(small, 1.0);
    test::write_box_stl(big, 0, 3);
    session.add_piece(big, 27.0);
    // The problem is noted under the staged path, since the final name is only known once finalize
    // has ordered the pieces; with volume 1 against 27 this one becomes 002.
    session.note_piece_problem(small, "2 open edges");
    EXPECT_TRUE(session.written_problems().empty());  // not written yet
    const auto pieces = session.finalize();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(session.written_problems(), std::vector<std::string>{"Knot-002.stl: 2 open edges"});
}

TEST(TenonStock, LabelsAndNames) {
    // Labels have at most two decimals and drop trailing zeros, so 7.999 rounds to 8.00 and
    // becomes "8". 8.125 is exact in binary and a true tie, which goes to the even digit: "8.12".
    EXPECT_EQ(base_label(10.0), "10");
    EXPECT_EQ(base_label(10.0000004), "10");
    EXPECT_EQ(base_label(8.5), "8.5");
    EXPECT_EQ(base_label(8.25), "8.25");
    EXPECT_EQ(base_label(8.125), "8.12");
    EXPECT_EQ(base_label(7.999), "8");
    const auto dir = test::scratch_dir("tenon_stock_names");
    // The last underscore separates stem from size, so "a_10_20" is size 20 of "a_10". Upper-case
    // STL counts; two spaces before the count or a further extension rule a file out, which leaves
    // three of five.
    for (const char* name : {"my_tenon_8.5 x3.STL", "a_10_20 x3.stl", "default_tenon_10.stl", "b_10  x3.stl",
                             "c_10 x3.stl.bak"})
        touch(dir / name);
    const auto entries = list_stock(dir);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].stem, "a_10");
    EXPECT_EQ(entries[0].base, "20");
    EXPECT_EQ(entries[1].stem, "default_tenon");
    // The count is optional: a name without one holds no value, which differs from a count of
    // zero.
    EXPECT_FALSE(entries[1].count);
    EXPECT_EQ(entries[2].stem, "my_tenon");
    EXPECT_EQ(entries[2].base, "8.5");
    EXPECT_EQ(entries[2].count, 3);
}

TEST(TenonStock, CountsAddUpAndUndo) {
    const auto zone = test::scratch_dir("tenon_stock_counts");
    const fs::path model = zone / "default_tenon.stl";
    // The model is 10 wide, so size 10 leaves its scale at 1 and size 8.5 shrinks it by 0.85.
    test::write_box_stl(model, -5, 5);
    auto first = add_tenons(zone, model, 10.0, 4);
    auto second = add_tenons(zone, model, 10.0, 3);
    ASSERT_TRUE(first && second);
    // Additions of the same template and size share one file whose name carries the sum: 4 + 3 =
    // 7. Undoing the second batch brings it back to 7 - 3 = 4.
    EXPECT_TRUE(fs::exists(zone / "_tenon_used" / "default_tenon_10 x7.stl"));
    EXPECT_EQ(list_stock(stock_dir(zone)).size(), 1u);
    remove_tenons(zone, *second);
    EXPECT_TRUE(fs::exists(zone / "_tenon_used" / "default_tenon_10 x4.stl"));
    remove_tenons(zone, *first);
    // At 4 - 4 = 0 the file goes, and the folder that is then empty goes with it.
    EXPECT_FALSE(fs::exists(zone / "_tenon_used"));

    EXPECT_FALSE(add_tenons(zone, model, 10.0, 0));
    EXPECT_FALSE(fs::exists(zone / "_tenon_used"));
    // Two sizes: two files; a scaled copy of the model.
    add_tenons(zone, model, 8.5, 2);
    add_tenons(zone, model, 10.0, 2);
    EXPECT_EQ(list_stock(stock_dir(zone)).size(), 2u);
    auto scaled = io::read_piece_polydata(zone / "_tenon_used" / "default_tenon_8.5 x2.stl");
    double b[6];
    scaled->GetBounds(b);
    EXPECT_NEAR(b[1] - b[0], 8.5, 1e-4);
    // A name without count takes one on the next addition.
    fs::remove_all(stock_dir(zone));
    fs::create_directories(stock_dir(zone));
    test::write_box_stl(stock_dir(zone) / "default_tenon_10.stl", 0, 1);
    // A missing count is taken as zero, so the new name says x3; the old file is not counted as
    // one tenon.
    add_tenons(zone, model, 10.0, 3);
    EXPECT_TRUE(fs::exists(zone / "_tenon_used" / "default_tenon_10 x3.stl"));
}

TEST(TenonStock, SessionNotesOneBatchPerTemplateAndSize) {
    const auto zone = test::scratch_dir("tenon_stock_session");
    const fs::path model = zone / "peg.stl";
    test::write_box_stl(model, -5, 5);
    test::write_box_stl(zone / "Body.stl", 0, 2);
    CutOutputSession session(zone, zone / "Body.stl");
    // Batches are keyed by template and size, so these calls merge into one: 2 + 3 + 0 = 5.
    session.note_tenons(model, 10, 2);
    session.note_tenons(model, 10.0, 3);
    session.note_tenons(model, 10.0, 0);
    ASSERT_EQ(session.tenon_batches().size(), 1u);
    EXPECT_EQ(session.tenon_batches()[0].count, 5);
    // Committing writes the stock and empties the list, so the same tenons are not left to be
    // committed again.
    const auto applied = session.commit_tenons();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(fs::exists(zone / "_tenon_used" / "peg_10 x5.stl"));
    EXPECT_TRUE(session.tenon_batches().empty());
}
