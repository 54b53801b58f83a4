/*
 * Checks cutting a triangle surface with an axis-aligned box, splitting the result into connected
 * parts, and exporting and reloading pieces as PLY or STL with a sidecar of source face numbers.
 * Small meshes built by the helpers go through geom::to_polydata into the code under test, and
 * come back through geom::from_polydata to be measured for area, open edges and exact coordinates.
 * Two cell arrays carry what must survive each step: RGB holds the face colour and SRC_TRI the
 * number of the face a cell came from. A plain VTK clip serves as the independent reference for
 * the box clip. Tests that touch the disk each use a scratch directory of their own name, so they
 * share no files.
 */
#include "surfacic/piece_io.hpp"

#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "core/error.hpp"
#include "core/npz.hpp"
#include "bench_mesh.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkCleanPolyData.h>
#include <vtkClipPolyData.h>
#include <vtkFloatArray.h>
#include <vtkNew.h>
#include <vtkPlane.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTriangle.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;

namespace {

// A closed axis-aligned box [lo, hi]^3 of 12 triangles, outward facing.
geom::IndexedMesh cube(double lo = 0.0, double hi = 10.0) {
    geom::IndexedMesh m;
    m.V.resize(8, 3);
    // The bits of the index choose the corner: bit 0 is x, bit 1 is y, bit 2 is z. Corner 5
    // (binary 101) is therefore (hi, lo, hi). Tests that spoil or look up a single corner depend
    // on this numbering.
    for (int i = 0; i < 8; ++i) m.V.row(i) << (i & 1 ? hi : lo), (i & 2 ? hi : lo), (i & 4 ? hi : lo);
    m.F.resize(12, 3);
    // Two triangles per side, in a fixed order that later tests rely on: face 0 starts at point 0
    // and face 2 at point 4, which decides the colour they take from their points.
    m.F << 0, 2, 1, 1, 2, 3,  // z = lo
        4, 5, 6, 5, 7, 6,     // z = hi
        0, 1, 4, 1, 5, 4,     // y = lo
        2, 6, 3, 3, 6, 7,     // y = hi
        0, 4, 2, 2, 4, 6,     // x = lo
        1, 3, 5, 3, 7, 5;     // x = hi
    return m;
}

// An open U-shaped sheet: left arm going down, the bottom, the right arm going up,
// extruded along Y; faces are numbered along the U.
geom::IndexedMesh u_sheet() {
    // The profile has 5 + 4 + 4 = 13 points, so 12 segments and 24 faces: 0 to 7 on the left arm,
    // 8 to 15 along the bottom, 16 to 23 on the right arm. The loops for the bottom and the right
    // arm start at 1 because their first point is already there.
    std::vector<std::array<double, 2>> profile;  // (x, z)
    for (int i = 0; i <= 4; ++i) profile.push_back({0.0, 10.0 - 2.5 * i});
    for (int i = 1; i <= 4; ++i) profile.push_back({2.5 * i, 0.0});
    for (int i = 1; i <= 4; ++i) profile.push_back({10.0, 2.5 * i});
    const auto n = static_cast<int>(profile.size());
    geom::IndexedMesh m;
    m.V.resize(2 * n, 3);
    for (int i = 0; i < n; ++i) {
        m.V.row(i) << profile[i][0], 0.0, profile[i][1];
        // The second row of points repeats the profile at y = 5, so point n + i lies straight
        // across from point i.
        m.V.row(n + i) << profile[i][0], 5.0, profile[i][1];
    }
    m.F.resize(2 * (n - 1), 3);
    for (int i = 0; i + 1 < n; ++i) {
        m.F.row(2 * i) << i, i + 1, n + i;
        m.F.row(2 * i + 1) << i + 1, n + i + 1, n + i;
    }
    return m;
}

// A flat strip of triangles with single-precision points.
vtkSmartPointer<vtkPolyData> strip(int triangles) {
    geom::IndexedMesh m;
    // Two triangles fill the gap between neighbouring columns, so the count must be even: 40
    // triangles need 21 columns. An odd count would make the last triangle refer to a column that
    // was not made.
    const int columns = triangles / 2 + 1;
    m.V.resize(2 * columns, 3);
    for (int i = 0; i < columns; ++i) {
        m.V.row(2 * i) << i * 0.5, 0.0, 0.25 * i;
        m.V.row(2 * i + 1) << i * 0.5, 1.0, 0.25 * i;
    }
    m.F.resize(triangles, 3);
    for (int t = 0; t < triangles; ++t) {
        const int i = t / 2;
        // Point 2 * i is on the y = 0 side and 2 * i + 1 on the y = 1 side. Triangles 0 and 1 are
        // (0, 2, 1) and (1, 2, 3), sharing the edge 1-2 in opposite directions, so both face the
        // same way.
        if (t % 2 == 0) m.F.row(t) << 2 * i, 2 * i + 2, 2 * i + 1;
        else m.F.row(t) << 2 * i + 1, 2 * i + 2, 2 * i + 3;
    }
    auto pd = geom::to_polydata(m);
    // The points are copied into a float array that replaces the original one. All coordinates are
    // multiples of 0.25, so the small strips used here lose nothing in the conversion.
    auto floats = vtkSmartPointer<vtkPoints>::New();
    floats->SetDataTypeToFloat();
    floats->SetNumberOfPoints(pd->GetNumberOfPoints());
    for (vtkIdType i = 0; i < pd->GetNumberOfPoints(); ++i) floats->SetPoint(i, pd->GetPoint(i));
    pd->SetPoints(floats);
    return pd;
}

// Adds half the length of the cross product of two edges for each triangle. Winding does not
// matter, and a collapsed triangle adds zero.
double total_area(vtkPolyData* pd) {
    double area = 0.0;
    const auto m = geom::from_polydata(pd);
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        const Eigen::Vector3d a = m.V.row(m.F(f, 0)), b = m.V.row(m.F(f, 1)), c = m.V.row(m.F(f, 2));
        area += 0.5 * (b - a).cross(c - a).norm();
    }
    return area;
}

// How many faces use each edge (point ids sorted).
std::map<std::pair<int, int>, int> edge_uses(const geom::IndexedMesh& m) {
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            // Sorting the two ids makes both directions of an edge the same key, so neighbours
            // that run along it in opposite directions are counted together. A new key starts at
            // zero.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    return uses;
}

// Edges used by exactly one face.
int boundary_edges(vtkPolyData* pd) {
    int open = 0;
    // The comparison adds 1 for an edge with a single user. Edges are told apart by point id, so
    // two coincident points that were not merged show up here as open edges.
    for (const auto& [edge, n] : edge_uses(geom::from_polydata(pd))) open += n == 1;
    return open;
}

// Open edges that do not lie on a plane of the box (c, s): cracks.
int cracks(vtkPolyData* pd, const Xyz& c, const Xyz& s) {
    const auto m = geom::from_polydata(pd);
    const auto uses = edge_uses(m);
    int cracks = 0;
    for (const auto& [edge, n] : uses) {
        if (n != 1) continue;
        // Both ends must lie on the same plane, within 1e-4. An edge running from one box plane to
        // another across the surface is not excused, since a proper cut leaves its rim within one
        // plane.
        bool on_plane = false;
        for (int k = 0; k < 3; ++k)
            for (double plane : {c[k] - s[k] / 2, c[k] + s[k] / 2})
                on_plane = on_plane ||
                           (std::abs(m.V(edge.first, k) - plane) < 1e-4 && std::abs(m.V(edge.second, k) - plane) < 1e-4);
        cracks += !on_plane;
    }
    return cracks;
}

// The plain clip of the whole model: deep copy, six plane clips, clean.
vtkSmartPointer<vtkPolyData> whole_model_clip(vtkPolyData* model, const Xyz& c, const Xyz& s) {
    auto current = vtkSmartPointer<vtkPolyData>::New();
    current->DeepCopy(model);
    // Faces come in pairs per axis, so f / 2 gives the axis, and the sign of the outward normal
    // tells which end of the box the face is on. This needs FACE_OUTWARD_NORMALS to keep that
    // order.
    for (std::size_t f = 0; f < 6; ++f) {
        const std::size_t k = f / 2;
        const double sign = FACE_OUTWARD_NORMALS[f][k];
        double origin[3] = {c[0], c[1], c[2]};
        origin[k] = c[k] + sign * s[k] / 2.0;
        double normal[3] = {0, 0, 0};
        // vtkClipPolyData keeps the side where the plane function is positive, so the normal has
        // to point into the box. For the face at x = c + s / 2 the normal is -x, which keeps
        // everything below that x.
        normal[k] = -sign;
        vtkNew<vtkPlane> plane;
        plane->SetOrigin(origin);
        plane->SetNormal(normal);
        vtkNew<vtkClipPolyData> clip;
        clip->SetInputData(current);
        clip->SetClipFunction(plane);
        clip->Update();
        // The output is moved into a new object before the filter goes out of scope, and becomes
        // the input of the next plane.
        current = vtkSmartPointer<vtkPolyData>::New();
        current->ShallowCopy(clip->GetOutput());
        // An empty result is reported as null, the same convention as clip_by_box, so the two can
        // be compared directly.
        if (current->GetNumberOfCells() == 0) return nullptr;
    }
    vtkNew<vtkCleanPolyData> clean;
    clean->SetInputData(current);
    // The tolerance is a fraction of the bounding box diagonal, VTK's default meaning, not a
    // distance in model units.
    clean->SetTolerance(1e-6);
    clean->ConvertPolysToLinesOff();
    clean->ConvertLinesToPointsOff();
    clean->ConvertStripsToPolysOff();
    clean->Update();
    if (clean->GetOutput()->GetNumberOfPolys() == 0) return nullptr;
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->ShallowCopy(clean->GetOutput());
    return out;
}

std::vector<unsigned char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<int> int_cells(vtkPolyData* pd, const char* name) {
    std::vector<int> out;
    // A missing array gives an empty list rather than a failure.
    vtkDataArray* a = pd->GetCellData()->GetArray(name);
    if (!a) return out;
    for (vtkIdType i = 0; i < a->GetNumberOfTuples(); ++i) out.push_back(static_cast<int>(a->GetComponent(i, 0)));
    return out;
}

geom::IndexedMesh coloured_cube() {
    auto m = cube();
    for (int f = 0; f < 12; ++f) {
        // Red grows by 20 per face, up to 220 for face 11, so it still fits a byte. Together with
        // the source numbers from 100 this lets a test recover the face from either value: red =
        // 20 * (source - 100).
        m.face_rgb.push_back({static_cast<std::uint8_t>(20 * f), 7, static_cast<std::uint8_t>(255 - f)});
        m.src_tri.push_back(100 + f);
    }
    return m;
}

}  // namespace

// Ties the table of normals to the order of BOX_FACES. Code that indexes one with a position from
// the other, as whole_model_clip does with its face pairs, breaks if either is reordered alone.
TEST(PieceIo, FaceNormalsFollowTheFaceOrder) {
    for (std::size_t f = 0; f < BOX_FACES.size(); ++f)
        EXPECT_EQ(FACE_OUTWARD_NORMALS[f], face_frame(BOX_FACES[f]).outward_normal()) << BOX_FACES[f];
}

TEST(PieceIo, ClipGivesNullForBoxesThatCannotHoldAnything) {
    auto model = geom::to_polydata(cube());
    struct Case {
        const char* what;
        Xyz center, size;
    };
    const double nan = std::nan("");
    // The box beside a face spans x from -10.5 to -0.5 and stops half a unit short of the cube.
    // Zero, negative and NaN sizes and a NaN centre must give null as well, not an exception.
    for (const Case& c : {Case{"outside", {50, 50, 50}, {10, 10, 10}},
                          Case{"beside a face", {-5.5, 5, 5}, {10, 20, 20}},
                          Case{"zero size", {5, 5, 5}, {0, 4, 4}},
                          Case{"inverted", {5, 5, 5}, {4, -4, 4}},
                          Case{"nan size", {5, 5, 5}, {4, 4, nan}},
                          Case{"nan centre", {nan, 5, 5}, {4, 4, 4}}})
        EXPECT_EQ(clip_by_box(model, c.center, c.size), nullptr) << c.what;
    // A null model and a model without any cells are accepted and hold nothing, so they too give
    // null.
    EXPECT_EQ(clip_by_box(nullptr, {0, 0, 0}, {1, 1, 1}), nullptr);
    EXPECT_EQ(clip_by_box(vtkSmartPointer<vtkPolyData>::New(), {0, 0, 0}, {1, 1, 1}), nullptr);
    EXPECT_EQ(model->GetNumberOfPolys(), 12);  // the input is untouched
}

// Unlike a bad box, which gives null, a bad coordinate in the model itself is an error. The box
// covers the whole cube, so the spoiled corner 7 cannot be passed over as lying outside.
TEST(PieceIo, ClipRefusesNonFiniteCoordinates) {
    auto m = cube();
    m.V(7, 2) = std::nan("");
    auto model = geom::to_polydata(m);
    EXPECT_THROW(clip_by_box(model, {5, 5, 5}, {20, 20, 20}), std::invalid_argument);
}

TEST(PieceIo, ClipOfTheListedFacesIsTheClipOfTheWholeModel) {
    // The faces listed: those with a corner below x = limit, ascending; every face meeting a box
    // whose x stays under it is among them.
    const auto listed = [](vtkPolyData* pd, double limit) {
        const geom::IndexedMesh m = geom::from_polydata(pd);
        std::vector<vtkIdType> out;
        for (Eigen::Index f = 0; f < m.F.rows(); ++f)
            if (std::min({m.V(m.F(f, 0), 0), m.V(m.F(f, 1), 0), m.V(m.F(f, 2), 0)}) <= limit) out.push_back(vtkIdType(f));
        return out;
    };
    struct Case {
        const char* what;
        vtkSmartPointer<vtkPolyData> model;
        Xyz center, size;
        double limit;
    };
    // Each limit lies a little beyond the upper x of its box: the first box spans -1 to 5 and the
    // limit is 5.5. Faces that reach the box are then listed, with some spare ones that the clip
    // has to discard by itself.
    const std::vector<Case> cases{
        {"cube, cut through", geom::to_polydata(coloured_cube()), {2, 5, 5}, {6, 12, 12}, 5.5},
        {"cube, a face on a box plane", geom::to_polydata(coloured_cube()), {4, 5, 5}, {8, 12, 12}, 8.5},
        {"spindle, half", geom::to_polydata(bench::make_spindle_mesh(20'000)), {-60, 0, 0}, {160, 100, 100}, 20.5},
        {"spindle, slab", geom::to_polydata(bench::make_spindle_mesh(20'000), geom::PointPrecision::Float),
         {0, 0, 0}, {7.3, 100, 100}, 4.0},
    };
    for (const Case& c : cases) {
        const auto whole = clip_by_box(c.model, c.center, c.size);
        const auto candidates = listed(c.model, c.limit);
        // Makes sure the list really leaves faces out; otherwise both calls would do the same work
        // and the comparison would show nothing. For the first cube the two faces at x = 10 are
        // missing, leaving 10 of 12.
        ASSERT_LT(candidates.size(), std::size_t(c.model->GetNumberOfPolys())) << c.what;
        const auto part = clip_by_box(c.model, c.center, c.size, candidates);
        ASSERT_NE(whole, nullptr) << c.what;
        ASSERT_NE(part, nullptr) << c.what;
        const geom::IndexedMesh a = geom::from_polydata(whole), b = geom::from_polydata(part);
        // Sizes are asserted first because Eigen compares only matrices of equal dimensions. After
        // that, points and faces must match exactly and in order, so the numbering of the result
        // may not depend on the faces left out.
        ASSERT_EQ(a.V.rows(), b.V.rows()) << c.what;
        ASSERT_EQ(a.F.rows(), b.F.rows()) << c.what;
        EXPECT_TRUE(a.V == b.V) << c.what;
        EXPECT_TRUE(a.F == b.F) << c.what;
        EXPECT_EQ(a.face_rgb, b.face_rgb) << c.what;
        EXPECT_EQ(int_cells(whole, "SRC_TRI"), int_cells(part, "SRC_TRI")) << c.what;
        EXPECT_EQ(whole->GetPoints()->GetDataType(), part->GetPoints()->GetDataType()) << c.what;
    }
    auto model = geom::to_polydata(cube());
    // An empty list means that no face is a candidate, which is different from passing no list at
    // all, and gives null.
    EXPECT_EQ(clip_by_box(model, {5, 5, 5}, {4, 4, 4}, std::vector<vtkIdType>{}), nullptr);
    // The cube has faces 0 to 11, so 12 is the first number out of range, and the valid 3 before
    // it does not save the call.
    EXPECT_THROW(clip_by_box(model, {5, 5, 5}, {20, 20, 20}, std::vector<vtkIdType>{3, 12}), std::invalid_argument);
}

// A box that cuts nothing must return the mesh without added or split points: still 12 faces on 8
// points, an area of 6 * 100, the source numbers in order and points in double precision.
TEST(PieceIo, BoxAroundTheWholeModelGivesTheClosedSurface) {
    auto model = geom::to_polydata(coloured_cube());
    auto piece = clip_by_box(model, {5, 5, 5}, {30, 30, 30});
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->GetNumberOfPolys(), 12);
    EXPECT_EQ(piece->GetNumberOfPoints(), 8);
    EXPECT_EQ(boundary_edges(piece), 0);
    EXPECT_NEAR(total_area(piece), 600.0, 1e-9);
    EXPECT_EQ(int_cells(piece, "SRC_TRI"), int_cells(model, "SRC_TRI"));
    EXPECT_EQ(piece->GetPoints()->GetDataType(), VTK_DOUBLE);
}

TEST(PieceIo, HalfBoxCutsAnOpenSurface) {
    auto model = geom::to_polydata(coloured_cube());
    auto piece = clip_by_box(model, {2, 5, 5}, {6, 12, 12});  // x from -1 to 5
    ASSERT_NE(piece, nullptr);
    // What remains is the full side at x = 0 (100) and half of each of the four sides next to it
    // (5 * 10 each), 300 in all. The cut at x = 5 is left open, so no cap adds to the area.
    EXPECT_NEAR(total_area(piece), 100.0 + 4 * 50.0, 1e-9);
    EXPECT_GT(boundary_edges(piece), 0);
    double bounds[6];
    piece->GetBounds(bounds);
    EXPECT_DOUBLE_EQ(bounds[1], 5.0);
    // Every face keeps the colour and provenance of the face it was cut from.
    const auto src = int_cells(piece, "SRC_TRI");
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(piece->GetCellData()->GetArray("RGB"));
    ASSERT_NE(rgb, nullptr);
    ASSERT_EQ(src.size(), std::size_t(piece->GetNumberOfPolys()));
    // Red sits at 3 * i in the flat array. A cell from face 4 has source 104 and must have red 80,
    // however many pieces that face was cut into.
    for (vtkIdType i = 0; i < rgb->GetNumberOfTuples(); ++i) EXPECT_EQ(rgb->GetValue(3 * i), 20 * (src[i] - 100));
}

TEST(PieceIo, SheetsMeetingAtAVertexKeepTheirOwnCutPoints) {
    // Two thin tetrahedra sharing their apex, their bases 1e-5 apart: cut 0.005 from the apex,
    // their cut points lie nanometres apart, yet each edge keeps its own and the cut surface
    // stays edge-manifold.
    geom::IndexedMesh m;
    // The apex is point 0, shared by both; points 1 to 3 and 4 to 6 are the two bases. At x =
    // 0.005 the tetrahedra have shrunk to 5e-4 of their base, so the 1e-5 gap is only 5e-9.
    // Merging cut points by distance would join the two sheets.
    m.V.resize(7, 3);
    m.V << 0, 0, 0, 10, 0, 0, 10, 1, 0, 10, 0.5, 1, 10, 0, 1e-5, 10, 1, 1e-5, 10, 0.5, 1 + 1e-5;
    m.F.resize(8, 3);
    for (int t = 0; t < 2; ++t) {
        const int a = 1 + 3 * t, b = a + 1, c = a + 2;
        m.F.row(4 * t) << 0, b, a;
        m.F.row(4 * t + 1) << 0, a, c;
        m.F.row(4 * t + 2) << 0, c, b;
        m.F.row(4 * t + 3) << a, b, c;
    }
    // Both tetrahedra are wound the same way, so one sign is enough to decide for both. Swapping
    // two columns reverses every triangle and makes the normals point outward.
    if (geom::signed_volume(m) < 0) m.F.col(1).swap(m.F.col(2));
    auto piece = clip_by_box(geom::to_polydata(m), {10.0025, 0, 0}, {19.995, 20, 20});  // x from 0.005
    ASSERT_NE(piece, nullptr);
    const auto report = geom::edge_report(geom::from_polydata(piece));
    EXPECT_EQ(report.non_manifold, 0);
    EXPECT_EQ(report.boundary, 6);  // the two cut triangles' rims
    // Each tetrahedron keeps its 3 base corners and gains 3 cut points, which makes 6 for each.
    // Fewer than 12 would mean that points of the two sheets were joined.
    EXPECT_EQ(piece->GetNumberOfPoints(), 12);
}

TEST(PieceIo, CutPointsNextToAnOutsideCornerStayOnThePlane) {
    // A tetrahedron whose apex lies 1e-5 above the box: the cut points of its three edges are
    // within the merge tolerance of the apex, which the box leaves out.
    geom::IndexedMesh m;
    m.V.resize(4, 3);
    m.V << 0, 0, 0, 10, 0, 0, 0, 10, 0, 2, 2, 10 + 1e-5;
    m.F.resize(4, 3);
    m.F << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2;
    auto piece = clip_by_box(geom::to_polydata(m), {5, 5, 0}, {20, 20, 20});  // z up to 10
    ASSERT_NE(piece, nullptr);
    const auto cut = geom::from_polydata(piece);
    // The comparison is exact on purpose: a cut point snapped to the apex would sit at 10.00001,
    // outside the box.
    EXPECT_EQ(cut.V.col(2).maxCoeff(), 10.0);
    // Three base corners and three separate cut points. The cut points are close together but must
    // not collapse into one.
    EXPECT_EQ(cut.V.rows(), 6);
}

TEST(PieceIo, ClipKeepsSinglePrecisionAndPointColours) {
    auto model = strip(40);
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(model->GetNumberOfPoints());
    colours->Fill(90);
    model->GetPointData()->AddArray(colours);
    // The box spans y from 0.2 to 0.8, while the strip has points only at y = 0 and y = 1. No
    // original point survives, so every point of the piece is a new one and its colour has to come
    // from the clip.
    auto piece = clip_by_box(model, {3, 0.5, 1.5}, {2.3, 0.6, 10});
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->GetPoints()->GetDataType(), VTK_FLOAT);
    auto* point_rgb = vtkUnsignedCharArray::SafeDownCast(piece->GetPointData()->GetArray("RGB"));
    ASSERT_NE(point_rgb, nullptr);
    EXPECT_EQ(point_rgb->GetNumberOfTuples(), piece->GetNumberOfPoints());
    // All source points hold 90, so any blend of them along a cut edge is 90 too.
    EXPECT_EQ(point_rgb->GetValue(0), 90);
}

TEST(PieceIo, UShapeSeparatesIntoTwoPartsLowerFaceFirst) {
    auto m = u_sheet();
    // The source number is the face's own index, so the parts can be traced back to the arms they
    // came from.
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) m.src_tri.push_back(static_cast<std::int32_t>(f));
    auto model = geom::to_polydata(m);
    auto piece = clip_by_box(model, {5, 2.5, 8}, {20, 10, 4});  // z from 6 to 10: the two arms
    ASSERT_NE(piece, nullptr);
    const auto parts = separate_parts(piece);
    ASSERT_EQ(parts.size(), 2u);
    const auto left = int_cells(parts[0], "SRC_TRI");
    const auto right = int_cells(parts[1], "SRC_TRI");
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    // With z from 6 to 10 only the upper two segments of each arm are met: faces 0 to 3 on the
    // left and 20 to 23 on the right. The part holding the lower face numbers must come first.
    EXPECT_LT(*std::max_element(left.begin(), left.end()), *std::min_element(right.begin(), right.end()));
    for (const auto& part : parts) {
        double b[6];
        part->GetBounds(b);  // each part holds only its own points
        // Each arm is flat in x. If a part still carried the points of the other arm, its bounds
        // would be 10 wide.
        EXPECT_LT(b[1] - b[0], 1e-9);
    }
    EXPECT_EQ(parts[0]->GetNumberOfPolys() + parts[1]->GetNumberOfPolys(), piece->GetNumberOfPolys());
    EXPECT_EQ(part_count(piece), 2u);
    EXPECT_EQ(part_count(model), 1u);

    // Counted on several threads: 90,000 faces in 30,000 strips of three, each strip one part;
    // points no face uses are no part.
    geom::IndexedMesh strips;
    // All points lie at the origin, so parts can only be told apart by the point ids their faces
    // share, not by position. The seven extra points belong to no face.
    strips.V = Eigen::MatrixX3d::Zero(5 * 30000 + 7, 3);
    strips.F.resize(90000, 3);
    for (int s = 0; s < 30000; ++s)
        for (int k = 0; k < 3; ++k) strips.F.row(3 * s + k) << 5 * s + k, 5 * s + k + 1, 5 * s + k + 2;
    // Each strip uses five points, 5 * s to 5 * s + 4, and the next strip starts at a fresh id, so
    // no two strips are joined.
    EXPECT_EQ(part_count(geom::to_polydata(strips)), 30000u);

    // One component: the input itself.
    const auto whole = separate_parts(model);
    ASSERT_EQ(whole.size(), 1u);
    // The same object comes back, not a copy, so changing the returned part changes the model as
    // well.
    EXPECT_EQ(whole[0].Get(), model.Get());
}

// Every triangle as its corner coordinates, starting from the smallest corner (so the
// orientation is kept), sorted: a mesh compared regardless of point and face order.
std::vector<std::array<std::array<double, 3>, 3>> oriented_triangles(vtkPolyData* pd) {
    const auto m = geom::from_polydata(pd);
    std::vector<std::array<std::array<double, 3>, 3>> out;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        std::array<std::array<double, 3>, 3> t;
        for (int c = 0; c < 3; ++c) t[c] = {m.V(m.F(f, c), 0), m.V(m.F(f, c), 1), m.V(m.F(f, c), 2)};
        // Corners compare by x, then y, then z. Rotating the smallest to the front keeps the
        // cyclic order; sorting the three corners instead would make a flipped triangle look equal
        // to the original.
        const auto first = std::min_element(t.begin(), t.end()) - t.begin();
        std::rotate(t.begin(), t.begin() + first, t.end());
        out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PieceIo, ClipMatchesVtkClipAndTheFaceGridChangesNothing) {
    for (const char* name : {"anchor_1k.stl", "armadillo_52k.stl"}) {
        const auto path = test::shared_mesh(name);
        if (!path) GTEST_SKIP() << "shared meshes are not available";
        auto model = morcela::io::read_piece_polydata(*path);
        // Built once per model and passed by pointer to all the clips below, so it has to outlive
        // them and the model must stay as it was when the grid was made.
        const cutkit::FaceGrid grid(model);
        double b[6];
        model->GetBounds(b);
        const Xyz mid{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
        const Xyz ext{b[1] - b[0], b[3] - b[2], b[5] - b[4]};
        int compared = 0;
        // Eighteen overlapping boxes per model. Along x they are 0.45 of the extent wide with
        // centres at 0.2, 0.5 and 0.8, so the outer ones reach slightly past the model and the
        // middle one lies within its bounds.
        for (int ix = 0; ix < 3; ++ix)
            for (int iy = 0; iy < 2; ++iy)
                for (int iz = 0; iz < 3; ++iz) {
                    const Xyz size{ext[0] * 0.45, ext[1] * 0.6, ext[2] * 0.4};
                    const Xyz center{b[0] + ext[0] * (0.2 + 0.3 * ix), b[2] + ext[1] * (0.3 + 0.4 * iy),
                                     b[4] + ext[2] * (0.2 + 0.3 * iz)};
                    auto exact = clip_by_box(model, center, size);
                    auto with_grid = clip_by_box(model, center, size, &grid);
                    auto plain = whole_model_clip(model, center, size);
                    ASSERT_EQ(exact == nullptr, plain == nullptr) << name;
                    ASSERT_EQ(exact == nullptr, with_grid == nullptr) << name;
                    // Some boxes may miss the surface; all three clips have already agreed on
                    // that. The count below makes sure that enough boxes held something to
                    // compare.
                    if (!exact) continue;
                    ++compared;
                    // The same surface as VTK's clip of the whole model, with no crack.
                    const double a = total_area(exact), ref = total_area(plain);
                    EXPECT_NEAR(a, ref, 1e-5 * ref) << name;  // float cut points
                    EXPECT_EQ(cracks(exact, center, size), 0) << name;
                    // Nothing outside the box, not even a hair (float points, float planes).
                    const auto m = geom::from_polydata(exact);
                    for (int k = 0; k < 3; ++k) {
                        // The plane is rounded to float before comparing, because the cut points
                        // are stored as floats. Against the double value, a point placed exactly
                        // on the rounded plane could seem to lie outside.
                        EXPECT_GE(m.V.col(k).minCoeff(), static_cast<float>(center[k] - size[k] / 2)) << name;
                        EXPECT_LE(m.V.col(k).maxCoeff(), static_cast<float>(center[k] + size[k] / 2)) << name;
                    }
                    // The grid only spares the faces far from the box.
                    EXPECT_EQ(oriented_triangles(exact), oriented_triangles(with_grid)) << name;
                    EXPECT_EQ(geom::from_polydata(exact).V, geom::from_polydata(with_grid).V) << name;
                }
        EXPECT_GT(compared, 5) << name;
        // A box around everything returns the closed model.
        auto all = clip_by_box(model, mid, {ext[0] * 2, ext[1] * 2, ext[2] * 2});
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(all->GetNumberOfPolys(), model->GetNumberOfPolys());
        EXPECT_EQ(boundary_edges(all), 0) << name;
    }
}

TEST(PieceIo, ColouredPlyRoundTripWithSidecar) {
    const auto dir = test::scratch_dir("piece_io_ply_roundtrip");
    auto model = geom::to_polydata(coloured_cube());
    const fs::path path = dir / "body.ply";
    // The sidecar is written from the polydata the writer returns, not from the model, so its
    // source numbers follow the faces as they were written.
    auto written = write_ply_cell_rgb(model, path);
    write_piece_sidecar(written, path);
    ASSERT_TRUE(fs::exists(dir / "body.paint.npz"));

    auto back = morcela::io::read_piece_polydata(path);
    EXPECT_EQ(back->GetNumberOfPolys(), 12);
    EXPECT_EQ(back->GetNumberOfPoints(), 8);  // corners merged again
    EXPECT_EQ(separate_parts(back).size(), 1u);
    EXPECT_EQ(boundary_edges(back), 0);
    EXPECT_EQ(int_cells(back, "SRC_TRI"), int_cells(model, "SRC_TRI"));
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(back->GetCellData()->GetArray("RGB"));
    ASSERT_NE(rgb, nullptr);
    for (vtkIdType f = 0; f < 12; ++f) {
        EXPECT_EQ(rgb->GetValue(3 * f), 20 * f);
        EXPECT_EQ(rgb->GetValue(3 * f + 1), 7);
        EXPECT_EQ(rgb->GetValue(3 * f + 2), 255 - f);
    }
}

// Three source numbers cannot belong to twelve faces, so none is attached, but the mesh and its
// colours still load. The second half then exports a piece that has colours but no source numbers.
TEST(PieceIo, SidecarOfTheWrongLengthIsIgnored) {
    const auto dir = test::scratch_dir("piece_io_sidecar_mismatch");
    const fs::path path = dir / "body.ply";
    write_ply_cell_rgb(geom::to_polydata(coloured_cube()), path);
    io::write_sidecar(path, std::vector<std::int32_t>{1, 2, 3});
    auto model = morcela::io::read_piece_polydata(path);
    EXPECT_EQ(model->GetCellData()->GetArray("SRC_TRI"), nullptr);
    ASSERT_NE(model->GetCellData()->GetArray("RGB"), nullptr);

    auto piece = clip_by_box(model, {5, 5, 5}, {20, 20, 8});
    ASSERT_NE(piece, nullptr);
    write_text(dir / "p_1.paint.npz", "stale");
    const fs::path out = export_piece(piece, dir / "p_1.stl");
    // The caller asks for .stl, but a coloured piece is stored as PLY and the path returned is the
    // one actually written. Callers have to go on with that path.
    EXPECT_EQ(out, dir / "p_1.ply");
    EXPECT_FALSE(fs::exists(dir / "p_1.paint.npz"));  // no provenance: the stale sidecar goes
}

TEST(PieceIo, SidecarFarLongerThanTheMeshIsRefusedUnread) {
    const auto dir = test::scratch_dir("piece_io_sidecar_longer");
    const fs::path path = dir / "body.ply";
    write_ply_cell_rgb(geom::to_polydata(coloured_cube()), path);
    // A million entries deflated to a few kilobytes, for a mesh of 12 faces.
    const std::vector<std::int32_t> src(1 << 20, 0);
    core::write_npz(io::sidecar_path(path), {{"src_tri", core::NpyArray(src)}}, true);

    test::LogCapture log;
    EXPECT_EQ(morcela::io::read_piece_polydata(path)->GetCellData()->GetArray("SRC_TRI"), nullptr);
    auto piece = geom::to_polydata(cube());
    add_cell_src_from_sidecar(piece, path);
    EXPECT_EQ(piece->GetCellData()->GetArray("SRC_TRI"), nullptr);
    const auto lines = log.captured();
    // The message is expected twice: once from loading the file and once from adding the sidecar
    // to a mesh already in memory. Both ways in must apply the limit.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("more than an array of at most 12 elements takes") != std::string::npos;
                            }),
              2);
}

TEST(PieceIo, ColouredPieceBecomesAPlyBesideItsSidecar) {
    const auto dir = test::scratch_dir("piece_io_coloured_piece");
    auto piece = geom::to_polydata(coloured_cube());
    // The name contains dots of its own. Only what follows the last one is replaced, so
    // 0.0.0_1.stl becomes 0.0.0_1.ply and not 0.ply.
    const fs::path out = export_piece(piece, dir / "0.0.0_1.stl");
    EXPECT_EQ(out, dir / "0.0.0_1.ply");
    EXPECT_TRUE(fs::exists(dir / "0.0.0_1.ply"));
    EXPECT_FALSE(fs::exists(dir / "0.0.0_1.stl"));
    EXPECT_EQ(io::load_sidecar(out), (std::vector<std::int32_t>{100, 101, 102, 103, 104, 105, 106, 107, 108,
                                                                   109, 110, 111}));
    // Only the piece and its sidecar: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(PieceIo, PlyByteLayout) {
    const auto dir = test::scratch_dir("piece_io_ply_bytes");
    auto mesh = strip(1000);
    set_uniform_cell_rgb(mesh, {1, 2, 3});
    const fs::path path = dir / "strip.ply";
    auto written = write_ply_cell_rgb(mesh, path);
    EXPECT_EQ(written->GetNumberOfPolys(), 1000);
    // The vertex count is 3000, not the 1002 points of the strip: each of the 1000 triangles
    // writes three corners of its own, so that a corner can carry the colour of its face.
    const std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex 3000\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1000\n"
        "property list uchar int vertex_indices\nend_header\n";
    const auto bytes = file_bytes(path);
    // A vertex takes 15 bytes, three 4-byte floats and three colour bytes. A face takes 13, one
    // count byte and three 4-byte indices.
    ASSERT_EQ(bytes.size(), header.size() + 15 * 3000 + 13 * 1000);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
    // Second triangle: corners 1, 2, 3 of the strip (x, y, z floats, then the colour).
    float x;
    const std::size_t second = header.size() + 3 * 15;
    std::memcpy(&x, &bytes[second + 15], 4);  // its second corner: point 2 of the strip
    EXPECT_EQ(x, 0.5f);
    EXPECT_EQ(bytes[second + 12], 1);
    EXPECT_EQ(bytes[second + 14], 3);
    const std::size_t faces = header.size() + 15 * 3000;
    std::int32_t index;
    // Skips the 13 bytes of face 0, then the count byte and two indices, to reach the third index
    // of face 1. Corners are numbered in sequence, so face 1 is 3, 4, 5.
    std::memcpy(&index, &bytes[faces + 13 + 1 + 8], 4);
    EXPECT_EQ(bytes[faces + 13], 3);
    EXPECT_EQ(index, 5);
    // A mesh without cell colours is refused, and the refusal must not leave a file behind.
    EXPECT_THROW(write_ply_cell_rgb(strip(4), dir / "plain.ply"), InternalError);
    EXPECT_FALSE(fs::exists(dir / "plain.ply"));
}

// The counterpart of the coloured export: without colours the piece becomes an STL, and a sidecar
// beside it that goes with a PLY of the same stem must be neither removed nor rewritten.
TEST(PieceIo, UncolouredPieceIsAnStlAndLeavesThePlySidecarAlone) {
    const auto dir = test::scratch_dir("piece_io_plain_piece");
    write_text(dir / "p_2.paint.npz", "belongs to p_2.ply");
    auto piece = geom::to_polydata(cube());
    set_no_provenance_cells(piece);
    EXPECT_EQ(export_piece(piece, dir / "p_2.stl"), dir / "p_2.stl");
    const auto bytes = file_bytes(dir / "p_2.stl");
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle, here 684
    // bytes.
    ASSERT_EQ(bytes.size(), 84u + 50 * 12);
    EXPECT_EQ(file_bytes(dir / "p_2.paint.npz").size(), std::string("belongs to p_2.ply").size());
    EXPECT_FALSE(fs::exists(dir / "p_2.stl.nopaint.npz"));

    // STL data is never written under a .ply name.
    EXPECT_EQ(export_piece(piece, dir / "p_3.ply"), dir / "p_3.stl");
    EXPECT_FALSE(fs::exists(dir / "p_3.ply"));
    auto back = morcela::io::read_piece_polydata(dir / "p_3.stl");
    EXPECT_EQ(back->GetNumberOfPolys(), 12);
    // STL repeats the corners of every triangle, 36 of them here. Reading merges them into the 8
    // corners of the cube.
    EXPECT_EQ(back->GetNumberOfPoints(), 8);
}

TEST(PieceIo, PointColouredPieceIsASharedVertexPly) {
    const auto dir = test::scratch_dir("piece_io_point_rgb");
    auto piece = geom::to_polydata(cube());
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    colours->SetNumberOfTuples(8);
    for (vtkIdType i = 0; i < 8; ++i) {
        // Blue holds the point's own number, so a face colour read back reveals which point it was
        // taken from.
        const unsigned char c[3] = {10, 20, static_cast<unsigned char>(i)};
        colours->SetTypedTuple(i, c);
    }
    piece->GetPointData()->AddArray(colours);
    set_no_provenance_cells(piece);
    const fs::path out = export_piece(piece, dir / "p.stl");
    EXPECT_EQ(out, dir / "p.ply");
    // The -1 entries, meaning no source face, are written out for a PLY, one per face.
    EXPECT_EQ(io::load_sidecar(out), std::vector<std::int32_t>(12, -1));
    auto back = morcela::io::read_piece_polydata(out);
    // With colours on the points there is no need to give each face its own corners, so the 8
    // points stay shared.
    EXPECT_EQ(back->GetNumberOfPoints(), 8);
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(back->GetCellData()->GetArray("RGB"));
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->GetValue(2), 0);          // face 0 (0, 2, 1) starts at point 0
    EXPECT_EQ(rgb->GetValue(3 * 2 + 2), 4);  // face 2 (4, 5, 6) starts at point 4
}

TEST(PieceIo, ArrayOperations) {
    auto pd = geom::to_polydata(cube());
    set_uniform_cell_rgb(pd, {9, 8, 7});
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(pd->GetCellData()->GetArray("RGB"));
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->GetNumberOfTuples(), 12);
    // The last byte of the array, blue of face 11, shows that the fill reaches the end.
    EXPECT_EQ(rgb->GetValue(3 * 11 + 2), 7);
    set_no_provenance_cells(pd);
    EXPECT_EQ(int_cells(pd, "SRC_TRI"), std::vector<int>(12, -1));
    EXPECT_EQ(pd->GetCellData()->GetArray("SRC_TRI")->GetDataType(), VTK_INT);

    // Nothing happens on a mesh without faces or without point colours.
    auto empty = vtkSmartPointer<vtkPolyData>::New();
    set_uniform_cell_rgb(empty, {1, 1, 1});
    set_no_provenance_cells(empty);
    add_cell_rgb_from_points(empty);
    EXPECT_EQ(empty->GetCellData()->GetNumberOfArrays(), 0);
    add_cell_rgb_from_points(pd);
    EXPECT_EQ(rgb->GetValue(0), 9);  // unchanged: no point colours

    // Polygons other than triangles take their first point's colour too.
    auto quad = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    for (int i = 0; i < 5; ++i) points->InsertNextPoint(i, i * i, 0);
    quad->SetPoints(points);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    // Neither cell starts at its lowest point id, so taking the smallest corner or the cell number
    // instead of the first corner would give other values than 3 and 4.
    const vtkIdType a[4] = {3, 1, 2, 0}, b[3] = {4, 0, 1};
    cells->InsertNextCell(4, a);
    cells->InsertNextCell(3, b);
    quad->SetPolys(cells);
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGB");
    colours->SetNumberOfComponents(3);
    for (unsigned char i = 0; i < 5; ++i) colours->InsertNextTypedTuple(std::array<unsigned char, 3>{i, i, i}.data());
    quad->GetPointData()->AddArray(colours);
    add_cell_rgb_from_points(quad);
    auto* quad_rgb = vtkUnsignedCharArray::SafeDownCast(quad->GetCellData()->GetArray("RGB"));
    ASSERT_NE(quad_rgb, nullptr);
    EXPECT_EQ(quad_rgb->GetValue(0), 3);
    EXPECT_EQ(quad_rgb->GetValue(3), 4);
}

// Each damaged file must end in a std::runtime_error. A failed allocation throws std::bad_alloc,
// which is not one, so a wrong count has to be noticed before memory is requested for it.
TEST(PieceIo, LoadMeshRefusesBrokenFiles) {
    const auto dir = test::scratch_dir("piece_io_bad_files");
    EXPECT_THROW(morcela::io::read_piece_polydata(dir / "missing.stl"), std::runtime_error);

    const std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    std::string vertices(36, '\0');
    const float one = 1.0f;
    // Each vertex takes 12 bytes, so offset 12 is x of point 1 and offset 28 is y of point 2. The
    // triangle is (0, 0, 0), (1, 0, 0), (0, 1, 0), which has an area and is not dropped as
    // collapsed.
    std::memcpy(&vertices[12], &one, 4);
    std::memcpy(&vertices[28], &one, 4);
    std::string face(13, '\0');
    face[0] = 3;
    const std::int32_t indices[3] = {0, 1, 2};
    std::memcpy(&face[1], indices, 12);

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string bad_index = face;
    const std::int32_t far = 7;
    // Offset 9 is the third index, after the count byte and two indices. It now asks for point 7
    // of a file with three points.
    std::memcpy(&bad_index[9], &far, 4);
    // The truncated file stops after 6 of the 13 face bytes. The oversized count declares
    // 4,000,000,000 vertices, which still fits an unsigned 32-bit number, but is followed by the
    // data of three.
    const std::vector<Case> cases{
        {"truncated", header + vertices + face.substr(0, 6)},
        {"index out of range", header + vertices + bad_index},
        {"count beyond the file",
         "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n" + vertices},
        {"no magic", "plx\n"},
        {"no end of header", "ply\nformat ascii 1.0\nelement vertex 1\n"},
        {"text that is no number", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                                   "property float z\nend_header\n1 2 zz\n"},
    };
    for (const Case& c : cases) {
        write_text(dir / "bad.ply", c.bytes);
        EXPECT_THROW(morcela::io::read_piece_polydata(dir / "bad.ply"), std::runtime_error) << c.what;
    }
    // The same bytes without damage load as one face, which shows that the failures above come
    // from the damage and not from the hand-made header.
    write_text(dir / "good.ply", header + vertices + face);
    EXPECT_EQ(morcela::io::read_piece_polydata(dir / "good.ply")->GetNumberOfPolys(), 1);

    // Non-finite coordinates are refused; a file without triangles is an empty mesh.
    auto m = cube();
    m.V(3, 1) = std::numeric_limits<double>::infinity();
    // The infinity passes through the writer and must be caught on reading.
    io::write_stl(dir / "inf.stl", m);
    EXPECT_THROW(morcela::io::read_piece_polydata(dir / "inf.stl"), std::runtime_error);
    geom::IndexedMesh none;
    none.F.resize(0, 3);
    io::write_stl(dir / "none.stl", none);
    EXPECT_EQ(morcela::io::read_piece_polydata(dir / "none.stl")->GetNumberOfPolys(), 0);
    // It begins with solid, as a text STL does, but what follows does not parse. That is an error,
    // not an empty mesh.
    write_text(dir / "garbage.stl", "solid x\n facet normal nonsense\n");
    EXPECT_THROW(morcela::io::read_piece_polydata(dir / "garbage.stl"), std::runtime_error);
}

// Reads a file with variations a hand-written PLY may have: CR LF line ends, a comment line, the
// list name vertex_index instead of vertex_indices, and polygons of different sizes.
TEST(PieceIo, AsciiPlyWithPolygonsAndVertexColours) {
    const auto dir = test::scratch_dir("piece_io_ascii_ply");
    write_text(dir / "quad.ply",
               "ply\r\nformat ascii 1.0\r\ncomment made by hand\r\nelement vertex 5\r\nproperty float x\r\n"
               "property float y\r\nproperty float z\r\nproperty uchar red\r\nproperty uchar green\r\n"
               "property uchar blue\r\nelement face 3\r\nproperty list uchar int vertex_index\r\nend_header\r\n"
               "0 0 0 255 0 0\r\n1 0 0 0 255 0\r\n1 1 0 0 0 255\r\n0 1 0 9 9 9\r\n5 5 5 1 1 1\r\n"
               "4 0 1 2 3\r\n2 0 4\r\n3 1 4 2\r\n");
    auto mesh = morcela::io::read_piece_polydata(dir / "quad.ply");
    EXPECT_EQ(mesh->GetNumberOfPolys(), 3);  // the quad in two triangles, the two-corner face skipped
    auto* rgb = vtkUnsignedCharArray::SafeDownCast(mesh->GetCellData()->GetArray("RGB"));
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->GetValue(0), 255);  // the quad's first point is red
    // Value 3 is red of the second triangle. Both halves of the quad must have the colour of the
    // quad's first point, not of the corner each half might start at.
    EXPECT_EQ(rgb->GetValue(3), 255);
    // Value 7 is green of face 2 (2 * 3 + 1). That face is 1, 4, 2, and point 1 is pure green.
    EXPECT_EQ(rgb->GetValue(7), 255);  // the last face starts at the green point
}

// The polydata load_mesh builds straight from an STL file: the same points, in the same order,
// and the same triangles as the mesh read_stl gives with its collapsed triangles dropped.
TEST(PieceIo, StlLoadsAsTheMeshReadStlGives) {
    const auto same_as_read_stl = [](const fs::path& path) {
        // The check runs for several files, so the path is added to the messages of any failure
        // inside it.
        SCOPED_TRACE(path.string());
        geom::IndexedMesh expected = io::read_stl(path);
        // Only the expected mesh needs this step, since the direct loader must already have left
        // the collapsed triangles out.
        geom::drop_collapsed_faces(expected);
        const auto pd = morcela::io::read_piece_polydata(path);
        ASSERT_EQ(pd->GetPoints()->GetDataType(), VTK_FLOAT);
        const geom::IndexedMesh got = geom::from_polydata(pd);
        EXPECT_EQ(got.V, expected.V);
        EXPECT_EQ(got.F, expected.F);
    };
    const auto dir = test::scratch_dir("piece_io_stl_load");
    // Two triangles sharing an edge (one corner written as -0), one collapsed, one on its own.
    geom::IndexedMesh m;
    m.V.resize(7, 3);
    // Point 3 equals point 0 when compared as a number, but -0.0 has a different bit pattern.
    // Merging by value and merging by bytes would number the points differently, so both readers
    // have to treat it alike.
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, -0.0, 0, 0, 1, 1, 0, 5, 5, 5, 6, 5, 5;
    m.F.resize(4, 3);
    // The third triangle uses point 5 twice and has to disappear, while the faces after it keep
    // their order.
    m.F << 0, 1, 2, 2, 1, 4, 5, 5, 6, 3, 6, 2;
    io::write_stl(dir / "binary.stl", m);
    same_as_read_stl(dir / "binary.stl");
    write_text(dir / "ascii.stl",
               "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
               "facet normal 0 0 1\nouter loop\nvertex 0 1 0\nvertex 1 0 0\nvertex 1 1 0\nendloop\nendfacet\n"
               "facet normal 0 0 1\nouter loop\nvertex 2 2 2\nvertex 2 2 2\nvertex 3 2 2\nendloop\nendfacet\nendsolid t\n");
    same_as_read_stl(dir / "ascii.stl");
    geom::IndexedMesh none;
    none.V.resize(0, 3);
    none.F.resize(0, 3);
    io::write_stl(dir / "empty.stl", none);
    // An STL without triangles loads as an empty mesh and does not throw.
    EXPECT_EQ(morcela::io::read_piece_polydata(dir / "empty.stl")->GetNumberOfPolys(), 0);
    for (const char* name : {"armadillo_52k.stl", "platform_6bodies_17k.stl"})
        if (const auto path = test::shared_mesh(name)) same_as_read_stl(*path);
}
