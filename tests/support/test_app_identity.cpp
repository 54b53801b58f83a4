/*
 * Checks the version text of the platform being built, the package version cut out of such a text,
 * and the workzone name taken from a stem.
 */
#include "support/app_identity.hpp"

#include <gtest/gtest.h>

#include <string_view>

using namespace morcela;

TEST(AppIdentity, VersionOfThisSystem) {
#if defined(_WIN32)
    EXPECT_EQ(support::VERSION, "1.5.0");
#elif defined(__APPLE__)
    EXPECT_EQ(support::VERSION, "1.5.0 macOS");
#else
    EXPECT_EQ(support::VERSION, "1.5.0 Linux");
#endif
    EXPECT_EQ(support::PACKAGE_VERSION, "1.5.0");
    const std::string_view view = support::VERSION;
    EXPECT_TRUE(view.starts_with("1.5.0"));
}

TEST(AppIdentity, PackageVersionRule) {
    // Leading blanks are skipped, the first word is kept, and "-", "_" and "+" drop out of it: "
    // 2.0-beta_3 macOS" gives "2.0beta3".
    const std::pair<const char*, const char*> cases[] = {
        {"1.5.0 Linux", "1.5.0"},
        {"1.5.0", "1.5.0"},
        {"  2.0-beta_3 macOS", "2.0beta3"},
        {"v1.6.0rc1+local build", "v1.6.0rc1local"},
    };
    for (const auto& [version, package] : cases) EXPECT_EQ(support::package_version_from(version), package) << version;
    // "-_+ Linux" has a first word, but nothing is left once its signs are dropped.
    for (const char* bad : {"", "   ", "-_+ Linux"}) EXPECT_THROW(support::package_version_from(bad), std::invalid_argument) << bad;
}

TEST(AppIdentity, WorkzoneNameIsTheStem) {
    EXPECT_EQ(support::workzone_name("vase-SIM"), "vase-SIM");
    EXPECT_EQ(support::workzone_name("a b.c"), "a b.c");
}
