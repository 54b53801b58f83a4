// The inside test by ray parity over the face grid, against VTK's enclosed-point test.
#include "surfacic/ray_parity_checker.hpp"

#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace morcela;
using namespace morcela::surfacic;

TEST(RayParityChecker, CavitiesAndRaysAlongEdges) {
    // A 20 mm cube holding a 10 mm cavity (inner skin turned inward).
    auto outer = test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 20});
    auto inner = test::extrude(test::rect_ring(5, 5, 15, 15), {}, {5, 15});
    for (Eigen::Index f = 0; f < inner.F.rows(); ++f) std::swap(inner.F(f, 1), inner.F(f, 2));
    const auto model = geom::to_polydata(test::concat({outer, inner}));
    const cutkit::FaceGrid grid(model);
    RayParityChecker checker(model, grid);
    EXPECT_TRUE(checker.is_inside({2, 2, 2}));     // in the wall
    EXPECT_FALSE(checker.is_inside({10, 10, 10}));  // in the cavity
    EXPECT_FALSE(checker.is_inside({30, 10, 10}));  // beside the cube
    EXPECT_FALSE(checker.is_inside({-5, -5, -5}));
    // Rays from here run along the cube's edges and diagonals.
    EXPECT_TRUE(checker.is_inside({2.5, 2.5, 2.5}));
    EXPECT_TRUE(checker.is_inside({17.5, 10, 10}));
    EXPECT_TRUE(checker.is_inside({10, 10, 2.5}));
}

TEST(RayParityChecker, EveryRayThroughAnEdgeOrAVertex) {
    // A cube of two triangles a side: all six rays from its centre meet a diagonal, and from
    // its corner region they run along its edges and through its vertices.
    const auto model = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 50, 50), {}, {0, 50}));
    const cutkit::FaceGrid grid(model);
    RayParityChecker checker(model, grid);
    EXPECT_TRUE(checker.is_inside({25, 25, 25}));
    for (const Xyz& p : std::vector<Xyz>{{50, 25, 25}, {25, 25, 50}, {25, 50, 25}})  // on a side
        EXPECT_NO_THROW(checker.is_inside(p));
    EXPECT_FALSE(checker.is_inside({75, 25, 25}));
    EXPECT_FALSE(checker.is_inside({25, 75, 50}));  // along the top's plane
    EXPECT_FALSE(checker.is_inside({50, 50, 75}));  // along a vertical edge
    EXPECT_FALSE(checker.is_inside({-25, -25, -25}));  // along the main diagonal
    EXPECT_TRUE(checker.is_inside({49.999, 0.001, 25}));
    // Boxes of a grid whose planes hold the model's sides: the centres of the inner boxes.
    for (double x : {6.25, 18.75, 31.25, 43.75})
        for (double y : {6.25, 18.75, 31.25, 43.75}) EXPECT_TRUE(checker.is_inside({x, y, 25})) << x << " " << y;
}

TEST(RayParityChecker, AgreesWithVtkOnRealClosedMeshes) {
    int tested = 0;
    for (const char* name : {"anchor_1k.stl", "fandisk_13k.stl", "cheese_18k.stl", "armadillo_52k.stl"}) {
        const auto path = test::shared_mesh(name);
        if (!path) continue;
        const auto model = morcela::io::read_piece_polydata(*path);
        const cutkit::FaceGrid grid(model);
        RayParityChecker ours(model, grid);
        VtkEnclosedPointChecker vtk(model);
        double b[6];
        model->GetBounds(b);
        std::mt19937 random(7);
        int disagree = 0, inside = 0;
        for (int i = 0; i < 400; ++i) {
            Xyz p;
            for (int k = 0; k < 3; ++k)
                p[k] = std::uniform_real_distribution<double>(b[2 * k], b[2 * k + 1])(random);
            const bool a = ours.is_inside(p);
            inside += a;
            disagree += a != vtk.is_inside(p);
        }
        EXPECT_EQ(disagree, 0) << name;
        EXPECT_GT(inside, 0) << name;
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "shared meshes are not available";
}
