/*
 * Follows printer records from JSON catalogues to the size fields. Records are grouped by brand,
 * merged with custom printers and sorted, and the volume read from a record then limits what the
 * size fields may hold. The remaining tests cover joint measures and text helpers. Inputs are
 * built inside the tests, save for one test that loads the shipped catalogues and so fails on a
 * data change as well as on a code change.
 */
#include "planning/printers.hpp"

#include "core/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace morcela;
using namespace morcela::planning;
using json = nlohmann::ordered_json;

namespace {

// Name and model are fixed so that a result depends on the volume alone. The parameter is json,
// not a string, so that arrays and null can take the volume's place.
json record(const json& build_volume) { return json{{"name", "B"}, {"model", "M"}, {"build_volume", build_volume}}; }

std::vector<std::string> models_of(const std::vector<json>& printers) {
    std::vector<std::string> out;
    for (const json& p : printers) out.push_back(p["model"].get<std::string>());
    return out;
}

}  // namespace

TEST(PrinterCatalogue, GroupsByBrandInOrderOfFirstAppearance) {
    const json list = json::parse(R"([
        {"name": "Zeta", "model": "Z1", "build_volume": "100 x 100 x 100"},
        {"model": "Orphan", "build_volume": "50 x 50 x 50"},
        {"name": "Alpha", "model": "A1", "build_volume": "200 x 200 x 200", "extra": [1, 2]},
        "not a printer",
        {"name": "Zeta", "model": "Z2", "build_volume": "300 x 300 x 300"}
    ])");
    // Five entries make three groups: the second Zeta joins group 0 instead of opening a fourth,
    // the record without a name goes under UNKNOWN_BRAND at the place where it occurs, and the
    // bare string is dropped.
    const PrinterCatalogue groups = group_printers(list);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].brand, "Zeta");
    EXPECT_EQ(models_of(groups[0].printers), (std::vector<std::string>{"Z1", "Z2"}));
    EXPECT_EQ(groups[1].brand, UNKNOWN_BRAND);
    EXPECT_EQ(models_of(groups[1].printers), (std::vector<std::string>{"Orphan"}));
    EXPECT_EQ(groups[2].brand, "Alpha");
    EXPECT_EQ(groups[2].printers[0]["extra"], json::array({1, 2})) << "other keys pass along untouched";

    EXPECT_TRUE(group_printers(json::object({{"name", "X"}})).empty());
    EXPECT_TRUE(group_printers(json()).empty());
}

TEST(PrinterCatalogue, MaterialPicksTheFile) {
    EXPECT_EQ(catalogue_path(core::Material::Filament).filename(), "Filament_3DPrinters.json");
    EXPECT_EQ(catalogue_path(core::Material::Resin).filename(), "Resin_3DPrinters.json");
}

// The shipped catalogues: enough current printers per material, each with a volume the
// selection can apply, no brand and model twice.
TEST(PrinterCatalogue, ShippedCataloguesAreComplete) {
    const std::vector<std::pair<core::Material, std::size_t>> materials{{core::Material::Filament, 40},
                                                                        {core::Material::Resin, 20}};
    for (const auto& [material, least] : materials) {
        const PrinterCatalogue groups = load_printers(material);
        std::size_t count = 0;
        // Declared inside the loop, so a brand and model may occur in both materials; only a
        // repeat within one material makes insert report false.
        std::set<std::pair<std::string, std::string>> seen;
        for (const PrinterGroup& group : groups) {
            EXPECT_NE(group.brand, UNKNOWN_BRAND);
            for (const json& printer : group.printers) {
                ++count;
                const std::string model = printer.value("model", "");
                EXPECT_FALSE(model.empty()) << group.brand;
                EXPECT_TRUE(seen.insert({group.brand, model}).second) << group.brand << " " << model;
                const auto dims = parse_dims(printer);
                // Has to end the test on failure, since the loop below dereferences dims.
                ASSERT_TRUE(dims) << group.brand << " " << model;
                for (int size : *dims) {
                    EXPECT_GE(size, 50) << group.brand << " " << model;
                    EXPECT_LE(size, 1000) << group.brand << " " << model;
                }
            }
        }
        EXPECT_GE(count, least) << material;
        EXPECT_GE(groups.size(), 5u) << material;
    }
}

TEST(PrinterCatalogue, BuildVolumeTextReadsThreeTruncatedSizes) {
    // The text splits at a lower-case x into exactly three numbers, with spaces around them
    // allowed. Fractions are cut, not rounded: 218.88 gives 218 and 5.9 gives 5. A negative size
    // is still a reading, so -5 comes back as it is, and raising it to a usable size is left to
    // limit_size_fields. 1e40 fits no int, and one bad part refuses the whole volume.
    const std::vector<std::pair<json, std::optional<BuildVolume>>> cases{
        {"256 x 256 x 256", BuildVolume{256, 256, 256}},
        {"218.88 x 122.88 x 220", BuildVolume{218, 122, 220}},
        {" 220x220 x250 ", BuildVolume{220, 220, 250}},
        {"1e3 x 5.9 x +7", BuildVolume{1000, 5, 7}},
        {"-5 x 10 x 10", BuildVolume{-5, 10, 10}},
        {"220 x 220", std::nullopt},
        {"220 x 220 x 250 x 1", std::nullopt},
        {"220 X 220 X 250", std::nullopt},
        {"220 x  x 250", std::nullopt},
        {"a x b x c", std::nullopt},
        {"inf x 1 x 1", std::nullopt},
        {"1e40 x 1 x 1", std::nullopt},
        {"", std::nullopt},
        {json::array({220, 220, 250}), std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dims(record(text)), expected) << text.dump();
    EXPECT_EQ(parse_dims(json::array()), std::nullopt);
}

TEST(PrinterSets, MergesCustomPrintersAndSortsCaseInsensitively) {
    // Brands and models start out of order. elegoo before Mine tells the case-insensitive order
    // from a byte order, which would put capital M ahead of small e.
    PrinterCatalogue catalogue{
        {"elegoo",
         {json{{"name", "elegoo"}, {"model", "neptune"}, {"build_volume", "1 x 1 x 1"}},
          json{{"name", "elegoo"}, {"model", "Centauri"}, {"build_volume", "1 x 1 x 1"}}}},
        {"Bambu", {json{{"name", "Bambu"}, {"model", "X1"}, {"build_volume", "256 x 256 x 256"}}}},
    };
    // c1 joins the catalogue's Bambu once its brand is trimmed, and c2 opens a brand of its own.
    // c3 has no brand and c4 has a size of 1.5, which is no integer, so both are left out and two
    // customs remain.
    const std::vector<json> customs{
        json{{"id", "c1"}, {"name", " Bambu "}, {"model", "Big"}, {"x", 400}, {"y", 300}, {"z", 200}},
        json{{"id", "c2"}, {"name", "Mine"}, {"model", "One"}, {"x", 10}, {"y", 20}, {"z", 30}},
        json{{"id", "c3"}, {"name", ""}, {"model", "NoBrand"}, {"x", 1}, {"y", 1}, {"z", 1}},
        json{{"id", "c4"}, {"name", "Half"}, {"model", "Sized"}, {"x", 1.5}, {"y", 1}, {"z", 1}},
    };
    const PrinterSet set = build_printer_set(catalogue, customs);
    EXPECT_EQ(sorted_brands(set.brands), (std::vector<std::string>{"Bambu", "elegoo", "Mine"}));
    EXPECT_EQ(models_of(set.brands.at("elegoo")), (std::vector<std::string>{"Centauri", "neptune"}));
    EXPECT_EQ(models_of(set.brands.at("Bambu")), (std::vector<std::string>{"Big", "X1"}));
    const json& big = set.brands.at("Bambu")[0];
    EXPECT_EQ(big["build_volume"], "400 x 300 x 200");
    EXPECT_EQ(big["custom_id"], "c1");
    EXPECT_EQ(big["_custom_dimensions"], json::array({400, 300, 200}));
    EXPECT_EQ(parse_dims(big), (BuildVolume{400, 300, 200}));
    EXPECT_EQ(set.custom_by_id.size(), 2u);
    EXPECT_TRUE(set.custom_by_name.count({"Bambu", "Big"}));
    EXPECT_TRUE(set.custom_by_name.count({"Mine", "One"}));
}

TEST(PrinterSets, SelectorItemsDropEmptiesAndRepeatsThenEndWithThePlaceholder) {
    const std::string custom = "Custom…";
    // First occurrences keep their order, without sorting. The placeholder is appended only if the
    // items lack it; in the next case it stays in front.
    EXPECT_EQ(selector_items({"B", "", "A", "B"}, custom), (std::vector<std::string>{"B", "A", custom}));
    EXPECT_EQ(selector_items({custom, "A"}, custom), (std::vector<std::string>{custom, "A"}));
    EXPECT_EQ(selector_items({}, custom), (std::vector<std::string>{custom}));
}

TEST(SizeFields, FollowThePrinterVolume) {
    struct Case {
        BuildVolume volume;
        bool reset;
        int step;
        std::array<int, 3> values_before;
        std::array<int, 3> maxima;
        std::array<int, 3> values;
    };
    // With reset a size becomes the largest multiple of step within the maximum, whatever the
    // field held: 256 with step 20 gives 240, 218 with step 10 gives 210. Without reset nothing is
    // rounded: 300 comes down to 256, not 240, and 15 and 1999 stay although neither is a multiple
    // of 20.
    const std::vector<Case> cases{
        // Filament steps of 20, resin steps of 10.
        {{256, 256, 256}, true, 20, {220, 220, 220}, {256, 256, 256}, {240, 240, 240}},
        {{220, 220, 250}, true, 20, {220, 220, 220}, {220, 220, 250}, {220, 220, 240}},
        {{130, 80, 150}, true, 10, {220, 220, 220}, {130, 80, 150}, {130, 80, 150}},
        {{218, 122, 220}, true, 10, {220, 220, 220}, {218, 122, 220}, {210, 120, 220}},
        // Below the minimum of 10: maximum and size 10; a multiple under the minimum gives the maximum.
        {{5, 15, -3}, true, 20, {220, 220, 220}, {10, 15, 10}, {10, 15, 10}},
        // Without reset only values above the new maximum come down.
        {{256, 256, 256}, false, 20, {300, 200, 256}, {256, 256, 256}, {256, 200, 256}},
        {{2000, 2000, 2000}, false, 20, {220, 15, 1999}, {2000, 2000, 2000}, {220, 15, 1999}},
    };
    for (const Case& c : cases) {
        std::array<SizeField, 3> fields{};
        for (std::size_t a = 0; a < 3; ++a) fields[a] = {10, 2000, c.values_before[a]};
        const auto out = limit_size_fields(fields, c.volume, c.reset, c.step);
        for (std::size_t a = 0; a < 3; ++a) {
            // The minimum holds even for a printer smaller than it; the maximum is raised to 10
            // instead, which keeps the range valid.
            EXPECT_EQ(out[a].minimum, 10);
            EXPECT_EQ(out[a].maximum, c.maxima[a]) << c.volume[a];
            EXPECT_EQ(out[a].value, c.values[a]) << c.volume[a];
        }
    }
    EXPECT_EQ(material_size_step(core::Material::Filament), 20);
    EXPECT_EQ(material_size_step(core::Material::Resin), 10);
}

TEST(Joints, ProtrusionPerJointType) {
    struct Case {
        core::JointMode mode;
        double lap_height;
        double base;
        double protrusion;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A lap joint protrudes by its lap height and ignores the base, male/female by half the base,
    // so 12.5 gives 6.25, and the other two modes by nothing. Negative and NaN inputs end at 0.
    const std::vector<Case> cases{
        {core::JointMode::LapJoint, 2.0, 10.0, 2.0},   {core::JointMode::LapJoint, 3.05, 10.0, 3.05},
        {core::JointMode::LapJoint, -1.0, 10.0, 0.0},  {core::JointMode::LapJoint, nan, 10.0, 0.0},
        {core::JointMode::MaleFemale, 2.0, 10.0, 5.0}, {core::JointMode::MaleFemale, 2.0, 12.5, 6.25},
        {core::JointMode::MaleFemale, 2.0, -4.0, 0.0}, {core::JointMode::FemaleFemale, 2.0, 10.0, 0.0},
        {core::JointMode::None, 2.0, 10.0, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(cut_protrusion_mm(c.mode, c.lap_height, c.base), c.protrusion);
}

// The spacing takes the base the Split builds its tenons with: the Workzone's unless zero.
TEST(Joints, TenonBaseIsTheSplitOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The second base counts only when the first is exactly 0. A negative or NaN first base does
    // not fall through to it: -3 with 14 gives 10, the same default as for two zeros.
    const std::vector<std::pair<std::pair<double, double>, double>> cases{
        {{12.0, 10.0}, 12.0}, {{0.0, 14.0}, 14.0}, {{0.0, 0.0}, 10.0},
        {{-3.0, 14.0}, 10.0}, {{nan, 8.0}, 10.0},  {{7.5, 20.0}, 7.5},
    };
    for (const auto& [bases, expected] : cases)
        EXPECT_DOUBLE_EQ(split_tenon_base(bases.first, bases.second), expected) << bases.first << " " << bases.second;
}

TEST(PrinterText, NumbersReadTheSameInAnyLocale) {
    // The whole text has to be one number with a dot. 220,5 is refused rather than read as 220,
    // and padded text has to be trimmed first.
    EXPECT_EQ(read_decimal("220.5"), 220.5);
    EXPECT_EQ(read_decimal("+3"), 3.0);
    EXPECT_EQ(read_decimal("1e2"), 100.0);
    EXPECT_FALSE(read_decimal("220,5"));
    EXPECT_FALSE(read_decimal("++3"));
    EXPECT_FALSE(read_decimal(" 3"));
    EXPECT_FALSE(read_decimal(""));
    EXPECT_EQ(trim_text(" \tab c\r\n"), "ab c");
    // Only ASCII letters change; É is the two bytes C3 89 in UTF-8 and passes through as it is.
    EXPECT_EQ(ascii_lower("RÉSIN"), "r\xC3\x89sin");
}
