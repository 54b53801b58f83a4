/*
 * Derives the painted fine triangles of a cut piece from those of the whole body, and checks the
 * geometry that decides what can be reused. soup_table builds the painted body, piece_of turns it
 * into a piece, and a provenance list names the table row of each piece face, with -1 for none.
 * The guard tests ask whether piece and table agree, the transform tests recover the movement
 * between them, and the derivation tests add up areas to see that whole and cut faces are covered.
 */
#include "paint/fine_render.hpp"
#include "paint/piece_fine.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace morcela::paint;

namespace {

// n separate triangles (own vertices) on a bumpy surface, painted with two-level strings.
PaintTable soup_table(int n) {
    PaintTable t;
    t.verts.resize(3 * n, 3);
    t.faces.resize(n, 3);
    static const char* const kPaint[] = {"800C43", "8", "", "3084C43"};
    t.paint_offsets.push_back(0);
    for (int i = 0; i < n; ++i) {
        // Eight triangles to a row, 12 apart. Each is 10 wide and 9 high, so they do not overlap
        // in plan.
        const double x = 12.0 * (i % 8), y = 12.0 * (i / 8);
        // The uneven heights keep the corners out of a common plane; with flat samples the body
        // transform cannot be estimated.
        const double z = 3.0 * std::sin(0.7 * i) + 0.5 * (i % 3);
        t.verts.row(3 * i) << x, y, z;
        t.verts.row(3 * i + 1) << x + 10.0, y + 1.0, z + 2.0 * std::cos(0.3 * i);
        t.verts.row(3 * i + 2) << x + 2.0, y + 9.0, z - 1.5;
        t.faces.row(i) << 3 * i, 3 * i + 1, 3 * i + 2;
        const std::string paint = kPaint[i % 4];
        t.paint_bytes.insert(t.paint_bytes.end(), paint.begin(), paint.end());
        t.paint_offsets.push_back(static_cast<std::int64_t>(t.paint_bytes.size()));
        t.base_rgb.push_back({100, 100, 100});
    }
    t.palette = {{{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}};
    return t;
}

// The table's triangles as a piece moved by M, each face its table row.
PieceMesh piece_of(const PaintTable& t, const Eigen::Matrix4d& M = Eigen::Matrix4d::Identity()) {
    PieceMesh p;
    p.points.resize(t.verts.rows(), 3);
    // Points are stored as rows, so each is turned into a column for the product with M and back
    // again.
    for (Eigen::Index i = 0; i < t.verts.rows(); ++i)
        p.points.row(i) = (M.topLeftCorner<3, 3>() * t.verts.row(i).transpose() + M.topRightCorner<3, 1>()).transpose();
    p.faces = t.faces;
    return p;
}

std::vector<std::int32_t> identity(std::size_t n) {
    std::vector<std::int32_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int32_t>(i);
    return s;
}

// The range counts triangles and its end is cut to the soup's size, so the default runs to the
// last one. Points lie flat, nine values per triangle: corner 1 of triangle 2 starts at 21.
double soup_area(const FineSoup& soup, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double a = 0;
    for (std::size_t t = from; t < std::min(to, soup.triangles()); ++t) {
        auto p = [&](int k) {
            return Eigen::Vector3d(soup.points[9 * t + 3 * k], soup.points[9 * t + 3 * k + 1], soup.points[9 * t + 3 * k + 2]);
        };
        a += 0.5 * (p(1) - p(0)).cross(p(2) - p(0)).norm();
    }
    return a;
}

double tri_area(const Eigen::MatrixX3d& pts, const Eigen::RowVector3i& f) {
    return 0.5 * (pts.row(f[1]) - pts.row(f[0])).cross(pts.row(f[2]) - pts.row(f[0])).norm();
}

Eigen::Matrix4d scale2_turn90() {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    // The shift set below is not scaled: (1, 0, 0) turns to (0, 1, 0), doubles to (0, 2, 0) and
    // ends at (15, -2, 7.5).
    M.topLeftCorner<3, 3>() = 2.0 * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    M.topRightCorner<3, 1>() << 15.0, -4.0, 7.5;
    return M;
}

}  // namespace

TEST(PlaneGeometry, ClipAreaAndBasis) {
    const UvTri window{{{0, 0}, {1, 0}, {0, 1}}};
    const UvTri inside{{{0.1, 0.1}, {0.3, 0.1}, {0.1, 0.3}}};
    EXPECT_EQ(_sh_clip_triangle(inside, window).size(), 3u);
    EXPECT_TRUE(_sh_clip_triangle({{{2, 2}, {3, 2}, {2, 3}}}, window).empty());
    // The window needs x of at least 0, which leaves the triangle (0, 0), (1, 0), (0, 0.5) of area
    // 0.25. _poly_area2 gives twice the area, signed by the winding.
    const auto half = _sh_clip_triangle({{{-1, 0}, {1, 0}, {-1, 1}}}, window);
    EXPECT_NEAR(std::abs(_poly_area2(half)), 0.5, 1e-12);  // the quarter under y = (1 - x) / 2
    EXPECT_DOUBLE_EQ(_poly_area2({{0, 0}, {1, 0}, {0, 1}}), 1.0);
    EXPECT_DOUBLE_EQ(_poly_area2({{0, 1}, {1, 0}, {0, 0}}), -1.0);
    const Eigen::Vector3d a(0, 0, 0), b(2, 0, 0), c(0, 4, 0);
    ASSERT_TRUE(_tri_uv_basis(a, b, c));
    EXPECT_FALSE(_tri_uv_basis(a, b, Eigen::Vector3d(4, 0, 0)));  // collinear
    // The point is 5 above the plane, and just its part in the plane counts: 1 of 2 along the
    // first edge, 1 of 4 along the second.
    const Uv uv = _uv_of(Eigen::Vector3d(1, 1, 5), *_tri_uv_basis(a, b, c));
    EXPECT_DOUBLE_EQ(uv[0], 0.5);
    EXPECT_DOUBLE_EQ(uv[1], 0.25);
    EXPECT_EQ(*_tri_unit_normal(*_tri_uv_basis(a, b, c)), Eigen::Vector3d(0, 0, 1));
    // Points without any extent still get 0.1, while points 50000 apart raise the tolerance to
    // 1.0.
    EXPECT_DOUBLE_EQ(_piece_scale_tol(Eigen::MatrixX3d::Zero(2, 3)), 0.1);
    Eigen::MatrixX3d big(2, 3);
    big << 0, 0, 0, 30000, 40000, 0;
    EXPECT_DOUBLE_EQ(_piece_scale_tol(big), 1.0);
}

TEST(PlaneGeometry, WholeFaceAndSubRegionTests) {
    const std::array<Eigen::Vector3d, 3> src{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0)};
    // Another vertex order and the opposite winding are whole.
    EXPECT_TRUE(_whole_face({src[1], src[2], src[0]}, src, 0.1));
    EXPECT_TRUE(_whole_face({src[0], src[2], src[1]}, src, 0.1));
    EXPECT_FALSE(_whole_face({src[0], src[1], Eigen::Vector3d(0, 5, 0)}, src, 0.1));
    struct Case {
        const char* what;
        double z;
        double y2;
        bool sub;
    };
    // The source legs are 10 long, so y2 = 5 gives v = 0.5, and y2 = 10.5 gives 1.05, past the
    // corner. The plane tolerance of 0.1 lies between the offsets 0.05 and 0.2.
    for (const Case& c : {Case{"half, in plane", 0.0, 5.0, true}, Case{"0.05 off plane", 0.05, 5.0, true},
                          Case{"0.2 off plane", 0.2, 5.0, false}, Case{"beyond the edge", 0.0, 10.5, false}}) {
        SCOPED_TRACE(c.what);
        const std::array<Eigen::Vector3d, 3> face{Eigen::Vector3d(0, 0, c.z), Eigen::Vector3d(5, 0, c.z),
                                                  Eigen::Vector3d(0, c.y2, c.z)};
        const auto uv = _face_subregion_uv(face, src, 0.1, 0.01);
        EXPECT_EQ(uv.has_value(), c.sub);
        if (uv) {
            EXPECT_DOUBLE_EQ((*uv)[2][1], c.y2 / 10.0);
        }
    }
}

TEST(PaintGuard, NineMissesOfSixtyFourPassTenFail) {
    const PaintTable table = soup_table(64);
    const auto src = identity(64);
    // 9 of 64 is about 14.1 percent and 10 about 15.6, so the accepted share ends between them.
    for (int misses : {0, 9, 10, 20}) {
        PieceMesh piece = piece_of(table);
        for (int f = 0; f < misses; ++f)
            for (int k = 0; k < 3; ++k) piece.points(3 * f + k, 2) += 5.0;  // moved off its source
        EXPECT_EQ(piece_matches_table(piece, src, table), misses <= 9) << misses;
    }
}

TEST(PaintGuard, NoProvenanceOtherCellsAndMissingRows) {
    const PaintTable table = soup_table(16);
    PieceMesh piece = piece_of(table);
    // Without provenance there is nothing to contradict the table, so the answer is true. Below, a
    // single row number past the end is enough to refuse.
    EXPECT_TRUE(piece_matches_table(piece, std::vector<std::int32_t>(16, -1), table));
    auto beyond = identity(16);
    beyond[0] = 99;
    EXPECT_FALSE(piece_matches_table(piece, beyond, table));
    piece.triangles_only = false;
    EXPECT_FALSE(piece_matches_table(piece, identity(16), table));
}

TEST(BodyTransform, RecoversScaleTwoAndAQuarterTurn) {
    const PaintTable table = soup_table(64);
    const Eigen::Matrix4d M = scale2_turn90();
    const PieceMesh piece = piece_of(table, M);
    const auto src = identity(64);
    // The piece is twice as large and turned, so the direct comparison must fail; the same
    // comparison passes once the estimated matrix is handed in.
    EXPECT_FALSE(piece_matches_table(piece, src, table));
    const auto estimate = estimate_body_transform(piece, src, table);
    ASSERT_TRUE(estimate);
    EXPECT_TRUE(estimate->isApprox(M, 1e-9)) << *estimate;
    EXPECT_TRUE(piece_matches_table(piece, src, table, 64, 0.1, estimate));
}

TEST(BodyTransform, RefusesFewFacesAndFlatSamples) {
    const PaintTable table = soup_table(7);
    EXPECT_FALSE(estimate_body_transform(piece_of(table), identity(7), table));
    PaintTable flat = soup_table(16);
    // Points in one plane leave the third axis of a linear map undetermined, so there is no
    // estimate even with 16 faces.
    flat.verts.col(2).setZero();
    EXPECT_FALSE(estimate_body_transform(piece_of(flat), identity(16), flat));
}

TEST(PieceDerivation, WholeCutAndPlainFaces) {
    const PaintTable table = soup_table(8);
    const auto fine = build_fine_in_process(table);
    ASSERT_TRUE(fine);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved body" : "table coordinates");
        const Eigen::Matrix4d M = moved ? scale2_turn90() : Eigen::Matrix4d::Identity();
        const PieceMesh body = piece_of(table, M);
        // Face 0: row 0 whole in another order; face 1: half of row 1; face 2: added (-1);
        // face 3: half of row 3 but 0.3 mm (times the scale) off its plane.
        PieceMesh piece;
        piece.points.resize(12, 3);
        piece.points.row(0) = body.points.row(1);
        piece.points.row(1) = body.points.row(2);
        piece.points.row(2) = body.points.row(0);
        piece.points.row(3) = body.points.row(3);
        piece.points.row(4) = 0.5 * (body.points.row(3) + body.points.row(4));
        piece.points.row(5) = body.points.row(5);
        piece.points.row(6) << 0, 0, 0;
        piece.points.row(7) << 1, 0, 0;
        piece.points.row(8) << 0, 1, 0;
        // An offset is a direction, so the shift of M must not enter: the result is 0.3 along z,
        // or 0.6 when the scale is 2.
        const Eigen::RowVector3d off = 0.3 * (M.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitZ()).transpose();
        piece.points.row(9) = body.points.row(9) + off;
        piece.points.row(10) = 0.5 * (body.points.row(9) + body.points.row(10)) + off;
        piece.points.row(11) = body.points.row(11) + off;
        piece.faces.resize(4, 3);
        piece.faces << 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11;
        piece.point_rgb.assign(12, Rgb8{7, 8, 9});
        const std::vector<std::int32_t> src{0, 1, -1, 3};
        const std::optional<Eigen::Matrix4d> xform = moved ? std::optional(M) : std::nullopt;
        const auto soup = build_piece_fine_polydata(piece, src, *fine, &table, xform);
        ASSERT_TRUE(soup);
        std::size_t row0 = 0;
        // A whole face takes over the leaves of its row, so the first row0 triangles of the result
        // belong to face 0.
        for (std::int32_t r : fine->src_of_fine) row0 += r == 0;
        const double whole = soup_area(*soup, 0, row0);
        EXPECT_NEAR(whole, tri_area(piece.points, piece.faces.row(0)), 1e-3);
        // Then the clipped leaves of face 1 cover it; then faces 2 and 3 plain, in face order.
        const std::size_t total = soup->triangles();
        // Faces 2 and 3 each add one triangle at the end, so what lies between row0 and total - 2
        // is face 1.
        EXPECT_NEAR(soup_area(*soup, row0, total - 2), tri_area(piece.points, piece.faces.row(1)), 1e-3);
        EXPECT_GT(total - 2 - row0, 1u);
        // Face 2 starts at the origin, and 7 is the red value in point_rgb: both plain faces use
        // the piece's own data, not the table's.
        EXPECT_EQ(soup->points[9 * (total - 2)], 0.0f);
        EXPECT_EQ(soup->rgb[9 * (total - 1)], 7);
    }
}

TEST(PieceDerivation, InconsistentInputsAndAddedGeometry) {
    const PaintTable table = soup_table(4);
    const auto fine = build_fine_in_process(table);
    ASSERT_TRUE(fine);
    const PieceMesh piece = piece_of(table);
    // Three row numbers for four faces, and then a transform without a table, both give no soup.
    EXPECT_FALSE(build_piece_fine_polydata(piece, identity(3), *fine, &table));
    EXPECT_FALSE(build_piece_fine_polydata(piece, identity(4), *fine, nullptr, Eigen::Matrix4d::Identity()));
    const auto own = build_piece_fine_polydata(piece, std::vector<std::int32_t>(4, -1), *fine, &table);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->triangles(), 4u);
    EXPECT_EQ(own->rgb[0], 200);  // no colours: grey
    EXPECT_EQ(own->points[3], static_cast<float>(table.verts(1, 0)));
    // Without a table every provenance face is whole.
    const auto whole = build_piece_fine_polydata(piece, identity(4), *fine);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->triangles(), fine->soup.triangles());
    // A cancel before the first partial face gives nothing.
    PieceMesh cut = piece;
    // Moving one corner to the middle of an edge makes face 0 a partial face, so the cancel
    // callback is reached.
    cut.points.row(1) = 0.5 * (cut.points.row(0) + cut.points.row(1));
    EXPECT_FALSE(build_piece_fine_polydata(cut, identity(4), *fine, &table, std::nullopt, [] { return true; }));
}
