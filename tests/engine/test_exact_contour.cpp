#include "surfacic/exact_contour.hpp"
#include "surfacic/face_contour.hpp"

#include "core/text_format.hpp"
#include "surfacic/piece_io.hpp"

#include "geom/polydata.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "surfacic/uv_ring.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkClipPolyData.h>
#include <vtkDoubleArray.h>
#include <vtkPlane.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

using namespace morcela::surfacic;
using morcela::geom::IndexedMesh;
namespace cd = morcela::surfacic::detail;  // VTK declares a global namespace detail
using morcela::test::LogCapture;

namespace {

// ------------------------------------------------------------------------------------------
// Fixtures: open triangle surfaces, as a box clip leaves them.

// Side walls of closed (x, y) rings extruded from z0 to z1 in `layers` bands, both ends open.
// Outer rings counter-clockwise and hole rings clockwise give outward normals.
// top_z, when given, sets the z of each top point (indexed like the ring points, in order).
IndexedMesh prism_sides(const std::vector<std::vector<Uv>>& rings, double z0, double z1, int layers = 2,
                        const std::vector<double>& top_z = {}) {
    std::vector<Xyz> pts;
    std::vector<std::array<int, 3>> tris;
    std::size_t top_index = 0;
    for (const auto& ring : rings) {
        const int n = static_cast<int>(ring.size());
        const int base = static_cast<int>(pts.size());
        for (int k = 0; k <= layers; ++k) {
            for (int i = 0; i < n; ++i) {
                double z = k == layers ? z1 : z0 + (z1 - z0) * k / layers;
                if (k == layers && top_index < top_z.size()) z = top_z[top_index++];
                pts.push_back({ring[static_cast<std::size_t>(i)][0], ring[static_cast<std::size_t>(i)][1], z});
            }
        }
        for (int k = 0; k < layers; ++k)
            for (int i = 0; i < n; ++i) {
                const int a = base + k * n + i;
                const int b = base + k * n + (i + 1) % n;
                const int c = base + (k + 1) * n + (i + 1) % n;
                const int d = base + (k + 1) * n + i;
                tris.push_back({a, b, c});
                tris.push_back({a, c, d});
            }
    }
    IndexedMesh m;
    m.V.resize(static_cast<Eigen::Index>(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i)
        m.V.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1], pts[i][2];
    m.F.resize(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t)
        m.F.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
    return m;
}

// Closes the bottom (z0) of a single convex ring's prism with a fan facing down.
void add_bottom_fan(IndexedMesh& m, int ring_size, double z0) {
    const Eigen::Index centre = m.V.rows();
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (int i = 0; i < ring_size; ++i) c += m.V.row(i).transpose();
    c /= ring_size;
    c.z() = z0;
    m.V.conservativeResize(centre + 1, 3);
    m.V.row(centre) = c.transpose();
    const Eigen::Index f0 = m.F.rows();
    m.F.conservativeResize(f0 + ring_size, 3);
    for (int i = 0; i < ring_size; ++i)
        m.F.row(f0 + i) << static_cast<int>(centre), (i + 1) % ring_size, i;
}

std::vector<Uv> circle(double cx, double cy, double r, int n, bool ccw = true) {
    std::vector<Uv> ring;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * i / n * (ccw ? 1.0 : -1.0);
        ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return ring;
}

// Surface of a union of grid cells; faces for which drop(axis, plane index) holds are left
// open (as a clip leaves the faces it cut). Steps are uneven so coordinates are not round.
constexpr Xyz kOrigin{0.1, -3.7, 2.3};
constexpr Xyz kStep{1.1, 0.7, 1.3};
double grid(int axis, int i) { return kOrigin[static_cast<std::size_t>(axis)] + i * kStep[static_cast<std::size_t>(axis)]; }

template <typename Drop> IndexedMesh voxel_surface(const std::set<std::array<int, 3>>& cells, Drop drop) {
    std::map<std::array<int, 3>, int> ids;
    std::vector<std::array<int, 3>> corners;
    const auto id_of = [&](const std::array<int, 3>& g) {
        const auto [it, inserted] = ids.try_emplace(g, static_cast<int>(corners.size()));
        if (inserted) corners.push_back(g);
        return it->second;
    };
    std::vector<std::array<int, 3>> tris;
    for (const auto& cell : cells) {
        for (int axis = 0; axis < 3; ++axis) {
            for (int sign : {1, -1}) {
                auto nb = cell;
                nb[static_cast<std::size_t>(axis)] += sign;
                const int plane = cell[static_cast<std::size_t>(axis)] + (sign > 0 ? 1 : 0);
                if (cells.count(nb) || drop(axis, plane)) continue;
                const int b = (axis + 1) % 3;
                const int c = (axis + 2) % 3;
                const int offs[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
                int q[4];
                for (int k = 0; k < 4; ++k) {
                    const int kk = sign > 0 ? k : (4 - k) % 4;  // reversed winding on negative faces
                    std::array<int, 3> g = cell;
                    g[static_cast<std::size_t>(axis)] = plane;
                    g[static_cast<std::size_t>(b)] += offs[kk][0];
                    g[static_cast<std::size_t>(c)] += offs[kk][1];
                    q[k] = id_of(g);
                }
                tris.push_back({q[0], q[1], q[2]});
                tris.push_back({q[0], q[2], q[3]});
            }
        }
    }
    IndexedMesh m;
    m.V.resize(static_cast<Eigen::Index>(corners.size()), 3);
    for (std::size_t i = 0; i < corners.size(); ++i)
        for (int k = 0; k < 3; ++k) m.V(static_cast<Eigen::Index>(i), k) = grid(k, corners[i][static_cast<std::size_t>(k)]);
    m.F.resize(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t)
        m.F.row(static_cast<Eigen::Index>(t)) << tris[t][0], tris[t][1], tris[t][2];
    return m;
}

// Columns of cells (i, j) from z index 0 to height, open at the top.
IndexedMesh open_top_columns(const std::vector<std::array<int, 2>>& columns, int height) {
    std::set<std::array<int, 3>> cells;
    for (const auto& [i, j] : columns)
        for (int k = 0; k < height; ++k) cells.insert({i, j, k});
    return voxel_surface(cells, [height](int axis, int plane) { return axis == 2 && plane == height; });
}

vtkSmartPointer<vtkPolyData> pd(const IndexedMesh& m) { return morcela::geom::to_polydata(m); }

// Each walked vertex must be a point of the mesh at exactly the loop's (u, v).
void expect_exact_vertices(const ExactLoop& loop, const Eigen::MatrixX3d& V, const ContourSet& cs) {
    ASSERT_EQ(loop.point_ids.size(), loop.coords_2d.size());
    ASSERT_EQ(loop.coords_3d.size(), loop.coords_2d.size());
    for (std::size_t i = 0; i < loop.point_ids.size(); ++i) {
        const long long id = loop.point_ids[i];
        if (id < 0) continue;
        ASSERT_LT(id, V.rows());
        EXPECT_EQ(loop.coords_2d[i][0], V(id, cs.u_idx)) << "vertex " << i;
        EXPECT_EQ(loop.coords_2d[i][1], V(id, cs.v_idx)) << "vertex " << i;
        EXPECT_EQ(loop.coords_3d[i][static_cast<std::size_t>(cs.fixed_idx)], cs.plane_value);
        EXPECT_EQ(loop.coords_3d[i][static_cast<std::size_t>(cs.u_idx)], loop.coords_2d[i][0]);
        EXPECT_EQ(loop.coords_3d[i][static_cast<std::size_t>(cs.v_idx)], loop.coords_2d[i][1]);
    }
}

int geos_type(const GEOSGeometry* g) { return GEOSGeomTypeId_r(morcela::geom::geos_context(), g); }
int geos_parts(const GEOSGeometry* g) { return GEOSGetNumGeometries_r(morcela::geom::geos_context(), g); }

constexpr double kPi = std::numbers::pi;

}  // namespace

// ------------------------------------------------------------------------------------------
// Exact walk

TEST(ExactContour, CylinderCutGivesOneClockwiseLoopOfThePiecesOwnPoints) {
    const int n = 48;
    const double top = 7.3;
    // Top points scattered within the plane tolerance: the walk must not move them.
    std::vector<double> top_z;
    for (int i = 0; i < n; ++i) top_z.push_back(top + 0.04 * std::sin(7.0 * i));
    IndexedMesh m = prism_sides({circle(3.3, -1.7, 5.0, n)}, 0.0, top, 3, top_z);
    add_bottom_fan(m, n, 0.0);
    const Xyz center{3.3, -1.7, top / 2}, size{20.0, 20.0, top};

    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, top, center, size);
    ASSERT_TRUE(cs.has_value());
    EXPECT_FALSE(cs->broken);
    EXPECT_EQ(cs->face, BoxFace::PositiveZ);
    EXPECT_EQ(cs->plane_value, top);
    ASSERT_EQ(cs->loops.size(), 1u);
    const ExactLoop& loop = cs->loops[0];
    EXPECT_FALSE(loop.is_hole);
    ASSERT_EQ(loop.point_ids.size(), static_cast<std::size_t>(n));
    EXPECT_LT(loop.signed_area, 0.0);  // clockwise
    EXPECT_NEAR(std::abs(loop.signed_area), 0.5 * n * 25.0 * std::sin(2 * kPi / n), 1e-9);
    std::set<long long> ids(loop.point_ids.begin(), loop.point_ids.end());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
    for (long long id : loop.point_ids) {
        EXPECT_GE(id, 3 * n);  // the top ring
        EXPECT_LT(id, 4 * n);
    }
    expect_exact_vertices(loop, m.V, *cs);

    // The closed bottom and the untouched side give nothing.
    EXPECT_FALSE(extract_exact_contour(pd(m), BoxFace::NegativeZ, 0.0, center, size).has_value());
    EXPECT_FALSE(extract_exact_contour(pd(m), BoxFace::PositiveX, 13.3, center, size).has_value());
}

TEST(ExactContour, TubeGivesOuterLoopAndCounterClockwiseHole) {
    const IndexedMesh m = prism_sides({circle(0, 0, 10.0, 40), circle(0, 0, 4.0, 24, false)}, -2.0, 5.0);
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, 5.0, Xyz{0, 0, 1.5}, Xyz{30, 30, 7});
    ASSERT_TRUE(cs && !cs->broken);
    ASSERT_EQ(cs->loops.size(), 2u);
    EXPECT_EQ(cs->loops[0].point_ids.size(), 40u);
    EXPECT_FALSE(cs->loops[0].is_hole);
    EXPECT_LT(cs->loops[0].signed_area, 0.0);
    EXPECT_EQ(cs->loops[1].point_ids.size(), 24u);
    EXPECT_TRUE(cs->loops[1].is_hole);
    EXPECT_GT(cs->loops[1].signed_area, 0.0);
    ASSERT_EQ(cs->holes().size(), 1u);
    for (const ExactLoop& loop : cs->loops) expect_exact_vertices(loop, m.V, *cs);

    const auto poly = contourset_to_polygon(cs);
    ASSERT_TRUE(poly);
    EXPECT_EQ(geos_type(poly.get()), GEOS_POLYGON);
    const auto rings = morcela::geom::polygon_rings(poly.get());
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].holes.size(), 1u);
    EXPECT_NEAR(morcela::geom::area(poly.get()),
                std::abs(cs->loops[0].signed_area) - std::abs(cs->loops[1].signed_area), 1e-9);
}

TEST(ExactContour, CellNormalsDecideTheOrientation) {
    // Normals carried by the piece win over the triangles' winding.
    const IndexedMesh m = prism_sides({circle(1, 2, 6.0, 30)}, 0.0, 4.0);
    auto piece = pd(m);
    auto normals = vtkSmartPointer<vtkDoubleArray>::New();
    normals->SetNumberOfComponents(3);
    normals->SetNumberOfTuples(m.F.rows());
    Eigen::MatrixX3d inward(m.F.rows(), 3);
    for (Eigen::Index t = 0; t < m.F.rows(); ++t) {
        const Eigen::Vector3d a = m.V.row(m.F(t, 0)), b = m.V.row(m.F(t, 1)), c = m.V.row(m.F(t, 2));
        const Eigen::Vector3d nrm = -(b - a).cross(c - a);
        inward.row(t) = nrm.transpose();
        normals->SetTuple3(t, nrm.x(), nrm.y(), nrm.z());
    }
    piece->GetCellData()->SetNormals(normals);
    const auto flipped = extract_exact_contour(piece, BoxFace::PositiveZ, 4.0);
    ASSERT_TRUE(flipped && !flipped->broken);
    EXPECT_GT(flipped->loops[0].signed_area, 0.0);

    const auto indexed = extract_exact_contour(m, BoxFace::PositiveZ, 4.0, std::nullopt, std::nullopt, 0.05, &inward);
    ASSERT_TRUE(indexed);
    EXPECT_EQ(*indexed, *flipped);
}

TEST(ExactContour, ArrayEntriesMatchThePolydataEntry) {
    // The walk also runs on plain arrays (the plane cut's band, moved to z = 0, without a box).
    const IndexedMesh m = prism_sides({circle(0.3, 0.2, 9.0, 36), circle(0.1, 0.4, 2.5, 20, false)}, -3.0, 0.0);
    const auto from_pd = extract_exact_contour(pd(m), BoxFace::PositiveZ, 0.0);
    ASSERT_TRUE(from_pd && !from_pd->broken);
    EXPECT_EQ(from_pd->loops.size(), 2u);

    const auto from_indexed = extract_exact_contour(m, BoxFace::PositiveZ, 0.0);
    ASSERT_TRUE(from_indexed);
    EXPECT_EQ(*from_indexed, *from_pd);

    std::vector<double> points;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i)
        for (int k = 0; k < 3; ++k) points.push_back(m.V(i, k));
    std::vector<std::int64_t> triangles;
    for (Eigen::Index t = 0; t < m.F.rows(); ++t)
        for (int k = 0; k < 3; ++k) triangles.push_back(m.F(t, k));
    const auto from_arrays = extract_exact_contour(TriangleArrays{points, triangles, {}}, BoxFace::PositiveZ, 0.0);
    ASSERT_TRUE(from_arrays);
    EXPECT_EQ(*from_arrays, *from_pd);
}

TEST(ExactContour, UShapeGivesTwoOuterLoopsAndAMultiPolygon) {
    std::set<std::array<int, 3>> cells = {{1, 0, 0}};
    for (int k = 0; k < 3; ++k) {
        cells.insert({0, 0, k});
        cells.insert({2, 0, k});
    }
    const IndexedMesh m = voxel_surface(cells, [](int axis, int plane) { return axis == 2 && plane == 3; });
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, grid(2, 3));
    ASSERT_TRUE(cs && !cs->broken);
    ASSERT_EQ(cs->loops.size(), 2u);
    for (const ExactLoop& loop : cs->loops) {
        EXPECT_FALSE(loop.is_hole);
        EXPECT_LT(loop.signed_area, 0.0);
        EXPECT_EQ(loop.point_ids.size(), 4u);
        expect_exact_vertices(loop, m.V, *cs);
    }
    const auto poly = contourset_to_polygon(*cs);
    ASSERT_TRUE(poly);
    EXPECT_EQ(geos_type(poly.get()), GEOS_MULTIPOLYGON);
    EXPECT_EQ(geos_parts(poly.get()), 2);
}

TEST(ExactContour, IslandInsideAHoleIsARegionOfItsOwn) {
    std::vector<std::array<int, 2>> columns;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            if (i == 0 || i == 4 || j == 0 || j == 4 || (i == 2 && j == 2)) columns.push_back({i, j});
    const IndexedMesh m = open_top_columns(columns, 2);
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, grid(2, 2));
    ASSERT_TRUE(cs && !cs->broken);
    ASSERT_EQ(cs->loops.size(), 3u);
    const double cell = kStep[0] * kStep[1];
    EXPECT_NEAR(cs->loops[0].signed_area, -25 * cell, 1e-9);
    EXPECT_NEAR(cs->loops[1].signed_area, 9 * cell, 1e-9);   // the hole, counter-clockwise
    EXPECT_NEAR(cs->loops[2].signed_area, -1 * cell, 1e-9);  // the island, clockwise
    EXPECT_FALSE(cs->loops[0].is_hole);
    EXPECT_TRUE(cs->loops[1].is_hole);
    EXPECT_FALSE(cs->loops[2].is_hole);  // material standing in the hole, like a rod in a tube

    // The island is a second polygon; the hole belongs to the frame only.
    const auto poly = contourset_to_polygon(*cs);
    ASSERT_TRUE(poly);
    EXPECT_EQ(geos_type(poly.get()), GEOS_MULTIPOLYGON);
    EXPECT_EQ(geos_parts(poly.get()), 2);
    EXPECT_NEAR(morcela::geom::area(poly.get()), 17 * cell, 1e-9);
}

TEST(ExactContour, HolesOfASecondRegionBelongToThatRegion) {
    // Two separate rings: 5 x 5 cells around 3 x 3, and 3 x 4 around 1 x 2.
    std::vector<std::array<int, 2>> columns;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            if (i == 0 || i == 4 || j == 0 || j == 4) columns.push_back({i, j});
    for (int i = 7; i < 10; ++i)
        for (int j = 0; j < 4; ++j)
            if (i != 8 || j == 0 || j == 3) columns.push_back({i, j});
    const IndexedMesh m = open_top_columns(columns, 1);
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, grid(2, 1));
    ASSERT_TRUE(cs && !cs->broken);
    ASSERT_EQ(cs->loops.size(), 4u);
    const double cell = kStep[0] * kStep[1];
    const double areas[4] = {-25 * cell, -12 * cell, 9 * cell, 2 * cell};
    const bool holes[4] = {false, false, true, true};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(cs->loops[static_cast<std::size_t>(i)].signed_area, areas[i], 1e-9);
        EXPECT_EQ(cs->loops[static_cast<std::size_t>(i)].is_hole, holes[i]);
    }

    const auto poly = contourset_to_polygon(*cs);
    ASSERT_TRUE(poly);
    EXPECT_EQ(geos_type(poly.get()), GEOS_MULTIPOLYGON);
    EXPECT_TRUE(morcela::geom::is_valid(poly.get()));
    const auto rings = morcela::geom::polygon_rings(poly.get());
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].holes.size(), 1u);
    EXPECT_EQ(rings[1].holes.size(), 1u);
    EXPECT_NEAR(morcela::geom::area(poly.get()), (25 - 9 + 12 - 2) * cell, 1e-9);
}

TEST(ExactContour, SectionWiderThanTheBoxIsClosedAlongTheRectangle) {
    // A plate cut by the top, +x and +y faces of the box: one open arc on the top face.
    std::set<std::array<int, 3>> cells;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 2; ++k) cells.insert({i, j, k});
    const IndexedMesh m = voxel_surface(cells, [](int axis, int plane) {
        return (axis == 2 && plane == 2) || (axis == 0 && plane == 4) || (axis == 1 && plane == 3);
    });
    const double u_min = grid(0, -1), v_min = grid(1, -1), v_max = grid(1, 3);
    const double top = grid(2, 2);
    const auto box = [&](double u_max) {
        return std::pair{Xyz{(u_min + u_max) / 2, (v_min + v_max) / 2, grid(2, 1)},
                         Xyz{u_max - u_min, v_max - v_min, 2 * kStep[2]}};
    };

    struct Row {
        double gap;  // box side beyond the arc end
        bool closes;
    };
    for (const Row row : {Row{0.0, true}, Row{0.015, true}, Row{0.03, false}, Row{0.06, false}}) {
        SCOPED_TRACE(row.gap);
        const double u_max = grid(0, 4) + row.gap;
        const auto [center, size] = box(u_max);
        const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, top, center, size);
        ASSERT_TRUE(cs.has_value());
        if (!row.closes) {
            EXPECT_TRUE(cs->broken);
            EXPECT_TRUE(cs->loops.empty());
            continue;
        }
        ASSERT_FALSE(cs->broken);
        ASSERT_EQ(cs->loops.size(), 1u);
        const ExactLoop& loop = cs->loops[0];
        ASSERT_EQ(loop.point_ids.size(), 9u);  // 8 boundary points and one corner
        EXPECT_LT(loop.signed_area, 0.0);
        int corners = 0;
        for (std::size_t i = 0; i < loop.point_ids.size(); ++i) {
            if (loop.point_ids[i] != -1) continue;
            ++corners;
            EXPECT_NEAR(loop.coords_2d[i][0], u_max, 1e-12);
            EXPECT_NEAR(loop.coords_2d[i][1], v_max, 1e-12);
        }
        EXPECT_EQ(corners, 1);
        expect_exact_vertices(loop, m.V, *cs);
        // The arc end near the side keeps its own coordinates.
        bool has_end = false;
        for (const Uv& p : loop.coords_2d) has_end |= p == Uv{grid(0, 4), grid(1, 0)};
        EXPECT_TRUE(has_end);
    }

    // The same arc with no box to close against (the plane cut) is broken.
    const auto unboxed = extract_exact_contour(pd(m), BoxFace::PositiveZ, top);
    ASSERT_TRUE(unboxed.has_value());
    EXPECT_TRUE(unboxed->broken);
}

TEST(ExactContour, LoopsTouchingAtAVertexStaySeparate) {
    // Two columns meeting at one corner: two square loops sharing that point, not a figure 8.
    for (const auto& columns : {std::vector<std::array<int, 2>>{{0, 0}, {1, 1}}, std::vector<std::array<int, 2>>{{1, 0}, {0, 1}}}) {
        const IndexedMesh m = open_top_columns(columns, 1);
        const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, grid(2, 1));
        ASSERT_TRUE(cs.has_value());
        EXPECT_FALSE(cs->broken);
        ASSERT_EQ(cs->loops.size(), 2u);
        const double cell = kStep[0] * kStep[1];
        for (const ExactLoop& loop : cs->loops) {
            EXPECT_EQ(loop.point_ids.size(), 4u);
            EXPECT_NEAR(loop.signed_area, -cell, 1e-9);  // clockwise: material to the right
            EXPECT_FALSE(loop.is_hole);
            for (auto id : loop.point_ids) EXPECT_LT(id, m.V.rows());  // real piece points only
            expect_exact_vertices(loop, m.V, *cs);
        }
    }
}

TEST(ExactContour, UnusableInputIsAbsentOrBrokenNeverACrash) {
    const IndexedMesh good = prism_sides({circle(0, 0, 3.0, 12)}, 0.0, 2.0);
    EXPECT_FALSE(extract_exact_contour(static_cast<vtkPolyData*>(nullptr), BoxFace::PositiveZ, 2.0).has_value());
    EXPECT_FALSE(extract_exact_contour(vtkSmartPointer<vtkPolyData>::New(), BoxFace::PositiveZ, 2.0).has_value());
    EXPECT_FALSE(extract_exact_contour(pd(good), BoxFace::PositiveZ, 2.5).has_value());  // off the plane

    {  // a quad among the triangles
        auto piece = pd(good);
        const vtkIdType quad[4] = {0, 1, 13, 12};
        piece->GetPolys()->InsertNextCell(4, quad);
        EXPECT_FALSE(extract_exact_contour(piece, BoxFace::PositiveZ, 2.0).has_value());
    }
    {  // a line cell beside the triangles
        auto piece = pd(good);
        auto lines = vtkSmartPointer<vtkCellArray>::New();
        const vtkIdType line[2] = {0, 1};
        lines->InsertNextCell(2, line);
        piece->SetLines(lines);
        EXPECT_FALSE(extract_exact_contour(piece, BoxFace::PositiveZ, 2.0).has_value());
    }
    {  // a triangle naming a missing point
        IndexedMesh bad = good;
        bad.F(3, 1) = 999;
        std::vector<double> points;
        for (Eigen::Index i = 0; i < bad.V.rows(); ++i)
            for (int k = 0; k < 3; ++k) points.push_back(bad.V(i, k));
        std::vector<std::int64_t> tris;
        for (Eigen::Index t = 0; t < bad.F.rows(); ++t)
            for (int k = 0; k < 3; ++k) tris.push_back(bad.F(t, k));
        EXPECT_FALSE(extract_exact_contour(bad, BoxFace::PositiveZ, 2.0).has_value());
        EXPECT_FALSE(extract_exact_contour(TriangleArrays{points, tris, {}}, BoxFace::PositiveZ, 2.0).has_value());
        tris.pop_back();
        EXPECT_FALSE(extract_exact_contour(TriangleArrays{points, tris, {}}, BoxFace::PositiveZ, 2.0).has_value());
    }
    {  // a NaN on a boundary point of the face
        IndexedMesh nan = good;
        nan.V(30, 0) = std::numeric_limits<double>::quiet_NaN();
        const auto cs = extract_exact_contour(pd(nan), BoxFace::PositiveZ, 2.0);
        ASSERT_TRUE(cs.has_value());
        EXPECT_TRUE(cs->broken);
    }
    {  // a NaN elsewhere does not matter
        IndexedMesh nan = good;
        nan.V(0, 2) = std::numeric_limits<double>::quiet_NaN();
        const auto cs = extract_exact_contour(pd(nan), BoxFace::PositiveZ, 2.0);
        ASSERT_TRUE(cs.has_value());
        EXPECT_FALSE(cs->broken);
    }
}

TEST(ExactContour, BoundaryPointsOfOtherFacesNeverLendTheirIds) {
    // Top and bottom rings share (x, y) bit for bit; the top face's ids must be top points.
    std::set<std::array<int, 3>> cells;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) cells.insert({i, j, 0});
    // Open at the bottom, the top and +x: the bottom points come first in the point list.
    const IndexedMesh m = voxel_surface(cells, [](int axis, int plane) {
        return (axis == 2 && (plane == 0 || plane == 1)) || (axis == 0 && plane == 3);
    });
    // The box matches the plate's +x side only, so the arc ends are no rectangle corners.
    const double u_min = grid(0, -1), u_max = grid(0, 3), v_min = grid(1, -1), v_max = grid(1, 3);
    const Xyz center{(u_min + u_max) / 2, (v_min + v_max) / 2, (grid(2, 0) + grid(2, 1)) / 2};
    const Xyz size{u_max - u_min, v_max - v_min, kStep[2]};
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, grid(2, 1), center, size);
    ASSERT_TRUE(cs && !cs->broken);
    ASSERT_EQ(cs->loops.size(), 1u);
    for (long long id : cs->loops[0].point_ids) {
        ASSERT_GE(id, 0);
        EXPECT_EQ(m.V(id, 2), grid(2, 1));
    }
}

// ------------------------------------------------------------------------------------------
// Helpers of the walk

TEST(ExactContour, WalkGivesOpenChainsFirstThenClosedOnes) {
    cd::IdAdjacency adj;
    adj.add_edge(20, 21);
    adj.add_edge(10, 11);
    adj.add_edge(21, 22);
    adj.add_edge(11, 12);
    adj.add_edge(22, 20);
    const auto chains = cd::walk_id_chains(adj);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0], (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_EQ(chains[1], (std::vector<std::int64_t>{20, 21, 22, 20}));

    adj.add_edge(20, 30);  // a third neighbour
    EXPECT_EQ(adj.max_degree(), 3u);
    EXPECT_TRUE(cd::walk_id_chains(adj).empty());
}

TEST(ExactContour, OrientationVotePutsTheMaterialOnTheRight) {
    // Unit square walked counter-clockwise, normals pointing out of it.
    const std::unordered_map<std::int64_t, Uv> uv = {{1, {0, 0}}, {2, {1, 0}}, {3, {1, 1}}, {4, {0, 1}}};
    const std::vector<std::int64_t> ccw = {1, 2, 3, 4, 1};
    const std::vector<std::int64_t> cw = {1, 4, 3, 2, 1};
    cd::EdgeNormals outward = {{cd::edge_key(1, 2), {0, -1, 0}},
                                   {cd::edge_key(2, 3), {1, 0, 0}},
                                   {cd::edge_key(3, 4), {0, 1, 0}},
                                   {cd::edge_key(4, 1), {-1, 0, 0}}};
    EXPECT_EQ(cd::orient_ids_material_right(ccw, uv, outward, 0, 1), cw);
    EXPECT_EQ(cd::orient_ids_material_right(cw, uv, outward, 0, 1), cw);
    // Normals pointing into the square (a hole's wall) keep counter-clockwise.
    cd::EdgeNormals inward = outward;
    for (auto& [key, n] : inward) n = {-n[0], -n[1], -n[2]};
    EXPECT_EQ(cd::orient_ids_material_right(cw, uv, inward, 0, 1), ccw);
    // Normals along the fixed axis, or too short in the plane, do not vote.
    cd::EdgeNormals flat = outward;
    for (auto& [key, n] : flat) n = {n[0] * 0.005, n[1] * 0.005, 1.0};
    EXPECT_EQ(cd::orient_ids_material_right(ccw, uv, flat, 0, 1), ccw);
    EXPECT_EQ(cd::orient_ids_material_right(ccw, uv, {}, 0, 1), ccw);
}

TEST(ExactContour, PointOnSegmentParameter) {
    const Uv a{0, 0}, b{10, 0};
    struct Row {
        Uv p;
        std::optional<double> t;
    };
    const Row rows[] = {
        {{5, 0}, 0.5},          {{2.5, 0.015}, 0.25},    {{5, 0.03}, std::nullopt}, {{10.1, 0}, 1.0},
        {{-0.1, 0}, 0.0},       {{10.3, 0}, std::nullopt}, {{-0.3, 0}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.p[0] << ", " << row.p[1]);
        const auto t = cd::pt_on_segment_param(row.p, a, b);
        ASSERT_EQ(t.has_value(), row.t.has_value());
        if (t) {
            EXPECT_DOUBLE_EQ(*t, *row.t);
        }
    }
    // Along a vertical side t is measured on v.
    EXPECT_DOUBLE_EQ(*cd::pt_on_segment_param({4.01, 1}, {4, 5}, {4, -3}), 0.5);
    // A degenerate side holds the points next to it, at 0.5.
    EXPECT_DOUBLE_EQ(*cd::pt_on_segment_param({1.01, 1}, {1, 1}, {1, 1}), 0.5);
    EXPECT_FALSE(cd::pt_on_segment_param({1.1, 1}, {1, 1}, {1, 1}).has_value());
}

TEST(ExactContour, RectangleSidesSplitAtTheArcEndsKeepTheirCoordinates) {
    const std::array<Uv, 4> corners = {Uv{0, 4}, Uv{6, 4}, Uv{6, 0}, Uv{0, 0}};
    const Uv near_side{6.01, 1.0};  // within 0.02 of the right side, kept as it is
    const auto pieces = cd::split_rect_edges_exact(corners, {{4, 4}, {2, 4}, near_side, {6, 4}, {3, 2}});
    const std::vector<cd::RectPiece> expected = {
        {{0, 4}, {2, 4}}, {{2, 4}, {4, 4}}, {{4, 4}, {6, 4}},   // top, split in order along it
        {{6, 4}, near_side}, {near_side, {6, 0}},               // right
        {{6, 0}, {0, 0}},                                       // bottom
        {{0, 0}, {0, 4}},                                       // left
    };
    EXPECT_EQ(pieces, expected);
}

TEST(ExactContour, SheetsMeetingTheBorderAtOnePointCloseApart) {
    // Two sections lying on one another along v = 4 with points of their own, meeting the +x
    // side at one shared point P = (10, 4): the walk passes through P, which lies on the side
    // that closes it. Two loops, each a valid polygon through P, not one that runs into itself.
    const IndexedMesh walls = morcela::test::polyline_walls(
        {{10, 1}, {2, 1}, {2, 3.9}, {6, 4}, {10, 4}, {8, 4}, {4, 4}, {1, 4}, {1, 7}, {10, 7}}, 0, 10);
    const auto cs = extract_exact_contour(pd(walls), BoxFace::NegativeZ, 0.0, Xyz{5, 5, 5}, Xyz{10, 10, 10});
    ASSERT_TRUE(cs.has_value());
    ASSERT_FALSE(cs->broken);
    ASSERT_EQ(cs->loops.size(), 2u);
    const Uv p{10, 4};
    for (const ExactLoop& loop : cs->loops) {
        EXPECT_FALSE(loop.is_hole);
        EXPECT_EQ(std::count(loop.coords_2d.begin(), loop.coords_2d.end(), p), 1);
        const std::set<Uv> distinct(loop.coords_2d.begin(), loop.coords_2d.end());
        EXPECT_EQ(distinct.size(), loop.coords_2d.size());
        const auto polygon = morcela::geom::make_polygon(to_ring(loop.coords_2d));
        EXPECT_TRUE(morcela::geom::is_valid(polygon.get()));
        EXPECT_NEAR(std::abs(loop.signed_area), distinct.count({1, 7}) ? 27.0 : 23.8, 1e-9);
    }

    // A point the face beside needs (where its own section ends on the box edge) becomes a
    // corner of the side that closes a loop; one beyond the sections changes nothing.
    const auto with_corners =
        extract_exact_contour(pd(walls), BoxFace::NegativeZ, 0.0, Xyz{5, 5, 5}, Xyz{10, 10, 10}, DEFAULT_PLANE_TOL,
                              {Uv{10, 5.5}, Uv{10, 8.5}});
    ASSERT_TRUE(with_corners.has_value());
    ASSERT_EQ(with_corners->loops.size(), 2u);
    std::map<double, int> corners;
    for (const ExactLoop& loop : with_corners->loops)
        for (std::size_t k = 0; k < loop.coords_2d.size(); ++k)
            if (loop.point_ids[k] == -1) ++corners[loop.coords_2d[k][1]];
    EXPECT_EQ(corners, (std::map<double, int>{{5.5, 1}}));
}

TEST(ExactContour, TracingJoinsArcsAndPiecesByExactIdentity) {
    const std::array<Uv, 4> corners = {Uv{0, 4}, Uv{6, 4}, Uv{6, 0}, Uv{0, 0}};
    // One arc from the right side to the top side (material right), one closed polyline.
    const std::vector<Uv> arc = {{6, 1}, {3, 1}, {3, 4}};
    const std::vector<Uv> closed = {{1, 1}, {1, 2}, {2, 2}, {1, 1}};
    const auto pieces = cd::split_rect_edges_exact(corners, {arc.front(), arc.back()});
    const auto loops = cd::trace_loops_exact({arc, closed}, pieces);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0], (std::vector<Uv>{{6, 1}, {3, 1}, {3, 4}, {6, 4}}));
    EXPECT_EQ(loops[1], (std::vector<Uv>{{1, 1}, {1, 2}, {2, 2}}));

    // An arc end off by a rounding error never meets its piece: that loop fails alone.
    const std::vector<Uv> off = {{6, 1}, {3, 1}, {3, std::nextafter(4.0, 5.0)}};
    const auto failed = cd::trace_loops_exact({off, closed}, pieces);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], loops[1]);
}

// ------------------------------------------------------------------------------------------
// Polygons and added holes

TEST(ExactContour, PolygonOfAnAbsentOrHoleOnlySetIsNull) {
    EXPECT_FALSE(contourset_to_polygon(std::optional<ContourSet>()));
    ContourSet cs;
    EXPECT_FALSE(contourset_to_polygon(cs));
    cs = contourset_add_holes(cs, {{{0, 0}, {1, 0}, {1, 1}}});
    ASSERT_EQ(cs.loops.size(), 1u);
    EXPECT_FALSE(contourset_to_polygon(cs));
}

TEST(ExactContour, AddHolesAppendsExactRings) {
    const IndexedMesh m = prism_sides({circle(0, 0, 10.0, 40), circle(0, 0, 2.0, 16, false)}, 0.0, 3.0);
    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, 3.0);
    ASSERT_TRUE(cs && cs->loops.size() == 2u);

    EXPECT_EQ(contourset_add_holes(*cs, {}), *cs);

    const double third = 1.0 / 3.0;
    const std::vector<Uv> closed_ring = {{5, 5}, {6, 5}, {6, 5 + third}, {5, 5}};
    const std::vector<Uv> ccw_ring = {{-6, -6}, {-5, -6}, {-5, -5}, {-6, -5}};
    const std::vector<Uv> too_short = {{1, 1}, {2, 2}, {1, 1}};
    const ContourSet out = contourset_add_holes(*cs, {closed_ring, too_short, ccw_ring});
    EXPECT_EQ(out.face, cs->face);
    EXPECT_EQ(out.plane_value, cs->plane_value);
    EXPECT_EQ(out.broken, cs->broken);
    ASSERT_EQ(out.loops.size(), 4u);
    EXPECT_EQ(out.loops[0], cs->loops[0]);
    EXPECT_EQ(out.loops[1], cs->loops[1]);

    const ExactLoop& tri = out.loops[2];
    EXPECT_EQ(tri.coords_2d, (std::vector<Uv>{{5, 5}, {6, 5}, {6, 5 + third}}));
    EXPECT_EQ(tri.point_ids, (std::vector<long long>{-1, -1, -1}));
    EXPECT_TRUE(tri.is_hole);
    EXPECT_NEAR(tri.signed_area, third / 2, 1e-12);
    ASSERT_EQ(tri.coords_3d.size(), 3u);
    EXPECT_EQ(tri.coords_3d[2], (Xyz{6, 5 + third, 3.0}));
    // Added rings are appended as given, not re-sorted or re-oriented.
    EXPECT_EQ(out.loops[3].coords_2d, ccw_ring);
    EXPECT_DOUBLE_EQ(out.loops[3].signed_area, 1.0);

    ContourSet broken = *cs;
    broken.broken = true;
    broken.loops.clear();
    EXPECT_TRUE(contourset_add_holes(broken, {ccw_ring}).broken);
}

TEST(ExactContour, SignedAreaOfTheUnitSquare) {
    EXPECT_DOUBLE_EQ(signed_area_2d({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), 1.0);
    EXPECT_DOUBLE_EQ(signed_area_2d({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), -1.0);
    EXPECT_DOUBLE_EQ(signed_area_2d({}), 0.0);
}

// ------------------------------------------------------------------------------------------
// Cleaned contour

TEST(ExactContour, FaceContourOfATubeHasItsHole) {
    const IndexedMesh m = prism_sides({circle(0, 0, 10.0, 40), circle(0, 0, 4.0, 24, false)}, -2.0, 5.0);
    const auto fc = extract_face_contours(pd(m), BoxFace::PositiveZ, {1, 1, 5.0}, {0, 0, 2});
    ASSERT_TRUE(fc.has_value());
    EXPECT_EQ(fc->face, BoxFace::PositiveZ);
    EXPECT_EQ(fc->plane_value, 5.0);
    EXPECT_EQ(fc->fixed_idx, 2);
    EXPECT_NEAR(fc->area, 0.5 * 40 * 100 * std::sin(2 * kPi / 40) - 0.5 * 24 * 16 * std::sin(2 * kPi / 24), 1e-6);
    EXPECT_EQ(fc->exterior_2d.size(), 41u);
    EXPECT_EQ(fc->exterior_2d.front(), fc->exterior_2d.back());
    ASSERT_EQ(fc->interiors_2d.size(), 1u);
    EXPECT_EQ(fc->interiors_2d[0].size(), 25u);
    ASSERT_EQ(fc->exterior_3d.size(), fc->exterior_2d.size());
    for (const Xyz& p : fc->exterior_3d) EXPECT_EQ(p[2], 5.0);
}

TEST(ExactContour, FaceContourSnapsASeamTheExactWalkCannotClose) {
    // A ring whose seam is two points 0.005 apart: exact walk broken, snapped contour closed.
    const int n = 32;
    IndexedMesh m = prism_sides({circle(0, 0, 5.0, n)}, 0.0, 4.0, 1);
    const Eigen::Index dup = m.V.rows();
    m.V.conservativeResize(dup + 1, 3);
    m.V.row(dup) = m.V.row(n) + Eigen::RowVector3d(0.0, 0.005, 0.0);
    for (Eigen::Index t : {2 * n - 2, 2 * n - 1})  // the last band's quad takes the copy
        for (int k = 0; k < 3; ++k)
            if (m.F(t, k) == n) m.F(t, k) = static_cast<int>(dup);

    const auto cs = extract_exact_contour(pd(m), BoxFace::PositiveZ, 4.0, Xyz{0, 0, 2}, Xyz{20, 20, 4});
    ASSERT_TRUE(cs.has_value());
    EXPECT_TRUE(cs->broken);

    const auto fc = extract_face_contours(pd(m), BoxFace::PositiveZ, {0, 0, 4.0}, {0, 0, 1});
    ASSERT_TRUE(fc.has_value());
    EXPECT_NEAR(fc->area, 0.5 * n * 25 * std::sin(2 * kPi / n), 0.01);
    EXPECT_TRUE(fc->interiors_2d.empty());
}

TEST(ExactContour, FaceContourKeepsTheLargerOfTwoLoopsAndDropsSmallOnes) {
    const std::vector<Uv> big = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};          // 4 mm²
    const std::vector<Uv> small = {{5, 5}, {5.8, 5}, {5.8, 5.8}, {5, 5.8}};  // 0.64 mm²
    const std::vector<Uv> medium = {{9, 0}, {10.5, 0}, {10.5, 1}, {9, 1}};  // 1.5 mm²
    {
        const auto fc = extract_face_contours(pd(prism_sides({small, big, medium}, 0, 1)), BoxFace::PositiveZ, {0, 0, 1}, {0, 0, 1});
        ASSERT_TRUE(fc.has_value());
        EXPECT_NEAR(fc->area, 4.0, 1e-12);
    }
    EXPECT_FALSE(extract_face_contours(pd(prism_sides({small}, 0, 1)), BoxFace::PositiveZ, {0, 0, 1}, {0, 0, 1}).has_value());
    // A touched but closed face, and a face with no boundary, give nothing.
    IndexedMesh capped = prism_sides({circle(0, 0, 3, 16)}, 0, 1);
    add_bottom_fan(capped, 16, 0);
    EXPECT_FALSE(extract_face_contours(pd(capped), BoxFace::NegativeZ, {0, 0, 0}, {0, 0, -1}).has_value());
    EXPECT_FALSE(extract_face_contours(pd(capped), BoxFace::PositiveX, {3.5, 0, 0}, {1, 0, 0}).has_value());
}

TEST(ExactContour, FaceContourSetHoldsTheOpenFacesInFaceOrder) {
    // An open tube through the box: its top and bottom faces hold contours.
    const IndexedMesh m = prism_sides({circle(0, 0, 10.0, 40), circle(0, 0, 4.0, 24, false)}, -2.0, 5.0);
    LogCapture log(morcela::core::LogLevel::Debug);
    const auto set = build_face_contour_set(pd(m), {0, 0, 1.5}, {30, 30, 7});
    const auto lines = log.captured();  // the lines of this call only

    std::vector<BoxFace> faces;
    for (BoxFace face : BOX_FACES)
        if (set[face]) faces.push_back(face);
    EXPECT_EQ(faces, (std::vector<BoxFace>{BoxFace::PositiveZ, BoxFace::NegativeZ}));
    EXPECT_EQ(set[BoxFace::NegativeZ]->plane_value, -2.0);
    EXPECT_EQ(set[BoxFace::PositiveZ]->interiors_2d.size(), 1u);

    std::vector<std::string> face_lines;
    for (const std::string& line : lines)
        if (line.find(":Face ") != std::string::npos) face_lines.push_back(line);
    ASSERT_EQ(face_lines.size(), 2u);
    char expected[200];
    const morcela::core::ClassicNumbers classic;  // the log writes numbers with a dot in every locale
    std::snprintf(expected, sizeof expected,
                  "DEBUG:morcela.surfacic.face_contour:Face positiveZ: contour area=%.1f mm², %d exterior pts, 1 holes\n",
                  set[BoxFace::PositiveZ]->area, static_cast<int>(set[BoxFace::PositiveZ]->exterior_2d.size()));
    EXPECT_EQ(face_lines[0], expected);
}

// ------------------------------------------------------------------------------------------
// A real mesh

// The part of the model below value on one axis, as a box clip leaves it.
vtkSmartPointer<vtkPolyData> clip_below(vtkPolyData* input, int axis, double value) {
    double origin[3] = {0, 0, 0}, normal[3] = {0, 0, 0};
    origin[axis] = value;
    normal[axis] = -1;
    auto plane = vtkSmartPointer<vtkPlane>::New();
    plane->SetOrigin(origin);
    plane->SetNormal(normal);
    auto clip = vtkSmartPointer<vtkClipPolyData>::New();
    clip->SetInputData(input);
    clip->SetClipFunction(plane);
    clip->Update();
    return clip->GetOutput();
}

// Every walked vertex is a point of the piece on the face plane, at its own coordinates.
void expect_piece_points(const ContourSet& cs, vtkPolyData* piece) {
    vtkPoints* points = piece->GetPoints();
    for (const ExactLoop& loop : cs.loops) {
        for (std::size_t i = 0; i < loop.point_ids.size(); ++i) {
            ASSERT_GE(loop.point_ids[i], 0);
            ASSERT_LT(loop.point_ids[i], points->GetNumberOfPoints());
            double p[3];
            points->GetPoint(loop.point_ids[i], p);
            ASSERT_EQ(loop.coords_2d[i][0], p[cs.u_idx]);
            ASSERT_EQ(loop.coords_2d[i][1], p[cs.v_idx]);
            ASSERT_LT(std::abs(p[cs.fixed_idx] - cs.plane_value), 0.05);
        }
    }
}

vtkSmartPointer<vtkPolyData> read_stl(const std::filesystem::path& path) { return morcela::io::read_piece_polydata(path); }

TEST(ExactContour, CheeseCutThroughTheMiddleGivesExactHoles) {
    const auto path = morcela::test::shared_mesh("cheese_18k.stl");
    if (!path) GTEST_SKIP() << "cheese_18k.stl is not available";
    const auto model = read_stl(*path);
    ASSERT_GT(model->GetNumberOfPolys(), 10000);
    double b[6];
    model->GetBounds(b);

    // Keep what lies below a plane through the middle, as the box below it would.
    const double cut = (b[4] + b[5]) / 2 + 0.0123;
    const auto piece = clip_below(model, 2, cut);
    ASSERT_GT(piece->GetNumberOfPolys(), 1000);

    const Xyz center{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] - 1 + cut) / 2};
    const Xyz size{b[1] - b[0] + 2, b[3] - b[2] + 2, cut - (b[4] - 1)};
    const auto cs = extract_exact_contour(piece, BoxFace::PositiveZ, cut, center, size);
    ASSERT_TRUE(cs.has_value());
    ASSERT_FALSE(cs->broken);
    ASSERT_GE(cs->loops.size(), 10u);
    EXPECT_FALSE(cs->loops[0].is_hole);
    EXPECT_LT(cs->loops[0].signed_area, 0.0);
    std::size_t holes = 0;
    for (const ExactLoop& loop : cs->holes()) {
        holes += loop.is_hole;
        if (loop.is_hole) {
            EXPECT_GT(loop.signed_area, 0.0);
        }
    }
    EXPECT_GT(2 * holes, cs->loops.size() - 1);
    expect_piece_points(*cs, piece);

    // Valid polygons, each region with its own tunnels; the older snapped contour of the same
    // face agrees with the largest of them.
    const auto poly = contourset_to_polygon(*cs);
    ASSERT_TRUE(poly);
    EXPECT_TRUE(morcela::geom::is_valid(poly.get())) << morcela::geom::invalid_reason(poly.get());
    double outer_area = 0.0, hole_area = 0.0;
    for (const ExactLoop& loop : cs->loops) (loop.is_hole ? hole_area : outer_area) += std::abs(loop.signed_area);
    EXPECT_NEAR(morcela::geom::area(poly.get()), outer_area - hole_area, 1e-6 * outer_area);
    double largest = 0.0;
    for (const auto& part : morcela::geom::polygon_rings(poly.get())) {
        const auto single = morcela::geom::make_polygon(part.exterior, part.holes);
        largest = std::max(largest, morcela::geom::area(single.get()));
    }
    const auto fc = extract_face_contours(piece, BoxFace::PositiveZ, {center[0], center[1], cut}, {0, 0, 1});
    ASSERT_TRUE(fc.has_value());
    EXPECT_FALSE(fc->interiors_2d.empty());
    EXPECT_NEAR(fc->area, largest, 0.01 * largest);
}

TEST(ExactContour, CheeseCornerPieceClosesItsArcsAlongTheBox) {
    const auto path = morcela::test::shared_mesh("cheese_18k.stl");
    if (!path) GTEST_SKIP() << "cheese_18k.stl is not available";
    const auto model = read_stl(*path);
    double b[6];
    model->GetBounds(b);
    const double z_cut = (b[4] + b[5]) / 2 + 0.0123;
    const double x_cut = (b[0] + b[1]) / 2 + 10.0123;
    const auto half = clip_below(model, 2, z_cut);
    const auto piece = clip_below(half, 0, x_cut);

    // The box ends at both cuts; its other sides stand clear of the model.
    const Xyz center{(b[0] - 1 + x_cut) / 2, (b[2] + b[3]) / 2, (b[4] - 1 + z_cut) / 2};
    const Xyz size{x_cut - (b[0] - 1), b[3] - b[2] + 2, z_cut - (b[4] - 1)};
    const auto top = extract_exact_contour(piece, BoxFace::PositiveZ, z_cut, center, size);
    const auto side = extract_exact_contour(piece, BoxFace::PositiveX, x_cut, center, size);
    for (const auto* cs : {&top, &side}) {
        ASSERT_TRUE(cs->has_value());
        ASSERT_FALSE((*cs)->broken) << (*cs)->face;
        EXPECT_GE((*cs)->loops.size(), 3u);
        expect_piece_points(**cs, piece);
    }

    // The top face closed along the box is the half's section cut at x_cut.
    const auto whole = extract_exact_contour(half, BoxFace::PositiveZ, z_cut,
                                             Xyz{center[0], center[1], center[2]},
                                             Xyz{b[1] - b[0] + 2, size[1], size[2]});
    ASSERT_TRUE(whole && !whole->broken);
    const auto whole_poly = contourset_to_polygon(*whole);
    const auto top_poly = contourset_to_polygon(*top);
    ASSERT_TRUE(whole_poly && top_poly);
    EXPECT_TRUE(morcela::geom::is_valid(top_poly.get())) << morcela::geom::invalid_reason(top_poly.get());
    morcela::geom::Ring rect(4, 2);
    rect << b[0] - 1, b[2] - 1, x_cut, b[2] - 1, x_cut, b[3] + 1, b[0] - 1, b[3] + 1;
    const auto box = morcela::geom::make_polygon(rect);
    const morcela::geom::GeosGeom expected =
        morcela::geom::geos_checked(GEOSIntersection_r(morcela::geom::geos_context(), whole_poly.get(), box.get()), "cut");
    EXPECT_NEAR(morcela::geom::area(top_poly.get()), morcela::geom::area(expected.get()), 0.05);
}
