// Saved selection files (write, checked read, match onto a reordered engine), the selections
// folder's names, and the brushes' sphere and stroke.
#include "geom/kdtree.hpp"
#include "smart_select/brush_stroke.hpp"
#include "smart_select/selection_file.hpp"

#include "selection_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace morcela;
using namespace morcela::smart_select;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the newlines as given, and the stream closes on return, so the file is
// complete before a test reads it.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The content is no valid PLY, so the tests using this show that the naming functions go by file
// names alone.
void touch(const fs::path& p) { write_text(p, "x"); }

// The grid with its faces in reverse order.
geom::IndexedMesh reversed(geom::IndexedMesh m) {
    // eval() copies the reversed rows first. Without it the assignment would read rows of m.F that
    // it has already overwritten.
    m.F = m.F.colwise().reverse().eval();
    return m;
}

}  // namespace

TEST(SelectionFile, SavedSelectionLoadsBackOnReorderedFaces) {
    const fs::path dir = test::scratch_dir("sel_roundtrip");
    const auto mesh = test::flat_grid(6, 6);
    auto engine = test::engine_of(mesh);
    engine->_sel = FaceSet{3, 4, 5, 20, 21, 40};
    const fs::path file = dir / "_Sel_001.ply";
    EXPECT_EQ(write_selection_ply(file, engine->_pts, engine->_faces, engine->_sel), 6u);

    const SelectionFile read = read_selection_ply(file);
    EXPECT_EQ(read.faces.rows(), 6);
    // Only the points the faces use are written.
    EXPECT_LE(read.points.rows(), 18);

    auto other = test::engine_of(reversed(mesh));
    // The tree holds the centroids of the other engine in its own row order, so a match found by
    // position yields that engine's face ids.
    geom::KdTree tree(Eigen::MatrixX3d(face_centroids(other->_pts, other->_faces)));
    const SelectionMatch match = match_selection(tree, read);
    EXPECT_FALSE(match.refused());
    EXPECT_EQ(match.bad, 0u);
    // The same faces, under the other engine's ids.
    const auto n = other->_faces.rows();
    FaceSet expected;
    // Reversing n rows sends face f to n - 1 - f, so saved face 3 is expected as n - 4.
    for (FaceId f : engine->_sel) expected.insert(FaceId(n - 1 - f));
    EXPECT_EQ(match.faces, expected);
}

TEST(SelectionFile, TwoMissesOfTenLoadAndThreeAreRefused) {
    auto engine = test::engine_of(test::flat_grid(5, 5));
    geom::KdTree tree(Eigen::MatrixX3d(face_centroids(engine->_pts, engine->_faces)));
    for (const int moved : {2, 3}) {
        // Ten triangles of the body, each with its own corners; `moved` of them lifted 1 mm.
        SelectionFile file;
        // Three private points per face, 10 x 3 = 30, keep a lifted triangle from dragging its
        // neighbours along.
        file.points.resize(30, 3);
        file.faces.resize(10, 3);
        for (int f = 0; f < 10; ++f)
            for (int k = 0; k < 3; ++k) {
                file.points.row(3 * f + k) = engine->_pts.row(engine->_faces(f, k));
                // All three corners rise by 1, so the centroid rises by the same 1 mm and the face
                // no longer matches its original.
                if (f < moved) file.points(3 * f + k, 2) += 1.0;
                file.faces(f, k) = 3 * f + k;
            }
        const SelectionMatch match = match_selection(tree, file);
        EXPECT_EQ(match.total, 10u);
        EXPECT_EQ(match.bad, std::size_t(moved));
        EXPECT_EQ(match.refused(), moved == 3);
        // Refusal does not empty the result: with three misses the seven matched faces are still
        // listed, so a caller has to ask refused() before using them.
        EXPECT_EQ(match.faces.size(), std::size_t(10 - moved));
    }
}

TEST(SelectionFile, MissesAtTheLimitAreCountedExactly) {
    // The counts are filled in by hand, with no file or tree, to show that refused() depends on
    // them alone. Two misses of ten (0.2) pass and three (0.3) do not.
    SelectionMatch m;
    m.total = 10;
    m.bad = 2;
    EXPECT_FALSE(m.refused());
    m.bad = 3;
    EXPECT_TRUE(m.refused());
}

TEST(SelectionFile, BadFilesAreRefusedBeforeUse) {
    const fs::path dir = test::scratch_dir("sel_bad");
    // The header stops after the vertex properties, so a case can add its own face element and
    // end_header before the four vertex rows.
    const std::string head = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string verts = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
    // Quads and an empty face list are well-formed files that hold no triangles, hence
    // not_triangles. The others are unreadable: index 9 with four points, two faces declared and
    // one given, or 99999999999 vertices (about 1.2 TB of floats) with no data behind them.
    struct Case {
        const char* name;
        std::string text;
        SelectionFileError kind;
    } cases[] = {
        {"quads", head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + verts + "4 0 1 2 3\n",
         SelectionFileError::not_triangles},
        {"no faces", head + "element face 0\nproperty list uchar int vertex_indices\nend_header\n" + verts,
         SelectionFileError::not_triangles},
        {"index out of range", head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + verts + "3 0 1 9\n",
         SelectionFileError::unreadable},
        {"negative index", head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + verts + "3 0 -1 2\n",
         SelectionFileError::unreadable},
        {"truncated", head + "element face 2\nproperty list uchar int vertex_indices\nend_header\n" + verts + "3 0 1 2\n",
         SelectionFileError::unreadable},
        {"huge count", "ply\nformat binary_little_endian 1.0\nelement vertex 99999999999\nproperty float x\n"
                       "property float y\nproperty float z\nend_header\n",
         SelectionFileError::unreadable},
        {"not a number", head + "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\nx 1 0\n0 1 0\n3 0 1 2\n",
         SelectionFileError::unreadable},
        {"not a ply", "solid x\n", SelectionFileError::unreadable},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / (std::string(c.name) + ".ply");
        write_text(file, c.text);
        // A file that is read by mistake is recorded without stopping the loop, so the remaining
        // cases still run. An exception of another type is not caught here and fails the test.
        try {
            read_selection_ply(file);
            ADD_FAILURE() << c.name << " was read";
        } catch (const SelectionFileRefused& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
    }
    // A binary file whose face list runs past its end.
    std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                         "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    // Three vertices of three 4-byte floats take 36 bytes. The count byte then promises three
    // indices, 12 bytes, but 5 follow.
    binary += std::string(36, '\0') + std::string(1, char(3)) + std::string(5, '\0');
    write_text(dir / "short.ply", binary);
    EXPECT_THROW(read_selection_ply(dir / "short.ply"), SelectionFileRefused);
}

// A file whose elements do not match what the faces were checked against: a second vertex
// block after the faces (fewer points, or more), a second face block, faces before their
// vertices, a face with two index lists, data left over after the declared elements.
TEST(SelectionFile, ElementsThatDisagreeWithTheCheckedFacesAreRefused) {
    const fs::path dir = test::scratch_dir("sel_elements");
    // Builds just the header; the cases append the data rows in the order their elements are
    // declared.
    const auto ply = [](const std::string& elements) { return "ply\nformat ascii 1.0\n" + elements + "end_header\n"; };
    const std::string vertex3 = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string vertex1 = "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string vertex5 = "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string face1 = "element face 1\nproperty list uchar int vertex_indices\n";
    const std::string points3 = "0 0 0\n1 0 0\n0 1 0\n";
    // No error kind is stored, because all these cases must be unreadable. With one point in the
    // second block, indices 0 to 2 would run past it; with five they would stay in range but name
    // other points.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"fewer points after the faces", ply(vertex3 + face1 + vertex1) + points3 + "3 0 1 2\n" + "9 9 9\n"},
        {"more points after the faces", ply(vertex3 + face1 + vertex5) + points3 + "3 0 1 2\n" + "9 9 9\n" + points3 + "5 5 5\n"},
        {"two face blocks", ply(vertex3 + face1 + face1) + points3 + "3 0 1 2\n3 2 1 0\n"},
        {"faces before vertices", ply(face1 + vertex3) + "3 0 1 2\n" + points3},
        {"two index lists", ply(vertex3 + "element face 1\nproperty list uchar int vertex_indices\n"
                                          "property list uchar int vertex_index\n") + points3 + "3 0 1 2 3 0 1 2\n"},
        {"data beyond the counts", ply(vertex3 + face1) + points3 + "3 0 1 2\n3 0 1 2\n"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / (std::string(c.name) + ".ply");
        write_text(file, c.text);
        try {
            read_selection_ply(file);
            ADD_FAILURE() << c.name << " was read";
        } catch (const SelectionFileRefused& e) {
            EXPECT_EQ(e.kind(), SelectionFileError::unreadable) << c.name << ": " << e.what();
        }
    }
    // The binary form of the crash: three points, a face on the third, then one point more.
    std::string binary = "ply\nformat binary_little_endian 1.0\n" + vertex3 + face1 + vertex1 + "end_header\n";
    // The bytes are 36 for three points, the count 3, the little-endian indices 0, 1 and 2, and 12
    // for the extra point. The explicit length 12 is needed, as the literal would otherwise end at
    // its first zero byte.
    binary += std::string(36, '\0') + char(3) + std::string("\0\0\0\0\1\0\0\0\2\0\0\0", 12) + std::string(12, '\0');
    write_text(dir / "binary.ply", binary);
    EXPECT_THROW(read_selection_ply(dir / "binary.ply"), SelectionFileRefused);
    // The same file without the extra block reads.
    binary = "ply\nformat binary_little_endian 1.0\n" + vertex3 + face1 + "end_header\n";
    // All three points lie at the origin, so this also shows that a triangle without area is
    // accepted.
    binary += std::string(36, '\0') + char(3) + std::string("\0\0\0\0\1\0\0\0\2\0\0\0", 12);
    write_text(dir / "whole.ply", binary);
    EXPECT_EQ(read_selection_ply(dir / "whole.ply").faces.rows(), 1);
}

TEST(SelectionFolder, NextNameCountsOnlyNumberedSelections) {
    const fs::path dir = test::scratch_dir("sel_names");
    // A folder that does not exist yet counts as empty and is no error.
    EXPECT_EQ(next_selection_name(dir / "missing"), "_Sel_001");
    for (const char* name : {"_Sel_001.ply", "_SEL_007.PLY", "_door.ply", "_Sel_extract_pending.ply", "_Sel_crash_1.ply"})
        touch(dir / name);
    // The highest number decides, not the count of files: 7 gives 8 although two numbered files
    // exist. Case is ignored, and the trailing 1 of the crash copy is not taken as a number.
    EXPECT_EQ(next_selection_name(dir), "_Sel_008");
    touch(dir / "_Sel_999.ply");
    // Three digits are a minimum width, so 999 is followed by four digits rather than wrapping or
    // being cut.
    EXPECT_EQ(next_selection_name(dir), "_Sel_1000");
}

TEST(SelectionFolder, NamesStayPlainFileNamesInTheFolder) {
    // The expected value is the stored stem. Outer spaces and a .ply ending in either case go, and
    // an underscore is put in front unless one is there, so "  door.PLY " becomes "_door". A name
    // with nothing left after the underscore is refused, as are separators, control characters and
    // a trailing dot.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"door", "_door"},
        {"  door.PLY ", "_door"},
        {"_door", "_door"},
        {"_", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a:b", std::nullopt},
        {"../x", std::nullopt},
        {"sub/x", std::nullopt},
        {"sub\\x", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"door.", std::nullopt},
        {"tab\there", std::nullopt},
        {"a|b", std::nullopt},
        {"what?", std::nullopt},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(selection_name_rule(typed), expected) << "'" << typed << "'";
    // The plain name check does not trim, so a trailing space fails here while an inner one
    // passes. selection_name_rule accepts outer spaces because it removes them first.
    EXPECT_FALSE(is_plain_file_name("x "));
    EXPECT_TRUE(is_plain_file_name("x y"));
}

TEST(SelectionFolder, CrashCopiesOfOneSecondGetACounter) {
    const fs::path dir = test::scratch_dir("sel_crash");
    EXPECT_EQ(crash_stem(dir, "20260101_120000"), "_Sel_crash_20260101_120000");
    touch(dir / "_Sel_crash_20260101_120000.ply");
    EXPECT_EQ(crash_stem(dir, "20260101_120000"), "_Sel_crash_20260101_120000_2");
    // A JSON file alone also occupies the stem, so the next copy moves on to 3 even though no PLY
    // has the suffix 2. The first copy has no suffix and counting starts at 2.
    touch(dir / "_Sel_crash_20260101_120000_2.json");
    EXPECT_EQ(crash_stem(dir, "20260101_120000"), "_Sel_crash_20260101_120000_3");
}

TEST(Brushes, SphereTakesOnlyFacesWhollyInside) {
    auto engine = test::engine_of(test::flat_grid(20, 20));
    const Eigen::Vector3d centre(10, 10, 0);
    const auto hits = sphere_faces(*engine, centre, 2.0);
    // An empty result would let the corner check below pass without testing anything.
    ASSERT_FALSE(hits.empty());
    for (FaceId f : hits)
        for (int k = 0; k < 3; ++k)
            EXPECT_LE((engine->_pts.row(engine->_faces(f, k)).transpose() - centre).norm(), 2.0 + 1e-12);
    // Every face with its three corners inside is taken.
    std::size_t inside = 0;
    // Counts the same faces by brute force. The loop above showed that the hits lie inside, so an
    // equal count leaves no inside face missed, provided hits holds no face twice. A corner
    // exactly at the radius counts as inside.
    for (Eigen::Index f = 0; f < engine->_faces.rows(); ++f) {
        bool in = true;
        for (int k = 0; k < 3; ++k) in = in && (engine->_pts.row(engine->_faces(f, k)).transpose() - centre).norm() <= 2.0;
        inside += in;
    }
    EXPECT_EQ(hits.size(), inside);
    // A sphere smaller than a face takes nothing.
    EXPECT_TRUE(sphere_faces(*engine, Eigen::Vector3d(10.3, 10.6, 0), 0.2).empty());
}

TEST(Brushes, StrokeKeepsEachFaceOnItsLastSide) {
    BrushStroke stroke;
    // The second argument is true for erasing. A face sits in one of the two sets at most: 3 moves
    // from added to erased with the next record, and 4 later moves back.
    stroke.record({1, 2, 3}, false);
    stroke.record({3, 4}, true);
    EXPECT_EQ(stroke.added(), (FaceSet{1, 2}));
    EXPECT_EQ(stroke.erased(), (FaceSet{3, 4}));
    stroke.record({4}, false);
    EXPECT_EQ(stroke.added(), (FaceSet{1, 2, 4}));
    EXPECT_EQ(stroke.erased(), (FaceSet{3}));
}

TEST(Brushes, RadiusSliderIsLogarithmic) {
    // The slider runs from 0 to 1000 over 0.1 to 500, so a radius r maps to 1000 x ln(r / 0.1) /
    // ln(5000), rounded. For r = 1 that is 1000 x 2.303 / 8.517 = 270. Radii outside the range
    // stick to the ends.
    const std::pair<double, int> cases[] = {{0.05, 0}, {0.1, 0}, {1.0, 270}, {5.0, 459}, {10.0, 541}, {100.0, 811},
                                            {500.0, 1000}, {600.0, 1000}};
    for (const auto& [r, v] : cases) EXPECT_EQ(_radius_to_slider(r), v) << r;
    // The middle of a logarithmic scale is the geometric mean of its ends: the square root of 0.1
    // x 500 is about 7.07.
    EXPECT_NEAR(_slider_to_radius(500), 7.07, 0.01);
    EXPECT_NEAR(_slider_to_radius(0), 0.1, 1e-12);
    EXPECT_NEAR(_slider_to_radius(1000), 500.0, 1e-9);
}
