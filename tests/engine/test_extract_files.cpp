/*
 * Tests how extracted pieces are named, coloured and written to disk. next_incremental_path finds
 * a free numbered name, _build_colored_mesh copies chosen faces into a mesh of their own, and
 * _write_piece stores such a mesh, with its source triangles in a sidecar beside it. The tests
 * that touch the disk each work in their own scratch folder.
 */
#include "extract/extract_files.hpp"

#include "core/error.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the file exists on return.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(ExtractFiles, NumberedNamesAndStems) {
    const fs::path dir = test::scratch_dir("extract_names");
    EXPECT_EQ(next_incremental_path(dir, "Extract").filename(), "Extract_001.stl");
    touch(dir / "Extract_001.stl");
    touch(dir / "Extract_003.stl");
    touch(dir / "Extract_002.ply");  // another suffix takes no number away
    // The lowest gap is used, not the number after the highest: with 001 and 003 taken the answer
    // is 002.
    EXPECT_EQ(next_incremental_path(dir, "Extract").filename(), "Extract_002.stl");
    EXPECT_EQ(next_incremental_path(dir, "Extract", ".ply").filename(), "Extract_001.ply");
    // Fills the remaining gaps too. Three digits are a minimum width, so the next name grows to
    // four.
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "Extract_%03d.stl", n);
        touch(dir / name);
    }
    EXPECT_EQ(next_incremental_path(dir, "Extract").filename(), "Extract_1000.stl");
    // Every number taken (up to 1000 here, 9999 in use): refused, nothing overwritten.
    touch(dir / "Extract_1000.stl");
    // The last argument lowers the limit to 1000, so the refusal can be reached without creating
    // 9999 files.
    try {
        next_incremental_path(dir, "Extract", ".stl", 1000);
        FAIL() << "every number is taken";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("Extract_1000.stl is taken"), std::string::npos) << e.what();
    }
    EXPECT_EQ(MAX_INCREMENTAL_NUMBER, 9999);

    // Only a final underscore with at least three digits is cut, and only once: a_001_002 keeps
    // its _001. Two digits are not enough, a letter among the digits spoils the match, and _001
    // stays whole because nothing would be left of it.
    const std::vector<std::pair<std::string, std::string>> stems{
        {"part_004.stl", "part"}, {"part_0007.ply", "part"}, {"a_001_002.stl", "a_001"},
        {"part_12.stl", "part_12"}, {"_001.stl", "_001"}, {"body.stl", "body"}, {"x_1a23.stl", "x_1a23"}};
    for (const auto& [file, stem] : stems) EXPECT_EQ(base_stem(file), stem) << file;
}

TEST(ExtractFiles, ColoursOfPiecesAndCaps) {
    smart_select::PointArray pts(5, 3);
    pts << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 2, 0;
    smart_select::FaceArray faces(3, 3);
    faces << 0, 1, 2, 0, 2, 3, 2, 1, 4;
    const std::vector<geom::Rgb> rgb{{200, 0, 0}, {0, 0, 9}, {200, 0, 0}};
    const std::vector<std::int32_t> src{7, 8, 9};
    const std::vector<smart_select::FaceId> ids{2, 0};
    // Faces 2 and 0 use points 0, 1, 2 and 4, so point 4 becomes row 3 and face (2, 1, 4) becomes
    // (2, 1, 3). The source numbers follow the sorted faces: src[0] = 7, then src[2] = 9.
    const geom::IndexedMesh m = _build_colored_mesh(pts, faces, ids, rgb, &src);
    // Faces ascending, points renumbered in ascending order of their ids (point 3 unused).
    EXPECT_EQ(m.V.rows(), 4);
    EXPECT_EQ(m.V.row(3), pts.row(4));
    EXPECT_EQ(m.F.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(m.F.row(1), Eigen::RowVector3i(2, 1, 3));
    EXPECT_EQ(m.src_tri, (std::vector<std::int32_t>{7, 9}));

    // A tie goes to the smaller packed value.
    const std::vector<smart_select::FaceId> tie{0, 1};
    // Red is the high part of the packed value: (0, 0, 9) packs to 9, far below 200 * 65536 for
    // (200, 0, 0).
    EXPECT_EQ(_dominant_rgb(rgb, tie), (geom::Rgb{0, 0, 9}));
    EXPECT_EQ(_dominant_rgb(rgb, std::vector<smart_select::FaceId>{0, 1, 2}), (geom::Rgb{200, 0, 0}));

    geom::IndexedMesh cap = m;
    // The copied source numbers 7 and 9 must give way to -1, one for each face.
    _colorize_cap(cap, {1, 2, 3}, true);
    EXPECT_EQ(cap.face_rgb, (std::vector<geom::Rgb>{{1, 2, 3}, {1, 2, 3}}));
    EXPECT_EQ(cap.src_tri, (std::vector<std::int32_t>{-1, -1}));
}

TEST(ExtractFiles, PieceWithProvenanceGetsItsSidecarAndLosesItLater) {
    const fs::path dir = test::scratch_dir("extract_write");
    geom::IndexedMesh m;
    m.V.resize(4, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    m.F.resize(2, 3);
    m.F << 0, 1, 2, 0, 3, 1;
    m.face_rgb = {{10, 20, 30}, {40, 50, 60}};
    m.src_tri = {5, -1};
    const fs::path path = dir / "Extract_001.ply";
    _write_piece(m, path);
    EXPECT_EQ(io::load_sidecar(path, 2), (std::vector<std::int32_t>{5, -1}));
    EXPECT_EQ(io::read_ply(path).face_rgb, m.face_rgb);

    // Provenance of the wrong length, then none: the old sidecar goes.
    geom::IndexedMesh wrong = m;
    // One number for two faces cannot be matched up, so no sidecar may remain that a later read
    // would take for this mesh.
    wrong.src_tri = {1};
    _write_piece(wrong, path);
    EXPECT_FALSE(fs::exists(io::sidecar_path(path)));
    // Puts the sidecar back, so that the next check sees it removed by a mesh without provenance.
    _write_piece(m, path);
    geom::IndexedMesh bare = m;
    bare.src_tri.clear();
    _write_piece(bare, path);
    EXPECT_FALSE(fs::exists(io::sidecar_path(path)));

    // Without colour an STL.
    bare.face_rgb.clear();
    _write_piece(bare, dir / "Extract_002.stl");
    // A binary STL has an 80-byte header and a 4-byte count, so a larger file holds triangles as
    // well.
    EXPECT_GT(fs::file_size(dir / "Extract_002.stl"), 84u);
}
