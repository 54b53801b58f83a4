/*
 * Checks how flat outlines on a box face become triangle caps in VTK form. Rings go straight to
 * triangulate_rings, flagged loops to triangulate_contourset, GEOS polygons to vtk_cdt_cap, and
 * ready triangles to build_vtk_cap. The helpers then measure the cap from its triangles alone:
 * area, edges used once, points in use and centroids. The central rule is that the cap's border
 * keeps the input segments unsplit, while refinement may add points inside. Input that cannot be
 * capped gives a null or empty result, not an exception.
 */
#include "surfacic/cap_triangulation.hpp"

#include "geos_wkt.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace morcela::surfacic;
using morcela::test::from_wkt;
using morcela::test::LogCapture;

namespace {

using Ring = std::vector<Uv>;

// Counter-clockwise when u0 < u1 and v0 < v1. The first point is not repeated at the end; the
// closing segment is implied, as in the other rings here.
Ring square(double u0, double v0, double u1, double v1) { return {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}; }

// The ring is taken by value, so the caller's copy keeps its order.
Ring reversed(Ring r) {
    std::reverse(r.begin(), r.end());
    return r;
}

// Coordinates stored as float come back widened to double. Callers cast them to float again before
// looking them up among the input points.
std::array<double, 3> point(vtkPolyData* pd, vtkIdType id) {
    std::array<double, 3> p{};
    pd->GetPoint(id, p.data());
    return p;
}

std::vector<std::array<vtkIdType, 3>> triangles(vtkPolyData* pd) {
    std::vector<std::array<vtkIdType, 3>> out;
    vtkNew<vtkIdList> ids;
    for (vtkIdType c = 0; c < pd->GetNumberOfCells(); ++c) {
        pd->GetCellPoints(c, ids);
        EXPECT_EQ(ids->GetNumberOfIds(), 3);
        out.push_back({ids->GetId(0), ids->GetId(1), ids->GetId(2)});
    }
    return out;
}

// Not normalised: the length is twice the triangle's area, and the direction follows the order of
// the vertices.
std::array<double, 3> cross_normal(vtkPolyData* pd, const std::array<vtkIdType, 3>& t) {
    const auto a = point(pd, t[0]), b = point(pd, t[1]), c = point(pd, t[2]);
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    return {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
}

// Areas are added without sign, so a triangle folded over another makes the total too large
// instead of cancelling out.
double cap_area(vtkPolyData* pd) {
    double total = 0.0;
    for (const auto& t : triangles(pd)) {
        const auto n = cross_normal(pd, t);
        total += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    return total;
}

// Edges used by exactly one triangle, as sorted point id pairs.
std::set<std::pair<vtkIdType, vtkIdType>> boundary_edges(vtkPolyData* pd) {
    // An inner edge is met from both of its triangles, in opposite directions, so the ids are
    // sorted to make one key. A square cut by a diagonal has five keys; the diagonal counts 2 and
    // the four sides count 1.
    std::map<std::pair<vtkIdType, vtkIdType>, int> uses;
    for (const auto& t : triangles(pd))
        for (int k = 0; k < 3; ++k) {
            vtkIdType a = t[k], b = t[(k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    std::set<std::pair<vtkIdType, vtkIdType>> out;
    for (const auto& [e, n] : uses)
        if (n == 1) out.insert(e);
    return out;
}

// Points no triangle refers to are left out. A cap may carry such points, so GetNumberOfPoints can
// be larger than this set.
std::set<vtkIdType> used_points(vtkPolyData* pd) {
    std::set<vtkIdType> out;
    for (const auto& t : triangles(pd)) out.insert(t.begin(), t.end());
    return out;
}

// The input points as the cap stores them (float), on the positiveZ frame.
std::set<std::pair<float, float>> float_points(const std::vector<Ring>& rings) {
    std::set<std::pair<float, float>> out;
    for (const Ring& r : rings)
        for (const Uv& p : r) out.insert({static_cast<float>(p[0]), static_cast<float>(p[1])});
    return out;
}

double distance_to_segment(const Uv& p, const Uv& a, const Uv& b) {
    const double ux = b[0] - a[0], uy = b[1] - a[1];
    // t is the foot of the perpendicular as a fraction of the segment, clamped so that points
    // beyond an end are measured to that end. The two ends must differ, because the division is by
    // the squared length.
    double t = ((p[0] - a[0]) * ux + (p[1] - a[1]) * uy) / (ux * ux + uy * uy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p[0] - (a[0] + t * ux), p[1] - (a[1] + t * uy));
}

double distance_to_rings(const Uv& p, const std::vector<Ring>& rings) {
    // Without a ring the distance stays infinite. The modulus adds the segment from the last point
    // back to the first.
    double d = std::numeric_limits<double>::infinity();
    for (const Ring& r : rings)
        for (std::size_t i = 0; i < r.size(); ++i) d = std::min(d, distance_to_segment(p, r[i], r[(i + 1) % r.size()]));
    return d;
}

// u and v select which two of the three coordinates span the plane; the defaults suit caps lying
// in XY.
Uv centroid_uv(vtkPolyData* pd, const std::array<vtkIdType, 3>& t, int u = 0, int v = 1) {
    Uv c{0, 0};
    for (vtkIdType id : t) {
        const auto p = point(pd, id);
        c[0] += p[static_cast<std::size_t>(u)] / 3.0;
        c[1] += p[static_cast<std::size_t>(v)] / 3.0;
    }
    return c;
}

// The hole flag comes from the caller and not from the ring's direction, so a test can flag a loop
// independently of its orientation.
ExactLoop loop_of(const Ring& ring, bool is_hole) {
    ExactLoop l;
    l.coords_2d = ring;
    l.point_ids.assign(ring.size(), -1);
    for (const Uv& p : ring) l.coords_3d.push_back({p[0], p[1], 0.0});
    l.signed_area = signed_area_2d(ring);
    l.is_hole = is_hole;
    return l;
}

// The loops keep the order given. Tests rely on it when they expect the first cap to belong to the
// first outer loop.
ContourSet contour_set(const std::vector<std::pair<Ring, bool>>& loops) {
    ContourSet cs;
    cs.face = BoxFace::PositiveZ;
    cs.u_idx = 0;
    cs.v_idx = 1;
    cs.fixed_idx = 2;
    cs.plane_value = 0.0;
    for (const auto& [ring, hole] : loops) cs.loops.push_back(loop_of(ring, hole));
    return cs;
}

constexpr Xyz kUp{0, 0, 1};

vtkSmartPointer<vtkPolyData> cap_z(const Ring& exterior, const std::vector<Ring>& holes = {}, double z = 0.0) {
    return triangulate_rings(exterior, holes, 0, 1, 2, z, kUp);
}

}  // namespace

TEST(CapTriangulation, SquareWithSquareHoleKeepsTheExactBoundary) {
    // Coordinates that are not round in binary, as read from a float piece.
    auto f = [](double x) { return static_cast<double>(static_cast<float>(x)); };
    // Each coordinate is rounded to float and widened again. Storing it in the float cap then
    // loses nothing, and border points can be matched to the input by equality instead of by
    // distance.
    const Ring exterior = {{f(0.1), f(0.1)}, {f(4.1), f(0.1)}, {f(4.1), f(1.1)}, {f(0.1), f(1.1)}};
    const Ring hole = {{f(1.9), f(0.5)}, {f(2.3), f(0.5)}, {f(2.3), f(0.7)}, {f(1.9), f(0.7)}};
    auto cap = cap_z(exterior, {hole}, 12.3f);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->GetPoints()->GetDataType(), VTK_FLOAT);
    EXPECT_NEAR(cap_area(cap), 4.0 * 1.0 - 0.4 * 0.2, 1e-5);

    const auto inputs = float_points({exterior, hole});
    const auto edges = boundary_edges(cap);
    // Four sides of the square and four of the hole.
    EXPECT_EQ(edges.size(), 8u);  // the input segments, none split
    std::set<vtkIdType> boundary_ids;
    for (const auto& [a, b] : edges) boundary_ids.insert({a, b});
    // The edge count alone would not notice a border point that had moved, so each border point is
    // also looked up among the inputs.
    for (vtkIdType id : boundary_ids) {
        float xyz[3];
        const auto p = point(cap, id);
        for (int k = 0; k < 3; ++k) xyz[k] = static_cast<float>(p[static_cast<std::size_t>(k)]);
        EXPECT_TRUE(inputs.count({xyz[0], xyz[1]})) << xyz[0] << ", " << xyz[1];
    }
    int steiner = 0;
    for (vtkIdType id : used_points(cap)) {
        const auto p = point(cap, id);
        EXPECT_EQ(static_cast<float>(p[2]), 12.3f);
        if (inputs.count({static_cast<float>(p[0]), static_cast<float>(p[1])})) continue;
        // Any point that is not an input was added by refinement. It must lie in the material and
        // off both rings, since a point on a ring would split a segment that has to stay whole.
        ++steiner;
        const Uv uv{p[0], p[1]};
        EXPECT_TRUE(point_in_ring(uv, exterior) && !point_in_ring(uv, hole));
        EXPECT_GT(distance_to_rings(uv, {exterior, hole}), 0.0);
    }
    EXPECT_GT(steiner, 0);  // the quality refinement worked inside
    for (const auto& t : triangles(cap)) EXPECT_FALSE(point_in_ring(centroid_uv(cap, t), hole));
}

TEST(CapTriangulation, NormalsFaceOutwardWhateverTheRingOrientation) {
    struct Case {
        BoxFace face;
        int u, v, fixed;
        Xyz outward;
    };
    // The two plane axes do not always give the outward direction: for the Y faces they are X and
    // Z, and X cross Z points to -Y. A ring that is counter-clockwise in the plane therefore faces
    // the wrong way for PositiveY, and the cap has to be turned according to the outward vector.
    const Case cases[] = {{BoxFace::PositiveZ, 0, 1, 2, {0, 0, 1}},  {BoxFace::NegativeZ, 0, 1, 2, {0, 0, -1}},
                          {BoxFace::PositiveX, 1, 2, 0, {1, 0, 0}},  {BoxFace::NegativeX, 1, 2, 0, {-1, 0, 0}},
                          {BoxFace::PositiveY, 0, 2, 1, {0, 1, 0}},  {BoxFace::NegativeY, 0, 2, 1, {0, -1, 0}}};
    const Ring ccw = {{0, 0}, {6, 0}, {6, 2}, {3, 5}, {0, 2}};
    const Ring hole = square(2, 1, 4, 2);
    for (const Case& c : cases) {
        for (bool clockwise : {false, true}) {
            SCOPED_TRACE(std::string(face_name(c.face)) + (clockwise ? " clockwise" : " counter-clockwise"));
            // The hole runs against the exterior in both passes, so the second pass reverses the
            // whole outline and not just one ring.
            auto cap = triangulate_rings(clockwise ? reversed(ccw) : ccw, {clockwise ? hole : reversed(hole)}, c.u, c.v,
                                         c.fixed, 7.0, c.outward);
            ASSERT_TRUE(cap);
            vtkDataArray* cell_normals = cap->GetCellData()->GetNormals();
            vtkDataArray* point_normals = cap->GetPointData()->GetNormals();
            ASSERT_TRUE(cell_normals && point_normals);
            // Exact equality works because the components are 0, 1 or -1, which float holds
            // without rounding.
            for (vtkIdType i = 0; i < cap->GetNumberOfCells(); ++i)
                for (int k = 0; k < 3; ++k) EXPECT_EQ(cell_normals->GetComponent(i, k), c.outward[static_cast<std::size_t>(k)]);
            for (vtkIdType i = 0; i < cap->GetNumberOfPoints(); ++i)
                for (int k = 0; k < 3; ++k) EXPECT_EQ(point_normals->GetComponent(i, k), c.outward[static_cast<std::size_t>(k)]);
            // The normal arrays can be right while the triangles are wound the other way, so the
            // winding is checked from the geometry too.
            for (const auto& t : triangles(cap)) {
                const auto n = cross_normal(cap, t);
                EXPECT_GT(n[0] * c.outward[0] + n[1] * c.outward[1] + n[2] * c.outward[2], 0.0);
            }
        }
    }
}

TEST(CapTriangulation, BrokenOrEmptyContourSetGivesNoCap) {
    ContourSet broken = contour_set({{square(0, 0, 10, 10), false}});
    // The square on its own would give a cap, so the flag alone causes the empty result.
    broken.broken = true;
    EXPECT_TRUE(triangulate_contourset(broken, kUp).empty());
    EXPECT_TRUE(triangulate_contourset(ContourSet{}, kUp).empty());
    // A loop flagged as a hole with no outer loop around it has no material to bound.
    ContourSet only_holes = contour_set({{square(0, 0, 10, 10), true}});
    EXPECT_TRUE(triangulate_contourset(only_holes, kUp).empty());
}

TEST(CapTriangulation, FootprintTouchingTheExteriorIsMergedThere) {
    struct Case {
        const char* name;
        std::vector<Ring> footprints;
        double footprints_area;
    };
    // The areas can be checked by hand: the corner triangle has |3 * 3 - 1 * 1| / 2 = 4, the
    // second has base 2 and height 2, and the last two are right triangles of area 2 each.
    const Case cases[] = {
        {"at an exterior corner", {{{0, 0}, {3, 1}, {1, 3}}}, 4.0},
        {"at a point inside an exterior edge", {{{5, 0}, {6, 2}, {4, 2}}}, 2.0},
        {"two footprints sharing a vertex", {{{5, 5}, {7, 5}, {7, 7}}, {{5, 5}, {5, 7}, {3, 7}}}, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<Ring, bool>> loops = {{square(0, 0, 10, 10), false}};
        for (const Ring& r : c.footprints) loops.push_back({r, true});
        const auto caps = triangulate_contourset(contour_set(loops), kUp);
        ASSERT_EQ(caps.size(), 1u);
        EXPECT_NEAR(cap_area(caps[0]), 100.0 - c.footprints_area, 1e-9);
        // A failed insertion means two ids at the same place. Where a footprint touches the
        // exterior or another footprint, the cap must hold one shared point, otherwise the surface
        // would be open there.
        std::set<std::array<double, 3>> distinct;
        for (vtkIdType id : used_points(caps[0])) EXPECT_TRUE(distinct.insert(point(caps[0], id)).second);
    }
}

TEST(CapTriangulation, RepeatedPointsGiveTheSameCapAsTheCleanRing) {
    const Ring clean = {{0, 0}, {10, 0}, {10, 4}, {4, 8}, {0, 4}};
    // Three kinds of repetition: the same point twice in a row, a neighbour 1e-9 away, and the
    // first point again at the end.
    Ring repeated = {{0, 0}, {10, 0}, {10, 0}, {10, 4}, {4, 8}, {4, 8 + 1e-9}, {0, 4}, {0, 0}};
    auto a = cap_z(clean);
    auto b = cap_z(repeated);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetNumberOfCells(), b->GetNumberOfCells());
    EXPECT_DOUBLE_EQ(cap_area(a), cap_area(b));
    std::vector<std::array<double, 3>> pa, pb;
    for (vtkIdType id : used_points(a)) pa.push_back(point(a, id));
    for (vtkIdType id : used_points(b)) pb.push_back(point(b, id));
    // The two caps may number their points differently, so the coordinates are sorted before they
    // are compared.
    std::sort(pa.begin(), pa.end());
    std::sort(pb.begin(), pb.end());
    EXPECT_EQ(pa, pb);
}

TEST(CapTriangulation, BowTieExteriorKeepsBothLobes) {
    // The sides cross at (5, 5). The lobes run in opposite directions, so the signed area of this
    // ring is 0 and says nothing about its size. The material is two triangles of base 10 and
    // height 5, 25 each.
    const Ring bow_tie = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
    auto cap = cap_z(bow_tie);
    ASSERT_TRUE(cap);
    EXPECT_NEAR(cap_area(cap), 50.0, 1e-9);
    int left = 0, right = 0;
    // The crossing lies at u = 5, so the centroid's side tells the lobe. Counting both sides shows
    // that neither was dropped.
    for (const auto& t : triangles(cap)) (centroid_uv(cap, t)[0] < 5.0 ? left : right)++;
    EXPECT_GT(left, 0);
    EXPECT_GT(right, 0);
    // The crossing is the only boundary point that is not an input point.
    const auto inputs = float_points({bow_tie});
    for (const auto& [a, b] : boundary_edges(cap))
        for (vtkIdType id : {a, b}) {
            const auto p = point(cap, id);
            if (!inputs.count({static_cast<float>(p[0]), static_cast<float>(p[1])})) {
                EXPECT_DOUBLE_EQ(p[0], 5.0);
                EXPECT_DOUBLE_EQ(p[1], 5.0);
            }
        }
}

TEST(CapTriangulation, HolesGoToTheOuterLoopThatHoldsThem) {
    const auto caps = triangulate_contourset(contour_set({{square(0, 0, 10, 10), false},
                                                         {square(20, 0, 30, 10), false},
                                                         {square(4, 4, 6, 6), true},
                                                         {square(12, 4, 14, 6), true}}),  // in neither
                                             kUp);
    // The hole from 12 to 14 lies between the two squares and is ignored, so the second cap keeps
    // its full 100 while the first loses 2 x 2.
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_NEAR(cap_area(caps[0]), 96.0, 1e-9);
    EXPECT_NEAR(cap_area(caps[1]), 100.0, 1e-9);
    for (const auto& t : triangles(caps[0])) EXPECT_FALSE(point_in_ring(centroid_uv(caps[0], t), square(4, 4, 6, 6)));
}

TEST(CapTriangulation, IslandInsideAHoleIsCappedToo) {
    // As the exact contour flags them: every loop after the exterior is a hole, the island
    // (a rod inside a tube) included; footprints are holes in the material around them.
    const auto caps = triangulate_contourset(contour_set({{square(0, 0, 30, 30), false},
                                                         {square(5, 5, 25, 25), true},
                                                         {square(10, 10, 20, 20), true},    // island
                                                         {square(14, 14, 16, 16), true},    // footprint in it
                                                         {square(1, 1, 3, 3), true}}),      // footprint outside
                                             kUp);
    // Nesting decides what is material, since the flags mark every inner loop as a hole. Depth 0
    // is the plate, depth 1 the opening, depth 2 the island and depth 3 its footprint. The first
    // cap is 900 less the 400 of the opening and the 4 of the outer footprint; the island is a
    // second cap of 100 - 4.
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_NEAR(cap_area(caps[0]), 900.0 - 400.0 - 4.0, 1e-9);
    EXPECT_NEAR(cap_area(caps[1]), 100.0 - 4.0, 1e-9);
    for (const auto& t : triangles(caps[1])) {
        const Uv c = centroid_uv(caps[1], t);
        EXPECT_TRUE(point_in_ring(c, square(10, 10, 20, 20)) && !point_in_ring(c, square(14, 14, 16, 16)));
    }
}

TEST(CapTriangulation, HoleSeedLiesStrictlyInside) {
    struct Case {
        const char* name;
        Ring ring;
    };
    // Each ring defeats a simple guess. The sliver leaves only 1e-6 of height to hit, and the mean
    // of the C's vertices is (5.25, 5), in its opening.
    const Case cases[] = {
        {"sliver", {{0, 0}, {10, 0}, {5, 1e-6}}},
        {"C shape, vertex mean outside", {{0, 0}, {10, 0}, {10, 1}, {1, 1}, {1, 9}, {10, 9}, {10, 10}, {0, 10}}},
        {"comb", {{0, 0}, {9, 0}, {9, 5}, {8, 5}, {8, 0.5}, {6, 0.5}, {6, 5}, {5, 5}, {5, 0.5}, {3, 0.5}, {3, 5}, {2, 5}, {2, 0.5}, {0, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The triangulation variant is called directly as well, so it is tested even on rings for
        // which hole_seed has an answer of its own.
        for (auto seed : {hole_seed(c.ring), morcela::surfacic::detail::hole_seed_by_triangulation(c.ring)}) {
            ASSERT_TRUE(seed);
            EXPECT_TRUE(point_in_ring(*seed, c.ring));
            // The distance is checked separately because a seed lying on the ring itself would not
            // mark which side is to be carved.
            EXPECT_GT(distance_to_rings(*seed, {c.ring}), 0.0);
        }
    }
    // Points on one line enclose nothing, so there is no inner point to return and both functions
    // must say so.
    const Ring collinear = {{4, 4}, {6, 4}, {8, 4}};
    EXPECT_FALSE(hole_seed(collinear));
    EXPECT_FALSE(morcela::surfacic::detail::hole_seed_by_triangulation(collinear));
}

TEST(CapTriangulation, ThinOrDegenerateHoleIsNeverCoveredOver) {
    // The capture starts before the first cap, so the check at the end covers the messages of both
    // triangulations.
    LogCapture log(LogCapture::current_level);
    // A sliver opening of 3e-4 mm²: carved, not filled.
    const Ring sliver = {{2, 5}, {8, 5}, {5, 5.0001}};
    auto cap = cap_z(square(0, 0, 10, 10), {sliver});
    ASSERT_TRUE(cap);
    EXPECT_NEAR(cap_area(cap), 100.0 - 3e-4, 2e-5);  // float points
    for (const auto& t : triangles(cap)) EXPECT_FALSE(point_in_ring(centroid_uv(cap, t), sliver));
    // A hole without area has nothing to carve: the region is whole, with no warning.
    auto whole = cap_z(square(0, 0, 10, 10), {{{4, 4}, {6, 4}, {8, 4}}});
    ASSERT_TRUE(whole);
    EXPECT_NEAR(cap_area(whole), 100.0, 1e-9);
    EXPECT_FALSE(log.any_containing("graine de trou"));
}

TEST(CapTriangulation, PolygonPathTriangulatesEveryPart) {
    auto with_hole = from_wkt("POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 4,4 4,4 2,2 2))");
    // Here the plane is x = -3, with Y and Z as plane axes and -X as the outward direction.
    auto cap = vtk_cdt_cap(with_hole.get(), 1, 2, 0, -3.0, {-1, 0, 0});
    ASSERT_TRUE(cap);
    EXPECT_NEAR(cap_area(cap), 96.0, 1e-9);
    for (vtkIdType i = 0; i < cap->GetNumberOfPoints(); ++i) EXPECT_EQ(point(cap, i)[0], -3.0);

    auto two = from_wkt("MULTIPOLYGON(((0 0,4 0,4 4,0 4,0 0)),((4 4,8 4,8 8,4 8,4 4)))");
    auto both = vtk_cdt_cap(two.get(), 0, 1, 2, 0.0, kUp);
    ASSERT_TRUE(both);
    // Two squares of 16 each; a path that handled only the first part would give 16.
    EXPECT_NEAR(cap_area(both), 32.0, 1e-9);
    // The parts touch at (4, 4): one point there.
    int at_corner = 0;
    for (vtkIdType i = 0; i < both->GetNumberOfPoints(); ++i)
        if (point(both, i)[0] == 4.0 && point(both, i)[1] == 4.0) ++at_corner;
    EXPECT_EQ(at_corner, 1);

    // No geometry at all and a geometry without area, such as a line, both give no cap.
    EXPECT_FALSE(vtk_cdt_cap(nullptr, 0, 1, 2, 0.0, kUp));
    auto line = from_wkt("LINESTRING(0 0,1 1)");
    EXPECT_FALSE(vtk_cdt_cap(line.get(), 0, 1, 2, 0.0, kUp));
}

TEST(CapTriangulation, BadInputGivesNoCap) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two points, then three points on one line, then a coordinate that is not a number.
    EXPECT_FALSE(cap_z({{0, 0}, {1, 0}}));
    EXPECT_FALSE(cap_z({{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_FALSE(cap_z({{0, 0}, {1, 0}, {nan, 1}}));
    // One NaN in a hole refuses the whole cap. This differs from a hole without area, which is
    // ignored while the region around it is still capped.
    EXPECT_FALSE(cap_z(square(0, 0, 1, 1), {{{0.2, 0.2}, {0.4, 0.2}, {0.3, nan}}}));
    // The same axis is passed for u and v, so the two do not span a plane.
    EXPECT_FALSE(triangulate_rings(square(0, 0, 1, 1), {}, 0, 0, 2, 0.0, kUp));
    // Every point at the same place after merging.
    EXPECT_FALSE(cap_z({{1, 1}, {1 + 1e-12, 1}, {1, 1 + 1e-12}}));
}

TEST(CapTriangulation, BuildCapOrientsAndFiltersTriangles) {
    // Five points: the corners of the unit square, and (2, 2) on the extension of its diagonal,
    // which makes the third triangle flat.
    Eigen::MatrixX2d P(5, 2);
    P << 0, 0, 1, 0, 1, 1, 0, 1, 2, 2;
    Eigen::MatrixX3i T(3, 3);
    T << 0, 1, 2,  // counter-clockwise
        0, 3, 2,   // clockwise
        0, 2, 4;   // collinear
    auto cap = build_vtk_cap(P, T, 0, 1, 2, 1.5, {0, 0, -1});
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->GetNumberOfCells(), 2);
    // The flat triangle is dropped but its point 4 stays, so the point numbering matches the input
    // rows.
    EXPECT_EQ(cap->GetNumberOfPoints(), 5);
    // The two remaining triangles are given with opposite windings; both must end up facing -Z.
    for (const auto& t : triangles(cap)) EXPECT_LT(cross_normal(cap, t)[2], 0.0);
    // The single array on each side is the normals, so nothing else travels with the cap.
    EXPECT_EQ(cap->GetPointData()->GetNumberOfArrays(), 1);
    EXPECT_EQ(cap->GetCellData()->GetNumberOfArrays(), 1);

    // With five points the valid indices are 0 to 4. One index outside the range refuses the whole
    // cap instead of dropping just that triangle.
    Eigen::MatrixX3i out_of_range(1, 3);
    out_of_range << 0, 1, 5;
    EXPECT_FALSE(build_vtk_cap(P, out_of_range, 0, 1, 2, 0.0, kUp));
    Eigen::MatrixX3i negative(1, 3);
    negative << 0, -1, 2;
    EXPECT_FALSE(build_vtk_cap(P, negative, 0, 1, 2, 0.0, kUp));
    // Only the flat triangle is passed. Once it is filtered out nothing remains, which gives no
    // cap, the same result as an empty list.
    EXPECT_FALSE(build_vtk_cap(P, T.bottomRows(1), 0, 1, 2, 0.0, kUp));
    EXPECT_FALSE(build_vtk_cap(P, Eigen::MatrixX3i(0, 3), 0, 1, 2, 0.0, kUp));
    Eigen::MatrixX2d bad = P;
    bad(1, 0) = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(build_vtk_cap(bad, T, 0, 1, 2, 0.0, kUp));
}

TEST(CapTriangulation, PointInRingIsEvenOdd) {
    const Ring c_shape = {{0, 0}, {10, 0}, {10, 1}, {1, 1}, {1, 9}, {10, 9}, {10, 10}, {0, 10}};
    // Inside the spine of the C, which is one unit wide. The next point, (5, 5), is within the
    // bounding box but in the opening, so a test on extents alone would get it wrong.
    EXPECT_TRUE(point_in_ring({0.5, 5}, c_shape));
    EXPECT_FALSE(point_in_ring({5, 5}, c_shape));
    EXPECT_FALSE(point_in_ring({-1, 5}, c_shape));
    EXPECT_TRUE(point_in_ring({5, 0.5}, reversed(c_shape)));
    EXPECT_FALSE(point_in_ring({0, 0}, {}));
}

TEST(CapTriangulation, RingCrossingByAHairKeepsItsOwnEdges) {
    // A wall a micron thick running along the side it left and crossing it: a repair would
    // add the crossing point and lose ring edges the piece needs.
    const Ring ring = {{0, 0}, {10, 0}, {10, 10}, {9.999, 10}, {9.999, 5}, {10.000001, 4.9}, {10.000001, 3}, {0, 3}};
    // Near 10 a float step is about 1e-6, so 10.000001 stays apart from 10 once stored and the
    // crossing is still there in the cap.
    auto cap = cap_z(ring);
    ASSERT_TRUE(cap);
    const auto inputs = float_points({ring});
    for (vtkIdType id : used_points(cap)) {
        const auto p = point(cap, id);
        EXPECT_TRUE(inputs.count({static_cast<float>(p[0]), static_cast<float>(p[1])})) << p[0] << " " << p[1];
    }
    // As many border edges as ring segments: none was split and none was lost.
    EXPECT_EQ(boundary_edges(cap).size(), ring.size());
    // Facing up as a whole: the net area is the ring's, what turns over is a hair's worth.
    double net = 0.0, turned = 0.0;
    for (const auto& t : triangles(cap)) {
        // The sign is kept here, unlike in cap_area: triangles facing down count as negative, so
        // the net sum stays comparable with the ring's own area and the part turned over can be
        // measured by itself.
        const double a = 0.5 * cross_normal(cap, t)[2];
        net += a;
        if (a < 0.0) turned -= a;
    }
    EXPECT_NEAR(net, std::abs(signed_area_2d(ring)), 1e-4);
    EXPECT_LT(turned, 0.01);
}

TEST(CapTriangulation, FarFromTheOriginNoTriangleFoldsOnceStoredAsFloats) {
    // A strip one float step (1/128 mm) wide, 1e5 mm out, its long sides sampled every micron:
    // the points refinement would add inside it cannot be stored where they were computed.
    const double x0 = 1e5, x1 = 1e5 + std::ldexp(1.0, -7);
    Ring strip;
    // Up the right side and back down the left, counter-clockwise. The left side takes every third
    // sample, so the two sides have 2000 and 667 points and do not pair up one to one.
    for (int i = 0; i < 2000; ++i) strip.push_back({x1, static_cast<float>(20 + 0.001 * i)});
    for (int i = 0; i < 2000; i += 3) strip.push_back({x0, static_cast<float>(22 - 0.001 * i)});
    auto cap = cap_z(strip);
    ASSERT_TRUE(cap);
    double area = 0.0;
    int folded = 0;
    for (vtkIdType c = 0; c < cap->GetNumberOfCells(); ++c) {
        vtkIdType n = 0;
        const vtkIdType* ids = nullptr;
        cap->GetCellPoints(c, n, ids);
        double p[3][3];
        for (int k = 0; k < 3; ++k) cap->GetPoint(ids[k], p[k]);
        // Twice the signed area, computed from the coordinates as stored, because a fold appears
        // only after rounding to float.
        const double twice = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]);
        // Written as a negation so that a triangle of zero area, or one whose area is NaN, counts
        // as folded too.
        folded += !(twice > 0.0);
        area += twice / 2;
    }
    EXPECT_EQ(folded, 0);
    EXPECT_NEAR(area, std::abs(signed_area_2d(strip)), 1e-6 * area);
}

TEST(CapTriangulation, RefinementThatCannotEndStillGivesTheCap) {
    // A strip with close points along one side around a slot whose end steps by half a micron:
    // the quality refinement would run on without end and take gigabytes; the cap falls back to
    // the outline alone, whole.
    Ring strip{{0, 3}, {0, 0}};
    // 69 points spaced 0.04 apart, from 41 to 43.72, on the side facing the slot.
    for (int k = 0; k <= 68; ++k) strip.push_back({41.0 + 0.04 * k, 0.0});
    strip.insert(strip.end(), {{60, 0}, {60, 3}});
    const Ring slot{{2.4, 1}, {2.4, 2}, {57.6, 2}, {57.6, 1.0005}, {33.125, 1.0005}, {33.1, 1}};
    auto cap = cap_z(strip, {slot});
    ASSERT_TRUE(cap);
    EXPECT_NEAR(cap_area(cap), std::abs(signed_area_2d(strip)) - std::abs(signed_area_2d(slot)), 1e-4);
    // The outline has 73 points and the slot 6, so 79 border edges are expected. Any more would
    // mean that points from an unfinished refinement were left on the rings.
    EXPECT_EQ(boundary_edges(cap).size(), strip.size() + slot.size());
}
