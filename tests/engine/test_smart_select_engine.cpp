/*
 * Feeds small generated meshes, and one shared part, through the engine and compares the resulting
 * state and selections with counts worked out by hand. Ingestion comes first in each scenario,
 * because the growth, colour, fill and locator calls read the faces, normals, centroids and
 * adjacency it leaves in the engine. _grow_fixed_type takes its seed and sign as arguments and
 * returns a set, while grow_color and grow_until_selected_boundary_topo start from _seed and leave
 * their result in _sel. The angle tolerance flat_tol_deg is shared engine state too, so several
 * cases set it by hand or check that it was put back.
 */
#include "io/stl.hpp"
#include "selection_fixtures.hpp"
#include "smart_select/selector_grow.hpp"
#include "smart_select/smart_selector.hpp"
#include "test_paths.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkUnsignedCharArray.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <tuple>
#include <thread>

using namespace morcela;
using namespace morcela::smart_select;

namespace {

// Every triangle with three points of its own, as a per-face-colour PLY is shown.
geom::IndexedMesh soup_of(const geom::IndexedMesh& m) {
    // Corner k of face f becomes point 3 * f + k, so no two faces share a point and ingestion has
    // to find the neighbours again by merging equal positions.
    geom::IndexedMesh s;
    s.V.resize(3 * m.F.rows(), 3);
    s.F.resize(m.F.rows(), 3);
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            s.V.row(3 * f + k) = m.V.row(m.F(f, k));
            s.F(f, k) = int(3 * f + k);
        }
    s.face_rgb = m.face_rgb;
    return s;
}

// The polydata of a soup with its face colours as point colours (three corners alike).
vtkSmartPointer<vtkPolyData> coloured_soup(const geom::IndexedMesh& soup, const std::vector<geom::Rgb>& rgb) {
    auto pd = geom::to_polydata(soup, geom::PointPrecision::Float);
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(soup.V.rows());
    // The colour array is flat: channel c of corner k of face f sits at 3 * (3 * f + k) + c. For
    // face 4, corner 1, channel 2 that is 3 * 13 + 2 = 41.
    for (Eigen::Index f = 0; f < soup.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) colours->SetValue(3 * (3 * f + k) + c, rgb[std::size_t(f)][std::size_t(c)]);
    pd->GetPointData()->AddArray(colours);
    // Without the cell array the point colours are the only ones left, so a face colour found
    // after ingestion must come from them.
    pd->GetCellData()->RemoveArray("RGB");
    return pd;
}

}  // namespace

TEST(SmartSelectEngine, SoupMergesToTheIndexedMeshWithAnIdentityPickMap) {
    const geom::IndexedMesh cube = test::subdivided_cube(3);
    SmartSelector engine;
    // One entry for each input face, as the length has to match for the provenance to be kept; the
    // value 7 is arbitrary and only has to come back unchanged.
    const std::vector<std::int32_t> provenance(std::size_t(cube.F.rows()), 7);
    engine.ingest_mesh(geom::to_polydata(soup_of(cube), geom::PointPrecision::Float), &provenance);
    ASSERT_TRUE(engine._topology_ready);
    // The comparison is exact, so the merged points must carry the cube's own numbering and not
    // just describe the same shape.
    EXPECT_EQ(engine._faces, FaceArray(cube.F));
    EXPECT_EQ(engine._pts.rows(), cube.V.rows());
    ASSERT_TRUE(engine._pick_to_face);
    for (std::size_t f = 0; f < engine._pick_to_face->size(); ++f) EXPECT_EQ(engine.pick_to_face(std::int64_t(f)), FaceId(f));
    // One past the last face: with a pick map present, an id outside it gives -1 instead of
    // passing through.
    EXPECT_EQ(engine.pick_to_face(std::int64_t(cube.F.rows())), -1);
    EXPECT_EQ(engine._n_flipped_faces, 0);
    ASSERT_TRUE(engine._src_tri);
    EXPECT_EQ(engine._src_tri->front(), 7);
    EXPECT_FALSE(engine._face_rgb);  // no point colours
    EXPECT_EQ(engine._adj->size(), std::size_t(cube.F.rows()));
    ASSERT_TRUE(engine._pick_cell_locator);
}

TEST(SmartSelectEngine, CollapsedFacesAreDroppedAndLaterOnesShifted) {
    const geom::IndexedMesh m = test::flat_grid(2, 1);  // 4 faces
    geom::IndexedMesh with;
    with.V = m.V;
    with.F.resize(5, 3);
    // The second row names point 0 twice and so has no area. Input faces 0 to 4 should therefore
    // map to 0, -1, 1, 2, 3.
    with.F << m.F.row(0), Eigen::RowVector3i(0, 0, 1), m.F.bottomRows(3);
    SmartSelector engine;
    // Six entries for five faces. The count is compared with the input faces, the collapsed one
    // included.
    const std::vector<std::int32_t> wrong(std::size_t(with.F.rows()) + 1, 3);
    engine.ingest_mesh(geom::to_polydata(with), &wrong);
    ASSERT_TRUE(engine._topology_ready);
    EXPECT_EQ(engine.pick_to_face(0), 0);
    EXPECT_EQ(engine.pick_to_face(1), -1);
    EXPECT_EQ(engine.pick_to_face(2), 1);
    EXPECT_EQ(engine.face_count(), std::size_t(with.F.rows()) - 1);
    EXPECT_FALSE(engine._src_tri);  // one entry too many: ignored
    // An engine that has ingested nothing has no pick map, and the id comes back as it went in.
    SmartSelector unmapped;
    EXPECT_EQ(unmapped.pick_to_face(12), 12);
}

TEST(SmartSelectEngine, WindingIsMadeOutwardButAnInnerShellKeepsItsFileWinding) {
    // A hollowed cube: the inner cube's faces are wound inward (towards the cavity's inside),
    // and one outer face is flipped by mistake.
    geom::IndexedMesh outer = test::subdivided_cube(3, 2.0), inner = test::subdivided_cube(2, 1.0);
    // The outer cube spans 0 to 6 and the inner one 0 to 2, so a shift of 2 puts the inner at 2 to
    // 4 and both share the centre (3, 3, 3) used below.
    inner.V.rowwise() += Eigen::RowVector3d(2, 2, 2);
    for (Eigen::Index f = 0; f < inner.F.rows(); ++f) std::swap(inner.F(f, 0), inner.F(f, 2));
    geom::IndexedMesh body;
    body.V.resize(outer.V.rows() + inner.V.rows(), 3);
    body.V << outer.V, inner.V;
    body.F.resize(outer.F.rows() + inner.F.rows(), 3);
    // The inner faces still count their points from 0, so they are moved past the outer cube's
    // points in the joined table.
    body.F << outer.F, (inner.F.array() + int(outer.V.rows())).matrix();
    // Copied before the swap, since this is the winding the repair must bring back.
    const Eigen::RowVector3i original = body.F.row(4);
    std::swap(body.F(4, 0), body.F(4, 2));
    const auto engine = test::engine_of(body);
    ASSERT_TRUE(engine->_topology_ready);
    EXPECT_EQ(engine->_faces.row(4), original);
    // Exactly one: the inner shell's inward faces must not be counted or turned.
    EXPECT_EQ(engine->_n_flipped_faces, 1);
    ASSERT_TRUE(engine->_flipped_mask);
    EXPECT_EQ((*engine->_flipped_mask)[4], 1);
    // Outer faces face away from the middle, the cavity's faces towards it, as in the file.
    const Eigen::RowVector3d middle(3, 3, 3);
    for (Eigen::Index f = 0; f < body.F.rows(); ++f) {
        // Positive when the normal points away from the common centre, negative when it points
        // towards it.
        const double out = engine->_cell_n.row(f).dot(engine->_centroids.row(f) - middle);
        if (f < outer.F.rows()) EXPECT_GT(out, 0) << f;
        else EXPECT_LT(out, 0) << f;
    }
}

TEST(SmartSelectEngine, IngestionFailuresLeaveTheEngineNotReady) {
    // One engine goes through all the failures in turn, so each attempt also starts from whatever
    // the one before left behind.
    SmartSelector engine;
    engine.ingest_mesh(nullptr);
    EXPECT_FALSE(engine._topology_ready);
    engine.ingest_mesh(vtkSmartPointer<vtkPolyData>::New());
    EXPECT_FALSE(engine._topology_ready);
    EXPECT_TRUE(compute_region_at_tolerance(engine, 5.0).empty());
    // A corner naming a point the mesh does not have.
    {
        auto broken = vtkSmartPointer<vtkPolyData>::New();
        auto pts = vtkSmartPointer<vtkPoints>::New();
        // The points (0, 0), (1, 1) and (2, 4) are not in line, so the first triangle is a proper
        // one and only the index 7 in the second can cause the refusal.
        for (int i = 0; i < 3; ++i) pts->InsertNextPoint(i, i * i, 0);
        auto polys = vtkSmartPointer<vtkCellArray>::New();
        const vtkIdType good[3] = {0, 1, 2}, bad[3] = {0, 2, 7};
        polys->InsertNextCell(3, good);
        polys->InsertNextCell(3, bad);
        broken->SetPoints(pts);
        broken->SetPolys(polys);
        engine.ingest_mesh(broken);
        EXPECT_FALSE(engine._topology_ready);
        // The good triangle is not kept either: one bad index rejects the whole mesh.
        EXPECT_EQ(engine.face_count(), 0u);
    }
    // A progress callback that throws at phase 2 ends the ingestion; at phase 6 it reaches the caller.
    const auto shown = geom::to_polydata(test::flat_grid(2, 2));
    engine.ingest_mesh(shown, nullptr, [](int, int step) {
        if (step == 2) throw std::runtime_error("closed");
    });
    EXPECT_FALSE(engine._topology_ready);
    EXPECT_THROW(engine.ingest_mesh(shown, nullptr,
                                    [](int, int step) {
                                        if (step == 6) throw std::runtime_error("closed");
                                    }),
                 std::runtime_error);
    // At phase 4 only the winding repair's tail is skipped.
    std::vector<int> percents;
    engine.ingest_mesh(shown, nullptr, [&](int percent, int step) {
        // Recorded before the throw, so the list holds the report that threw as well as the later
        // ones, which shows that ingestion carried on after it.
        percents.push_back(percent);
        if (step == 4) throw std::runtime_error("late");
    });
    EXPECT_TRUE(engine._topology_ready);
    EXPECT_EQ(percents, (std::vector<int>{5, 15, 26, 62, 75, 80}));
}

TEST(SmartSelectEngine, ClosedBoxIsConvexEverywhere) {
    const auto engine = test::engine_of(test::subdivided_cube(4));
    EXPECT_EQ(_auto_pick_sign(*engine, 0), 1);
    const FaceSet region = _grow_fixed_type(*engine, 0, 1);
    EXPECT_EQ(region.size(), engine->face_count());
    // Concave sign: the seed's own flat side only.
    EXPECT_EQ(_grow_fixed_type(*engine, 0, -1).size(), 32u);
    // A seed outside the face range, below or above, gives an empty region and not an error.
    EXPECT_TRUE(_grow_fixed_type(*engine, -1, 1).empty());
    EXPECT_TRUE(_grow_fixed_type(*engine, 100000, 1).empty());
}

TEST(SmartSelectEngine, ValleyStopsAtFiveDegreesAndIsCrossedAtTenAndAHalf) {
    const auto engine = test::engine_of(test::valley_plates(4, 3, 10.0));
    engine->_seed = 0;
    const FaceSet at5 = compute_region_at_tolerance(*engine, 5.0);
    // The 10 degree crease between the plates is over the 5 degree tolerance, so only the seed's
    // half is taken. At 10.5 the crease counts as flat and both halves are.
    EXPECT_EQ(at5.size(), engine->face_count() / 2);
    EXPECT_EQ(engine->flat_tol_deg, FLAT_TOL_DEG);  // restored
    EXPECT_EQ(compute_region_at_tolerance(*engine, 10.5).size(), engine->face_count());
    // Set by hand because compute_region_at_tolerance puts the old value back, and the two calls
    // below use whatever the engine holds.
    engine->flat_tol_deg = 5.0;
    const int valley = _kind_between(*engine, 18, 25);  // the two faces on the crease's first edge
    EXPECT_EQ(valley, -1);
    // The same crease that stopped growth at 5 degrees is crossed here, because the sign asked for
    // matches its concave kind.
    EXPECT_EQ(_grow_fixed_type(*engine, 0, -1).size(), engine->face_count());
}

TEST(SmartSelectEngine, DeadlineStopAndCancel) {
    const auto engine = test::engine_of(test::flat_grid(100, 100));  // 20000 faces, all flat
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_THROW(_grow_fixed_type(*engine, 0, 1, past), SelectionTimeout);
    const auto small = test::engine_of(test::flat_grid(10, 10));  // 200 faces
    // The same passed deadline does not stop a region this small, so callers cannot count on a
    // timeout for a short growth.
    EXPECT_EQ(_grow_fixed_type(*small, 0, 1, past).size(), 200u);

    int calls = 0;
    // Stop ends the growth early but still returns what was gathered. The first call comes only
    // after more than 4096 faces, so the callback is not made for each face.
    const FaceSet partial = _grow_fixed_type(*engine, 0, 1, {}, [&](std::size_t) {
        ++calls;
        return GrowOrder::stop;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_GT(partial.size(), 4096u);
    EXPECT_LT(partial.size(), engine->face_count());

    engine->_seed = 0;
    // Selection and tolerance get recognisable values first, so the checks after the exception can
    // tell that cancelling left both as they were.
    engine->_sel = FaceSet{5};
    engine->flat_tol_deg = 2.0;
    EXPECT_THROW(compute_region_at_tolerance(*engine, 7.0, [](std::size_t) { return GrowOrder::cancel; }),
                 Cancelled);
    EXPECT_EQ(engine->flat_tol_deg, 2.0);
    EXPECT_EQ(engine->_sel, FaceSet{5});
}

TEST(SmartSelectEngine, BlockedRingKeepsTheRegionInside) {
    const auto engine = test::engine_of(test::flat_grid(9, 9));
    // The faces of the ring of cells around the middle 3 x 3.
    FaceSet ring, inside;
    for (Eigen::Index f = 0; f < engine->_faces.rows(); ++f) {
        const Eigen::Vector3d c = engine->_centroids.row(f);
        // Cells are one unit wide and centroids lie strictly inside them, so no face falls on a
        // limit. The 5 x 5 block less the 3 x 3 one leaves a ring of 16 cells, 32 faces.
        const bool in7 = c.x() > 2 && c.x() < 7 && c.y() > 2 && c.y() < 7;
        const bool in5 = c.x() > 3 && c.x() < 6 && c.y() > 3 && c.y() < 6;
        if (in7 && !in5) ring.insert(FaceId(f));
        if (in5) inside.insert(FaceId(f));
    }
    // The whole grid is flat, so no angle can stop the growth and only the blocked set holds it
    // in.
    const FaceSet region = _grow_fixed_type(*engine, *inside.begin(), 1, {}, {}, &ring);
    EXPECT_EQ(region, inside);
}

TEST(SmartSelectEngine, ColourGrowthIsExact) {
    geom::IndexedMesh grid = test::flat_grid(4, 1);  // 8 faces in a row of cells
    std::vector<geom::Rgb> rgb(8, geom::Rgb{10, 20, 30});
    // One step in a single channel is enough to count as another colour.
    rgb[4] = rgb[5] = geom::Rgb{10, 20, 31};
    const geom::IndexedMesh soup = soup_of(grid);
    SmartSelector engine;
    engine.ingest_mesh(coloured_soup(soup, rgb));
    ASSERT_TRUE(engine._face_rgb);
    EXPECT_EQ((*engine._face_rgb)[4], (geom::Rgb{10, 20, 31}));
    engine._seed = 0;
    grow_color(engine);
    // Faces 6 and 7 have the seed's colour too but lie beyond 4 and 5: growth needs a connected
    // path and does not gather equal colours from everywhere.
    EXPECT_EQ(engine._sel, (FaceSet{0, 1, 2, 3}));
    // With a mask: the faces it flags, the seed whatever its flag.
    engine._sel.clear();
    engine._seed = 1;
    Mask mask(8, 0);
    // Face 1, the seed, is left unflagged and is still kept, while face 2, taken by colour in the
    // run above, is now left out.
    mask[0] = mask[3] = 1;
    grow_color(engine, &mask);
    EXPECT_EQ(engine._sel, (FaceSet{0, 1, 3}));
}

TEST(SmartSelectEngine, FillToTheSelectionBorder) {
    const auto engine = test::engine_of(test::flat_grid(6, 6));
    FaceSet ring;
    for (Eigen::Index f = 0; f < engine->_faces.rows(); ++f) {
        const Eigen::Vector3d c = engine->_centroids.row(f);
        // The 4 x 4 block less the 2 x 2 one is a ring of 12 cells, 24 faces, around 4 unselected
        // cells.
        const bool in4 = c.x() > 1 && c.x() < 5 && c.y() > 1 && c.y() < 5;
        const bool in2 = c.x() > 2 && c.x() < 4 && c.y() > 2 && c.y() < 4;
        if (in4 && !in2) ring.insert(FaceId(f));
    }
    engine->_sel = ring;
    engine->_seed = *ring.begin();
    grow_until_selected_boundary_topo(*engine);
    EXPECT_EQ(engine->_sel, ring);  // a selected seed changes nothing
    engine->_seed = engine->pick_to_face(0);  // a corner outside the ring
    grow_until_selected_boundary_topo(*engine);
    // Of the 72 faces, 24 are the ring and 40 lie outside it. The remaining 8 are cut off from the
    // seed by the selection, which leaves 64.
    EXPECT_EQ(engine->_sel.size(), engine->face_count() - 8);  // all but the enclosed 2 x 2 cells
}

TEST(SmartSelectEngine, LocatorFindsTheClosestFaceAndTheFacesInABox) {
    const auto engine = test::engine_of(test::subdivided_cube(4));
    const FaceLocator& locator = *engine->_pick_cell_locator;
    const auto hit = locator.closest_point(engine->_pts, engine->_faces, Eigen::Vector3d(2.5, 1.5, 4.2));
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->point.z(), 4.0, 1e-12);
    EXPECT_NEAR(hit->distance, 0.2, 1e-12);
    // Checks the face id apart from the point: the face named must itself lie in the top side.
    EXPECT_NEAR(engine->_centroids(hit->face, 2), 4.0, 1e-12);
    // Far outside the body the search still ends on the nearest face.
    EXPECT_NEAR(locator.closest_point(engine->_pts, engine->_faces, Eigen::Vector3d(40, 2, 2))->distance, 36.0, 1e-9);
    // The box starts just outside the corner and ends half a cell in, so it reaches the corner
    // cell of each of the three sides and no cell beyond.
    const auto boxed = locator.faces_in_box(engine->_pts, engine->_faces, Eigen::Vector3d(-0.1, -0.1, -0.1),
                                            Eigen::Vector3d(0.5, 0.5, 0.5));
    EXPECT_EQ(boxed.size(), 6u);  // two faces on each of the three sides at the corner
}

TEST(SmartSelectEngine, FandiskGrowthStopsAtItsCreases) {
    const auto path = test::shared_mesh("fandisk_13k.stl");
    if (!path) GTEST_SKIP() << "shared data absent";
    const geom::IndexedMesh mesh = io::read_stl(*path);
    const auto engine = test::engine_of(mesh, geom::PointPrecision::Float);
    ASSERT_TRUE(engine->_topology_ready);
    // The largest group of faces in one axis-aligned plane: a flat side of the part.
    std::map<std::tuple<int, int, long>, std::vector<FaceId>> planes;
    for (Eigen::Index f = 0; f < engine->_faces.rows(); ++f)
        for (int axis = 0; axis < 3; ++axis)
            if (std::abs(engine->_cell_n(f, axis)) > 0.999999)
                planes[{axis, engine->_cell_n(f, axis) > 0, std::lround(engine->_centroids(f, axis) * 1000)}].push_back(FaceId(f));
    const auto largest = std::max_element(planes.begin(), planes.end(),
                                          [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    // The search returns end() when no face lies along an axis, and reading its key would then be
    // invalid.
    ASSERT_NE(largest, planes.end());
    const auto [axis, positive, offset] = largest->first;
    const FaceId seed = largest->second.front();
    // The creases around that side, seen from it: grown with the other sign, growth must stop there.
    engine->flat_tol_deg = 10.0;
    int convex = 0, concave = 0;
    for (FaceId f : largest->second)
        for (FaceId g : engine->_adj->row(f)) {
            const int kind = _kind_between(*engine, f, g);
            convex += kind > 0;
            concave += kind < 0;
        }
    // The sign opposite to the commoner kind of crease is used, since growth crosses creases of
    // its own sign. With 30 convex and 4 concave it would be -1.
    const FaceSet region = _grow_fixed_type(*engine, seed, convex >= concave ? -1 : 1);
    EXPECT_GT(region.size(), 10u);
    EXPECT_LT(region.size(), engine->face_count() / 2);
    // The region is that flat side: it stopped at the creases around it.
    for (FaceId f : region) EXPECT_NEAR(engine->_centroids(f, axis) * 1000, double(offset), 1.0);
    for (FaceId f : region)
        for (FaceId g : engine->_adj->row(f)) {
            if (region.contains(g)) continue;
            // The clamp matters because rounding can push the dot product of two unit normals just
            // past 1, where acos gives NaN.
            EXPECT_GT(std::acos(std::clamp(engine->_cell_n.row(f).dot(engine->_cell_n.row(g)), -1.0, 1.0)), 10.0 * M_PI / 180);
        }
}

// Large regions finish as a connected component labelled on every core: the same faces as the
// breadth-first growth (which a progress callback keeps).
TEST(SmartSelectEngine, LargeGrowthMatchesTheBreadthFirstOne) {
    const auto engine = test::engine_of(test::valley_plates(160, 300, 10.0));  // 192,000 faces
    // Never interrupts anything; passing it is what selects the breadth-first path for the
    // comparison.
    const auto go = [](std::size_t) { return GrowOrder::go; };
    FaceSet blocked;
    // A wall of faces between y = 149 and y = 151 that ends at x = 200, so growth has to find its
    // way round the open end instead of being cut in two.
    for (Eigen::Index f = 0; f < engine->_faces.rows(); ++f)
        if (std::abs(engine->_centroids(f, 1) - 150.0) < 1.0 && engine->_centroids(f, 0) < 200) blocked.insert(FaceId(f));
    // One tolerance on each side of the 10 degree crease, so both a stopped and a crossed valley
    // are compared.
    for (double tol : {5.0, 10.5}) {
        engine->flat_tol_deg = tol;
        for (int sign : {1, -1})
            for (const FaceSet* wall : {static_cast<const FaceSet*>(nullptr), static_cast<const FaceSet*>(&blocked)}) {
                const FaceSet fast = _grow_fixed_type(*engine, 0, sign, {}, {}, wall);
                const FaceSet slow = _grow_fixed_type(*engine, 0, sign, {}, go, wall);
                EXPECT_EQ(fast, slow) << tol << " " << sign;
                // Two tiny or empty regions would agree trivially, so the size is checked as well.
                EXPECT_GT(slow.size(), 10000u);
            }
    }
    // A deadline already passed still stops the labelling.
    EXPECT_THROW(_grow_fixed_type(*engine, 0, 1, std::chrono::steady_clock::now() - std::chrono::seconds(1)), SelectionTimeout);
}
