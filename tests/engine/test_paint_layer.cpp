/*
 * Checks where a paint table is looked for and two small helpers, one moving points by a matrix
 * and one recognising an unchanged face order. The lookup test builds one folder tree step by
 * step, and the table placed early in the outer Workzone stays there, so its later checks depend
 * on the order of the steps.
 */
#include "paint/paint_layer.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace morcela::paint;
using Src = std::vector<std::int32_t>;

namespace {

// Does not create folders: without the parent the stream fails silently and no file appears, so
// create_directories must come first.
void touch(const fs::path& path, const std::string& text = "mesh") { std::ofstream(path) << text; }

}  // namespace

TEST(PaintLayer, Paths) {
    EXPECT_EQ(paint_dir("/w"), fs::path("/w/_paint"));
    EXPECT_EQ(table_path("/w"), fs::path("/w/_paint/source_paint.npz"));
}

TEST(PaintLayer, ApplyXform) {
    Eigen::Matrix4d xform = Eigen::Matrix4d::Identity();
    // A quarter turn about z that also doubles z, followed by the shift below. Point (0, 1, 1)
    // becomes (-1, 0, 2) and then (9, 20, 32).
    xform.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 2;
    xform.topRightCorner<3, 1>() << 10, 20, 30;
    Eigen::MatrixX3d pts(2, 3);
    pts << 1, 0, 0, 0, 1, 1;
    Eigen::MatrixX3d expected(2, 3);
    expected << 10, 21, 30, 9, 20, 32;
    EXPECT_TRUE(apply_xform(xform, pts).isApprox(expected));
    EXPECT_EQ(apply_xform(std::nullopt, pts), pts);
}

TEST(PaintLayer, IdentityProvenance) {
    EXPECT_TRUE(is_identity_src(Src{0, 1, 2}, 3));
    EXPECT_TRUE(is_identity_src(Src{}, 0));
    EXPECT_FALSE(is_identity_src(std::nullopt, 3));
    // Identity needs as many entries as faces and entry i equal to i. The cases below break this
    // by a swap, a repeat and a -1.
    EXPECT_FALSE(is_identity_src(Src{0, 1, 2}, 4));
    EXPECT_FALSE(is_identity_src(Src{0, 2, 1, 3}, 4));
    EXPECT_FALSE(is_identity_src(Src{1, 1, 2}, 3));
    EXPECT_FALSE(is_identity_src(Src{0, 1, -1}, 3));
}

TEST(PaintLayer, FindPaintTableWalksUp) {
    const auto dir = morcela::test::scratch_dir("paint_find_table");
    const fs::path workzone = dir / "wz";
    const fs::path deep = workzone / "splits_body" / "to-check";
    fs::create_directories(deep);
    EXPECT_EQ(find_paint_table(deep / "p_1.ply"), std::nullopt);
    fs::create_directories(paint_dir(workzone));
    touch(table_path(workzone));
    EXPECT_EQ(find_paint_table(deep / "p_1.ply"), table_path(workzone));
    // An STL gets no table, even when its Workzone is given and holds one.
    EXPECT_EQ(find_paint_table(deep / "p_1.stl"), std::nullopt);
    EXPECT_EQ(find_paint_table(deep / "p_1.stl", workzone), std::nullopt);

    // The workzone's table comes first when given.
    const fs::path other = dir / "other";
    fs::create_directories(paint_dir(other));
    touch(table_path(other));
    EXPECT_EQ(find_paint_table(deep / "p_1.ply", other), table_path(other));

    // Five folders at most: the mesh's and four parents.
    const fs::path far = workzone / "1" / "2" / "3" / "4" / "5";
    fs::create_directories(far);
    // The folders searched are 4, 3, 2, 1 and the Workzone, so the fifth and last one has the
    // table. From folder 5 the search ends at 1, one short.
    EXPECT_EQ(find_paint_table(workzone / "1" / "2" / "3" / "4" / "m.ply"), table_path(workzone));
    EXPECT_EQ(find_paint_table(far / "m.ply"), std::nullopt);

    // A mesh inside a Workzone without a table never reaches a table above the Workzone.
    const fs::path inner = workzone / "inner_wz";
    fs::create_directories(inner / "sub");
    EXPECT_EQ(find_paint_table(inner / "sub" / "m.ply"), table_path(workzone));
    // Giving the Workzone also sets where the climb ends: the same mesh found the outer table in
    // the line above without it.
    EXPECT_EQ(find_paint_table(inner / "sub" / "m.ply", inner), std::nullopt);
    EXPECT_EQ(find_paint_table(inner / "m.ply", inner), std::nullopt);
    // With a table in sub, the climb from the mesh finds it, although the given Workzone itself
    // still has none.
    fs::create_directories(paint_dir(inner / "sub"));
    touch(table_path(inner / "sub"));
    EXPECT_EQ(find_paint_table(inner / "sub" / "m.ply", inner), table_path(inner / "sub"));
}
