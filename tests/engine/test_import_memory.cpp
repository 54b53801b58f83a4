#include "threemf/import_memory.hpp"

#include "core/system_memory.hpp"
#include "io/three_mf.hpp"
#include "threemf/import_3mf.hpp"

#include "address_space_cap.hpp"
#include "fan_out_3mf.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::threemf;

namespace {

io::PackageCensus census_of(const fs::path& package) {
    io::PackageCensus census;
    std::uint64_t triangles = 0;
    EXPECT_TRUE(io::estimate_3mf_dims(package, {}, &triangles, std::nullopt, &census)) << package;
    EXPECT_EQ(census.placed.triangles, triangles);
    return census;
}

std::string refusal_with(const fs::path& package, const ImportOptions& o) {
    try {
        convert_3mf_to_ply_colored(package, package.parent_path() / "out" / "model.ply", o);
    } catch (const io::ThreeMfError& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// The window's scan and the conversion's own reading of a package tell the same counts and so
// the same need: a budget one byte short of it is refused by the conversion, the need itself
// goes through. Painted, the paint strings count, stored and placed.
TEST(ImportMemory, TheScanAndTheConversionTellOneNeed) {
    const fs::path dir = test::scratch_dir("import_memory_one_need");
    for (const bool painted : {false, true}) {
        SCOPED_TRACE(painted ? "painted" : "plain");
        const fs::path package = dir / (painted ? "painted.3mf" : "plain.3mf");
        test::write_fan_out_3mf(package, 51, {10, 10}, painted);
        const io::PackageCensus census = census_of(package);
        EXPECT_EQ(census.stored.meshes, 1u);
        EXPECT_EQ(census.stored.triangles, 200u);
        EXPECT_EQ(census.stored.vertices, 102u);
        EXPECT_EQ(census.placed.meshes, 100u);
        EXPECT_EQ(census.placed.triangles, 20000u);
        // Paint strings "", "4", "8", "800C43", "0C", "3084C43" in turn over 200 triangles.
        const std::uint64_t paint = painted ? 33 * 17 + 1 : 0;
        EXPECT_EQ(census.stored.paint_bytes, paint);
        EXPECT_EQ(census.placed.paint_bytes, 100 * paint);

        const ImportOutput output = painted ? ImportOutput::PaintTable : ImportOutput::Soup;
        const ImportNeed need = import_need(census, output, true);
        EXPECT_GT(need.opening, need.conversion);
        ImportOptions o;
        if (painted) o.paint_table_dir = dir / "out";
        o.opened_after = true;
        o.memory_budget_bytes = need.peak() - 1;
        const std::string why = refusal_with(package, o);
        EXPECT_NE(why.find("places 20000 triangles in 100 meshes"), std::string::npos) << why;
        EXPECT_NE(why.find("to import and open"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(dir / "out" / "model.ply"));
        o.memory_budget_bytes = need.peak();
        EXPECT_EQ(refusal_with(package, o), "");
        EXPECT_TRUE(fs::exists(dir / "out" / "model.ply"));
        fs::remove_all(dir / "out");

        // Converted alone (no opening after), the conversion's own need is what counts.
        const ImportNeed alone = import_need(census, output, false);
        EXPECT_EQ(alone.opening, 0u);
        EXPECT_EQ(alone.conversion, need.conversion);
        o.opened_after = false;
        o.memory_budget_bytes = alone.peak();
        EXPECT_EQ(refusal_with(package, o), "");
        o.memory_budget_bytes = alone.peak() - 1;
        EXPECT_NE(refusal_with(package, o).find("to import;"), std::string::npos);
        fs::remove_all(dir / "out");
    }
}

// What the need is made of: more placed triangles need more, the opening counts only when the
// body is opened and then its paint too, and counts too large to add up stay at the largest
// value, which every budget refuses.
TEST(ImportMemory, NeedGrowsWithWhatIsPlacedAndOpened) {
    io::PackageCensus small;
    small.stored = {200, 102, 0, 1, 1, std::nullopt};
    small.placed = {20000, 10200, 0, 100, 111, std::nullopt};
    io::PackageCensus larger = small;
    larger.placed.triangles *= 10;
    larger.placed.meshes *= 10;
    EXPECT_LT(import_need(small, ImportOutput::Soup, true).peak(), import_need(larger, ImportOutput::Soup, true).peak());
    EXPECT_LT(import_need(small, ImportOutput::Soup, false).conversion,
              import_need(larger, ImportOutput::Soup, false).conversion);

    io::PackageCensus painted = small;
    painted.stored.paint_bytes = 1000;
    painted.placed.paint_bytes = 100000;
    EXPECT_EQ(import_need(painted, ImportOutput::PaintTable, true).opening,
              import_need(small, ImportOutput::PaintTable, true).opening + 100000 * OPEN_BYTES_PER_PAINT_BYTE);
    EXPECT_EQ(import_need(painted, ImportOutput::Soup, false).opening, 0u);

    io::PackageCensus huge = small;
    huge.placed.triangles = std::numeric_limits<std::uint64_t>::max();
    const ImportNeed most = import_need(huge, ImportOutput::Soup, true);
    EXPECT_EQ(most.peak(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(check_import_memory("huge.3mf", huge, most, std::numeric_limits<std::uint64_t>::max() - 1),
                 io::ThreeMfError);
    EXPECT_NO_THROW(check_import_memory("small.3mf", small, import_need(small, ImportOutput::Soup, true),
                                        std::numeric_limits<std::uint64_t>::max()));
}

// One 20,000-triangle mesh placed 50 x 50 times: a package of about 300 KB that places 50
// million triangles. Under an address-space cap of 2 GB over what the test uses, the budget
// is at most that room, and the conversion refuses at once, with its opening after or alone,
// before anything is built.
TEST(ImportMemory, AFanOutOfFiftyMillionTrianglesIsRefusedBeforeAnythingIsBuilt) {
    const fs::path dir = test::scratch_dir("import_memory_fan_out");
    const fs::path package = dir / "fan_out.3mf";
    test::write_fan_out_3mf(package, 5001, {50, 50});
    EXPECT_LT(fs::file_size(package), 512u * 1024);
    const io::PackageCensus census = census_of(package);
    EXPECT_EQ(census.placed.triangles, 50'000'000u);
    EXPECT_EQ(census.placed.meshes, 2500u);
    const ImportNeed need = import_need(census, ImportOutput::Soup, true);
    EXPECT_GT(need.opening, 18'000'000'000u);
    EXPECT_GT(need.conversion, 4'000'000'000u);

    const test::AddressSpaceCap cap(std::uint64_t{2} << 30);
    ASSERT_TRUE(cap.active());
    const auto budget = core::memory_budget_bytes();
    ASSERT_TRUE(budget);
    EXPECT_LE(*budget, (std::uint64_t{2} << 30) + (std::uint64_t{64} << 20));  // what the scan freed since
    for (const bool opened : {true, false}) {
        ImportOptions o;
        o.opened_after = opened;
        const std::string why = refusal_with(package, o);
        EXPECT_NE(why.find("places 50000000 triangles in 2500 meshes"), std::string::npos) << why;
        EXPECT_NE(why.find("GB can be taken now"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(dir / "out" / "model.ply"));
    }
}
