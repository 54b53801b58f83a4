/*
 * Checks how quotation settings travel between a JSON file and QuotationSettings. Most tests hand
 * a small document to settings_from_json or load_settings and compare the fields that come back,
 * so they pin the reading rules: a refused value gives the field's default, and a document that
 * cannot be used gives all the defaults. Ready file names have a rule of their own, checked
 * through the loader and through its two helper functions. The save tests go the other way, write
 * the file and read it back, then look at its raw text and key order. Tests that touch the disk
 * work in scratch folders, and log messages are checked through a capture that must exist before
 * the call.
 */
#include "quotation/settings.hpp"

#include "file_text.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;


// Comparing with a default-constructed object shows that nothing was changed; the literal values
// below also pin the defaults themselves, so a changed default fails here.
TEST(QuotationSettings, MissingFileGivesTheDefaults) {
    const fs::path dir = test::scratch_dir("quotation_settings_missing");
    const QuotationSettings s = load_settings(dir / "quotation.json");
    EXPECT_EQ(s, QuotationSettings{});
    EXPECT_FALSE(s.watch_enabled);
    EXPECT_TRUE(s.job_folder.empty());
    EXPECT_EQ(s.ready_file_name, "ready.txt");
    EXPECT_EQ(s.currency, "EUR");
    EXPECT_TRUE(s.write_pdf);
}

TEST(QuotationSettings, FileLiesBesideTheGeneralSettings) {
    const fs::path dir = test::scratch_dir("quotation_settings_path");
    // The variable points the lookup at the scratch folder, so the result does not depend on the
    // configuration of whoever runs the test.
    test::ScopedEnv env("MORCELA_USER_CONFIG_DIR", dir.string());
    EXPECT_EQ(settings_path(), dir / "quotation.json");
}

// A number out of range is not clamped to the nearest limit but replaced by the default:
// poll_seconds 0 and 99999999 both give 5, while 3600 itself is kept. JSON numbers and texts
// differ on fractions: 7.9 is cut to 7, but "7.5" is refused as an integer and gives 5. Flags go
// by whether the value is empty or zero, so "yes" is true and [] is false.
TEST(QuotationSettings, EachFieldFollowsItsReadingRule) {
    struct Case {
        const char* json;
        // A predicate rather than an expected value, because the rows look at fields of different
        // types.
        std::function<bool(const QuotationSettings&)> holds;
        const char* what;
    };
    const std::vector<Case> cases = {
        {R"({"poll_seconds": 0})", [](auto& s) { return s.poll_seconds == 5; }, "0 is below the minimum"},
        {R"({"poll_seconds": "12"})", [](auto& s) { return s.poll_seconds == 12; }, "a whole-number text"},
        {R"({"poll_seconds": 7.9})", [](auto& s) { return s.poll_seconds == 7; }, "a fraction truncated"},
        {R"({"poll_seconds": "7.5"})", [](auto& s) { return s.poll_seconds == 5; }, "a fraction text is no integer"},
        {R"({"time_limit_minutes": -3})", [](auto& s) { return s.time_limit_minutes == 60; }, "negative"},
        {R"({"slice_time_limit_minutes": 1})", [](auto& s) { return s.slice_time_limit_minutes == 1; }, "the minimum"},
        {R"({"tall_ratio": 0.5})", [](auto& s) { return s.tall_ratio == 3.0; }, "below 1.0"},
        {R"({"tall_ratio": "2.5"})", [](auto& s) { return s.tall_ratio == 2.5; }, "a numeric text"},
        {R"({"bed_margin_mm": 0})", [](auto& s) { return s.bed_margin_mm == 0.0; }, "0 is allowed"},
        {R"({"margin_percent": "lots"})", [](auto& s) { return s.margin_percent == 0.0; }, "not a number"},
        {R"({"join_fee": -1})", [](auto& s) { return s.join_fee == 5.0; }, "negative fee"},
        {R"({"poll_seconds": 99999999})", [](auto& s) { return s.poll_seconds == 5; }, "above the dialog's maximum"},
        {R"({"poll_seconds": 3600})", [](auto& s) { return s.poll_seconds == 3600; }, "the maximum"},
        {R"({"margin_percent": 1e308})", [](auto& s) { return s.margin_percent == 0.0; }, "a margin no dialog takes"},
        {R"({"setup_fee": "100000"})", [](auto& s) { return s.setup_fee == 100000.0; }, "the largest fee"},
        {R"({"tall_ratio": 11})", [](auto& s) { return s.tall_ratio == 3.0; }, "above the dialog's maximum"},
        {R"({"ready_file_name": "   "})", [](auto& s) { return s.ready_file_name == "ready.txt"; }, "blank"},
        {R"({"ready_file_name": " go.txt "})", [](auto& s) { return s.ready_file_name == "go.txt"; }, "trimmed"},
        {R"({"currency": ""})", [](auto& s) { return s.currency == "EUR"; }, "empty currency"},
        {R"({"job_folder": null})", [](auto& s) { return s.job_folder.empty(); }, "null text"},
        {R"({"job_folder": 0})", [](auto& s) { return s.job_folder.empty(); }, "zero text"},
        {R"({"slicer_program": 12})", [](auto& s) { return s.slicer_program == "12"; }, "a number as text"},
        {R"({"watch_enabled": "yes"})", [](auto& s) { return s.watch_enabled; }, "a non-empty text is true"},
        {R"({"write_pdf": 0})", [](auto& s) { return !s.write_pdf; }, "0 is false"},
        {R"({"write_pdf": []})", [](auto& s) { return !s.write_pdf; }, "an empty list is false"},
        {R"({"slice_enabled": null})", [](auto& s) { return !s.slice_enabled; }, "null is false"},
        {R"({"unknown_key": 1, "currency": "CHF"})", [](auto& s) { return s.currency == "CHF"; }, "unknown keys"},
        {R"([1, 2])", [](auto& s) { return s == QuotationSettings{}; }, "an array"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.holds(settings_from_json(Json::parse(c.json)))) << c.what << ": " << c.json;
}

// The ready marker is a file name inside each Workzone: a name that is a path (absolute, with
// folders, climbing out) is refused on load, said, and the default taken.
TEST(QuotationSettings, ReadyFileNameIsAFileNameNotAPath) {
    // "C:ready.txt" has no separator, only a drive prefix, and "a\\b.txt" holds a single
    // backslash; both must be refused on every platform. The last two names hold control
    // characters.
    for (const char* name : {"/etc/passwd", "../../victim.txt", "sub/ready.txt", "..", ".", "C:ready.txt",
                             "a\\b.txt", "line\nbreak", "\x01ready"}) {
        // The double braces make an object with one key: nlohmann turns a list of two-element
        // lists that begin with a string into an object, not an array.
        const Json d{{"ready_file_name", name}};
        // A new capture for each name, so that a message logged for an earlier name cannot satisfy
        // the check.
        test::LogCapture log;
        EXPECT_EQ(settings_from_json(d).ready_file_name, "ready.txt") << d.dump();
        EXPECT_TRUE(log.any_containing("Quotation: ready file name refused")) << d.dump();
        // The same refusal seen from the two helpers: one reports it as nullopt, the other puts
        // the default in its place.
        EXPECT_EQ(ready_file_name_of(name), std::nullopt) << d.dump();
        EXPECT_EQ(ready_file_or_default(name), "ready.txt") << d.dump();
    }
    // The last literal is split after \xa9 because a hex escape takes as many hex digits as
    // follow, and the "ad" of "ady" would be read as part of it.
    for (const char* name : {"ready.txt", "GO", "done.flag", ".ready", "r\xc3\xa9" "ady.txt"}) {
        const Json d{{"ready_file_name", name}};
        EXPECT_EQ(settings_from_json(d).ready_file_name, d["ready_file_name"].get<std::string>()) << d.dump();
    }
    // A blank name counts as not given, not as refused: it yields the default where a path yields
    // nullopt.
    EXPECT_EQ(ready_file_name_of("  "), "ready.txt");
}

TEST(QuotationSettings, UnreadableFileLogsItsPathAndGivesTheDefaults) {
    const fs::path dir = test::scratch_dir("quotation_settings_bad");
    const fs::path path = dir / "quotation.json";
    // The text breaks off after a complete field. The 9 must not survive, since a file that fails
    // to parse gives no partial settings.
    test::write_all(path, "{\"poll_seconds\": 9,");
    test::LogCapture log;
    EXPECT_EQ(load_settings(path), QuotationSettings{});
    EXPECT_TRUE(log.any_containing("Quotation: settings file unreadable: " + path.string()));

    // This one parses, but its top level is an array, so it takes the other route to the same
    // defaults.
    test::write_all(path, "[\"job\"]");
    EXPECT_EQ(load_settings(path), QuotationSettings{});
}

TEST(QuotationSettings, SavedIntoANewFolderReadsBackEqualWithKeysInOrder) {
    // The two inner folders are not created here, so saving has to make them.
    const fs::path dir = test::scratch_dir("quotation_settings_save") / "config" / "morcela";
    QuotationSettings s;
    // Values that differ from the defaults, such as 12 against 5 for poll_seconds, so that a field
    // lost in saving or loading breaks the equality.
    s.job_folder = "/srv/jobs/été";
    s.watch_enabled = true;
    s.poll_seconds = 12;
    s.slicer_profile = "/srv/profile.3mf";
    s.tall_ratio = 2.5;
    s.material_price_per_kg = 24.99;
    s.write_pdf = false;
    ASSERT_TRUE(save_settings(s, dir / "quotation.json"));
    EXPECT_EQ(load_settings(dir / "quotation.json"), s);

    const std::string text = test::read_all(dir / "quotation.json");
    EXPECT_NE(text.find("\\u00e9"), std::string::npos) << "characters outside ASCII are escaped";
    // Parsing into ordered_json keeps the order of the file; the plain json type would sort the
    // keys and hide a change of order.
    const Json saved = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    // Fatal on failure, because keys[9] is read below.
    ASSERT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys.front(), "job_folder");
    EXPECT_EQ(keys[9], "tenon_plates");
    EXPECT_EQ(keys.back(), "write_pdf");
}

TEST(QuotationSettings, SaveFailureIsReportedAndLogged) {
    const fs::path dir = test::scratch_dir("quotation_settings_fail");
    // A regular file stands where a parent folder is needed, so the save fails whatever the
    // permissions of the user running the test.
    test::write_all(dir / "blocker", "a file where the folder should be");
    test::LogCapture log;
    EXPECT_FALSE(save_settings(QuotationSettings{}, dir / "blocker" / "quotation.json"));
    EXPECT_TRUE(log.any_containing("Quotation: settings could not be saved"));
}

}  // namespace
}  // namespace morcela::quotation
