/*
 * Checks the conversion between IndexedMesh and vtkPolyData both ways, with the cell arrays that
 * travel with the faces, and three helpers that work on VTK data. The conversion tests build a
 * small mesh or polydata by hand, pass it through and compare the result, or expect
 * std::invalid_argument for input that is not a triangle mesh. The helper tests compare against a
 * reference: UsedIds against a sorted, deduplicated list, point_bounds against VTK's own bounds,
 * and gather_attributes against values computed from the source positions.
 */
#include "geom/polydata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <vtkBitArray.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkFloatArray.h>
#include <vtkIntArray.h>
#include <vtkPoints.h>
#include <vtkSphereSource.h>
#include <vtkStringArray.h>
#include <vtkUnsignedCharArray.h>

using namespace morcela::geom;

namespace {

// A closed tetrahedron. Each coordinate, 1.25 included, is exact in float as well as in double, so
// tests may compare points with plain equality whatever precision stores them.
IndexedMesh tetra() {
    IndexedMesh m;
    m.V.resize(4, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.25;
    m.F.resize(4, 3);
    m.F << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2;
    return m;
}

}  // namespace

TEST(Polydata, RoundTripKeepsPointsFacesAndCellArrays) {
    IndexedMesh m = tetra();
    // Each face gets its own colour and source id, so a swapped or shifted cell shows up in the
    // comparison. The -1 checks that a negative source id survives the trip as it is.
    m.face_rgb = {{{255, 0, 0}}, {{0, 255, 0}}, {{0, 0, 255}}, {{7, 8, 9}}};
    m.src_tri = {10, -1, 12, 13};
    auto pd = to_polydata(m);
    ASSERT_EQ(pd->GetNumberOfPolys(), 4);
    ASSERT_NE(pd->GetCellData()->GetArray("RGB"), nullptr);
    EXPECT_EQ(pd->GetCellData()->GetArray("RGB")->GetDataType(), VTK_UNSIGNED_CHAR);
    EXPECT_EQ(pd->GetCellData()->GetArray("SRC_TRI")->GetDataType(), VTK_INT);

    const IndexedMesh back = from_polydata(pd);
    EXPECT_EQ(back.V, m.V);
    EXPECT_EQ(back.F, m.F);
    EXPECT_EQ(back.face_rgb, m.face_rgb);
    EXPECT_EQ(back.src_tri, m.src_tri);
}

TEST(Polydata, PlainMeshHasNoCellArrays) {
    auto pd = to_polydata(tetra());
    EXPECT_EQ(pd->GetCellData()->GetNumberOfArrays(), 0);
    const auto back = from_polydata(pd);
    EXPECT_FALSE(back.has_rgb());
    EXPECT_FALSE(back.has_src_tri());
}

TEST(Polydata, ReadsFloatPointsOfAVtkSource) {
    auto sphere = vtkSmartPointer<vtkSphereSource>::New();
    sphere->SetThetaResolution(16);
    sphere->SetPhiResolution(8);
    sphere->Update();
    const auto m = from_polydata(sphere->GetOutput());
    EXPECT_EQ(m.F.rows(), sphere->GetOutput()->GetNumberOfPolys());
    // The radius of a vtkSphereSource is 0.5 unless set, so the farthest point lies there. The
    // tolerance absorbs the rounding of single precision points.
    EXPECT_NEAR(m.V.rowwise().norm().maxCoeff(), 0.5, 1e-6);
}

TEST(Polydata, CellArraysSkipVertexCells) {
    // One vertex cell before the triangle: the triangle's data is cell 1.
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->InsertNextPoint(0, 0, 0);
    pts->InsertNextPoint(1, 0, 0);
    pts->InsertNextPoint(0, 1, 0);
    pd->SetPoints(pts);
    auto verts = vtkSmartPointer<vtkCellArray>::New();
    vtkIdType v = 0;
    verts->InsertNextCell(1, &v);
    pd->SetVerts(verts);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    vtkIdType tri[3] = {0, 1, 2};
    polys->InsertNextCell(3, tri);
    pd->SetPolys(polys);
    auto src = vtkSmartPointer<vtkIntArray>::New();
    src->SetName("SRC_TRI");
    // VTK numbers cell data with the vertex cells first and the polygons after them. Value 99
    // therefore belongs to the vertex and 5 to the triangle; reading from entry 0 would give the
    // face 99.
    src->InsertNextValue(99);
    src->InsertNextValue(5);
    pd->GetCellData()->AddArray(src);

    const auto m = from_polydata(pd);
    ASSERT_EQ(m.F.rows(), 1);
    EXPECT_EQ(m.src_tri, std::vector<std::int32_t>{5});
}

TEST(Polydata, RefusesWhatIsNotATriangleMesh) {
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    // The bits of i give the corners (0,0), (1,0), (0,1) and (1,1). The quad below lists them as
    // 0, 1, 3, 2 to walk round the square, so its four corners are the only thing to refuse.
    for (int i = 0; i < 4; ++i) pts->InsertNextPoint(i & 1, i >> 1, 0);
    pd->SetPoints(pts);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    vtkIdType quad[4] = {0, 1, 3, 2};
    polys->InsertNextCell(4, quad);
    pd->SetPolys(polys);
    EXPECT_THROW(from_polydata(pd), std::invalid_argument);

    auto bad = vtkSmartPointer<vtkCellArray>::New();
    // A proper triangle by size, but id 7 is past the last of the four points, so the index check
    // has to catch it.
    vtkIdType tri[3] = {0, 1, 7};
    bad->InsertNextCell(3, tri);
    pd->SetPolys(bad);
    EXPECT_THROW(from_polydata(pd), std::invalid_argument);

    IndexedMesh m = tetra();
    m.src_tri = {1, 2};
    EXPECT_THROW(to_polydata(m), std::invalid_argument);
    m = tetra();
    // The mesh has points 0 to 3, so 4 is the first index out of range and tests the exact edge of
    // the check.
    m.F(0, 0) = 4;
    EXPECT_THROW(to_polydata(m), std::invalid_argument);
}

TEST(Polydata, UsedIdsAgreeWhetherCountedOrSorted) {
    // Short lists over a small n are counted, over a large one sorted (a few compares, or the
    // radix passes from 256 entries). Ids at or above n, and negative ones, are not counted;
    // relabel gives each entry its local id, or beyond + (id - n) when asked.
    const auto list = [](std::size_t count, vtkIdType modulo, vtkIdType stride) {
        // The product is taken before the remainder, so the ids jump about instead of rising: with
        // modulo 90 and stride 37 they run 0, 37, 74, 21. Stride and modulo share no factor in
        // these cases, so the generated ids do not repeat.
        std::vector<vtkIdType> ids;
        for (std::size_t i = 0; i < count; ++i) ids.push_back(vtkIdType(i) * stride % modulo);
        return ids;
    };
    struct Case {
        std::vector<vtkIdType> ids;
        vtkIdType n;
    };
    std::vector<Case> cases = {
        {list(40, 90, 37), 100},             // counted
        {list(40, 90, 37), 1000},            // sorted by compares
        {list(5000, 2999999, 7919), 3000000},  // radix, three passes
        {list(5000, 1 << 22, 4099), vtkIdType(1) << 40},  // keys far below the bound
    };
    for (auto& c : cases) {
        c.ids.push_back(c.n + 17);
        c.ids.push_back(-3);
        c.ids.insert(c.ids.end(), c.ids.begin(), c.ids.begin() + 10);  // repeats after the rest
        const UsedIds used(c.ids, c.n);
        std::vector<vtkIdType> expected;
        for (vtkIdType id : c.ids)
            if (id >= 0 && id < c.n) expected.push_back(id);
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        ASSERT_EQ(used.ascending(), expected) << c.n;
        // The local id of a used id is its position in the ascending list, which makes the
        // numbering dense from 0.
        for (std::size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(used.local(expected[k]), vtkIdType(k)) << c.n;
        EXPECT_EQ(used.local(c.n + 17), -1) << c.n;
        EXPECT_EQ(used.local(-3), -1) << c.n;

        std::vector<vtkIdType> plain = c.ids, beyond = c.ids;
        used.relabel(plain);
        used.relabel(beyond, vtkIdType(1000000));
        for (std::size_t k = 0; k < c.ids.size(); ++k) {
            const vtkIdType id = c.ids[k];
            ASSERT_EQ(plain[k], used.local(id)) << c.n << " entry " << k;
            // With beyond = 1000000 the entry n + 17 becomes 1000017. A negative id is not beyond
            // n, so it still gets -1 in both forms.
            ASSERT_EQ(beyond[k], id >= c.n ? 1000000 + (id - c.n) : used.local(id)) << c.n << " entry " << k;
        }
        // One entry short of the list that built the object. The throw is asserted for the three
        // cases with n above 100, not for the first one.
        std::vector<vtkIdType> shorter(c.ids.begin(), c.ids.end() - 1);
        if (c.n > 100) {
            EXPECT_THROW(used.relabel(shorter), std::invalid_argument) << c.n;  // not its list
        }
    }
    // No id counts under n = 0: every id is beyond, or not used.
    const std::vector<vtkIdType> beyond_only = {0, 4, 2};
    // With n = 0 even id 0 counts as beyond. Starting from 10, the ids 0, 4, 2 become 10, 14, 12,
    // keeping their gaps and order; without a start value they all become -1.
    const UsedIds none(beyond_only, 0);
    EXPECT_TRUE(none.ascending().empty());
    std::vector<vtkIdType> shifted = beyond_only, dropped = beyond_only;
    none.relabel(shifted, vtkIdType(10));
    none.relabel(dropped);
    EXPECT_EQ(shifted, (std::vector<vtkIdType>{10, 14, 12}));
    EXPECT_EQ(dropped, (std::vector<vtkIdType>{-1, -1, -1}));
}

TEST(Polydata, PointBoundsAreVtksBounds) {
    // Float and double points, one point, a NaN among them (skipped, as VTK does), and none.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the third set a NaN spoils one coordinate and not its whole point: y still spans -5 to 5
    // and z 1 to 2, although those values come partly from points that hold a NaN.
    const std::vector<std::vector<std::array<double, 3>>> sets = {
        {{1.5, -2.0, 3.25}, {-7.0, 4.0, 0.0}, {2.0, 2.0, -9.5}},
        {{0.1, 0.2, 0.3}},
        {{1.0, nan, 2.0}, {-1.0, 5.0, nan}, {3.0, -5.0, 1.0}},
        {},
    };
    for (const int type : {VTK_FLOAT, VTK_DOUBLE})
        for (const auto& set : sets) {
            auto points = vtkSmartPointer<vtkPoints>::New();
            points->SetDataType(type);
            for (const auto& p : set) points->InsertNextPoint(p.data());
            double ours[6], theirs[6];
            point_bounds(points, ours);
            points->GetBounds(theirs);
            // Exact equality is fair for 0.1 in float too, since both sides read the same stored
            // values and bounds involve no arithmetic.
            for (int k = 0; k < 6; ++k) EXPECT_EQ(ours[k], theirs[k]) << type << " set of " << set.size() << " bound " << k;
        }
    double none[6];
    point_bounds(nullptr, none);
    EXPECT_GT(none[0], none[1]);  // uninitialised bounds
}

TEST(Polydata, GatherAttributesCopiesEveryKindOfArray) {
    // Numbers (with their role), strings and bits, tuples taken in a new order.
    auto in = vtkSmartPointer<vtkCellData>::New();
    auto ints = vtkSmartPointer<vtkIntArray>::New();
    ints->SetName("ints");
    auto words = vtkSmartPointer<vtkStringArray>::New();
    words->SetName("words");
    auto bits = vtkSmartPointer<vtkBitArray>::New();
    bits->SetName("bits");
    for (int i = 0; i < 4; ++i) {
        ints->InsertNextValue(10 * i);
        words->InsertNextValue("w" + std::to_string(i));
        bits->InsertNextValue(i % 2);
    }
    // Set as the active scalars and not merely added, so that the lookup through GetScalars on the
    // output proves the role was carried over with the values.
    in->SetScalars(ints);
    in->AddArray(words);
    in->AddArray(bits);
    auto out = vtkSmartPointer<vtkCellData>::New();
    gather_attributes(in, out, {3, 0, 3});
    auto* got_ints = vtkIntArray::SafeDownCast(out->GetScalars());
    ASSERT_TRUE(got_ints);
    // A string array is not a vtkDataArray, so GetArray would return null for it; GetAbstractArray
    // finds it.
    auto* got_words = vtkStringArray::SafeDownCast(out->GetAbstractArray("words"));
    auto* got_bits = vtkBitArray::SafeDownCast(out->GetAbstractArray("bits"));
    ASSERT_TRUE(got_words && got_bits);
    // Tuple 3 is taken twice and tuples 1 and 2 not at all, so the expected ints are 30, 0, 30 and
    // the bits 1, 0, 1.
    const int from[3] = {3, 0, 3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got_ints->GetValue(k), 10 * from[k]);
        EXPECT_EQ(got_words->GetValue(k), "w" + std::to_string(from[k]));
        EXPECT_EQ(got_bits->GetValue(k), from[k] % 2);
    }
}
