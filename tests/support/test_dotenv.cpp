/*
 * Covers the parser on a text and the loader on files in a scratch folder. The loader changes the
 * process environment, so the variables under test are first put in a known state and read back
 * afterwards with getenv.
 */
#include "support/dotenv.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace morcela;

TEST(Dotenv, ParsesNamesValuesAndQuotes) {
    // The comment, the blank line, the line without "=" and the name starting with a digit give no
    // pair. "D=\r\n" gives an empty value, so the carriage return doesn't end up in it.
    const auto pairs = support::parse_dotenv("# comment\n\nexport A=1\nB = \"two words\"\nC='x'\nbad line\n9X=no\nD=\r\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A", "1"}, {"B", "two words"}, {"C", "x"}, {"D", ""}};
    EXPECT_EQ(pairs, expected);
}

TEST(Dotenv, OnlyTheWorkingFolderFileSetsOnlyTheProgramsSettings) {
    const auto dir = test::scratch_dir("dotenv_load");
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / ".env") << "MORCELA_LANG=fr_FR\n";
    // Unset first, so that a null result below shows that nothing was loaded.
    test::ScopedEnv lang("MORCELA_LANG", std::nullopt);
    // A file in a parent folder is not read.
    EXPECT_FALSE(support::load_dotenv(dir / "a" / "b"));
    EXPECT_EQ(std::getenv("MORCELA_LANG"), nullptr);

    // A name starting with MORCELA_ is not enough to be accepted: MORCELA_NO_WATCHDOG is refused
    // along with PATH and LD_PRELOAD.
    std::ofstream(dir / "a" / ".env") << "MORCELA_LANG=fr_FR\nMORCELA_WORKZONE=/kept\nQT_PLUGIN_PATH=/tmp/evil\n"
                                         "PATH=/tmp/evil\nLD_PRELOAD=/tmp/evil.so\nMORCELA_NO_WATCHDOG=1\n"
                                         "MORCELA_TRIANGLE_DIR=/tmp/evil\nMORCELA_TRIMESH_REPAIR=1\n"
                                         "MORCELA_TRIMESH_INPUT=/tmp/evil.stl\nWINREPAIR_NATIVE_PATH=/tmp/evil.exe\n"
                                         "MORCELA_WINREPAIR_EXE=/tmp/evil.exe\n";
    test::ScopedEnv workzone("MORCELA_WORKZONE", "/already/set");
    test::ScopedEnv plugins("QT_PLUGIN_PATH", std::nullopt);
    test::ScopedEnv preload("LD_PRELOAD", std::nullopt);
    test::ScopedEnv no_watchdog("MORCELA_NO_WATCHDOG", std::nullopt);
    test::ScopedEnv triangle("MORCELA_TRIANGLE_DIR", std::nullopt);
    test::ScopedEnv repair("MORCELA_TRIMESH_REPAIR", std::nullopt);
    test::ScopedEnv repair_input("MORCELA_TRIMESH_INPUT", std::nullopt);
    test::ScopedEnv native("WINREPAIR_NATIVE_PATH", std::nullopt);
    test::ScopedEnv native_exe("MORCELA_WINREPAIR_EXE", std::nullopt);
    // PATH keeps its real value during the test, so it is copied here and compared at the end.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    EXPECT_EQ(support::load_dotenv(dir / "a"), dir / "a" / ".env");
    EXPECT_STREQ(std::getenv("MORCELA_LANG"), "fr_FR");
    EXPECT_STREQ(std::getenv("MORCELA_WORKZONE"), "/already/set");  // set before: kept
    for (const char* name : {"QT_PLUGIN_PATH", "LD_PRELOAD", "MORCELA_NO_WATCHDOG", "MORCELA_TRIANGLE_DIR",
                             "MORCELA_TRIMESH_REPAIR", "MORCELA_TRIMESH_INPUT", "WINREPAIR_NATIVE_PATH",
                             "MORCELA_WINREPAIR_EXE"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", path);
}
