#include "selection_fixtures.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/selection_loops.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace morcela;
using namespace morcela::smart_select;
using morcela::test::face_rows;

namespace {

PointArray points(std::initializer_list<std::array<double, 3>> rows) {
    PointArray P(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) P.row(i++) << r[0], r[1], r[2];
    return P;
}

// A 4 x 4 grid of unit cells without its two middle cells: a patch with a hole of area 2.
geom::IndexedMesh patch_with_hole() {
    geom::IndexedMesh m = test::flat_grid(4, 4, 2.0);
    geom::IndexedMesh out = m;
    std::vector<Eigen::Index> keep;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        const Eigen::Vector3d c = (m.V.row(m.F(f, 0)) + m.V.row(m.F(f, 1)) + m.V.row(m.F(f, 2))) / 3;
        if (c.x() > 2 && c.x() < 6 && c.y() > 2 && c.y() < 4) continue;
        keep.push_back(f);
    }
    out.F.resize(Eigen::Index(keep.size()), 3);
    for (std::size_t i = 0; i < keep.size(); ++i) out.F.row(Eigen::Index(i)) = m.F.row(keep[i]);
    return out;
}

}  // namespace

// Loops, their areas, orientation and open chains on the tiny meshes.
TEST(SmartSelectLoops, TinyMeshTable) {
    // One triangle: one closed loop of its winding, from the start of its smallest edge.
    const PointArray tri = points({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}});
    auto loops = detect_boundary_loops(tri, face_rows({{0, 1, 2}}));
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].vertices, (std::vector<VertexId>{0, 1, 2}));
    EXPECT_DOUBLE_EQ(loops[0].area, 2.0);
    // Under 0.5 mm^2 it is dropped unless kept on purpose.
    const PointArray small = tri * 0.1;
    EXPECT_TRUE(detect_boundary_loops(small, face_rows({{0, 1, 2}})).empty());
    EXPECT_EQ(detect_boundary_loops(small, face_rows({{0, 1, 2}}), true).size(), 1u);

    // A patch with a hole: the outer loop first, running the other way round the normal.
    const geom::IndexedMesh patch = patch_with_hole();
    loops = detect_boundary_loops(patch.V, patch.F);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_DOUBLE_EQ(loops[0].area, 64.0);
    EXPECT_DOUBLE_EQ(loops[1].area, 8.0);
    const auto turn = [](const BoundaryLoop& l) {
        double z = 0;
        for (Eigen::Index i = 0; i < l.points.rows(); ++i) {
            const Eigen::Vector3d a = l.points.row(i), b = l.points.row((i + 1) % l.points.rows());
            z += a.cross(b).z();
        }
        return z;
    };
    EXPECT_GT(turn(loops[0]), 0);
    EXPECT_LT(turn(loops[1]), 0);

    // A bow tie: two closed loops through the shared vertex.
    const PointArray bow = points({{0, 0, 0}, {2, 1, 0}, {2, -1, 0}, {-2, -1, 0}, {-2, 1, 0}});
    loops = detect_boundary_loops(bow, face_rows({{0, 2, 1}, {0, 4, 3}}));
    ASSERT_EQ(loops.size(), 2u);
    for (const auto& l : loops) {
        EXPECT_TRUE(l.closed);
        EXPECT_NE(std::find(l.vertices.begin(), l.vertices.end(), 0), l.vertices.end());
    }

    // Two triangles running through their shared edge the same way: two open chains, kept.
    const PointArray pair = points({{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}, {0, -0.1, 0}});
    std::vector<int> open;
    loops = detect_boundary_loops(pair, face_rows({{0, 1, 2}, {0, 1, 3}}), false, &open);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(open, (std::vector<int>{0, 1}));
    EXPECT_EQ(loops[0].vertices, (std::vector<VertexId>{1, 2, 0}));
    EXPECT_EQ(loops[1].vertices, (std::vector<VertexId>{1, 3, 0}));
}

TEST(SmartSelectLoops, LongBorderComesBackWhole) {
    // A fan of 5000 triangles around a centre: one closed loop of 5000 points.
    const int n = 5000;
    PointArray P(n + 1, 3);
    P.row(0) << 0, 0, 0;
    for (int i = 0; i < n; ++i) P.row(i + 1) << 100 * std::cos(2 * M_PI * i / n), 100 * std::sin(2 * M_PI * i / n), 0;
    FaceArray F(n, 3);
    for (int i = 0; i < n; ++i) F.row(i) << 0, 1 + i, 1 + (i + 1) % n;
    const auto loops = detect_boundary_loops(P, F);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].vertices.size(), std::size_t(n));
    EXPECT_TRUE(loops[0].closed);
}

TEST(SmartSelectLoops, PolyDataFallbackForQuads) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    for (auto [x, y] : {std::pair{0, 0}, {4, 0}, {4, 4}, {0, 4}}) pts->InsertNextPoint(x, y, 0);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType quad[4] = {0, 1, 2, 3};
    polys->InsertNextCell(4, quad);
    pd->SetPoints(pts);
    pd->SetPolys(polys);
    std::vector<int> open;
    const auto loops = _detect_boundary_loops(pd, false, &open);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_DOUBLE_EQ(loops[0].area, 16.0);
    EXPECT_TRUE(open.empty());
    EXPECT_FALSE(_mesh_triangles(pd).has_value());
}

TEST(SmartSelectLoops, ComponentsOfASelection) {
    // Two fans joined only at a vertex are two components; an id past the rows is one of its own.
    const FaceArray F = face_rows({{0, 1, 2}, {0, 2, 3}, {0, 4, 5}, {0, 5, 6}});
    const FaceAdjacency adj = build_adjacency_only(F, 4);
    const auto parts = split_into_components(FaceSet{0, 1, 2, 3, 9}, adj);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], (FaceSet{0, 1}));
    EXPECT_EQ(parts[1], (FaceSet{2, 3}));
    EXPECT_EQ(parts[2], (FaceSet{9}));
    EXPECT_EQ(count_connected_components(FaceSet{0, 2, 3}, adj), 2u);
}

TEST(SmartSelectLoops, SelectionLoopsKeepTheSelectionOnTheirLeft) {
    const geom::IndexedMesh grid = test::flat_grid(6, 6, 1.0);
    // The middle 4 x 4 cells less their middle 2 x 2: a ring whose hole border runs the other way.
    FaceSet ring;
    for (Eigen::Index f = 0; f < grid.F.rows(); ++f) {
        const Eigen::Vector3d c = (grid.V.row(grid.F(f, 0)) + grid.V.row(grid.F(f, 1)) + grid.V.row(grid.F(f, 2))) / 3;
        const bool in_outer = c.x() > 1 && c.x() < 5 && c.y() > 1 && c.y() < 5;
        const bool in_inner = c.x() > 2 && c.x() < 4 && c.y() > 2 && c.y() < 4;
        if (in_outer && !in_inner) ring.insert(FaceId(f));
    }
    std::vector<int> open;
    const auto loops = _selection_loops(grid.V, grid.F, ring, &open);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_TRUE(open.empty());
    for (const SelectionLoop& loop : loops) {
        ASSERT_EQ(loop.points.rows(), Eigen::Index(loop.vertex_ids.size()));
        EXPECT_TRUE(ring.contains(loop.owner));
        // Every link is a directed edge of a selected face.
        for (std::size_t i = 0; i < loop.vertex_ids.size(); ++i) {
            const VertexId a = loop.vertex_ids[i], b = loop.vertex_ids[(i + 1) % loop.vertex_ids.size()];
            bool found = false;
            for (FaceId f : ring)
                for (int k = 0; k < 3; ++k) found |= grid.F(f, k) == a && grid.F(f, (k + 1) % 3) == b;
            EXPECT_TRUE(found) << a << " -> " << b;
        }
    }
    EXPECT_TRUE(_selection_loops(grid.V, grid.F, FaceSet{}).empty());
}
