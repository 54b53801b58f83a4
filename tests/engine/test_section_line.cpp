/*
 * Checks SectionLineIndex, which finds the line where a plane cuts a triangle mesh, against VTK's
 * own cutter. The index is built once from a body and then asked for sections; each call fills the
 * given polydata and returns how many triangles it tested. The tests compare count, length and
 * position of the line on a sphere, then cover planes that give no line, an empty body and a
 * generated knot.
 */
#include "cut_by_plane/section_line.hpp"

#include "bench_mesh.hpp"
#include "geom/polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCutter.h>
#include <vtkMath.h>
#include <vtkPlane.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>
#include <vtkTriangleFilter.h>

#include <array>
#include <cmath>

using morcela::cut_by_plane::SectionLineIndex;

namespace {

// The centre lies away from the origin, so a section that confused body and world offsets would
// not match.
vtkSmartPointer<vtkPolyData> sphere() {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(20.0);
    source->SetCenter(3.0, -2.0, 5.0);
    source->SetThetaResolution(48);
    source->SetPhiResolution(37);
    auto tri = vtkSmartPointer<vtkTriangleFilter>::New();
    tri->SetInputConnection(source->GetOutputPort());
    tri->Update();
    // The smart pointer takes its own reference to the output, which would otherwise go away with
    // the filter when the function returns.
    vtkSmartPointer<vtkPolyData> out = tri->GetOutput();
    return out;
}

// Lines of n points count as n - 1 segments. The sum does not depend on the order or direction of
// the segments, so two outputs built differently can be compared.
double total_length(vtkPolyData* lines) {
    double sum = 0.0;
    vtkIdType n = 0;
    const vtkIdType* ids = nullptr;
    vtkCellArray* cells = lines->GetLines();
    for (cells->InitTraversal(); cells->GetNextCell(n, ids);)
        for (vtkIdType k = 0; k + 1 < n; ++k) {
            double a[3], b[3];
            lines->GetPoint(ids[k], a);
            lines->GetPoint(ids[k + 1], b);
            sum += std::sqrt(vtkMath::Distance2BetweenPoints(a, b));
        }
    return sum;
}

struct PlaneCase {
    std::array<double, 3> origin;
    std::array<double, 3> normal;
};

}  // namespace

// The line is the cutter's line, found by visiting only the blocks the plane meets.
TEST(SectionLine, MatchesTheCutterOverTheWholeBody) {
    const auto body = sphere();
    const SectionLineIndex index(body);
    ASSERT_EQ(index.triangle_count(), std::size_t(body->GetNumberOfCells()));
    // With a single block there would be nothing to skip, and the check on the tested count below
    // would mean nothing.
    ASSERT_GT(index.block_count(), 1u);
    // Each plane meets the sphere of radius 20: z = 5.3 passes 0.3 from its centre, x = -12.2
    // passes 15.2 and y = 14.1 passes 16.1 from it. The last normal has length 3, so normals need
    // not be unit vectors.
    for (const PlaneCase& c : {PlaneCase{{3.0, -2.0, 5.3}, {0.0, 0.0, 1.0}}, PlaneCase{{1.1, 0.7, 2.9}, {0.3, -0.5, 0.8}},
                               PlaneCase{{-12.2, 0.0, 0.0}, {1.0, 0.0, 0.0}}, PlaneCase{{3.0, 14.1, 5.0}, {0.0, -3.0, 0.0}}}) {
        auto plane = vtkSmartPointer<vtkPlane>::New();
        plane->SetOrigin(c.origin.data());
        plane->SetNormal(c.normal.data());
        auto cutter = vtkSmartPointer<vtkCutter>::New();
        cutter->SetCutFunction(plane);
        cutter->SetInputData(body);
        cutter->Update();

        auto line = vtkSmartPointer<vtkPolyData>::New();
        const std::size_t tested = index.section(c.origin, c.normal, line);
        // Fewer triangles tested than the body has shows that whole blocks were skipped.
        EXPECT_LT(tested, index.triangle_count());
        EXPECT_EQ(line->GetNumberOfLines(), cutter->GetOutput()->GetNumberOfCells());
        EXPECT_NEAR(total_length(line), total_length(cutter->GetOutput()), 1e-3);
        double n[3] = {c.normal[0], c.normal[1], c.normal[2]};
        // With a unit normal the expression below is a distance; with the normal of length 3 it
        // would be three times as large.
        vtkMath::Normalize(n);
        for (vtkIdType i = 0; i < line->GetNumberOfPoints(); ++i) {
            double p[3];
            line->GetPoint(i, p);
            EXPECT_NEAR(n[0] * (p[0] - c.origin[0]) + n[1] * (p[1] - c.origin[1]) + n[2] * (p[2] - c.origin[2]), 0.0, 1e-4);
        }
    }
}

TEST(SectionLine, NothingOffTheBodyOrWithoutANormal) {
    // The sphere is a temporary here, so the index must itself keep whatever it needs of it.
    const SectionLineIndex index(sphere());
    auto line = vtkSmartPointer<vtkPolyData>::New();
    // The sphere reaches up to z = 25, so a plane at z = 100 meets no block and no triangle is
    // tested.
    EXPECT_EQ(index.section({0.0, 0.0, 100.0}, {0.0, 0.0, 1.0}, line), 0u);
    EXPECT_EQ(line->GetNumberOfPoints(), 0);
    // A zero normal defines no plane and must give an empty line; the count of tested triangles is
    // left open.
    index.section({3.0, -2.0, 5.0}, {0.0, 0.0, 0.0}, line);
    EXPECT_EQ(line->GetNumberOfLines(), 0);

    const SectionLineIndex empty(vtkSmartPointer<vtkPolyData>::New());
    EXPECT_EQ(empty.triangle_count(), 0u);
    EXPECT_EQ(empty.section({0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, line), 0u);
    EXPECT_EQ(line->GetNumberOfLines(), 0);
}

// A generated knot: every triangle is in a block, and a plane across it gives a line.
TEST(SectionLine, KnotBody) {
    const auto flat = morcela::geom::to_polydata(morcela::bench::make_knot_mesh(2000));
    const SectionLineIndex index(flat);
    EXPECT_EQ(index.triangle_count(), std::size_t(flat->GetNumberOfCells()));
    double b[6];
    flat->GetBounds(b);
    auto line = vtkSmartPointer<vtkPolyData>::New();
    // A plane through the middle of the bounding box along x, shifted by 0.013 so that it does not
    // lie exactly on the midpoint.
    index.section({(b[0] + b[1]) / 2 + 0.013, 0.0, 0.0}, {1.0, 0.0, 0.0}, line);
    EXPECT_GT(line->GetNumberOfLines(), 0);
}
