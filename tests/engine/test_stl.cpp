// STL files: binary and ASCII reading, the choice between them, and refusals.
#include "io/stl.hpp"

#include "core/error.hpp"
#include "io/format_error.hpp"

#include "file_text.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// Two triangles sharing the edge 0-1, which they run in opposite directions. Coordinates such as
// 0.1 and 3.3 have no exact float value, so a round trip shows the narrowing.
geom::IndexedMesh two_triangles() {
    geom::IndexedMesh m;
    m.V.resize(4, 3);
    m.V << 0, 0, 0, 1.5, 0, 0, 0, 2.25, 0, 0.1, 0.2, 3.3;
    m.F.resize(2, 3);
    m.F << 0, 1, 2, 0, 3, 1;
    return m;
}

// The triangle soup expected back from a mesh: its corners as floats, three per triangle.
Eigen::MatrixX3d soup_of(const geom::IndexedMesh& m) {
    // Each coordinate goes through float and back to double, as the file stores floats; comparing
    // with the mesh's own doubles would fail at 0.1.
    Eigen::MatrixX3d V(3 * m.F.rows(), 3);
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) V(3 * f + k, a) = static_cast<float>(m.V(m.F(f, k), a));
    return V;
}

// Builds an 80-byte header, a 4-byte count and facets of 50 bytes. The announced count is separate
// from the number of facets written, so a test can make the header disagree with the content.
// Header text beyond 80 bytes is cut before it can reach the count.
std::string binary_stl(std::uint32_t announced, const std::string& header_text, int triangles) {
    std::string bytes(84, '\0');
    std::memcpy(bytes.data(), header_text.data(), std::min<std::size_t>(header_text.size(), 80));
    std::memcpy(bytes.data() + 80, &announced, 4);
    for (int t = 0; t < triangles; ++t) {
        std::string facet(50, '\0');
        // Triangle t lies in the plane z = t, so no two triangles share a corner and a misplaced
        // one shows in its z. The corners follow the 12 bytes of the normal, which stays zero like
        // the last two bytes.
        const float corners[9] = {0, 0, float(t), 1, 0, float(t), 0, 1, float(t)};
        std::memcpy(facet.data() + 12, corners, 36);
        bytes += facet;
    }
    return bytes;
}

}  // namespace

TEST(Stl, BinaryRoundTripGivesTheTrianglesAsFloats) {
    const auto dir = test::scratch_dir("stl_round_trip");
    const auto m = two_triangles();
    io::write_stl(dir / "m.stl", m);
    EXPECT_EQ(fs::file_size(dir / "m.stl"), 84u + 2 * 50);
    const auto soup = io::read_stl(dir / "m.stl", io::StlPoints::PerTriangle);
    EXPECT_EQ(soup.V, soup_of(m));
    ASSERT_EQ(soup.F.rows(), 2);
    // Without sharing, corners are numbered in file order, so the second triangle is 3, 4, 5.
    EXPECT_EQ(soup.F.row(1), Eigen::RowVector3i(3, 4, 5));
    EXPECT_FALSE(soup.has_rgb());
    // Shared points in order of first use: 0, 1, 2, then 3.
    const auto shared = io::read_stl(dir / "m.stl");
    ASSERT_EQ(shared.V.rows(), 4);
    EXPECT_EQ(shared.F.row(1), Eigen::RowVector3i(0, 3, 1));
    // In the soup, rows 3, 4 and 5 are the second triangle's points 0, 3 and 1. Point 3 is
    // therefore first met in row 4, not row 3.
    for (Eigen::Index i = 0; i < 4; ++i) EXPECT_EQ(shared.V.row(i), soup_of(m).row(i < 3 ? i : 4)) << i;
    // A file whose header begins with "solid" is still binary when its size says so.
    test::write_all(dir / "solid.stl", binary_stl(2, "solid but binary", 2));
    // Two announced facets need 84 + 2 x 50 = 184 bytes, exactly what the file holds.
    EXPECT_EQ(io::read_stl(dir / "solid.stl").F.rows(), 2);
    // Bytes after the announced triangles are ignored; no triangle gives an empty mesh.
    test::write_all(dir / "tail.stl", binary_stl(1, "x", 2) + "trailing");
    // One facet is announced, while a second one and eight stray bytes follow it.
    EXPECT_EQ(io::read_stl(dir / "tail.stl").F.rows(), 1);
    test::write_all(dir / "none.stl", binary_stl(0, "x", 0));
    EXPECT_EQ(io::read_stl(dir / "none.stl").F.rows(), 0);
}

TEST(Stl, AsciiFacetsAndPolygonsAsFans) {
    const auto dir = test::scratch_dir("stl_ascii");
    test::write_all(dir / "a.stl",
                    "solid part one\r\n"
                    "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n"
                    "      vertex 0 1 0\n    endloop\n  endfacet\n"
                    "  FACET NORMAL 0 0 1 OUTER LOOP VERTEX 0 0 1 VERTEX 1 0 1 VERTEX 1 1 1 VERTEX 0 1 1.5e0\n"
                    "  ENDLOOP ENDFACET\n"
                    "endsolid part one\nsolid two\nfacet normal 0 0 0 outer loop vertex 0.1 0 0 vertex 1 0 0\n"
                    "vertex 0 1 0 endloop endfacet\nendsolid\n");
    // The text mixes line endings, upper and lower case, and facets spread over several lines or
    // written on one, so only the sequence of words may matter to the reader.
    const auto m = io::read_stl(dir / "a.stl");
    ASSERT_EQ(m.F.rows(), 4);  // the quad in two triangles, the second solid too
    EXPECT_EQ(m.V.row(m.F(1, 0)), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(m.V.row(m.F(2, 2)), Eigen::RowVector3d(0, 1, 1.5));  // second fan triangle: 0, 2, 3
    // The expected value is the float nearest 0.1 widened to double, which is not the double 0.1.
    EXPECT_EQ(m.V(m.F(3, 0), 0), static_cast<double>(0.1f));  // coordinates are floats
    // Three points come from the first facet, four from the quad, and only (0.1, 0, 0) is new in
    // the last.
    EXPECT_EQ(m.V.rows(), 8);  // (1, 0, 0) and (0, 1, 0) of the last solid are shared with the first

    // 0 and -0 are one point.
    test::write_all(dir / "zero.stl", "solid z\nfacet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0\n"
                                      "endloop endfacet facet normal 0 0 1 outer loop vertex -0 0 0 vertex 0 1 0\n"
                                      "vertex -1 0 0 endloop endfacet endsolid\n");
    // Six corners with two repeated. Comparing the bits of the coordinates would part -0 from 0
    // and give five points.
    EXPECT_EQ(io::read_stl(dir / "zero.stl").V.rows(), 4);
}

TEST(Stl, LargeFilesReadWholeOrRefused) {
    // Files of many megabytes are read by slices on several threads: every slice lands in place.
    const auto dir = test::scratch_dir("stl_large");
    const std::string bytes = binary_stl(400000, "large", 400000);  // 20 MB
    test::write_all(dir / "large.stl", bytes);
    const auto soup = io::read_stl(dir / "large.stl", io::StlPoints::PerTriangle);
    ASSERT_EQ(soup.F.rows(), 400000);
    // The second corner of triangle t is (1, 0, t), so its z tells which facet really landed in
    // that row, at both ends and in between.
    for (const Eigen::Index t : {Eigen::Index(0), Eigen::Index(167772), Eigen::Index(399999)})
        EXPECT_EQ(soup.V.row(3 * t + 1), Eigen::RowVector3d(1, 0, static_cast<float>(t))) << t;
    const auto shared = io::read_stl(dir / "large.stl");
    EXPECT_EQ(shared.V.rows(), 3 * 400000);  // no two triangles share a corner
    // The bounds come as pairs of minimum and maximum for x, y and z; z ends at 399999, the index
    // of the last triangle.
    EXPECT_EQ(io::read_stl_bounds(dir / "large.stl"), (std::array<double, 6>{0, 1, 0, 1, 0, 399999}));
    // Cut short by one facet, or with a NaN far into it: refused, not read past its end.
    test::write_all(dir / "cut.stl", bytes.substr(0, bytes.size() - 50));
    std::string nan_bytes = bytes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Skips the header and count, then 300000 facets, then 20 bytes: 12 of normal and 8 for x and
    // y. The NaN thus replaces the z of that facet's first corner.
    std::memcpy(nan_bytes.data() + 84 + 50 * 300000 + 20, &nan, 4);
    test::write_all(dir / "nan.stl", nan_bytes);
    const struct {
        const char* file;
        const char* reason;
    } broken[] = {
        {"cut.stl", "the header announces 400000 triangles, the file holds 399999"},
        {"nan.stl", "non-finite"},
    };
    // The bounds reader builds no mesh but must refuse the same files, or a broken model would
    // pass until its full read.
    for (const auto& b : broken)
        for (const bool bounds_only : {false, true}) {
            SCOPED_TRACE(std::string(b.file) + (bounds_only ? " bounds" : " mesh"));
            try {
                if (bounds_only) io::read_stl_bounds(dir / b.file);
                else io::read_stl(dir / b.file);
                // Reached only when the reader did not throw. It records the failure without
                // ending the loop, so the remaining combinations still run.
                ADD_FAILURE() << "accepted";
            } catch (const io::FormatError& e) {
                EXPECT_NE(e.reason().find(b.reason), std::string::npos) << e.what();
            }
        }
}

TEST(Stl, BrokenFilesAreRefusedWithTheirName) {
    const auto dir = test::scratch_dir("stl_broken");
    std::string nan_file = binary_stl(1, "x", 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sixteen bytes into the facet is the y of its first corner: 12 of normal, then 4 for x.
    std::memcpy(nan_file.data() + 84 + 16, &nan, 4);
    // Each reason is a fragment searched for in the error's text, so the wording around it may
    // change. The truncated case announces 5 facets, which need 334 bytes, but has 184.
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"truncated", binary_stl(5, "x", 2), "the header announces 5 triangles, the file holds 2"},
        {"too short", "abc", "too short"},
        {"empty", "", "too short"},
        {"ascii word that is no number", "solid x\n facet normal nonsense\n", "is not a number"},
        {"ascii facet without its end", "solid x\nfacet normal 0 0 1 outer loop vertex 0 0 0 endfacet\n", "'endloop'"},
        {"not finite", nan_file, "non-finite"},
    };
    // The soup reader refuses the same files for the same reasons.
    std::vector<float> room;
    // The reader asks for room for n triangles and writes nine floats for each. The vector keeps
    // ownership, so it has to outlive the read.
    const auto storage = [&](std::size_t n) {
        room.resize(9 * n);
        return room.data();
    };
    // Wrapping both readers in one signature drops read_stl's result and lets the same table run
    // through each.
    const std::function<void(const fs::path&)> readers[] = {
        [](const fs::path& p) { io::read_stl(p); },
        [&](const fs::path& p) { io::read_stl_soup(p, storage); },
    };
    for (const auto& read : readers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto path = dir / "bad.stl";
            test::write_all(path, c.bytes);
            try {
                read(path);
                ADD_FAILURE() << "accepted";
            } catch (const io::FormatError& e) {
                // One path is rewritten for every case, and the error has to carry that path as
                // well as the reason.
                EXPECT_EQ(e.file(), path);
                EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
            }
        }
        // A path that cannot be opened as a file, whether absent or a folder, must raise the same
        // error type as bad content, so callers need only one handler.
        EXPECT_THROW(read(dir / "missing.stl"), io::FormatError);
        EXPECT_THROW(read(dir), io::FormatError);
    }
}

TEST(Stl, SoupHasTheCoordinatesOfTheTrianglesRead) {
    const auto dir = test::scratch_dir("stl_soup");
    auto m = two_triangles();
    m.V(2, 0) = -0.0;  // kept as the file has it
    io::write_stl(dir / "binary.stl", m);
    test::write_all(dir / "ascii.stl",
                    "solid s\nfacet normal 0 0 1 outer loop vertex -0 0.1 1e-3 vertex 1 0 0 vertex 1 1 0\n"
                    "vertex 0 1 0 endloop endfacet\nendsolid s\n");
    test::write_all(dir / "empty.stl", binary_stl(0, "x", 0));
    for (const char* name : {"binary.stl", "ascii.stl", "empty.stl"}) {
        SCOPED_TRACE(name);
        std::vector<float> soup;
        int calls = 0;
        io::read_stl_soup(dir / name, [&](std::size_t n) {
            ++calls;
            soup.resize(9 * n);
            return soup.data();
        });
        // Room is asked for once, even when the file has no triangle and n is 0.
        EXPECT_EQ(calls, 1);
        const auto per_triangle = io::read_stl(dir / name, io::StlPoints::PerTriangle);
        ASSERT_EQ(soup.size(), std::size_t(9 * per_triangle.F.rows()));
        for (Eigen::Index c = 0; c < per_triangle.V.rows(); ++c)
            for (int a = 0; a < 3; ++a) {
                const float expected = static_cast<float>(per_triangle.V(c, a));
                float got = soup[std::size_t(3 * c + a)];
                // Compares bytes because == holds for 0 and -0, and the sign of zero is part of
                // what must survive, in binary and ASCII alike.
                EXPECT_EQ(std::memcmp(&got, &expected, 4), 0) << c << " " << a;
            }
    }
    // A file refused from its header never asks for room.
    test::write_all(dir / "truncated.stl", binary_stl(5, "x", 2));
    bool asked = false;
    // Two facets are there where five are announced. The null pointer is never written to, since
    // the refusal comes before the request for room.
    EXPECT_THROW(io::read_stl_soup(dir / "truncated.stl",
                                   [&](std::size_t) {
                                       asked = true;
                                       return nullptr;
                                   }),
                 io::FormatError);
    EXPECT_FALSE(asked);
}

TEST(Stl, WriterRefusesMissingPointsAndLeavesNoFile) {
    const auto dir = test::scratch_dir("stl_write_refusal");
    auto m = two_triangles();
    // The mesh has points 0 to 3, so index 9 refers to nothing. This is the caller's error, hence
    // InternalError and not FormatError.
    m.F(1, 2) = 9;
    EXPECT_THROW(io::write_stl(dir / "m.stl", m), InternalError);
    EXPECT_FALSE(fs::exists(dir / "m.stl"));
}
