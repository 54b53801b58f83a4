/*
 * Checks how paint tables are counted against, stored and brought back on disk, with real files in
 * a scratch folder for each test. The helpers write just enough for that: mesh files with dummy
 * bytes, sidecars with an entry count, and tables where only the number of faces matters. That
 * number works as a fingerprint, telling a split piece from the painted geometry and an archived
 * table from the one that replaced it.
 */
#include "paint/paint_archive.hpp"

#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "paint/workzone_backup.hpp"

#include "test_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace fs = std::filesystem;
namespace io = morcela::io;
using namespace morcela::paint;

namespace {

void touch(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    // Binary mode writes the text byte for byte, with no line-end conversion.
    std::ofstream(path, std::ios::binary) << text;
}

// A mesh file (its bytes do not matter here) with a sidecar of n entries.
void piece_with_sidecar(const fs::path& path, std::size_t n) {
    touch(path);
    io::write_sidecar(path, std::nullopt, n);
}

void write_table(const fs::path& workzone, int faces) {
    Eigen::MatrixX3d verts = Eigen::MatrixX3d::Zero(3, 3);
    Eigen::MatrixX3i tris(faces, 3);
    // All faces are the same triangle on three zero points; only their number tells one table from
    // another.
    for (int f = 0; f < faces; ++f) tris.row(f) << 0, 1, 2;
    write_paint_table(workzone, verts, tris, std::vector<std::string>(faces, "4"),
                      std::vector<std::array<std::uint8_t, 3>>(faces, {1, 2, 3}), {{255, 0, 0}});
}

}  // namespace

TEST(PaintArchive, SplitPiecesAreOtherGeometriesSharingTheTable) {
    const fs::path zone = morcela::test::scratch_dir("paint_archive_count");
    const fs::path body = zone / "vase.ply";
    piece_with_sidecar(body, 7);
    EXPECT_EQ(count_split_pieces(zone, body), 0);  // no table yet
    write_table(zone, 4);
    piece_with_sidecar(zone / "vase_1.ply", 3);          // a piece: counts
    piece_with_sidecar(zone / "vase_2.ply", 5);          // another
    piece_with_sidecar(zone / "vase+Sca.ply", 4);        // the table's geometry (a scaled view): no
    piece_with_sidecar(zone / "vase.PLY", 9);            // the body's own stem: no
    touch(zone / "vase_3.stl");                          // an STL never counts
    piece_with_sidecar(zone / "sub" / "vase_4.ply", 2);  // not at the root: no
    // Only vase_1 and vase_2 remain: .ply files at the root, with another stem than the body and a
    // sidecar count (3 and 5) that differs from the table's 4.
    EXPECT_EQ(count_split_pieces(zone, body), 2);
    EXPECT_EQ(count_split_pieces(zone / "missing", body), 0);
}

TEST(PaintArchive, StepCopiesTakeTheFirstFreeNumber) {
    const fs::path folder = morcela::test::scratch_dir("paint_archive_steps");
    EXPECT_EQ(next_step_copy_path(folder, "vase", ".ply"), folder / "vase_step001.ply");
    touch(folder / "vase_step001.ply");
    touch(folder / "vase_step002.stl");
    // The .stl numbered 002 does not block the .ply with that number: each extension is counted by
    // itself.
    EXPECT_EQ(next_step_copy_path(folder, "vase", ".ply"), folder / "vase_step002.ply");
    EXPECT_EQ(next_step_copy_path(folder, "vase", ".stl"), folder / "vase_step001.stl");
}

TEST(PaintArchive, TableAndCacheGoBesideACopyAndComeBack) {
    const fs::path zone = morcela::test::scratch_dir("paint_archive_roundtrip");
    const fs::path copy = zone / "_backup_vase" / "vase_step001.ply";
    touch(copy);
    EXPECT_FALSE(archive_current_table(zone, copy));  // nothing to archive
    write_table(zone, 4);
    touch(zone / "_paint" / "display_source.json", "{\"v\": 4}");
    ASSERT_TRUE(archive_current_table(zone, copy));
    // The archive takes the copy's stem, so each step copy has its own table beside it.
    EXPECT_EQ(archived_table_path(copy), zone / "_backup_vase" / "vase_step001.paint_table.npz");
    EXPECT_EQ(table_face_count(archived_table_path(copy)), std::optional<std::size_t>(4));
    EXPECT_TRUE(fs::exists(archived_cache_dir(copy) / "display_source.json"));

    // Table and cache are both overwritten, so finding 4 again below can only come from the
    // archive.
    write_table(zone, 2);
    touch(zone / "_paint" / "display_source.json", "{\"v\": 2}");
    ASSERT_TRUE(restore_archived_table(copy, zone));
    EXPECT_EQ(table_face_count(table_path(zone)), std::optional<std::size_t>(4));
    std::ifstream cache(zone / "_paint" / "display_source.json");
    // The stream iterators keep the space in the text, which reading with >> would drop.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cache), {}), "{\"v\": 4}");
    // A mesh without an archived table restores nothing and reports false.
    EXPECT_FALSE(restore_archived_table(zone / "none.ply", zone));
}
