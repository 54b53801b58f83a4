// Sewing a triangle soup: exact merge of corners, faces kept in place, polydata in and out.
#include "geom/sewing.hpp"

#include "bench_mesh.hpp"
#include "geom/polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

using namespace morcela;
using geom::SewnArrays;

namespace {

std::vector<std::int64_t> iota_conn(std::size_t corners) {
    std::vector<std::int64_t> conn(corners);
    std::iota(conn.begin(), conn.end(), 0);
    return conn;
}

// The merge done the plain way: a map from bit patterns (-0 as +0) to ids in order of first appearance.
SewnArrays reference_sew(const std::vector<float>& points, const std::vector<std::int64_t>& conn) {
    std::map<std::array<std::uint32_t, 3>, std::int64_t> ids;
    std::vector<std::int64_t> id_of;
    SewnArrays out;
    for (std::size_t i = 0; i < points.size() / 3; ++i) {
        std::array<std::uint32_t, 3> key{};
        for (int k = 0; k < 3; ++k) {
            const float v = points[3 * i + std::size_t(k)] == 0.0f ? 0.0f : points[3 * i + std::size_t(k)];
            key[std::size_t(k)] = std::bit_cast<std::uint32_t>(v);
        }
        const auto [it, added] = ids.emplace(key, std::int64_t(ids.size()));
        if (added)
            for (const auto b : key) out.points.push_back(std::bit_cast<float>(b));
        id_of.push_back(it->second);
    }
    for (const auto c : conn) out.faces.push_back(id_of[std::size_t(c)]);
    return out;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "value " << i;
}

}  // namespace

TEST(Sewing, NegativeZeroMeetsZeroAndKeepsPositiveZero) {
    // Two triangles sharing an edge; one corner of the edge has -0 where the other triangle has +0.
    const std::vector<float> points = {-0.0f, 0, 0, 1, 0, 0, 0, 1, 0,  //
                                       1, 0, -0.0f, 0.0f, -0.0f, 0, 0, 0, 1};
    const SewnArrays sewn = geom::sew_arrays(points, iota_conn(6));
    ASSERT_EQ(sewn.num_points(), 4u);
    EXPECT_EQ(sewn.faces, (std::vector<std::int64_t>{0, 1, 2, 1, 0, 3}));
    for (const float v : sewn.points) EXPECT_FALSE(std::signbit(v));
    expect_same_bits(sewn.points, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
}

TEST(Sewing, CollapsedTrianglesStayInTheirPlace) {
    // Triangle 1 has its three corners on one point, triangle 2 two corners on one point.
    const std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 1, 0,  //
                                       5, 5, 5, 5, 5, 5, 5, 5, 5,  //
                                       1, 0, 0, 0, 1, 0, 1, 0, 0};
    const SewnArrays sewn = geom::sew_arrays(points, iota_conn(9));
    ASSERT_EQ(sewn.num_faces(), 3u);
    EXPECT_EQ(sewn.faces, (std::vector<std::int64_t>{0, 1, 2, 3, 3, 3, 1, 2, 1}));
    EXPECT_EQ(sewn.num_points(), 4u);
}

TEST(Sewing, UnusedPointsStayNumberedByFirstAppearance) {
    // Points A B A C B D: C and D are used by no corner; the faces name points out of order.
    const std::vector<float> points = {1, 1, 1, 2, 2, 2, 1, 1, 1, 3, 3, 3, 2, 2, 2, 4, 4, 4};
    const std::vector<std::int64_t> conn = {4, 2, 0, 2, 4, 4};
    const SewnArrays sewn = geom::sew_arrays(points, conn);
    expect_same_bits(sewn.points, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4});
    EXPECT_EQ(sewn.faces, (std::vector<std::int64_t>{1, 0, 0, 0, 1, 1}));
    // No triangle at all: the points are still merged and kept.
    const SewnArrays no_faces = geom::sew_arrays(points, {});
    EXPECT_EQ(no_faces.num_points(), 4u);
    EXPECT_EQ(no_faces.num_faces(), 0u);
}

TEST(Sewing, NotANumberMergesOnlyWithTheSameBits) {
    const float nan_a = std::bit_cast<float>(0x7FC00001u);
    const float nan_b = std::bit_cast<float>(0x7FC00002u);
    const std::vector<float> points = {nan_a, 0, 0, nan_b, 0, 0, nan_a, 0, 0};
    const SewnArrays sewn = geom::sew_arrays(points, iota_conn(3));
    EXPECT_EQ(sewn.faces, (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sewn.points[3]), 0x7FC00002u);
}

TEST(Sewing, MalformedArraysAreRefused) {
    const std::vector<float> two_points = {0, 0, 0, 1, 0, 0};
    const struct {
        const char* what;
        std::vector<float> points;
        std::vector<std::int64_t> conn;
    } cases[] = {
        {"points not in threes", {0, 0, 0, 1}, {0, 0, 0}},
        {"conn not in threes", two_points, {0, 1}},
        {"negative id", two_points, {0, 1, -1}},
        {"id one past the last point", two_points, {0, 1, 2}},
        {"huge id", two_points, {0, std::numeric_limits<std::int64_t>::max(), 1}},
        {"no points at all", {}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(geom::sew_arrays(c.points, c.conn), std::invalid_argument);
        EXPECT_THROW(geom::build_polydata(c.points, c.conn), std::invalid_argument);
    }
}

TEST(Sewing, MatchesAPlainMergeOnLargeSoups) {
    // Coordinates from a small grid so that many corners meet, some written as -0; most points
    // distinct, so that a table sized for a closed soup must grow. Both a soup (corner j is
    // point j) and shuffled connectivity over the same points. The larger size is numbered by
    // the threads together, the smaller by one.
    for (const std::size_t size : {150000u, 39999u}) {
        SCOPED_TRACE(size);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> cell(-30, 30);
        std::bernoulli_distribution flip(0.3);
        std::vector<float> points(3 * size);
        for (float& v : points) {
            v = float(cell(rng)) * 0.25f;
            if (v == 0.0f && flip(rng)) v = -0.0f;
        }
        auto conn = iota_conn(size);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "soup" : "shuffled");
            const SewnArrays sewn = geom::sew_arrays(points, conn);
            const SewnArrays expected = reference_sew(points, conn);
            EXPECT_GT(expected.num_points(), size / 2);
            expect_same_bits(sewn.points, expected.points);
            EXPECT_EQ(sewn.faces, expected.faces);
            std::shuffle(conn.begin(), conn.end(), rng);
            conn.resize(conn.size() - 3000);  // the last points used by no corner
        }
    }
}

TEST(Sewing, UnsewnSoupSewsBackToTheMesh) {
    const geom::IndexedMesh mesh = bench::make_knot_mesh(4000);
    // The mesh as a soup: three points of its own per triangle.
    geom::IndexedMesh soup;
    soup.V.resize(3 * mesh.F.rows(), 3);
    soup.F.resize(mesh.F.rows(), 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            soup.V.row(3 * f + k) = mesh.V.row(mesh.F(f, k));
            soup.F(f, k) = int(3 * f + k);
        }
    const auto soup_pd = geom::to_polydata(soup, geom::PointPrecision::Float);
    const geom::UnsewnArrays unsewn = geom::unsewn_arrays(soup_pd);
    ASSERT_EQ(unsewn.points.size(), std::size_t(9 * mesh.F.rows()));
    EXPECT_EQ(unsewn.conn, iota_conn(unsewn.points.size() / 3));

    const SewnArrays sewn = geom::sew_arrays(unsewn.points, unsewn.conn);
    ASSERT_EQ(sewn.num_points(), std::size_t(mesh.V.rows()));  // every knot point is distinct and used
    ASSERT_EQ(sewn.num_faces(), std::size_t(mesh.F.rows()));
    const auto pd = geom::build_polydata(sewn.points, sewn.faces);
    EXPECT_EQ(pd->GetPoints()->GetDataType(), VTK_FLOAT);
    EXPECT_TRUE(pd->GetPolys()->IsStorage64Bit());
    ASSERT_EQ(pd->GetNumberOfPolys(), mesh.F.rows());
    // Each face has the corners of the mesh's face, and shares points as the mesh does.
    const geom::IndexedMesh back = geom::from_polydata(pd);
    std::vector<int> mesh_point_of(std::size_t(back.V.rows()), -1);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int p = back.F(f, k);
            ASSERT_EQ(back.V.row(p), mesh.V.row(mesh.F(f, k)).cast<float>().cast<double>()) << f;
            if (mesh_point_of[std::size_t(p)] < 0) mesh_point_of[std::size_t(p)] = mesh.F(f, k);
            ASSERT_EQ(mesh_point_of[std::size_t(p)], mesh.F(f, k)) << f;
        }
    // Unsewing the sewn polydata gives its own arrays back.
    const geom::UnsewnArrays again = geom::unsewn_arrays(pd);
    expect_same_bits(again.points, sewn.points);
    EXPECT_EQ(again.conn, sewn.faces);
}

TEST(Sewing, UnsewnArraysTakeDoublePointsAndRefuseOtherPolygons) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    for (const double x : {0.1, 1.0, 2.0, 3.0}) points->InsertNextPoint(x, -x, 0.0);
    pd->SetPoints(points);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType tri[3] = {2, 0, 1};
    polys->InsertNextCell(3, tri);
    pd->SetPolys(polys);
    const geom::UnsewnArrays arrays = geom::unsewn_arrays(pd);
    EXPECT_EQ(arrays.conn, (std::vector<std::int64_t>{2, 0, 1}));
    ASSERT_EQ(arrays.points.size(), 12u);
    EXPECT_EQ(arrays.points[0], 0.1f);
    EXPECT_EQ(arrays.points[10], -3.0f);

    const vtkIdType quad[4] = {0, 1, 2, 3};
    polys->InsertNextCell(4, quad);
    pd->Modified();
    EXPECT_THROW(geom::unsewn_arrays(pd), std::invalid_argument);
    EXPECT_TRUE(geom::unsewn_arrays(nullptr).points.empty());
}
