// The working PLY written from polydata: exact header and record layout, shared points,
// colours from a point array, refusals that leave no file behind.
#include "io/working_ply.hpp"

#include "io/ply.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// Five points, two triangles sharing an edge, and a point no triangle uses.
const std::vector<std::array<float, 3>> kPoints = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}, {9, 9, 9}};
// The indices are vtkIdType so that t.data() can go straight to InsertNextCell; in the file they
// become 32-bit integers.
const std::vector<std::array<vtkIdType, 3>> kTriangles = {{0, 1, 2}, {0, 2, 3}};

// Builds a new polydata on each call, so arrays or cells added by one case do not reach the next.
// Cells in extra_polys follow the two good triangles, which means a writer has to look past the
// first cells to find a bad one.
vtkSmartPointer<vtkPolyData> square(const std::vector<std::vector<vtkIdType>>& extra_polys = {}) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Set before the inserts, because changing the type replaces the array and drops points
    // already in it. The points are held as doubles while the file stores floats; the coordinates
    // used here are exact in both, so equality checks hold.
    points->SetDataTypeToDouble();
    for (const auto& p : kPoints) points->InsertNextPoint(p[0], p[1], p[2]);
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    for (const auto& t : kTriangles) polys->InsertNextCell(3, t.data());
    for (const auto& cell : extra_polys) polys->InsertNextCell(static_cast<vtkIdType>(cell.size()), cell.data());
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    return pd;
}

// The header is this text, then the colour lines if there are any, then the face lines. The counts
// 5 and 2 are written out, so they must change together with kPoints and kTriangles.
const std::string kXyz = "ply\nformat binary_little_endian 1.0\nelement vertex 5\n"
                         "property float x\nproperty float y\nproperty float z\n";
const std::string kRgbLines = "property uchar red\nproperty uchar green\nproperty uchar blue\n";
const std::string kFaceLines = "element face 2\nproperty list uchar int vertex_indices\nend_header\n";

// Copies the bytes because packed records put numbers at unaligned offsets, where reading through
// a cast pointer would be undefined. The value is taken in the byte order of the host, so the
// checks need a little-endian machine. There is no bounds check: callers compare the total size
// first.
template <typename T>
T load(const std::string& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

TEST(WorkingPly, RecordsFollowTheHeaderPacked) {
    const auto dir = test::scratch_dir("working_ply_layout");
    auto uchar4 = vtkSmartPointer<vtkUnsignedCharArray>::New();  // a fourth component is not written
    uchar4->SetNumberOfComponents(4);
    for (unsigned char v : {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 0, 4, 5, 6, 0})
        uchar4->InsertNextValue(v);
    // Five tuples of three values. The first shows both limits and the rounding: -5 becomes 0, 300
    // becomes 255, and 127.9 is cut to 127, not rounded to 128.
    auto floats = vtkSmartPointer<vtkFloatArray>::New();  // clamped to bytes
    floats->SetNumberOfComponents(3);
    for (float v : {-5.0f, 300.0f, 127.9f, 0.0f, 255.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f})
        floats->InsertNextValue(v);
    struct Case {
        const char* what;
        vtkSmartPointer<vtkDataArray> rgb;
        std::vector<geom::Rgb> colours;
    };
    const std::vector<Case> cases = {
        {"no colours", nullptr, {}},
        {"byte colours", uchar4, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}, {4, 5, 6}}},
        {"float colours", floats, {{0, 255, 127}, {0, 255, 1}, {2, 3, 4}, {5, 6, 7}, {8, 9, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pd = square();
        if (c.rgb) {
            // The writer finds the colours by the array name RGB, so it is set before the array is
            // attached. A case with a null array stays without colours and must get the shorter
            // header.
            c.rgb->SetName("RGB");
            pd->GetPointData()->AddArray(c.rgb);
        }
        const auto path = dir / "square.ply";
        io::write_ply_from_polydata(pd, path);
        const std::string bytes = test::read_all(path);

        const std::string header = kXyz + (c.rgb ? kRgbLines : "") + kFaceLines;
        ASSERT_EQ(bytes.substr(0, header.size()), header);
        // A point takes three 4-byte floats, 12 bytes, plus 3 colour bytes when present. A
        // triangle takes one count byte and three 4-byte indices, 13 bytes.
        const std::size_t record = c.rgb ? 15 : 12;
        // With colours, 5 * 15 + 2 * 13 = 101 bytes follow the header; without, 86. An exact match
        // leaves no room for padding or trailing data, and stopping here on a mismatch keeps the
        // reads below inside the string.
        ASSERT_EQ(bytes.size(), header.size() + kPoints.size() * record + kTriangles.size() * 13);
        for (std::size_t i = 0; i < kPoints.size(); ++i) {
            const std::size_t at = header.size() + i * record;
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(load<float>(bytes, at + 4 * k), kPoints[i][k]);
            if (c.rgb) {
                for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(load<std::uint8_t>(bytes, at + 12 + k), c.colours[i][k]);
            }
        }
        for (std::size_t t = 0; t < kTriangles.size(); ++t) {
            // Triangles start after the last point record. With colours, the second one begins 75
            // + 13 = 88 bytes after the header, and its indices start one byte later, behind the
            // count.
            const std::size_t at = header.size() + kPoints.size() * record + t * 13;
            EXPECT_EQ(load<std::uint8_t>(bytes, at), 3);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(load<std::int32_t>(bytes, at + 1 + 4 * k), kTriangles[t][k]);
        }

        // The program's own reader takes it back: shared points stay shared, unused ones stay.
        std::vector<geom::Rgb> colours;
        const auto mesh = io::read_ply(path, &colours);
        ASSERT_EQ(mesh.V.rows(), pd->GetNumberOfPoints());
        ASSERT_EQ(mesh.F.rows(), 2);
        EXPECT_EQ(mesh.F.row(1), Eigen::RowVector3i(0, 2, 3));
        EXPECT_EQ(mesh.V.row(3), Eigen::RowVector3d(0, 1, 0.5));
        // Without an RGB array the expected list is empty, so the reader must not make up default
        // colours.
        EXPECT_EQ(colours, c.colours);

        // Writing to a stream must give the same bytes as writing to a path, so the layout checks
        // above hold for both overloads.
        std::ostringstream stream;
        io::write_ply_from_polydata(pd, stream);
        EXPECT_EQ(stream.str(), bytes);
    }
}

// The polydata has four cells in all, one vertex, one line and two triangles, yet the header must
// announce 2 faces. Taking the count from all cells would promise records that never come.
TEST(WorkingPly, OnlyPolygonsAreWritten) {
    auto pd = square();
    auto verts = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType lone = 4;
    verts->InsertNextCell(1, &lone);
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType segment[2] = {0, 4};
    lines->InsertNextCell(2, segment);
    pd->SetVerts(verts);
    pd->SetLines(lines);
    std::ostringstream out;
    io::write_ply_from_polydata(pd, out);
    EXPECT_EQ(out.str().substr(0, kXyz.size() + kFaceLines.size()), kXyz + kFaceLines);
    EXPECT_EQ(out.str().size(), kXyz.size() + kFaceLines.size() + 5 * 12 + 2 * 13);

    // A new polydata has neither points nor polygons set. It is accepted and gives a complete
    // header with zero counts, unlike a null pointer, which the next test expects to be refused.
    std::ostringstream empty;
    io::write_ply_from_polydata(vtkSmartPointer<vtkPolyData>::New(), empty);
    EXPECT_EQ(empty.str(), "ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\n"
                           "property float y\nproperty float z\nelement face 0\n"
                           "property list uchar int vertex_indices\nend_header\n");
}

TEST(WorkingPly, RefusalsWriteNothing) {
    const auto dir = test::scratch_dir("working_ply_refusals");
    auto two_channels = vtkSmartPointer<vtkUnsignedCharArray>::New();
    two_channels->SetName("RGB");
    two_channels->SetNumberOfComponents(2);
    // Five tuples match the five points, so the number of channels is the only thing wrong. In the
    // next array the three channels are right and only the length, 2 against 5, is wrong.
    two_channels->SetNumberOfTuples(5);
    auto short_rgb = vtkSmartPointer<vtkDoubleArray>::New();
    short_rgb->SetName("RGB");
    short_rgb->SetNumberOfComponents(3);
    short_rgb->SetNumberOfTuples(2);
    struct Case {
        const char* what;
        vtkSmartPointer<vtkPolyData> polydata;
    };
    // Each case breaks a single rule. In the missing point case the index 5 is one past the end,
    // since the valid ones are 0 to 4.
    std::vector<Case> cases = {
        {"a quad", square({{0, 1, 2, 3}})},
        {"a segment as a polygon", square({{0, 1}})},
        {"a missing point", square({{0, 1, 5}})},
        {"RGB of two channels", square()},
        {"RGB shorter than the points", square()},
        {"no polydata", nullptr},
    };
    // These positions refer to the two RGB entries in the list above, so adding or moving a case
    // before them means changing the numbers.
    cases[3].polydata->GetPointData()->AddArray(two_channels);
    cases[4].polydata->GetPointData()->AddArray(short_rgb);
    const std::string previous = "an earlier file, kept whole";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto kept = dir / "kept.ply";
        // Written again for each case, so every pass starts from the same content. The path is
        // tried first over this file, then where no file exists: a refusal must neither damage the
        // old one nor create a new one.
        test::write_all(kept, previous);
        EXPECT_THROW(io::write_ply_from_polydata(c.polydata, kept), std::invalid_argument);
        EXPECT_EQ(test::read_all(kept), previous);
        EXPECT_THROW(io::write_ply_from_polydata(c.polydata, dir / "new.ply"), std::invalid_argument);
        EXPECT_FALSE(fs::exists(dir / "new.ply"));
        std::ostringstream out;
        EXPECT_THROW(io::write_ply_from_polydata(c.polydata, out), std::invalid_argument);
        // An empty stream shows that the input is checked in full before the first header byte
        // goes out; a stream, unlike a file, could not be put back afterwards.
        EXPECT_TRUE(out.str().empty());
        // Nothing but the earlier file in the folder: no temporary file left.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}
