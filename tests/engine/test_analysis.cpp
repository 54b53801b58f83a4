// The analysis as a whole: bodies, cavities and hosts, the defect layers of small fixtures and
// of the shared real meshes, collisions, failures and interruption.

#include "analyse/analysis_pipeline.hpp"
#include "analyse/bodies.hpp"
#include "analyse/collisions.hpp"
#include "body_fixtures.hpp"
#include "io/stl.hpp"
#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <limits>
#include <functional>

using namespace morcela;
using analyse::AnalysisResult;

namespace {

// Runs the analysis on small meshes whose defects can be counted by hand, then on larger meshes
// from a shared folder, and compares the result with the expected counts. A fixture is built as an
// indexed mesh, moved or turned inside out by the helpers, joined with others, flattened here to
// float points and face indices, and handed over by analyse_mesh. Joining puts faces one part
// after another, so expected face numbers and component indices follow the order of the parts. The
// last two tests call attach_cavities and detect_collisions directly, on components they build or
// damage themselves.
geom::SewnArrays arrays_of(const geom::IndexedMesh& mesh) {
    geom::SewnArrays a;
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
        for (int d = 0; d < 3; ++d) a.points.push_back(float(mesh.V(i, d)));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) a.faces.push_back(mesh.F(f, k));
    return a;
}

// The analysis of a mesh handed over as unwelded arrays, as a PLY body is.
AnalysisResult analyse_mesh(const geom::IndexedMesh& mesh, const analyse::AnalysisOptions& options = {}) {
    // The mesh comes from the arrays, so the path only gives the model a name here. With sewn
    // false, equal points still have to be joined by the analysis: the sheet fixture has six
    // triangle sides and is expected to show 4 open edges, which holds only once its doubled
    // diagonal is one edge.
    analyse::AnalysisInput input;
    input.path = "model.ply";
    input.arrays = arrays_of(mesh);
    input.sewn = false;
    return analyse::run_analysis(std::move(input), {}, {}, options);
}

// Swapping two corners of each face reverses its winding, so the normals point to the other side
// while the vertices stay put. The mesh is taken by value, so the caller's copy keeps its
// orientation.
geom::IndexedMesh inverted(geom::IndexedMesh mesh) {
    mesh.F.col(1).swap(mesh.F.col(2));
    return mesh;
}

geom::IndexedMesh translated(geom::IndexedMesh mesh, double dx, double dy = 0, double dz = 0) {
    mesh.V.rowwise() += Eigen::RowVector3d(dx, dy, dz);
    return mesh;
}

// Triangle t owns vertices 3t to 3t + 2, so no vertex is shared here even where corners coincide.
// Triangle 1, for example, uses rows 3, 4 and 5.
geom::IndexedMesh triangles(const std::vector<std::array<double, 9>>& tris) {
    geom::IndexedMesh mesh;
    mesh.V.resize(Eigen::Index(3 * tris.size()), 3);
    mesh.F.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t) {
        for (int c = 0; c < 3; ++c)
            mesh.V.row(Eigen::Index(3 * t) + c) << tris[t][std::size_t(3 * c)], tris[t][std::size_t(3 * c + 1)],
                tris[t][std::size_t(3 * c + 2)];
        mesh.F.row(Eigen::Index(t)) << int(3 * t), int(3 * t + 1), int(3 * t + 2);
    }
    return mesh;
}

// The defaults describe one closed body without defects, so a case names only what differs.
// Designated initialisers must follow the order of declaration, so moving a field can stop the
// table below from compiling.
struct Counts {
    std::int64_t bodies = 1, cavities = 0, residues = 0, open = 0, non_manifold = 0, pinched = 0;
    bool no_thickness = false;
    std::int64_t si_faces = 0, si_pairs = 0, overlaps = 0, foldovers = 0, collision_points = 0;
};

// The checks are EXPECT, so one wrong count doesn't hide the others. The error text is
// dereferenced only when the check fails, that is, when there is an error to print.
void expect_counts(const AnalysisResult& r, const Counts& c) {
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(r.canceled);
    EXPECT_EQ(r.component_count, c.bodies);
    EXPECT_EQ(r.cavity_count, c.cavities);
    EXPECT_EQ(r.residue_count, c.residues);
    EXPECT_EQ(r.open_edge_count, c.open);
    EXPECT_EQ(r.non_manifold_count, c.non_manifold);
    EXPECT_EQ(r.pinched_count, c.pinched);
    EXPECT_EQ(r.no_thickness, c.no_thickness);
    EXPECT_EQ(r.self_intersection_count, c.si_faces);
    EXPECT_EQ(r.self_intersection_pair_count, c.si_pairs);
    EXPECT_EQ(r.overlap_pair_count, c.overlaps);
    EXPECT_EQ(r.foldover_count, c.foldovers);
    EXPECT_EQ(r.collision_point_count, c.collision_points);
    EXPECT_FALSE(r.collisions_skipped);
    EXPECT_FALSE(r.collisions_incomplete);
}

// A box of 10 mm standing in the inner corner of an L-shaped prism, crossing both of its inner walls.
geom::IndexedMesh l_prism() {
    // The outline is an L with arms 30 long and 10 wide. A point with both x and y above 10 lies
    // in the notch, outside the body, although the bounding box holds it; the cavity tests below
    // rely on that.
    return test::extrude({{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 30}, {0, 30}}, {}, {0, 30});
}

}  // namespace

TEST(Analysis, FixtureTable) {
    const auto cube = test::box_mesh(0, 10);
    // Both triangles hold the diagonal from (0, 0) to (10, 10). Of their six sides two fall
    // together there, which leaves 4 open edges.
    const auto sheet = triangles({{0, 0, 0, 10, 0, 0, 10, 10, 0}, {0, 0, 0, 10, 10, 0, 0, 10, 0}});
    struct Case {
        const char* name;
        geom::IndexedMesh mesh;
        Counts counts;
    };
    // The cubes sharing a corner touch at (10, 10, 10) alone, hence two bodies and one pinched
    // vertex. The X pair crosses along x = 5, y = 0 from z = 0 to 5 and shares no corner: 6 open
    // edges, and one pair made of 2 faces. The folded pair shares the edge from (0, 0, 0) to (10,
    // 0, 0), and both third corners lie on the same side in the plane z = 0, so the faces cover
    // each other: one overlapping pair, but 2 foldover faces.
    const std::vector<Case> cases = {
        {"cube", cube, {}},
        {"sheet", sheet, {.open = 4, .no_thickness = true}},
        {"cubes sharing a corner", test::concat({cube, translated(cube, 10, 10, 10)}),
         {.bodies = 2, .pinched = 1}},
        {"hollow cube", test::concat({test::box_mesh(0, 30), inverted(test::box_mesh(10, 20))}),
         {.bodies = 1, .cavities = 1}},
        {"stray triangle beside a cube", test::concat({cube, triangles({{20, 0, 0, 21, 0, 0, 20, 1, 0}})}),
         {.bodies = 1, .residues = 1, .open = 3}},
        // Components of fewer than 4 faces only: all residues at first, then none is.
        {"X pair", triangles({{0, 0, 0, 10, 0, 0, 5, 0, 10}, {5, -5, 5, 5, 5, 5, 5, 0, -5}}),
         {.bodies = 2, .open = 6, .no_thickness = true, .si_faces = 2, .si_pairs = 1}},
        {"folded pair", triangles({{0, 0, 0, 10, 0, 0, 0, 10, 0}, {10, 0, 0, 0, 0, 0, 1, 10, 0}}),
         {.bodies = 1, .open = 4, .no_thickness = true, .overlaps = 1, .foldovers = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = analyse_mesh(c.mesh);
        expect_counts(r, c.counts);
        // Faces are counted as they were handed in, those of residues included: the cube with a
        // stray triangle has 13.
        EXPECT_EQ(r.face_count, c.mesh.F.rows());
    }
}


TEST(Analysis, HollowCubeCavityIsAttachedToItsBody) {
    const auto r = analyse_mesh(test::concat({test::box_mesh(0, 30), inverted(test::box_mesh(10, 20))}));
    // A fatal check, because the lines below index the second component.
    ASSERT_EQ(r.components.size(), 2u);
    EXPECT_FALSE(r.components[0].is_cavity);
    EXPECT_TRUE(r.components[1].is_cavity);
    // The host is an index into components, and it is empty for a body. Each box has 12 faces, so
    // the outer one holds faces 0 to 11 and the cavity 12 to 23.
    EXPECT_EQ(r.components[1].host, 0);
    EXPECT_FALSE(r.components[0].host);
    // face_ids and faces share one order; face numbers are the file's.
    EXPECT_EQ(*r.components[1].face_ids, (std::vector<std::int64_t>{12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(r.collision_point_count, 0);
}

TEST(Analysis, CavityCrossingItsHostIsNotASelfIntersection) {
    // A cavity in the inner corner of an L-shaped body, crossing both inner walls: it is searched
    // apart, so no crossing is reported, and its corner outside the body is a collision.
    const auto host = l_prism();
    // The box spans 2 to 14 on each axis. Its two vertices at x = y = 14 lie in the notch of the L
    // and the other six inside the body, so the L still holds more than half of them and becomes
    // the host.
    const auto cavity = inverted(translated(test::box_mesh(0, 12), 2, 2, 2));
    const auto r = analyse_mesh(test::concat({host, cavity}));
    ASSERT_EQ(r.cavity_count, 1);
    EXPECT_EQ(r.components[1].host, 0);
    EXPECT_EQ(r.self_intersection_pair_count, 0);
    EXPECT_EQ(r.self_intersection_count, 0);
    EXPECT_GT(r.collision_point_count, 0);
    // As a body (not a cavity) the same box crosses the L.
    const auto crossing = analyse_mesh(test::concat({host, translated(test::box_mesh(0, 12), 2, 2, 2)}));
    EXPECT_EQ(crossing.cavity_count, 0);
    EXPECT_GT(crossing.self_intersection_pair_count, 0);
}

TEST(Analysis, CavityIsCheckedOnlyAgainstItsHost) {
    // A hollow cube and a second cube whose box meets the cavity's: the cavity is part of its
    // body, so the neighbour does not collide with it.
    const auto hollow = test::concat({test::box_mesh(0, 30), inverted(test::box_mesh(10, 20))});
    const auto r = analyse_mesh(test::concat({hollow, translated(test::box_mesh(0, 8), 15, 15, 31)}));
    // The cavity is not counted as a body: three closed shells give 2 bodies and 1 cavity.
    EXPECT_EQ(r.component_count, 2);
    EXPECT_EQ(r.cavity_count, 1);
    EXPECT_EQ(r.collision_point_count, 0);
    EXPECT_FALSE(r.collisions_incomplete);
}

TEST(Analysis, BodiesInsideEachOtherCollide) {
    // The first cube's corner (10, 10, 10) lies inside the second, and the second's corner (5, 5,
    // 5) inside the first.
    const auto r = analyse_mesh(test::concat({test::box_mesh(0, 10), test::box_mesh(5, 15)}));
    EXPECT_EQ(r.component_count, 2);
    // One corner of each cube lies inside the other.
    ASSERT_EQ(r.collision_points.size(), 2u);
    EXPECT_EQ(r.collision_point_count, 2);
    // Overlapping bodies show up twice, as collision points and as crossings of their surfaces.
    EXPECT_GT(r.self_intersection_pair_count, 0);
}

TEST(Analysis, CollisionsUpToAHundredBodies) {
    for (int n : {100, 101}) {
        SCOPED_TRACE(n);
        std::vector<geom::IndexedMesh> cubes;
        // Unit cubes stand on a grid of pitch 2, ten to a row, with a gap of 1 between them; cube
        // 37 is moved by x = 14, y = 6. As none touch, the list of points is empty in both runs
        // and only the flag tells a skipped check from one that found nothing.
        for (int i = 0; i < n; ++i) cubes.push_back(translated(test::box_mesh(0, 1), 2.0 * (i % 10), 2.0 * (i / 10)));
        const auto r = analyse_mesh(test::concat(cubes));
        EXPECT_EQ(r.component_count, n);
        // The limit is inclusive: 100 bodies are still checked, 101 are not.
        EXPECT_EQ(r.collisions_skipped, n > 100);
        EXPECT_TRUE(r.collision_points.empty());
    }
}

TEST(Analysis, TinyComponentIsDropped) {
    // Two welded triangles spanning 0.0005 mm: absent from the components, counted in face_count.
    auto mesh = test::concat({test::box_mesh(0, 10), triangles({{20, 0, 0, 20.0005, 0, 0, 20, 0.0001, 0},
                                                              {20.0005, 0, 0, 20.0005, 0.0001, 0, 20, 0.0001, 0}})});
    // The spans survive the narrowing to float, since floats near 20 are about 0.000002 apart. The
    // total of 14 is the cube's 12 faces plus the 2 dropped ones, and the dropped component is no
    // residue either.
    const auto r = analyse_mesh(mesh);
    EXPECT_EQ(r.components.size(), 1u);
    EXPECT_EQ(r.face_count, 14);
    EXPECT_EQ(r.residue_count, 0);
}

TEST(Analysis, InvertedModelHasNoCavity) {
    // Inward winding alone doesn't make a cavity. The boxes stand side by side, neither inside the
    // other, so both count as bodies.
    const auto r = analyse_mesh(test::concat({inverted(test::box_mesh(0, 10)), inverted(test::box_mesh(20, 30))}));
    EXPECT_EQ(r.cavity_count, 0);
    EXPECT_EQ(r.component_count, 2);
}

TEST(Analysis, FailuresAreReportedInTheResult) {
    {
        // Bad input must come back as an error in the result, not as an exception out of
        // run_analysis. The three blocks cover a bad index, a bad coordinate and an unreadable
        // file.
        analyse::AnalysisInput input;
        input.path = "bad.stl";
        input.arrays = arrays_of(test::box_mesh(0, 1));
        input.arrays->faces[4] = 99;  // a face refers to a missing point
        const auto r = analyse::run_analysis(std::move(input), {}, {});
        ASSERT_TRUE(r.error);
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(r.error->rfind("InputError: ", 0), 0u) << *r.error;
        EXPECT_EQ(r.file_name, "bad.stl");
    }
    {
        analyse::AnalysisInput input;
        input.arrays = arrays_of(test::box_mesh(0, 1));
        input.arrays->points[5] = std::numeric_limits<float>::quiet_NaN();
        const auto r = analyse::run_analysis(std::move(input), {}, {});
        ASSERT_TRUE(r.error);
        EXPECT_NE(r.error->find("finite"), std::string::npos);
    }
    {
        const auto dir = test::scratch_dir("analysis_failure");
        // Binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle, so 90 bytes
        // can't hold even one triangle. The temporary stream closes at the end of the statement,
        // so the file is complete before it is read.
        std::ofstream(dir / "truncated.stl", std::ios::binary) << std::string(90, 'x');
        analyse::AnalysisInput input;
        input.path = dir / "truncated.stl";
        const auto r = analyse::run_analysis(std::move(input), {}, {});
        ASSERT_TRUE(r.error);
        EXPECT_FALSE(r.canceled);
        EXPECT_TRUE(r.components.empty());
    }
}

TEST(Analysis, ProgressAndInterruption) {
    const auto cube = test::box_mesh(0, 10);
    std::vector<analyse::Progress> seen;
    analyse::AnalysisInput input;
    input.arrays = arrays_of(cube);
    const auto r = analyse::run_analysis(std::move(input), [&](const analyse::Progress& p) { seen.push_back(p); }, {});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().stage, analyse::Stage::loading);
    EXPECT_EQ(seen.back().stage, analyse::Stage::done);
    EXPECT_EQ(seen.back().percent, 100);
    // The percentage may stand still between reports but must not fall.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].percent, seen[i].percent);

    // Asked to stop during the measures: effective at the first region of the search.
    for (auto stage : {analyse::Stage::loading, analyse::Stage::volumes}) {
        // The progress callback raises the flag at the chosen stage and the stop callback reads
        // it, so the interruption falls at the same point of the work in each run.
        std::atomic<bool> stop{false};
        analyse::AnalysisInput again;
        again.arrays = arrays_of(test::concat({cube, translated(cube, 20)}));
        std::vector<analyse::Stage> stages;
        const auto c = analyse::run_analysis(
            std::move(again),
            [&](const analyse::Progress& p) {
                stages.push_back(p.stage);
                if (p.stage == stage) stop = true;
            },
            [&] { return stop.load(); });
        // An interruption is no error: canceled is set and error stays empty.
        EXPECT_TRUE(c.canceled);
        EXPECT_FALSE(c.error);
        EXPECT_EQ(std::count(stages.begin(), stages.end(), analyse::Stage::done), 0);
        EXPECT_EQ(std::count(stages.begin(), stages.end(), analyse::Stage::foldovers), 0);
        // Stopped while loading, the result has no components; stopped at the volumes, it keeps
        // those already built.
        EXPECT_EQ(c.components.empty(), stage == analyse::Stage::loading);
    }
}

TEST(Analysis, SharedMeshesGiveTheDefectsOfTheirNames) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "no shared data folder";
    struct Case {
        const char* file;
        bool open, non_manifold;
        std::int64_t bodies = 1;
    };
    const std::vector<Case> cases = {
        {"anchor_1k.stl", false, false},
        {"armadillo_52k.stl", false, false},
        {"cheese_18k.stl", false, false},
        {"fandisk_13k.stl", false, false},
        {"platform_6bodies_17k.stl", false, false, 6},
        {"elephant_holes_4k.stl", true, false},
        {"shark_holes_10k.stl", true, false},
        {"diplodocus_nonmanifold_48k.stl", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = test::shared_mesh(c.file);
        // A file absent from the folder is passed over, so an incomplete folder still tests the
        // meshes it has.
        if (!path) continue;
        analyse::AnalysisInput input;
        input.path = *path;
        const auto r = analyse::run_analysis(std::move(input), {}, {});
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.open_edge_count > 0, c.open);
        EXPECT_EQ(r.component_count, c.bodies);
        // Crossings of the closed ones as an independent exact check sees them (it also counts
        // faces without area, which open scans hold).
        const bool crossed = !c.open && test::self_intersections(io::read_stl(*path)) > 0;
        if (!c.open) {
            EXPECT_EQ(r.self_intersection_count > 0, crossed);
        }
        EXPECT_EQ(r.non_manifold_count > 0, c.non_manifold);
        // The sum also shows that no component of these meshes was small enough to be dropped.
        std::int64_t faces = 0;
        for (const auto& comp : r.components) faces += comp.faces.rows();
        EXPECT_EQ(faces, r.face_count);  // nothing lost
        // Only a mesh that is closed, manifold and free of crossings must have none of the
        // remaining defects; for the others these counts are printed but not checked.
        if (!c.open && !c.non_manifold && !crossed) {
            EXPECT_EQ(r.pinched_count, 0);
            EXPECT_EQ(r.self_intersection_count, 0);
            EXPECT_EQ(r.overlap_count, 0);
            EXPECT_EQ(r.foldover_count, 0);
            EXPECT_FALSE(r.no_thickness);
        }
        std::cerr << c.file << ": bodies " << r.component_count << ", cavities " << r.cavity_count << ", residues "
                  << r.residue_count << ", open " << r.open_edge_count << ", non-manifold " << r.non_manifold_count
                  << ", pinched " << r.pinched_count << ", crossings " << r.self_intersection_pair_count
                  << ", overlaps " << r.overlap_pair_count << ", foldovers " << r.foldover_count << ", collisions "
                  << r.collision_point_count << "\n";
    }
}

TEST(Analysis, CavityHostIsTheSmallestBodyHoldingMoreThanHalfItsVertices) {
    // Components are built by hand, with the cavity flag set directly, so that attach_cavities is
    // tested without the steps before it.
    const auto component = [](const geom::IndexedMesh& m, bool cavity) {
        analyse::MeshComponent c;
        c.vertices = m.V;
        c.faces = m.F.cast<std::int64_t>();
        c.is_cavity = cavity;
        return c;
    };
    // Both bodies' boxes hold the cavity's box; the L (smaller box) is tried first.
    const auto big = test::box_mesh(-10, 50);
    for (const auto& [y_top, expected_host] : std::vector<std::pair<double, int>>{{9.0, 1}, {15.0, 0}}) {
        SCOPED_TRACE(y_top);
        // Its vertices at y = 15 lie outside the L: exactly half of them, which is not enough.
        auto cavity = inverted(test::box_mesh(0, 1));
        // Each corner of the unit box is moved to x 12 or 18, y 5 or y_top, z 2 or 28. With y_top
        // = 9 all eight vertices lie in the arm of the L, below y = 10, so the host is 1. With 15,
        // four of the eight lie in the notch, and the host becomes the big box, 0.
        for (Eigen::Index v = 0; v < cavity.V.rows(); ++v)
            cavity.V.row(v) << (cavity.V(v, 0) > 0 ? 18 : 12), (cavity.V(v, 1) > 0 ? y_top : 5),
                (cavity.V(v, 2) > 0 ? 28 : 2);
        std::vector<analyse::MeshComponent> comps = {component(big, false), component(l_prism(), false),
                                                     component(cavity, true)};
        std::vector<analyse::Progress> seen;
        analyse::attach_cavities(comps, [&](const analyse::Progress& p) { seen.push_back(p); });
        EXPECT_EQ(comps[2].host, expected_host);
        ASSERT_EQ(seen.size(), 2u);  // one report per candidate body
        EXPECT_EQ(seen[0].stage, analyse::Stage::shells_body);
        // Both bodies are reported in either run, also for y_top = 9, where the host is the L.
        EXPECT_EQ(seen[1].done, 2);
        EXPECT_EQ(seen[1].total, 2);
    }
}

TEST(Analysis, FailedCollisionCheckMarksTheResultIncomplete) {
    // Three overlapping cubes; the checks of the broken one fail, the others still report.
    auto r = analyse_mesh(test::concat({test::box_mesh(0, 10), test::box_mesh(5, 15), test::box_mesh(8, 18)}));
    ASSERT_EQ(r.component_count, 3);
    const auto sound = r.collision_point_count;
    EXPECT_GT(sound, 0);
    EXPECT_FALSE(r.collisions_incomplete);
    // A box has far fewer than 100 vertices, so this index points past the end and the checks that
    // use the third cube fail.
    r.components[2].faces(0, 0) = 99;
    // Cleared so that what is counted below comes from the second call alone. The cubes from 0 to
    // 10 and from 5 to 15 remain as the sound pair, with one corner of each inside the other.
    r.collision_points.clear();
    r.collision_point_count = 0;
    analyse::detect_collisions(r, {}, {});
    EXPECT_TRUE(r.collisions_incomplete);
    EXPECT_EQ(r.collision_points.size(), 2u);  // the sound pair still reports both ways
}
