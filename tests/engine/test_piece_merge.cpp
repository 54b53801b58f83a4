/*
 * Checks merging piece files into one and separating a file into its bodies, with undo and redo of
 * both, by working on real files in scratch folders. The tests build small coloured triangle fans,
 * write them as PLY or STL, some with a sidecar of source ids, and compare the folder afterwards
 * with what it held before. merge_pieces and separate_pieces change the files and return a
 * MergeEntry; a MergeHistory takes these entries in the order they were made and undoes the latest
 * first.
 */
#include "surfacic/piece_merge.hpp"

#include "core/npz.hpp"
#include "file_text.hpp"
#include "io/sidecar.hpp"
#include "read_only_dir.hpp"
#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;

namespace {

// A coloured fan of n triangles around (cx, cy, z) appended to mesh, colour c.
void add_fan(geom::IndexedMesh& m, double cx, double cy, double z, int n, std::uint8_t c) {
    // The old row counts are read before the resize: they are the offsets that make the new faces
    // point at this fan's own vertices. A fan of n triangles needs n + 2 points, the centre and n
    // + 1 rim points, since its last rim point is not joined to its first.
    const auto p0 = m.V.rows(), f0 = m.F.rows();
    m.V.conservativeResize(p0 + n + 2, 3);
    m.F.conservativeResize(f0 + n, 3);
    m.V.row(p0) << cx, cy, z;
    for (int i = 0; i <= n; ++i) m.V.row(p0 + 1 + i) << cx + std::cos(i * 0.1), cy + std::sin(i * 0.1), z;
    for (int i = 0; i < n; ++i) {
        m.F.row(f0 + i) << int(p0), int(p0 + 1 + i), int(p0 + 2 + i);
        // The second channel holds the triangle's index within its fan, so a test can tell whether
        // the colours kept their order.
        m.face_rgb.push_back({c, std::uint8_t(i), 7});
    }
}

// Builds one mesh with a fan per size, 10 apart in x. With a radius of 1 they never touch, so each
// is a body of its own. The red channel goes up by 40 before use: 50 for the first fan, 90 for the
// second, 130 for the third.
geom::IndexedMesh fans(std::initializer_list<int> sizes, double z = 0.0) {
    geom::IndexedMesh m;
    m.V.resize(0, 3);
    m.F.resize(0, 3);
    double x = 0;
    std::uint8_t c = 10;
    for (int n : sizes) add_fan(m, x += 10, 0, z, n, c += 40);
    return m;
}

// Consecutive ids starting at from, so a wrong or shifted triangle order shows up in the ids read
// back.
std::vector<std::int32_t> counting(int n, int from) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The folder's files as bytes, the undo folders left out.
std::map<std::string, std::string> pieces_on_disk(const fs::path& dir) {
    // A merge or separation leaves its backups under .merge_undo, which would make the states
    // before and after an undo differ although the pieces are the same.
    auto files = test::snapshot(dir);
    std::erase_if(files, [](const auto& kv) { return kv.first.find(".merge_undo") != std::string::npos; });
    return files;
}

}  // namespace

TEST(PieceMerge, PlyFacesAddUpWithTheSidecarInWrittenOrder) {
    const fs::path dir = test::scratch_dir("piece_merge_ply");
    io::write_ply(dir / "1.1.1_1.ply", fans({10}));
    io::write_ply(dir / "1.1.1_2.ply", fans({20}, 5.0));
    // Only the second piece gets ids, so the merge has to fill in the first one's share by itself.
    io::write_sidecar(dir / "1.1.1_2.ply", counting(20, 100));

    const MergeEntry entry = merge_pieces({dir / "1.1.1_1.ply", dir / "1.1.1_2.ply"});
    ASSERT_EQ(entry.created.size(), 1u);
    const fs::path merged = dir / "M1.1.1_1.ply";
    EXPECT_EQ(entry.created[0].path, merged);
    EXPECT_FALSE(fs::exists(dir / "1.1.1_1.ply"));
    EXPECT_FALSE(fs::exists(io::sidecar_path(dir / "1.1.1_2.ply")));
    EXPECT_EQ(entry.originals.size(), 2u);

    const geom::IndexedMesh out = read_ply_piece(merged);
    ASSERT_EQ(out.num_faces(), 30);
    EXPECT_DOUBLE_EQ(out.V(out.F(0, 0), 2), 0.0);   // the first piece's triangles first
    EXPECT_DOUBLE_EQ(out.V(out.F(10, 0), 2), 5.0);
    EXPECT_EQ(out.face_rgb[0][0], 50);
    auto src = io::load_sidecar(merged);
    ASSERT_TRUE(src);
    // The merged sidecar has one id per triangle: 10 times SRC_NONE for the piece without a
    // sidecar, then 100 to 119.
    std::vector<std::int32_t> expected(10, paint::SRC_NONE);
    const auto second = counting(20, 100);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(*src, expected);
    EXPECT_FALSE(io::load_sidecar_xform(merged));
}

TEST(PieceMerge, NamesAndNoSidecarWithoutProvenance) {
    const fs::path dir = test::scratch_dir("piece_merge_names");
    for (const char* name : {"1.1.1_1.ply", "1.1.1_2.ply"}) io::write_ply(dir / name, fans({4}));
    // Its 8 ids match the 4 + 4 triangles of the merged file, so a length check could not tell
    // that they belong to something else.
    io::write_sidecar(dir / "M1.1.1_1.ply", counting(8, 0));  // stale, must go
    // The same stem with another extension does not make the name taken: the merge still gets
    // M1.1.1_1.ply.
    test::write_all(dir / "M1.1.1_1.stl", "taken");
    MergeHistory history;
    history.record(merge_pieces({dir / "1.1.1_1.ply", dir / "1.1.1_2.ply"}));
    EXPECT_TRUE(fs::exists(dir / "M1.1.1_1.ply"));
    EXPECT_FALSE(fs::exists(io::sidecar_path(dir / "M1.1.1_1.ply")));
    ASSERT_TRUE(history.undo());
    EXPECT_FALSE(fs::exists(dir / "M1.1.1_1.ply"));
    // Again after the undo: the same name; with it present, the next free one.
    EXPECT_EQ(merge_pieces({dir / "1.1.1_1.ply", dir / "1.1.1_2.ply"}).created[0].path, dir / "M1.1.1_1.ply");
    // The merge just above took both originals out of the folder, so they are written again.
    io::write_ply(dir / "1.1.1_1.ply", fans({4}));
    io::write_ply(dir / "1.1.1_2.ply", fans({4}));
    // With M1.1.1_1.ply present, a further _1 is added to the stem.
    EXPECT_EQ(merged_name(dir / "1.1.1_1.ply"), dir / "M1.1.1_1_1.ply");
    EXPECT_EQ(body_name(dir / "a_1.stl", 2), dir / "a_1_b2.stl");
}

TEST(PieceMerge, TooFewReadableLeavesEverything) {
    const fs::path dir = test::scratch_dir("piece_merge_few");
    io::write_stl(dir / "a_1.stl", fans({3}));
    test::write_all(dir / "a_2.stl", "not a mesh");
    const auto before = test::snapshot(dir);
    EXPECT_THROW(merge_pieces({dir / "a_1.stl", dir / "a_2.stl"}), MergeTooFew);
    EXPECT_EQ(pieces_on_disk(dir), before);
    // The undo folder itself must exist, as is_empty throws on a missing path; what has to be gone
    // is the backup of the attempt.
    EXPECT_TRUE(fs::is_empty(dir / ".merge_undo"));
}

TEST(PieceMerge, SeparateThreeBodiesKeepsColoursAndProvenance) {
    const fs::path dir = test::scratch_dir("piece_merge_separate");
    const fs::path piece = dir / "0.0.0_1.ply";
    io::write_ply(piece, fans({40, 100, 40}));
    Eigen::Matrix4d xform = Eigen::Matrix4d::Identity();
    xform(0, 3) = 5;
    // Ids 1000 to 1179 over 180 triangles: the fans own 1000 to 1039, 1040 to 1139 and 1140 to
    // 1179. The transform is there to show that the bodies do not inherit it.
    io::write_sidecar(piece, counting(180, 1000), std::nullopt, xform);

    auto read = read_piece_bodies(piece);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->bodies.size(), 3u);
    const MergeEntry entry = separate_pieces({*read});
    ASSERT_EQ(entry.created.size(), 3u);
    EXPECT_FALSE(fs::exists(piece));
    // Triangle count and first id of each body. The largest comes first, and the two of 40 keep
    // their file order.
    const std::vector<std::pair<int, int>> expected = {{100, 1040}, {40, 1000}, {40, 1140}};
    for (int k = 0; k < 3; ++k) {
        const fs::path body = dir / ("0.0.0_1_b" + std::to_string(k + 1) + ".ply");
        EXPECT_EQ(entry.created[std::size_t(k)].path, body);
        const geom::IndexedMesh mesh = read_ply_piece(body);
        EXPECT_EQ(mesh.num_faces(), expected[std::size_t(k)].first) << body;
        EXPECT_EQ(geom::split_bodies(mesh.V, mesh.F).size(), 1u);
        const auto src = io::load_sidecar(body);
        ASSERT_TRUE(src);
        EXPECT_EQ(*src, counting(expected[std::size_t(k)].first, expected[std::size_t(k)].second));
        EXPECT_FALSE(io::load_sidecar_xform(body));
        EXPECT_EQ(mesh.face_rgb[1][1], 1);  // the colours of its triangles, in file order
    }
}

TEST(PieceMerge, FailedSeparationPutsEverythingBack) {
    const fs::path dir = test::scratch_dir("piece_merge_separate_fails");
    fs::create_directories(dir / "locked");
    io::write_stl(dir / "a_1.stl", fans({3, 4}));
    io::write_stl(dir / "locked" / "b_1.stl", fans({5, 6}));
    const auto before = pieces_on_disk(dir);
    // Both files are read before the folder is locked, so the failure comes from separate_pieces
    // while it changes files and not from reading.
    const std::vector<PieceBodies> plan{*read_piece_bodies(dir / "a_1.stl"), *read_piece_bodies(dir / "locked" / "b_1.stl")};
    test::ReadOnlyDir locked(dir / "locked");
    // Where taking away write permission has no effect, the second separation would succeed and
    // there would be no failure to test.
    if (!locked.active()) GTEST_SKIP() << locked.why_not();
    EXPECT_THROW(separate_pieces(plan), MergeFailed);
    locked.restore();
    // The first piece was already separated and set aside: its bodies go, it comes back.
    EXPECT_EQ(pieces_on_disk(dir), before);
    EXPECT_TRUE(fs::is_empty(dir / ".merge_undo"));
}

// Records a merge and a separation, keeps the folder's bytes after each, then walks the history
// back and forth. Each step must land exactly on the state kept for it.
TEST(PieceMerge, UndoAndRedoRestoreFilesByteForByte) {
    const fs::path dir = test::scratch_dir("piece_merge_undo");
    fs::create_directories(dir / "to-check");
    io::write_ply(dir / "2.0.0_1.ply", fans({6, 9}));
    io::write_sidecar(dir / "2.0.0_1.ply", counting(15, 3));
    // Two originals of one name from different folders.
    io::write_ply(dir / "1.0.0_1.ply", fans({5}));
    io::write_ply(dir / "to-check" / "1.0.0_1.ply", fans({7}, 2.0));
    io::write_sidecar(dir / "to-check" / "1.0.0_1.ply", counting(7, 50));

    MergeHistory history;
    std::vector<std::map<std::string, std::string>> states{pieces_on_disk(dir)};
    history.record(merge_pieces({dir / "1.0.0_1.ply", dir / "to-check" / "1.0.0_1.ply"}));
    states.push_back(pieces_on_disk(dir));
    history.record(separate_pieces({*read_piece_bodies(dir / "2.0.0_1.ply")}));
    states.push_back(pieces_on_disk(dir));
    // If an operation had changed nothing, the comparisons with these states further down would
    // pass without proving anything.
    EXPECT_NE(states[0], states[1]);
    EXPECT_NE(states[1], states[2]);

    auto change = history.undo();
    ASSERT_TRUE(change);
    // The separation was recorded last, so it is undone first: its two bodies go and the original
    // returns.
    EXPECT_EQ(change->removed, (std::vector<fs::path>{dir / "2.0.0_1_b1.ply", dir / "2.0.0_1_b2.ply"}));
    EXPECT_EQ(change->added, (std::vector<fs::path>{dir / "2.0.0_1.ply"}));
    EXPECT_EQ(pieces_on_disk(dir), states[1]);
    ASSERT_TRUE(history.undo());
    EXPECT_EQ(pieces_on_disk(dir), states[0]);
    // With both entries undone there is nothing left, and undo returns an empty result instead of
    // failing.
    EXPECT_FALSE(history.undo());
    EXPECT_TRUE(history.can_redo());
    ASSERT_TRUE(history.redo());
    EXPECT_EQ(pieces_on_disk(dir), states[1]);
    change = history.redo();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->removed, (std::vector<fs::path>{dir / "2.0.0_1.ply"}));
    EXPECT_EQ(pieces_on_disk(dir), states[2]);
    EXPECT_FALSE(history.redo());
    // Undo again after a redo: still the same bytes.
    history.undo();
    history.undo();
    EXPECT_EQ(pieces_on_disk(dir), states[0]);
}

TEST(PieceMerge, FiftyFirstOperationTrimsTheOldest) {
    const fs::path dir = test::scratch_dir("piece_merge_trim");
    io::write_stl(dir / "a_1.stl", fans({2}));
    io::write_stl(dir / "a_2.stl", fans({3}, 1.0));
    MergeHistory history;
    std::vector<fs::path> undo_dirs;
    // Merge, then separate the merged file back into two bodies, and so on.
    for (int op = 0; op < 51; ++op) {
        MergeEntry entry;
        if (op % 2 == 0) {
            std::vector<fs::path> pieces;
            // The undo folder is a directory and is skipped, which leaves the current pieces. The
            // iterator's order is unspecified, hence the sort.
            for (const auto& e : fs::directory_iterator(dir))
                if (e.is_regular_file()) pieces.push_back(e.path());
            std::sort(pieces.begin(), pieces.end());
            entry = merge_pieces(pieces);
        } else {
            // On odd rounds the last entry recorded is a merge, so its single created file is the
            // one to take apart.
            entry = separate_pieces({*read_piece_bodies(history.history().back().created[0].path)});
        }
        // Taken before the entry is moved into the history.
        undo_dirs.push_back(entry.backup_dir);
        history.record(std::move(entry));
    }
    EXPECT_EQ(history.history().size(), MERGE_MAX_UNDO);
    // Trimming an entry also deletes its backup folder. The 51st record drops operation 0 and
    // keeps operation 1, which leaves 50 undos.
    EXPECT_FALSE(fs::exists(undo_dirs[0]));
    EXPECT_TRUE(fs::exists(undo_dirs[1]));
    int undone = 0;
    while (history.undo()) ++undone;
    EXPECT_EQ(undone, 50);
    // Undoing moves entries to the redo list and loses none, so the two lists together still hold
    // the limit.
    EXPECT_EQ(history.history().size() + history.redo_list().size(), MERGE_MAX_UNDO);
}

TEST(PieceMerge, RealMultiBodyModelSeparatesAndMergesBack) {
    const auto mesh = test::shared_mesh("platform_6bodies_17k.stl");
    if (!mesh) GTEST_SKIP() << "shared data absent";
    const fs::path dir = test::scratch_dir("piece_merge_real");
    // Works on a copy, because separating takes the original file out of its folder and the shared
    // mesh must stay.
    fs::copy_file(*mesh, dir / "bed_1.stl");
    const auto whole = io::read_stl(dir / "bed_1.stl");
    const double volume = geom::signed_volume(whole);

    const MergeEntry entry = separate_pieces({*read_piece_bodies(dir / "bed_1.stl")});
    ASSERT_EQ(entry.created.size(), 6u);
    std::vector<fs::path> bodies;
    Eigen::Index faces = 0;
    double sum = 0;
    for (const SavedPiece& body : entry.created) {
        const auto m = io::read_stl(body.path);
        faces += m.num_faces();
        // Signed volume is a sum over triangles, so the bodies' volumes must add up to the whole's
        // if no triangle was lost, doubled or turned over.
        sum += geom::signed_volume(m);
        EXPECT_EQ(geom::edge_report(m).boundary, 0u) << body.path;
        bodies.push_back(body.path);
    }
    EXPECT_EQ(faces, whole.num_faces());
    EXPECT_NEAR(sum, volume, 1e-6 * std::abs(volume));

    const MergeEntry merged = merge_pieces(bodies);
    const auto back = io::read_stl(merged.created[0].path);
    // Bodies come back largest first, so the triangle order may differ from the source file; count
    // and volume are compared instead of bytes.
    EXPECT_EQ(back.num_faces(), whole.num_faces());
    EXPECT_NEAR(geom::signed_volume(back), volume, 1e-6 * std::abs(volume));
}
