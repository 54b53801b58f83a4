/*
 * Runs whole extractions on real files in scratch folders and checks what is left on disk: names,
 * bytes, closed meshes and file counts. The fixture writes or copies a body file, loads it into
 * the selection engine and builds the input for a run from that engine. A run overwrites the body
 * file, so a test reads the earlier bytes first and loads the engine again before it selects on
 * the new body. The undo tests wrap each finished run in an operation, push it on the stacks and
 * follow the files between workzone, backup folder and undo folder.
 */
#include "extract/extraction_run.hpp"
#include "extract/extraction_undo.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "output_verdicts.hpp"
#include "smart_select/smart_selector.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

// Compares files byte for byte, so a body that was rewritten with equal geometry but other bytes
// would still be noticed.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A body file in a Workzone folder and the engine built on it, as the tool builds it.
struct Fixture {
    fs::path wz, body;
    std::shared_ptr<smart_select::SmartSelector> engine = std::make_shared<smart_select::SmartSelector>();

    // The default name carries a number on purpose: the output names are built from `ball`,
    // without the `_004`.
    Fixture(const std::string& name, const geom::IndexedMesh& mesh, const std::string& file = "ball_004.stl") {
        wz = test::scratch_dir(name);
        body = wz / file;
        io::write_stl(body, mesh);
        load();
    }
    Fixture(const std::string& name, const fs::path& real) {
        wz = test::scratch_dir(name);
        body = wz / real.filename();
        fs::copy_file(real, body);
        load();
    }
    // A void method of its own because a fatal gtest assertion returns from the function it stands
    // in, which a constructor does not allow. The mesh is read back from disk, so face ids refer
    // to the file as written.
    void load() {
        auto pd = geom::to_polydata(io::read_mesh(body));
        engine->ingest_mesh(pd);
        ASSERT_TRUE(engine->_topology_ready);
    }
    ExtractionInput input(const smart_select::FaceSet& sel, FillMode mode = FillMode::Interlocking) const {
        ExtractionInput in;
        // The input borrows the engine's arrays and adjacency, so the fixture has to outlive it.
        // Build it after the latest load(), from a selection made on the same mesh.
        in.work.data = {&engine->_pts, &engine->_faces, nullptr, nullptr};
        in.work.adj = engine->_adj.get();
        in.work.selection = sel;
        in.settings.fill_mode = mode;
        return in;
    }
    ExtractionPaths paths() const { return ExtractionPaths::for_source(body); }
};

// STL stores each triangle with its own three corners, so the points are welded before edges are
// counted. The volume check adds what the edge report cannot tell: a closed mesh turned inside out
// has consistent edges but a negative volume.
void expect_closed(const fs::path& p) {
    const geom::IndexedMesh m = geom::weld_identical_points(io::read_mesh(p));
    const geom::EdgeReport e = geom::edge_report(m);
    EXPECT_TRUE(e.closed_manifold()) << p << ": " << e.boundary << " open, " << e.non_manifold << " non-manifold, "
                                     << e.misoriented << " misoriented";
    EXPECT_GT(geom::signed_volume(m), 0.0) << p;
}

// Meaningful for closed meshes only, because the signed volume of an open one depends on where the
// origin lies.
double volume_of(const fs::path& p) { return geom::signed_volume(geom::weld_identical_points(io::read_mesh(p))); }

// A missing folder counts as 0 files, since the error code ends the loop before it starts. Folders
// are not counted, so an empty subfolder leaves the result at 0.
std::size_t files_under(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

// The undo folder name comes from the stacks, so two operations pushed one after the other do not
// share one. Recording only chooses the name and moves no file; call it after the run and before
// the next push.
ExtractOperation record(const ExtractionRun& run, const Fixture& f, const ExtractOperationStacks& stacks) {
    return ExtractOperation(f.body, run.body_path, run.backup_path, run.pieces, stacks.new_undo_dir(f.paths().backup));
}

}  // namespace

// Interlocking and Offset: one closed piece in extract_<stem>, the closed remainder in place of
// the body, the previous body in the history folder; volumes add up.
TEST(ExtractionRun, InterlockingAndOffsetWriteClosedPieceAndBody) {
    for (const FillMode mode : {FillMode::Interlocking, FillMode::Offset}) {
        SCOPED_TRACE(mode == FillMode::Offset ? "offset" : "interlocking");
        Fixture f(mode == FillMode::Offset ? "extraction_run_offset" : "extraction_run_interlock",
                  test::uv_sphere(24, 48, 20.0));
        // Taken before the run, because the remainder is written over this very file.
        const std::string before = bytes_of(f.body);
        const double whole = volume_of(f.body);
        const auto sel = test::faces_around(*f.engine, {0, 0, 1}, 0, 40);
        // Tells the run which folders were newly made, which it needs to take them away again
        // after a failure. The second run below leaves it out, as the folders already exist by
        // then.
        const CreatedFolders made = create_extraction_folders(f.paths());
        const ExtractionRun run = run_extraction(f.paths(), f.input(sel, mode), made);

        ASSERT_EQ(run.pieces.size(), 1u);
        // `ball_004.stl` gives the folder `extract_ball`: the number at the end of the stem is
        // dropped, while the body itself keeps its full name.
        EXPECT_EQ(run.pieces[0], f.wz / "extract_ball" / "Extract_001.stl");
        EXPECT_EQ(run.body_path, f.body);
        EXPECT_EQ(run.backup_path, f.wz / "_backup_ball" / "ball_original.stl");
        EXPECT_EQ(bytes_of(run.backup_path), before);
        EXPECT_TRUE(fs::is_directory(f.wz / "_backup_ball" / "_tenon_debug"));
        expect_closed(run.pieces[0]);
        expect_closed(f.body);
        // The volume sum is asked of the interlocking cut alone; Offset output has to be closed
        // and outward facing.
        if (mode == FillMode::Interlocking) {
            EXPECT_NEAR(volume_of(run.pieces[0]) + volume_of(f.body), whole, 1e-3 * whole);
        }

        // A second extraction keeps the previous body as the first step.
        f.load();
        // This cap lies at the other pole, clear of the first cut. Its ids come from the reloaded
        // body, as the earlier ones no longer fit the rewritten file.
        const auto south = test::faces_around(*f.engine, {0, 0, -1}, 0, 30);
        const ExtractionRun second = run_extraction(f.paths(), f.input(south, mode));
        // The first backup is named `original`; later ones are numbered steps, so the untouched
        // body is never overwritten by a second run.
        EXPECT_EQ(second.backup_path, f.wz / "_backup_ball" / "ball_step001.stl");
        EXPECT_EQ(second.pieces.at(0).filename(), "Extract_002.stl");
    }
}

// A band around the pole is a ring: the ring piece in the results, the enclosed cap beside the
// body, both closed, and the body closed; the enclosed piece comes last in the list.
TEST(ExtractionRun, RingRouteWritesRingAndEnclosedPiece) {
    Fixture f("extraction_run_ring", test::uv_sphere(24, 48, 20.0));
    const double whole = volume_of(f.body);
    // The range starts at 30 instead of 0, so the faces around the pole stay unselected and become
    // the enclosed piece.
    ExtractionInput in = f.input(test::faces_around(*f.engine, {0, 0, 1}, 30, 60));
    in.ring_route = true;
    std::vector<std::string> steps;
    in.step = [&](const std::string& t) { steps.push_back(t); };
    const ExtractionRun run = run_extraction(f.paths(), in, create_extraction_folders(f.paths()));
    ASSERT_EQ(run.pieces.size(), 2u);
    EXPECT_EQ(run.pieces[0], f.wz / "extract_ball" / "Extract_001.stl");
    // The enclosed piece takes the body's base name with a number of its own, 001, beside the
    // body's 004.
    EXPECT_EQ(run.pieces[1], f.wz / "ball_001.stl");
    EXPECT_TRUE(run.ring_skips.empty());
    for (const auto& p : run.pieces) expect_closed(p);
    expect_closed(f.body);
    // Three closed solids have to add up here, so material lost or counted twice at either loop of
    // the ring would show.
    EXPECT_NEAR(volume_of(run.pieces[0]) + volume_of(run.pieces[1]) + volume_of(f.body), whole, 1e-3 * whole);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Checking annular (ring) selection..."), steps.end());
}

// A small real mesh, a selection given by face ids.
TEST(ExtractionRun, RealMeshPieceAndBodyClosed) {
    // The mesh comes from data shared between machines, so its absence skips the test instead of
    // failing it.
    const auto mesh = test::shared_mesh("anchor_1k.stl");
    if (!mesh) GTEST_SKIP() << "shared data absent";
    Fixture f("extraction_run_anchor", *mesh);
    const auto sel = test::first_faces(*f.engine, 0, 80);
    const ExtractionRun run = run_extraction(f.paths(), f.input(sel), create_extraction_folders(f.paths()));
    ASSERT_FALSE(run.pieces.empty());
    for (const auto& p : run.pieces) expect_closed(p);
    expect_closed(f.body);
    std::vector<geom::IndexedMesh> outputs;
    // The files are read back from disk, so the verdicts of the run are held against what was
    // really written and not against meshes in memory.
    for (const auto& p : run.pieces) outputs.push_back(io::read_mesh(p));
    outputs.push_back(io::read_mesh(f.body));
    test::expect_verdicts_true(run.verdicts, outputs, run.warnings);
}

// A fault while writing leaves the body, the folders and the Workzone as they were.
TEST(ExtractionRun, FailureTakesBackWhatItWrote) {
    Fixture f("extraction_run_fault", test::uv_sphere(24, 48, 20.0));
    const std::string before = bytes_of(f.body);
    smart_select::FaceSet sel = test::faces_around(*f.engine, {0, 0, 1}, 0, 30);
    // Two separate caps make two pieces, which gives the failure a point at which the first is
    // done and the second is not.
    sel.insert_all(test::faces_around(*f.engine, {0, 0, -1}, 0, 30));

    struct Case {
        const char* name;
        bool in_step;  // the fault comes between the two pieces; else while writing the body
    };
    for (const Case c : {Case{"second piece", true}, Case{"body write", false}}) {
        SCOPED_TRACE(c.name);
        ExtractionInput in = f.input(sel);
        if (c.in_step)
            in.step = [](const std::string& t) {
                // The text has to match the progress message exactly. Otherwise nothing is thrown,
                // the run succeeds and EXPECT_THROW reports it.
                if (t == "Building extract mesh (2/2)...") throw std::runtime_error("injected fault");
            };
        else
            in.write_mesh = [](const geom::IndexedMesh&, const fs::path&) { throw std::runtime_error("disk full"); };
        // The folders are created anew for each case, because the failure before it has removed
        // them.
        EXPECT_THROW(run_extraction(f.paths(), in, create_extraction_folders(f.paths())), std::runtime_error);
        EXPECT_EQ(bytes_of(f.body), before);
        EXPECT_FALSE(fs::exists(f.wz / "extract_ball"));
        EXPECT_FALSE(fs::exists(f.wz / "_backup_ball"));
        // The body is the one file allowed to remain, so a forgotten temporary file or backup
        // fails here even if its name is unknown.
        EXPECT_EQ(files_under(f.wz), 1u);
    }

    // A selection that covers the whole body: nothing kept, and the message says so.
    try {
        // Leaving out an empty set selects the entire mesh.
        run_extraction(f.paths(), f.input(test::all_but(*f.engine, {})), create_extraction_folders(f.paths()));
        ADD_FAILURE() << "no failure";
    } catch (const ExtractionError& e) {
        EXPECT_NE(std::string(e.what()).find("No piece was kept"), std::string::npos);
    }
    EXPECT_EQ(files_under(f.wz), 1u);
    EXPECT_EQ(bytes_of(f.body), before);
}

// Undo brings the body back and parks the pieces; redo gives them again; undo again reuses the
// folder. Two operations recorded in the same second get two folders.
TEST(ExtractionUndo, UndoRedoMoveFilesBothWays) {
    Fixture f("extraction_undo", test::uv_sphere(24, 48, 20.0));
    const std::string original = bytes_of(f.body);
    ExtractOperationStacks stacks;
    const ExtractionRun first =
        run_extraction(f.paths(), f.input(test::faces_around(*f.engine, {0, 0, 1}, 0, 30)), create_extraction_folders(f.paths()));
    stacks.push(record(first, f, stacks));
    const std::string after_first = bytes_of(f.body);
    // The second selection has to be made on the body that the first run wrote.
    f.load();
    const ExtractionRun second = run_extraction(f.paths(), f.input(test::faces_around(*f.engine, {0, 0, -1}, 0, 30)));
    stacks.push(record(second, f, stacks));
    const std::string after_second = bytes_of(f.body);
    // Both records may fall into the same second, and neither folder exists yet, so the stacks
    // must keep the names apart themselves.
    EXPECT_NE(stacks.undo_stack()[0].undo_dir, stacks.undo_stack()[1].undo_dir);

    OperationStep step = stacks.undo_extraction();
    ASSERT_TRUE(step.ok) << step.why;
    EXPECT_EQ(bytes_of(f.body), after_first);
    EXPECT_FALSE(fs::exists(second.pieces[0]));
    // Pieces are parked directly in the undo folder and the body goes into `remain`, so a piece
    // and a body of the same name could not collide.
    EXPECT_TRUE(fs::exists(step.op->undo_dir / "Extract_002.stl"));
    EXPECT_TRUE(fs::exists(step.op->undo_dir / "remain" / "ball_004.stl"));
    // The backup has gone back to being the body, so no copy of it stays behind.
    EXPECT_FALSE(fs::exists(second.backup_path));

    step = stacks.undo_extraction();
    ASSERT_TRUE(step.ok) << step.why;
    EXPECT_EQ(bytes_of(f.body), original);
    EXPECT_FALSE(fs::exists(first.pieces[0]));
    // Each operation parks two files, its piece and the body it had produced.
    EXPECT_EQ(files_under(stacks.redo_stack()[0].undo_dir), 2u);
    EXPECT_EQ(files_under(stacks.redo_stack()[1].undo_dir), 2u);
    // With nothing left to undo, the step comes back without an operation instead of throwing.
    EXPECT_FALSE(stacks.undo_extraction().op);

    step = stacks.redo_extraction();
    ASSERT_TRUE(step.ok) << step.why;
    EXPECT_EQ(bytes_of(f.body), after_first);
    EXPECT_TRUE(fs::exists(first.pieces[0]));
    EXPECT_TRUE(fs::exists(first.backup_path));
    // Redo empties the folder but leaves it standing, so the next undo can park its files there
    // again.
    EXPECT_EQ(files_under(step.op->undo_dir), 0u);
    EXPECT_TRUE(fs::is_directory(step.op->undo_dir / "remain"));
    step = stacks.redo_extraction();
    ASSERT_TRUE(step.ok) << step.why;
    EXPECT_EQ(bytes_of(f.body), after_second);
    expect_closed(f.body);

    // Undo once more, then a new record drops the redo side and its parked files.
    ASSERT_TRUE(stacks.undo_extraction().ok);
    // Copied out first, because the stack entry that holds the path is gone after drop_redo().
    const fs::path parked = stacks.redo_stack().back().undo_dir;
    EXPECT_EQ(files_under(parked), 2u);
    stacks.drop_redo();
    EXPECT_FALSE(fs::exists(parked));
    EXPECT_FALSE(stacks.has_redoable());
    // Closing the tool: the first extraction stays, the _undo folder goes once empty.
    stacks.purge_all();
    EXPECT_TRUE(fs::exists(first.pieces[0]));
    EXPECT_FALSE(fs::exists(f.wz / "_backup_ball" / "_undo"));
}

// An undo whose backup is missing moves nothing, says why and keeps the extraction undoable.
TEST(ExtractionUndo, MissingBackupRefusesBeforeMoving) {
    Fixture f("extraction_undo_missing", test::uv_sphere(24, 48, 20.0));
    ExtractOperationStacks stacks;
    const ExtractionRun run =
        run_extraction(f.paths(), f.input(test::faces_around(*f.engine, {0, 0, 1}, 0, 30)), create_extraction_folders(f.paths()));
    stacks.push(record(run, f, stacks));
    const std::string body = bytes_of(f.body);
    // The undo cannot restore the body without this file, so it has to notice the loss before it
    // parks the piece.
    fs::remove(run.backup_path);

    const OperationStep step = stacks.undo_extraction();
    EXPECT_FALSE(step.ok);
    EXPECT_NE(step.why.find("backup"), std::string::npos) << step.why;
    EXPECT_EQ(bytes_of(f.body), body);
    EXPECT_TRUE(fs::exists(run.pieces[0]));
    // Not even the folder is created, which shows that the refusal comes before any change on
    // disk.
    EXPECT_FALSE(fs::exists(stacks.undo_stack().back().undo_dir));
    EXPECT_TRUE(stacks.has_undoable());
    EXPECT_FALSE(stacks.has_redoable());
}

TEST(ExtractionUndo, UndoFolderNamesAreUnique) {
    const fs::path backup = test::scratch_dir("extraction_undo_names");
    const fs::path a = ExtractOperation::new_undo_dir(backup);
    // `a` is made on disk while `b` below is only passed as reserved, so both ways of a name being
    // taken are covered.
    fs::create_directories(a);
    const fs::path b = ExtractOperation::new_undo_dir(backup);
    const fs::path c = ExtractOperation::new_undo_dir(backup, {b});
    EXPECT_EQ(a.parent_path(), backup / "_undo");
    // Same second (or the next one): never an existing or reserved name.
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    // The names follow the clock, so `b` gets the suffix `_1` only when it falls into the same
    // second as `a`. If the second has turned, the inequality checks above are enough.
    if (b.filename().string().starts_with(a.filename().string())) {
        EXPECT_EQ(b.filename().string(), a.filename().string() + "_1");
    }
}
