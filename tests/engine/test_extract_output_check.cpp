#include "extract/output_check.hpp"

#include "extract/extraction_run.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "self_intersections.hpp"
#include "smart_select/smart_selector.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

geom::IndexedMesh ball() { return test::uv_sphere(12, 24, 10.0); }

geom::IndexedMesh crossing_itself() {
    geom::IndexedMesh m = ball();
    m.V.row(0) << 0, 0, -15;  // the north pole pulled through the south
    return m;
}

geom::IndexedMesh inside_out() {
    geom::IndexedMesh m = ball();
    m.F.col(1).swap(m.F.col(2));
    return m;
}

geom::IndexedMesh open_ball() {
    geom::IndexedMesh m = ball();
    m.F.conservativeResize(m.F.rows() - 1, 3);
    return m;
}

}  // namespace

// The warning names the file and what the judge found; a sound output has none.
TEST(ExtractOutputCheck, WarningNamesFileAndFault) {
    struct Case {
        const char* what;
        geom::IndexedMesh mesh;
        const char* fault;  // nullptr: sound
    };
    const std::vector<Case> cases{{"sound", ball(), nullptr},
                                  {"crossing", crossing_itself(), "crossing triangles"},
                                  {"inside out", inside_out(), "inside out"},
                                  {"open", open_ball(), "open edge"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OutputVerdict v = judge_output(c.mesh, "Extract_007.stl", {zone_around(c.mesh)});
        const std::optional<std::string> w = verdict_warning(v);
        if (!c.fault) {
            EXPECT_FALSE(w) << *w;
            continue;
        }
        ASSERT_TRUE(w);
        EXPECT_EQ(w->rfind("Extract_007.stl: ", 0), 0u) << *w;
        EXPECT_NE(w->find(c.fault), std::string::npos) << *w;
    }
}

// An extraction gives the judge's verdict on the piece and on the body file, and the judge
// agrees with an independent self-intersection check of what was written.
TEST(ExtractOutputCheck, ExtractionJudgesPieceAndBody) {
    {
        const fs::path wz = test::scratch_dir("extract_output_check");
        const fs::path body = wz / "ball.stl";
        io::write_stl(body, test::uv_sphere(24, 48, 20.0));
        smart_select::SmartSelector engine;
        engine.ingest_mesh(geom::to_polydata(io::read_mesh(body)));
        ExtractionInput in;
        in.work.data = {&engine._pts, &engine._faces, nullptr, nullptr};
        in.work.adj = engine._adj.get();
        in.work.selection = test::faces_around(engine, {0, 0, 1}, 0, 40);
        const ExtractionPaths paths = ExtractionPaths::for_source(body);
        const ExtractionRun run = run_extraction(paths, in, create_extraction_folders(paths));

        ASSERT_EQ(run.verdicts.size(), 2u);
        EXPECT_EQ(run.verdicts[0].file, "Extract_001.stl");
        EXPECT_EQ(run.verdicts[1].file, "ball.stl");
        const std::vector<fs::path> written{run.pieces.at(0), run.body_path};
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t crossings = test::self_intersections(geom::weld_identical_points(io::read_mesh(written[i])));
            EXPECT_EQ(crossings, 0u) << written[i];
            EXPECT_TRUE(run.verdicts[i].report.sound()) << run.verdicts[i].report.problems();
        }
        EXPECT_TRUE(run.warnings.empty()) << run.warnings.front();
        fs::remove_all(wz);
    }
}

// The border of a piece (edges of one face) must lie in the zones for the body to be judged
// near its caps only; and a fault inside the zones is still found when it is.
TEST(ExtractOutputCheck, BordersInZonesAndTheBodyJudgedNearTheCaps) {
    const geom::IndexedMesh closed = ball();
    const geom::IndexedMesh open = open_ball();
    const Eigen::Index last = closed.F.rows() - 1;  // the face the open ball lacks
    geom::IndexedMesh hole;
    hole.V = closed.V;
    hole.F = closed.F.bottomRows(1);
    const cutkit::Zone at_hole = zone_around(hole);
    const Eigen::RowVector3d far = -closed.V.row(closed.F(last, 0));
    const cutkit::Zone elsewhere{{{far[0] - 0.1, far[1] - 0.1, far[2] - 0.1}, {far[0] + 0.1, far[1] + 0.1, far[2] + 0.1}}};

    EXPECT_TRUE(borders_in_zones({closed}, {}));
    EXPECT_TRUE(borders_in_zones({open}, {at_hole}));
    EXPECT_TRUE(borders_in_zones({closed, open}, {elsewhere, at_hole}));
    EXPECT_FALSE(borders_in_zones({open}, {elsewhere}));
    EXPECT_FALSE(borders_in_zones({open}, {}));

    const OutputVerdict v = judge_output(open, "ball.stl", {at_hole}, nullptr, true);
    EXPECT_FALSE(v.report.sound());
    EXPECT_EQ(v.report.open_edges, 3u) << v.report.problems();

    // Judged near a zone only, a closed body keeps the count, volume and area of the whole.
    const OutputVerdict whole = judge_output(closed, "ball.stl", {at_hole});
    const OutputVerdict near = judge_output(closed, "ball.stl", {at_hole}, nullptr, true);
    EXPECT_TRUE(near.report.sound()) << near.report.problems();
    EXPECT_EQ(near.report.triangles, whole.report.triangles);
    EXPECT_NEAR(near.report.volume, whole.report.volume, 1e-9 * whole.report.volume);
    EXPECT_NEAR(near.report.area, whole.report.area, 1e-9 * whole.report.area);
    EXPECT_EQ(near.report.max_coordinate, whole.report.max_coordinate);
}
