// The triangles of a mesh by slices of an axis: a plane or a slab gets every triangle that
// meets it, each once and in ascending order.
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "lap_joint/triangle_slices.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace morcela;
using lap_joint::TriangleSlices;

namespace {

// Every triangle whose extent on the axis meets [z0, z1] is listed; the list ascends strictly.
void expect_covers(vtkPolyData* pd, int axis, const std::vector<std::uint32_t>& listed, double z0, double z1,
                   const std::string& what) {
    EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end(), std::greater_equal<>()) == listed.end()) << what;
    const geom::PointReader reader(pd->GetPoints());
    std::size_t missing = 0;
    geom::visit_cells(pd->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (auto k = offsets[c]; k < offsets[c + 1]; ++k) {
                double p[3];
                reader.get(static_cast<vtkIdType>(conn[k]), p);
                lo = std::min(lo, p[axis]);
                hi = std::max(hi, p[axis]);
            }
            if (lo > z1 || hi < z0) continue;
            if (!std::binary_search(listed.begin(), listed.end(), static_cast<std::uint32_t>(c))) ++missing;
        }
    });
    EXPECT_EQ(missing, 0u) << what;
}

}  // namespace

TEST(LapTriangleSlices, PlanesAndSlabsGetEveryTriangleMeetingThem) {
    const auto mesh = bench::make_knot_mesh(100000);
    const auto pd = geom::to_polydata(mesh, geom::PointPrecision::Float);
    for (int axis = 0; axis < 3; ++axis) {
        const auto slices = TriangleSlices::build(pd, axis);
        ASSERT_TRUE(slices) << axis;
        const double lo = mesh.V.col(axis).minCoeff(), hi = mesh.V.col(axis).maxCoeff();
        // Across the model, at its ends, outside it, and exactly on points of it.
        std::vector<double> planes;
        for (const double t : {-0.2, 0.0, 0.013, 0.25, 0.5, 0.731, 1.0, 1.3}) planes.push_back(lo + t * (hi - lo));
        for (const Eigen::Index i : {Eigen::Index(0), mesh.V.rows() / 3, mesh.V.rows() - 1}) {
            double p[3];
            pd->GetPoint(i, p);
            planes.push_back(p[axis]);
        }
        for (const double at : planes) {
            const std::string what = "axis " + std::to_string(axis) + " at " + std::to_string(at);
            const auto near = slices->near_plane(at);
            expect_covers(pd, axis, near, at, at, what);
            EXPECT_LT(near.size(), mesh.F.rows() / 8) << what;  // the triangles near it, not the whole mesh
            for (const double depth : {0.05, 3.0, 40.0})
                expect_covers(pd, axis, slices->near_slab(at, at + depth), at, at + depth, what + " depth " + std::to_string(depth));
        }
    }
}

TEST(LapTriangleSlices, NoSlicesAlongAnAxisWithACoordinateThatIsNotFinite) {
    auto mesh = bench::make_knot_mesh(5000);
    mesh.V(7, 1) = std::numeric_limits<double>::quiet_NaN();
    const auto pd = geom::to_polydata(mesh);
    EXPECT_TRUE(TriangleSlices::build(pd, 0));
    EXPECT_FALSE(TriangleSlices::build(pd, 1));
    EXPECT_FALSE(TriangleSlices::build(nullptr, 0));
}
