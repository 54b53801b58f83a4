/*
 * Exercises user-defined printers at two levels. The rule tests feed single values and records to
 * the parsing functions, which turn loose or older forms into one canonical entry or refuse them.
 * The fixture tests then load, save and delete entries in one JSON file per material, inside a
 * scratch folder named by MORCELA_USER_CONFIG_DIR. A thread through the file tests is that user
 * data is not lost: unreadable files are set aside, and unreadable entries stay where they are.
 */
#include "planning/custom_printers.hpp"

#include "core/json_io.hpp"

#include "file_text.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace morcela;
using namespace morcela::planning;
using morcela::core::Material;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using test::read_all;
using test::write_all;

// A private configuration folder per test.
class CustomPrinters : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name includes the test name, so tests of this fixture do not see each other's
        // files. The variable has to be set before the first storage call, which SetUp guarantees
        // by running ahead of the test body.
        dir_ = test::scratch_dir(std::string("custom_printers_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        env_.emplace("MORCELA_USER_CONFIG_DIR", dir_.string());
    }
    void TearDown() override { env_.reset(); }

    // Builds the expected path by hand instead of asking the code under test; MaterialPicksTheFile
    // and OlderFileNameIsMigrated check that both agree.
    fs::path file(Material material = Material::Filament) const {
        return dir_ / ("custom_printer_" + std::string(core::material_name(material)) + ".json");
    }
    // Parses the raw file without going through load_custom_printers, so entries that loading
    // skips are visible too. The file has to exist and hold valid JSON, otherwise the parse
    // throws.
    json stored(Material material = Material::Filament) const { return json::parse(read_all(file(material))); }
    static json printer(const std::string& brand, const std::string& model, int x, int y, int z,
                        std::optional<std::string> id = std::nullopt) {
        json p = json::object();
        // The id key is present either way. Without an argument it is null, which makes a save
        // create an identifier.
        p["id"] = id ? json(*id) : json();
        p["name"] = brand;
        p["model"] = model;
        p["x"] = x;
        p["y"] = y;
        p["z"] = z;
        return p;
    }

    fs::path dir_;
    // Optional so that the override can begin in SetUp, once the folder is known, and end in
    // TearDown.
    std::optional<test::ScopedEnv> env_;
};

bool is_uuid4(const std::string& id) {
    // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID. Only lower-case digits pass. The pattern is static so that it
    // is compiled once for all calls.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

}  // namespace

TEST(CustomPrinterRules, DimensionRounding) {
    // Halves round to the even number: 220.5 gives 220 and 221.5 gives 222. The result must then
    // be at least 1, so 0.5 becomes 0 and is refused while 1.5 becomes 2. Text may carry mm in
    // either case, spaces around it and a decimal comma. The booleans count as 1 and 0, and 1e40
    // is refused because it does not fit an int.
    const std::vector<std::pair<json, std::optional<int>>> cases{
        {220.5, 220},
        {221.5, 222},
        {220.4, 220},
        {220.6, 221},
        {0.5, std::nullopt},
        {1.5, 2},
        {300, 300},
        {"300 mm", 300},
        {"300mm", 300},
        {" 300 MM ", 300},
        {"220,5", 220},
        {"221.5", 222},
        {"+12", 12},
        {"1e2", 100},
        {true, 1},
        {false, std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {"-5", std::nullopt},
        {"2x3", std::nullopt},
        {"2×3", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"  mm ", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1e40", std::nullopt},
        {json(), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_dimension(value), expected) << value.dump();
    // The second argument is what comes back in place of a refusal. It covers bad text, null and a
    // negative size alike, and a usable value such as 5 ignores it.
    EXPECT_EQ(parse_dimension("abc", 7), 7);
    EXPECT_EQ(parse_dimension(json(), 7), 7);
    EXPECT_EQ(parse_dimension(-1, 7), 7);
    EXPECT_EQ(parse_dimension(5, 7), 5);
}

TEST(CustomPrinterRules, BuildVolumeText) {
    using Sizes = std::optional<std::vector<int>>;
    // The sizes are split at ×, x or X, and each piece follows the rounding of parse_dimension.
    // Empty pieces are skipped, so "x300x" gives one size and "" gives an empty list, which is not
    // a refusal. One bad piece refuses the whole text. The number of sizes is not checked here:
    // two are returned as they are, and it is sanitize_entry that turns them down.
    const std::vector<std::pair<json, Sizes>> cases{
        {"300×200×100 mm", std::vector<int>{300, 200, 100}},
        {"250 X 210 X 220", std::vector<int>{250, 210, 220}},
        {"220.5 x 221.5 x 1", std::vector<int>{220, 222, 1}},
        {"300 x 200", std::vector<int>{300, 200}},
        {"x300x", std::vector<int>{300}},
        {"", std::vector<int>{}},
        {"300 x abc x 100", std::nullopt},
        {"300 x 0 x 100", std::nullopt},
        {300, std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parse_build_volume(value), expected) << value.dump();
}

// Every accepted form gives the written form; anything short of a brand, a model and three
// sizes is refused.
TEST(CustomPrinterRules, SanitisingReadsOldForms) {
    const json written = json::parse(R"({"id": "a", "name": "Acme", "model": "P1", "x": 100, "y": 200, "z": 300})");
    // An empty id or name falls through to uuid or brand. Sizes inside dimensions win over those
    // beside it, so x is 100 and not 5, but y and z are taken from the top level when dimensions
    // lacks them. A complete build_volume beats a lone x of 1. Unknown keys such as notes are
    // dropped.
    const std::vector<std::pair<std::string, std::optional<json>>> cases{
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": 100, "y": 200, "z": 300})", written},
        {R"({"uuid": "a", "brand": "Acme", "model": " P1 ", "x": "100", "y": 200.4, "z": "300 mm"})", written},
        {R"({"id": "", "uuid": "a", "name": "", "brand": " Acme ", "model": "P1",
             "dimensions": {"x": 100, "y": 200, "z": 300}, "x": 5})",
         written},
        {R"({"id": "a", "name": "Acme", "model": "P1", "dimensions": {"x": 100}, "y": 200, "z": 300})", written},
        {R"({"id": "a", "name": "Acme", "model": "P1", "build_volume": "100 × 200 × 300 mm"})", written},
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": 1, "build_volume": "100 x 200 x 300"})", written},
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": 100, "y": 200, "z": 300, "notes": "kept out"})", written},
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": 100, "y": 200})", std::nullopt},
        {R"({"id": "a", "name": "Acme", "model": "P1", "build_volume": "100 x 200"})", std::nullopt},
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": 0, "y": 200, "z": 300})", std::nullopt},
        {R"({"id": "a", "name": "Acme", "model": "P1", "x": "1x2", "y": 200, "z": 300})", std::nullopt},
        {R"({"id": "a", "name": "  ", "model": "P1", "x": 100, "y": 200, "z": 300})", std::nullopt},
        {R"({"id": "a", "name": "Acme", "model": "", "x": 100, "y": 200, "z": 300})", std::nullopt},
        {R"({"id": "a", "name": "Acme", "x": 100, "y": 200, "z": 300})", std::nullopt},
        {R"(["Acme", "P1", 100, 200, 300])", std::nullopt},
        {R"("Acme P1")", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto entry = sanitize_entry(json::parse(text));
        // An assertion, not an expectation, because the comparison below dereferences expected
        // whenever an entry came back.
        ASSERT_EQ(entry.has_value(), expected.has_value()) << text;
        if (entry) {
            // Comparing the dumped text also pins the key order and the whole-number form; as JSON
            // values, 100 and 100.0 would be equal.
            EXPECT_EQ(entry->dump(), expected->dump()) << text;
        }
    }
    const json no_id = json::parse(R"({"name": "Acme", "model": "P1", "x": 1, "y": 2, "z": 3})");
    // The second argument supplies the identifier for a record that has none. With neither, as in
    // the last check of this test, a new UUID is made.
    EXPECT_EQ((*sanitize_entry(no_id, "given"))["id"], "given");
    // A numeric identifier is turned into text, so later lookups compare strings with strings.
    EXPECT_EQ(
        (*sanitize_entry(json::parse(R"({"id": 7, "name": "Acme", "model": "P1", "x": 1, "y": 2, "z": 3})")))["id"],
        "7");
    EXPECT_TRUE(is_uuid4((*sanitize_entry(no_id))["id"].get<std::string>()));
}

TEST(CustomPrinterRules, NewIdentifiersAreDistinctVersion4Uuids) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_printer_id();
        EXPECT_TRUE(is_uuid4(id)) << id;
        ids.insert(id);
    }
    // The set drops repeats, so a size of 200 means that no two identifiers were the same.
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(CustomPrinters, MaterialPicksTheFile) {
    EXPECT_EQ(get_custom_printer_storage_path(Material::Resin), dir_ / "custom_printer_resin.json");
    EXPECT_EQ(get_custom_printer_storage_path(Material::Filament), dir_ / "custom_printer_filament.json");
}

TEST_F(CustomPrinters, OlderFileNameIsMigrated) {
    write_all(dir_ / "custom-printer-resin.json",
              R"([{"id": "r", "name": "A", "model": "B", "x": 1, "y": 2, "z": 3}])");
    // Asking for the path is what performs the migration: the hyphenated file is renamed as a side
    // effect, before anything is loaded.
    EXPECT_EQ(get_custom_printer_storage_path(Material::Resin), file(Material::Resin));
    EXPECT_FALSE(fs::exists(dir_ / "custom-printer-resin.json"));
    EXPECT_EQ(load_custom_printers(Material::Resin).size(), 1u);

    // Both present: the older one is ignored and left in place.
    write_all(dir_ / "custom-printer-filament.json",
              R"([{"id": "old", "name": "A", "model": "B", "x": 1, "y": 2, "z": 3}])");
    write_all(file(), R"([{"id": "new", "name": "C", "model": "D", "x": 1, "y": 2, "z": 3}])");
    const auto entries = load_custom_printers(Material::Filament);
    // Only the entry of the current file counts; the two lists are not merged.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["id"], "new");
    EXPECT_TRUE(fs::exists(dir_ / "custom-printer-filament.json"));
}

TEST_F(CustomPrinters, LoadingReadsOldFormsAndSkipsWhatCannotBeRead) {
    // The list sits under a "printers" key here instead of being the top-level value, and both
    // shapes load. Of the four items, u3 lacks a model and sizes and 17 is no object, so two
    // remain.
    write_all(file(), R"({"printers": [
        {"uuid": "u1", "brand": "Acme", "model": "P1", "dimensions": {"x": 220.5, "y": "221.5", "z": "300 mm"}},
        {"id": "u2", "name": "Acme", "model": "P2", "build_volume": "100×200×300mm"},
        {"id": "u3", "name": "Acme"},
        17
    ]})");
    const auto entries = load_custom_printers(Material::Filament);
    ASSERT_EQ(entries.size(), 2u);
    // Two forms of rounding in one entry: the number 220.5 goes down to 220 and the text "221.5"
    // up to 222, both to the even neighbour.
    EXPECT_EQ(entries[0].dump(), R"({"id":"u1","name":"Acme","model":"P1","x":220,"y":222,"z":300})");
    EXPECT_EQ(entries[1].dump(), R"({"id":"u2","name":"Acme","model":"P2","x":100,"y":200,"z":300})");
    EXPECT_TRUE(load_custom_printers(Material::Resin).empty()) << "no file";

    // An empty file, broken JSON, a bare number, a "printers" value that is no list, and an object
    // without that key.
    for (const std::string text : {"", "{broken", "42", R"({"printers": 5})", R"({"other": []})"}) {
        write_all(file(), text);
        EXPECT_TRUE(load_custom_printers(Material::Filament).empty()) << text;
        EXPECT_EQ(read_all(file()), text) << "an unreadable file is never rewritten by a load";
        // Loading returns an empty list both for these files and for a missing one. The problem
        // text is what tells a caller that a file is there but could not be read.
        EXPECT_FALSE(custom_printer_file_problem(Material::Filament).empty()) << text;
    }
}

TEST_F(CustomPrinters, SavingAppendsReplacesInPlaceAndWritesTheCanonicalForm) {
    const auto first = upsert_custom_printer(Material::Filament, printer("Acme", "P1", 100, 200, 300));
    // set_aside is filled only when a save had to move an unreadable file away; here there was no
    // file at all.
    EXPECT_FALSE(first.set_aside);
    const std::string id1 = first.entry["id"];
    EXPECT_TRUE(is_uuid4(id1));
    const std::string id2 = upsert_custom_printer(Material::Filament, printer("Créa", " P2 ", 1, 2, 3)).entry["id"];
    // Compares the exact bytes: two-space indent, keys in canonical order, é escaped so the file
    // stays plain ASCII, and no line break at the end. The spaces around " P2 " are gone as well.
    EXPECT_EQ(read_all(file()), "[\n  {\n    \"id\": \"" + id1 +
                                    "\",\n    \"name\": \"Acme\",\n    \"model\": \"P1\",\n    \"x\": 100,\n"
                                    "    \"y\": 200,\n    \"z\": 300\n  },\n  {\n    \"id\": \"" +
                                    id2 +
                                    "\",\n    \"name\": \"Cr\\u00e9a\",\n    \"model\": \"P2\",\n    \"x\": 1,\n"
                                    "    \"y\": 2,\n    \"z\": 3\n  }\n]");

    // The same identifier replaces the entry where it stands.
    const auto edited = upsert_custom_printer(Material::Filament, printer("Acme", "P1 bis", 150, 250, 350, id1));
    EXPECT_EQ(edited.entry["id"], id1);
    const json list = stored();
    ASSERT_EQ(list.size(), 2u);
    // The edited entry keeps index 0, and the second printer has not moved.
    EXPECT_EQ(list[0]["model"], "P1 bis");
    EXPECT_EQ(list[0]["x"], 150);
    EXPECT_EQ(list[1]["id"], id2);

    // An invalid map is refused and leaves the file alone.
    const std::string before = read_all(file());
    // Validation comes before the write, so a missing brand or model or a zero size leaves the
    // file byte for byte as it was.
    EXPECT_THROW(upsert_custom_printer(Material::Filament, printer("", "P3", 1, 2, 3)), InvalidCustomPrinter);
    EXPECT_THROW(upsert_custom_printer(Material::Filament, printer("Acme", "P3", 0, 2, 3)), InvalidCustomPrinter);
    try {
        upsert_custom_printer(Material::Filament, printer("Acme", "", 1, 2, 3));
    } catch (const InvalidCustomPrinter& e) {
        EXPECT_STREQ(e.what(), "Invalid custom printer specification");
    }
    EXPECT_EQ(read_all(file()), before);
    // Each save touches only the file of its own material.
    EXPECT_FALSE(fs::exists(file(Material::Resin)));
}

TEST_F(CustomPrinters, DeletingRemovesTheEntryAndTheEmptyFile) {
    const std::string a = upsert_custom_printer(Material::Resin, printer("A", "1", 1, 2, 3)).entry["id"];
    const std::string b = upsert_custom_printer(Material::Resin, printer("B", "2", 1, 2, 3)).entry["id"];
    const std::string before = read_all(file(Material::Resin));
    // An unknown or empty identifier reports false, and the file content is unchanged afterwards.
    EXPECT_FALSE(delete_custom_printer(Material::Resin, "no-such-id"));
    EXPECT_FALSE(delete_custom_printer(Material::Resin, ""));
    EXPECT_EQ(read_all(file(Material::Resin)), before);
    EXPECT_TRUE(delete_custom_printer(Material::Resin, a));
    ASSERT_EQ(stored(Material::Resin).size(), 1u);
    EXPECT_EQ(stored(Material::Resin)[0]["id"], b);
    EXPECT_TRUE(delete_custom_printer(Material::Resin, b));
    // Removing the last entry removes the file too, instead of leaving an empty list behind. The
    // next delete then finds no file and returns false without an error.
    EXPECT_FALSE(fs::exists(file(Material::Resin)));
    EXPECT_FALSE(delete_custom_printer(Material::Resin, b));
}

// A file that cannot be read is set aside before a save writes a new one; an older copy
// set aside earlier is kept too.
TEST_F(CustomPrinters, UnreadableFileIsKeptAsBak) {
    // JSON that breaks off, valid JSON without a "printers" list, and a bare true: each is treated
    // as unreadable.
    const std::vector<std::string> unreadable{"{\"printers\": [ {\"name\": \"Mine\", ", R"({"other": 1})", "true"};
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        write_all(file(), unreadable[i]);
        const auto saved = upsert_custom_printer(Material::Filament, printer("Acme", "P1", 100, 200, 300));
        // The first copy is named .json.bak and later ones carry a number starting at 2, so i = 1
        // gives .json.2.bak and i = 2 gives .json.3.bak. An existing copy is never overwritten.
        const fs::path expected = i == 0 ? dir_ / "custom_printer_filament.json.bak"
                                         : dir_ / ("custom_printer_filament.json." + std::to_string(i + 1) + ".bak");
        ASSERT_TRUE(saved.set_aside) << i;
        EXPECT_EQ(*saved.set_aside, expected);
        EXPECT_EQ(read_all(expected), unreadable[i]);
        // The new file starts from scratch with the saved printer alone; nothing is salvaged from
        // the unreadable content.
        ASSERT_EQ(stored().size(), 1u);
        EXPECT_EQ(stored()[0]["name"], "Acme");
        EXPECT_TRUE(custom_printer_file_problem(Material::Filament).empty());
    }
    EXPECT_EQ(read_all(dir_ / "custom_printer_filament.json.bak"), unreadable[0]);

    // A delete never touches an unreadable file.
    write_all(file(), "{broken");
    // Unlike a save, a delete has nothing new to write, so the file is neither moved nor replaced.
    EXPECT_FALSE(delete_custom_printer(Material::Filament, "x"));
    EXPECT_EQ(read_all(file()), "{broken");
}

// Entries that cannot be read stay in the file, in their place, through saves and deletes.
TEST_F(CustomPrinters, EntriesThatFailSanitisingAreKeptOnWrite) {
    write_all(file(), R"([
  {"id": "keep", "name": "Acme", "model": "P1", "x": 1, "y": 2, "z": 3},
  {"name": "Half", "model": "Typed", "x": 100, "note": "no y, no z"},
  42,
  {"id": "gone", "name": "Acme", "model": "P2", "x": 1, "y": 2, "z": 3}
])");
    const std::string added = upsert_custom_printer(Material::Filament, printer("New", "N1", 5, 6, 7)).entry["id"];
    json list = stored();
    // Four original items plus the new one, which is appended at index 4; the two unreadable items
    // keep indices 1 and 2.
    ASSERT_EQ(list.size(), 5u);
    // The kept entry is written back untouched, its unknown "note" included, whereas a readable
    // entry would lose such a key.
    EXPECT_EQ(list[1].dump(), R"({"name":"Half","model":"Typed","x":100,"note":"no y, no z"})");
    EXPECT_EQ(list[2], 42);
    EXPECT_EQ(list[4]["id"], added);

    EXPECT_TRUE(delete_custom_printer(Material::Filament, "gone"));
    EXPECT_TRUE(delete_custom_printer(Material::Filament, "keep"));
    EXPECT_TRUE(delete_custom_printer(Material::Filament, added));
    list = stored();
    // Deleting all three readable printers leaves the half-typed entry and the 42. The file is
    // removed only when its list is truly empty, not when loading would return nothing.
    ASSERT_EQ(list.size(), 2u) << "the file stays while it holds something of the user's";
    EXPECT_EQ(list[1], 42);
    EXPECT_TRUE(load_custom_printers(Material::Filament).empty());
}

// An entry without identifier gets one once, written back, so it can be edited and deleted.
TEST_F(CustomPrinters, EntryWithoutIdGetsAStableOne) {
    write_all(file(), R"([
  {"brand": "Acme", "model": "P1", "build_volume": "100 x 200 x 300"},
  {"name": "Broken"}
])");
    // This load writes to the file: a readable entry without an identifier gets one, and the list
    // is saved back. stored() is therefore read after it.
    const auto first = load_custom_printers(Material::Filament);
    ASSERT_EQ(first.size(), 1u);
    const std::string id = first[0]["id"];
    EXPECT_TRUE(is_uuid4(id));
    const json list = stored();
    ASSERT_EQ(list.size(), 2u);
    // The write-back also converts the entry to the canonical form: brand becomes name, and
    // build_volume is split into x, y and z.
    EXPECT_EQ(list[0].dump(), R"({"id":")" + id + R"(","name":"Acme","model":"P1","x":100,"y":200,"z":300})");
    // The unreadable item is passed over and gets no identifier.
    EXPECT_EQ(list[1].dump(), R"({"name":"Broken"})");
    // A second load has to find the stored identifier; a new one each time would make later edits
    // and deletes miss their entry.
    EXPECT_EQ(load_custom_printers(Material::Filament)[0]["id"], id) << "the same at every load";

    upsert_custom_printer(Material::Filament, printer("Acme", "P1 edited", 110, 200, 300, id));
    const auto edited = load_custom_printers(Material::Filament);
    // Still one printer, so the save matched the generated identifier and replaced the entry
    // instead of adding another.
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0]["model"], "P1 edited");
    EXPECT_TRUE(delete_custom_printer(Material::Filament, id));
    EXPECT_TRUE(load_custom_printers(Material::Filament).empty());
}

TEST_F(CustomPrinters, FailedWriteRaisesAndChangesNothing) {
    // A regular file stands where a folder is needed, so no "config" folder can be created below
    // it. This fails whatever rights the user running the tests has.
    const fs::path blocked = dir_ / "not_a_folder";
    write_all(blocked, "a file where the configuration folder should be");
    // Overrides the fixture's folder for this test. As a local variable it is destroyed before
    // TearDown drops the outer override, so the two end in reverse order.
    test::ScopedEnv env("MORCELA_USER_CONFIG_DIR", (blocked / "config").string());
    // The printer itself is valid, so the exception comes from the storage and not from the entry
    // check.
    EXPECT_THROW(upsert_custom_printer(Material::Filament, printer("Acme", "P1", 1, 2, 3)), std::runtime_error);
    // Loading from the same blocked folder does not throw; it reports no printers, as for a
    // missing file.
    EXPECT_TRUE(load_custom_printers(Material::Filament).empty());
}
