// The repair engine: pieces, cavities, debris, foldovers, holes, real damaged models.
#include "geom/mesh_metrics.hpp"
#include "io/stl.hpp"
#include "mesh_fixtures.hpp"
#include "repair/foldovers.hpp"
#include "repair/mesh_repair.hpp"
#include "repair_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace morcela::repair {
namespace {

namespace fs = std::filesystem;
using geom::IndexedMesh;

// What one repair run left behind. After a failed run only details and written carry information;
// mesh and pieces stay empty, so tests assert ok before they look at the geometry.
struct Outcome {
    bool ok = false;
    nlohmann::ordered_json details;
    bool written = false;             // a new file was written
    IndexedMesh mesh;                 // the body after the repair (the new file, else the input), welded
    std::vector<IndexedMesh> pieces;  // its pieces, largest first
};

// Runs the repair through real files, in.stl to out.stl, in a directory named after both test and
// mode, so the two profiles of one parameterised test do not meet in the same place.
Outcome run_repair(const std::string& name, const IndexedMesh& input, const std::string& mode) {
    const fs::path dir = test::scratch_dir("mesh_repair_" + name + "_" + mode);
    io::write_stl(dir / "in.stl", input);
    RepairOptions options;
    // value() throws on a mode text that is not known, so a typing error in a test cannot quietly
    // run the default profile.
    options.mode = repair_mode_from_text(mode).value();
    Outcome out;
    std::tie(out.ok, out.details) = repair(dir / "in.stl", dir / "out.stl", options);
    // Recorded apart from ok, because a successful repair that changed nothing writes no file.
    out.written = fs::exists(dir / "out.stl");
    if (out.ok) {
        // Nothing to repair: the body stays what it was.
        out.mesh = _load_mesh(fs::exists(dir / "out.stl") ? dir / "out.stl" : dir / "in.stl");
        out.pieces = split_pieces(out.mesh);
    }
    return out;
}

// Closed here means that each edge has exactly two faces, which walk it in opposite directions.
// Degenerate faces are not looked at; a test that cares checks them itself. The checks are
// non-fatal, so one run reports all three counts.
void expect_closed(const IndexedMesh& mesh) {
    const geom::EdgeReport edges = geom::edge_report(mesh);
    EXPECT_EQ(edges.boundary, 0u);
    EXPECT_EQ(edges.non_manifold, 0u);
    EXPECT_EQ(edges.misoriented, 0u);
}

// The parameter is the mode text, handed straight to run_repair; each test of this suite runs once
// per profile.
class BothProfiles : public ::testing::TestWithParam<std::string> {};

TEST_P(BothProfiles, LoneInwardShellComesOutOutward) {
    const Outcome out = run_repair("inward", test::inverted(test::uv_sphere(10.0)), GetParam());
    ASSERT_TRUE(out.ok) << out.details.dump();
    // An inward shell is a cavity only when another shell surrounds it. This one stands alone, so
    // it has to be turned and not kept.
    EXPECT_EQ(out.details["cavities_kept"], 0);
    ASSERT_EQ(out.pieces.size(), 1u);
    expect_closed(out.mesh);
    EXPECT_GT(geom::signed_volume(out.mesh), 0.0);
}

TEST_P(BothProfiles, NestedCavityStaysInward) {
    // The inner sphere has 2 * 8 * (6 - 1) = 80 triangles, enough to count as a cavity and to stay
    // clear of the debris limit of the soft profile.
    const IndexedMesh body = test::concat({test::uv_sphere(20.0, 8, 12), test::inverted(test::uv_sphere(5.0, 6, 8))});
    const Outcome out = run_repair("cavity", body, GetParam());
    ASSERT_TRUE(out.ok) << out.details.dump();
    EXPECT_EQ(out.details["cavities_kept"], 1);
    // The pieces come largest first, so index 0 is the outer shell and index 1 the cavity.
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_GT(geom::signed_volume(out.pieces[0]), 0.0);
    EXPECT_LT(geom::signed_volume(out.pieces[1]), 0.0);
    // Shell minus cavity.
    const double expected = geom::signed_volume(test::uv_sphere(20.0, 8, 12)) - geom::signed_volume(test::uv_sphere(5.0, 6, 8));
    // Signed volumes add up over the shells, so an inward cavity subtracts by itself; had it been
    // turned outward, the sum would be too large by twice its volume. The tolerance scales with
    // the expected volume.
    EXPECT_NEAR(geom::signed_volume(out.mesh), expected, 1e-6 * expected);
}

TEST_P(BothProfiles, SmallInwardShellIsDebrisNotCavity) {
    // 32 triangles: under the cavity size, so turned outward (and dropped by "soft").
    const IndexedMesh body = test::concat({test::uv_sphere(20.0, 8, 12), test::inverted(test::uv_sphere(5.0, 3, 8))});
    const Outcome out = run_repair("small_inward", body, GetParam());
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.details["cavities_kept"], 0);
    // No piece count is checked, since the profiles differ on it: whichever pieces remain must
    // face outward.
    for (const IndexedMesh& piece : out.pieces) EXPECT_GT(geom::signed_volume(piece), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BothProfiles, ::testing::Values("soft", "mechanical"));

// The child's environment names the profile: both texts read back, any other is refused.
TEST(MeshRepair, ModeTexts) {
    for (const RepairMode mode : {RepairMode::soft, RepairMode::mechanical})
        EXPECT_EQ(repair_mode_from_text(repair_mode_text(mode)), mode);
    EXPECT_EQ(repair_mode_text(RepairMode::mechanical), "mechanical");
    EXPECT_EQ(repair_mode_from_text("soft"), RepairMode::soft);
    // The match is exact: case and a trailing blank both matter.
    for (const char* other : {"", "strong", "Mechanical", "soft "}) EXPECT_FALSE(repair_mode_from_text(other)) << other;
}

// The two strips sit on either side of the limit: 49 triangles are dropped, 50 are kept. The
// sphere, with 168, is there so that something large remains.
TEST(MeshRepair, SoftDropsDebrisUnderFiftyTriangles) {
    const IndexedMesh body =
        test::concat({test::uv_sphere(10.0, 8, 12), test::strip(49, 30.0, 0.0), test::strip(50, 30.0, 5.0)});
    const Outcome out = run_repair("debris", body, "soft");
    ASSERT_TRUE(out.ok) << out.details.dump();
    // Counts the pieces found before any are dropped, hence three here and two in the result.
    EXPECT_EQ(out.details["pieces"], 3);
    EXPECT_EQ(out.details["pieces_dropped_small"], 1);
    ASSERT_EQ(out.pieces.size(), 2u);
    // The 50-triangle strip (plane z = 5) is kept, closed by the rebuild; the 49 one (z = 0) is gone.
    int at_five = 0, at_zero = 0;
    // The height range tells the pieces apart. A strip is flat, so its lowest and highest z agree,
    // while the sphere spans z from -10 to 10 and raises neither counter.
    for (const IndexedMesh& piece : out.pieces) {
        const double lo = piece.V.col(2).minCoeff(), hi = piece.V.col(2).maxCoeff();
        at_five += std::abs(lo - 5.0) < 1e-6 && std::abs(hi - 5.0) < 1e-6;
        at_zero += std::abs(lo) < 1e-6 && std::abs(hi) < 1e-6;
    }
    EXPECT_EQ(at_five, 1);
    EXPECT_EQ(at_zero, 0);
}

TEST(MeshRepair, OnlyDebrisIsKeptWhole) {
    // Both strips, at 20 and 30 triangles, are under the limit. Dropping all debris would leave an
    // empty model, so in that case nothing is dropped.
    const IndexedMesh body = test::concat({test::strip(20, 0.0, 0.0), test::strip(30, 0.0, 5.0)});
    const Outcome out = run_repair("only_debris", body, "soft");
    ASSERT_TRUE(out.ok) << out.details.dump();
    EXPECT_EQ(out.details["pieces_dropped_small"], 0);
    EXPECT_EQ(out.pieces.size(), 2u);
}

TEST(MeshRepair, MechanicalKeepsCleanPiecesAsTheyAre) {
    // Nothing the mechanical profile changes on sound pieces, small ones included: no new file,
    // and the answer says so. With an open strip beside them, it still changes nothing, and
    // that is no repair.
    const IndexedMesh sound = test::concat({test::uv_sphere(10.0, 8, 12), test::uv_sphere(2.0, 3, 4, 50.0)});
    // The small sphere has 2 * 4 * (3 - 1) = 16 triangles, which the soft profile would drop as
    // debris beside the larger one; the mechanical profile must keep it.
    Outcome out = run_repair("mech", sound, "mechanical");
    ASSERT_TRUE(out.ok) << out.details.dump();
    EXPECT_EQ(out.details["pieces"], 2);
    // value() with a default turns a missing key into a failed check instead of an exception.
    EXPECT_TRUE(out.details.value("unchanged", false)) << out.details.dump();
    EXPECT_FALSE(out.written);
    // The face count is reported even though no file was written, and equals that of the input.
    EXPECT_EQ(out.details["output_faces"], sound.F.rows());
    EXPECT_EQ(out.details["repaired_with"], "morcela-mechanical");
    out = run_repair("mech_strip", test::concat({sound, test::strip(10, 30.0, 0.0)}), "mechanical");
    EXPECT_FALSE(out.ok);
    // Searches anywhere in the message, because the reason comes after an introduction, whose
    // wording is checked in AFailedCheckOrNothingToRepairWritesNothing.
    EXPECT_NE(out.details.value("error", "").find("the result is not closed"), std::string::npos) << out.details.dump();
}

TEST(MeshRepair, MechanicalClosesThreeAndFourEdgeHoles) {
    IndexedMesh sphere = test::uv_sphere(10.0, 6, 8);
    // Without one pole cap triangle (three-edge hole) and one quad of the band (four-edge hole).
    IndexedMesh holed;
    holed.V = sphere.V;
    // The sphere has 2 * 8 * (6 - 1) = 80 faces and the loop skips three, so exactly 77 rows are
    // filled. The size and the skipped indices must change together, or rows stay unset or are
    // written past the end.
    holed.F.resize(sphere.F.rows() - 3, 3);
    Eigen::Index row = 0;
    for (Eigen::Index f = 0; f < sphere.F.rows(); ++f)
        if (f != 0 && f != 20 && f != 21) holed.F.row(row++) = sphere.F.row(f);
    const Outcome out = run_repair("mech_holes", holed, "mechanical");
    ASSERT_TRUE(out.ok);
    expect_closed(out.mesh);
    // Back to 80 faces: one triangle for the three-edge hole and two for the four-edge one, so the
    // fill added no point in the middle.
    EXPECT_EQ(out.mesh.F.rows(), sphere.F.rows());
}

TEST(MeshRepair, OpenBowlIsClosed) {
    const IndexedMesh bowl = test::lower_half(test::uv_sphere(10.0, 8, 16));
    // Guards the fixture: a half sphere that was already closed would make the rest of the test
    // meaningless.
    ASSERT_GT(geom::edge_report(bowl).boundary, 0u);
    const Outcome out = run_repair("bowl", bowl, "soft");
    ASSERT_TRUE(out.ok) << out.details.dump();
    ASSERT_EQ(out.pieces.size(), 1u);
    expect_closed(out.mesh);
    EXPECT_GT(geom::signed_volume(out.mesh), 0.0);
    EXPECT_EQ(out.details["pieces_fallback"], 0);
}

// Calls check_repaired directly on made-up input and output pairs, so each ground for refusal can
// be reached without finding a model on which the repair itself goes wrong.
TEST(MeshRepair, TheResultIsCheckedAgainstTheInput) {
    const IndexedMesh cube = test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 10});
    const IndexedMesh half = test::extrude(test::rect_ring(0, 0, 10, 5), {}, {0, 10});
    // Two half boxes with a gap from y = 5 to y = 6. Together they hold as much as the cube, 500 +
    // 500 = 1000, so only the number of shells gives them away.
    const IndexedMesh apart = test::concat({test::extrude(test::rect_ring(0, 0, 10, 5), {}, {0, 10}),
                                            test::extrude(test::rect_ring(0, 6, 10, 11), {}, {0, 10})});
    IndexedMesh open = cube;
    // Taking away the last triangle opens its three edges, the "3 open" of the expected message.
    open.F.conservativeResize(open.F.rows() - 1, 3);
    // The cubes span 0 to 10 and 5 to 15 on every axis, so their surfaces cut through each other
    // while each is closed in itself.
    IndexedMesh crossing = test::concat({cube, test::extrude(test::rect_ring(5, 5, 15, 15), {}, {5, 15})});
    const struct {
        const char* what;
        IndexedMesh input, output;
        // The number of shells the output is expected to have. The crossing cases pass 2, so their
        // verdict does not hang on the shell count.
        long long kept;
        bool ok;
        // Only the beginning of the expected message; the text that follows may vary.
        const char* failure;
    } cases[] = {
        {"the same volume", cube, cube, 1, true, ""},
        {"half the volume lost", cube, half, 1, false, "the volume changed by -50.0 %"},
        {"still open", open, open, 1, false, "the result is not closed (3 open"},
        {"inside out", cube, test::inverted(cube), 1, false, "the result is not wound outward"},
        {"one shell falls apart, no input volume", open, apart, 1, false, "the result falls apart into 2 shells (1 before)"},
        {"crossings the input did not have", open, crossing, 2, false, "the result crosses itself"},
        {"crossings the input had", crossing, crossing, 2, true, ""},
    };
    for (const auto& c : cases) {
        const RepairCheck check = check_repaired(c.input, c.output, c.kept, enclosed_volume(c.input, false));
        EXPECT_EQ(check.ok, c.ok) << c.what << ": " << check.failure;
        // rfind with position 0 finds a match only at the very start, so this is a starts-with
        // test.
        EXPECT_EQ(check.failure.rfind(c.failure, 0), 0u) << c.what << ": " << check.failure;
    }
}

TEST(MeshRepair, AFailedCheckOrNothingToRepairWritesNothing) {
    const fs::path dir = test::scratch_dir("mesh_repair_checked");
    // A box without its side y = 0 (a hole of six edges): the mechanical profile cannot close it.
    const IndexedMesh box = test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 10, 20});
    IndexedMesh holed;
    holed.V = box.V;
    // Sized for all faces at first, since the number kept is known only after the loop; the resize
    // further down cuts off the unused rows and keeps the filled ones.
    holed.F.resize(box.F.rows(), 3);
    Eigen::Index row = 0;
    for (Eigen::Index f = 0; f < box.F.rows(); ++f)
        if (box.V(box.F(f, 0), 1) != 0 || box.V(box.F(f, 1), 1) != 0 || box.V(box.F(f, 2), 1) != 0) holed.F.row(row++) = box.F.row(f);
    holed.F.conservativeResize(row, 3);
    // The side is split by the level at 10 into two quads, which makes four triangles. This
    // confirms that the filter removed that side and nothing else.
    ASSERT_EQ(holed.F.rows(), box.F.rows() - 4);
    io::write_stl(dir / "holed.stl", holed);
    RepairOptions mechanical;
    mechanical.mode = RepairMode::mechanical;
    auto [ok, details] = repair(dir / "holed.stl", dir / "out.stl", mechanical);
    EXPECT_FALSE(ok) << details.dump();
    // The message has to say both that nothing was changed and why the mesh is still refused.
    EXPECT_EQ(details.value("error", "").rfind("The repair changed nothing, and the mesh fails its check: the result is not closed", 0), 0u)
        << details.dump();
    EXPECT_FALSE(fs::exists(dir / "out.stl"));
    // A sound body: both profiles find nothing to change.
    io::write_stl(dir / "sound.stl", test::uv_sphere(10.0, 8, 12));
    // Both profiles use the same output path, so a file written by the first would also fail the
    // check of the second.
    for (const char* mode : {"soft", "mechanical"}) {
        RepairOptions options;
        options.mode = repair_mode_from_text(mode).value();
        std::tie(ok, details) = repair(dir / "sound.stl", dir / "out.stl", options);
        EXPECT_TRUE(ok) << mode << ": " << details.dump();
        EXPECT_TRUE(details.value("unchanged", false)) << mode << ": " << details.dump();
        EXPECT_FALSE(fs::exists(dir / "out.stl")) << mode;
    }
}

TEST(MeshRepair, FailuresGiveTheirMessage) {
    const fs::path dir = test::scratch_dir("mesh_repair_failures");
    auto [ok, details] = repair(dir / "nowhere.stl", dir / "out.stl");
    EXPECT_FALSE(ok);
    // The exact text, with the full path of the input.
    EXPECT_EQ(details["error"], "[morcela_repair] missing input: " + (dir / "nowhere.stl").string());

    // Only a degenerate triangle: nothing left once cleaned.
    IndexedMesh flat;
    flat.V.resize(3, 3);
    // Three different points on one line: the triangle has no area, yet no two corners coincide,
    // so merging equal points alone would not remove it.
    flat.V << 0, 0, 0, 1, 0, 0, 2, 0, 0;
    flat.F.resize(1, 3);
    flat.F << 0, 1, 2;
    io::write_stl(dir / "flat.stl", flat);
    std::tie(ok, details) = repair(dir / "flat.stl", dir / "out.stl");
    EXPECT_FALSE(ok);
    // Only the presence of a message is required here, not its wording.
    EXPECT_TRUE(details.contains("error"));
    EXPECT_FALSE(fs::exists(dir / "out.stl"));
}

TEST(MeshRepair, ProgressGoesToTheCallbackInOrder) {
    const fs::path dir = test::scratch_dir("mesh_repair_progress");
    io::write_stl(dir / "in.stl", test::uv_sphere(10.0));
    std::vector<int> seen;
    RepairOptions options;
    // Throws on every call after noting the percentage. The repair must swallow the exception,
    // carry on and still succeed, so a failing listener cannot stop it.
    options.progress_callback = [&](int pct, const std::string&) {
        seen.push_back(pct);
        throw std::runtime_error("ignored");
    };
    ASSERT_TRUE(repair(dir / "in.stl", dir / "out.stl", options).first);
    ASSERT_FALSE(seen.empty());
    // Equal neighbours pass, so a stage may report the same percentage twice; going backwards may
    // not happen.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.front(), 5);
    EXPECT_EQ(seen.back(), 100);
}

// Two triangles over the x axis whose normals are the given angle apart.
IndexedMesh hinge(double normal_angle_deg) {
    // The angle between the two triangles around the x axis is 180 degrees less the angle between
    // their normals. For 180 it is 0, which puts point 3 exactly on point 2 and the faces back to
    // back; for 90 the second triangle stands upright.
    const double alpha = (180.0 - normal_angle_deg) * std::numbers::pi / 180.0;
    IndexedMesh mesh;
    mesh.V.resize(4, 3);
    mesh.V << 0, 0, 0, 1, 0, 0, 0.5, 1, 0, 0.5, std::cos(alpha), std::sin(alpha);
    mesh.F.resize(2, 3);
    // The shared edge is walked 0 to 1 by one face and 1 to 0 by the other. The winding is
    // therefore consistent, and the angle between the normals comes from the fold alone.
    mesh.F << 0, 1, 2, 1, 0, 3;
    return mesh;
}

TEST(Foldovers, AngleThreshold) {
    const struct {
        double angle;
        bool foldover;
    } cases[] = {{90.0, false}, {178.0, false}, {179.5, true}, {180.0, true}};
    for (const auto& c : cases) {
        const IndexedMesh mesh = hinge(c.angle);
        // Both faces of a folded pair are reported, hence two. The cases place the limit above 178
        // and at or below 179.5 degrees.
        EXPECT_EQ(_detect_foldovers_angle(mesh.F, mesh.V).size(), c.foldover ? 2u : 0u) << c.angle;
    }
    EXPECT_TRUE(_detect_foldovers_angle(Eigen::MatrixX3i(0, 3), Eigen::MatrixX3d(0, 3)).empty());
}

TEST(Foldovers, NeighbourhoodLeavesOutLargeTriangles) {
    // A fan of small triangles around point 0 plus one huge triangle on it.
    IndexedMesh mesh;
    mesh.V.resize(5, 3);
    // All three faces meet in point 0. The first two have an area of 0.5 each and the third 500,
    // because point 4 lies 1000 away.
    mesh.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1000, 0;
    mesh.F.resize(3, 3);
    mesh.F << 0, 1, 2, 0, 2, 3, 0, 3, 4;
    // One step out from face 0. With the points and a factor of 20 the huge face is left out; the
    // next call passes no points, so sizes cannot be compared and all faces around point 0 are
    // taken.
    EXPECT_EQ(_expand_to_neighbors(mesh.F, {0}, 1, &mesh.V, 20.0), (std::vector<int>{0, 1}));
    EXPECT_EQ(_expand_to_neighbors(mesh.F, {0}, 1), (std::vector<int>{0, 1, 2}));
}

TEST(Foldovers, FixRemovesAFoldedFlap) {
    // A closed sphere where one band triangle is laid flat onto its neighbour across their
    // diagonal: the two face opposite ways in one plane.
    const int rings = 10, segments = 16, r = 4, s = 3;
    const IndexedMesh sphere = test::uv_sphere(10.0, rings, segments);
    ASSERT_TRUE(_detect_foldovers_angle(sphere.F, sphere.V).empty());
    // Point index on the sphere: 0 is the pole, then come the rings from 1 on, with segments
    // points each. Ring 4, segment 3 gives 1 + 3 * 16 + 3 = 52.
    auto at = [&](int ring, int seg) { return 1 + (ring - 1) * segments + seg; };
    IndexedMesh folded = sphere;
    const Eigen::RowVector3d a = sphere.V.row(at(r, s)), b = sphere.V.row(at(r + 1, s + 1)), d = sphere.V.row(at(r + 1, s));
    // Moves the fourth corner of the quad a fifth of the way from d to the middle of the diagonal
    // a-b. That spot is in the plane of a, b and d, on the same side of the diagonal as d, so the
    // triangle that used to lie beyond the diagonal now lies on its neighbour. Only a position
    // changes; the faces stay connected as before.
    folded.V.row(at(r, s + 1)) = d + 0.2 * ((a + b) / 2 - d);
    // Together with the same check on the untouched sphere, this shows that the fold comes from
    // the moved point.
    ASSERT_FALSE(_detect_foldovers_angle(folded.F, folded.V).empty());
    std::vector<std::string> reports;
    const IndexedMesh fixed = fix_foldovers(folded, FOLDOVER_ANGLE_DEG, FOLDOVER_MAX_ROUNDS,
                                            [&](int pct, const std::string& text) {
                                                // The foldover stage has no percentage of its own
                                                // and passes -1 with each text.
                                                EXPECT_EQ(pct, -1);
                                                reports.push_back(text);
                                            });
    EXPECT_TRUE(_detect_foldovers_angle(fixed.F, fixed.V).empty());
    ASSERT_FALSE(reports.empty());
    // The report for a round comes before its detection runs, so even a mesh without folds would
    // be announced once.
    EXPECT_EQ(reports.front(), "Foldover round 1: detecting…");
    // Removing the fold must not leave a hole or a face turned the wrong way.
    expect_closed(fixed);
    EXPECT_GT(geom::signed_volume(fixed), 0.0);
}

// The damaged models of the shared data come out closed and manifold.
class DamagedModel : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedModel, ComesOutClosedAndManifold) {
    const auto path = test::shared_mesh(GetParam());
    // Without the shared models the test is skipped, not failed, so the suite also runs where they
    // are absent.
    if (!path) GTEST_SKIP() << "shared data absent";
    const fs::path dir = test::scratch_dir("mesh_repair_" + fs::path(GetParam()).stem().string());
    const IndexedMesh input = _load_mesh(*path);
    auto [ok, details] = repair(*path, dir / "out.stl");
    ASSERT_TRUE(ok) << details.dump();
    // Read straight from out.stl with no fallback to the input: these models are damaged, so a
    // successful repair has to write a new file.
    const IndexedMesh out = _load_mesh(dir / "out.stl");
    expect_closed(out);
    // Needed besides expect_closed, which does not look at degenerate faces.
    EXPECT_EQ(geom::edge_report(out).degenerate_faces, 0u);
    EXPECT_GT(geom::signed_volume(out), 0.0);
    // Nothing large lost: the bounds stay within 2 % of the diagonal.
    const Eigen::RowVector3d lo = input.V.colwise().minCoeff(), hi = input.V.colwise().maxCoeff();
    const double tol = 0.02 * (hi - lo).norm();
    // Compares the lower corners of the two boxes axis by axis and takes the largest shift; the
    // next line does the same for the upper corners.
    EXPECT_LT((out.V.colwise().minCoeff() - lo).cwiseAbs().maxCoeff(), tol);
    EXPECT_LT((out.V.colwise().maxCoeff() - hi).cwiseAbs().maxCoeff(), tol);
    // At least nine tenths of the faces must remain. Multiplying before dividing keeps the integer
    // rounding small: 4005 faces give 3604, while dividing first would give 3600.
    EXPECT_GE(out.F.rows(), input.F.rows() * 9 / 10);
}

// The last argument names each case after its file without the extension. GoogleTest accepts only
// letters, digits and underscores there, so a model whose stem has a dash or a blank would need
// another naming.
INSTANTIATE_TEST_SUITE_P(SharedData, DamagedModel,
                         ::testing::Values("elephant_holes_4k.stl", "shark_holes_10k.stl",
                                           "diplodocus_nonmanifold_48k.stl"),
                         [](const auto& info) { return fs::path(info.param).stem().string(); });

}  // namespace
}  // namespace morcela::repair
