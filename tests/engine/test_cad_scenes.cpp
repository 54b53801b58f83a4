// The generated CAD-like scenes: closed outward bodies filled by their tiles, exact volumes in
// boxes that add up to the scene, the same scene for the same seed, and the plate on a post
// worked out by hand.
#include "cad_scenes.hpp"

#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"

#include "self_intersections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

using namespace morcela;
using bench::CadScene;

namespace {

// A body on its own, moved to its first point (exact for float points) so that its volume
// keeps its digits far from the origin.
geom::IndexedMesh body_alone(const CadScene& scene, const bench::CadBody& body) {
    // A body's faces form one unbroken run in the scene, so the first index and the count are
    // enough: first face 12 with count 3 gives 12, 13, 14.
    std::vector<int> faces(static_cast<std::size_t>(body.face_count));
    std::iota(faces.begin(), faces.end(), static_cast<int>(body.first_face));
    const geom::BodyMesh part = geom::body_mesh(scene.mesh.V, scene.mesh.F, faces);
    geom::IndexedMesh mesh;
    mesh.V = part.V.rowwise() - part.V.row(0);
    mesh.F = part.F;
    return mesh;
}

// Every grid box of the size, as split_bench lays them.
std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> grid_boxes(const CadScene& scene, const Eigen::Vector3d& size) {
    const auto positions = bench::grid_positions(scene, size);
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> out;
    for (std::size_t i = 0; i < positions[0].size(); ++i)
        for (std::size_t j = 0; j < positions[1].size(); ++j)
            for (std::size_t k = 0; k < positions[2].size(); ++k) {
                const std::array<std::size_t, 3> at{i, j, k};
                Eigen::Vector3d lo, hi;
                for (int a = 0; a < 3; ++a) {
                    const auto& p = positions[a];
                    lo[a] = p[at[a]];
                    // The upper limit is the next position itself and not the lower limit plus the
                    // size, so neighbouring boxes share exactly the same plane and no volume is
                    // lost or counted twice through rounding. Only the last box on an axis uses
                    // the size: starting at 59.5 with size 60 it ends at 119.5.
                    hi[a] = at[a] + 1 < p.size() ? p[at[a] + 1] : p[at[a]] + size[a];
                }
                out.emplace_back(lo, hi);
            }
    return out;
}

// The parameter is the scene seed. The fixture keeps no state, so each test builds its scene
// again.
class CadSceneSeeds : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CadSceneSeeds, BodiesAreClosedOutwardAndFilledByTheirTiles) {
    const CadScene scene = bench::make_cad_scene(GetParam());
    EXPECT_EQ(static_cast<std::uint64_t>(scene.family), GetParam() % bench::SCENE_FAMILY_COUNT);
    ASSERT_FALSE(scene.bodies.empty());
    EXPECT_FALSE(scene.box_sizes.empty());
    EXPECT_FALSE(scene.description.empty());
    // Every coordinate must survive the trip through float unchanged. Writing the scene as floats
    // then moves no point, and the exact volumes still describe the stored mesh.
    for (Eigen::Index i = 0; i < scene.mesh.num_points(); ++i)
        for (int a = 0; a < 3; ++a)
            ASSERT_EQ(static_cast<double>(static_cast<float>(scene.mesh.V(i, a))), scene.mesh.V(i, a));

    Eigen::Index next_face = 0;
    for (std::size_t b = 0; b < scene.bodies.size(); ++b) {
        SCOPED_TRACE("body " + std::to_string(b) + " of " + scene.description);
        const auto& body = scene.bodies[b];
        // Bodies have to follow each other in the face list without gap or overlap. The running
        // total reaches the mesh's face count at the end only if no face is left without a body.
        EXPECT_EQ(body.first_face, next_face);
        next_face += body.face_count;
        const geom::IndexedMesh mesh = body_alone(scene, body);
        // Points are merged first because triangles that repeat a point under different ids would
        // make a shared edge look open.
        EXPECT_TRUE(geom::edge_report(geom::merge_identical_points(mesh)).closed_manifold());
        EXPECT_EQ(test::self_intersections(mesh), 0u);
        const double volume = geom::signed_volume(mesh);
        // A closed mesh has a positive signed volume only when its faces point outward as a whole,
        // so this is the orientation check.
        EXPECT_GT(volume, 0.0);
        double tiles = 0;
        for (const auto& tile : body.tiles) {
            const double v = bench::tile_volume(tile);
            EXPECT_GT(v, 0.0);
            tiles += v;
        }
        // A missing tile lowers the sum and an overlap raises it. The tolerance is relative, since
        // body volumes differ from scene to scene.
        EXPECT_NEAR(tiles, volume, 1e-9 * volume);
    }
    EXPECT_EQ(next_face, scene.mesh.num_faces());
}

TEST_P(CadSceneSeeds, BoxVolumesAddUpToTheScene) {
    const CadScene scene = bench::make_cad_scene(GetParam());
    const double total = bench::exact_volume(scene);
    for (const auto& size : scene.box_sizes) {
        double sum = 0;
        for (const auto& [lo, hi] : grid_boxes(scene, size)) {
            const double v = bench::exact_volume_in_box(scene, lo, hi);
            // Zero is allowed here, unlike for tiles, because a grid box may lie entirely in empty
            // space.
            EXPECT_GE(v, 0.0);
            sum += v;
        }
        EXPECT_NEAR(sum, total, 1e-9 * total) << scene.description;
    }
}

TEST_P(CadSceneSeeds, SameSeedGivesTheSameScene) {
    const CadScene a = bench::make_cad_scene(GetParam());
    const CadScene b = bench::make_cad_scene(GetParam());
    EXPECT_EQ(a.description, b.description);
    // The comparison is exact, without tolerance: the seed must fix every coordinate and index, so
    // that a scene can be rebuilt from its seed alone.
    EXPECT_EQ(a.mesh.V, b.mesh.V);
    EXPECT_EQ(a.mesh.F, b.mesh.F);
    EXPECT_EQ(a.box_sizes, b.box_sizes);
}

// Three seeds of every family (the seed modulo the family count picks it), and a few far ones.
std::vector<std::uint64_t> scene_seeds() {
    std::vector<std::uint64_t> seeds(3 * bench::SCENE_FAMILY_COUNT);
    std::iota(seeds.begin(), seeds.end(), 0);
    for (std::uint64_t s : {1001u, 123457u, 9999999u}) seeds.push_back(s);
    return seeds;
}

// Each seed runs all three parameterised tests above.
INSTANTIATE_TEST_SUITE_P(Seeds, CadSceneSeeds, ::testing::ValuesIn(scene_seeds()));

TEST(CadScenes, PlateOnPostByHand) {
    const double top = static_cast<double>(66.7f);  // 66.7 as the file holds it
    const CadScene beside = bench::make_plate_on_post(false);
    // The plate is 200 x 200 from z = 41 to the top. The post is 20 x 20 and here runs the full
    // height from 0, since it stands beside the plate.
    EXPECT_NEAR(bench::exact_volume(beside), 200.0 * 200.0 * (top - 41) + 20.0 * 20.0 * top, 1e-6);
    // 200 x 200 x 25.7 + 20 x 20 x 66.7, less the float rounding of 66.7 (3e-6 mm).
    EXPECT_NEAR(bench::exact_volume(beside), 1054680.0, 0.2);

    const Eigen::Vector3d size(60, 60, 60);
    const auto grid = bench::grid_positions(beside, size);
    EXPECT_EQ(grid[0], (std::vector<double>{-0.5, 59.5, 119.5, 179.5, 239.5, 299.5}));
    EXPECT_EQ(grid[1], (std::vector<double>{-0.5, 59.5, 119.5, 179.5}));
    EXPECT_EQ(grid[2], (std::vector<double>{-0.5, 59.5}));

    struct Cell {
        int ix, iy, iz;
        double volume;
    };
    // Expected values come from clipping the plate, 0 to 200 in X and Y, by the grid. Cell 0
    // starts at -0.5 and holds 59.5 of it, cell 3 starts at 179.5 and holds 20.5, and the lower
    // layer holds 59.5 - 41 = 18.5 of its height. Column 4, from 239.5 to 299.5, is the gap
    // between plate and post.
    const Cell cells[] = {
        {0, 0, 0, 59.5 * 59.5 * 18.5},     {1, 0, 0, 60.0 * 59.5 * 18.5},       {1, 1, 0, 60.0 * 60.0 * 18.5},
        {3, 3, 0, 20.5 * 20.5 * 18.5},     {4, 0, 0, 0.0},                      {5, 0, 0, 20.0 * 20.0 * 59.5},
        {5, 1, 0, 0.0},                    {0, 0, 1, 59.5 * 59.5 * (top - 59.5)}, {5, 0, 1, 20.0 * 20.0 * (top - 59.5)},
    };
    for (const Cell& c : cells) {
        const Eigen::Vector3d lo(grid[0][c.ix], grid[1][c.iy], grid[2][c.iz]);
        EXPECT_NEAR(bench::exact_volume_in_box(beside, lo, lo + size), c.volume, 1e-6)
            << c.ix << "." << c.iy << "." << c.iz;
    }
    // Box 0.0.0 holds (0,0,41)-(59.5,59.5,59.5) of the plate: two squares and four sides.
    const Eigen::Vector3d lo(-0.5, -0.5, -0.5);
    // The area is that of the closed piece inside the box, so the faces made by the box planes
    // count as well as the plate's own.
    EXPECT_NEAR(bench::exact_measure_in_box(beside, lo, lo + size).area, 2 * 59.5 * 59.5 + 4 * 59.5 * 18.5, 1e-6);

    const CadScene under = bench::make_plate_on_post(true);
    // Under the plate the post stops at z = 41, where the plate begins, so its height is 41 and
    // nothing is counted twice. Box 0.0.0 then holds the whole post as well as its share of the
    // plate.
    EXPECT_NEAR(bench::exact_volume(under), 200.0 * 200.0 * (top - 41) + 20.0 * 20.0 * 41.0, 1e-6);
    EXPECT_NEAR(bench::exact_volume_in_box(under, lo, lo + size), 59.5 * 59.5 * 18.5 + 20.0 * 20.0 * 41.0, 1e-6);
}

}  // namespace
