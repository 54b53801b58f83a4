// PLY files: colours per vertex or per face, polygons, byte orders, and the choice of
// reader by extension.
#include "io/ply.hpp"

#include "io/format_error.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

template <typename T>
std::string big_endian(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace

TEST(Ply, RoundTripKeepsTrianglesAndFaceColours) {
    const auto dir = test::scratch_dir("ply_round_trip");
    geom::IndexedMesh m;
    m.V.resize(4, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    m.F.resize(2, 3);
    m.F << 0, 1, 2, 0, 3, 1;
    m.face_rgb = {{1, 2, 3}, {250, 128, 0}};
    io::write_ply(dir / "m.ply", m);
    const auto back = io::read_ply(dir / "m.ply");
    EXPECT_EQ(back.V.rows(), 6);  // three own vertices per triangle
    ASSERT_EQ(back.F.rows(), 2);
    EXPECT_EQ(back.face_rgb, m.face_rgb);
    for (Eigen::Index f = 0; f < 2; ++f)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(back.V.row(back.F(f, k)), m.V.row(m.F(f, k)));

    m.face_rgb.clear();
    EXPECT_THROW(io::write_ply(dir / "plain.ply", m), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "plain.ply"));
}

TEST(Ply, BigEndianFaceColoursWithoutVertexColours) {
    const auto dir = test::scratch_dir("ply_big_endian");
    std::string bytes =
        "ply\nformat binary_big_endian 1.0\nelement vertex 4\nproperty double x\nproperty double y\n"
        "property double z\nelement face 1\nproperty list uchar uint vertex_indices\nproperty uchar red\n"
        "property uchar green\nproperty uchar blue\nend_header\n";
    const double coords[4][3] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    for (const auto& p : coords)
        for (double v : p) bytes += big_endian(v);
    bytes += '\x04';
    for (std::uint32_t i : {0u, 1u, 2u, 3u}) bytes += big_endian(i);
    bytes += "\x0a\x14\x1e";
    test::write_all(dir / "be.ply", bytes);
    const auto m = io::read_ply(dir / "be.ply");
    ASSERT_EQ(m.F.rows(), 2);  // the quad as a fan
    EXPECT_EQ(m.F.row(1), Eigen::RowVector3i(0, 2, 3));
    EXPECT_EQ(m.V.row(2), Eigen::RowVector3d(2, 2, 0));
    EXPECT_EQ(m.face_rgb, (std::vector<geom::Rgb>{{10, 20, 30}, {10, 20, 30}}));
}

TEST(Ply, RefusalsNameTheFile) {
    const auto dir = test::scratch_dir("ply_refusals");
    const auto path = dir / "bad.ply";
    test::write_all(path, "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                          "property float z\nend_header\n1 2 nan\n");
    try {
        io::read_ply(path);
        ADD_FAILURE() << "accepted";
    } catch (const io::FormatError& e) {
        EXPECT_EQ(e.file(), path);
        EXPECT_EQ(e.reason(), "non-finite point coordinates");
    }
    EXPECT_THROW(io::read_ply(dir / "missing.ply"), io::FormatError);
}

TEST(Ply, ReadMeshChoosesTheReaderByExtension) {
    const auto dir = test::scratch_dir("ply_read_mesh");
    geom::IndexedMesh m;
    m.V.resize(3, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    m.F.resize(1, 3);
    m.F << 0, 1, 2;
    m.face_rgb = {{7, 8, 9}};
    io::write_ply(dir / "m.PLY", m);
    EXPECT_TRUE(io::read_mesh(dir / "m.PLY").has_rgb());
    io::write_stl(dir / "m.stl", m);
    EXPECT_FALSE(io::read_mesh(dir / "m.stl").has_rgb());
    fs::copy_file(dir / "m.stl", dir / "m.dat");
    EXPECT_EQ(io::read_mesh(dir / "m.dat").F.rows(), 1);  // any other name is read as STL
    EXPECT_THROW(io::read_mesh(dir / "m.ply"), io::FormatError);
}
