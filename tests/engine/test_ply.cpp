// PLY files: colours per vertex or per face, polygons, byte orders, and the choice of
// reader by extension.
#include "io/ply.hpp"

#include "core/error.hpp"
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// Copies the value's bytes and reverses them, which yields big-endian order only on a
// little-endian host: there the number 1 as a uint32_t is stored 01 00 00 00 and comes out as 00
// 00 00 01.
template <typename T>
std::string big_endian(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// Appends the bytes as they lie in memory, so this too relies on a little-endian host. The caller
// names T, since its size decides the layout: three int32_t values make 12 bytes.
template <typename T>
std::string little_endian(std::initializer_list<T> values) {
    std::string bytes;
    for (T value : values) bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
}

const std::string kVertices = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
const std::string kFaces = "element face 1\nproperty list uchar int vertex_indices\n";
// Nine floats, 36 bytes, matching the three records that kVertices declares.
const std::string kBinaryVertices = little_endian<float>({0, 0, 0, 1, 0, 0, 0, 1, 0});

// The data starts right after the line feed of end_header; in a binary file one extra byte there
// would shift every value that follows.
std::string ply(const std::string& format, const std::string& elements, const std::string& data) {
    return "ply\nformat " + format + " 1.0\n" + elements + "end_header\n" + data;
}

// Reads a PLY with the address space allowed to grow by 512 MiB at most, then ends the
// process: 0 when the file is refused as malformed, 1 on any other error, 2 when it loads.
[[noreturn]] void read_in_bounded_memory(const fs::path& path) {
    // The first field of statm is the total size of the process in pages. RLIMIT_AS limits the
    // whole address space, so the present size has to be added to the 512 MiB allowance.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
    const rlimit bound{limit, limit};
    // The hard limit is lowered as well and stays so for the rest of the process, so this function
    // must run in a child, as EXPECT_EXIT provides.
    setrlimit(RLIMIT_AS, &bound);
    try {
        io::read_ply(path);
    } catch (const io::FormatError&) {
        // _Exit ends the process without running destructors or exit handlers, so the status comes
        // from this function alone. An allocation that fails under the limit ends in the branch
        // below with status 1.
        std::_Exit(0);
    } catch (...) {
        std::_Exit(1);
    }
    std::_Exit(2);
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
    // The vertex numbering changes in the round trip, so positions are compared corner by corner,
    // each mesh looked up through its own indices.
    for (Eigen::Index f = 0; f < 2; ++f)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(back.V.row(back.F(f, k)), m.V.row(m.F(f, k)));

    m.face_rgb.clear();
    // A mesh without face colours must be refused before the file is created, so that no empty or
    // partial file is left behind.
    EXPECT_THROW(io::write_ply(dir / "plain.ply", m), InternalError);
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
    // The list length is a single uchar and has no byte order; the four indices after it are
    // swapped.
    bytes += '\x04';
    for (std::uint32_t i : {0u, 1u, 2u, 3u}) bytes += big_endian(i);
    // Red 10, green 20, blue 30. The first byte has the value of a line feed, which must be read
    // as data here. Both triangles of the quad, 0 1 2 and 0 2 3, get this colour.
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
        // Reached only if the read did not throw; without it an accepted file would pass the test
        // unnoticed.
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
    // The upper-case name shows that the extension is matched without regard to case, as the
    // colours survive read_mesh.
    io::write_ply(dir / "m.PLY", m);
    EXPECT_TRUE(io::read_mesh(dir / "m.PLY").has_rgb());
    io::write_stl(dir / "m.stl", m);
    EXPECT_FALSE(io::read_mesh(dir / "m.stl").has_rgb());
    fs::copy_file(dir / "m.stl", dir / "m.dat");
    EXPECT_EQ(io::read_mesh(dir / "m.dat").F.rows(), 1);  // any other name is read as STL
    // Only m.PLY was written, so on a case-sensitive file system this name does not exist and the
    // read must fail.
    EXPECT_THROW(io::read_mesh(dir / "m.ply"), io::FormatError);
}

// A record without properties takes no bytes in a binary file, so its count has to be limited by
// the bytes that are left. binary_data holds 36 bytes of vertices, 1 of list length and 12 of
// indices: after the vertices 13 remain, so 13 blank records load and 14 are refused. In long_list
// the length byte says 255 indices, 1020 bytes, where 12 remain.
TEST(Ply, ElementCountsAreCheckedAgainstTheRestOfTheFile) {
    const auto dir = test::scratch_dir("ply_counts");
    const std::string ascii_data = "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    const std::string binary_data = kBinaryVertices + "\x03" + little_endian<std::int32_t>({0, 1, 2});
    const std::string long_list = kBinaryVertices + "\xff" + little_endian<std::int32_t>({0, 1, 2});
    auto blank = [](const std::string& count) { return "element blank " + count + "\n"; };
    const std::string exceeds = "the PLY element 'blank' count exceeds the file";
    const std::string long_face = "a list of element 'face' is longer than the rest of the file";
    struct Case {
        const char* what;
        std::string bytes;
        std::string refusal;  // empty: the triangle loads
    };
    const std::vector<Case> cases = {
        {"binary element of no properties and 10^11 records",
         ply("binary_little_endian", kVertices + blank("100000000000") + kFaces, binary_data), exceeds},
        {"ASCII element of no properties and 10^11 records",
         ply("ascii", blank("100000000000") + kVertices + kFaces, ascii_data), exceeds},
        {"ASCII element of no properties, more records than bytes left",
         ply("ascii", kVertices + kFaces + blank("8"), ascii_data), exceeds},
        {"binary element of no properties, more records than bytes left",
         ply("binary_little_endian", kVertices + blank("14") + kFaces, binary_data), exceeds},
        {"binary face list longer than the rest of the file",
         ply("binary_little_endian", kVertices + kFaces, long_list), long_face},
        {"ASCII face list longer than the rest of the file",
         ply("ascii", kVertices + kFaces, "0 0 0\n1 0 0\n0 1 0\n9 0 1 2 0 1 2\n"), long_face},
        {"ASCII element of no properties, an empty line each",
         ply("ascii", blank("2") + kVertices + kFaces, "\n\n" + ascii_data), ""},
        {"ASCII without a line feed at the end", ply("ascii", kVertices + kFaces, "0 0 0 1 0 0 0 1 0 3 0 1 2"), ""},
        {"binary element of no properties, as many records as bytes left",
         ply("binary_little_endian", kVertices + blank("13") + kFaces, binary_data), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "counts.ply";
        test::write_all(path, c.bytes);
        try {
            const auto mesh = io::read_ply(path);
            // Covers both directions: a file accepted against expectation fails here, and one
            // refused against expectation fails in the handler, where its reason is compared with
            // the empty string.
            EXPECT_EQ(c.refusal, "") << "accepted";
            EXPECT_EQ(mesh.F.rows(), 1);
        } catch (const io::FormatError& e) {
            EXPECT_EQ(e.reason(), c.refusal);
        }
    }
}

// Colours are kept per triangle, not per face. In the first case a plain triangle, a coloured one
// and a coloured quad make 4 triangles: grey, one colour, and the quad's colour twice. Once one
// triangle has a colour, plain ones are filled with grey on either side of it. A coloured face of
// 2 corners makes no triangle, so in the third case no colours are kept.
TEST(Ply, FaceColoursStayWithTheirFaces) {
    const auto dir = test::scratch_dir("ply_face_colours");
    const std::string vertices = "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
    auto faces = [](int count, bool coloured) {
        return "element face " + std::to_string(count) + "\nproperty list uchar int vertex_indices\n" +
               (coloured ? "property uchar red\nproperty uchar green\nproperty uchar blue\n" : "");
    };
    const std::string points = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
    constexpr geom::Rgb grey = geom::DEFAULT_RGB;
    struct Case {
        const char* what;
        std::string elements;
        std::string faces;
        std::vector<geom::Rgb> rgb;
    };
    const std::vector<Case> cases = {
        {"plain faces, then coloured ones", faces(1, false) + faces(2, true),
         "3 0 1 2\n3 0 2 3 10 20 30\n4 0 1 2 3 40 50 60\n", {grey, {10, 20, 30}, {40, 50, 60}, {40, 50, 60}}},
        {"coloured faces, then plain ones", faces(1, true) + faces(2, false), "3 0 1 2 10 20 30\n3 0 2 3\n3 1 2 3\n",
         {{10, 20, 30}, grey, grey}},
        {"plain faces, then coloured ones of fewer than 3 corners", faces(2, false) + faces(1, true),
         "3 0 1 2\n3 0 2 3\n2 0 1 10 20 30\n", {}},
        {"every face coloured, in two elements", faces(1, true) + faces(1, true),
         "3 0 1 2 10 20 30\n3 0 2 3 40 50 60\n", {{10, 20, 30}, {40, 50, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "colours.ply";
        test::write_all(path, ply("ascii", vertices + c.elements, points + c.faces));
        const auto mesh = io::read_ply(path);
        EXPECT_EQ(mesh.face_rgb, c.rgb);
        if (!c.rgb.empty()) {
            EXPECT_EQ(mesh.face_rgb.size(), std::size_t(mesh.F.rows()));
        }
    }
}

TEST(Ply, RoomForFacesIsBoundedByTheFileSize) {
    // 128 MiB of data (a sparse file) announcing a face per byte: room for that many
    // triangles would take gigabytes, for the faces of three corners it can hold about 120 MiB.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child process runs this test again from its start, so it builds
    // the file itself before it reaches the read.
    const auto path = test::scratch_dir("ply_face_room") / "faces.ply";
    const std::uint64_t data_bytes = std::uint64_t{128} << 20;
    const std::string faces =
        "element face " + std::to_string(data_bytes) + "\nproperty list uchar int vertex_indices\n";
    const std::string header = ply("binary_little_endian", faces, "");
    // The first face refers to a vertex the file does not have.
    test::write_all(path, header + "\x03" + little_endian<std::int32_t>({0, 1, 2}));
    // Extends the file with zeros up to the announced size; the 13 bytes of the first face already
    // written count as part of the data. A face of three corners takes 13 bytes, so at most about
    // 10.3 million of the 134 million announced can be there.
    fs::resize_file(path, header.size() + data_bytes);
    // Status 0 means a FormatError, so the reader got as far as judging the content; running out
    // of memory would give 1. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(read_in_bounded_memory(path), ::testing::ExitedWithCode(0), "");
    fs::remove(path);
}

// Vertex colours are returned only when all three channels are present, and colours of faces do
// not end up among them. A value of 300 in a uchar channel is held at 255.
TEST(Ply, VertexColoursOnRequest) {
    const auto path = test::scratch_dir("ply_vertex_colours") / "colours.ply";
    const std::string rgb = "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    struct Case {
        const char* what;
        std::string elements;
        std::string data;
        std::vector<geom::Rgb> vertex_rgb;
    };
    const std::vector<Case> cases = {
        {"vertices coloured", kVertices + rgb + kFaces, "0 0 0 10 20 30\n1 0 0 300 0 255\n0 1 0 1 2 3\n3 0 1 2\n",
         {{10, 20, 30}, {255, 0, 255}, {1, 2, 3}}},
        {"only two of the three channels", kVertices + "property uchar red\nproperty uchar green\n" + kFaces,
         "0 0 0 1 2\n1 0 0 1 2\n0 1 0 1 2\n3 0 1 2\n", {}},
        {"faces coloured", kVertices + kFaces + rgb, "0 0 0\n1 0 0\n0 1 0\n3 0 1 2 7 8 9\n", {}},
        {"no colours", kVertices + kFaces, "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_all(path, ply("ascii", c.elements, c.data));
        // A read must replace what the caller passes in, also when the file has no vertex colours:
        // the entry has to be gone in the last three cases.
        std::vector<geom::Rgb> vertex_rgb{{9, 9, 9}};  // left over from an earlier read
        const auto mesh = io::read_ply(path, &vertex_rgb);
        EXPECT_EQ(vertex_rgb, c.vertex_rgb);
        EXPECT_EQ(io::read_ply(path).face_rgb, mesh.face_rgb);  // the same mesh either way
        EXPECT_EQ(mesh.F.rows(), 1);
    }
    // The same holds for a read that throws: the old entry is cleared, so a caller that catches
    // the error does not keep colours of another file.
    std::vector<geom::Rgb> vertex_rgb{{9, 9, 9}};
    EXPECT_THROW(io::read_ply(path.parent_path() / "missing.ply", &vertex_rgb), io::FormatError);
    EXPECT_TRUE(vertex_rgb.empty());
}
