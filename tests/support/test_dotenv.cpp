#include "support/dotenv.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace morcela;

TEST(Dotenv, ParsesNamesValuesAndQuotes) {
    const auto pairs = support::parse_dotenv("# comment\n\nexport A=1\nB = \"two words\"\nC='x'\nbad line\n9X=no\nD=\r\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A", "1"}, {"B", "two words"}, {"C", "x"}, {"D", ""}};
    EXPECT_EQ(pairs, expected);
}

TEST(Dotenv, NearestFileLoadsWithoutOverriding) {
    const auto dir = test::scratch_dir("dotenv_load");
    std::filesystem::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / ".env") << "MORCELA_TEST_DOTENV_NEW=from_file\nMORCELA_TEST_DOTENV_SET=from_file\n";
    test::ScopedEnv unset("MORCELA_TEST_DOTENV_NEW", std::nullopt);
    test::ScopedEnv set("MORCELA_TEST_DOTENV_SET", "kept");
    EXPECT_EQ(support::load_dotenv(dir / "a" / "b"), dir / "a" / ".env");
    EXPECT_STREQ(std::getenv("MORCELA_TEST_DOTENV_NEW"), "from_file");
    EXPECT_STREQ(std::getenv("MORCELA_TEST_DOTENV_SET"), "kept");
}
