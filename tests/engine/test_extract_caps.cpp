#include "extract/cap_sewing.hpp"
#include "extract/extract_files.hpp"
#include "extract/patch.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "selection_fixtures.hpp"
#include "sphere_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

using namespace morcela;
using namespace morcela::extract;

namespace {

// A UV sphere split into its northern cap (the first bands) and the rest.
struct Split {
    geom::IndexedMesh whole, piece, body;
};
Split split_sphere(int bands) {
    Split s;
    s.whole = test::uv_sphere(16, 32, 20.0);
    const smart_select::PointArray pts = s.whole.V;
    const smart_select::FaceArray faces = s.whole.F;
    std::vector<smart_select::FaceId> top, rest;
    const int n_top = 32 + 64 * (bands - 1);
    for (int f = 0; f < int(faces.rows()); ++f) (f < n_top ? top : rest).push_back(f);
    s.piece = plain_mesh(pts, faces, top);
    s.body = plain_mesh(pts, faces, rest);
    return s;
}

Eigen::MatrixX3d first_loop(const geom::IndexedMesh& m) {
    const auto loops = smart_select::detect_boundary_loops(m.V, m.F);
    return loops.at(0).points;
}

// Directed border edges of a mesh by the coordinates of their ends.
std::map<std::pair<std::array<double, 3>, std::array<double, 3>>, int> directed_border(const geom::IndexedMesh& m) {
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < m.num_faces(); ++f)
        for (int k = 0; k < 3; ++k) ++uses[{std::min(m.F(f, k), m.F(f, (k + 1) % 3)), std::max(m.F(f, k), m.F(f, (k + 1) % 3))}];
    std::map<std::pair<std::array<double, 3>, std::array<double, 3>>, int> out;
    const auto at = [&](int p) { return std::array<double, 3>{m.V(p, 0), m.V(p, 1), m.V(p, 2)}; };
    for (Eigen::Index f = 0; f < m.num_faces(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            if (uses[{std::min(a, b), std::max(a, b)}] == 1) out[{at(a), at(b)}] = 1;
        }
    return out;
}

smart_select::BoundaryLoop ring(double r, double z, int n, double area, double cx = 0.0) {
    smart_select::BoundaryLoop l;
    l.points.resize(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        l.points.row(i) << cx + r * std::cos(a), r * std::sin(a), z;
    }
    l.area = area;
    return l;
}

}  // namespace

TEST(ExtractCaps, PatchCapWindsWithTheBodyAndSewsBothClosed) {
    const Split s = split_sphere(4);
    const Eigen::MatrixX3d loop = first_loop(s.piece);
    const auto cap = _build_one_cap(loop, s.body, "main");
    ASSERT_TRUE(cap);
    // Sharing its border with the body, the cap runs each shared edge the other way.
    const auto body_edges = directed_border(s.body);
    int opposite = 0;
    for (const auto& [e, one] : directed_border(cap->mesh)) {
        EXPECT_FALSE(body_edges.count(e)) << "same direction as the body";
        opposite += int(body_edges.count({e.second, e.first}));
    }
    EXPECT_EQ(opposite, int(loop.rows()));

    const SewnMeshes sewn = _sew_cap_onto_meshes(s.piece, s.body, cap->mesh);
    ASSERT_TRUE(sewn.sewn);
    EXPECT_TRUE(geom::edge_report(sewn.piece).closed_manifold());
    EXPECT_TRUE(geom::edge_report(sewn.body).closed_manifold());
    const double vp = geom::signed_volume(sewn.piece), vb = geom::signed_volume(sewn.body);
    EXPECT_GT(vp, 0.0);
    EXPECT_GT(vb, 0.0);
    EXPECT_NEAR(vp + vb, geom::signed_volume(s.whole), 1e-9 * geom::signed_volume(s.whole));
}

TEST(ExtractCaps, OrientationVerdict) {
    const Split s = split_sphere(3);
    const Eigen::MatrixX3d loop = first_loop(s.piece);
    geom::IndexedMesh cap;
    const PatchResult p = try_build_patch(loop);
    ASSERT_TRUE(p.ok());
    cap.V = p.vertices;
    cap.F = p.faces;
    const FlipVerdict exact = _cap_needs_flip(cap, s.body);
    ASSERT_NE(exact, FlipVerdict::Undecided);
    // One border point off by a rounding error: matched to its nearest point, same verdict.
    geom::IndexedMesh nudged = cap;
    nudged.V(0, 0) = std::nextafter(nudged.V(0, 0), 1e9);
    EXPECT_EQ(_cap_needs_flip(nudged, s.body), exact);
    // Reversed, the other verdict.
    geom::IndexedMesh reversed = cap;
    reverse_faces(reversed);
    EXPECT_NE(_cap_needs_flip(reversed, s.body), exact);
    // A cap that shares no border edge: undecided, and the sewing still closes both.
    geom::IndexedMesh far = cap;
    far.V.col(0).array() += 1000.0;
    EXPECT_EQ(_cap_needs_flip(far, s.body), FlipVerdict::Undecided);
    const auto built = _build_one_cap(loop, s.body);
    ASSERT_TRUE(built);
    geom::IndexedMesh wrong = built->mesh;
    reverse_faces(wrong);
    const SewnMeshes sewn = _sew_cap_onto_meshes(s.piece, s.body, wrong);
    EXPECT_TRUE(geom::edge_report(sewn.piece).closed_manifold());
    EXPECT_TRUE(geom::edge_report(sewn.body).closed_manifold());
    EXPECT_GT(geom::signed_volume(sewn.piece), 0.0);
}

TEST(ExtractCaps, RingTest) {
    // Parallel loops far apart: not a ring, though one projects inside the other.
    EXPECT_FALSE(_has_concentric_loops({ring(20, 0, 40, 1000), ring(5, 30, 40, 50)}));
    EXPECT_TRUE(_has_concentric_loops({ring(20, 0, 40, 1000), ring(5, 0.2, 40, 50)}));
    // Equal areas are never compared.
    EXPECT_FALSE(_has_concentric_loops({ring(20, 0, 40, 50), ring(5, 0, 40, 50)}));
    // 89 % of the smaller loop inside: no ring; 90 %: a ring.
    const auto partly = [](int inside) {
        smart_select::BoundaryLoop l = ring(2, 0, 100, 10);
        for (int i = inside; i < 100; ++i) l.points(i, 0) += 100.0;
        return l;
    };
    EXPECT_FALSE(_has_concentric_loops({ring(20, 0, 40, 1000), partly(89)}));
    EXPECT_TRUE(_has_concentric_loops({ring(20, 0, 40, 1000), partly(90)}));
    EXPECT_FALSE(_has_concentric_loops({ring(20, 0, 40, 1000)}));
}

TEST(ExtractCaps, CrushedFacesDropAndCavitiesKeepTheirWinding) {
    geom::IndexedMesh m = test::subdivided_cube(2, 10.0);
    const Eigen::Index n = m.num_faces();
    m.F.conservativeResize(n + 1, 3);
    m.F.row(n) << 0, 0, 1;
    m.face_rgb.assign(std::size_t(n + 1), geom::Rgb{1, 2, 3});
    const geom::IndexedMesh dropped = _drop_degenerate_cells(m, "test");
    EXPECT_EQ(dropped.num_faces(), n);
    EXPECT_EQ(dropped.face_rgb.size(), std::size_t(n));
    EXPECT_TRUE(geom::edge_report(dropped).closed_manifold());

    // An outer cube with one face turned, holding a cavity wound inward.
    geom::IndexedMesh outer = test::subdivided_cube(2, 10.0);
    geom::IndexedMesh inner = test::subdivided_cube(2, 2.0);
    inner.V.array() += 8.0;
    reverse_faces(inner);
    geom::IndexedMesh both = append_meshes({&outer, &inner});
    both.F.row(3) = Eigen::RowVector3i(both.F(3, 0), both.F(3, 2), both.F(3, 1));
    const geom::IndexedMesh fixed = _orient_outward(both, "test");
    EXPECT_EQ(geom::edge_report(fixed).misoriented, 0u);
    EXPECT_EQ(fixed.F.bottomRows(inner.num_faces()), both.F.bottomRows(inner.num_faces()));
    EXPECT_NEAR(geom::signed_volume(fixed), 20.0 * 20 * 20 - 4.0 * 4 * 4, 1e-9);
}

// On a closed, outward model, caps wound either way are turned to the faces they meet and no
// face of the model changes; a cap that meets no face of the model, or a pocket of its own,
// is left to the whole orientation.
TEST(ExtractCaps, CapsAreWoundLikeTheModelFacesTheyMeet) {
    const geom::IndexedMesh cube = test::subdivided_cube(4, 10.0);
    // The faces on the top's middle point are the cap, moved last and some of them turned.
    Eigen::Index top = 0;
    cube.V.col(2).maxCoeff(&top);
    for (Eigen::Index p = 0; p < cube.num_points(); ++p)
        if (cube.V(p, 2) == cube.V(top, 2) && (cube.V.row(p) - Eigen::RowVector3d(5, 5, cube.V(top, 2))).norm() <
                                                  (cube.V.row(top) - Eigen::RowVector3d(5, 5, cube.V(top, 2))).norm())
            top = p;
    std::vector<Eigen::Index> model_faces, cap_faces;
    for (Eigen::Index f = 0; f < cube.num_faces(); ++f)
        (cube.F(f, 0) == top || cube.F(f, 1) == top || cube.F(f, 2) == top ? cap_faces : model_faces).push_back(f);
    ASSERT_GE(cap_faces.size(), 4u);
    geom::IndexedMesh m;
    m.V = cube.V;
    m.F.resize(cube.num_faces(), 3);
    Eigen::Index at = 0;
    for (const auto f : model_faces) m.F.row(at++) = cube.F.row(f);
    for (const auto f : cap_faces) m.F.row(at++) = cube.F.row(f);
    const geom::IndexedMesh right = m;
    const Eigen::Index first_cap = Eigen::Index(model_faces.size());
    for (Eigen::Index f = first_cap; f < m.num_faces(); f += 2) std::swap(m.F(f, 0), m.F(f, 2));

    const std::optional<geom::IndexedMesh> wound = _orient_caps_like_model(m, first_cap, "test");
    ASSERT_TRUE(wound);
    EXPECT_EQ(wound->F, right.F);
    EXPECT_EQ(wound->V, right.V);

    // A separate small box as a cap: joined to no face of the model.
    geom::IndexedMesh lone = test::subdivided_cube(1, 1.0);
    lone.V.array() += 20.0;
    const geom::IndexedMesh apart = append_meshes({&right, &lone});
    EXPECT_FALSE(_orient_caps_like_model(apart, right.num_faces(), "test"));
    // A whole shell on the caps' points: a small box whose top and bottom are the caps.
    const geom::IndexedMesh box = test::subdivided_cube(1, 1.0);
    geom::IndexedMesh small;
    small.V = box.V;
    std::vector<Eigen::Index> sides, ends;
    for (Eigen::Index f = 0; f < box.num_faces(); ++f) {
        const double z0 = box.V(box.F(f, 0), 2);
        (box.V(box.F(f, 1), 2) == z0 && box.V(box.F(f, 2), 2) == z0 ? ends : sides).push_back(f);
    }
    ASSERT_EQ(ends.size(), 4u);
    small.F.resize(box.num_faces(), 3);
    at = 0;
    for (const auto f : sides) small.F.row(at++) = box.F.row(f);
    for (const auto f : ends) small.F.row(at++) = box.F.row(f);
    EXPECT_FALSE(_orient_caps_like_model(small, Eigen::Index(sides.size()), "test"));
}
