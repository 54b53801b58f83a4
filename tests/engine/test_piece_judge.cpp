// The judge of written pieces and the model's own volume in a box, on meshes with exact answers.

#include "cutkit/box_volume.hpp"
#include "cutkit/face_grid.hpp"
#include "cutkit/model_check.hpp"
#include "cutkit/model_surface.hpp"
#include "cutkit/piece_judge.hpp"
#include "cutkit/triangle_crossings.hpp"
#include "folded_cap.hpp"
#include "geom/polydata.hpp"
#include "mesh_fixtures.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/cube_pipeline.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

using namespace morcela;
using cutkit::Xyz;

namespace {

// A closed, outward box of 12 triangles.
geom::IndexedMesh block(const Xyz& lo, const Xyz& hi) {
    return test::extrude(test::rect_ring(lo[0], lo[1], hi[0], hi[1]), {}, {lo[2], hi[2]});
}

// The same mesh turned about its centre by rotation and moved by offset.
geom::IndexedMesh turned(geom::IndexedMesh m, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& offset) {
    const Eigen::RowVector3d c = m.V.colwise().mean();
    for (Eigen::Index i = 0; i < m.V.rows(); ++i)
        m.V.row(i) = (rotation * (m.V.row(i) - c).transpose()).transpose() + c + offset.transpose();
    return m;
}

double in_box(const geom::IndexedMesh& mesh, const Xyz& lo, const Xyz& hi) {
    auto pd = geom::to_polydata(mesh);
    const cutkit::ModelSurface surface(pd);
    const cutkit::FaceGrid grid(pd);
    return cutkit::volume_in_box(surface, grid, lo, hi);
}

constexpr double kHuge = 1e4;

}  // namespace

TEST(BoxVolume, AxisBoxesOnAndAcrossThePlanes) {
    const auto cube = block({0, 0, 0}, {10, 10, 10});
    struct Case {
        Xyz lo, hi;
        double expected;
    };
    // Boxes through the cube, boxes whose faces lie on the cube's faces, boxes beside it.
    for (const Case& c : {Case{{-1, -1, -1}, {11, 11, 11}, 1000}, Case{{-1, -1, -1}, {5, 11, 11}, 500},
                          Case{{0, 0, 0}, {10, 10, 10}, 1000}, Case{{2, 3, 4}, {5, 7, 9}, 60},
                          Case{{10, 0, 0}, {20, 10, 10}, 0}, Case{{-5, -5, -5}, {0, 10, 10}, 0},
                          Case{{5, 5, 5}, {15, 15, 15}, 125}, Case{{0, 0, 0}, {10, 10, 5}, 500},
                          Case{{-1, 2.5, -1}, {11, 2.5 + 1e-9, 11}, 100 * 1e-9}})
        EXPECT_NEAR(in_box(cube, c.lo, c.hi), c.expected, 1e-6 * std::max(1.0, c.expected)) << c.lo[0] << " " << c.hi[0];
}

TEST(BoxVolume, BodiesThatOverlapCountTwiceAndTouchingOnesOnce) {
    // Two cubes overlapping in a 5 x 10 x 10 slab, and a third one touching the second's side.
    const auto a = block({0, 0, 0}, {10, 10, 10}), b = block({5, 0, 0}, {15, 10, 10}), c = block({15, 0, 0}, {20, 10, 10});
    const auto model = test::concat({a, b, c});
    EXPECT_NEAR(in_box(model, {-1, -1, -1}, {21, 11, 11}), 2500, 1e-6);
    EXPECT_NEAR(in_box(model, {5, 0, 0}, {10, 10, 10}), 1000, 1e-6);   // the overlap, on its planes
    EXPECT_NEAR(in_box(model, {12, 2, 2}, {17, 8, 8}), 180, 1e-6);     // across the touching faces
    EXPECT_NEAR(in_box(model, {15, 0, 0}, {15.5, 10, 10}), 50, 1e-6);  // from the shared face on
}

TEST(BoxVolume, TurnedBodiesOfFewLargeTrianglesAreHalvedThroughTheirCentre) {
    // A box turned at random is symmetric about its centre: a box holding everything on one side
    // of a plane through that centre holds half of it, whatever the turn, far from the origin too.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> angle(0, M_PI);
    for (int trial = 0; trial < 12; ++trial) {
        const Eigen::Matrix3d r = (Eigen::AngleAxisd(angle(random), Eigen::Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(angle(random), Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(angle(random), Eigen::Vector3d::UnitX()))
                                      .toRotationMatrix();
        const double far = trial % 3 == 0 ? 1e5 : 0.0;
        const Eigen::Vector3d offset(far, -far, far);
        const auto body = turned(block({-20, -7, -3}, {20, 7, 3}), r, offset);
        const double whole = 40.0 * 14.0 * 6.0;
        for (int axis = 0; axis < 3; ++axis) {
            Xyz lo{offset[0] - kHuge, offset[1] - kHuge, offset[2] - kHuge};
            Xyz hi{offset[0] + kHuge, offset[1] + kHuge, offset[2] + kHuge};
            lo[static_cast<std::size_t>(axis)] = offset[axis];
            EXPECT_NEAR(in_box(body, lo, hi), whole / 2, 1e-6 * whole + (far ? 0.05 : 0.0)) << trial << " " << axis;
        }
    }
}

TEST(BoxVolume, TheOpenBodiesOfAModelAreLeftOut) {
    // A closed cube, and beside it a box without its far wall: the section of the open one by a
    // box face is not closed, and the lines along that face cross it once.
    const auto cube = block({0, 0, 0}, {10, 10, 10});
    auto open = block({20, -5, -5}, {30, 15, 15});
    Eigen::Index kept = 0;
    for (Eigen::Index f = 0; f < open.F.rows(); ++f) {
        bool wall = true;
        for (int k = 0; k < 3; ++k) wall = wall && open.V(open.F(f, k), 0) == 30.0;
        if (!wall) open.F.row(kept++) = open.F.row(f);
    }
    open.F.conservativeResize(kept, 3);
    ASSERT_EQ(kept, 10);
    auto pd = geom::to_polydata(test::concat({cube, open}));
    const cutkit::ModelSurface surface(pd);
    const cutkit::FaceGrid grid(pd);
    const cutkit::OpenBodies bodies = cutkit::open_bodies(surface, cutkit::model_edges(surface));
    ASSERT_TRUE(bodies.some_closed);
    ASSERT_EQ(bodies.face.size(), 22u);
    EXPECT_EQ(std::count(bodies.face.begin(), bodies.face.begin() + 12, 1), 0);
    EXPECT_EQ(std::count(bodies.face.begin() + 12, bodies.face.end(), 1), 10);
    ASSERT_EQ(bodies.bounds.size(), 1u);
    EXPECT_EQ(bodies.bounds[0][0], (Xyz{20, -5, -5}));
    EXPECT_EQ(bodies.bounds[0][1], (Xyz{30, 15, 15}));
    const Xyz lo{-1, -1, -1}, hi{11, 5, 5};
    EXPECT_GT(std::abs(cutkit::volume_in_box(surface, grid, lo, hi) - 250.0), 1.0);  // the open body counted
    EXPECT_NEAR(cutkit::volume_in_box(surface, grid, lo, hi, nullptr, 0.0, &bodies.face), 250.0, 1e-9);
    // A model with no closed body: nothing to leave out, nothing to hold to.
    auto alone = geom::to_polydata(open);
    const cutkit::ModelSurface open_surface(alone);
    const cutkit::OpenBodies none = cutkit::open_bodies(open_surface, cutkit::model_edges(open_surface));
    EXPECT_FALSE(none.some_closed);
    EXPECT_TRUE(none.face.empty());
    // A closed model has no open body.
    auto closed = geom::to_polydata(cube);
    const cutkit::ModelSurface closed_surface(closed);
    const cutkit::ModelEdges edges = cutkit::model_edges(closed_surface);
    EXPECT_TRUE(edges.bad_points.empty());
    EXPECT_TRUE(cutkit::open_bodies(closed_surface, edges).face.empty());
}

TEST(BoxVolume, WhatTheClipSawGivesTheSameVolume) {
    // The clip sums the faces wholly inside a box on its way and lists those that cross its
    // faces: the model's volume from that is the one worked out alone.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> at(-12, 12), size(2, 70);
    const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    const auto model = test::concat({turned(block({-20, -7, -3}, {20, 7, 3}), r, {0, 0, 0}), block({5, -4, -9}, {9, 4, 9})});
    auto pd = geom::to_polydata(model);
    const cutkit::ModelSurface surface(pd);
    const cutkit::FaceGrid grid(pd);
    int inside = 0;  // boxes holding whole faces
    for (int trial = 0; trial < 40; ++trial) {
        const Xyz center{at(random), at(random), at(random)}, sizes{size(random), size(random), size(random)};
        Xyz lo, hi;
        for (std::size_t k = 0; k < 3; ++k) lo[k] = center[k] - sizes[k] / 2.0, hi[k] = center[k] + sizes[k] / 2.0;
        surfacic::ClipFaces seen;
        surfacic::clip_by_box(pd, center, sizes, surfacic::clip_candidates(center, sizes, grid), &seen);
        ASSERT_TRUE(seen.known) << trial;
        inside += seen.inside_flux6 != 0.0;
        const double alone = cutkit::volume_in_box(surface, grid, lo, hi);
        EXPECT_NEAR(cutkit::volume_in_box(surface, grid, lo, hi, &seen.crossing, seen.inside_flux6), alone,
                    1e-9 * std::max(1.0, std::abs(alone)))
            << trial;
    }
    EXPECT_GT(inside, 5);
}

namespace {

cutkit::PieceReport judge(const geom::IndexedMesh& mesh, const cutkit::JudgeOptions& o = {}) {
    return cutkit::judge_piece(geom::to_polydata(mesh), o);
}

cutkit::JudgeOptions banded(const Xyz& lo, const Xyz& hi) {
    cutkit::JudgeOptions o;
    o.origin = lo;
    o.bounds = std::array<Xyz, 2>{lo, hi};
    for (int a = 0; a < 3; ++a) {
        o.bands.push_back({a, lo[static_cast<std::size_t>(a)], 1.0});
        o.bands.push_back({a, hi[static_cast<std::size_t>(a)], 1.0});
    }
    return o;
}

}  // namespace

TEST(PieceJudge, SoundPiecesAndEachFault) {
    const auto cube = block({0, 0, 0}, {10, 10, 10});
    const auto o = banded({0, 0, 0}, {10, 10, 10});
    const auto sound = judge(cube, o);
    EXPECT_TRUE(sound.sound()) << sound.problems();
    EXPECT_NEAR(sound.volume, 1000, 1e-9);
    EXPECT_NEAR(sound.area, 600, 1e-9);

    auto open = cube;
    open.F.conservativeResize(open.F.rows() - 1, 3);
    EXPECT_EQ(judge(open, o).open_edges, 3u);

    auto flipped = cube;
    std::swap(flipped.F(0, 1), flipped.F(0, 2));
    const auto turned_face = judge(flipped, o);
    EXPECT_EQ(turned_face.misoriented_edges, 3u);
    EXPECT_FALSE(turned_face.sound());

    // Turned inside out as a whole: closed and oriented, but enclosing a negative volume.
    auto inverted = cube;
    for (Eigen::Index f = 0; f < inverted.F.rows(); ++f) std::swap(inverted.F(f, 1), inverted.F(f, 2));
    const auto inside_out = judge(inverted, o);
    EXPECT_EQ(inside_out.misoriented_edges, 0u);
    EXPECT_TRUE(inside_out.inside_out());
    EXPECT_FALSE(inside_out.sound());
    EXPECT_NE(inside_out.problems().find("inside out"), std::string::npos) << inside_out.problems();

    auto doubled = cube;
    doubled.F.conservativeResize(doubled.F.rows() + 1, 3);
    doubled.F.row(doubled.F.rows() - 1) = cube.F.row(0);
    EXPECT_GT(judge(doubled, o).non_manifold_edges, 0u);

    // Two points a hair apart become one in the written file: a triangle without area.
    int corner = 0;  // the point (10, 10, 10), of a face f
    Eigen::Index f = 0;
    for (Eigen::Index t = 0; t < cube.F.rows(); ++t)
        for (int k = 0; k < 3; ++k)
            if (cube.V.row(cube.F(t, k)).minCoeff() == 10) corner = k, f = t;
    auto collapsed = cube;
    collapsed.V.conservativeResize(collapsed.V.rows() + 1, 3);
    collapsed.V.row(collapsed.V.rows() - 1) = cube.V.row(cube.F(f, corner)) + Eigen::RowVector3d(1e-9, 0, 0);
    collapsed.F(f, corner) = static_cast<int>(collapsed.V.rows() - 1);
    EXPECT_TRUE(judge(collapsed, o).sound());  // the same point once rounded: nothing changes
    collapsed.F.conservativeResize(collapsed.F.rows() + 1, 3);
    collapsed.F.row(collapsed.F.rows() - 1) << cube.F(f, corner), static_cast<int>(collapsed.V.rows() - 1),
        cube.F(f, (corner + 1) % 3);
    EXPECT_EQ(judge(collapsed, o).degenerate_triangles, 1u);

    auto beyond = o;
    beyond.bounds = std::array<Xyz, 2>{Xyz{0, 0, 0}, Xyz{10, 10, 9.5}};
    EXPECT_NEAR(judge(cube, beyond).outside_mm, 0.5, 1e-9);
    beyond.bounds_tolerance = 0.5;
    EXPECT_TRUE(judge(cube, beyond).sound());
}

TEST(ModelEdges, CountOpenNonManifoldAndMisorientedEdgesAsTheJudgeDoes) {
    const auto cube = block({0, 0, 0}, {10, 10, 10});
    auto open = cube;
    open.F.conservativeResize(open.F.rows() - 1, 3);
    auto flipped = cube;
    std::swap(flipped.F(0, 1), flipped.F(0, 2));
    auto doubled = cube;
    doubled.F.conservativeResize(doubled.F.rows() + 1, 3);
    doubled.F.row(doubled.F.rows() - 1) = cube.F.row(0);
    // Two cubes sharing one edge on welded points: four faces meet there.
    auto pair = test::concat({cube, block({10, 10, 0}, {20, 20, 10})});
    for (Eigen::Index f = 0; f < pair.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            for (Eigen::Index v = 0; v < pair.F(f, k); ++v)
                if (pair.V.row(v) == pair.V.row(pair.F(f, k))) {
                    pair.F(f, k) = static_cast<int>(v);
                    break;
                }
    struct Case {
        const char* name;
        const geom::IndexedMesh& mesh;
        std::size_t open, non_manifold, misoriented;
    };
    for (const Case& c : {Case{"closed", cube, 0, 0, 0}, Case{"a face taken away", open, 3, 0, 0},
                          Case{"a face turned", flipped, 0, 0, 3}, Case{"a face twice", doubled, 0, 3, 0},
                          Case{"an edge of two cubes", pair, 0, 1, 0}}) {
        auto pd = geom::to_polydata(c.mesh);
        const cutkit::ModelEdges m = cutkit::model_edges(cutkit::ModelSurface(pd));
        EXPECT_EQ(m.open, c.open) << c.name;
        EXPECT_EQ(m.non_manifold, c.non_manifold) << c.name;
        EXPECT_EQ(m.misoriented, c.misoriented) << c.name;
        EXPECT_EQ(m.bad_points.empty(), m.closed()) << c.name;
        // Counted again with the bodies' labels, on the corners they gather.
        cutkit::ModelEdges labelled;
        ASSERT_TRUE(surfacic::label_bodies(pd, &labelled)) << c.name;
        EXPECT_EQ(labelled.open, c.open) << c.name;
        EXPECT_EQ(labelled.non_manifold, c.non_manifold) << c.name;
        EXPECT_EQ(labelled.misoriented, c.misoriented) << c.name;
        EXPECT_EQ(labelled.bad_points, m.bad_points) << c.name;
        const auto r = judge(c.mesh);
        EXPECT_EQ(r.open_edges, m.open) << c.name;
        EXPECT_EQ(r.non_manifold_edges, m.non_manifold) << c.name;
        EXPECT_EQ(r.misoriented_edges, m.misoriented) << c.name;
    }
    // A face whose corner comes twice: a third face along one of the model's edges; in a piece, a
    // triangle without area, told apart.
    auto repeated = cube;
    repeated.F.conservativeResize(repeated.F.rows() + 1, 3);
    repeated.F.row(repeated.F.rows() - 1) << cube.F(0, 0), cube.F(0, 0), cube.F(0, 1);
    auto pd = geom::to_polydata(repeated);
    EXPECT_EQ(cutkit::model_edges(cutkit::ModelSurface(pd)).non_manifold, 1u);
    cutkit::ModelEdges labelled;
    ASSERT_TRUE(surfacic::label_bodies(pd, &labelled));
    EXPECT_EQ(labelled.non_manifold, 1u);
    const auto r = judge(repeated);
    EXPECT_EQ(r.degenerate_triangles, 1u);
    EXPECT_EQ(r.non_manifold_edges, 0u);
}

TEST(PieceJudge, CrossingsCountWithinAShellNearTheCutsOnly) {
    // A cube whose top face is pushed down through its own bottom: it crosses itself.
    auto folded = block({0, 0, 0}, {10, 10, 10});
    for (Eigen::Index i = 0; i < folded.V.rows(); ++i)
        if (folded.V(i, 2) == 10 && folded.V(i, 0) == 10) folded.V(i, 2) = -5;
    const auto near_cuts = judge(folded, banded({0, 0, 0}, {10, 10, 10}));
    EXPECT_GT(near_cuts.crossing_pairs, 0u);
    EXPECT_TRUE(near_cuts.crossing_at.has_value());
    // Far from every band the cut changed nothing there: not looked at.
    auto far = banded({100, 100, 100}, {110, 110, 110});
    far.bounds.reset();
    EXPECT_EQ(judge(folded, far).crossing_pairs, 0u);

    // Two shells overlapping (two bodies of the model in one piece) do not cross themselves.
    const auto two = test::concat({block({0, 0, 0}, {10, 10, 10}), block({5, 5, 5}, {15, 15, 15})});
    const auto overlap = judge(two, banded({0, 0, 0}, {15, 15, 15}));
    EXPECT_TRUE(overlap.sound()) << overlap.problems();
    EXPECT_NEAR(overlap.volume, 2000, 1e-9);

    // A crossing the model itself has, cut out unchanged, is the model's, not the cut's.
    auto pd = geom::to_polydata(folded);
    const cutkit::ModelSurface surface(pd);
    const cutkit::FaceGrid grid(pd);
    auto o = banded({0, 0, 0}, {10, 10, 10});
    o.bounds.reset();
    o.model = &surface;
    o.model_grid = &grid;
    EXPECT_EQ(cutkit::judge_piece(pd, o).crossing_pairs, 0u);
}

TEST(PieceJudge, VolumeAgainstAPlane) {
    // The top half of a cube as an open surface standing on z = 5: what it adds beyond the plane.
    const auto cube = block({0, 0, 0}, {10, 10, 10});
    geom::IndexedMesh top = cube;
    std::vector<Eigen::Index> keep;
    for (Eigen::Index f = 0; f < cube.F.rows(); ++f) {
        bool bottom = true;
        for (int k = 0; k < 3; ++k) bottom = bottom && cube.V(cube.F(f, k), 2) == 0;
        if (!bottom) keep.push_back(f);
    }
    top.F.resize(static_cast<Eigen::Index>(keep.size()), 3);
    for (std::size_t i = 0; i < keep.size(); ++i) top.F.row(static_cast<Eigen::Index>(i)) = cube.F.row(keep[i]);
    // Open at z = 0: against the plane z = 0 it closes the whole cube.
    EXPECT_NEAR(cutkit::volume_against_plane(geom::to_polydata(top), 2, 0.0), 1000, 1e-9);
    // Turned inward (a socket), it takes the same volume away.
    for (Eigen::Index f = 0; f < top.F.rows(); ++f) std::swap(top.F(f, 1), top.F(f, 2));
    EXPECT_NEAR(cutkit::volume_against_plane(geom::to_polydata(top), 2, 0.0), -1000, 1e-9);
}

TEST(PieceJudge, AFanLaidOnACapFarFromTheOriginIsNamed) {
    // Triangles a few float steps wide, 1e5 mm from the origin: the fan lying on the cap's face
    // is two pairs of faces on faces; the same corner closed along the hull's border is sound.
    // Judged alone, and against the hull it was cut from, whose face across the cap's plane holds
    // those faces within the judge's tolerance.
    const test::FoldedCap c = test::folded_cap();
    const auto hull = geom::to_polydata(c.hull);
    const cutkit::ModelSurface surface(hull);
    const cutkit::FaceGrid grid(hull);
    auto with_model = banded(c.lo, c.hi);
    with_model.model = &surface;
    with_model.model_grid = &grid;
    with_model.model_closed = true;
    with_model.plane_tolerance = 4 * cutkit::float_rounding(c.lo[0]);
    const auto closed = test::without_faces(test::without_faces(c.piece, c.first_fill, c.first_fill + 2),
                                            c.folded_face, c.folded_face + 1, {{9, 5, 6}});
    for (const auto& o : {banded(c.lo, c.hi), with_model}) {
        SCOPED_TRACE(o.model ? "with the model" : "alone");
        const auto folded = judge(c.piece, o);
        EXPECT_EQ(folded.crossing_pairs, 2u) << folded.problems();
        EXPECT_EQ(folded.open_edges + folded.non_manifold_edges + folded.misoriented_edges, 0u);
        EXPECT_FALSE(folded.sound());
        EXPECT_NE(folded.problems().find("crossing"), std::string::npos) << folded.problems();

        const auto open = judge(test::without_faces(c.piece, c.first_fill, c.first_fill + 2), o);
        EXPECT_EQ(open.open_edges, 4u);
        EXPECT_EQ(open.crossing_pairs, 0u);

        const auto sound = judge(closed, o);
        EXPECT_TRUE(sound.sound()) << sound.problems();
        EXPECT_NEAR(sound.volume, folded.volume, 1e-9);
    }
}

TEST(TriangleCrossings, FlatOverlapsFarFromTheOriginCountWhenWiderThanTheirRounding) {
    // The cap's face (9, 5, 10) of the folded corner, against faces beside its edge 9-10 lying on
    // it: a fan's face four float steps deep is a fault at the judge's tolerances, a sliver one
    // float step deep (what the write's rounding may flip) is not, and neither is a face on the
    // other side.
    const test::FoldedCap c = test::folded_cap();
    std::vector<cutkit::Point> points;
    for (Eigen::Index i = 0; i < c.piece.V.rows(); ++i) points.push_back({c.piece.V(i, 0), c.piece.V(i, 1), c.piece.V(i, 2)});
    const double step = std::ldexp(1.0, -7);  // between the floats near 1e5
    const auto add = [&](double y, double z) {
        points.push_back({c.hi[0], y, z});
        return static_cast<std::int32_t>(points.size() - 1);
    };
    const double rounding = cutkit::float_rounding(c.hi[0]);
    const std::int32_t sliver = add(-100971.7109375, c.hi[2] - step), beyond = add(-100971.7109375, c.hi[2] + 4 * step);
    struct Case {
        const char* name;
        cutkit::Tri face;
        bool counted;
    };
    for (const Case& k : {Case{"the fan's face", {6, 9, 10}, true}, Case{"the fan's other face", {6, 10, 5}, true},
                          Case{"a sliver one step deep", {sliver, 9, 10}, false},
                          Case{"a face beyond the edge", {beyond, 10, 9}, false}}) {
        const std::vector<cutkit::Tri> triangles = {{9, 5, 10}, k.face};
        EXPECT_EQ(cutkit::crossing_pairs(points, triangles, {0, 1}, {0, 1}, 0, {}, 8 * rounding, 2 * rounding).size(),
                  k.counted ? 1u : 0u)
            << k.name;
        // Without a tolerance every overlap counts.
        EXPECT_EQ(cutkit::crossing_pairs(points, triangles, {0, 1}, {0, 1}).size(), k.face[0] == beyond ? 0u : 1u) << k.name;
    }
}

namespace {

// Area of the overlap of two triangles in the plane z = 0 (Sutherland-Hodgman; exact enough on a
// small integer grid, where any overlap has an area far above rounding).
double overlap_area_xy(const std::array<cutkit::Point, 3>& a, const std::array<cutkit::Point, 3>& b) {
    std::vector<std::array<double, 2>> poly;
    for (const auto& p : a) poly.push_back({p[0], p[1]});
    const double turn = (b[1][0] - b[0][0]) * (b[2][1] - b[0][1]) - (b[1][1] - b[0][1]) * (b[2][0] - b[0][0]) > 0 ? 1 : -1;
    for (std::size_t e = 0; e < 3 && !poly.empty(); ++e) {
        const auto &p = b[e], &q = b[(e + 1) % 3];
        const auto side = [&](const std::array<double, 2>& x) {
            return turn * ((q[0] - p[0]) * (x[1] - p[1]) - (q[1] - p[1]) * (x[0] - p[0]));
        };
        std::vector<std::array<double, 2>> next;
        for (std::size_t i = 0; i < poly.size(); ++i) {
            const auto &u = poly[i], &v = poly[(i + 1) % poly.size()];
            const double su = side(u), sv = side(v);
            if (su >= 0) next.push_back(u);
            if ((su > 0 && sv < 0) || (su < 0 && sv > 0)) {
                const double t = su / (su - sv);
                next.push_back({u[0] + t * (v[0] - u[0]), u[1] + t * (v[1] - u[1])});
            }
        }
        poly.swap(next);
    }
    double twice = 0.0;
    for (std::size_t i = 0; i < poly.size(); ++i)
        twice += poly[i][0] * poly[(i + 1) % poly.size()][1] - poly[i][1] * poly[(i + 1) % poly.size()][0];
    return std::abs(twice) / 2.0;
}

}  // namespace

TEST(TriangleCrossings, FlatPairsOverlapExactlyWhenTheirAreasDo) {
    // Triangles in one plane sharing an edge, a corner or nothing, on a 5 x 5 grid so that sides
    // often lie along one another: a pair is a crossing exactly when the two overlap with some area.
    std::vector<cutkit::Point> points;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) points.push_back({double(x), double(y), 0.0});
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int32_t> pick(0, 24);
    const auto flat = [&](const cutkit::Tri& t) {
        const auto &p = points[std::size_t(t[0])], &q = points[std::size_t(t[1])], &r = points[std::size_t(t[2])];
        return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]) == 0.0;
    };
    int tried[3] = {0, 0, 0}, crossing = 0;
    for (int n = 0; n < 6000; ++n) {
        cutkit::Tri a{pick(rng), pick(rng), pick(rng)}, b{a[0], pick(rng), pick(rng)};
        if (n % 3 == 1) b[1] = a[1];                          // a third share an edge
        if (n % 3 == 2) b = {pick(rng), pick(rng), pick(rng)};  // and a third mostly nothing
        if (flat(a) || flat(b) || a[1] == a[2] || b[1] == b[2]) continue;
        std::shuffle(b.begin(), b.end(), rng);
        int shared = 0;
        for (auto i : a) shared += (i == b[0] || i == b[1] || i == b[2]);
        if (shared == 3) continue;
        ++tried[shared];
        const std::array<cutkit::Point, 3> pa{points[std::size_t(a[0])], points[std::size_t(a[1])], points[std::size_t(a[2])]},
            pb{points[std::size_t(b[0])], points[std::size_t(b[1])], points[std::size_t(b[2])]};
        const bool expected = overlap_area_xy(pa, pb) > 1e-9;
        crossing += expected;
        const auto found = cutkit::crossing_pairs(points, {a, b}, {0, 1}, {0, 1});
        EXPECT_EQ(!found.empty(), expected) << "triangles " << a[0] << " " << a[1] << " " << a[2] << " and " << b[0]
                                            << " " << b[1] << " " << b[2];
    }
    EXPECT_GT(tried[0], 500);
    EXPECT_GT(tried[1], 500);
    EXPECT_GT(tried[2], 500);
    EXPECT_GT(crossing, 300);
}

TEST(TriangleCrossings, ManyTrianglesInABoxPlaneFindTheSamePairsAsEachPairAlone) {
    // A grid of triangles lying in z = 2 (as caps do), among triangles that pass through that
    // plane, touch it along an edge or a corner, lie in it or stay clear: the pairs found at once
    // are those each pair gives when tested alone.
    std::vector<cutkit::Point> points;
    std::vector<cutkit::Tri> triangles;
    const auto add = [&](const cutkit::Point& p) {
        points.push_back(p);
        return static_cast<std::int32_t>(points.size() - 1);
    };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const std::int32_t a = add({double(x), double(y), 2.0}), b = add({double(x + 1), double(y), 2.0}),
                               c = add({double(x + 1), double(y + 1), 2.0}), d = add({double(x), double(y + 1), 2.0});
            triangles.push_back({a, b, c});
            triangles.push_back({a, c, d});
        }
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coord(0, 8), height(0, 4);
    for (int n = 0; n < 300; ++n) {
        cutkit::Tri t{};
        for (auto& id : t) id = add({double(coord(rng)), double(coord(rng)), double(height(rng))});
        triangles.push_back(t);
    }
    std::vector<std::size_t> all(triangles.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto found = cutkit::crossing_pairs(points, triangles, all, all);
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::size_t, std::size_t>> expected;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        for (std::size_t j = i + 1; j < triangles.size(); ++j)
            if (!cutkit::crossing_pairs(points, triangles, {i}, {i, j}).empty()) expected.emplace_back(i, j);
    EXPECT_EQ(found, expected);
    std::size_t with_grid = 0;
    for (const auto& [i, j] : expected) with_grid += i < 128;
    EXPECT_GT(with_grid, 50u);
}

TEST(TriangleCrossings, ALimitGivesTheFirstPairsOfTheWholeSearch) {
    // Two fans of sheets lying on one another in z = 0 (as plates of a model do), with triangles
    // through that plane: a search stopped at n pairs, with or without a keep, finds the first n
    // pairs of the search that runs to the end, in the same order.
    std::vector<cutkit::Point> points;
    std::vector<cutkit::Tri> triangles;
    const auto add = [&](const cutkit::Point& p) {
        points.push_back(p);
        return static_cast<std::int32_t>(points.size() - 1);
    };
    const std::int32_t up = add({0.0, 0.0, 0.0}), down = add({1.0, 0.5, 0.0});
    for (int k = 0; k < 80; ++k) {
        const double a0 = 0.04 * k, a1 = 0.04 * (k + 1);
        const std::int32_t p = add({10.0 * std::cos(a0), 10.0 * std::sin(a0), 0.0});
        const std::int32_t q = add({10.0 * std::cos(a1), 10.0 * std::sin(a1), 0.0});
        triangles.push_back({up, p, q});
        triangles.push_back({down, q, p});
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coord(-2.0, 10.0), height(-1.0, 1.0);
    for (int n = 0; n < 60; ++n) {
        cutkit::Tri t{};
        for (auto& id : t) id = add({coord(rng), coord(rng), height(rng)});
        triangles.push_back(t);
    }
    std::vector<std::size_t> all(triangles.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const auto whole = cutkit::crossing_pairs(points, triangles, all, all);
    ASSERT_GT(whole.size(), 100u);
    const auto odd = [](std::size_t a, std::size_t b) { return (a + b) % 2 == 1; };
    const auto kept = cutkit::crossing_pairs(points, triangles, all, all, 0, odd);
    ASSERT_GT(kept.size(), 20u);
    for (const std::size_t limit : {1u, 3u, 17u}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(cutkit::crossing_pairs(points, triangles, all, all, limit),
                  decltype(whole)(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(limit)));
        EXPECT_EQ(cutkit::crossing_pairs(points, triangles, all, all, limit, odd),
                  decltype(kept)(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit)));
    }
}
