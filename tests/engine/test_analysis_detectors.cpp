// The edge, pinched-point, thickness and foldover detectors and the layer halo.

#include "analyse/detectors.hpp"
#include "analyse/mesh_edges.hpp"
#include "body_fixtures.hpp"
#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::analyse;

namespace {

// Point i becomes row i of V and face i becomes row i of F, so an index written in a face is also
// the row number that a detector reports. The indices are not checked here: they must lie below
// points.size().
geom::IndexedMesh mesh_of(std::vector<std::array<double, 3>> points, std::vector<std::array<int, 3>> faces) {
    geom::IndexedMesh m;
    m.V.resize(Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) m.V.row(Eigen::Index(i)) << points[i][0], points[i][1], points[i][2];
    m.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i) m.F.row(Eigen::Index(i)) << faces[i][0], faces[i][1], faces[i][2];
    return m;
}

// Runs the detectors one after another on a single result. One edge table, built from the faces
// and the vertex count, serves both the edge and the foldover detectors.
AnalysisResult detect_all(const geom::IndexedMesh& m) {
    AnalysisResult r;
    const EdgeTable edges(m.F, m.V.rows());
    // Starts empty, goes through detect_edges and is then read by detect_thickness, so the edge
    // detector has to run before the thickness one.
    std::vector<Edge> kept;
    detect_edges(m, edges, r, kept);
    detect_pinched(m, r);
    detect_thickness(m, kept, r);
    detect_foldovers(m, edges, r, {});
    return r;
}

}  // namespace

TEST(AnalysisDetectors, ClosedCubeHasNoDefect) {
    const auto r = detect_all(test::box_mesh(0, 10));
    EXPECT_EQ(r.open_edge_count, 0);
    EXPECT_EQ(r.open_edges.rows(), 0);
    EXPECT_EQ(r.non_manifold_count, 0);
    EXPECT_EQ(r.pinched_count, 0);
    EXPECT_FALSE(r.pinched_points);
    EXPECT_EQ(r.border_area_ratio, 0.0);
    EXPECT_FALSE(r.no_thickness);
    // Twice the volume over the area: 2 * 1000 / 600 = 3.33 mm for a cube of 10 mm.
    EXPECT_NEAR(r.equivalent_thickness_mm, 1000.0 / 300.0, 1e-9);
    EXPECT_EQ(r.foldover_count, 0);
    EXPECT_FALSE(r.foldover_face_indices);
}

TEST(AnalysisDetectors, SheetHasNoThickness) {
    // The diagonal 0-2 belongs to both triangles, so of the five edges only the four outer sides
    // are open.
    const auto r = detect_all(mesh_of({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(r.open_edge_count, 4);
    EXPECT_NEAR(r.border_area_ratio, 4.0, 1e-12);
    EXPECT_TRUE(r.no_thickness);
    // Segments are in key order, smaller vertex first.
    EXPECT_EQ(r.open_edges.row(0), (Eigen::Matrix<double, 1, 6>() << 0, 0, 0, 10, 0, 0).finished());
}

TEST(AnalysisDetectors, MicroHoleIsNotAnOpenEdge) {
    // A square hole 0.0003 mm wide (diagonal below 0.001 mm) and an open edge of 1 mm.
    const std::vector<Edge> be = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}};
    Eigen::MatrixX3d V(6, 3);
    V << 0, 0, 0, 0.0003, 0, 0, 0.0003, 0.0003, 0, 0, 0.0003, 0, 5, 5, 5, 6, 5, 5;
    std::size_t groups = 0;
    // The four hole edges form one loop and go together, while the lone edge 4-5 stays although it
    // closes nothing.
    const auto kept = drop_micro_loops(be, V, SLICER_TOL_MM, &groups);
    EXPECT_EQ(groups, 1u);
    EXPECT_EQ(kept, (std::vector<Edge>{{4, 5}}));
    // The full list goes in here, hole included. Adding up all its edges would give 1.0012, so a
    // result of 1.0 shows that separate borders are not summed.
    EXPECT_NEAR(longest_border_mm(be, V), 1.0, 1e-12);
}

TEST(AnalysisDetectors, CubesSharingACornerArePinched) {
    const auto cube = test::box_mesh(0, 10);
    // The second cube's vertices are numbered after the first one's eight, so its point 0 is
    // vertex 8, and its faces are rows 12 to 23.
    auto two = test::concat({cube, test::box_mesh(10, 20)});
    // Weld the shared corner: point 7 of the first cube (10, 10, 10) is point 0 of the second.
    for (Eigen::Index f = 12; f < 24; ++f)
        for (int k = 0; k < 3; ++k)
            if (two.F(f, k) == 8) two.F(f, k) = 7;
    // V keeps its 16 rows after the weld: vertex 8 is still there but no face uses it, and it must
    // not be reported.
    const auto pinched = pinched_vertices(two.F, two.V.rows());
    EXPECT_EQ(pinched, (std::vector<std::int64_t>{7}));
    const auto r = detect_all(two);
    EXPECT_EQ(r.pinched_count, 1);
    ASSERT_TRUE(r.pinched_faces);
    // Counts the faces that touch vertex 7 in either cube; the pinched faces must be exactly as
    // many.
    std::int64_t around = 0;
    for (Eigen::Index f = 0; f < two.F.rows(); ++f) around += (two.F.row(f).array() == 7).any();
    EXPECT_EQ(r.pinched_faces->faces.rows(), around);
    ASSERT_TRUE(r.pinched_halo);
    // The inner list runs parallel to the halo's vertices, one entry for each row.
    EXPECT_EQ(r.pinched_halo_inner->size(), std::size_t(r.pinched_halo->vertices.rows()));
}

TEST(AnalysisDetectors, ThreeFacesOnOneEdgeAreNonManifoldNotPinched) {
    // The three faces meet along edge 0-1, so around vertices 0 and 1 they hang together through
    // that edge. A pinched point needs groups of faces that share the vertex but no edge.
    const auto m = mesh_of({{0, 0, 0}, {10, 0, 0}, {5, 5, 0}, {5, -5, 0}, {5, 0, 5}}, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}});
    const auto r = detect_all(m);
    EXPECT_EQ(r.non_manifold_count, 1);
    EXPECT_EQ(r.pinched_count, 0);
    // The same edge 0.0005 mm long is ignored.
    auto tiny = m;
    tiny.V.row(1) << 0.0005, 0, 0;
    EXPECT_EQ(detect_all(tiny).non_manifold_count, 0);
}

TEST(AnalysisDetectors, FoldoverByAngle) {
    // Two faces on one edge, the second folded back by 180 or 178 degrees.
    for (const auto& [fold_deg, expected] : std::vector<std::pair<double, std::int64_t>>{{180.0, 2}, {178.0, 0}}) {
        SCOPED_TRACE(fold_deg);
        // The opening left between the two faces, in radians. At 180 degrees it is 0 and point 3
        // falls on point 2; at 178 degrees point 3 is lifted to z = 10 * sin(2°) = 0.35. Both
        // faces of a fold are returned, hence 2.
        const double a = (180.0 - fold_deg) * M_PI / 180.0;
        const auto m = mesh_of({{0, 0, 0}, {10, 0, 0}, {5, 10, 0}, {5, 10 * std::cos(a), 10 * std::sin(a)}},
                               {{0, 1, 2}, {1, 0, 3}});
        const EdgeTable edges(m.F, m.V.rows());
        EXPECT_EQ(std::int64_t(detect_foldovers_angle(edges, m.F, m.V).size()), expected);
    }
    // On an edge of three faces the fold is not examined.
    const auto three = mesh_of({{0, 0, 0}, {10, 0, 0}, {5, 10, 0}, {5, 10, 0.001}, {5, 0, 5}}, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}});
    const EdgeTable edges(three.F, three.V.rows());
    EXPECT_TRUE(detect_foldovers_angle(edges, three.F, three.V).empty());
}

TEST(AnalysisDetectors, HaloSurroundsTheFaultyFaces) {
    const auto grid = test::grid_mesh(3);
    const auto halo = layer_halo(grid.V, grid.F, {0});
    ASSERT_TRUE(halo);
    // The halo has its own vertex table, so its faces must index that table and not the grid's.
    for (Eigen::Index f = 0; f < halo->mesh.faces.rows(); ++f) EXPECT_TRUE(halo->mesh.faces.row(f).maxCoeff() < halo->mesh.vertices.rows());
    // Inner vertices are exactly the faulty face's three corners.
    EXPECT_EQ(std::count(halo->inner.begin(), halo->inner.end(), std::uint8_t(1)), 3);
    // An isolated faulty face has no halo.
    const auto single = mesh_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {{0, 1, 2}, {3, 4, 5}});
    EXPECT_FALSE(layer_halo(single.V, single.F, {0}));
    EXPECT_FALSE(layer_halo(single.V, single.F, {}));
}

TEST(AnalysisDetectors, EmptyMeshIsNoFailure) {
    const auto r = detect_all(geom::IndexedMesh{});
    EXPECT_EQ(r.open_edge_count, 0);
    EXPECT_EQ(r.pinched_count, 0);
    // With no area to divide by, the ratio must come out as 0 and not as NaN, which would fail
    // this comparison.
    EXPECT_EQ(r.border_area_ratio, 0.0);
    EXPECT_EQ(r.foldover_count, 0);
}
