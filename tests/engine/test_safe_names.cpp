/*
 * Checks that safe_file_name turns any text into a name that can be used as one entry of a folder.
 * One table of names and expected results serves two tests: the first compares the strings, the
 * second creates a real file under each result and makes sure it lands in the intended folder. The
 * other tests cover the fallback name and the byte limit.
 */
#include "core/safe_names.hpp"
#include "core/utils.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using morcela::core::safe_file_name;
using morcela::core::SAFE_NAME_MAX_BYTES;

namespace {

struct NameCase {
    std::string name;
    std::string expected;
};

// Separators and other forbidden characters each become one underscore, while trailing dots and
// spaces are dropped. Device names are matched without regard to case or extension, so "con.stl"
// gets a prefix, but "COM10" and "CONSOLE" only resemble them and stay. The name with a NUL inside
// is built with its length of 8, as a plain literal would end at the NUL.
const std::vector<NameCase>& name_cases() {
    static const std::vector<NameCase> cases = {
        {"part_from_obj", "part_from_obj"},
        {"vase été.stl", "vase été.stl"},
        {"..", "unnamed"},
        {".", "unnamed"},
        {"", "unnamed"},
        {"   ", "unnamed"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..\\..\\win.ini", ".._.._win.ini"},
        {"/abs", "_abs"},
        {"C:\\temp\\x", "C__temp_x"},
        {"a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
        {"line\nbreak\ttab\x7f", "line_break_tab_"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"name. . .", "name"},
        {"trailing ", "trailing"},
        {"a..b", "a..b"},
        {".hidden", ".hidden"},
        {"CON", "_CON"},
        {"con.stl", "_con.stl"},
        {"Nul .mcl", "_Nul .mcl"},
        {"com1", "_com1"},
        {"LPT9.ply", "_LPT9.ply"},
        {"CONOUT$", "_CONOUT$"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"aux_from_obj", "aux_from_obj"},
    };
    return cases;
}

}  // namespace

TEST(SafeNames, TableOfNames) {
    for (const auto& c : name_cases()) {
        EXPECT_EQ(safe_file_name(c.name), c.expected) << "name: " << c.name;
        EXPECT_TRUE(morcela::core::is_plain_file_name(safe_file_name(c.name))) << "name: " << c.name;
    }
}

TEST(SafeNames, FallbackIsUsedForNothingLeftAndIsItselfCleaned) {
    EXPECT_EQ(safe_file_name("..", "model"), "model");
    EXPECT_EQ(safe_file_name("", "a/b"), "a_b");
    // With neither a name nor a fallback left, the result is still not empty.
    EXPECT_EQ(safe_file_name("", ""), "_");
}

TEST(SafeNames, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
    std::string stem;
    while (stem.size() < 300) stem += "é";  // two bytes each
    const std::string with_ext = safe_file_name(stem + ".mcl");
    EXPECT_LE(with_ext.size(), SAFE_NAME_MAX_BYTES);
    // Finding a whole two-byte character right before the extension shows that the cut was made in
    // the stem and did not split one.
    EXPECT_TRUE(with_ext.ends_with("é.mcl")) << with_ext;

    const std::string odd = safe_file_name("x" + stem);  // the limit falls inside a character
    EXPECT_LE(odd.size(), SAFE_NAME_MAX_BYTES);
    EXPECT_TRUE(odd.ends_with("é")) << odd;

    // The limit counts the extension: 40 bytes less the 4 of ".stl" leave 36 for the stem.
    EXPECT_EQ(safe_file_name(std::string(100, 'v') + ".stl", "", 40), std::string(36, 'v') + ".stl");

    // A cut that ends on a space loses it, as any trailing space.
    const std::string spaced = safe_file_name(std::string(SAFE_NAME_MAX_BYTES - 1, 'a') + " " + std::string(50, 'b'));
    // The space is the last byte within the limit, so it survives the cut itself and must be
    // trimmed afterwards.
    EXPECT_EQ(spaced, std::string(SAFE_NAME_MAX_BYTES - 1, 'a'));
}

TEST(SafeNames, EveryResultIsOneEntryInsideItsFolder) {
    const fs::path dir = morcela::test::scratch_dir("safe_names_inside");
    for (const auto& c : name_cases()) {
        const fs::path target = dir / safe_file_name(c.name);
        ASSERT_EQ(target.parent_path(), dir) << "name: " << c.name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is checked.
        std::ofstream(target) << "x";
        EXPECT_TRUE(fs::is_regular_file(target)) << "name: " << c.name;
        // Several names give "unnamed"; removing the file each time makes every case create its
        // own.
        fs::remove(target);
    }
    EXPECT_TRUE(fs::is_empty(dir));
}
