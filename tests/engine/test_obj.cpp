// OBJ files: points, polygon faces, index forms, refusals, and the writer.
#include "io/obj.hpp"

#include "core/error.hpp"
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"

#include "file_text.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace morcela;

TEST(Obj, ReadsPolygonsIndexFormsAndSkipsTheRest) {
    const auto dir = test::scratch_dir("obj_read");
    const auto path = dir / "quad.obj";
    // A quad and a triangle, corners in every index form, with statements the reader skips.
    test::write_all(path,
                    "# a comment\r\nmtllib x.mtl\no thing\nv 0 0 0\nv 1 0 0 1.0\nv 1 1 0 0.5 0.5 0.5\nv 0 1 0\n"
                    "vt 0 0\nvn 0 0 1\ng part\ns off\nusemtl red\n"
                    "f 1/1 2/1/1 3//1 4\n\tf   -4 -2 -1  \nl 1 2\n");
    // The quad is split into a fan around its first corner: 1 2 3 4 becomes (0, 1, 2) and (0, 2,
    // 3), with indices now counted from zero. Together with the triangle that makes three faces
    // from two f lines.
    const auto mesh = io::read_obj(path);
    ASSERT_EQ(mesh.num_points(), 4);
    ASSERT_EQ(mesh.num_faces(), 3);
    EXPECT_EQ(mesh.F.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(mesh.F.row(1), Eigen::RowVector3i(0, 2, 3));
    // With four points read so far, -4, -2 and -1 mean points 0, 2 and 3.
    EXPECT_EQ(mesh.F.row(2), Eigen::RowVector3i(0, 2, 3));  // negative: from the last point
    // This point's line has three more numbers after its coordinates; they must not shift or
    // replace y.
    EXPECT_EQ(mesh.V(2, 1), 1.0);
    EXPECT_EQ(io::read_mesh(path).num_faces(), 3);  // read_mesh picks the reader by extension

    test::write_all(path, "");
    EXPECT_EQ(io::read_obj(path).num_faces(), 0);  // empty: no faces, for the caller to refuse
}

TEST(Obj, BadFilesAreRefusedWithTheirLine) {
    const auto dir = test::scratch_dir("obj_bad");
    // Each reason is a part of the expected message, line number included. Indices are checked
    // against the points read so far, so a face that comes before its points is refused even
    // though they follow later.
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"v 0 0\n", "line 1: a point needs three coordinates"},
        {"v 0 0 x\n", "line 1: a coordinate is not a number: 'x'"},
        {"v 0 nan 0\n", "line 1: a coordinate is not finite"},
        {"v 0 0 1e999\n", "line 1: a coordinate is not a number"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n", "line 4: a face needs three corners"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4: the point index 4 is out of range (3 points so far)"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: the point index 0 is out of range"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n", "line 4: the point index -4 is out of range"},
        {"f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", "line 1: the point index 1 is out of range (0 points so far)"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n", "line 4: a face corner is not an index"},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 /3\n", "line 4: a face corner is not an index: '/3'"},
    };
    const auto path = dir / "bad.obj";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_all(path, c.text);
        try {
            io::read_obj(path);
            // Reached only if read_obj returns normally. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "read";
        } catch (const io::FormatError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_NE(what.find("bad.obj"), std::string::npos) << what;
        }
    }
    // A path that does not exist and a path that is a folder must give the same kind of error as
    // bad text.
    EXPECT_THROW(io::read_obj(dir / "missing.obj"), io::FormatError);
    EXPECT_THROW(io::read_obj(dir), io::FormatError);
}

TEST(Obj, WrittenFilesReadBackExactly) {
    const auto dir = test::scratch_dir("obj_write");
    // Values such as 1e5 / 3 and -1.0 / 3 have no short decimal form. The exact comparison below
    // therefore holds only if the writer prints enough digits to recover each double, which can
    // take 17.
    auto mesh = test::extrude(test::circle_ring(0.1, 1e5 / 3, 7.25, 9), {}, {-1.0 / 3, 2.5});
    const auto path = dir / "ring.obj";
    io::write_obj(path, mesh);
    const auto back = io::read_obj(path);
    EXPECT_EQ(back.V, mesh.V);
    EXPECT_EQ(back.F, mesh.F);

    // Valid indices end at num_points() - 1, so this one is just past the last point.
    mesh.F(0, 1) = static_cast<int>(mesh.num_points());
    EXPECT_THROW(io::write_obj(dir / "broken.obj", mesh), InternalError);
    // The refused mesh must leave no file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.obj"));
}
