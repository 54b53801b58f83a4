#include "io/stl.hpp"
#include "selection_fixtures.hpp"
#include "smart_select/assessment.hpp"
#include "smart_select/fill.hpp"
#include "smart_select/fill_protection.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/unselected_regions.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace morcela;
using namespace morcela::smart_select;

namespace {

// 102,080 faces on a sphere of radius 50 mm.
std::unique_ptr<SmartSelector> sphere_engine() { return test::engine_of(test::uv_sphere(160, 320, 50.0)); }

const Eigen::Vector3d kAside(1, 1, 1);  // far from the six extreme points

// A mesh with extra faces appended (points appended too), as one engine.
std::unique_ptr<SmartSelector> engine_with(geom::IndexedMesh mesh, const std::vector<Eigen::Vector3d>& points,
                                           const std::vector<std::array<int, 3>>& faces) {
    const auto base = int(mesh.V.rows());
    mesh.V.conservativeResize(base + Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) mesh.V.row(base + Eigen::Index(i)) = points[i];
    const auto nf = mesh.F.rows();
    mesh.F.conservativeResize(nf + Eigen::Index(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i) {
        for (int k = 0; k < 3; ++k) mesh.F(nf + Eigen::Index(i), k) = faces[i][std::size_t(k)] < 0 ? base - 1 - faces[i][std::size_t(k)] : faces[i][std::size_t(k)];
    }
    return test::engine_of(mesh);
}

}  // namespace

TEST(SmartSelectRegions, TwinsScarsAndDefectNeighbours) {
    // Two faces on the same three vertices in opposite windings are twins; a third face on one
    // of their edges makes all three scar faces.
    const FaceArray twins = test::face_rows({{0, 1, 2}, {2, 1, 0}});
    EXPECT_EQ(duplicate_face_mask(twins), (Mask{1, 1}));
    EXPECT_EQ(nonmanifold_face_mask(twins), (Mask{0, 0}));
    const FaceArray fin = test::face_rows({{0, 1, 2}, {2, 1, 0}, {0, 1, 3}});
    EXPECT_EQ(nonmanifold_face_mask(fin), (Mask{1, 1, 1}));
    const DefectNeighbours nbrs = defect_neighbors(fin, Mask{1, 1, 1});
    ASSERT_TRUE(nbrs.find(2));
    EXPECT_EQ(std::vector<FaceId>(nbrs.find(2)->begin(), nbrs.find(2)->end()), (std::vector<FaceId>{0, 1}));
    EXPECT_EQ(std::vector<FaceId>(nbrs.find(0)->begin(), nbrs.find(0)->end()), (std::vector<FaceId>{1, 2}));
    // The engine's own mask agrees with the pure ones.
    const auto engine = test::engine_of(test::flat_grid(3, 3));
    EXPECT_TRUE(std::none_of(twin_face_mask(*engine)->begin(), twin_face_mask(*engine)->end(), [](auto m) { return m; }));
}

TEST(SmartSelectRegions, PocketRule) {
    const auto engine = sphere_engine();
    const FaceId f = test::face_towards(*engine, kAside);
    const FaceSet all = test::all_but(*engine, FaceSet{f});
    const Mask selected = all.mask(engine->face_count());
    // One unselected triangle whose three neighbours are selected: a one-face hole.
    EXPECT_EQ(pocket_faces_kept_by_clean(std::vector<FaceId>{f}, *engine->_adj, selected, nullptr, nullptr), FaceSet{f});
    // A pocket of 40 faces is kept whole; with nothing selected around it nothing is reached.
    const FaceSet hole = test::first_faces(*engine, f, 40);
    const Mask around = test::all_but(*engine, hole).mask(engine->face_count());
    EXPECT_EQ(pocket_faces_kept_by_clean(hole.ids(), *engine->_adj, around, nullptr, nullptr), hole);
    Mask none(engine->face_count(), 0);
    EXPECT_TRUE(pocket_faces_kept_by_clean(hole.ids(), *engine->_adj, none, nullptr, nullptr).empty());
}

TEST(SmartSelectRegions, OutsideMaskAndLabelCache) {
    const auto engine = sphere_engine();
    const std::size_t n = engine->face_count();
    const FaceSet cap = test::faces_around(*engine, kAside, 0, 10);
    const FaceSet band = test::faces_around(*engine, kAside, 10, 14);
    // The band encloses the cap: the cap is a pocket, the rest of the sphere is outside.
    const Mask selected = band.mask(n);
    const Mask outside = _compute_outside_mask(*engine, selected);
    ASSERT_EQ(outside.size(), n);
    for (FaceId f : cap) EXPECT_FALSE(outside[std::size_t(f)]);
    EXPECT_EQ(std::count(outside.begin(), outside.end(), 1), std::int64_t(n - cap.size() - band.size()));
    const auto labels = _unsel_component_labels(*engine, selected);
    EXPECT_EQ(_unsel_component_labels(*engine, selected), labels);  // computed once
    EXPECT_EQ(labels->labels[std::size_t(*band.begin())], -1);
    EXPECT_EQ(labels->sizes[std::size_t(labels->labels[std::size_t(*cap.begin())])], std::int32_t(cap.size()));
    Mask other = selected;
    other[std::size_t(*cap.begin())] = 1;
    EXPECT_NE(_unsel_component_labels(*engine, other), labels);
    // Every face selected: nothing outside. Nothing selected: the whole connected sphere is.
    const Mask everything(n, 1), nothing(n, 0);
    const Mask none_out = _compute_outside_mask(*engine, everything), all_out = _compute_outside_mask(*engine, nothing);
    EXPECT_EQ(std::count(none_out.begin(), none_out.end(), 1), 0);
    EXPECT_EQ(std::count(all_out.begin(), all_out.end(), 1), std::int64_t(n));
}

// A small unselected patch touching a wall is outside however many other unselected faces lie
// near the walls: Fill never takes it for a hole.
TEST(SmartSelectRegions, EveryWallFaceSeedsTheOutside) {
    // The sphere under a wide flat plate lying on the top wall: 20,000 wall faces, and the
    // highest faces of all.
    geom::IndexedMesh sphere = test::uv_sphere(100, 200, 50.0), plate = test::flat_grid(100, 100, 2.0);
    plate.V.col(0).array() -= 99;
    plate.V.col(1).array() -= 99;
    plate.V.col(2).array() = 50;
    geom::IndexedMesh both;
    both.V.resize(sphere.V.rows() + plate.V.rows(), 3);
    both.V << sphere.V, plate.V;
    both.F.resize(sphere.F.rows() + plate.F.rows(), 3);
    both.F << sphere.F, (plate.F.array() + int(sphere.V.rows())).matrix();
    const auto engine = test::engine_of(both);
    // A patch near the top of the sphere, within the wall distance of z = 50, enclosed by selection.
    const FaceSet patch = test::first_faces(*engine, test::face_towards(*engine, Eigen::Vector3d(0, 0.15, 1)), 6);
    for (FaceId f : patch) ASSERT_GT(engine->_centroids(f, 2), 48.6);
    FaceSet sphere_faces;
    for (Eigen::Index f = 0; f < sphere.F.rows(); ++f) sphere_faces.insert(FaceId(f));
    engine->_sel = set_difference(sphere_faces, patch);
    const Mask outside = _compute_outside_mask(*engine, engine->_sel.mask(engine->face_count()));
    for (FaceId f : patch) EXPECT_TRUE(outside[std::size_t(f)]);
    const FaceSet before = engine->_sel;
    EXPECT_EQ(fill_enclosed_unselected(*engine), 0);
    EXPECT_EQ(engine->_sel, before);
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
}

// The pockets found from the selection's border are those the labelling of every unselected
// face gives.
TEST(SmartSelectRegions, BorderSearchAgreesWithTheFullLabelling) {
    const auto engine = sphere_engine();
    const std::size_t n = engine->face_count();
    std::mt19937 rng(3);
    for (int round = 0; round < 6; ++round) {
        // A few caps and bands around random axes, some enclosing each other.
        FaceSet sel;
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector3d axis(double(rng() % 200) - 99.5, double(rng() % 200) - 99.5, double(rng() % 200) - 99.5);
            const double lo = double(rng() % 30), hi = lo + 2 + double(rng() % 6);
            sel.insert_all(test::faces_around(*engine, axis, lo, hi));
        }
        const Mask selected = sel.mask(n);
        const Mask outside = _compute_outside_mask(*engine, selected);
        const auto labels = _unsel_component_labels(*engine, selected);
        std::map<std::int32_t, std::vector<FaceId>> expected;
        for (std::size_t f = 0; f < n; ++f)
            if (!selected[f] && !outside[f]) expected[labels->labels[f]].push_back(FaceId(f));
        std::vector<FaceSet> want;
        for (auto& [label, faces] : expected) want.push_back(FaceSet::from_unsorted(faces));
        std::vector<FaceSet> got;
        for (const Pocket& p : reachable_pockets(*engine, selected, 0.005)) got.push_back(FaceSet::from_unsorted(p.faces));
        EXPECT_EQ(got, want) << "round " << round;
    }
}

// A selected sphere inside a bigger unselected one: pockets in the selection are enclosed by it
// alone (one border loop, so no ring protection), and the outer sphere holds the walls.
TEST(SmartSelectFill, OneFaceHoleAndTheFiveThousandFaceLimit) {
    geom::IndexedMesh inner = test::uv_sphere(240, 480, 50.0), outer = test::uv_sphere(30, 60, 80.0);
    geom::IndexedMesh both;
    both.V.resize(inner.V.rows() + outer.V.rows(), 3);
    both.V << inner.V, outer.V;
    both.F.resize(inner.F.rows() + outer.F.rows(), 3);
    both.F << inner.F, (outer.F.array() + int(inner.V.rows())).matrix();
    const auto engine = test::engine_of(both);
    FaceSet sphere;
    for (Eigen::Index f = 0; f < inner.F.rows(); ++f) sphere.insert(FaceId(f));
    const FaceId f = test::face_towards(*engine, kAside);
    engine->_sel = set_difference(sphere, FaceSet{f});
    std::vector<std::string> lines;
    EXPECT_EQ(count_enclosed_holes(*engine), 1);
    EXPECT_EQ(do_fill(*engine, [&](const std::string& l) { lines.push_back(l); }), 1);
    EXPECT_EQ(engine->_sel, sphere);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Fill enclosed: 1 faces");

    // Exactly 5000 faces: filled without a question.
    const FaceSet pocket = test::first_faces(*engine, f, 5000);
    engine->_sel = set_difference(sphere, pocket);
    int asked = 0;
    const auto ask = [&](std::size_t count) {
        ++asked;
        EXPECT_EQ(count, 5001u);
        return false;
    };
    EXPECT_EQ(do_fill(*engine, {}, 4, true, ask), 5000);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(engine->_sel, sphere);

    // 5001 faces touching the selection: offered once with its count; refused, it stays.
    const FaceSet big = test::first_faces(*engine, f, 5001);
    engine->_sel = set_difference(sphere, big);
    lines.clear();
    EXPECT_EQ(do_fill(*engine, [&](const std::string& l) { lines.push_back(l); }, 4, true, ask), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(engine->_sel, set_difference(sphere, big));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Fill: enclosed area of 5001 faces left untouched (over the automatic limit)"),
              lines.end());
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    // Without a question (Smooth border) it stays too; confirmed, it is taken whole.
    EXPECT_EQ(do_fill(*engine, {}, 4, true), 0);
    EXPECT_EQ(do_fill(*engine, {}, 4, true, [](std::size_t) { return true; }), 5001);
    EXPECT_EQ(engine->_sel, sphere);
}

TEST(SmartSelectFill, OversizedPocketAwayFromTheSelectionIsIgnored) {
    // A closed shell of 7080 faces inside a selected sphere: unselected, off the walls, and
    // reached by no selected face.
    geom::IndexedMesh outer = test::uv_sphere(100, 200, 50.0), inner = test::uv_sphere(60, 60, 10.0);
    geom::IndexedMesh both;
    both.V.resize(outer.V.rows() + inner.V.rows(), 3);
    both.V << outer.V, inner.V;
    both.F.resize(outer.F.rows() + inner.F.rows(), 3);
    both.F << outer.F, (inner.F.array() + int(outer.V.rows())).matrix();
    const auto engine = test::engine_of(both);
    FaceSet shell;
    for (Eigen::Index f = 0; f < outer.F.rows(); ++f) shell.insert(FaceId(f));
    engine->_sel = shell;
    int asked = 0;
    EXPECT_EQ(do_fill(*engine, {}, 4, true, [&](std::size_t) { return ++asked, true; }), 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(engine->_sel, shell);
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    // An empty selection gains nothing.
    engine->_sel.clear();
    EXPECT_EQ(do_fill(*engine), 0);
    EXPECT_TRUE(engine->_sel.empty());
}

TEST(SmartSelectFill, RingProtectionKeepsTheInsideOfABand) {
    const auto engine = sphere_engine();
    // Inner cap bigger than its band: protected; filled by the pocket step, then released.
    const FaceSet cap = test::faces_around(*engine, kAside, 0, 15);
    const FaceSet band = test::faces_around(*engine, kAside, 15, 20);
    ASSERT_GE(cap.size(), band.size());
    engine->_sel = band;
    EXPECT_EQ(protected_regions(engine.get(), band), cap);
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    std::vector<std::string> lines;
    EXPECT_EQ(do_fill(*engine, [&](const std::string& l) { lines.push_back(l); }, 4, true), 0);
    EXPECT_EQ(engine->_sel, band);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Fill: " + std::to_string(cap.size()) + " protected faces released (major border curve)"),
              lines.end());
    // A wide band around a small cap: the cap is a hole Fill closes.
    const FaceSet wide = test::faces_around(*engine, kAside, 15, 30);
    engine->_sel = wide;
    EXPECT_TRUE(protected_regions(engine.get(), wide).empty());
    EXPECT_EQ(count_enclosed_holes(*engine), 1);
    EXPECT_EQ(do_fill(*engine, {}, 4, true), std::int64_t(cap.size()));
    EXPECT_EQ(engine->_sel, set_union(wide, cap));
    EXPECT_TRUE(protected_regions(nullptr, wide).empty());
}

// A band around a torus's tube has two border loops, but the two sides meet round the ring:
// one region, nothing protected, nothing filled.
TEST(SmartSelectFill, BandAroundATubeProtectsNothing) {
    const int nu = 120, nv = 40;
    geom::IndexedMesh torus;
    torus.V.resize(nu * nv, 3);
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * M_PI * i / nu, v = 2 * M_PI * j / nv;
            torus.V.row(i * nv + j) << (30 + 10 * std::cos(v)) * std::cos(u), (30 + 10 * std::cos(v)) * std::sin(u), 10 * std::sin(v);
        }
    torus.F.resize(2 * nu * nv, 3);
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const int a = i * nv + j, b = ((i + 1) % nu) * nv + j, c = ((i + 1) % nu) * nv + (j + 1) % nv, d = i * nv + (j + 1) % nv;
            torus.F.row(2 * (i * nv + j)) << a, b, c;
            torus.F.row(2 * (i * nv + j) + 1) << a, c, d;
        }
    const auto engine = test::engine_of(torus);
    FaceSet band;
    for (FaceId f = 0; f < FaceId(2 * 3 * nv); ++f) band.insert(f);  // three rings of cells
    engine->_sel = band;
    EXPECT_TRUE(protected_regions(engine.get(), band).empty());
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    EXPECT_EQ(do_fill(*engine, {}, 4, true), 0);
    EXPECT_EQ(engine->_sel, band);
}

TEST(SmartSelectFill, BladesCloseNarrowStripsBetweenSelectedZones) {
    const auto engine = sphere_engine();
    // Two caps above and below a narrow strip round the equator (the strip touches the walls).
    FaceSet top, bottom, strip;
    for (Eigen::Index f = 0; f < engine->_centroids.rows(); ++f) {
        const double z = engine->_centroids(f, 2);
        (z > 1.0 ? top : z < -1.0 ? bottom : strip).insert(FaceId(f));
    }
    engine->_sel = set_union(top, bottom);
    EXPECT_EQ(do_fill(*engine, {}, 4, true), 0);  // holes only: the strip is outside
    EXPECT_EQ(do_fill(*engine, {}, 0), 0);        // no blade step
    EXPECT_EQ(do_fill(*engine, {}, 4), std::int64_t(strip.size()));
    EXPECT_EQ(engine->_sel.size(), engine->face_count());
    // A lone face closes onto itself: nothing to add.
    engine->_sel = FaceSet{test::face_towards(*engine, kAside)};
    const FaceSet lone = engine->_sel;
    EXPECT_EQ(fill_narrow_blades(*engine), 0);
    EXPECT_EQ(engine->_sel, lone);
}

TEST(SmartSelectFill, DebrisIsNotAHole) {
    // A triangle inside the selection with two edges carried by three faces (two fins): peeled.
    geom::IndexedMesh sphere = test::uv_sphere(60, 120, 50.0);
    const auto probe = test::engine_of(sphere);
    const FaceId f = test::face_towards(*probe, kAside);
    const Eigen::Vector3d n = probe->_cell_n.row(f);
    const auto row = sphere.F.row(f);
    const Eigen::Vector3d a = sphere.V.row(row(0)), b = sphere.V.row(row(1)), c = sphere.V.row(row(2));
    const auto engine = engine_with(sphere, {(a + b) / 2 + n, (b + c) / 2 + n}, {{row(0), row(1), -1}, {row(1), row(2), -2}});
    ASSERT_EQ(engine->face_count(), sphere.F.rows() + 2u);
    FaceSet all = test::all_but(*engine, FaceSet{f});
    all.erase(FaceId(sphere.F.rows()));
    all.erase(FaceId(sphere.F.rows() + 1));
    engine->_sel = all;
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    EXPECT_EQ(fill_enclosed_unselected(*engine), 0);
    EXPECT_EQ(engine->_sel, all);
}

TEST(SmartSelectFill, ArmadilloPocketIsFilledAndNothingElse) {
    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared data absent";
    const auto engine = test::engine_of(io::read_stl(*path), geom::PointPrecision::Float);
    ASSERT_TRUE(engine->_topology_ready);
    const std::size_t faces = engine->face_count();
    // A pocket of 300 faces inside a patch of 3000 around a face near the middle of the body.
    const Eigen::Vector3d centre = engine->_pts.colwise().mean();
    FaceId seed = 0;
    double best = 1e300;
    for (Eigen::Index f = 0; f < engine->_centroids.rows(); ++f) {
        const double d = (Eigen::Vector3d(engine->_centroids.row(f)) - centre).norm();
        if (d < best) best = d, seed = FaceId(f);
    }
    const FaceSet patch = test::first_faces(*engine, seed, 3000), pocket = test::first_faces(*engine, seed, 300);
    engine->_sel = set_difference(patch, pocket);
    EXPECT_EQ(do_fill(*engine, {}, 4, true), 300);
    EXPECT_EQ(engine->_sel, patch);
    EXPECT_EQ(engine->face_count(), faces);
    // A wider patch, with blades: the pocket comes back and nothing else changes.
    const FaceSet wide = test::first_faces(*engine, seed, 20000);
    engine->_sel = set_difference(wide, pocket);
    EXPECT_GE(do_fill(*engine), 300);
    EXPECT_TRUE(std::includes(engine->_sel.begin(), engine->_sel.end(), wide.begin(), wide.end()));
    EXPECT_EQ(engine->face_count(), faces);
}
