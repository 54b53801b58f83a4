/*
 * Tests how a quotation uses an external slicer: choosing a program for a 3MF profile, building
 * its command line, running it, reading its figures and moving its outputs. The first group calls
 * these steps directly on files in scratch folders, with the platform passed in as a value, so the
 * rules of other systems are checked too. The second group runs shell scripts through FakeRun as
 * if they were the slicer. Order counts within a test: cases rewrite the same run folder, and
 * finalize_outputs removes it, so results are read before that call.
 */
#include "quotation/slicer_run.hpp"

#include "core/json_io.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "quotation_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using test::make_executable;
using test::result_json;
using test::write_sliced;

// The evidence is the application text in the model part and the members of the package. The
// application text is matched whatever its case, and a mention in slice_info.config gives "orca"
// even beside another client marker. Project settings without such a mention mean "bambu"; an
// unreadable package is logged, not thrown.
TEST(SlicerBridge, FamilyOfTheProfile) {
    const fs::path dir = test::scratch_dir("slicer_family");
    test::write_profile(dir / "orca.3mf", "{}", "orcaSLICER 2.1");
    test::write_zip(dir / "orca_info.3mf", {{"3D/3dmodel.model", test::model_with_application("")},
                                            {"Metadata/slice_info.config", "<X-BBL-Client-Type/> OrcaSlicer-Version"}});
    test::write_zip(dir / "bambu.3mf", {{"Metadata/project_settings.config", "{}"}});
    test::write_zip(dir / "prusa.3mf", {{"3D/3dmodel.model", test::model_with_application("PrusaSlicer-2.6")}});
    test::write_all(dir / "broken.3mf", "PK not really");
    EXPECT_EQ(profile_family(dir / "orca.3mf"), "orca");
    EXPECT_EQ(profile_family(dir / "orca_info.3mf"), "orca");
    EXPECT_EQ(profile_family(dir / "bambu.3mf"), "bambu");
    EXPECT_EQ(profile_family(dir / "prusa.3mf"), "unknown");
    test::LogCapture log(core::LogLevel::Warning);
    EXPECT_EQ(profile_family(dir / "broken.3mf"), "unknown");
    EXPECT_TRUE(log.any_containing("Quotation: profile 3MF unreadable: " + (dir / "broken.3mf").string()));
}

TEST(SlicerBridge, ProgramDiscovery) {
    const fs::path dir = test::scratch_dir("slicer_discovery");
    test::write_profile(dir / "bambu.3mf", "{}");
    test::write_zip(dir / "prusa.3mf", {{"3D/3dmodel.model", test::model_with_application("PrusaSlicer")}});
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "other");
    // The double colon leaves an empty PATH entry that the search has to get past. The folder
    // other comes first, so what lies there is met before the program in bin.
    test::ScopedEnv path("PATH", (dir / "other").string() + "::" + (dir / "bin").string());

    // Nothing installed.
    ProgramChoice choice = resolve_program("", dir / "bambu.3mf", Platform::Linux);
    EXPECT_FALSE(choice.program);
    EXPECT_EQ(choice.family, "bambu");

    // A file that cannot be run is not a program; an executable one is found on the PATH.
    test::write_all(dir / "other" / "bambu-studio", "");
    make_executable(dir / "bin" / "BambuStudio", "#!/bin/sh\n");
    choice = resolve_program("  ", dir / "bambu.3mf", Platform::Linux);
    EXPECT_EQ(choice.program, dir / "bin" / "BambuStudio");

    // A configured program that does not exist falls back to discovery; one that exists is used
    // even for a profile of no known family.
    EXPECT_EQ(resolve_program((dir / "nope").string(), dir / "bambu.3mf", Platform::Linux).program, dir / "bin" / "BambuStudio");
    EXPECT_FALSE(resolve_program("", dir / "prusa.3mf", Platform::Linux).program);
    // This is the empty file that discovery passed over earlier: for a configured path existence
    // is enough, and neither run permission nor family is asked for.
    EXPECT_EQ(resolve_program((dir / "other" / "bambu-studio").string(), dir / "prusa.3mf", Platform::Linux).program,
              dir / "other" / "bambu-studio");
}

// The reason goes into the customer's report: it names the programs looked for, never this
// computer's folders (its PATH, its program folders).
TEST(SlicerBridge, NoProgramFoundNamesTheProgramsLookedFor) {
    // These values contain the words the loop below searches for, so a reason that printed the
    // PATH or expanded a variable would be caught.
    test::ScopedEnv path("PATH", "/home/operator/private/bin:/opt/secret");
    test::ScopedEnv files("ProgramFiles", "C:\\Users\\operator\\Private");
    test::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\operator\\AppData\\Local");
    struct Case {
        std::string configured, family;
        Platform platform;
        std::string reason;
    };
    // The expected texts fix the order of the parts: family, a configured path that was not found,
    // then the candidates of the platform. Windows candidates keep their %Variable% form. The
    // family "unknown" has no candidates, so its text points to the configuration instead.
    const std::vector<Case> cases{
        {"", "bambu", Platform::Linux,
         "no slicer program found for this profile (bambu); looked for bambu-studio, BambuStudio on the PATH"},
        {"/opt/none/orca", "orca", Platform::Linux,
         "no slicer program found for this profile (orca); the configured program /opt/none/orca does not exist; "
         "looked for orca-slicer, OrcaSlicer on the PATH"},
        {"", "bambu", Platform::Windows,
         "no slicer program found for this profile (bambu); looked for %ProgramFiles%\\Bambu Studio\\bambu-studio.exe, "
         "%ProgramW6432%\\Bambu Studio\\bambu-studio.exe"},
        {"", "orca", Platform::MacOS,
         "no slicer program found for this profile (orca); looked for /Applications/OrcaSlicer.app/Contents/MacOS/OrcaSlicer"},
        {"", "unknown", Platform::Linux,
         "no slicer program found for this profile (unknown); set the slicer program in the Quotation configuration"},
    };
    for (const Case& c : cases) {
        const std::string reason = missing_program_reason(c.configured, c.family, c.platform);
        EXPECT_EQ(reason, c.reason);
        for (const char* folder : {"operator", "secret"}) EXPECT_EQ(reason.find(folder), std::string::npos) << reason;
    }
}

// The platform is an argument, so this works on any system. With ProgramFiles unset its candidate
// drops out, and the one under ProgramW6432 is found.
TEST(SlicerBridge, WindowsCandidatesExpandTheirVariables) {
    const fs::path dir = test::scratch_dir("slicer_windows");
    fs::create_directories(dir / "w64" / "Bambu Studio");
    test::write_all(dir / "w64" / "Bambu Studio" / "bambu-studio.exe", "");
    test::ScopedEnv files("ProgramFiles", std::nullopt);
    test::ScopedEnv w64("ProgramW6432", (dir / "w64").string());
    EXPECT_EQ(detect_slicer_program("bambu", Platform::Windows), dir / "w64" / "Bambu Studio" / "bambu-studio.exe");
    test::ScopedEnv unset("ProgramW6432", std::nullopt);
    EXPECT_FALSE(detect_slicer_program("bambu", Platform::Windows)) << "candidates with unset variables are skipped";
    EXPECT_EQ(platform_of("win32"), Platform::Windows);
    EXPECT_EQ(platform_of("darwin"), Platform::MacOS);
    EXPECT_EQ(platform_of("linux"), Platform::Linux);
}

TEST(SlicerBridge, CommandLineAndExitCodes) {
    // The whole vector is compared because an option's value must follow it directly. The last
    // argument of slicer_command sets the value after --arrange: "1" here, "0" at index 5 below.
    EXPECT_EQ(slicer_command("/opt/bs", "bambu", "/w/gcode/_a/piece_input.3mf", "/w/gcode/_a", true),
              (std::vector<std::string>{"/opt/bs", "--allow-newer-file", "--debug", "2", "--arrange", "1", "--slice", "0",
                                        "--export-3mf", "piece.gcode.3mf", "--outputdir", "/w/gcode/_a",
                                        "/w/gcode/_a/piece_input.3mf"}));
    EXPECT_EQ(slicer_command("/opt/bs", "orca", "in.3mf", "out", false)[5], "0");

    struct Case {
        long long code;
        Platform platform;
        std::optional<std::string> text;
    };
    // The slicer's codes are negative, and each platform reports them differently. Windows gives
    // them as unsigned 32-bit numbers: 4294967246 - 4294967296 = -50. Elsewhere eight bits are
    // left: 254 - 256 = -2, 204 gives -52 and 156 gives -100. So 254 has a meaning on Linux but
    // none on Windows.
    for (const Case& c : {Case{4294967246LL, Platform::Windows, "no object fully inside the plate"},
                          Case{4294967294LL, Platform::Windows, "invalid command line parameters"},
                          Case{-52, Platform::Windows, "object partly outside the plate"},
                          Case{254, Platform::Linux, "invalid command line parameters"},
                          Case{204, Platform::Linux, "object partly outside the plate"},
                          Case{156, Platform::MacOS, "slicing failed"},
                          Case{254, Platform::Windows, std::nullopt},
                          Case{3, Platform::Linux, std::nullopt},
                          Case{0, Platform::Linux, std::nullopt}})
        EXPECT_EQ(describe_exit_code(c.code, c.platform), c.text) << c.code;
    // A code may also come from JSON, as a number inside a string or as a double; text that is no
    // number gives no description.
    EXPECT_EQ(describe_exit_code(Json("-58"), Platform::Linux), "slicer time limit exceeded");
    EXPECT_EQ(describe_exit_code(Json(-24.0), Platform::Linux), "3MF file version not accepted by this slicer");
    EXPECT_FALSE(describe_exit_code(Json("x"), Platform::Linux));
}

// The flag says whether result.json is required besides the sliced 3MF. The steps share one folder
// and change one file at a time, so a changed answer can be traced to that file.
TEST(SlicerBridge, CompleteResultNeedsEveryPart) {
    const fs::path run = test::scratch_dir("slicer_complete");
    EXPECT_FALSE(result_complete(run, false));
    write_sliced(run / "piece.gcode.3mf", test::slice_info({{60, 1, {"p"}}}));
    EXPECT_TRUE(result_complete(run, false));
    EXPECT_FALSE(result_complete(run, true)) << "result.json is required";
    test::write_all(run / "result.json", result_json({{60, 1}}, -100));
    EXPECT_FALSE(result_complete(run, true));
    test::write_all(run / "result.json", "{\"return_code\": 0");
    EXPECT_FALSE(result_complete(run, true)) << "a half-written result";
    test::write_all(run / "result.json", result_json({{60, 1}}));
    EXPECT_TRUE(result_complete(run, true));
    const std::string zip = test::read_all(run / "piece.gcode.3mf");
    // A ZIP archive keeps its directory at the end, so half the file cannot be opened, just as
    // while the slicer is still writing.
    test::write_all(run / "piece.gcode.3mf", zip.substr(0, zip.size() / 2));
    EXPECT_FALSE(result_complete(run, true)) << "a half-written sliced 3MF";
    write_sliced(run / "piece.gcode.3mf", "<config><plate></plate></config>");
    EXPECT_FALSE(result_complete(run, true)) << "no print-time prediction yet";
}

TEST(SlicerBridge, FiguresFromResultJson) {
    const fs::path run = test::scratch_dir("slicer_read_result");
    // The plates add up to 3600 + 1800.5 = 5400.5 s and 10.5 + 2.25 = 12.75 g. The sliced 3MF
    // gives other times and weights, so a reader that preferred it would be noticed. It still
    // supplies the metres of filament and the support flag, read despite its blanks and capital
    // letter.
    test::write_all(run / "result.json", result_json({{3600, 10.5}, {1800.5, 2.25}}, 0, {"p body 1", "p body 3"}));
    write_sliced(run / "piece.gcode.3mf",
                 test::slice_info({{1, 1, {"x"}}}, "<filament used_m=\"3.5\" used_g=\"99.0\"/><metadata key=\"support_used\" value=\" True \"/>"));
    const SliceResult r = read_slice_result(run, 1.75, 0, Platform::Linux);
    EXPECT_DOUBLE_EQ(r.time_s, 5400.5);
    EXPECT_DOUBLE_EQ(r.filament_g, 12.75) << "the grams of result.json, not of the sliced 3MF";
    EXPECT_EQ(r.plate_count(), 2);
    EXPECT_EQ(r.result_source, "result.json");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"thin walls"}));
    EXPECT_EQ(r.support_used, true);
    EXPECT_DOUBLE_EQ(*r.filament_m, 3.5);
    // A cylinder 3500 mm long with radius 1.75 / 2 = 0.875 mm holds about 8418 mm3, which is about
    // 8.42 cm3.
    EXPECT_NEAR(*r.filament_cm3, 3.5 * 1000 * 3.14159265358979 * 0.875 * 0.875 / 1000, 1e-9);
    EXPECT_EQ(r.object_names, (std::vector<std::string>{"p body 1", "p body 3", "p body 1", "p body 3"}));
    const Json j = slice_result_to_json(r);
    EXPECT_EQ(j["time_text"], "1h 30m 0s");
    EXPECT_EQ(j["infill_percent"], 15.0);
    EXPECT_EQ(j["on_plate_mm"].dump(), R"({"x":1.0,"y":2.0,"width":30.0})");
    EXPECT_EQ(j["feature_times_s"]["Outer wall"], 2700.2);
    EXPECT_EQ(j["plates"][1]["time_text"], "30m 0s");
    // The names repeat because both plates list both objects, yet just body 2 is missing. Without
    // any names there is nothing to judge by, so the answer is empty instead of all three.
    EXPECT_EQ(missing_bodies("p", 3, r.object_names), (std::vector<int>{2}));
    EXPECT_FALSE(missing_bodies("p", 3, {}));

    test::write_all(run / "result.json", R"({"return_code": 0, "sliced_plates": [{"objects": []}], "layer_height": "thick"})");
    // EXPECT_THROW also accepts derived classes, so the second call below is needed to tell a
    // plain runtime_error from a SlicingError.
    EXPECT_THROW(read_slice_result(run, 1.75, 0), std::runtime_error);
    try {
        read_slice_result(run, 1.75, 0);
    } catch (const SlicingError&) {
        ADD_FAILURE() << "a value that is not a number is no slicing error";
    } catch (const std::runtime_error&) {
    }
}

TEST(SlicerBridge, FailedRunsSayWhy) {
    const fs::path run = test::scratch_dir("slicer_failed");
    // Gives the text of the SlicingError raised for the present contents of run. Other exceptions
    // pass through and fail the test, so each comparison checks the error type as well as the
    // text.
    const auto failure = [&](std::optional<long long> code) -> std::string {
        try {
            read_slice_result(run, 1.75, code, Platform::Linux);
        } catch (const SlicingError& e) {
            return e.what();
        }
        return "no failure";
    };
    // Without a result.json the exit code is the one source: 206 means -50 and has a text, while 3
    // has none and falls back to the general message.
    EXPECT_EQ(failure(std::nullopt), "the slicer wrote no result file");
    EXPECT_EQ(failure(206), "no object fully inside the plate");
    EXPECT_EQ(failure(3), "the slicer wrote no result file");
    // Once the file exists, its return_code counts although the process ended with 0. A known code
    // with an empty error_string gives the text of the code, an unknown code gives the
    // error_string, and without one the bare number is shown.
    test::write_all(run / "result.json", R"({"return_code": -52, "error_string": ""})");
    EXPECT_EQ(failure(0), "object partly outside the plate");
    test::write_all(run / "result.json", R"({"return_code": 7, "error_string": "Nozzle too hot"})");
    EXPECT_EQ(failure(0), "Nozzle too hot");
    test::write_all(run / "result.json", R"({"return_code": 7})");
    EXPECT_EQ(failure(0), "slicer error 7");
    test::write_all(run / "result.json", R"({"return_code": 0, "sliced_plates": []})");
    EXPECT_EQ(failure(0), "the slicer sliced no plate");
    test::write_all(run / "result.json", "{not json");
    EXPECT_EQ(failure(0).rfind("the slicer result file is not readable: ", 0), 0u);

    // A count no slicer writes is an unreadable result (not a slicing failure), never cast blindly.
    Json absurd = Json::parse(result_json({{60, 2}}));
    // This is a valid JSON number, but C++ leaves the conversion of a double beyond the integer's
    // range undefined, so the range check must come first.
    absurd["wall_loops"] = 1e300;
    test::write_all(run / "result.json", absurd.dump());
    try {
        read_slice_result(run, 1.75, 0, Platform::Linux);
        ADD_FAILURE() << "an absurd count is refused";
    } catch (const SlicingError&) {
        ADD_FAILURE() << "not a slicing failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "result.json: wall_loops is out of range");
    }

    // A negative or endless time or weight would make a negative or endless price: no result.
    for (const auto& [seconds, grams] : {std::pair{-60.0, 2.0}, std::pair{60.0, -2.0}, std::pair{1e308, 2.0}}) {
        Json figures = Json::parse(result_json({{60, 2}, {60, 2}}));
        figures["sliced_plates"][1]["total_predication"] = seconds;
        figures["sliced_plates"][1]["filaments"][0]["total_used_g"] = grams;
        if (seconds > 1e300) figures["sliced_plates"][0]["total_predication"] = seconds;  // their sum is endless
        test::write_all(run / "result.json", figures.dump());
        EXPECT_EQ(failure(0), "the slicer result holds a negative or endless time or weight") << seconds << " s, " << grams << " g";
    }
}

TEST(SlicerBridge, SlicedThreeMfAndGcodeWhenThereIsNoResultJson) {
    const fs::path run = test::scratch_dir("slicer_read_3mf");
    // Zero seconds and zero grams count as no figure, so both are taken from the G-code. The
    // repeated "z" shows that warnings come back sorted and without duplicates; the settings are
    // strings, one with a percent sign.
    write_sliced(run / "piece.gcode.3mf", test::slice_info({{0, 0, {"a", "b"}}}, "<warning msg=\"z\"/><warning msg=\"a\"/><warning msg=\"z\"/>"),
                 R"({"layer_height": "0.16", "sparse_infill_density": "20%", "wall_loops": "3"})");
    std::string gcode = "; generated\n";
    gcode += std::string(600000, ';') + "\n";  // the figures lie past the head, as OrcaSlicer writes them
    // The first duration is 3723 s, but the total of 2h 5s = 7205 s is wanted, so position in the
    // text must not decide.
    gcode += "; model printing time: 1h 2m 3s; total estimated time: 2h 5s\n; total filament used [g] = 12.34\n";
    test::write_all(run / "plate_1.gcode", gcode);
    const SliceResult r = read_slice_result(run, 1.75, 0, Platform::Linux);
    EXPECT_EQ(r.result_source, "sliced 3MF");
    EXPECT_DOUBLE_EQ(r.filament_g, 12.34);
    EXPECT_DOUBLE_EQ(r.time_s, 7205.0) << "the markers are tried in their order";
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"a", "z"}));
    EXPECT_DOUBLE_EQ(r.layer_height_mm, 0.16);
    EXPECT_DOUBLE_EQ(r.infill_percent, 20.0);
    EXPECT_EQ(r.wall_loops, 3);
    EXPECT_EQ(r.plates[0].object_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(r.filament_m);
    EXPECT_FALSE(r.support_used);

    const auto [time, grams] = gcode_stats(run / "plate_1.gcode");
    EXPECT_EQ(time, 7205.0);
    EXPECT_EQ(grams, 12.34);
}

TEST(SlicerBridge, DurationTexts) {
    EXPECT_EQ(parse_duration("1d 2h"), 93600.0);
    EXPECT_EQ(parse_duration("5m 30s"), 330.0);
    // 3725.4 is 3600 + 120 + 5.4, and the fraction is dropped. Leading units that are zero are
    // left out, as 65 s shows.
    EXPECT_EQ(format_duration(3725.4), "1h 2m 5s");
    EXPECT_EQ(format_duration(65), "1m 5s");
    EXPECT_EQ(format_duration(59.4), "59s");
}

TEST(SlicerBridge, OutputsMoveIntoTheGcodeFolder) {
    const fs::path wz = test::scratch_dir("slicer_finalize");
    const fs::path gcode = wz / "gcode", run = gcode / "_0.0.0_1";
    fs::create_directories(run);
    // Sorted as text, plate_10 would come before plate_2, but the plates must follow their
    // numbers. Each file holds its own number, so contents can be matched to names after the move.
    for (int n : {10, 1, 2}) test::write_all(run / ("plate_" + std::to_string(n) + ".gcode"), std::to_string(n));
    test::write_all(run / "piece.gcode.3mf", "3mf");
    test::write_all(run / "result.json", "{}");
    test::write_all(run / "piece_input.3mf", "input");
    test::write_all(gcode / "0.0.0_1.gcode.3mf", "older");
    MovedOutputs moved = finalize_outputs(run, gcode, "0.0.0_1");
    EXPECT_EQ(moved.gcode_files, (std::vector<std::string>{"0.0.0_1_plate_1.gcode", "0.0.0_1_plate_2.gcode",
                                                           "0.0.0_1_plate_10.gcode"}));
    EXPECT_EQ(moved.gcode_file, "0.0.0_1_plate_1.gcode");
    EXPECT_EQ(moved.sliced_3mf, "0.0.0_1.gcode.3mf");
    EXPECT_EQ(moved.result_file, "0.0.0_1.slice.json");
    EXPECT_EQ(test::read_all(gcode / "0.0.0_1.gcode.3mf"), "3mf");
    EXPECT_EQ(test::read_all(gcode / "0.0.0_1_plate_10.gcode"), "10");
    EXPECT_FALSE(fs::exists(run));

    // The call above removed the folder. A single plate takes the bare stem without a plate
    // number, and a missing sliced 3MF leaves its field empty.
    fs::create_directories(run);
    test::write_all(run / "plate_1.gcode", "only");
    moved = finalize_outputs(run, gcode, "tenon");
    EXPECT_EQ(moved.gcode_files, (std::vector<std::string>{"tenon.gcode"}));
    EXPECT_FALSE(moved.sliced_3mf);

    // An item name is a file name in gcode/, never a way out of it.
    fs::create_directories(run);
    test::write_all(run / "plate_1.gcode", "kept");
    // The names are refused before the first file is moved, as the untouched plate_1.gcode shows,
    // so a refused call can be repeated with another name.
    for (const std::string stem : {"../escape", "a/b", "..", ""})
        EXPECT_THROW(finalize_outputs(run, gcode, stem), std::invalid_argument) << stem;
    EXPECT_EQ(test::read_all(run / "plate_1.gcode"), "kept");
    EXPECT_FALSE(fs::exists(wz / "escape.gcode"));
    EXPECT_EQ(format_duration(1e300), format_duration(3.2e9)) << "an absurd time stays defined";
}

// ---- runs of a fake slicer written by the test ----

using test::fake_slicer;

// One run of a shell script in the slicer's place. The constructor prepares folders and command
// but starts nothing, so a test can first fill the fixtures folder; go() runs the script and waits
// for its outcome. Script bodies reach the two folders through $fixtures and $out.
struct FakeRun {
    fs::path dir, run, input;
    std::vector<std::string> command;
    FakeRun(const std::string& name, const std::string& body) : dir(test::scratch_dir(name)) {
        // Quotes, blanks and a dollar sign would be altered if the command line went through a
        // shell unquoted, so this name checks that arguments arrive literally.
        run = dir / "gcode" / "_it's \"odd\" $HOME";
        fs::create_directories(run);
        fs::create_directories(dir / "fixtures");
        input = run / "piece_input.3mf";
        test::write_all(input, "package");
        command = slicer_command(fake_slicer(dir, body), "bambu", input, run, false);
    }
    // The first limit bounds the whole run, the second the wait once the result is complete. The
    // defaults leave the short scripts ample time.
    SlicerRunOutcome go(SlicerRunLimits limits = {std::chrono::minutes(2), std::chrono::seconds(15)}) {
        return run_slicer(command, run, limits, 20ms);
    }
};

TEST(SlicerRuns, CompleteOutputsAreReadAndMoved) {
    FakeRun f("slicer_run_complete", "cp \"$fixtures\"/* \"$out\"/\nexit 0");
    test::write_all(f.dir / "fixtures" / "result.json", result_json({{120, 4.5}}, 0, {"0.1.0_2 body 1", "0.1.0_2 body 3"}));
    write_sliced(f.dir / "fixtures" / "piece.gcode.3mf", test::slice_info({{120, 4.5, {"0.1.0_2 body 1"}}}));
    test::write_all(f.dir / "fixtures" / "plate_1.gcode", "; gcode");
    const SlicerRunOutcome outcome = f.go();
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(outcome.crashed || outcome.timed_out || outcome.stopped_after_result);
    EXPECT_EQ(exit_text(outcome), "exit code 0");
    EXPECT_FALSE(worth_retry(outcome, f.run));
    // The arguments arrive one by one, whatever characters the folder holds.
    std::vector<std::string> args;
    // args.txt holds one argument per line; the program itself, first in command, is not among
    // them. Read it before finalize_outputs deletes the folder.
    std::stringstream recorded(test::read_all(f.run / "args.txt"));
    for (std::string line; std::getline(recorded, line);) args.push_back(line);
    EXPECT_EQ(args, std::vector<std::string>(f.command.begin() + 1, f.command.end()));

    const SliceResult r = read_slice_result(f.run, 1.75, outcome.exit_code);
    EXPECT_DOUBLE_EQ(r.time_s, 120.0);
    EXPECT_EQ(missing_bodies("0.1.0_2", 3, r.object_names), (std::vector<int>{2})) << "the slicer left a body out";
    const MovedOutputs moved = finalize_outputs(f.run, f.dir / "gcode", "0.1.0_2");
    EXPECT_EQ(moved.gcode_file, "0.1.0_2.gcode");
    EXPECT_FALSE(fs::exists(f.run));
}

TEST(SlicerRuns, CrashRefusalAndStartFailure) {
    // $$ is the shell's own process number, so the script dies by a signal and leaves no exit
    // code.
    FakeRun crash("slicer_run_crash", "kill -SEGV $$");
    const SlicerRunOutcome crashed = crash.go();
    EXPECT_TRUE(crashed.crashed);
    EXPECT_FALSE(crashed.exit_code);
    EXPECT_EQ(exit_text(crashed), "crashed");
    EXPECT_TRUE(worth_retry(crashed, crash.run));
    try {
        read_slice_result(crash.run, 1.75, crashed.exit_code);
        FAIL();
    } catch (const SlicingError& e) {
        EXPECT_STREQ(e.what(), "the slicer wrote no result file");
    }

    // The message goes to standard error and is expected in output. 254 means -2 here because
    // Platform::Linux is passed along.
    FakeRun refusal("slicer_run_refusal", "echo 'bad parameter' >&2\nexit 254");
    const SlicerRunOutcome refused = refusal.go();
    EXPECT_EQ(refused.exit_code, 254);
    EXPECT_FALSE(worth_retry(refused, refusal.run, Platform::Linux)) << "a known refusal is not retried";
    EXPECT_NE(refused.output.find("bad parameter"), std::string::npos);
    try {
        read_slice_result(refusal.run, 1.75, refused.exit_code, Platform::Linux);
        FAIL();
    } catch (const SlicingError& e) {
        EXPECT_STREQ(e.what(), "invalid command line parameters");
    }

    FakeRun silent("slicer_run_silent", "exit 3");
    EXPECT_TRUE(worth_retry(silent.go(), silent.run)) << "no result and no known refusal: one more try";

    // Leaves just read permission, so the script cannot be started. This has to follow
    // refusal.go(), which runs the same file.
    fs::permissions(refusal.command.front(), fs::perms::owner_read);
    SlicerRun never(refusal.command, refusal.run, {});
    // A failed start is an outcome of the first poll(), not an exception. ASSERT_TRUE stops the
    // test before an empty optional is dereferenced.
    const auto outcome = never.poll();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->started);
    EXPECT_FALSE(outcome->start_error.empty());
}

TEST(SlicerRuns, HangIsKilledAtTheTimeLimitWithWhatItStarted) {
    // One sleep runs in the background while the shell waits on the other. Ending the shell alone
    // would leave its children running for up to ten minutes.
    FakeRun hang("slicer_run_hang", "sleep 600 &\nsleep 600");
    const SlicerRunOutcome outcome = hang.go({1s, 15s});
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.crashed) << "a run stopped by us never counts as crashed";
    EXPECT_FALSE(outcome.exit_code);
    EXPECT_FALSE(worth_retry(outcome, hang.run));
    EXPECT_FALSE(result_complete(hang.run, false));
}

TEST(SlicerRuns, SlicerThatStaysOpenIsStoppedAfterTheGrace) {
    // The script delivers complete files and then stays alive, so the 300 ms of grace end the run
    // long before the two-minute limit.
    FakeRun open("slicer_run_open", "cp \"$fixtures\"/* \"$out\"/\nsleep 600");
    test::write_all(open.dir / "fixtures" / "result.json", result_json({{60, 2}}));
    write_sliced(open.dir / "fixtures" / "piece.gcode.3mf", test::slice_info({{60, 2, {"p"}}}));
    const SlicerRunOutcome outcome = open.go({std::chrono::minutes(2), 300ms});
    EXPECT_TRUE(outcome.stopped_after_result);
    EXPECT_FALSE(outcome.crashed);
    // The wording takes its seconds from the limits handed in, not from the outcome: the run
    // waited 300 ms, the text says 15 s.
    EXPECT_EQ(stop_text(outcome, {std::chrono::minutes(2), 15s}), "by Morcela 15 s after its result was written");
    EXPECT_EQ(exit_text(outcome, {std::chrono::minutes(2), 15s}), "stopped by Morcela 15 s after its result was written");
    // A stopped run has no exit code; its complete result.json is enough for the figures to be
    // accepted.
    EXPECT_DOUBLE_EQ(read_slice_result(open.run, 1.75, std::nullopt).filament_g, 2.0);
}

}  // namespace
}  // namespace morcela::quotation
