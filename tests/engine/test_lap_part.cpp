// Lap faces on material too thin for them: a groove needs the model and the box to go on past
// its floor by a wall, a lip its width of material under it; elsewhere the face keeps its flat
// cap, and every piece comes out closed and outward with nothing for the check to say.
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "lap_joint/lap_curves.hpp"
#include "lap_joint/lap_joints.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/split_runner.hpp"

#include "box_fixtures.hpp"
#include "mesh_fixtures.hpp"
#include "lap_split.hpp"
#include "split_pieces.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::lap_joint;

namespace {

using test::block;
using test::lap_split;
using Split = test::LapSplit;

// Every piece closed, manifold, outward and positive, and the check had nothing to say.
void expect_sound(const Split& s) {
    EXPECT_TRUE(s.outcome.sound()) << s.outcome.check_failures.size() << " check failure(s)"
                                   << (s.outcome.check_failures.empty() ? "" : ", first: " + s.outcome.check_failures[0]);
    EXPECT_TRUE(s.outcome.check_failures.empty());
    ASSERT_FALSE(s.meshes.empty());
    for (std::size_t i = 0; i < s.meshes.size(); ++i) {
        const auto rep = geom::edge_report(geom::merge_identical_points(geom::from_polydata(s.meshes[i])));
        EXPECT_TRUE(rep.closed_manifold()) << s.names[i] << ": boundary " << rep.boundary << ", non-manifold "
                                           << rep.non_manifold << ", misoriented " << rep.misoriented;
        EXPECT_GT(geom::signed_volume(geom::from_polydata(s.meshes[i])), 0.0) << s.names[i];
    }
}

double top_of(vtkPolyData* pd) {
    double b[6];
    pd->GetBounds(b);
    return b[5];
}

// The most a flat face can give or take: float rounding of the pieces' points.
constexpr double FLAT_VOLUME_TOL = 1e-6;

}  // namespace

TEST(LapPart, SlabsThinnerThanTheJointKeepFlatCapsAndGiveSoundPieces) {
    // A slab 100 x 100 x 0.3 mm cut across by two planes, cut through its thickness, and cut
    // 0.1 mm from its face: no lip or groove fits anywhere.
    const auto slab = block(0, 0, 100, 100, 0, 0.3);
    const double volume = geom::signed_volume(slab);
    const struct {
        const char* what;
        planning::Vec3 lo, hi;
        std::array<int, 3> n;
    } cases[] = {
        {"cut across", {-1, -1, -1}, {101, 101, 1.3}, {2, 2, 1}},
        {"cut through its thickness", {-1, -1, -0.85}, {101, 101, 1.15}, {2, 2, 2}},
        {"cut 0.1 mm from its face", {-1, -1, -0.9}, {101, 101, 1.1}, {3, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Split s = lap_split("lap_part_slab", slab, test::grid_boxes(c.lo, c.hi, c.n));
        expect_sound(s);
        EXPECT_NEAR(s.volume, volume, FLAT_VOLUME_TOL * volume + 1e-6);
    }
}

TEST(LapPart, NoLipStandsOnLessThanItsWidthOfMaterial) {
    // One block split at z = 10: below the cut it keeps `below` mm. Under 2 mm (the lip's width)
    // neither the lip nor its groove is made; with more, the lip stands in its groove.
    const auto boxes = test::grid_boxes({-1, -1, -21}, {41, 31, 41}, {1, 1, 2});
    for (const double below : {0.3, 1.9, 2.2}) {
        SCOPED_TRACE("material below the cut: " + std::to_string(below) + " mm");
        const auto mesh = block(0, 0, 40, 30, 10.0 - below, 40);
        const double volume = geom::signed_volume(mesh);
        const Split s = lap_split("lap_part_footing", mesh, boxes);
        expect_sound(s);
        ASSERT_EQ(s.meshes.size(), 2u);
        const bool lip = below >= DEFAULT_WIDTH_MM;
        EXPECT_NEAR(top_of(s.meshes[0]), lip ? 10.0 + DEFAULT_HEIGHT_MM : 10.0, 1e-4);
        if (lip) {
            EXPECT_LT(s.volume, volume - 1.0);  // the groove takes more than the lip gives
        } else {
            EXPECT_NEAR(s.volume, volume, FLAT_VOLUME_TOL * volume);
        }
    }
}

TEST(LapPart, NoGrooveComesWithinAWallOfTheModelsFarSide) {
    // A block split at z = 10 whose top lies `above` mm over the cut: the groove (about 3.07 mm
    // deep) needs a wall of GROOVE_WALL_MM behind its floor.
    const double needed = groove_depth(DEFAULT_HEIGHT_MM, DEFAULT_WIDTH_MM + DEFAULT_CLEARANCE_MM) + GROOVE_WALL_MM;
    const auto boxes = test::grid_boxes({-1, -1, -21}, {41, 31, 41}, {1, 1, 2});
    for (const double above : {3.2, needed - 0.05, needed + 0.05, 5.0}) {
        SCOPED_TRACE("material above the cut: " + std::to_string(above) + " mm");
        const auto mesh = block(0, 0, 40, 30, 0, 10.0 + above);
        const double volume = geom::signed_volume(mesh);
        const Split s = lap_split("lap_part_wall", mesh, boxes);
        expect_sound(s);
        ASSERT_EQ(s.meshes.size(), 2u);
        const bool lap = above >= needed;
        EXPECT_NEAR(top_of(s.meshes[0]), lap ? 10.0 + DEFAULT_HEIGHT_MM : 10.0, 1e-4);
        if (!lap) {
            EXPECT_NEAR(s.volume, volume, FLAT_VOLUME_TOL * volume);
        }
    }
}

TEST(LapPart, BoxesThinnerThanTheJointKeepFlatFaces) {
    // A block 40 x 30 x 20 cut into layers along z. A groove needs its depth and a wall inside
    // its box (and in the model); a lip its width of material, and under a groove of its own box
    // that too.
    const auto mesh = block(0, 0, 40, 30, 0, 20);
    const double volume = geom::signed_volume(mesh);
    const double groove = groove_depth(DEFAULT_HEIGHT_MM, DEFAULT_WIDTH_MM + DEFAULT_CLEARANCE_MM) + GROOVE_WALL_MM;
    for (const double layer : {2.5, 3.0, 4.0, 5.0, 6.0}) {
        SCOPED_TRACE("layers of " + std::to_string(layer) + " mm");
        const int n = static_cast<int>(std::ceil(21.0 / layer));
        ASSERT_LT(n, 10);  // piece names sort as the layers
        const Split s =
            lap_split("lap_part_layers", mesh, test::grid_boxes({-1, -1, -0.5}, {41, 31, -0.5 + n * layer}, {1, 1, n}));
        expect_sound(s);
        ASSERT_EQ(s.meshes.size(), static_cast<std::size_t>(n));
        for (int i = 0; i + 1 < n; ++i) {
            const double plane = -0.5 + layer * (i + 1);
            const bool dug = layer >= groove && plane + groove < 20.0;
            const bool lip = dug && (i == 0 || layer >= DEFAULT_WIDTH_MM + groove);
            EXPECT_NEAR(top_of(s.meshes[static_cast<std::size_t>(i)]), lip ? plane + DEFAULT_HEIGHT_MM : plane, 1e-4)
                << "layer " << i;
        }
        if (layer < groove) {
            EXPECT_NEAR(s.volume, volume, FLAT_VOLUME_TOL * volume);
        }
    }
}
