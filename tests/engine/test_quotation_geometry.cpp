/*
 * Checks the geometry behind print poses on small hand-made shapes whose answers can be worked out
 * on paper. Poses are chosen from plain numbers: piece size, cap areas, contact areas and a size
 * limit. The cut-face tests go from triangles on a box plane to an outline, then to its hole areas
 * and the sockets counted from them. The tests share no state, and the one that reads and writes
 * piece files works in a scratch directory of its own.
 */
#include "quotation/print_pose.hpp"

#include "core/error.hpp"
#include "file_text.hpp"
#include "body_fixtures.hpp"
#include "quotation_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using planning::BOX_FACES;

// Builds the expected normal from the face's axis and sign alone, so NegativeX gives (-1, 0, 0)
// and the check below does not lean on rotation_matrix.
Eigen::Vector3d outward(BoxFace face) {
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    n[planning::face_axis(face)] = planning::face_sign(face);
    return n;
}

TEST(PrintPose, EveryRotationIsAnIntegerTurnThatPutsItsFaceDown) {
    for (BoxFace face : BOX_FACES) {
        // A determinant of 1 rules out a mirror image, which could also put the face down but
        // would print the piece left-handed.
        const Eigen::Matrix3d R = rotation_matrix(face);
        EXPECT_DOUBLE_EQ(R.determinant(), 1.0) << planning::face_name(face);
        // With entries of 0, 1 and -1 alone a turn just swaps and negates coordinates, so it adds
        // no rounding to the points.
        EXPECT_TRUE((R.array().abs() == 0.0 || R.array().abs() == 1.0).all());
        EXPECT_TRUE((R * outward(face)).isApprox(Eigen::Vector3d(0, 0, -1))) << planning::face_name(face);
    }
    EXPECT_TRUE(rotation_matrix(std::nullopt).isIdentity());
    // With -X down the X extent of 10 becomes the height and the old height of 30 moves to X; with
    // +Y down the 20 becomes the height and X keeps its 10.
    EXPECT_EQ(rotated_size({10, 20, 30}, BoxFace::NegativeX), (Vec3{30, 20, 10}));
    EXPECT_EQ(rotated_size({10, 20, 30}, BoxFace::PositiveY), (Vec3{10, 30, 20}));
}

TEST(PrintPose, FitTestAllowsAQuarterTurnOnTheBed) {
    const std::optional<Vec3> limit = Vec3{100, 50, 80};
    EXPECT_EQ(fits_in({90, 40, 80}, limit), true);
    // 90 is too deep for the 50 side as it stands, but turned the footprint is 90 x 40 on 100 x
    // 50. The height never takes part in this exchange.
    EXPECT_EQ(fits_in({40, 90, 80}, limit), true) << "the footprint fits after a quarter turn";
    EXPECT_EQ(fits_in({100.005, 50.005, 80.005}, limit), true) << "0.01 mm of slack";
    EXPECT_EQ(fits_in({90, 40, 80.02}, limit), false);
    // 101 x 51 fails both ways: 101 is over 100 as it stands, and over 50 when turned.
    EXPECT_EQ(fits_in({101, 51, 10}, limit), false);
    EXPECT_EQ(fits_in({1, 1, 1}, std::nullopt), std::nullopt);
    // A limit with a zero side is treated like no limit at all: the answer is "unknown", which
    // callers must keep apart from false.
    EXPECT_EQ(fits_in({1, 1, 1}, Vec3{100, 0, 80}), std::nullopt);
}

// Faces that are not listed keep a contact area of zero through the value initialisation, so
// contacts({}) means no flat contact on any side.
planning::PerFace<double> contacts(std::initializer_list<std::pair<BoxFace, double>> areas) {
    planning::PerFace<double> c{};
    for (const auto& [f, a] : areas) c[f] = a;
    return c;
}

TEST(PrintPose, CandidatesInOrder) {
    // Equal cut faces: the first in FACES order wins.
    Pose p = choose_orientation({50, 50, 50}, {{BoxFace::NegativeX, 100.0}, {BoxFace::PositiveZ, 100.0}}, 3.0,
                                std::nullopt, {}, contacts({}));
    EXPECT_EQ(p.down_face, BoxFace::NegativeX);
    EXPECT_EQ(p.rule, "largest cut face");
    // Without a limit there is no verdict on the fit, so the first candidate stands and is not a
    // fallback.
    EXPECT_EQ(p.fits, std::nullopt);
    EXPECT_FALSE(p.fallback);

    // A tall piece standing on its largest cut face, with a larger flat side on another axis: the
    // flat side comes first.
    const Vec3 tall{10, 10, 100};
    // On -Z the piece would stand 100 high on a 10 x 10 foot; its 10 x 100 side on X offers 1000
    // against the 100 of the cut face.
    p = choose_orientation(tall, {{BoxFace::NegativeZ, 100.0}}, 3.0, std::nullopt, {},
                           contacts({{BoxFace::NegativeX, 1000.0}}));
    EXPECT_EQ(p.down_face, BoxFace::NegativeX);
    EXPECT_EQ(p.rule, "largest flat face");

    // The same flat side on the cut face's own axis defers nothing.
    p = choose_orientation(tall, {{BoxFace::NegativeZ, 100.0}}, 3.0, std::nullopt, {},
                           contacts({{BoxFace::PositiveZ, 1000.0}}));
    EXPECT_EQ(p.down_face, BoxFace::NegativeZ);
    EXPECT_EQ(p.rule, "largest cut face");

    // Only male cut faces: the flat side (here without a real contact: "lying flat").
    p = choose_orientation({10, 40, 40}, {{BoxFace::PositiveX, 1600.0}}, 3.0, std::nullopt, {BoxFace::PositiveX},
                           contacts({}));
    // The male face on +X is not laid down, so the side opposite it goes on the bed and the piece
    // lies only 10 high.
    EXPECT_EQ(p.down_face, BoxFace::NegativeX);
    EXPECT_EQ(p.rule, "lying flat");

    // No cut face at all: as is.
    p = choose_orientation({10, 40, 40}, {}, 3.0, Vec3{100, 100, 100}, {}, contacts({}));
    EXPECT_EQ(p.down_face, std::nullopt);
    EXPECT_EQ(p.rule, "as is");
    // The fit is still judged when nothing is turned: 10 x 40 x 40 lies within 100 on each side.
    EXPECT_EQ(p.fits, true);
}

TEST(PrintPose, FitDecidesBetweenCandidates) {
    // Laid on -X the piece is 100 high: too high; the next candidate fits.
    const Vec3 size{100, 30, 30};
    // The larger cap ranks first, so -X (900) is tried before -Z (300).
    const CapAreas caps{{BoxFace::NegativeX, 900.0}, {BoxFace::NegativeZ, 300.0}};
    Pose p = choose_orientation(size, caps, 10.0, Vec3{120, 120, 50}, {}, contacts({}));
    EXPECT_EQ(p.down_face, BoxFace::NegativeZ);
    EXPECT_EQ(p.fits, true);
    // The flag tells that the fit, not the ranking, decided: on -X the height of 100 exceeds 50,
    // on -Z it is 30.
    EXPECT_TRUE(p.fallback);
    EXPECT_EQ(p.size_mm, (Vec3{100, 30, 30}));

    // Nothing fits: the first candidate, not fitting, without fallback.
    p = choose_orientation(size, caps, 10.0, Vec3{20, 20, 20}, {}, contacts({}));
    // The smallest side is 30 against a limit of 20, so no turn can help and the ranking alone
    // decides.
    EXPECT_EQ(p.down_face, BoxFace::NegativeX);
    EXPECT_EQ(p.fits, false);
    EXPECT_FALSE(p.fallback);
}

TEST(PrintPose, LargestFaceDownTurnsTheBiggestFlatFaceOntoTheBed) {
    // A flat slab standing on its edge: its largest faces look along X.
    const geom::IndexedMesh slab = test::cuboid({0, 0, 0}, {2, 40, 30});
    const FaceDownTurn turn = largest_face_down(slab.V, slab.F);
    EXPECT_EQ(turn.rule, "largest face down");
    // The 40 x 30 side is made of two triangles of 600 each, so the area is summed over the flat
    // face and not taken from one triangle.
    EXPECT_DOUBLE_EQ(turn.face_area_mm2, 1200.0);
    EXPECT_NEAR(turn.rotation.determinant(), 1.0, 1e-12);
    const Eigen::Vector3d n(turn.face_normal[0], turn.face_normal[1], turn.face_normal[2]);
    // The +X and -X sides are equally large and either may win, hence the absolute value.
    EXPECT_NEAR(std::abs(n.x()), 1.0, 1e-12);
    EXPECT_TRUE((turn.rotation * n).isApprox(Eigen::Vector3d(0, 0, -1), 1e-12));
    const Vec3 laid = bounds(rotate_points(slab.V, turn.rotation)).size();
    EXPECT_NEAR(laid[2], 2.0, 1e-9);

    // A mesh without triangles is valid input here: it yields the identity and a rule that says
    // so, not an exception.
    const FaceDownTurn none = largest_face_down(Eigen::MatrixX3d(0, 3), Eigen::MatrixX3i(0, 3));
    EXPECT_EQ(none.rule, "no face found, kept as is");
    EXPECT_TRUE(none.rotation.isIdentity());
}

TEST(PrintPose, LargestFaceDownTurnForEachDirection) {
    // One square (two triangles) facing each way: a face already down stays, one facing up takes
    // the half turn about X, any other is turned onto -Z by a proper rotation.
    const Eigen::Vector3d up(0, 0, 1), down(0, 0, -1);
    const std::vector<Eigen::Vector3d> normals{up, down, {1, 0, 0}, {0, -1, 0}, Eigen::Vector3d(1, 1, 1).normalized()};
    for (const Eigen::Vector3d& n : normals) {
        // With w = n x u, the product u x w is n again, so the winding 0, 1, 2 used below makes
        // both triangles face along n.
        const Eigen::Vector3d u = n.unitOrthogonal(), w = n.cross(u);
        Eigen::MatrixX3d points(4, 3);
        points.row(0) = 5.0 * n;
        points.row(1) = 5.0 * n + 10.0 * u;
        points.row(2) = 5.0 * n + 10.0 * u + 10.0 * w;
        points.row(3) = 5.0 * n + 10.0 * w;
        Eigen::MatrixX3i faces(2, 3);
        faces << 0, 1, 2, 0, 2, 3;
        const FaceDownTurn turn = largest_face_down(points, faces);
        EXPECT_DOUBLE_EQ(turn.face_area_mm2, 100.0);
        EXPECT_NEAR(turn.rotation.determinant(), 1.0, 1e-12);
        EXPECT_TRUE((turn.rotation * n).isApprox(down, 1e-12)) << n.transpose();
        if (n == down) {
            EXPECT_TRUE(turn.rotation.isIdentity());
        }
        // Up and down are exactly opposite, so the axis of the half turn is not determined by the
        // two directions; X is the fixed choice, which keeps x and negates y and z.
        if (n == up) {
            EXPECT_EQ(turn.rotation, Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix());
        }
    }
}

TEST(CutFaces, TrianglesOnTheBoxPlaneWithinTolerance) {
    Eigen::MatrixX3d points(6, 3);
    // The first triangle lies exactly on X = 10. The second has one corner 0.0002 off and another
    // 0.00009 off.
    points << 10, 0, 0, 10, 5, 0, 10, 0, 5,  //
        10.0002, 0, 0, 10, 5, 0, 10.00009, 0, 5;
    Eigen::MatrixX3i faces(2, 3);
    faces << 0, 1, 2, 3, 4, 5;
    const CutBox box{{0, 0, 0}, {10, 10, 10}};
    FaceTriangles on = classify_caps(points, faces, box, {BoxFace::PositiveX, BoxFace::NegativeX});
    // One corner out of tolerance keeps the whole second triangle out, and -X, having no
    // triangles, gets no entry.
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].first, BoxFace::PositiveX);
    EXPECT_EQ(on[0].second, (std::vector<int>{0}));
    // With its worst corner moved to 0.00009 the second triangle counts too, so the tolerance lies
    // between 0.00009 and 0.0002.
    points(3, 0) = 10.00009;
    on = classify_caps(points, faces, box, {BoxFace::PositiveX});
    EXPECT_EQ(on[0].second, (std::vector<int>{0, 1}));
    EXPECT_TRUE(classify_caps(points, faces, box, {BoxFace::NegativeX}).empty()) << "faces without triangles are left out";
}

TEST(CutFaces, OutlineHolesSocketsAndOverlap) {
    // A 30 x 30 square with a 10 x 10 hole, triangulated, on the plane X = 0 (outline on Y, Z).
    const double o[4] = {0, 10, 20, 30};
    Eigen::MatrixX3d points(16, 3);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) points.row(j * 4 + i) << 0.0, o[i], o[j];
    std::vector<std::array<int, 3>> tris;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            if (i == 1 && j == 1) continue;  // the hole
            // Corners a and b start the cell's lower row and c and d lie above them; both
            // triangles share the diagonal a-d. Eight cells give 16 triangles.
            const int a = j * 4 + i, b = a + 1, c = a + 4, d = c + 1;
            tris.push_back({a, b, d});
            tris.push_back({a, d, c});
        }
    tris.push_back({0, 1, 1});  // degenerate: dropped
    Eigen::MatrixX3i faces(static_cast<Eigen::Index>(tris.size()), 3);
    std::vector<int> all;
    for (std::size_t t = 0; t < tris.size(); ++t) {
        faces.row(Eigen::Index(t)) << tris[t][0], tris[t][1], tris[t][2];
        all.push_back(int(t));
    }
    const geom::GeosGeom outline = cap_polygon(points, faces, all, 0);
    ASSERT_TRUE(outline);
    const std::vector<double> holes = polygon_holes(outline.get());
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_NEAR(holes[0], 100.0, 1e-9);
    // Overlapping the outline with itself gives its own area, 900 less the hole's 100.
    EXPECT_NEAR(overlap_area(outline.get(), outline.get()), 800.0, 1e-6);
    EXPECT_FALSE(cap_polygon(points, faces, {int(tris.size()) - 1}, 0)) << "only a degenerate triangle";
    // A missing outline, such as the one just refused, counts as no overlap.
    EXPECT_EQ(overlap_area(outline.get(), nullptr), 0.0);

    // A square beside the outline, touching it only along an edge, overlaps nothing.
    Eigen::MatrixX3d side(4, 3);
    side << 0, 30, 0, 0, 40, 0, 0, 40, 30, 0, 30, 30;
    Eigen::MatrixX3i side_faces(2, 3);
    side_faces << 0, 1, 2, 0, 2, 3;
    const geom::GeosGeom neighbour = cap_polygon(side, side_faces, {0, 1}, 0);
    EXPECT_NEAR(overlap_area(outline.get(), neighbour.get()), 0.0, 1e-9);

    // Sockets: holes between 0.25 b^2 and 4 b^2 inclusive.
    EXPECT_EQ(count_tenon_sockets({25.0, 400.0, 24.9, 400.1, 100.0}, 10.0), 3);
    EXPECT_EQ(count_tenon_sockets({25.0}, 0.0), 0);
}

TEST(CutFaces, ProtrusionAndNeighbours) {
    const CutBox box{{0, 0, 0}, {10, 10, 10}};
    const Bounds piece{{-0.11, 0, 0}, {10.1, 10, 10}};
    EXPECT_NEAR(face_protrusion_mm(piece, box, BoxFace::PositiveX), 0.1, 1e-12);
    // A protrusion of 0.1 does not pass the threshold and the 0.11 on -X does; the 1e-12 absorbs
    // the rounding of 10.1 - 10.
    EXPECT_FALSE(face_protrusion_mm(piece, box, BoxFace::PositiveX) > PROTRUSION_MIN_MM + 1e-12);
    EXPECT_GT(face_protrusion_mm(piece, box, BoxFace::NegativeX), PROTRUSION_MIN_MM);
    EXPECT_EQ(face_protrusion_mm(piece, box, BoxFace::PositiveY), 0.0);

    const CutBoxes boxes{{"0.0.0", {{0, 0, 0}, {10, 10, 10}}},
                         {"1.0.0", {{10, 0, 0}, {20, 10, 10}}},
                         {"0.1.0", {{0, 10, 0}, {10, 20, 10}}},
                         {"far", {{10, 10, 0}, {20, 20, 10}}}};
    // Neighbours are found from the coordinates, as the box named "far" shows: it meets "0.1.0" on
    // the plane X = 10, but "0.0.0" only along an edge, which does not count.
    const auto n = cube_neighbors(boxes);
    EXPECT_EQ(n.at("0.0.0")[BoxFace::PositiveX], (std::vector<std::string>{"1.0.0"}));
    EXPECT_EQ(n.at("0.0.0")[BoxFace::PositiveY], (std::vector<std::string>{"0.1.0"}));
    EXPECT_TRUE(n.at("0.0.0")[BoxFace::NegativeX].empty());
    EXPECT_EQ(n.at("1.0.0")[BoxFace::NegativeX], (std::vector<std::string>{"0.0.0"}));
    EXPECT_EQ(n.at("far")[BoxFace::NegativeX], (std::vector<std::string>{"0.1.0"}));
}

TEST(QuotationGeometry, ReadMeasureAndWritePrintCopies) {
    const fs::path dir = test::scratch_dir("quotation_geometry_io");
    test::write_piece(dir / "box.stl", test::cuboid({0, 0, 0}, {10, 20, 30}));
    const PieceMesh box = read_piece(dir / "box.stl");
    EXPECT_FALSE(box.has_rgb());
    EXPECT_NEAR(volume_mm3(box.points, box.faces), 6000.0, 1e-9);
    EXPECT_NEAR(triangle_areas(box.points, box.faces).sum(), 2 * (200 + 600 + 300), 1e-9);
    EXPECT_EQ(bounds(box.points).size(), (Vec3{10, 20, 30}));

    // The returned points are the turned ones, so a caller can measure the pose without reading
    // the copy back.
    const Eigen::MatrixX3d turned = write_print_copy(box, dir / "box.stl", dir / "copy.stl", rotation_matrix(BoxFace::NegativeX));
    const std::string stl = test::read_all(dir / "copy.stl");
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle; the box has 12
    // triangles.
    ASSERT_EQ(stl.size(), 84u + 50u * 12u);
    EXPECT_EQ(stl.substr(0, 80), std::string("Morcela quotation print copy") + std::string(52, ' '));
    EXPECT_EQ(bounds(turned).size(), (Vec3{30, 20, 10}));
    EXPECT_EQ(bounds(read_piece(dir / "copy.stl").points).size(), (Vec3{30, 20, 10}));

    // The upper-case suffix must be recognised as PLY too.
    test::write_triangle_ply(dir / "tri.PLY", true);
    const PieceMesh tri = read_piece(dir / "tri.PLY");
    ASSERT_TRUE(tri.has_rgb());
    write_print_copy(tri, dir / "tri.PLY", dir / "tri_copy.ply", Eigen::Matrix3d::Identity());
    const std::string ply = test::read_all(dir / "tri_copy.ply");
    EXPECT_EQ(ply.substr(0, ply.find("end_header")),
              "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
              "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nelement face 1\n"
              "property list uchar int vertex_indices\n");
    EXPECT_EQ(read_piece(dir / "tri_copy.ply").rgb, tri.rgb);

    test::write_empty_stl(dir / "empty.stl");
    // FAIL covers a normal return; an exception of another type passes the catch and fails the
    // test as well.
    try {
        read_piece(dir / "empty.stl");
        FAIL() << "an empty piece is refused";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "empty mesh");
    }
}

TEST(QuotationGeometry, PlateBoundsFromPrintableArea) {
    using Json = nlohmann::ordered_json;
    // The result is min x, min y, max x, max y. Either case of the separator is accepted, and an
    // entry that is no point is skipped without spoiling the rest.
    EXPECT_EQ(plate_bounds(Json::parse(R"({"printable_area": ["0x0", "256x0", "256X256", "0x256", "bad"]})")),
              (std::array<double, 4>{0, 0, 256, 256}));
    EXPECT_EQ(plate_bounds(Json::parse(R"({"printable_area": ["-10x5", " 20 x 30 "]})")),
              (std::array<double, 4>{-10, 5, 20, 30}));
    // With no usable point left there are no bounds, just as when the key is absent.
    EXPECT_FALSE(plate_bounds(Json::parse(R"({"printable_area": ["nothing"]})")));
    EXPECT_FALSE(plate_bounds(Json::parse(R"({"other": 1})")));
}

}  // namespace
}  // namespace morcela::quotation
