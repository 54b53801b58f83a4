/*
 * Pins the JSON writer's output byte for byte and checks how the file reader and writer behave
 * when something goes wrong. One shared sample document feeds the two golden-text tests and the
 * file round trip, so changing it means updating both expected strings. Text tests call the
 * serialiser directly, where bad UTF-8 throws. File tests work in a scratch folder, where failure
 * shows up as a false return or a fallback value instead of an exception.
 */
#include "core/json_io.hpp"

#include "log_capture.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace morcela;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using test::read_all;
using test::write_all;



// Keys appear in the output in the order they are inserted here, because ordered_json keeps
// insertion order. Reordering these lines breaks the golden texts.
ordered_json sample() {
    ordered_json data = ordered_json::object();
    data["name"] = "vase \xc3\xa8";
    // U+1F600 lies above U+FFFF, so ASCII output needs a surrogate pair: 0x1F600 - 0x10000 =
    // 0xF600, giving d83d from the high ten bits and de00 from the low ten.
    data["emoji"] = "\xf0\x9f\x98\x80";
    data["nested"]["list"] = ordered_json::array({1, 2.5, true, nullptr});
    data["nested"]["empty_list"] = ordered_json::array();
    data["nested"]["empty_obj"] = ordered_json::object();
    data["floats"] = ordered_json::array({1.0, 0.15, 1e-05, 10.0});
    // The last two values are the ends of the 64-bit ranges; going through a double would lose
    // their final digits.
    data["ints"] = ordered_json::array({0, -7, UINT64_MAX, INT64_MIN});
    data["flags"] = ordered_json::array({true, false});
    data["none"] = nullptr;
    data["quote"] = "a\"b\\c\n\t\x01\x7f/";
    return data;
}

}  // namespace

TEST(JsonIo, GoldenTextIndented) {
    const std::string expected = R"({
  "name": "vase \u00e8",
  "emoji": "\ud83d\ude00",
  "nested": {
    "list": [
      1,
      2.5,
      true,
      null
    ],
    "empty_list": [],
    "empty_obj": {}
  },
  "floats": [
    1.0,
    0.15,
    1e-05,
    10.0
  ],
  "ints": [
    0,
    -7,
    18446744073709551615,
    -9223372036854775808
  ],
  "flags": [
    true,
    false
  ],
  "none": null,
  "quote": "a\"b\\c\n\t\u0001\u007f/"
})";
    EXPECT_EQ(core::dump_json_text(sample()), expected);
}

TEST(JsonIo, GoldenTextCompactAndZeroIndent) {
    EXPECT_EQ(core::dump_json_text(sample(), -1),
              R"({"name": "vase \u00e8", "emoji": "\ud83d\ude00", "nested": {"list": [1, 2.5, true, null], )"
              R"("empty_list": [], "empty_obj": {}}, "floats": [1.0, 0.15, 1e-05, 10.0], )"
              R"("ints": [0, -7, 18446744073709551615, -9223372036854775808], "flags": [true, false], )"
              R"("none": null, "quote": "a\"b\\c\n\t\u0001\u007f/"})");
    // Indent 0 still breaks lines but adds no leading spaces, unlike -1, which keeps everything on
    // one line. Empty containers stay closed up as [].
    ordered_json nested = {{"a", ordered_json::array({1, {{"b", ordered_json::array()}}})}};
    EXPECT_EQ(core::dump_json_text(nested, 0), "{\n\"a\": [\n1,\n{\n\"b\": []\n}\n]\n}");
}

TEST(JsonIo, FloatsUseShortestRoundTripForm) {
    // Bit patterns with the text Python's repr gives them.
    const std::vector<std::pair<double, std::string>> cases = {
        {0x1.0f0cf064dd592p+73, "1e+22"},
        {0x1.0000000000000p+53, "9007199254740992.0"},
        {0x1.999999999999ap-4, "0.1"},
        {0x1.5555555555555p-2, "0.3333333333333333"},
        {0x1.9000000000000p+6, "100.0"},
        {0x1.18b54f22aeb03p+50, "1234567890123456.8"},
        {0x1.5ee2a2eb5a5c4p+53, "1.2345678901234568e+16"},
        {0x1.c6bf526340000p+49, "1000000000000000.0"},
        {0x1.1c37937e08000p+53, "1e+16"},
        {0x1.a36e2eb1c432dp-14, "0.0001"},
        {0x1.9e0fcaf9380fcp-17, "1.234e-05"},
        {0x0.0000000000001p-1022, "5e-324"},
        {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
        {-0x1.421f5f40d8376p-23, "-1.5e-07"},
        {-0.0, "-0.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(core::dump_json_text(value), text) << text;
        // Since -0.0 == 0.0, this comparison cannot notice a lost sign; only the text check above
        // does.
        EXPECT_EQ(ordered_json::parse(text).get<double>(), value) << text;
    }
    // JSON has no non-finite numbers: they are written as null.
    EXPECT_EQ(core::dump_json_text(ordered_json::array({NAN, INFINITY})), "[\n  null,\n  null\n]");
}

TEST(JsonIo, RejectsInvalidUtf8) {
    // Three kinds of bad input: a byte that never occurs in UTF-8, a lead byte without its
    // continuation, and an encoded surrogate (U+D800).
    EXPECT_THROW(core::dump_json_text(ordered_json("bad \xff byte")), std::invalid_argument);
    EXPECT_THROW(core::dump_json_text(ordered_json("cut \xc3")), std::invalid_argument);
    EXPECT_THROW(core::dump_json_text(ordered_json("surrogate \xed\xa0\x80")), std::invalid_argument);
}

TEST(JsonIo, DumpWritesPureAsciiWithoutFinalNewlineAndLoadsBack) {
    const auto dir = test::scratch_dir("json_io_round_trip");
    const auto path = dir / "project.mcl";
    ASSERT_TRUE(core::dump_json(path, sample()));
    const std::string text = read_all(path);
    EXPECT_EQ(text, core::dump_json_text(sample()));
    EXPECT_NE(text.back(), '\n');
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the check.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(core::load_json(path), sample());
    // Only the target remains in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(JsonIo, LoadGivesDefaultOnAnyFailure) {
    const auto dir = test::scratch_dir("json_io_load_default");
    // A non-null fallback tells a returned default apart from a null result.
    const ordered_json fallback = {{"fallback", true}};
    write_all(dir / "truncated.json", "{\"a\": [1, 2");
    write_all(dir / "text.json", "not json");
    write_all(dir / "empty.json", "");
    fs::create_directory(dir / "folder.json");
    for (const char* name : {"missing.json", "truncated.json", "text.json", "empty.json", "folder.json"})
        EXPECT_EQ(core::load_json(dir / name, fallback), fallback) << name;
    EXPECT_TRUE(core::load_json(dir / "missing.json").is_null());

    // Any JSON type comes back as it is.
    write_all(dir / "list.json", "[1, \"x\"]");
    EXPECT_EQ(core::load_json(dir / "list.json", fallback), ordered_json::array({1, "x"}));
}

TEST(JsonIo, FailedDumpLogsAndLeavesOldFileWhole) {
    const auto dir = test::scratch_dir("json_io_failed_dump");
    const auto path = dir / "settings.json";
    ASSERT_TRUE(core::dump_json(path, {{"keep", 1}}));
    const std::string before = read_all(path);

    std::vector<std::string> captured;
    {
        test::LogCapture log(test::LogCapture::current_level);
        EXPECT_FALSE(core::dump_json(path, ordered_json("bad \xff")));          // not serialisable
        // Missing parent folders are not created; the write fails instead.
        EXPECT_FALSE(core::dump_json(dir / "no" / "such" / "x.json", {{"a", 1}}));  // no folder
        fs::create_directory(dir / "a_folder");
        EXPECT_FALSE(core::dump_json(dir / "a_folder", {{"a", 1}}));  // target is a folder
        // Taken inside the block, while the capture object still exists.
        captured = log.captured();
    }

    EXPECT_EQ(read_all(path), before);
    EXPECT_TRUE(fs::is_directory(dir / "a_folder"));
    // Must stop the test on a mismatch, because captured[0] is indexed below.
    ASSERT_EQ(captured.size(), 3u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const auto& line : captured) EXPECT_EQ(line.rfind("ERROR:morcela.core.json_io:Error writing JSON to ", 0), 0u) << line;
    EXPECT_NE(captured[0].find(path.string()), std::string::npos);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}
