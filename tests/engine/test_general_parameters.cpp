/*
 * Exercises the general settings store through its public calls: loading from a JSON file,
 * updating by callback or by keys, replacing, resetting, and finding the storage path. The fixture
 * points the configuration folder at a scratch directory and records log lines, so a typical test
 * writes a file, reloads, and compares the snapshot, the log and the file on disk. The current
 * snapshot is state shared by the whole process, so fixture tests reload before relying on it. Two
 * tests outside the fixture check path resolution from environment variables and the sizes derived
 * from a tenon base.
 */
#include "core/general_parameters.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace morcela;
using core::GeneralParameters;
using ordered_json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using test::read_all;
using test::write_all;



// A private configuration folder for one test, with captured log lines.
class Store : public ::testing::Test {
protected:
    // The directory must exist in dir_ before the environment variable is set from it. Replacing
    // env_ and log_ through emplace lets them be built here, once the path is known, rather than
    // when the fixture is constructed.
    void use_config_dir(const std::string& name) {
        dir_ = test::scratch_dir(name);
        env_.emplace("MORCELA_USER_CONFIG_DIR", dir_.string());
        log_.emplace(test::LogCapture::current_level);
    }
    // The running test's name becomes part of the folder name, so two tests of this fixture do not
    // read each other's settings file.
    void SetUp() override { use_config_dir(std::string("general_parameters_") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    // Released in the reverse order of their creation in use_config_dir.
    void TearDown() override {
        log_.reset();
        env_.reset();
    }

    fs::path file() const { return dir_ / "general_parameters.json"; }

    // Loads a settings file holding text.
    GeneralParameters load_text(const std::string& text) {
        // The log is cleared between writing and reloading, so captured() afterwards holds just
        // the lines of this load. The result is returned by value, which keeps it independent of
        // later reloads.
        write_all(file(), text);
        log_->clear();
        return *core::reload_general_parameters();
    }

    std::vector<std::string> captured() const { return log_->captured(); }
    bool logged(const std::string& line) const { return log_->has(line); }
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test. It suits messages whose tail, such as a parser's detail, is not fixed by the test.
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : captured())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    fs::path dir_;
    // Optional because both guards need values that are known only in SetUp, and so that TearDown
    // can end them in a chosen order.
    std::optional<test::ScopedEnv> env_;
    std::optional<test::LogCapture> log_;
};

// Stops just before the quoted field name, so a test can match any coercion failure with it alone,
// or one field by appending, for example, 'language' in single quotes.
const std::string COERCE = "WARNING:morcela.core.general_parameters:Failed to coerce general parameter ";

}  // namespace

TEST_F(Store, NoFileGivesDefaultsAndFirstChangeWritesAllKeys) {
    const auto params = core::reload_general_parameters();
    EXPECT_EQ(*params, *core::get_default_general_parameters());
    // Compares the handles, not the values: the getter must return the very snapshot that the
    // reload published.
    EXPECT_EQ(core::get_general_parameters(), params);
    // Loading with no file present must not create one; the file appears only with the first
    // change.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(captured().empty());

    const auto changed = core::update_general_parameters([](GeneralParameters& p) { p.max_parallel = 8; });
    EXPECT_EQ(changed->max_parallel, 8);
    EXPECT_EQ(params->max_parallel, 5);  // a handed-out snapshot never changes
    EXPECT_EQ(core::get_general_parameters(), changed);

    // Compared as exact text, so it fixes the key order, the two-space indent, the decimals on
    // whole floating values, and the absence of a final newline. Adding, renaming or moving a
    // setting means changing this text and the key count below.
    const std::string expected = R"({
  "language": "en_US",
  "max_tenons_per_face": 4,
  "pyr_base": 10.0,
  "resin_scale_factor": 0.5,
  "max_parallel": 8,
  "small_part_max_diagonal_mm": 5.0,
  "part_colour": [
    255,
    255,
    200
  ],
  "selection_visible_colour": [
    255,
    180,
    80
  ],
  "selection_ghost_alpha": 0.25,
  "selection_specular": 0.65,
  "engraving_enabled": true,
  "engraving_height_mm": 14.0,
  "voxel_resolution": 3.0,
  "keep_external_shell": false,
  "keep_internal_shell": false,
  "check_updates_on_startup": true,
  "last_workzone_dir": "",
  "recent_workzones": [],
  "last_presplit_printer_material": "",
  "last_presplit_printer_brand": "",
  "last_presplit_printer_model": "",
  "tenon_size_mm": 30.0,
  "tenon_margin_mm": 10.0,
  "duzezorur_thickness_max_mm": 100.0,
  "use_legacy_split_engine": false,
  "hud_text_in_panel": false
})";
    EXPECT_EQ(read_all(file()), expected);
    EXPECT_EQ(core::load_json(file()).size(), 26u);
    // Round trip: what was written must load back to an equal set of values.
    EXPECT_EQ(*core::reload_general_parameters(), *changed);
}

TEST_F(Store, ReadingRulesPerField) {
    using Check = std::function<void(const GeneralParameters&)>;
    // One case: the file's text, a check on the loaded values, and whether a coercion warning is
    // expected. The flag defaults to false, so a row without it also asserts that no such warning
    // appears.
    struct Row {
        std::string json;
        Check check;
        bool coerce_failure = false;
    };
    const core::Rgb part = core::PART_VISIBLE_COLOR;
    // Fourteen entries: two are blank and one repeats /w/a.mcl once its spaces are trimmed, which
    // leaves eleven distinct paths, one more than the list keeps.
    std::vector<std::string> fourteen = {" /w/a.mcl", "/w/b.mcl", "", "/w/c.mcl", "/w/a.mcl ", "/w/d.mcl", "  ",
                                         "/w/e.mcl",  "/w/f.mcl", "/w/g.mcl", "/w/h.mcl", "/w/i.mcl", "/w/j.mcl",
                                         "/w/k.mcl"};
    // Integers accept whole-number text and truncate toward zero (7.9 gives 7, -7.9 gives -7), but
    // refuse booleans, "8.5" and values too large. Specular is clamped to 0.3 to 1.0. Colours are
    // repaired per channel against the default 255, 255, 200: [300, -4] becomes 255, 0, 200, and
    // ["12", "x", 3.7, 99] becomes 12, 255, 3 with the fourth item ignored. For engraving, whose
    // default is true, 1.0 reads as false rather than falling back, while null keeps the default.
    const std::vector<Row> rows = {
        {R"({"max_parallel": "8"})", [](auto& p) { EXPECT_EQ(p.max_parallel, 8); }},
        {R"({"max_parallel": " -2 "})", [](auto& p) { EXPECT_EQ(p.max_parallel, -2); }},
        {R"({"max_parallel": "8.5"})", [](auto& p) { EXPECT_EQ(p.max_parallel, 5); }, true},
        {R"({"max_parallel": 7.9})", [](auto& p) { EXPECT_EQ(p.max_parallel, 7); }},
        {R"({"max_parallel": -7.9})", [](auto& p) { EXPECT_EQ(p.max_parallel, -7); }},
        {R"({"max_parallel": true})", [](auto& p) { EXPECT_EQ(p.max_parallel, 5); }, true},
        {R"({"max_parallel": 1e30})", [](auto& p) { EXPECT_EQ(p.max_parallel, 5); }, true},
        {R"({"max_tenons_per_face": [2]})", [](auto& p) { EXPECT_EQ(p.max_tenons_per_face, 4); }, true},
        {R"({"pyr_base": "12.5"})", [](auto& p) { EXPECT_EQ(p.pyr_base, 12.5); }},
        {R"({"pyr_base": 12})", [](auto& p) { EXPECT_EQ(p.pyr_base, 12.0); }},
        {R"({"pyr_base": "abc"})", [](auto& p) { EXPECT_EQ(p.pyr_base, 10.0); }, true},
        {R"({"pyr_base": "nan"})", [](auto& p) { EXPECT_EQ(p.pyr_base, 10.0); }, true},
        {R"({"pyr_base": null})", [](auto& p) { EXPECT_EQ(p.pyr_base, 10.0); }, true},
        {R"({"selection_specular": 0.1})", [](auto& p) { EXPECT_EQ(p.selection_specular, 0.3); }},
        {R"({"selection_specular": 2})", [](auto& p) { EXPECT_EQ(p.selection_specular, 1.0); }},
        {R"({"part_colour": [300, -4]})", [](auto& p) { EXPECT_EQ(p.part_colour, (core::Rgb{255, 0, 200})); }},
        {R"({"part_colour": 7})", [&](auto& p) { EXPECT_EQ(p.part_colour, part); }},
        {R"({"part_colour": ["12", "x", 3.7, 99]})", [](auto& p) { EXPECT_EQ(p.part_colour, (core::Rgb{12, 255, 3})); }},
        {R"({"selection_visible_colour": [1, 2, 3]})",
         [](auto& p) { EXPECT_EQ(p.selection_visible_colour, (core::Rgb{1, 2, 3})); }},
        {R"({"engraving_enabled": "Yes "})", [](auto& p) { EXPECT_TRUE(p.engraving_enabled); }},
        {R"({"engraving_enabled": "no"})", [](auto& p) { EXPECT_FALSE(p.engraving_enabled); }},
        {R"({"engraving_enabled": null})", [](auto& p) { EXPECT_TRUE(p.engraving_enabled); }},
        {R"({"engraving_enabled": 1})", [](auto& p) { EXPECT_TRUE(p.engraving_enabled); }},
        {R"({"engraving_enabled": 1.0})", [](auto& p) { EXPECT_FALSE(p.engraving_enabled); }},
        {R"({"engraving_enabled": false})", [](auto& p) { EXPECT_FALSE(p.engraving_enabled); }},
        {R"({"keep_external_shell": "ON"})", [](auto& p) { EXPECT_TRUE(p.keep_external_shell); }},
        {R"({"keep_external_shell": null})", [](auto& p) { EXPECT_FALSE(p.keep_external_shell); }},
        {R"({"language": "   "})", [](auto& p) { EXPECT_EQ(p.language, "en_US"); }},
        {R"({"language": " fr_FR "})", [](auto& p) { EXPECT_EQ(p.language, "fr_FR"); }},
        {R"({"last_workzone_dir": "  /w/vase \u00e8  "})",
         [](auto& p) { EXPECT_EQ(p.last_workzone_dir, "/w/vase \xc3\xa8"); }},
        {R"({"last_presplit_printer_material": "resin"})",
         [](auto& p) { EXPECT_EQ(p.last_presplit_printer_material, core::Material::Resin); }},
        {R"({"last_presplit_printer_material": " Filament "})",
         [](auto& p) { EXPECT_EQ(p.last_presplit_printer_material, core::Material::Filament); }},
        {R"({"last_presplit_printer_material": "sla"})",
         [](auto& p) { EXPECT_FALSE(p.last_presplit_printer_material); }},
        {R"({"last_presplit_printer_material": null})",
         [](auto& p) { EXPECT_FALSE(p.last_presplit_printer_material); }},
        {R"({"last_presplit_printer_brand": 3})", [](auto& p) { EXPECT_EQ(p.last_presplit_printer_brand, "3"); }},
        {R"({"last_presplit_printer_model": null})", [](auto& p) { EXPECT_EQ(p.last_presplit_printer_model, ""); }},
        {ordered_json{{"recent_workzones", fourteen}}.dump(),
         [](auto& p) {
             // First occurrences survive in their original order and the list stops at ten, so
             // /w/k.mcl, the eleventh distinct path, is dropped.
             const std::vector<std::string> expected = {"/w/a.mcl", "/w/b.mcl", "/w/c.mcl", "/w/d.mcl", "/w/e.mcl",
                                                        "/w/f.mcl", "/w/g.mcl", "/w/h.mcl", "/w/i.mcl", "/w/j.mcl"};
             EXPECT_EQ(p.recent_workzones, expected);
         }},
        {R"({"recent_workzones": null})", [](auto& p) { EXPECT_TRUE(p.recent_workzones.empty()); }},
        {R"({"recent_workzones": "/w/a.mcl"})", [](auto& p) { EXPECT_TRUE(p.recent_workzones.empty()); }, true},
        {R"({"unknown_key": 1, "tenon_size_mm": "25"})", [](auto& p) { EXPECT_EQ(p.tenon_size_mm, 25.0); }},
    };
    for (const auto& row : rows) {
        // Attaches the row's JSON to any failure, since all rows share the same assertion lines.
        SCOPED_TRACE(row.json);
        const GeneralParameters loaded = load_text(row.json);
        row.check(loaded);
        // Checked in both directions: a missing warning fails a row that expects one, and an
        // unexpected warning fails the others.
        EXPECT_EQ(logged_prefix(COERCE), row.coerce_failure);
    }

    // One bad field falls back alone; the others still load.
    const auto mixed = load_text(R"({"max_parallel": "x", "pyr_base": 20, "hud_text_in_panel": "true"})");
    EXPECT_TRUE(logged(COERCE + "'max_parallel'"));
    EXPECT_EQ(mixed.max_parallel, 5);
    EXPECT_EQ(mixed.pyr_base, 20.0);
    EXPECT_TRUE(mixed.hud_text_in_panel);
}

TEST_F(Store, MaterialIsWrittenByName) {
    core::reload_general_parameters();
    // The update saves at once, so the file can be inspected right after the call. An unset
    // material is stored as empty text, not null, and its key stays in the file.
    core::update_general_parameters([](GeneralParameters& p) { p.last_presplit_printer_material = core::Material::Resin; });
    EXPECT_EQ(core::load_json(file())["last_presplit_printer_material"], "resin");
    core::update_general_parameters([](GeneralParameters& p) { p.last_presplit_printer_material.reset(); });
    EXPECT_EQ(core::load_json(file())["last_presplit_printer_material"], "");
}

TEST_F(Store, DamagedFilesGiveDefaults) {
    const auto defaults = *core::get_default_general_parameters();
    const std::string prefix = "morcela.core.general_parameters:";
    // Text that cannot be parsed, including a byte that is not valid UTF-8, is logged as an error.
    // Valid JSON whose top level is not an object is only a warning. Both give full defaults: the
    // first case contains a readable max_parallel of 8 before the cut, and that value must not be
    // kept.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"max_parallel\": 8, \"language\": \"fr", "ERROR:" + prefix + "Invalid JSON in general parameters ("},
        {"not json", "ERROR:" + prefix + "Invalid JSON in general parameters ("},
        {"", "ERROR:" + prefix + "Invalid JSON in general parameters ("},
        {"{\"language\": \"\xff\"}", "ERROR:" + prefix + "Invalid JSON in general parameters ("},
        {"[]", "WARNING:" + prefix + "Unexpected content in general parameters file: "},
        {"\"text\"", "WARNING:" + prefix + "Unexpected content in general parameters file: "},
        {"42", "WARNING:" + prefix + "Unexpected content in general parameters file: "},
    };
    for (const auto& [text, line] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load_text(text), defaults);
        const auto lines = captured();
        // Fatal assertion, because the next lines index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(line, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(file().string()), std::string::npos);
        EXPECT_EQ(read_all(file()), text);  // nothing is written back at load
    }

    load_text("{\n  \"max_parallel\": 8,\n  oops\n}");
    const auto lines = captured();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(") at line 3, column "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(". Reverting to defaults.\n"), std::string::npos) << lines[0];

    // A folder in place of the file: defaults, quietly.
    fs::remove(file());
    // The path has to be free first, as a directory cannot be created where a regular file exists.
    fs::create_directory(file());
    log_->clear();
    EXPECT_EQ(*core::reload_general_parameters(), defaults);
    EXPECT_TRUE(captured().empty());
}

TEST_F(Store, DeeplyNestedValueFallsBackToItsDefault) {
    // 300,000 nested arrays in one field: read without running out of stack, that field gets
    // its default with the usual line, the others are read.
    const auto defaults = *core::get_default_general_parameters();
    const std::size_t depth = 300000;
    // The brackets balance, so the document is valid JSON and must reach the per-field reading. A
    // parse error would instead reset max_parallel to its default and fail the check for 7.
    const std::string text = "{\"max_parallel\": 7, \"language\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto p = load_text(text);
    EXPECT_EQ(p.max_parallel, 7);
    EXPECT_EQ(p.language, defaults.language);
    EXPECT_TRUE(logged_prefix(COERCE + "'language'"));
}

TEST_F(Store, ExtraKeyDisappearsAtNextWrite) {
    load_text(R"({"from_the_future": [1, 2], "max_parallel": 3})");
    // The unknown key does not disturb the known ones. The update then starts from this snapshot,
    // which is why 3 is still in the file after only the language was changed.
    EXPECT_EQ(core::get_general_parameters()->max_parallel, 3);
    core::update_general_parameters([](GeneralParameters& p) { p.language = "fr_FR"; });
    const auto written = core::load_json(file());
    EXPECT_FALSE(written.contains("from_the_future"));
    EXPECT_EQ(written["max_parallel"], 3);
    EXPECT_EQ(written["language"], "fr_FR");
}

TEST_F(Store, FailedWriteKeepsOldFileAndNewSnapshot) {
    core::reload_general_parameters();
    core::update_general_parameters([](GeneralParameters& p) { p.max_parallel = 6; });
    // Holds the state with max_parallel at 6, the last one that was saved successfully.
    const std::string before = read_all(file());

    // A text the JSON writer refuses: the write fails after the snapshot changed.
    log_->clear();
    // The byte 0xff never occurs in valid UTF-8, and the JSON library throws when asked to
    // serialize it. The caller sees no exception: the update still returns the new snapshot, and
    // memory and disk now differ, 9 against 6.
    const auto bad = core::update_general_parameters([](GeneralParameters& p) {
        p.max_parallel = 9;
        p.last_workzone_dir = "bad \xff";
    });
    EXPECT_EQ(core::get_general_parameters(), bad);
    EXPECT_EQ(core::get_general_parameters()->max_parallel, 9);
    EXPECT_EQ(read_all(file()), before);
    // Two layers report the same failure: the JSON writer first names the file, then the settings
    // store says that persisting failed.
    EXPECT_TRUE(logged_prefix("ERROR:morcela.core.json_io:Error writing JSON to " + file().string()));
    EXPECT_TRUE(logged_prefix("ERROR:morcela.core.general_parameters:Failed to persist general parameters to " +
                              file().string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left

    // The settings file's name taken by a folder.
    fs::remove(file());
    fs::create_directory(file());
    log_->clear();
    // A reset follows the same rule as an update: the defaults take effect in memory even though
    // they cannot be saved.
    core::reset_general_parameters();
    EXPECT_EQ(*core::get_general_parameters(), *core::get_default_general_parameters());
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_TRUE(logged_prefix("ERROR:morcela.core.general_parameters:Failed to persist general parameters to "));
}

TEST_F(Store, ConfigFolderThatIsAFile) {
    const auto blocked = dir_ / "blocked";
    write_all(blocked, "a file");
    // Places the configuration folder beneath a regular file, so the folder can never be created
    // and every save must fail.
    test::ScopedEnv env("MORCELA_USER_CONFIG_DIR", (blocked / "morcela").string());
    core::reload_general_parameters();
    // Cleared after the reload, so the error checked below can only come from the set call.
    log_->clear();
    GeneralParameters params = *core::get_default_general_parameters();
    params.pyr_base = 15.0;
    EXPECT_EQ(*core::set_general_parameters(params), params);
    EXPECT_EQ(core::get_general_parameters()->pyr_base, 15.0);
    EXPECT_EQ(read_all(blocked), "a file");
    EXPECT_TRUE(logged_prefix("ERROR:morcela.core.general_parameters:Failed to persist general parameters to " +
                              (blocked / "morcela" / "general_parameters.json").string()));
}

TEST_F(Store, CreatesTheConfigFolder) {
    // Neither "deep" nor "er" exists yet, so saving has to create more than one level.
    test::ScopedEnv env("MORCELA_USER_CONFIG_DIR", (dir_ / "deep" / "er").string());
    core::reload_general_parameters();
    // The values already equal the defaults after the reload, yet the reset must still write the
    // file.
    core::reset_general_parameters();
    EXPECT_TRUE(fs::is_regular_file(dir_ / "deep" / "er" / "general_parameters.json"));
    EXPECT_TRUE(captured().empty());
}

TEST_F(Store, KeyedUpdate) {
    core::reload_general_parameters();
    const auto before = core::get_general_parameters();

    // An unknown name or an unreadable value changes nothing.
    EXPECT_THROW(core::update_general_parameters({{"max_parallel", 8}, {"no_such_field", 1}}), morcela::InputError);
    EXPECT_THROW(core::update_general_parameters({{"max_parallel", 8}, {"pyr_base", "abc"}}), morcela::InputError);
    EXPECT_THROW(core::update_general_parameters(ordered_json::array({1})), morcela::InputError);
    // Comparing handles shows that no new snapshot was published, not merely that the values are
    // equal.
    EXPECT_EQ(core::get_general_parameters(), before);
    EXPECT_FALSE(fs::exists(file()));

    // The nested braces build a JSON object, because each outer element is a pair starting with a
    // string. Values go through the same conversions as in a file: text to number, channels
    // clamped to 0 to 255, paths trimmed and deduplicated. An empty language is not an error but
    // gives the default.
    const auto after = core::update_general_parameters(
        {{"max_parallel", "8"}, {"engraving_enabled", "yes"}, {"part_colour", {10, 300, -1}},
         {"recent_workzones", {"/w/a.mcl", "/w/a.mcl", " /w/b.mcl"}}, {"language", ""}});
    EXPECT_EQ(after->max_parallel, 8);
    EXPECT_TRUE(after->engraving_enabled);
    EXPECT_EQ(after->part_colour, (core::Rgb{10, 255, 0}));
    EXPECT_EQ(after->recent_workzones, (std::vector<std::string>{"/w/a.mcl", "/w/b.mcl"}));
    EXPECT_EQ(after->language, "en_US");
    EXPECT_EQ(core::load_json(file())["max_parallel"], 8);
}

TEST_F(Store, ReadersSeeWholeSnapshots) {
    core::reload_general_parameters();
    // The first consistent snapshot is in place before the reader starts.
    core::update_general_parameters([](GeneralParameters& p) {
        p.max_parallel = 1;
        p.tenon_size_mm = 2.0;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            // Both fields must be read from one held snapshot. Calling the getter twice could
            // straddle an update and report a mismatch that is not a torn one.
            const auto p = core::get_general_parameters();
            if (p->tenon_size_mm != p->max_parallel * 2.0) ++torn;
        }
    });
    // Each update changes both fields in one callback, so the pair must become visible together.
    // The products are small whole numbers, exact in a double, which makes the reader's strict
    // comparison valid.
    for (int i = 2; i < 60; ++i)
        core::update_general_parameters([i](GeneralParameters& p) {
            p.max_parallel = i;
            p.tenon_size_mm = 2.0 * i;
        });
    // Must come before the join, since the reader loops until it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Precedence: the application's own variable, then XDG_CONFIG_HOME, then .config under HOME. The
// first is used as the folder itself, while the other two get a morcela subfolder. It stays
// outside the fixture, which would set the first variable.
TEST(GeneralParametersPath, StoragePathFromEnvironment) {
    const auto home = test::scratch_dir("general_parameters_path_home");
    test::ScopedEnv h("HOME", home.string());
    {
        // A leading tilde is expanded from HOME, which is why HOME is redirected before this
        // check.
        test::ScopedEnv c("MORCELA_USER_CONFIG_DIR", std::string("~/cfg"));
        EXPECT_EQ(core::get_general_parameters_storage_path(), home / "cfg" / "general_parameters.json");
    }
    // A variable that is set but empty counts as not set, so the lookup moves on. This holds for
    // both checks that follow.
    test::ScopedEnv c("MORCELA_USER_CONFIG_DIR", std::string(""));
    {
        test::ScopedEnv x("XDG_CONFIG_HOME", std::string("/xdg"));
        EXPECT_EQ(core::get_general_parameters_storage_path(), fs::path("/xdg/morcela/general_parameters.json"));
    }
    test::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(core::get_general_parameters_storage_path(), home / ".config" / "morcela" / "general_parameters.json");
}

TEST(TenonDimensions, FromBase) {
    // From a base b the expected values are height b/2, margin b, spacing 2b and offset b divided
    // by the square root of 2, while the gap is 0.1 whatever the base. The offset gets a tolerance
    // because some expected values are rounded literals.
    const auto check = [](const core::TenonDimensions& d, double base, double height, double margin, double spacing,
                          double offset) {
        EXPECT_DOUBLE_EQ(d.base, base);
        EXPECT_DOUBLE_EQ(d.height, height);
        EXPECT_DOUBLE_EQ(d.margin, margin);
        EXPECT_DOUBLE_EQ(d.spacing, spacing);
        EXPECT_DOUBLE_EQ(d.gap, 0.1);
        EXPECT_NEAR(d.offset, offset, 1e-6);
    };
    const double default_offset = 7.0710678;
    // Missing, zero, negative, NaN and unreadable bases must all give the same result as 10.0,
    // whose offset is 10 / 1.41421356 = 7.0710678.
    for (const auto& d : {core::tenon_dimensions_from_base(std::nullopt), core::tenon_dimensions_from_base(0.0),
                          core::tenon_dimensions_from_base(-3.0), core::tenon_dimensions_from_base("abc"),
                          core::tenon_dimensions_from_base(NAN), core::tenon_dimensions_from_base(10.0),
                          core::tenon_dimensions_from_base("")})
        check(d, 10.0, 5.0, 10.0, 20.0, default_offset);
    // Numeric text is accepted with spaces around it, as in the settings file: " 15 " gives height
    // 7.5 and spacing 30.
    check(core::tenon_dimensions_from_base(" 15 "), 15.0, 7.5, 15.0, 30.0, 15.0 / std::sqrt(2.0));
    check(core::tenon_dimensions_from_base(20.0), 20.0, 10.0, 20.0, 40.0, 14.142136);
    check(core::tenon_dimensions_from_base(std::optional<double>(20.0)), 20.0, 10.0, 20.0, 40.0, 14.142136);
}
