// A model clipped by boxes, each part capped and welded: every piece must come out closed
// and manifold, and the pieces of a grid must add up to the model's volume.
#include "cutkit/piece_judge.hpp"
#include "folded_cap.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"

#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

#include <vtkAppendPolyData.h>
#include <vtkCleanPolyData.h>
#include <vtkPolyData.h>

using namespace morcela;
using surfacic::BoxFace;
using surfacic::Xyz;

namespace {

struct Box {
    Xyz center, size;
};

struct SplitOutcome {
    std::vector<geom::IndexedMesh> pieces;
    // Per piece: the non-manifold edges of its clipped surface alone once points are told
    // apart by their coordinates, where sheets of the model lying on one another are cut.
    std::vector<std::size_t> coinciding;
    std::size_t exact_faces = 0;
    std::size_t capped_faces = 0;
};

vtkSmartPointer<vtkPolyData> merge_parts(const std::vector<vtkSmartPointer<vtkPolyData>>& parts) {
    if (parts.size() == 1) return parts.front();
    auto append = vtkSmartPointer<vtkAppendPolyData>::New();
    for (const auto& p : parts) append->AddInputData(p);
    auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
    clean->SetInputConnection(append->GetOutputPort());
    clean->SetTolerance(0.0);
    clean->ConvertPolysToLinesOff();
    clean->ConvertLinesToPointsOff();
    clean->Update();
    return clean->GetOutput();
}

SplitOutcome split_into(vtkPolyData* model, const std::vector<Box>& boxes) {
    SplitOutcome out;
    for (const auto& box : boxes) {
        auto clipped = surfacic::clip_by_box(model, box.center, box.size);
        if (!clipped) continue;
        // One body: the fragments are joined back into one part before capping.
        for (auto& part : {merge_parts(surfacic::separate_parts(clipped))}) {
            const auto caps = surfacic::build_all_caps(model, part, box.center, box.size);
            out.exact_faces += std::count_if(caps.contours.begin(), caps.contours.end(),
                                             [](const auto& c) { return c.has_value(); });
            out.capped_faces += static_cast<std::size_t>(caps.face_count());
            auto closed = surfacic::close_piece_with_caps(part, caps, box.center, box.size);
            out.pieces.push_back(geom::from_polydata(closed));
            out.coinciding.push_back(
                geom::edge_report(geom::merge_identical_points(geom::from_polydata(part))).non_manifold);
        }
    }
    return out;
}

// A grid of nx x ny x nz boxes over the bounds, the cut planes placed at odd fractions
// so that they fall between and through vertices alike.
std::vector<Box> grid_over(const geom::IndexedMesh& m, int nx, int ny, int nz) {
    const Eigen::RowVector3d lo = m.V.colwise().minCoeff().array() - 1.0;
    const Eigen::RowVector3d hi = m.V.colwise().maxCoeff().array() + 1.0;
    const int n[3] = {nx, ny, nz};
    auto cut = [&](int axis, int i) {
        if (i == 0) return lo[axis];
        if (i == n[axis]) return hi[axis];
        const double t = (i + 0.137 * (axis + 1)) / n[axis];
        return lo[axis] + t * (hi[axis] - lo[axis]);
    };
    std::vector<Box> boxes;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) {
                const Xyz a{cut(0, i), cut(1, j), cut(2, k)}, b{cut(0, i + 1), cut(1, j + 1), cut(2, k + 1)};
                boxes.push_back({{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2},
                                 {b[0] - a[0], b[1] - a[1], b[2] - a[2]}});
            }
    return boxes;
}

// Where a piece is open: the first few edges used once or more than twice.
void print_open_edges(const geom::IndexedMesh& m) {
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            uses[{std::min(a, b), std::max(a, b)}]++;
        }
    int shown = 0;
    for (const auto& [e, n] : uses) {
        if (n == 2 || shown >= 4) continue;
        ++shown;
        std::cout << "    edge used " << n << "x: (" << m.V.row(e.first) << ") - (" << m.V.row(e.second) << ")\n";
    }
}

// The piece closed by its caps: no open, turned or flat edge, and the volume it should hold.
void expect_capped_sound(vtkPolyData* piece, const surfacic::CapResult& caps, const Xyz& center, const Xyz& size,
                         double volume) {
    const auto closed = geom::from_polydata(surfacic::close_piece_with_caps(piece, caps, center, size));
    const auto merged = geom::merge_identical_points(closed);
    const auto report = geom::edge_report(merged);
    EXPECT_EQ(report.boundary + report.misoriented + report.degenerate_faces, 0u)
        << "boundary " << report.boundary << ", misoriented " << report.misoriented;
    if (report.boundary) print_open_edges(merged);
    EXPECT_NEAR(geom::signed_volume(closed), volume, 1e-3);
}

void expect_closed_and_complete(const geom::IndexedMesh& model, const SplitOutcome& split, const std::string& what,
                                std::size_t min_pieces = 2) {
    ASSERT_GE(split.pieces.size(), min_pieces) << what;
    // A piece crosses itself only where the model does.
    const bool sound_model = test::self_intersections(model) == 0;
    double total = 0;
    for (std::size_t i = 0; i < split.pieces.size(); ++i) {
        const auto merged = geom::merge_identical_points(split.pieces[i]);
        const auto report = geom::edge_report(merged);
        const std::size_t allowed = i < split.coinciding.size() ? split.coinciding[i] : 0;
        const bool closed = report.boundary == 0 && report.misoriented == 0 && report.degenerate_faces == 0 &&
                            report.non_manifold <= allowed;
        EXPECT_TRUE(closed) << what << " piece " << i << ": boundary " << report.boundary << ", non-manifold "
                            << report.non_manifold << " (" << allowed << " where the model's sheets coincide)"
                            << ", misoriented " << report.misoriented << ", degenerate " << report.degenerate_faces;
        if (!closed) print_open_edges(merged);
        if (sound_model) {
            EXPECT_EQ(test::self_intersections(split.pieces[i]), 0u) << what << " piece " << i << " crosses itself";
        }
        const double v = geom::signed_volume(split.pieces[i]);
        EXPECT_GT(v, 0.0) << what << " piece " << i;
        total += v;
    }
    const double expected = geom::signed_volume(model);
    EXPECT_NEAR(total, expected, 1e-6 * std::abs(expected)) << what;
}

vtkSmartPointer<vtkPolyData> as_float_polydata(const geom::IndexedMesh& m) {
    // Models reach the engine with float points, as the readers give them.
    geom::IndexedMesh f = m;
    f.V = m.V.cast<float>().cast<double>();
    auto pd = geom::to_polydata(f);
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToFloat();
    pts->DeepCopy(pd->GetPoints());
    pd->SetPoints(pts);
    return pd;
}

}  // namespace

TEST(SplitClosure, FixturesCloseAndAddUp) {
    struct Case {
        const char* what;
        geom::IndexedMesh model;
        std::vector<Box> boxes;
    };
    const auto tube = test::extrude(test::circle_ring(0, 0, 20, 48), {test::circle_ring(0, 0, 12, 40)}, {0, 30});
    // A U: two legs joined at the bottom; a cut across the legs gives two loops.
    const test::Ring2 u_shape = {{0, 0}, {30, 0}, {30, 40}, {20, 40}, {20, 10}, {10, 10}, {10, 40}, {0, 40}};
    const auto u_model = test::extrude(u_shape, {}, {0, 8});
    const auto rod_in_tube = test::concat(
        {tube, test::extrude(test::circle_ring(0, 0, 6, 24), {}, {-5, 35})});
    const auto stacked = test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 5, 10});  // vertices at z = 5
    // An L standing in x-z, its step face lying in the plane z = 5.
    auto step = test::extrude({{0, 0}, {20, 0}, {20, 5}, {10, 5}, {10, 10}, {0, 10}}, {}, {0, 10});
    step.V.col(1).swap(step.V.col(2));
    step.F.col(1).swap(step.F.col(2));  // the swap mirrors the mesh: keep the faces outward
    // A cube whose top front edge holds a point M at its middle, with the zero-area triangle
    // along that edge a valid closed mesh needs there.
    geom::IndexedMesh sliver;
    sliver.V.resize(9, 3);
    sliver.V << 0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0, 0, 0, 10, 10, 0, 10, 10, 10, 10, 0, 10, 10, 5, 0, 10;
    sliver.F.resize(13, 3);
    sliver.F << 0, 2, 1, 0, 3, 2, 4, 8, 6, 8, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6,
        1, 6, 5;
    sliver = test::concat({sliver});
    sliver.F.conservativeResize(14, 3);
    sliver.F.row(13) << 4, 5, 8;
    const std::vector<Case> cases = {
        {"a zero-area triangle across the cut", sliver, {{{1.35, 5, 5}, {4.7, 12, 12}}, {{7.35, 5, 5}, {7.3, 12, 12}}}},
        {"tube across its axis (cap with a hole)", tube, {{{0, 0, 7.5}, {50, 50, 15.3}}, {{0, 0, 22.65}, {50, 50, 15}}}},
        {"U cut across both legs", u_model, {{{15, 12.5, 4}, {40, 25, 10}}, {{15, 32.5, 4}, {40, 15, 10}}}},
        {"rod inside a tube", rod_in_tube, {{{0, 0, 5}, {60, 60, 30.2}}, {{0, 0, 27.6}, {60, 60, 15}}}},
        {"model wider than the box (arcs closed along the rectangle)", tube,
         {{{-10, 0, 15}, {30, 60, 40}}, {{15, 0, 15}, {20, 60, 40}}, {{32.5, 0, 15}, {15, 60, 40}}}},
        {"vertex ring exactly on the cut plane", stacked, {{{5, 5, 2.5}, {20, 20, 5}}, {{5, 5, 7.5}, {20, 20, 5}}}},
        {"a face of the model lying in the cut plane", step, {{{10, 5, 2}, {30, 20, 6}}, {{10, 5, 8}, {30, 20, 6}}}},
    };
    for (const auto& c : cases) {
        auto pd = as_float_polydata(c.model);
        const auto split = split_into(pd, c.boxes);
        expect_closed_and_complete(geom::from_polydata(pd), split, c.what);
        EXPECT_EQ(split.exact_faces, split.capped_faces) << c.what << ": every cap should come from the exact contour";
    }
}

TEST(SplitClosure, CapsFindThePiecePointsAfterAMergedSpeck) {
    // A flat body thinner than the merge tolerance, numbered first: the caps merge its points,
    // which must not shift the ids by which the cap finds the tube's points on the plane.
    const auto tube = test::extrude(test::circle_ring(0, 0, 20, 48), {test::circle_ring(0, 0, 12, 40)}, {0, 30});
    const auto speck = test::extrude(test::rect_ring(22, 0, 22 + 1e-4, 1e-4), {}, {10, 10 + 3e-5});
    auto pd = as_float_polydata(test::concat({speck, tube}));
    const Box box{{0, 0, 7.5}, {50, 50, 15.3}};
    auto clipped = surfacic::clip_by_box(pd, box.center, box.size);
    ASSERT_TRUE(clipped);
    const auto caps = surfacic::build_all_caps(pd, clipped, box.center, box.size);
    int contours = 0;
    for (const auto& contour : caps.contours) {
        if (!contour) continue;
        ++contours;
        for (const auto& loop : contour->loops)
            for (std::size_t k = 0; k < loop.point_ids.size() && k < loop.coords_2d.size(); ++k) {
                if (loop.point_ids[k] < 0) continue;
                ASSERT_LT(loop.point_ids[k], clipped->GetNumberOfPoints());
                double q[3];
                clipped->GetPoint(loop.point_ids[k], q);
                EXPECT_FLOAT_EQ(static_cast<float>(q[contour->u_idx]), static_cast<float>(loop.coords_2d[k][0]));
                EXPECT_FLOAT_EQ(static_cast<float>(q[contour->v_idx]), static_cast<float>(loop.coords_2d[k][1]));
            }
    }
    EXPECT_EQ(contours, 1);
    auto closed = geom::from_polydata(surfacic::close_piece_with_caps(clipped, caps, box.center, box.size));
    const auto report = geom::edge_report(geom::merge_identical_points(closed));
    EXPECT_TRUE(report.closed_manifold()) << "boundary " << report.boundary << ", non-manifold " << report.non_manifold;
    EXPECT_LE(closed.V.col(2).maxCoeff(), 15.15 + 1e-5);
}

TEST(SplitClosure, SheetsMeetingABoxSideAtOnePointCloseOnCapsOfTheirOwn) {
    // The clipped surface of two blocks lying on one another along y = 4, each with points of
    // its own there, meeting the box's +x side at one shared point: each section closes on a
    // cap of its own at the bottom and the top, and the +x cap, which sees one section, has a
    // corner where the other faces' sections end on its edges.
    const auto walls = test::polyline_walls(
        {{10, 1}, {2, 1}, {2, 3.9}, {6, 4}, {10, 4}, {8, 4}, {4, 4}, {1, 4}, {1, 7}, {10, 7}}, 0, 10);
    auto pd = as_float_polydata(walls);
    const Xyz center{5, 5, 5}, size{10, 10, 10};
    const auto caps = surfacic::build_all_caps(pd, pd, center, size);
    EXPECT_EQ(caps.face_count(), 3);
    for (const auto face : {BoxFace::PositiveX, BoxFace::PositiveZ, BoxFace::NegativeZ})
        EXPECT_TRUE(caps.contours[face].has_value()) << face;
    expect_capped_sound(pd, caps, center, size, (23.8 + 27.0) * 10.0);
}

TEST(SplitClosure, SheetsLyingOnOneAnotherUpToABoxSideCloseAsASlitInTheCap) {
    // The clipped surface of a block whose two halves lie on one another along y = 4 from x = 3
    // to the box's +x side: each half keeps points of its own there, and the two meet at one
    // point on the side. The section of the bottom and top faces is a slit running in from the
    // border, whose walk starts at its tip: the cap keeps the edges of both sheets.
    const auto outline = test::polyline_walls({{10, 1}, {1, 1}, {1, 7}, {10, 7}}, 0, 10);
    const auto slit = test::polyline_walls(
        {{3, 4}, {4, 4}, {6, 4}, {8, 4}, {10, 4}, {8.5, 4}, {6.5, 4}, {4.5, 4}, {3, 4}}, 0, 10);
    auto pd = as_float_polydata(test::concat({outline, slit}));
    const Xyz center{5, 5, 5}, size{10, 10, 10};
    const auto caps = surfacic::build_all_caps(pd, pd, center, size);
    for (const auto face : {BoxFace::PositiveZ, BoxFace::NegativeZ}) {
        ASSERT_TRUE(caps.contours[face].has_value()) << face;
        EXPECT_EQ(caps.contours[face]->loops.size(), 1u) << face << ": the slit is a part of the loop";
    }
    // The +x cap sees the two halves side by side; only the bottom and top hold the slit.
    expect_capped_sound(pd, caps, center, size, 9.0 * 6.0 * 10.0);
}

TEST(SplitClosure, CapsLieOnTheirBoxFaces) {
    const auto tube = test::extrude(test::circle_ring(0, 0, 20, 48), {test::circle_ring(0, 0, 12, 40)}, {0, 30});
    auto pd = as_float_polydata(tube);
    const Box box{{0, 0, 10}, {50, 50, 12}};  // cut faces at z = 4 and z = 16
    const auto split = split_into(pd, {box});
    ASSERT_EQ(split.pieces.size(), 1u);
    const auto& piece = split.pieces[0];
    int on_low = 0, on_high = 0;
    for (Eigen::Index f = 0; f < piece.F.rows(); ++f) {
        const double z0 = piece.V(piece.F(f, 0), 2), z1 = piece.V(piece.F(f, 1), 2), z2 = piece.V(piece.F(f, 2), 2);
        if (z0 == 4.0 && z1 == 4.0 && z2 == 4.0) ++on_low;
        if (z0 == 16.0 && z1 == 16.0 && z2 == 16.0) ++on_high;
        EXPECT_GE(std::min({z0, z1, z2}), 4.0 - 1e-5);
        EXPECT_LE(std::max({z0, z1, z2}), 16.0 + 1e-5);
    }
    EXPECT_GT(on_low, 40);
    EXPECT_GT(on_high, 40);
}

TEST(SplitClosure, PinholesCloseWithoutLyingOnTheFacesAroundThem) {
    // The corner of a hull far from the origin, its pinhole open: where a cap's face walks two
    // edges of the hole, it is folded over the hole and gives way to the fill; a plain hole is
    // filled as it is. Either way the piece comes out closed and its judge finds nothing.
    const test::FoldedCap c = test::folded_cap();
    const auto opened = test::without_faces(c.piece, c.first_fill, c.first_fill + 2);
    const auto closed = test::without_faces(opened, c.folded_face, c.folded_face + 1, {{9, 5, 6}});
    cutkit::JudgeOptions o;
    o.origin = c.lo;
    for (int a = 0; a < 3; ++a) {
        o.bands.push_back({a, c.lo[static_cast<std::size_t>(a)], 0.1});
        o.bands.push_back({a, c.hi[static_cast<std::size_t>(a)], 0.1});
    }
    struct Case {
        const char* name;
        geom::IndexedMesh piece;
    };
    for (const Case& k : {Case{"a cap's face folded over the hole", opened},
                          Case{"a plain hole", test::without_faces(closed, 21, 22)}}) {
        const auto pd = geom::to_polydata(k.piece);
        const auto mended = surfacic::close_pinholes(pd, 64 * cutkit::float_rounding(c.hi[0]));
        ASSERT_NE(mended.Get(), pd.Get()) << k.name;
        EXPECT_TRUE(surfacic::is_closed_manifold(mended)) << k.name;
        EXPECT_EQ(mended->GetNumberOfCells(), closed.F.rows()) << k.name;
        const auto r = cutkit::judge_piece(mended, o);
        EXPECT_TRUE(r.sound()) << k.name << ": " << r.problems();
        EXPECT_NEAR(r.volume, cutkit::judge_piece(geom::to_polydata(closed), o).volume, 1e-9) << k.name;
    }
}

TEST(SplitClosure, RealMeshesSplitIntoClosedPieces) {
    // The platform's bed holds sheets microns apart and sheets lying on one another: where a
    // cut crosses the latter, their cut points share float coordinates in the clipped surface
    // itself, and only there may an edge be used more than twice.
    const char* names[] = {"anchor_1k.stl", "fandisk_13k.stl", "cheese_18k.stl", "armadillo_52k.stl",
                           "platform_6bodies_17k.stl"};
    bool any = false;
    for (const char* name : names) {
        const auto path = test::shared_mesh(name);
        if (!path) continue;
        any = true;
        auto model = io::read_piece_polydata(*path);
        const auto indexed = geom::from_polydata(model);
        const auto boxes = grid_over(indexed, 2, 2, 3);
        // Bodies are split on their own, as the pipeline regroups fragments by body.
        SplitOutcome split;
        for (auto& body : surfacic::separate_parts(model)) {
            auto one = split_into(body, boxes);
            for (auto& p : one.pieces) split.pieces.push_back(std::move(p));
            split.coinciding.insert(split.coinciding.end(), one.coinciding.begin(), one.coinciding.end());
            split.exact_faces += one.exact_faces;
            split.capped_faces += one.capped_faces;
        }
        expect_closed_and_complete(indexed, split, name, 4);
    }
    if (!any) GTEST_SKIP() << "shared meshes are absent";
}

TEST(SplitClosure, FaceAHairOffAPlaneGivesClosedPiecesThatAddUp) {
    // A block whose top face lies just above or below the cut plane z = 10: both boxes take
    // the same decision, so the pieces close and the volumes add up.
    for (const double offset : {1e-9, -1e-9, 1e-6, -1e-6, 1e-4, -1e-4, 1e-3, -1e-3}) {
        const auto block = test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 10 + offset});
        auto pd = as_float_polydata(block);
        const auto split = split_into(pd, {{{10, 10, 5}, {30, 30, 10}}, {{10, 10, 15}, {30, 30, 10}}});
        expect_closed_and_complete(geom::from_polydata(pd), split, "offset " + std::to_string(offset), 1);
    }
}

TEST(SplitClosure, TinyBodiesWherePlanesMeetCloseInEveryBox) {
    // A cube 0.01 mm wide on the corner of eight boxes, and a rod 0.04 mm thick along an edge
    // of four: every part is a closed piece of positive volume.
    const auto tiny = test::extrude(test::rect_ring(-0.005, -0.005, 0.005, 0.005), {}, {-0.005, 0.005});
    const auto rod = test::extrude(test::rect_ring(-0.02, -0.02, 0.02, 0.02), {}, {-5, 5});
    for (const auto& [what, model] : {std::pair{"tiny cube", tiny}, std::pair{"thin rod", rod}}) {
        auto pd = as_float_polydata(model);
        std::vector<Box> boxes;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k)
                    boxes.push_back({{i ? 5.0 : -5.0, j ? 5.0 : -5.0, k ? 5.0 : -5.0}, {10, 10, 10}});
        expect_closed_and_complete(geom::from_polydata(pd), split_into(pd, boxes), what, 4);
    }
}
