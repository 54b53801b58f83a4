/*
 * Drives the quotation batch over scratch Job folders and judges it by what it leaves:
 * quotation_result.json in each Workzone, quotation_batch.json beside them, the printed lines and
 * the exit code. write_workzone lays down model, project and ready marker, options() gives a run
 * with the engine's splitter but no pictures or PDF, and run_batch or process_workzone does the
 * work. Tests swap the splitter, hold, cancelled, status or batch_report callbacks to watch or
 * spoil one stage, and a shell script plays the slicer. A Workzone that already has its result is
 * passed over when the Job folder is run again.
 */
#include "quotation/job_runner.hpp"

#include "core/json_io.hpp"
#include "core/utils.hpp"
#include "io/mesh_file.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "quotation_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Pictures are not what these tests look at.
struct NoPictures : PictureMaker {
    void piece(vtkPolyData*, const std::vector<int>&, const fs::path&, const geom::Rgb&, const std::vector<int>&,
               const std::optional<fs::path>&) override {}
    void overview(const std::vector<PictureItem>&, const fs::path&, const std::optional<fs::path>&) override {}
};

// Tests whose project keeps a joint and is really split skip themselves when this file is absent;
// the others set tenon_mode to "none" or stop before the split, and so run without it.
fs::path tenon_template() { return fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl"; }

// A Workzone holding a 100 x 60 x 40 mm block and a project cutting it in two along X.
void write_workzone(const fs::path& wz, bool ready = true, const Json& extra = Json::object()) {
    // The block is 100 mm long and x_size is 60, so X needs two pieces; y_size and z_size of 100
    // exceed its 60 and 40 mm, so nothing is cut there. All three sizes are well below the 256 mm
    // printer, so the printer's cap leaves them alone.
    test::write_piece(wz / "block.stl", test::cuboid({0, 0, 0}, {100, 60, 40}));
    Json project{{"stl_path", "block.stl"}, {"x_size", 60}, {"y_size", 100}, {"z_size", 100},
                 {"printer_brand", "Acme"},  {"printer_model", "P1"}, {"printer_size", {256, 256, 256}},
                 {"tenon_mode", "female_female"}, {"client", {{"order", "A-17"}}}};
    // Entries of extra are put in last and replace a whole top-level value, they are not merged
    // into it: passing tenon_mode overrides the female_female above, while lap_joint, absent
    // above, is added.
    for (const auto& [k, v] : extra.items()) project[k] = v;
    test::write_all(wz / "block.mcl", project.dump());
    // Without this marker a batch over the Job folder leaves the Workzone alone, which is how a
    // test gets one that is still waiting.
    if (ready) test::write_all(wz / "ready.txt", "");
}

// Every call builds a new set, so a test can change its copy without touching another's. The
// pictures entry is a factory that hands out a maker of its own each time it is called. Slicing is
// not set here: a test that looks at it sets slice_enabled, the profile and the program itself.
RunOptions options() {
    RunOptions o;
    o.program_version = "test";
    o.splitter = engine_splitter(2);
    o.pictures = [] { return std::make_unique<NoPictures>(); };
    o.settings.write_pdf = false;
    return o;
}

TEST(JobRunner, PendingWorkzonesInNameOrder) {
    const fs::path job = test::scratch_dir("job_pending");
    // Each name that must be left out fails for one reason alone: _hidden and .dot have the marker
    // but a barred first character, not_ready has no marker, done already has a result, and c,
    // added below, is a file. "b" is created before "a" so that creation order cannot pass for
    // name order.
    for (const char* name : {"b", "a", "_hidden", ".dot", "not_ready", "done"}) fs::create_directories(job / name);
    for (const char* name : {"b", "a", "_hidden", ".dot", "done"}) test::write_all(job / name / "ready.txt", "");
    test::write_all(job / "done" / "quotation_result.json", "{}");
    test::write_all(job / "c", "a file, not a folder");
    const auto pending = pending_workzones(job, "ready.txt");
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].filename(), "a");
    EXPECT_EQ(pending[1].filename(), "b");
    // The third argument narrows the search to the Workzones named in it; left out, as above, it
    // puts no limit on the names.
    EXPECT_EQ(pending_workzones(job, "ready.txt", {"a"}).size(), 1u);
    EXPECT_TRUE(pending_workzones(job / "missing", "ready.txt").empty());
}

TEST(JobRunner, ExitCodes) {
    // An empty list means that nothing was processed, and that is 2, not the 0 that a plain search
    // for failures would give.
    EXPECT_EQ(batch_exit_code({}), 2);
    // A cancelled outcome is also one without success, so the exit code must look at cancelled
    // first: {success, cancelled} has to give 2, where counting failures alone would give 1.
    const auto outcome = [](bool success, bool cancelled = false) {
        WorkzoneOutcome o;
        o.success = success;
        o.cancelled = cancelled;
        return o;
    };
    EXPECT_EQ(batch_exit_code({outcome(true), outcome(true)}), 0);
    EXPECT_EQ(batch_exit_code({outcome(true), outcome(false)}), 1);
    EXPECT_EQ(batch_exit_code({outcome(true), outcome(false, true)}), 2) << "a run stopped from outside";
    test::LogCapture quiet(core::LogLevel::Error);
    const fs::path empty = test::scratch_dir("job_empty");
    // An empty Job folder, a folder that does not exist and a project file that does not exist all
    // end as "nothing processed", without an exception reaching the caller.
    EXPECT_EQ(run_batch(empty.string(), options()), 2);
    EXPECT_EQ(run_batch((empty / "missing").string(), options()), 2);
    EXPECT_EQ(run_batch((empty / "missing.mcl").string(), options()), 2);
}

TEST(JobRunner, TenonQuantityFromTheSplitsTenonFile) {
    const fs::path wz = test::scratch_dir("job_tenon_info");
    struct Case {
        const char* name;
        long long quantity, with_spares;
    };
    // The expected spares are 2, 3 and 2. A tenth of 30 is 3, but a tenth of 14 or of 1 is below
    // 2, so the first and last cases hold the lowest number of spares and the middle one the
    // growth with quantity.
    for (const Case& c : {Case{"default_tenon x14.stl", 14, 16}, Case{"default_tenon x30.stl", 30, 33},
                          Case{"default_tenon x1.stl", 1, 3}}) {
        // The quantity is read from a file name, so the copy of the case before must be gone, or
        // two names with different counts would lie in the folder.
        fs::remove_all(wz / "splits");
        fs::create_directories(wz / "splits" / "_tenon_used");
        test::write_all(wz / "splits" / "_tenon_used" / c.name, "solid t\nendsolid t\n");
        const TenonInfo info = tenon_info(wz, wz / "splits");
        ASSERT_TRUE(info.tenon) << c.name;
        EXPECT_EQ(info.tenon->quantity, c.quantity);
        EXPECT_EQ(info.tenon->quantity_with_spares, c.with_spares);
        EXPECT_EQ(info.tenon->file, std::string("splits/_tenon_used/") + c.name);
    }
    fs::remove_all(wz / "splits");
    fs::create_directories(wz / "splits" / "_tenon_used");
    // A name without " x" and a number carries no count. The file is there all the same, so the
    // answer has to be no tenon together with a note saying why, not a quantity of zero.
    test::write_all(wz / "splits" / "_tenon_used" / "default_tenon.stl", "");
    test::LogCapture quiet(core::LogLevel::Error);
    const TenonInfo none = tenon_info(wz, wz / "splits");
    EXPECT_FALSE(none.tenon);
    EXPECT_EQ(none.note, "tenon file default_tenon.stl present but the split placed no tenon (lap joint, or cut "
                         "faces too narrow for the tenon): ignored");
}

TEST(JobRunner, CutSizesCappedByThePrinterLessTheMargin) {
    test::LogCapture quiet(core::LogLevel::Error);
    Json block = Json::object();
    const Json project{{"x_size", 300}, {"y_size", 200}, {"z_size", 200}, {"printer_size", {256, 256, 256}}};
    // With a 5 mm margin, X and Y lose it on both sides, 256 - 10 = 246, while Z loses it once,
    // 256 - 5 = 251. Only x_size is over its limit, so 300 becomes 246 and the two sizes of 200
    // stay. The block receives the limits, the sizes before and after, and the cut step, which
    // equals the cut size here because the joint does not protrude.
    EXPECT_EQ(cap_cut_sizes(project, 5.0, block), (Vec3{246, 200, 200}));
    EXPECT_EQ(block["cut_size_max_mm"], Json::array({246.0, 246.0, 251.0}));
    EXPECT_EQ(block["cut_size_capped"]["from_mm"], Json::array({300.0, 200.0, 200.0}));
    EXPECT_EQ(block["cut_size_capped"]["to_mm"], Json::array({246.0, 200.0, 200.0}));
    EXPECT_EQ(block["cut_step_max_mm"], Json::array({246.0, 200.0, 200.0}));
    // fit_limit must reach the same three numbers from what a result records, the cut sizes and
    // the printer size, so that pieces are later judged by the limits they were cut to.
    EXPECT_EQ(*fit_limit(Json{{"cut_size_mm", block["cut_size_mm"]}, {"printer", {{"size_mm", {256, 256, 256}}}}}, 5.0),
              (Vec3{246, 200, 200}));

    // A male tenon sticks out of its piece, so the grid step has to leave room for it: with a 10
    // mm base the step is 5 mm shorter than the cut size, 246 - 5 = 241 and 200 - 5 = 195. The cut
    // size itself stays the limit for the finished piece.
    Json male = Json::object();
    Json mf = project;
    mf["tenon_mode"] = "male_female";
    mf["tenon_template"] = {{"pyr_base", 10.0}};
    cap_cut_sizes(mf, 5.0, male);
    EXPECT_EQ(male["cut_step_max_mm"], Json::array({241.0, 195.0, 195.0}));
    EXPECT_EQ(male["protrusion"], "male tenon");

    Json none = Json::object();
    // Without printer_size there is nothing to compare with: the sizes come back as asked, the
    // block gets no entry at all, and fit_limit returns no value instead of a limit of zero.
    EXPECT_EQ(cap_cut_sizes(Json{{"x_size", 50}, {"y_size", 60}, {"z_size", 70}}, 5.0, none), (Vec3{50, 60, 70}));
    EXPECT_TRUE(none.empty()) << "no printer, nothing capped";
    EXPECT_FALSE(fit_limit(Json::object(), 5.0));
}

// The batch's Split lays the window's PreSplit grid: cut steps less the joint's protrusion (so a
// male tenon never takes a piece past the cut size), X centred, or equal shares on request.
TEST(JobRunner, SplitGridFollowsThePreSplit) {
    if (!fs::exists(tenon_template())) GTEST_SKIP() << "no tenon template";
    struct Case {
        const char* name;
        Json extra;
        std::size_t pieces;
        double lowest_x;    // lower X of the first box
        bool loose_tenons;  // the tenon copy beside the pieces carries a count (female/female)
        bool overlap;       // pieces reach past their cut plane: male tenons or lap lips
    };
    // The grid covers the 100 mm block with 1 mm to spare at each end, 102 mm in all. A male tenon
    // with a 10 mm base cuts the 52 mm step to 47; two steps give only 94, so three are laid, 141
    // mm centred on 50, from -20.5. Equal shares divide the 102 mm itself, giving two of 51 from
    // -1.
    const std::vector<Case> cases{
        {"female", Json::object(), 2, -2.0, true, false},  // 52 mm steps centred on 102 mm: -2, 50, 102
        {"male", Json{{"tenon_mode", "male_female"}, {"tenon_template", {{"pyr_base", 10}}}}, 3, -20.5, false, true},
        // The grid and the Split read the mode alike, in any case.
        {"male in capitals", Json{{"tenon_mode", "MALE_FEMALE"}, {"tenon_template", {{"pyr_base", 10}}}}, 3, -20.5,
         false, true},
        {"equal", Json{{"equal_pieces", true}}, 2, -1.0, true, false},
        // Lap joints with the project's lip, as the window's Split builds them: 49 mm steps, -23.5 to 123.5.
        {"lap", Json{{"tenon_mode", "lap_joint"}, {"lap_joint", {{"height", 3}}}}, 3, -23.5, false, true},
    };
    const Splitter split = engine_splitter(2);
    for (const Case& c : cases) {
        const fs::path wz = test::scratch_dir(std::string("job_grid_") + c.name);
        Json extra = c.extra;
        // Kept equal to the X size handed to split below, so that the project and the call ask for
        // the same cut. The splitter is called directly here, without the cap that a batch applies
        // first.
        extra["x_size"] = 52;
        write_workzone(wz, true, extra);
        const OpenedProject project = open_project(wz);
        test::LogCapture quiet(core::LogLevel::Error);
        const SplitOutcome out = split(project, wz, {52, 100, 100}, [] { return false; });
        const auto pieces = core::list_split_result_files(out.results_dir);
        ASSERT_EQ(pieces.size(), c.pieces) << c.name;
        double lowest = 1e9;
        // The boxes tell where the grid starts. The pieces could not, since the model begins at X
        // = 0 and a box starting at -2 still yields a piece starting at 0.
        for (const auto& [name, box] : out.boxes) lowest = std::min(lowest, box.min[0]);
        EXPECT_NEAR(lowest, c.lowest_x, 1e-6) << c.name;
        // The window's job: the scaled tenon copy is always written, and named with the number
        // of tenons placed after a female/female run.
        std::vector<std::string> copies;
        for (const auto& entry : fs::directory_iterator(out.results_dir / "_tenon_used"))
            copies.push_back(entry.path().filename().string());
        ASSERT_EQ(copies.size(), 1u) << c.name;
        // Only loose tenons are counted in the file name, as in "default_tenon x14.stl"; where
        // male tenons or lap lips are part of the pieces, the name must carry no count, or
        // tenon_info would quote tenons nobody has to print.
        EXPECT_EQ(copies[0].find(" x") != std::string::npos, c.loose_tenons) << c.name << " " << copies[0];
        double length = 0;
        for (const fs::path& piece : pieces) {
            const auto b = io::read_mesh_bounds(piece);
            // b[1] - b[0] is the extent along X. The limit is the full cut size for every joint: a
            // male piece made on a 47 mm step may reach 5 mm further and still has to stay within
            // 52.
            EXPECT_LE(b[1] - b[0], 52.0 + 1e-6) << c.name << " " << piece.filename();
            length += b[1] - b[0];
        }
        // Pieces that meet flush add up to the 100 mm of the block. Where they reach past the cut,
        // each of the two cuts is counted twice over the lip, about 106 mm in all for a 3 mm lap,
        // so 100.5 separates the two kinds with room for rounding.
        EXPECT_EQ(length > 100.5, c.overlap) << c.name << ": pieces " << length << " mm long in all";
    }
}

// A Job folder with a good Workzone, one with two projects and one not ready, sliced by a fake.
TEST(JobRunner, BatchOverAJobFolder) {
    if (!fs::exists(tenon_template())) GTEST_SKIP() << "no tenon template";
    const fs::path job = test::scratch_dir("job_batch");
    write_workzone(job / "good");
    write_workzone(job / "two_projects");
    test::write_all(job / "two_projects" / "other.mcl", "{}");
    write_workzone(job / "waiting", false);
    // The slicer: every run gets the same outputs.
    fs::create_directories(job / "_slicer" / "fixtures");
    // The leading underscore keeps this folder out of the Workzones, so the slicer's files can lie
    // inside the Job folder without being taken for an order.
    test::write_profile(job / "_slicer" / "profile.3mf", test::kPlateSettings);
    test::write_all(job / "_slicer" / "fixtures" / "result.json", test::result_json({{300, 8.0}}, 0, {"x"}));
    test::write_sliced(job / "_slicer" / "fixtures" / "piece.gcode.3mf", test::slice_info({{300, 8.0, {"x"}}}));
    test::write_all(job / "_slicer" / "fixtures" / "plate_1.gcode", "; gcode");
    RunOptions o = options();
    o.settings.slice_enabled = true;
    o.settings.slicer_profile = (job / "_slicer" / "profile.3mf").string();
    o.settings.slicer_program = test::fake_slicer(job / "_slicer", "cp \"$fixtures\"/* \"$out\"/").string();
    std::vector<std::string> lines;
    int code = 0;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        code = run_batch(job.string(), o, [&](const std::string& l) { lines.push_back(l); });
    }
    EXPECT_EQ(code, 1) << "one Workzone failed";

    const Json good = core::load_json(job / "good" / "quotation_result.json");
    ASSERT_TRUE(good.is_object());
    EXPECT_EQ(good["status"], "success") << good["reason"];
    EXPECT_EQ(good["piece_count"], 2);
    EXPECT_EQ(good["client"]["order"], "A-17");
    EXPECT_EQ(good["settings"]["cut_size_mm"], Json::array({60, 100, 100}));
    for (const Json& p : good["pieces"]) EXPECT_EQ(p.value("slicing", Json()).value("status", ""), "success") << p.dump();
    EXPECT_EQ(good["slicing"]["status"], "done");
    EXPECT_EQ(good["slicing"]["pieces_sliced"], 3) << "two pieces and the tenon";
    ASSERT_TRUE(good["tenon"].is_object()) << good["tenon_note"];
    EXPECT_GT(good["tenon"]["quantity"].get<int>(), 0);
    EXPECT_EQ(good["tenon"]["slicing"]["mode"], "single");
    EXPECT_TRUE(fs::exists(job / "good" / "gcode"));
    // The three fields differ in meaning: an empty list says that no failure was recorded, while
    // null in pieces_unchecked says that there was no reason to leave the pieces unchecked. Only
    // together do they tell that the pieces passed.
    EXPECT_EQ(good["split_failures"], Json::array());
    EXPECT_EQ(good["check_failures"], Json::array());
    EXPECT_EQ(good["pieces_unchecked"], nullptr);

    const Json two = core::load_json(job / "two_projects" / "quotation_result.json");
    EXPECT_EQ(two["status"], "failure");
    EXPECT_EQ(two["reason"], "several .mcl files in the Workzone, only one is allowed");
    EXPECT_FALSE(fs::exists(job / "waiting" / "quotation_result.json")) << "no ready marker, not taken";

    const Json batch = core::load_json(job / "quotation_batch.json");
    ASSERT_TRUE(batch.is_object() && batch["workzones"].is_array());
    // Two entries, not three: the failed Workzone is listed like the good one, and the waiting one
    // does not appear because it was never taken.
    ASSERT_EQ(batch["workzones"].size(), 2u);
    EXPECT_EQ(batch["workzones"][0]["workzone"], "good");
    // A line per Workzone and one per piece.
    const auto has = [&](const std::string& text) {
        // Looks for a fragment anywhere in a line, because the lines go on with details that vary
        // from run to run, such as the time taken.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[1] good: success, 2 piece(s)"));
    EXPECT_TRUE(has("  piece 1 of 2: "));
    EXPECT_TRUE(has("  piece 2 of 2: "));
    EXPECT_TRUE(has("[2] two_projects: failure: several .mcl files"));

    // Done Workzones are not taken again; a single project is processed again, without summary.
    fs::remove(job / "quotation_batch.json");
    {
        test::LogCapture quiet(core::LogLevel::Error);
        // A failure counts as done as well: two_projects has its result file, so it is not tried
        // again, and waiting still has no marker. That leaves an empty batch, which is exit code
        // 2.
        EXPECT_EQ(run_batch(job.string(), o), 2) << "nothing left to process";
        o.settings.slice_enabled = false;
        // Naming the project file asks for this one Workzone whatever its state, so its existing
        // result does not stop the run. Slicing is off this time, and the null in "slicing" below
        // proves that the result was written anew.
        EXPECT_EQ(run_batch((job / "good" / "block.mcl").string(), o), 0);
    }
    EXPECT_FALSE(fs::exists(job / "quotation_batch.json"));
    EXPECT_EQ(core::load_json(job / "good" / "quotation_result.json")["slicing"], nullptr);
}

// A batch held back (the window's own Split runs) starts no Workzone before it is let go, over
// a Job folder as for a single project; cancelled while held, it ends with nothing processed.
TEST(JobRunner, AHeldBatchWaitsBeforeEachWorkzone) {
    const fs::path job = test::scratch_dir("job_held");
    write_workzone(job / "good", true, Json{{"tenon_mode", "none"}});
    for (const std::string& target : {job.string(), (job / "good" / "block.mcl").string()}) {
        // The first target leaves a result behind, which would also satisfy the existence check of
        // the second, so each round has to start without one.
        fs::remove(job / "good" / "quotation_result.json");
        RunOptions o = options();
        int asked = 0;
        bool started_while_held = false;
        // The first two questions are answered with a reason to wait and the third lets the batch
        // go. Two refusals are needed to show that the batch asks again, and that it logs the
        // reason once and not at each question.
        o.hold = [&]() -> std::optional<std::string> {
            if (++asked <= 2) return "split";
            return std::nullopt;
        };
        o.status = [&](const std::string& text) {
            // asked still stands at 2 or less until the hold has been lifted, so a "processing"
            // message at that moment means that a Workzone was started too early. Before the first
            // question asked is 0, which catches a batch that does not ask at all.
            if (text.rfind("Quotation: processing", 0) == 0 && asked <= 2) started_while_held = true;
        };
        test::LogCapture log(core::LogLevel::Info);
        EXPECT_EQ(run_batch(target, o), 0) << target;
        EXPECT_FALSE(started_while_held) << target;
        EXPECT_GE(asked, 3) << target;
        EXPECT_TRUE(fs::exists(job / "good" / "quotation_result.json")) << target;
        const auto lines = log.captured();
        const auto told = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("waiting before the next Workzone (split)") != std::string::npos;
        });
        EXPECT_EQ(told, 1) << target << ": the reason is said once";
    }
    fs::remove(job / "good" / "quotation_result.json");
    RunOptions o = options();
    bool stop = false;
    // This hold is never lifted; its first call sets stop, which makes cancelled true from then
    // on. The batch must therefore look at cancelled while it waits, or this test would not end.
    o.hold = [&]() -> std::optional<std::string> {
        stop = true;
        return "split";
    };
    o.cancelled = [&] { return stop; };
    test::LogCapture quiet(core::LogLevel::Error);
    EXPECT_EQ(run_batch(job.string(), o), 2);
    EXPECT_FALSE(fs::exists(job / "good" / "quotation_result.json"));
}

// A Workzone whose slicing was asked for and not all done is no success: its line says what was
// not sliced, its result and its summary entry are failures with that reason, and the exit code
// is 1; with slicing off, or everything sliced, it succeeds.
TEST(JobRunner, AWorkzoneNotAllSlicedIsNoSuccess) {
    if (!fs::exists(tenon_template())) GTEST_SKIP() << "no tenon template";
    struct Case {
        std::string name;
        bool slice;
        std::optional<std::string> slicer;  // the fake slicer's body; none: no profile either
        bool single;                        // the .mcl as the target
        std::string line, then;             // the line begins with line, then holds then
        std::string reason;                 // the result's reason begins with it; empty: a success
    };
    const std::string copy = "cp \"$fixtures\"/* \"$out\"/";
    const std::string no_profile = "not sliced: slicer profile (project 3MF) not set or not found";
    // The scripts decide how much fails. "exit 254" refuses every run, so no piece is sliced; the
    // case statement refuses only when the output folder ends in /_tenon, so both pieces succeed
    // and the tenon makes it 1 of 3. The text between line and then comes from the slicer's
    // failure and is left open.
    const std::vector<Case> cases{
        {"off", false, std::nullopt, false, "[1] good: success, 2 piece(s) in ", "", ""},
        {"all", true, copy, false, "[1] good: success, 2 piece(s) in ", "", ""},
        {"no_profile", true, std::nullopt, false, "[1] good: split, " + no_profile + "; 2 piece(s) in ", "", no_profile},
        {"no_profile_single", true, std::nullopt, true, "good: split, " + no_profile + "; 2 piece(s) in ", "",
         no_profile},
        {"refused", true, "exit 254", false,
         "[1] good: split, not sliced: the slicer failed on every piece (piece 1: invalid command line parameters",
         "; 2 piece(s) in ", "not sliced: the slicer failed on every piece (piece 1: "},
        {"tenon_refused", true, "case \"$out\" in */_tenon) exit 254;; *) " + copy + ";; esac", false,
         "[1] good: split, not all sliced: 1 of 3 slicer runs failed (tenon: invalid command line parameters",
         "; 2 piece(s) in ", "not all sliced: 1 of 3 slicer runs failed (tenon: "},
    };
    for (const Case& c : cases) {
        const fs::path job = test::scratch_dir("job_line_" + c.name);
        write_workzone(job / "good");
        RunOptions o = options();
        o.settings.slice_enabled = c.slice;
        // Without a script neither profile nor program is set. With slicing asked for, that leads
        // to the "profile not set" reason; with slicing off it must make no difference.
        if (c.slicer) {
            fs::create_directories(job / "_slicer" / "fixtures");
            test::write_profile(job / "_slicer" / "profile.3mf", test::kPlateSettings);
            test::write_all(job / "_slicer" / "fixtures" / "result.json", test::result_json({{300, 8.0}}, 0, {"x"}));
            test::write_sliced(job / "_slicer" / "fixtures" / "piece.gcode.3mf", test::slice_info({{300, 8.0, {"x"}}}));
            test::write_all(job / "_slicer" / "fixtures" / "plate_1.gcode", "; gcode");
            o.settings.slicer_profile = (job / "_slicer" / "profile.3mf").string();
            o.settings.slicer_program = test::fake_slicer(job / "_slicer", *c.slicer).string();
        }
        std::vector<std::string> lines;
        test::LogCapture quiet(core::LogLevel::Error);
        // A single project's line has no "[1] " in front, and such a run writes no summary, which
        // is why the loop stops early for it further down.
        const std::string target = c.single ? (job / "good" / "block.mcl").string() : job.string();
        EXPECT_EQ(run_batch(target, o, [&](const std::string& l) { lines.push_back(l); }), c.reason.empty() ? 0 : 1)
            << c.name;
        // The line that announces the start also contains "good: ", so it is left out here; what
        // remains is the line printed at the Workzone's end. The piece lines do not carry the
        // name.
        const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("good: ") != std::string::npos && l.find(": processing") == std::string::npos;
        });
        ASSERT_NE(line, lines.end()) << c.name;
        // rfind with position 0 can match only at the start, so this reads "begins with". An empty
        // then in the next check is found in any line and so asks nothing of the cases without
        // one.
        EXPECT_EQ(line->rfind(c.line, 0), 0u) << c.name << ": " << *line;
        EXPECT_NE(line->find(c.then), std::string::npos) << c.name << ": " << *line;

        const Json result = core::load_json(job / "good" / "quotation_result.json");
        ASSERT_TRUE(result.is_object()) << c.name;
        EXPECT_EQ(result["status"], c.reason.empty() ? "success" : "failure") << c.name;
        const std::string reason = result["reason"].is_string() ? result["reason"].get<std::string>() : "";
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.name << ": " << reason;
        // The check above passes for any text when c.reason is empty, so this one is what holds a
        // success to a null reason, and a failure to a reason that is present.
        EXPECT_EQ(c.reason.empty(), result["reason"].is_null()) << c.name;
        if (c.single) continue;
        const Json batch = core::load_json(job / "quotation_batch.json");
        ASSERT_TRUE(batch.is_object() && batch["workzones"].size() == 1u) << c.name;
        EXPECT_EQ(batch["workzones"][0]["status"], result["status"]) << c.name;
        EXPECT_EQ(batch["workzones"][0]["reason"], result["reason"]) << c.name;
        EXPECT_EQ(batch["summary"]["succeeded"], c.reason.empty() ? 1 : 0) << c.name;
        EXPECT_EQ(batch["summary"]["failed"], c.reason.empty() ? 0 : 1) << c.name;
    }
}

// A result file that cannot be written (its place is held by a folder) leaves the Workzone no
// success: its line, the exit code and its summary entry say so.
TEST(JobRunner, AResultNotWrittenIsNoSuccess) {
    const fs::path job = test::scratch_dir("job_result_not_written");
    write_workzone(job / "good", true, Json{{"tenon_mode", "none"}});
    // The folder is not empty, so neither a rename over it nor a plain removal can clear the
    // place, and writing the result has to fail after all the other work was done.
    fs::create_directories(job / "good" / "quotation_result.json" / "in_the_way");
    WorkzoneOutcome outcome;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        // The second argument is the Job folder whose summary gets the entry. The summary lies
        // outside the blocked Workzone, so it can still be written and is the one file left that
        // tells of the failure.
        outcome = process_workzone(job / "good", job, options());
    }
    EXPECT_FALSE(outcome.success);
    EXPECT_FALSE(outcome.result_written);
    EXPECT_EQ(outcome.reason, "the result file could not be written");
    EXPECT_EQ(outcome_line(outcome), "good: failure: the result file could not be written");
    EXPECT_EQ(batch_exit_code({outcome}), 1);
    const Json batch = core::load_json(job / "quotation_batch.json");
    ASSERT_TRUE(batch.is_object() && batch["workzones"].size() == 1u);
    EXPECT_EQ(batch["workzones"][0]["status"], "failure");
    EXPECT_EQ(batch["workzones"][0]["reason"], "the result file could not be written");
    EXPECT_EQ(batch["workzones"][0]["piece_count"], 2) << "what was done is still listed";
    EXPECT_EQ(batch["summary"]["failed"], 1);
}

// A split some of whose pieces failed their check, or did not reach the disk, is measured and
// priced as written, but the Workzone fails with what went wrong: in its result, its line and
// the exit code.
TEST(JobRunner, AnUnsoundSplitIsNoSuccess) {
    if (!fs::exists(tenon_template())) GTEST_SKIP() << "no tenon template";
    struct Case {
        const char* name;
        bool written;  // the last piece reached the disk, in to-check/, and failed its check
        const char* reason;
    };
    const std::vector<Case> cases{
        {"checked", true, "2 box(es) or piece(s) failed the check and lie in to-check/: "},
        {"incomplete", false, "the split did not complete, 1 box(es) or piece(s) did not reach the disk: "},
    };
    for (const Case& c : cases) {
        const fs::path wz = test::scratch_dir(std::string("job_unsound_") + c.name);
        write_workzone(wz);
        RunOptions o = options();
        std::vector<std::string> named;
        // Runs the engine's split first and then spoils its outcome, so everything but the last
        // piece is real. The engine is held by value inside the lambda, while named is taken by
        // reference because the checks after the run compare the result with it.
        o.splitter = [&, engine = engine_splitter(2)](const OpenedProject& project, const fs::path& workzone,
                                                      const Vec3& sizes, const std::function<bool()>& stop) {
            SplitOutcome out = engine(project, workzone, sizes, stop);
            const fs::path last = core::list_split_result_files(out.results_dir).back();
            const std::string piece = last.stem().string();
            if (c.written) {
                // As the judge leaves them: the box's piece in to-check/, named in the outcome.
                fs::create_directories(out.results_dir / "to-check");
                fs::rename(last, out.results_dir / "to-check" / last.filename());
                // One moved file gives two entries, one for the piece and one for its box, hence
                // the 2 in the expected reason. The box's name is the piece's without its last
                // part: a piece 1.0.0_0 belongs to box 1.0.0.
                out.check_failures = {piece + ": 4 open edges",
                                      piece.substr(0, piece.rfind('_')) + ": the pieces hold 4800 mm³ of material "
                                                                          "where the model has 61200 mm³ in the box"};
                named = out.check_failures;
            } else {
                fs::remove(last);
                out.failures = {piece + ": export: No space left on device"};
                named = out.failures;
            }
            return out;
        };
        std::vector<std::string> lines;
        int code = 0;
        {
            test::LogCapture quiet(core::LogLevel::Error);
            code = run_batch((wz / "block.mcl").string(), o, [&](const std::string& l) { lines.push_back(l); });
        }
        EXPECT_EQ(code, 1) << c.name;
        ASSERT_EQ(lines.empty(), false) << c.name;
        // The Workzone's own line comes after those of its pieces, so it is the last. The target
        // is a project file, so the line starts with the folder's name and no number.
        EXPECT_EQ(lines.back().rfind(wz.filename().string() + ": failure: " + c.reason, 0), 0u) << lines.back();

        const Json r = core::load_json(wz / "quotation_result.json");
        ASSERT_TRUE(r.is_object()) << c.name;
        EXPECT_EQ(r["status"], "failure") << c.name;
        const std::string reason = r["reason"].is_string() ? r["reason"].get<std::string>() : std::string();
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_NE(reason.find(named.front()), std::string::npos) << reason;
        // Each kind of trouble must land in its own list and leave the other empty: check_failures
        // for a piece that is on disk but unsound, split_failures for one that is not there.
        EXPECT_EQ(r[c.written ? "check_failures" : "split_failures"], Json(named)) << c.name;
        EXPECT_EQ(r[c.written ? "split_failures" : "check_failures"], Json::array()) << c.name;
        // The pieces on disk are measured and priced as before, those of to-check/ with them.
        ASSERT_EQ(r["piece_count"], c.written ? 2 : 1) << c.name;
        // Pieces in to-check/ sort behind those beside it, so the moved piece is the last entry.
        // When it was removed instead, the last entry is the remaining piece, whose path has no
        // to-check/ in it.
        EXPECT_EQ(r["pieces"].back()["file"].get<std::string>().find("/to-check/") != std::string::npos, c.written)
            << r["pieces"].back()["file"];
        EXPECT_TRUE(r["pieces"].back()["size_mm"].is_array()) << c.name;
        EXPECT_TRUE(r["pricing"].is_object()) << c.name;
    }
}

// A model that is not closed: its pieces are not checked, which the result says; the Workzone
// still succeeds.
TEST(JobRunner, PiecesOfAnOpenModelAreSaidUnchecked) {
    if (!fs::exists(tenon_template())) GTEST_SKIP() << "no tenon template";
    const fs::path wz = test::scratch_dir("job_open_model");
    write_workzone(wz);
    geom::IndexedMesh open = test::cuboid({0, 0, 0}, {100, 60, 40});
    // conservativeResize keeps the rows that remain, where a plain resize would leave their values
    // undefined. Dropping one triangle opens its three edges. The mesh then replaces the closed
    // block that write_workzone had put in place, so this has to come after it.
    open.F.conservativeResize(open.F.rows() - 1, 3);  // one triangle of the top gone
    test::write_piece(wz / "block.stl", open);
    WorkzoneOutcome outcome;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        // Without a Job folder there is no summary to enter the Workzone in, so only its own
        // result file is looked at.
        outcome = process_workzone(wz, std::nullopt, options());
    }
    const Json r = core::load_json(wz / "quotation_result.json");
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(outcome.success) << outcome.reason.value_or("");
    EXPECT_EQ(r["status"], "success") << r["reason"];
    const std::string unchecked = r["pieces_unchecked"].is_string() ? r["pieces_unchecked"].get<std::string>() : "";
    EXPECT_EQ(unchecked.rfind("the model is not closed (", 0), 0u) << r["pieces_unchecked"];
    // Empty here because no check was made, not because the pieces passed; whoever reads the
    // result has to look at pieces_unchecked first.
    EXPECT_EQ(r["check_failures"], Json::array());
}

// A batch over a Job folder lists each Workzone in the summary as soon as it ends, so that a run
// killed during the next one leaves it listed; the summary's report is written when the list has
// doubled and once at the end, not at every Workzone.
TEST(JobRunner, ABatchListsEachWorkzoneAtItsEnd) {
    const fs::path job = test::scratch_dir("job_listed_at_end");
    for (int i = 1; i <= 5; ++i) write_workzone(job / ("wz" + std::to_string(i)), true, Json{{"tenon_mode", "none"}});
    RunOptions o = options();
    // Switched on again because the report callback below belongs to the PDF output that options()
    // turns off; the callback stands in for the writing, so no summary PDF is made.
    o.settings.write_pdf = true;
    std::vector<std::size_t> listed, reported;
    o.splitter = [&, engine = engine_splitter(2)](const OpenedProject& project, const fs::path& workzone,
                                                  const Vec3& sizes, const std::function<bool()>& stop) {
        // The splitter runs in the middle of a Workzone, so what it reads is the summary as the
        // Workzones before it left it. At the first one there is no file yet; load_json then
        // returns the null passed as fallback, which is counted as 0.
        const Json batch = core::load_json(job / "quotation_batch.json", nullptr);
        listed.push_back(batch.is_object() ? batch["workzones"].size() : 0u);
        return engine(project, workzone, sizes, stop);
    };
    o.batch_report = [&](const Json& batch, const fs::path& folder) {
        EXPECT_EQ(folder, job);
        reported.push_back(batch["workzones"].size());
        return std::string("quotation_batch.pdf");
    };
    {
        test::LogCapture quiet(core::LogLevel::Error);
        EXPECT_EQ(run_batch(job.string(), o), 0);
    }
    // The nth split sees n - 1 entries, so each Workzone was on disk before the next began. A
    // summary written only at the end would give five zeros.
    EXPECT_EQ(listed, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // After the report at 1, the list has doubled at 2 and again at 4; 3 is passed over, and 5 is
    // the report at the end. The summary file thus grows with each Workzone while the reports stay
    // few.
    EXPECT_EQ(reported, (std::vector<std::size_t>{1, 2, 4, 5}));
    const Json batch = core::load_json(job / "quotation_batch.json");
    EXPECT_EQ(batch["workzones"].size(), 5u);
    EXPECT_EQ(batch["report_pdf"], "quotation_batch.pdf");
    EXPECT_EQ(batch["summary"]["succeeded"], 5);
}

// A Workzone that is a link to a folder outside the Job folder is never processed: nothing there
// is written or removed, and why is said once, on the standard output too. A link to a folder
// inside the Job folder may stand for it.
TEST(JobRunner, AWorkzoneLinkedOutOfTheJobFolderIsSkipped) {
    const fs::path job = test::scratch_dir("job_linked_out");
    const fs::path elsewhere = test::scratch_dir("job_linked_out_elsewhere");
    const Json none{{"tenon_mode", "none"}};
    // The folder behind the link is complete and marked ready, so nothing but its place outside
    // the Job folder can keep the batch from taking it.
    write_workzone(elsewhere / "victim", true, none);
    // A run writes a gcode folder and a splits folder of its own. Files already lying under such
    // names would be the first to go if the batch followed the link, so their unchanged text is
    // the proof that it did not.
    fs::create_directories(elsewhere / "victim" / "gcode");
    fs::create_directories(elsewhere / "victim" / "splits_block");
    test::write_all(elsewhere / "victim" / "gcode" / "keep.gcode", "; theirs");
    test::write_all(elsewhere / "victim" / "splits_block" / "keep.stl", "theirs");
    fs::create_directory_symlink(elsewhere / "victim", job / "linked");
    write_workzone(job / "own", true, none);
    fs::create_directories(job / "_inside" / "kept");
    // The marker alone makes this folder pending; it has no project. Its parent begins with an
    // underscore, so it can be reached only through the alias, which therefore has to be listed
    // under its own name.
    test::write_all(job / "_inside" / "kept" / "ready.txt", "");
    fs::create_directory_symlink(job / "_inside" / "kept", job / "alias");

    std::vector<std::string> refused;
    const auto pending = pending_workzones(job, "ready.txt", {}, &refused);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].filename(), "alias");
    EXPECT_EQ(pending[1].filename(), "own");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("Workzone linked skipped: it is a link to ", 0), 0u) << refused[0];
    EXPECT_NE(refused[0].find(", outside the job folder"), std::string::npos) << refused[0];

    // With no project behind it, the alias would fail to open and turn the exit code into 1, so it
    // goes before the batch is run.
    fs::remove(job / "alias");
    std::vector<std::string> lines;
    int code = 0;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        code = run_batch(job.string(), options(), [&](const std::string& l) { lines.push_back(l); });
    }
    // A refused link is neither a success nor a failure: it is missing from the summary and does
    // not change the exit code, which comes from "own" alone.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_all(elsewhere / "victim" / "gcode" / "keep.gcode"), "; theirs");
    EXPECT_EQ(test::read_all(elsewhere / "victim" / "splits_block" / "keep.stl"), "theirs");
    EXPECT_FALSE(fs::exists(elsewhere / "victim" / "quotation_result.json"));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Workzone linked skipped: ", 0) == 0; }),
              1);
    const Json batch = core::load_json(job / "quotation_batch.json");
    ASSERT_TRUE(batch.is_object() && batch["workzones"].size() == 1u);
    EXPECT_EQ(batch["workzones"][0]["workzone"], "own");
}

// Lines printed for the customer's system carry names from the Job folder: control characters
// and bytes that are not UTF-8 are written escaped, so that a name cannot print a line of its own.
TEST(JobRunner, PrintedLinesEscapeControlCharacters) {
    struct Case {
        std::string text, printed;
    };
    // Bytes are escaped one by one. C2 85 is valid UTF-8 but encodes a control character, C0 AF is
    // an overlong form, E2 82 is a euro sign cut short and ED A0 80 is a surrogate, so none may
    // pass. The nul case needs its explicit length, or the string would end at the nul. In a new
    // case, mind that \x takes every hex digit that follows.
    const std::vector<Case> cases{
        {"plain [1] a: success", "plain [1] a: success"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2Jgone", "\\x1b[2Jgone"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"next\xc2\x85line", "next\\xc2\\x85line"},
        {"Zo\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "Zo\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
        {"bad\xff", "bad\\xff"},
        {"over\xc0\xaflong", "over\\xc0\\xaflong"},
        {"half\xe2\x82", "half\\xe2\\x82"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_line(c.text), c.printed) << c.printed;

    const fs::path job = test::scratch_dir("job_forged_line");
    // Printed raw, this folder name would break into two lines, the second looking just like the
    // end line of a ninth Workzone that does not exist.
    const std::string forged = "wz\n[9] BIG-ORDER: success, 99 piece(s)";
    write_workzone(job / forged, true, Json{{"tenon_mode", "none"}});
    std::vector<std::string> lines;
    {
        test::LogCapture quiet(core::LogLevel::Error);
        EXPECT_EQ(run_batch(job.string(), options(), [&](const std::string& l) { lines.push_back(l); }), 0);
    }
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
        // Both checks are needed: the first finds a name passed on with its line break, the second
        // one that was split at the break and handed over as two lines.
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_NE(l.rfind("[9] BIG-ORDER", 0), 0u) << l;
    }
    // The name is still shown in full, with the break written as a backslash and n, behind the
    // batch's own [1], so the folder can be recognised.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[1] wz\\n[9] BIG-ORDER: success, 99 piece(s): processing"),
              lines.end());
}

// A Colorize Save killed after its journal landed: the Workzone is quoted on the body the
// Save was writing, its commit finished before the model is read.
TEST(JobRunner, AnInterruptedSaveIsFinishedBeforeTheModelIsRead) {
    const fs::path wz = test::scratch_dir("job_interrupted_save");
    write_workzone(wz);
    // The waiting body is 50 mm long and the block in place 100 mm, so the length read at the end
    // tells which of the two was quoted.
    test::write_piece(wz / ".block.stl.tmp-AAAAAAAAAAAA", test::cuboid({0, 0, 0}, {50, 60, 40}));
    // The journal names the waiting file and the one it replaces, separated by tabs, and closes
    // with "end". Its temporary name must be the one written just above, or there would be nothing
    // to move into place.
    test::write_all(wz / ".block.stl.commit",
                    "morcela commit 1\nreplace\t.block.stl.tmp-AAAAAAAAAAAA\tblock.stl\nend\n");
    // Opening the project completes the replacement before the model is read: the waiting file
    // takes the place of block.stl and the journal goes, so neither is left to be applied a second
    // time.
    const OpenedProject opened = open_project(wz);
    EXPECT_FALSE(fs::exists(wz / ".block.stl.commit"));
    EXPECT_FALSE(fs::exists(wz / ".block.stl.tmp-AAAAAAAAAAAA"));
    const geom::IndexedMesh body = io::read_mesh(opened.model);
    EXPECT_NEAR(body.V.col(0).maxCoeff(), 50.0, 1e-9);
}

TEST(JobRunner, OpenFailuresGiveTheirReasons) {
    const fs::path job = test::scratch_dir("job_open_failures");
    struct Case {
        const char* name;
        std::string project;
        const char* reason;
    };
    // An empty project text means that no file is written at all. The values out of range are
    // finite numbers that JSON can hold, so the parser lets them through and the range check has
    // to stop them. tiny_cut has two such values, 1 mm below the 10 mm minimum and 1e300 above the
    // 50 mm maximum, and the reason must list both.
    const std::vector<Case> cases{
        {"no_project", "", "no .mcl project file in the Workzone"},
        {"not_json", "{oops", "the .mcl file is not a readable JSON text file"},
        {"no_stl", "{\"x_size\": 10}", "the .mcl file has no \"stl_path\" entry"},
        {"no_model", "{\"stl_path\": \"gone.stl\"}", "model file not found: gone.stl"},
        {"outside", "{\"stl_path\": \"../outside.stl\"}", "model file not found: ../outside.stl"},
        {"huge_base", "{\"stl_path\": \"b.stl\", \"tenon_template\": {\"pyr_base\": 1e308}}",
         "the .mcl file holds values out of range: pyr_base 1e+308 mm is outside 1 to 300 mm"},
        {"tiny_cut", "{\"stl_path\": \"b.stl\", \"x_size\": 1, \"lap_joint\": {\"height\": 1e300}}",
         "the .mcl file holds values out of range: x_size 1 mm is outside 10 to 2000 mm; "
         "lap_joint height 1e+300 mm is outside 0.2 to 50 mm"},
        {"huge_file", "{\"stl_path\": \"b.stl\"}",
         "the .mcl file is not a readable JSON text file (larger than 64 MiB, not a project file)"},
    };
    // This model does exist, just outside the Workzone "outside", so that case is refused for
    // where the path leads; the reason is nevertheless worded like that of a missing file.
    test::write_piece(job / "outside.stl", test::cuboid({0, 0, 0}, {1, 1, 1}));
    for (const Case& c : cases) {
        fs::create_directories(job / c.name);
        if (!c.project.empty()) test::write_all(job / c.name / "p.mcl", c.project);
        test::write_piece(job / c.name / "b.stl", test::cuboid({0, 0, 0}, {40, 40, 40}));
        // The file starts with valid JSON and is then extended to 500 MiB, well over the 64 MiB
        // limit. The added part reads as zeros and on many file systems takes no disk space. The
        // expected reason names the size, so the limit must be applied before the text is parsed.
        if (std::string(c.name) == "huge_file") fs::resize_file(job / c.name / "p.mcl", std::uintmax_t{500} << 20);
        try {
            open_project(job / c.name);
            // Reached only when open_project returns, which would otherwise pass unnoticed. An
            // exception of another type is not caught here and makes the test fail too.
            ADD_FAILURE() << c.name;
        } catch (const WorkzoneFailure& e) {
            EXPECT_STREQ(e.what(), c.reason) << c.name;
        }
    }
}

}  // namespace
}  // namespace morcela::quotation
