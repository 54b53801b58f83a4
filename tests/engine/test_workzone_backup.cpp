/*
 * Checks how a Workzone keeps its current body at the root while earlier bodies, and older paint
 * tables, wait under _backup. The helpers write tiny PLY bodies with sidecars and paint tables
 * into a scratch folder for each test; the calls under test then move those files, and the outcome
 * is read back by name, by bytes or by face count. Undo and redo are played by handing the backup
 * path returned by one exchange to the next, so the steps inside a test depend on their order. The
 * failure tests take a snapshot, make a directory read-only and expect the same snapshot
 * afterwards.
 */
#include "paint/workzone_backup.hpp"

#include "core/npz.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"

#include "body_fixtures.hpp"
#include "file_text.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
namespace io = morcela::io;
using namespace morcela::paint;
using morcela::test::read_all;
using morcela::test::snapshot;

namespace {

// Directory iteration has no specified order, so the names are sorted before they are compared
// with literal lists. A missing folder gives an empty list instead of throwing, which means an
// empty result does not tell a missing folder from an empty one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A PLY body of `faces` triangles (its bytes differ by `tag`) with its identity sidecar.
void write_ply_body(const fs::path& path, int faces, const std::string& tag = "") {
    std::ofstream out(path, std::ios::binary);
    out << "ply\nformat ascii 1.0\ncomment " << tag << "\nelement vertex 3\nproperty float x\nproperty float y\n"
        << "property float z\nelement face " << faces << "\nproperty list uchar int vertex_indices\nend_header\n"
        << "0 0 0\n1 0 0\n0 1 0\n";
    // The same triangle is repeated because only the number of faces matters here: it is what
    // tells one generation of a body from another in the signature and sidecar checks.
    for (int f = 0; f < faces; ++f) out << "3 0 1 2\n";
    out.close();
    // The stream is closed first so that the PLY is fully on disk when write_sidecar gets its
    // path. The sidecar holds one entry per face, so its size also tells which body it belongs to.
    io::write_sidecar(path, std::nullopt, static_cast<std::size_t>(faces));
}

// Writes a table with one row per face, each with paint string "4" and the same colour. The
// vertices are all zero, since the tests look at row counts and not at geometry; calling it with 4
// and then 2 faces gives two generations that cannot be confused.
void write_table(const fs::path& workzone, int faces) {
    Eigen::MatrixX3d verts = Eigen::MatrixX3d::Zero(3, 3);
    Eigen::MatrixX3i tris(faces, 3);
    for (int f = 0; f < faces; ++f) tris.row(f) << 0, 1, 2;
    write_paint_table(workzone, verts, tris, std::vector<std::string>(faces, "4"),
                      std::vector<std::array<std::uint8_t, 3>>(faces, {200, 10, 10}), {{255, 0, 0}});
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Local time, not UTC: the old_ names expected further down carry the local calendar day, and
    // near midnight the two can differ.
    localtime_r(&now, &local);
    char text[16] = {};
    std::strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}

}  // namespace

// Pins the suffix grammar through its edge cases. Letter case is free for some suffixes (-sim,
// -SIM) but not for the O one (-o2 stays, -O2 goes); O may stand without a number, while R needs
// one and a trailing dash spoils it. An unrecognised ending such as +She_2.0mm stays whole, dot
// included.
TEST(WorkzoneBackup, BaseStemStripsOperationSuffixes) {
    struct Case {
        const char* stem;
        const char* base;
    };
    // Suffixes come off from the right until none is left: vase-SIM+Sca-O3-repaired loses
    // -repaired, -O3, +Sca and -SIM in turn and ends as vase. Stripping stops before the stem
    // would become empty, which is why -SIM stays as it is and +Sca-SIM ends as +Sca.
    for (const Case& c : {Case{"vase+Sca-R1-SIM", "vase"}, Case{"vase-r1-2", "vase"}, Case{"vase-o2", "vase-o2"},
                          Case{"vase-O2", "vase"}, Case{"vase-O", "vase"}, Case{"-SIM", "-SIM"},
                          Case{"vase-SIM12", "vase"}, Case{"vase-sim", "vase"}, Case{"vase+SCA", "vase"},
                          Case{"vase-REPAIRED", "vase"}, Case{"vase-R", "vase-R"}, Case{"vase-R1-", "vase-R1-"},
                          Case{"vase+She_2.0mm", "vase+She_2.0mm"}, Case{"vase+She_2.0mm-SIM", "vase+She_2.0mm"},
                          Case{"vase-SIM+Sca-O3-repaired", "vase"}, Case{"+Sca-SIM", "+Sca"}, Case{"", ""}})
        EXPECT_EQ(base_stem(c.stem), c.base) << c.stem;
}

// The _original mark is added only when asked for and only when the stem does not already end in
// it, so a_original.stl keeps its name. Numbering starts at _2, because the unnumbered name counts
// as the first.
TEST(WorkzoneBackup, BackupNamesTakeTheFirstFreeNumber) {
    const fs::path zone = morcela::test::scratch_dir("backup_names");
    struct Case {
        const char* body;
        bool original;
        const char* expected;
    };
    // Each expected name is created before the next case, so later ones see it taken.
    for (const Case& c : {Case{"vase.stl", true, "vase_original.stl"}, Case{"vase.stl", true, "vase_original_2.stl"},
                          Case{"vase+Sca.ply", false, "vase+Sca.ply"}, Case{"vase+Sca.ply", false, "vase+Sca_2.ply"},
                          Case{"a_original.stl", true, "a_original.stl"},
                          Case{"vase+She_2.0mm.stl", true, "vase+She_2.0mm_original.stl"},
                          Case{"vase+She_2.0mm.stl", true, "vase+She_2.0mm_original_2.stl"}}) {
        const fs::path dest = backup_destination(zone, zone / c.body, c.original);
        EXPECT_EQ(dest, zone / "_backup" / c.expected) << c.body;
        // The test never creates _backup itself, so this write succeeds only if backup_destination
        // has left the folder in place. Without the file, the next case of the same name would get
        // the unnumbered name again and fail.
        std::ofstream(dest) << "x";
    }
}

// Follows one operation from vase.ply to vase+Sca.ply. Other bodies at the root leave for _backup,
// while the text file and the subfolder with its piece stay, so the sweep covers neither other
// file types nor nested folders.
TEST(WorkzoneBackup, ArchiveAfterOpLeavesOneBodyAtTheRoot) {
    const fs::path zone = morcela::test::scratch_dir("backup_archive_after_op");
    write_ply_body(zone / "vase.ply", 2, "first");
    morcela::test::write_box_stl(zone / "other-SIM.stl", 0.0, 1.0);
    std::ofstream(zone / "notes.txt") << "kept";
    fs::create_directories(zone / "split_vase");
    morcela::test::write_box_stl(zone / "split_vase" / "piece.stl", 0.0, 1.0);
    // Read before the archiving, because afterwards these paths no longer exist; the bytes prove
    // that the files were moved unchanged.
    const std::string vase_bytes = read_all(zone / "vase.ply");
    const std::string vase_sidecar = read_all(zone / "vase.paint.npz");
    write_ply_body(zone / "vase+Sca.ply", 2, "scaled");

    std::vector<MovePair> pairs;
    const auto archived = archive_after_op(zone / "vase+Sca.ply", &pairs);

    EXPECT_EQ(names_in(zone), (std::vector<std::string>{"_backup", "notes.txt", "split_vase", "vase+Sca.paint.npz",
                                                         "vase+Sca.ply"}));
    // The plain vase.ply gains _original, and its sidecar follows the new stem. The name
    // other-SIM.stl already carries an operation suffix, so it is kept.
    EXPECT_EQ(names_in(zone / "_backup"), (std::vector<std::string>{"other-SIM.stl", "vase_original.paint.npz",
                                                                     "vase_original.ply"}));
    EXPECT_EQ(read_all(zone / "_backup" / "vase_original.ply"), vase_bytes);
    EXPECT_EQ(read_all(zone / "_backup" / "vase_original.paint.npz"), vase_sidecar);
    // Two bodies were moved, and three files: a sidecar travels with its body and gets no entry of
    // its own in either result.
    EXPECT_EQ(archived.size(), 2u);
    ASSERT_EQ(pairs.size(), 2u);
    // The order of the pairs is fixed as well: other-SIM.stl comes first and vase.ply second. Each
    // pair reads from the old path to the new one.
    EXPECT_EQ(pairs[1], (MovePair{zone / "vase.ply", zone / "_backup" / "vase_original.ply"}));
    EXPECT_TRUE(fs::exists(zone / "split_vase" / "piece.stl"));

    // Nothing else to archive.
    EXPECT_TRUE(archive_after_op(zone / "vase+Sca.ply").empty());
    // A second body of an archived name takes the next number, and so does its sidecar.
    write_ply_body(zone / "vase+Sca-O.ply", 2, "rotated");
    archive_after_op(zone / "vase+Sca-O.ply");
    // Puts the body and its sidecar back at the root so that the same name can be archived again,
    // this time against a taken one.
    fs::rename(zone / "_backup" / "vase+Sca.ply", zone / "vase+Sca.ply");
    fs::rename(zone / "_backup" / "vase+Sca.paint.npz", zone / "vase+Sca.paint.npz");
    // Only the body's name is occupied; vase+Sca.paint.npz is free in _backup at this point. The
    // sidecar still has to become vase+Sca_2.paint.npz, because it takes its number from the body.
    // With a number of its own it would keep the plain name and lose its body.
    std::ofstream(zone / "_backup" / "vase+Sca.ply") << "taken";
    archive_after_op(zone / "vase+Sca-O.ply");
    EXPECT_TRUE(fs::exists(zone / "_backup" / "vase+Sca_2.ply"));
    EXPECT_TRUE(fs::exists(zone / "_backup" / "vase+Sca_2.paint.npz"));
    // A missing folder is no error.
    EXPECT_TRUE(archive_after_op(zone / "missing" / "x.ply").empty());
}

// When nothing can be moved into _backup, the call reports no archived bodies and no pairs instead
// of throwing, and the older body stays at the root beside the new one with its sidecar.
TEST(WorkzoneBackup, ArchiveIntoReadOnlyBackupLeavesBodiesInPlace) {
    const fs::path zone = morcela::test::scratch_dir("backup_read_only");
    fs::create_directories(zone / "_backup");
    write_ply_body(zone / "vase.ply", 1);
    write_ply_body(zone / "vase+Sca.ply", 1);
    const auto before = snapshot(zone);
    morcela::test::ReadOnlyDir lock(zone / "_backup");
    // Where the lock has no effect the moves could succeed and the expectations below would mean
    // nothing, so the test is skipped rather than failed.
    if (!lock.active()) GTEST_SKIP() << lock.why_not();
    std::vector<MovePair> pairs;
    EXPECT_TRUE(archive_after_op(zone / "vase+Sca.ply", &pairs).empty());
    EXPECT_TRUE(pairs.empty());
    lock.restore();
    EXPECT_EQ(snapshot(zone), before);
}

// Covers both sides of moving a piece to the root: the sources that must be refused, and then a
// real piece arriving three times under the same name, so that the files it pushes aside need
// different names.
TEST(WorkzoneBackup, ActivatedPieceMovesToTheRoot) {
    const fs::path zone = morcela::test::scratch_dir("backup_piece_to_root");
    const fs::path outside = morcela::test::scratch_dir("backup_piece_outside") / "own.stl";
    morcela::test::write_box_stl(outside, 0.0, 1.0);
    fs::create_directories(zone / "extract_vase");
    write_ply_body(zone / "extract_vase" / "Extract_001.ply", 3);
    // Each path is refused for its place or its type: folders for backups, undo and cut planes do
    // not hold pieces, root.stl is already at the root, and notes.txt is no mesh even though its
    // folder is a valid one.
    for (const char* rel : {"_backup/a.stl", "_backup_old/a.stl", "_undo/a.stl", "cut_planes/a.stl",
                            "vase_CutPlane/a.stl", "root.stl", "extract_vase/notes.txt"}) {
        fs::create_directories((zone / rel).parent_path());
        std::ofstream(zone / rel) << "x";
        EXPECT_EQ(move_piece_to_root(zone, zone / rel), std::nullopt) << rel;
        EXPECT_TRUE(fs::exists(zone / rel)) << rel;
    }
    // A file outside the zone, a missing file and an empty zone path all give nullopt rather than
    // an exception.
    EXPECT_EQ(move_piece_to_root(zone, outside), std::nullopt);
    EXPECT_EQ(move_piece_to_root(zone, zone / "missing" / "a.stl"), std::nullopt);
    EXPECT_EQ(move_piece_to_root("", outside), std::nullopt);

    const std::string piece = read_all(zone / "extract_vase" / "Extract_001.ply");
    // The returned path is built on the canonical zone, with links resolved, so the expected one
    // must be too; a plain zone path would differ wherever the scratch folder is reached through a
    // link.
    EXPECT_EQ(move_piece_to_root(zone, zone / "extract_vase" / "Extract_001.ply"), fs::canonical(zone) / "Extract_001.ply");
    EXPECT_EQ(read_all(zone / "Extract_001.ply"), piece);
    EXPECT_TRUE(fs::exists(zone / "Extract_001.paint.npz"));
    EXPECT_FALSE(fs::exists(zone / "extract_vase" / "Extract_001.paint.npz"));

    // A root file of the same name makes way, with its sidecar.
    write_ply_body(zone / "extract_vase" / "Extract_001.ply", 5);
    ASSERT_TRUE(move_piece_to_root(zone, zone / "extract_vase" / "Extract_001.ply"));
    const std::string old = "old_" + today();
    // The bytes show that the file set aside is the earlier 3-face piece and not the one arriving.
    EXPECT_EQ(read_all(zone / (old + ".ply")), piece);
    EXPECT_TRUE(fs::exists(zone / (old + ".paint.npz")));
    // Five entries prove that the new piece brought its own sidecar; a leftover of the previous
    // piece would have three.
    EXPECT_EQ(io::load_sidecar(zone / "Extract_001.ply")->size(), 5u);
    write_ply_body(zone / "extract_vase" / "Extract_001.ply", 6);
    ASSERT_TRUE(move_piece_to_root(zone, zone / "extract_vase" / "Extract_001.ply"));
    // The plain old_ name is held by the 3-face piece, so the 5-face one set aside now takes _2.
    EXPECT_TRUE(fs::exists(zone / (old + "_2.ply")));
}

// The signature is the lower-case extension with a count. For the PLY and the binary STL the count
// is the number of faces, so a save that rewrites the same mesh does not change it.
TEST(WorkzoneBackup, MeshSignatureIgnoresDatesAndBytes) {
    const fs::path zone = morcela::test::scratch_dir("backup_signature");
    write_ply_body(zone / "a.ply", 4, "one");
    morcela::test::write_box_stl(zone / "b.STL", 0.0, 1.0);
    std::ofstream(zone / "c.stl") << "solid ascii\nendsolid\n";
    EXPECT_EQ(mesh_signature(zone / "a.ply"), (MeshSignature{".ply", 4}));
    EXPECT_EQ(mesh_signature(zone / "b.STL"), (MeshSignature{".stl", 12}));
    // For the ASCII STL the second value is the file size and not a face count: 12 bytes for the
    // first line and 9 for the second, so 21 here.
    EXPECT_EQ(mesh_signature(zone / "c.stl"), (MeshSignature{".stl", fs::file_size(zone / "c.stl")}));
    EXPECT_EQ(mesh_signature(zone / "missing.stl"), std::nullopt);
    // Rewritten with other bytes but the same faces: the same signature; other faces: another.
    write_ply_body(zone / "a.ply", 4, "rewritten by a save");
    EXPECT_EQ(mesh_signature(zone / "a.ply"), (MeshSignature{".ply", 4}));
    // A box of another size still has 12 triangles and so the same signature: the signature cannot
    // tell apart two shapes with equal face counts.
    morcela::test::write_box_stl(zone / "b.STL", 0.0, 2.0);
    EXPECT_EQ(mesh_signature(zone / "b.STL"), (MeshSignature{".stl", 12}));
    morcela::io::write_stl(zone / "b.STL", morcela::test::grid_mesh(2));
    EXPECT_EQ(mesh_signature(zone / "b.STL"), (MeshSignature{".stl", 8}));
}

// Scale of vase.ply, then the exchanges of undo and redo, back and forth.
TEST(WorkzoneBackup, ExchangeSwapsBodiesBackAndForthByteForByte) {
    const fs::path zone = morcela::test::scratch_dir("backup_exchange");
    write_ply_body(zone / "vase.ply", 2, "original");
    const std::string original = read_all(zone / "vase.ply");
    const std::string original_sidecar = read_all(zone / "vase.paint.npz");
    write_ply_body(zone / "vase+Sca.ply", 3, "scaled");
    const std::string scaled = read_all(zone / "vase+Sca.ply");
    const std::string scaled_sidecar = read_all(zone / "vase+Sca.paint.npz");
    std::vector<MovePair> pairs;
    archive_after_op(zone / "vase+Sca.ply", &pairs);
    // Only vase.ply was there to archive, so the first pair is its move; the second path of that
    // pair is where the first undo finds the body.
    fs::path before_backup = pairs.at(0).second;
    ASSERT_EQ(before_backup, zone / "_backup" / "vase_original.ply");

    // Several rounds show that the cycle is stable. Each exchange frees the name in _backup that
    // the next one needs, so the names never grow a _2, and each step starts from the path the
    // previous one returned.
    for (int round = 0; round < 3; ++round) {
        // Undo.
        ExchangeResult undo = exchange_bodies(zone, before_backup, "vase.ply", "vase+Sca.ply");
        ASSERT_FALSE(undo.failure);
        EXPECT_EQ(undo.restored, zone / "vase.ply");
        ASSERT_TRUE(undo.outgoing_backup);
        EXPECT_EQ(*undo.outgoing_backup, zone / "_backup" / "vase+Sca.ply");
        EXPECT_EQ(read_all(zone / "vase.ply"), original);
        EXPECT_EQ(read_all(zone / "vase.paint.npz"), original_sidecar);
        EXPECT_EQ(read_all(*undo.outgoing_backup), scaled);
        EXPECT_EQ(read_all(zone / "_backup" / "vase+Sca.paint.npz"), scaled_sidecar);
        EXPECT_EQ(names_in(zone), (std::vector<std::string>{"_backup", "vase.paint.npz", "vase.ply"}));

        // Redo.
        ExchangeResult redo = exchange_bodies(zone, *undo.outgoing_backup, "vase+Sca.ply", "vase.ply");
        ASSERT_FALSE(redo.failure);
        ASSERT_TRUE(redo.outgoing_backup);
        // The body going out as vase.ply gets its _original mark again, while vase+Sca.ply was
        // archived above under its own name.
        EXPECT_EQ(*redo.outgoing_backup, zone / "_backup" / "vase_original.ply");
        EXPECT_EQ(read_all(zone / "vase+Sca.ply"), scaled);
        EXPECT_EQ(read_all(zone / "vase+Sca.paint.npz"), scaled_sidecar);
        EXPECT_EQ(read_all(*redo.outgoing_backup), original);
        EXPECT_EQ(read_all(zone / "_backup" / "vase_original.paint.npz"), original_sidecar);
        EXPECT_EQ(names_in(zone / "_backup"), (std::vector<std::string>{"vase_original.paint.npz", "vase_original.ply"}));
        before_backup = *redo.outgoing_backup;
    }
}

// Extras are further bodies that return together with the main one. One whose backup is gone, here
// gone.stl, is left out of extras_restored without failing the exchange, and the others keep their
// order.
TEST(WorkzoneBackup, ExchangeBringsExtraBodiesBackAndSkipsMissingOnes) {
    const fs::path zone = morcela::test::scratch_dir("backup_exchange_extras");
    fs::create_directories(zone / "_backup");
    morcela::test::write_box_stl(zone / "vase.stl", 0.0, 1.0);
    morcela::test::write_box_stl(zone / "_backup" / "vase_body1.stl", 0.0, 2.0);
    morcela::test::write_box_stl(zone / "_backup" / "vase_body2.stl", 0.0, 3.0);
    morcela::test::write_box_stl(zone / "_backup" / "vase_body0.stl", 0.0, 4.0);
    const ExchangeResult result =
        exchange_bodies(zone, zone / "_backup" / "vase_body0.stl", "vase_body0.stl", "vase.stl",
                        {{"vase_body1.stl", zone / "_backup" / "vase_body1.stl"},
                         {"gone.stl", zone / "_backup" / "gone.stl"},
                         {"vase_body2.stl", zone / "_backup" / "vase_body2.stl"}});
    ASSERT_FALSE(result.failure);
    EXPECT_EQ(result.extras_restored, (std::vector<std::string>{"vase_body1.stl", "vase_body2.stl"}));
    EXPECT_EQ(names_in(zone),
              (std::vector<std::string>{"_backup", "vase_body0.stl", "vase_body1.stl", "vase_body2.stl"}));
    // Only the outgoing vase.stl remains: the three archived bodies were moved out of _backup, not
    // copied.
    EXPECT_EQ(names_in(zone / "_backup"), (std::vector<std::string>{"vase_original.stl"}));
}

// A refused exchange must leave the folder untouched, so both refusals are compared with a
// snapshot taken before them.
TEST(WorkzoneBackup, ExchangeChecksBeforeMovingAnything) {
    const fs::path zone = morcela::test::scratch_dir("backup_exchange_checks");
    write_ply_body(zone / "vase+Sca.ply", 1);
    fs::create_directories(zone / "_backup");
    write_ply_body(zone / "_backup" / "vase_original.ply", 1);
    std::ofstream(zone / "vase.ply") << "a file of the arrival name";
    const auto before = snapshot(zone);
    struct Case {
        fs::path incoming;
        ExchangeFailure::Kind kind;
        const char* name;
    };
    // In the first case vase.ply is taken as well, yet the missing backup is what gets reported,
    // so that check comes first. The reported name differs by kind: the archived file when it is
    // missing, the arrival name when that is taken.
    for (const Case& c : {Case{zone / "_backup" / "gone.ply", ExchangeFailure::Kind::NotInBackup, "gone.ply"},
                          Case{zone / "_backup" / "vase_original.ply", ExchangeFailure::Kind::NameTaken, "vase.ply"}}) {
        const ExchangeResult result = exchange_bodies(zone, c.incoming, "vase.ply", "vase+Sca.ply");
        ASSERT_TRUE(result.failure) << c.name;
        EXPECT_EQ(result.failure->kind, c.kind) << c.name;
        EXPECT_EQ(result.failure->name, c.name);
        EXPECT_TRUE(result.pairs.empty());
        EXPECT_EQ(snapshot(zone), before) << c.name;
    }
    // The arrival name may be the outgoing body's own.
    fs::remove(zone / "vase.ply");
    write_ply_body(zone / "vase.ply", 4, "pre-analysis result under the same name");
    const ExchangeResult same = exchange_bodies(zone, zone / "_backup" / "vase_original.ply", "vase.ply", "vase.ply");
    ASSERT_FALSE(same.failure);
    // The face counts tell the two apart under one name: 1 face came from the backup and 4 faces
    // went out to it.
    EXPECT_EQ(mesh_signature(zone / "vase.ply"), (MeshSignature{".ply", 1}));
    ASSERT_TRUE(same.outgoing_backup);
    EXPECT_EQ(mesh_signature(*same.outgoing_backup), (MeshSignature{".ply", 4}));
}

// Runs the same exchange with a different directory locked each time. With the root locked no body
// can leave it; with _backup locked none can enter it. In both cases the unrelated stray.stl has
// to be in its place afterwards too.
TEST(WorkzoneBackup, FailingMoveLeavesEveryFileWhereItWas) {
    for (const char* locked : {"", "_backup"}) {
        const fs::path zone = morcela::test::scratch_dir(std::string("backup_exchange_read_only") + locked);
        write_ply_body(zone / "vase+Sca.ply", 1, "scaled");
        morcela::test::write_box_stl(zone / "stray.stl", 0.0, 1.0);
        fs::create_directories(zone / "_backup");
        write_ply_body(zone / "_backup" / "vase_original.ply", 2, "original");
        const auto before = snapshot(zone);
        // Joining an empty string to the zone names the zone itself, so the first pass locks the
        // root.
        morcela::test::ReadOnlyDir lock(zone / locked);
        if (!lock.active()) GTEST_SKIP() << lock.why_not();
        const ExchangeResult result =
            exchange_bodies(zone, zone / "_backup" / "vase_original.ply", "vase.ply", "vase+Sca.ply");
        lock.restore();
        ASSERT_TRUE(result.failure) << locked;
        EXPECT_EQ(result.failure->kind, ExchangeFailure::Kind::MoveFailed);
        EXPECT_FALSE(result.failure->detail.empty());
        EXPECT_FALSE(result.outgoing_backup);
        EXPECT_EQ(snapshot(zone), before) << locked;
    }
}

// The root can send its bodies away but the archived one cannot come back: what moved returns.
TEST(WorkzoneBackup, ExchangeRollsBackWhenTheIncomingBodyCannotMove) {
    const fs::path zone = morcela::test::scratch_dir("backup_exchange_rollback");
    write_ply_body(zone / "vase+Sca.ply", 1, "scaled");
    // The incoming body lies outside _backup so that locking its folder blocks this one move
    // alone. The outgoing body can still be archived first, which gives the rollback something to
    // undo.
    fs::create_directories(zone / "elsewhere");
    write_ply_body(zone / "elsewhere" / "vase_original.ply", 2, "original");
    const auto before = snapshot(zone);
    morcela::test::ReadOnlyDir lock(zone / "elsewhere");
    if (!lock.active()) GTEST_SKIP() << lock.why_not();
    const ExchangeResult result =
        exchange_bodies(zone, zone / "elsewhere" / "vase_original.ply", "vase.ply", "vase+Sca.ply");
    lock.restore();
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, ExchangeFailure::Kind::MoveFailed);
    // The failure names the body by the name it should have arrived under, not by its archived
    // name vase_original.ply.
    EXPECT_EQ(result.failure->name, "vase.ply");
    auto after = snapshot(zone);
    EXPECT_EQ(after, before);
}

// Follows two generations of the paint table, of 4 and 2 faces, through installation, a failed
// installation, undo and redo. The face count is what ties a body to its table, and each archive
// folder is named after the stem passed in by the caller.
TEST(WorkzoneBackup, PaintTableGenerations) {
    const fs::path zone = morcela::test::scratch_dir("backup_paint_tables");
    write_table(zone, 4);
    EXPECT_EQ(table_face_count(table_path(zone)), 4u);
    EXPECT_EQ(table_face_count(zone / "missing.npz"), std::nullopt);
    write_ply_body(zone / "vase.ply", 4);

    // Simplify installs a 2-face generation; the 4-face one is archived under the old stem.
    Eigen::MatrixX3d verts = Eigen::MatrixX3d::Zero(3, 3);
    Eigen::MatrixX3i faces(2, 3);
    faces << 0, 1, 2, 0, 2, 1;
    install_new_paint_table(zone, "vase", zone / "vase-SIM.ply", verts, faces, {"", "8"}, {{1, 2, 3}, {4, 5, 6}},
                            {{9, 9, 9}});
    EXPECT_EQ(table_face_count(table_path(zone)), 2u);
    EXPECT_EQ(table_face_count(zone / "_backup" / "_paint_vase" / "source_paint.npz"), 4u);
    // The installation also writes the sidecar of the new body, with face i mapped to row i of the
    // new table. The test has not written vase-SIM.ply itself by then.
    EXPECT_EQ(io::load_sidecar(zone / "vase-SIM.ply"), (std::vector<std::int32_t>{0, 1}));
    const auto table = morcela::core::read_npz(table_path(zone));
    // The paint strings are stored end to end, and row i spans offsets i to i + 1. The strings ""
    // and "8" thus give the single byte 8 with offsets 0, 0, 1: row 0 is empty and row 1 covers
    // one byte.
    EXPECT_EQ(table.at("paint_bytes").as<std::uint8_t>(), (std::vector<std::uint8_t>{'8'}));
    EXPECT_EQ(table.at("paint_offsets").as<std::int64_t>(), (std::vector<std::int64_t>{0, 0, 1}));
    EXPECT_EQ(table.at("n_import").as<std::int64_t>(), (std::vector<std::int64_t>{2}));

    // A failed installation puts the previous table back.
    EXPECT_THROW(install_new_paint_table(zone, "vase-SIM", zone / "x.ply", verts, faces, {"only one"}, {}, {}),
                 std::exception);
    EXPECT_EQ(table_face_count(table_path(zone)), 2u);
    EXPECT_FALSE(fs::exists(zone / "_backup" / "_paint_vase-SIM"));

    EXPECT_EQ(find_matching_paint_archive(zone, 4), zone / "_backup" / "_paint_vase");
    EXPECT_EQ(find_matching_paint_archive(zone, 3), std::nullopt);
    // Without a known face count nothing matches, rather than the first archive found.
    EXPECT_EQ(find_matching_paint_archive(zone, std::nullopt), std::nullopt);

    // Undoing Simplify brings the 4-face generation back; redoing it the 2-face one.
    EXPECT_TRUE(restore_matching_table(zone, zone / "vase.ply", "vase-SIM"));
    EXPECT_EQ(table_face_count(table_path(zone)), 4u);
    EXPECT_EQ(table_face_count(zone / "_backup" / "_paint_vase-SIM" / "source_paint.npz"), 2u);
    EXPECT_FALSE(restore_matching_table(zone, zone / "vase.ply", "vase-SIM"));  // already current
    write_ply_body(zone / "vase-SIM.ply", 2);
    EXPECT_TRUE(restore_matching_table(zone, zone / "vase-SIM.ply", "vase"));
    EXPECT_EQ(table_face_count(table_path(zone)), 2u);
    EXPECT_EQ(table_face_count(zone / "_backup" / "_paint_vase" / "source_paint.npz"), 4u);
}

TEST(WorkzoneBackup, FailedTableSwapPutsTheTableBack) {
    const fs::path zone = morcela::test::scratch_dir("backup_paint_swap_rollback");
    write_table(zone, 4);
    const auto before = snapshot(zone);
    // A missing archive makes the swap return false, and the current table must be back in its
    // place.
    EXPECT_FALSE(swap_paint_from_archive(zone, zone / "_backup" / "_paint_missing", "vase"));
    // This removal deletes a directory only when it is empty and throws otherwise, so a table left
    // parked in _backup would end the test here.
    fs::remove(zone / "_backup");
    EXPECT_EQ(snapshot(zone), before);

    // The current table is parked, then the archive cannot move: the table comes back.
    fs::create_directories(zone / "locked");
    write_table(zone / "locked" / "gen", 2);
    const fs::path archive = zone / "locked" / "gen" / "_paint";
    const auto with_archive = snapshot(zone);
    // Moving _paint away changes its parent folder, so locking gen is enough to block it while
    // _backup stays writable for parking the current table.
    morcela::test::ReadOnlyDir lock(zone / "locked" / "gen");
    if (!lock.active()) GTEST_SKIP() << lock.why_not();
    EXPECT_FALSE(swap_paint_from_archive(zone, archive, "vase"));
    lock.restore();
    EXPECT_EQ(snapshot(zone), with_archive);
    EXPECT_EQ(names_in(zone / "_backup"), std::vector<std::string>{});
    // The same call succeeds once the lock is gone, which shows that the lock alone caused the
    // failure and that the rollback left both tables usable.
    EXPECT_TRUE(swap_paint_from_archive(zone, archive, "vase"));
    EXPECT_EQ(table_face_count(table_path(zone)), 2u);
    EXPECT_EQ(table_face_count(zone / "_backup" / "_paint_vase" / "source_paint.npz"), 4u);
}
