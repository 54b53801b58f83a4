/*
 * Drives the slicing queue to its end against a scripted fake slicer and checks what it leaves
 * behind. Each test prepares a scratch folder, a record and the files the script will copy, then
 * runs the queue; the queue writes its results into that same record, while status lines and run
 * counts are kept in the fixture. The scripts leave marker files in the scratch folder, which let
 * a later invocation act differently from an earlier one and let the tests count real slicer
 * starts. Output fixtures must be in place before the run, since the script copies them while the
 * queue is working.
 */
#include "quotation/slicing_queue.hpp"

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
using namespace std::chrono_literals;

// A Workzone of cuboid pieces, a profile and a fake slicer whose script is body; the fake copies
// fixtures/main/* into a piece's run folder and fixtures/body/* into a lone body's.
struct SliceFixture {
    fs::path wz;
    WorkzoneRecord record;
    QuotationSettings settings;
    std::vector<std::string> statuses;

    // The scratch folder's name doubles as the workzone name, so it reappears in the expected
    // status lines. Pieces are numbered from 1 and grow with their number: piece 3 is 30 long in
    // x. With pieces at 0 the record holds no piece, which leaves a tenon as the sole work.
    SliceFixture(const std::string& name, const std::string& body, int pieces = 1) : wz(test::scratch_dir(name)) {
        fs::create_directories(wz / "fixtures" / "main");
        fs::create_directories(wz / "fixtures" / "body");
        test::write_profile(wz / "profile.3mf", test::kPlateSettings);
        settings.slice_enabled = true;
        settings.slicer_profile = (wz / "profile.3mf").string();
        settings.slicer_program = test::fake_slicer(wz, body).string();
        record.workzone = name;
        record.workzone_path = wz;
        for (int i = 1; i <= pieces; ++i) {
            PieceEntry e;
            e.id = i;
            e.file = "splits/0.0.0_" + std::to_string(i) + ".stl";
            test::write_piece(wz / e.file, test::cuboid({0, 0, 0}, {10.0 * i, 10, 10}));
            record.pieces.push_back(e);
        }
    }
    // Kind is "main" or "body", the two folders the copy script chooses between. Time, weight and
    // object names go into both the result file and the sliced project so that the two agree; the
    // names decide which bodies count as sliced.
    void outputs(const std::string& kind, double seconds, double grams, const std::vector<std::string>& names) {
        test::write_all(wz / "fixtures" / kind / "result.json", test::result_json({{seconds, grams}}, 0, names));
        test::write_sliced(wz / "fixtures" / kind / "piece.gcode.3mf", test::slice_info({{seconds, grams, names}}));
        test::write_all(wz / "fixtures" / kind / "plate_1.gcode", "; gcode");
    }
    // The second limit is the grace given to a slicer that stays open after writing its result.
    // The queue is local to this call, so its counters are copied out before it is destroyed.
    void run(SlicerRunLimits limits = {std::chrono::minutes(2), 15s}, int parallel = 1) {
        test::LogCapture quiet(core::LogLevel::Error);
        SlicingQueue queue(record, settings, {parallel, limits, Platform::Linux},
                           [this](const std::string& s) { statuses.push_back(s); });
        queue.run_to_end(20ms);
        runs = queue.started_runs();
        total = queue.total_runs();
    }
    int runs = 0, total = 0;
    // The scripts append one byte per invocation, so the file's size is the number of slicer
    // starts, retries included. A missing file counts as 0.
    int calls() const {
        std::error_code ec;
        return fs::exists(wz / "calls", ec) ? static_cast<int>(test::read_all(wz / "calls").size()) : 0;
    }
};

// Output is chosen by the run folder's name: a path containing "_body_" receives the lone body's
// files, any other the piece's. The pattern is matched against the whole of $out, so keep "_body_"
// out of scratch names. The closing newline lets a test append further commands, as the one with
// the sleep does.
constexpr const char* kCopyMain = "printf x >> \"$fixtures/../calls\"\ncase \"$out\" in *_body_*) cp \"$fixtures\"/body/* \"$out\"/ ;; *) cp \"$fixtures\"/main/* \"$out\"/ ;; esac\n";

TEST(SlicingQueue, CrashIsRetriedOnceThenUsedOrFailed) {
    // Crashes the first time only: the second run is used and the running index is not counted twice.
    SliceFixture once("slice_crash_once", std::string("if [ ! -f \"$fixtures/../crashed\" ]; then touch \"$fixtures/../crashed\"; kill -SEGV $$; fi\n") + kCopyMain);
    once.outputs("main", 90, 3.5, {"0.0.0_1"});
    once.run();
    const Json& ok = once.record.pieces[0].slicing;
    EXPECT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(ok["retried"], true);
    EXPECT_EQ(ok["mode"], "single");
    EXPECT_EQ(ok["gcode_file"], "gcode/0.0.0_1.gcode");
    EXPECT_TRUE(fs::exists(once.wz / "gcode" / "0.0.0_1.gcode"));
    EXPECT_FALSE(fs::exists(once.wz / "gcode" / "_0.0.0_1")) << "the run folder is removed";
    // The slicer was started twice, yet the retry is not a new run: started runs stay at 1 while
    // two status lines are sent.
    EXPECT_EQ(once.runs, 1);
    ASSERT_EQ(once.statuses.size(), 2u);
    EXPECT_EQ(once.statuses[0], once.statuses[1]) << "the retry keeps its running index";
    EXPECT_EQ(once.statuses[0], "Quotation: slice_crash_once, slicing piece 1 (1 of 1)");
    EXPECT_EQ(once.record.slicing->status, "done");
    EXPECT_DOUBLE_EQ(once.record.slicing->total_time_s, 90.0);

    // The byte is written before the crash, so both attempts are counted although neither leaves a
    // result.
    SliceFixture always("slice_crash_always", "printf x >> \"$fixtures/../calls\"\nkill -SEGV $$");
    always.run();
    EXPECT_EQ(always.calls(), 2) << "one retry, no more";
    const Json& failed = always.record.pieces[0].slicing;
    EXPECT_EQ(failed["status"], "failure");
    EXPECT_EQ(failed["reason"], "the slicer wrote no result file (crashed)");
    EXPECT_EQ(failed["retried"], true);
    EXPECT_EQ(always.record.slicing->status, "failed");
    EXPECT_EQ(always.record.slicing->pieces_failed, 1);
}

// A retry keeps the place of its first run in the status lines, however many runs go at once.
TEST(SlicingQueue, RetryKeepsItsNumber) {
    for (const int parallel : {1, 3}) {
        const std::string name = "slice_retry_number_" + std::to_string(parallel);
        // The pattern has no trailing star, so it matches piece 1's run folder and not those of
        // pieces 2 and 3. They never touch the crash marker, which keeps the outcome the same when
        // three runs go at once.
        SliceFixture f(name,
                       std::string("case \"$out\" in *_0.0.0_1) if [ ! -f \"$fixtures/../crashed\" ]; then touch "
                                   "\"$fixtures/../crashed\"; kill -SEGV $$; fi ;; esac\n") +
                           kCopyMain,
                       3);
        f.outputs("main", 90, 3.5, {"x"});
        f.run({std::chrono::minutes(2), 15s}, parallel);
        EXPECT_EQ(f.runs, 3) << parallel;
        // Three first starts plus one retry.
        ASSERT_EQ(f.statuses.size(), 4u) << parallel;
        const std::string first = "Quotation: " + name + ", slicing piece 1 (1 of 3)";
        EXPECT_EQ(std::count(f.statuses.begin(), f.statuses.end(), first), 2) << parallel << ": started and retried";
        for (const std::string& status : f.statuses) {
            // The offset 14 is the length of "slicing piece ", and one character is enough because
            // ids stop at 3. Pieces start in id order, so id and running index must be equal.
            const std::string piece = status.substr(status.find("slicing piece ") + 14, 1);
            EXPECT_EQ(status, "Quotation: " + name + ", slicing piece " + piece + " (" + piece + " of 3)") << parallel;
        }
        EXPECT_EQ(f.record.pieces[0].slicing["retried"], true) << parallel;
        EXPECT_EQ(f.record.slicing->status, "done") << parallel;
    }
}

// No result is written here either, but the process exits by itself with a code instead of dying
// from a signal, and that is reported at once without a second attempt.
TEST(SlicingQueue, RefusalIsNotRetried) {
    SliceFixture f("slice_refusal", "printf x >> \"$fixtures/../calls\"\necho 'bad parameter' >&2\nexit 254");
    f.run();
    EXPECT_EQ(f.calls(), 1);
    const Json& block = f.record.pieces[0].slicing;
    EXPECT_EQ(block["status"], "failure");
    EXPECT_EQ(block["reason"], "invalid command line parameters (exit code 254)");
    EXPECT_EQ(block["retried"], false);
}

// The result is complete before the script goes to sleep for 600 s, so the 300 ms grace is what
// ends the run. The 60 s bound lies below both the sleep and the two-minute limit, so waiting for
// either would fail the test. A killed process has no exit code, hence the null.
TEST(SlicingQueue, SlicerThatStaysOpenIsKilledAfterTheGraceAndItsOutputUsed) {
    SliceFixture f("slice_stays_open", std::string(kCopyMain) + "sleep 600");
    f.outputs("main", 60, 2.0, {"0.0.0_1"});
    const auto start = std::chrono::steady_clock::now();
    f.run({std::chrono::minutes(2), 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    const Json& block = f.record.pieces[0].slicing;
    EXPECT_EQ(block["status"], "success") << block.dump();
    EXPECT_EQ(block["slicer_stopped"], "by Morcela 0 s after its result was written");
    EXPECT_EQ(block["exit_code"], nullptr);
    EXPECT_DOUBLE_EQ(block["filament_g"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(block["time_s"].get<double>(), 60.0);
}

// The main output names bodies 1 and 3 of three, so body 2 gets a run of its own and its figures
// are added: 100 + 30 = 130 s and 4 + 1 = 5 g, on two plates. The total grows from 1 to 2 during
// the run, which is why the second status line reads "2 of 2".
TEST(SlicingQueue, BodyLeftOutIsSlicedAloneAndMerged) {
    SliceFixture f("slice_missing_body", kCopyMain);
    PieceEntry& p = f.record.pieces[0];
    PrintBlock print;
    print.file = "print/0.0.0_1.stl";
    std::vector<geom::IndexedMesh> parts;
    for (int b = 1; b <= 3; ++b) {
        BodyPrint body;
        body.index = b;
        body.file = "print/bodies/0.0.0_1_body_" + std::to_string(b) + ".stl";
        parts.push_back(test::cuboid({20.0 * b, 0, 0}, {20.0 * b + 10, 10, 10}));
        test::write_piece(f.wz / body.file, parts.back());
        print.bodies.push_back(body);
    }
    test::write_piece(f.wz / print.file, test::joined(parts));
    p.print = print;
    f.outputs("main", 100, 4.0, {"0.0.0_1 body 1", "0.0.0_1 body 3"});
    f.outputs("body", 30, 1.0, {"0.0.0_1_body_2"});
    f.run();
    EXPECT_EQ(f.total, 2) << "one more run for the body left out";
    EXPECT_EQ(f.calls(), 2);
    const Json& block = p.slicing;
    EXPECT_EQ(block["status"], "success") << block.dump(1);
    EXPECT_EQ(block["missing_bodies"], Json::array({2}));
    ASSERT_EQ(block["bodies_sliced_alone"].size(), 1u);
    EXPECT_EQ(block["bodies_sliced_alone"][0]["body"], 2);
    EXPECT_DOUBLE_EQ(block["time_s"].get<double>(), 130.0);
    EXPECT_DOUBLE_EQ(block["filament_g"].get<double>(), 5.0);
    EXPECT_EQ(block["plate_count"], 2);
    EXPECT_EQ(block["gcode_files"].size(), 2u);
    EXPECT_EQ(f.record.slicing->pieces_sliced, 1) << "the piece counts once";
    EXPECT_DOUBLE_EQ(f.record.slicing->total_filament_g, 5.0);
    ASSERT_EQ(f.statuses.size(), 2u);
    EXPECT_EQ(f.statuses[1], "Quotation: slice_missing_body, slicing piece 1 (3 bodies), body 2 alone (2 of 2)");
}

TEST(SlicingQueue, SkippedWithoutProfileAndProgram) {
    SliceFixture f("slice_skipped", kCopyMain);
    f.settings.slicer_profile = (f.wz / "nowhere.3mf").string();
    f.run();
    EXPECT_EQ(f.record.slicing->status, "skipped");
    EXPECT_EQ(f.record.slicing->reason, "slicer profile (project 3MF) not set or not found");
    EXPECT_FALSE(fs::exists(f.wz / "gcode"));
    EXPECT_EQ(f.calls(), 0);

    // No program set and none installed for the profile's slicer.
    SliceFixture g("slice_no_program", kCopyMain);
    g.settings.slicer_program.clear();
    g.run();
    EXPECT_EQ(g.record.slicing->status, "skipped");
    // A result of 0 from rfind with start 0 means the reason begins with this text; what follows
    // the bracket is left open.
    EXPECT_EQ(g.record.slicing->reason->rfind("no slicer program found for this profile (", 0), 0u)
        << *g.record.slicing->reason;
    EXPECT_FALSE(fs::exists(g.wz / "gcode"));
}

TEST(SlicingQueue, TenonPlatesAndSingleTenon) {
    SliceFixture f("slice_tenon_plates", kCopyMain, 0);
    test::write_piece(f.wz / "splits" / "_tenon_used" / "tenon x30.stl", test::cuboid({0, 0, 0}, {40, 40, 12}));
    TenonRecord tenon;
    tenon.file = "splits/_tenon_used/tenon x30.stl";
    // The plates are filled from the quantity with spares, not from the plain one: 33 splits into
    // a full plate of 25 and a rest of 8, each a run of its own.
    tenon.quantity = 30;
    tenon.quantity_with_spares = 33;
    f.record.tenon = tenon;
    f.settings.tenon_plates = true;
    f.outputs("main", 600, 20.0, {"tenon"});
    f.run();
    ASSERT_EQ(f.statuses.size(), 2u);
    EXPECT_NE(f.statuses[0].find("tenon plate 1 (25 tenons) (1 of 2)"), std::string::npos) << f.statuses[0];
    EXPECT_NE(f.statuses[1].find("tenon plate 2 (8 tenons) (2 of 2)"), std::string::npos) << f.statuses[1];
    const Json& block = f.record.tenon->slicing;
    EXPECT_EQ(block["mode"], "plates");
    EXPECT_EQ(block["status"], "success");
    EXPECT_EQ(block["tenon_count"], 33);
    EXPECT_EQ(block["plates_sliced"], 2);
    EXPECT_EQ(f.record.tenon->plates_plan["tenons_per_plate"], Json::array({25, 8}));
    EXPECT_EQ(f.record.slicing->pieces_sliced, 2) << "each plate counts";

    // No plate known: one tenon, multiplied.
    SliceFixture g("slice_tenon_single", kCopyMain, 0);
    // Overwrites the fixture's profile with empty settings, which takes the plate size away while
    // plates are still requested.
    test::write_profile(g.wz / "profile.3mf", "{}");
    test::write_piece(g.wz / "t x30.stl", test::cuboid({0, 0, 0}, {40, 40, 12}));
    TenonRecord single;
    single.file = "t x30.stl";
    single.quantity = 30;
    single.quantity_with_spares = 33;
    g.record.tenon = single;
    g.settings.tenon_plates = true;
    g.outputs("main", 60, 1.5, {"tenon"});
    g.run();
    EXPECT_EQ(g.record.tenon->plates_note,
              "tenon plates requested but no plate size is known: single tenon sliced and multiplied");
    EXPECT_EQ(g.record.tenon->slicing["mode"], "single");
    EXPECT_EQ(g.record.tenon->slicing["quantity"], 33);
    // 33 tenons with spares at 1.5 g each make 49.5 g.
    EXPECT_DOUBLE_EQ(g.record.slicing->total_filament_g, 49.5);
}

}  // namespace
}  // namespace morcela::quotation
