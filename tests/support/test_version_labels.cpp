/*
 * Checks how version labels are read and ordered. Parsing turns a label into its numbers, a rank
 * and a pre-release value, and comparison puts two labels in order by -1, 0 or 1.
 */
#include "support/version_labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using morcela::support::compare_version_labels;
using morcela::support::parse_version_label;

TEST(VersionLabels, ParsesTheAcceptedForms) {
    struct Case {
        const char* label;
        std::vector<long long> numbers;
        int rank;
        long long pre;
    };
    // Rank is 0 for beta, 1 for candidate and 2 for release. The pre value is the pre-release
    // number times 100 plus the place of its letter: b7d gives 700 + 4 = 704. A missing number
    // counts as 1, so a bare "beta" gives 100. Platform words change nothing.
    const std::vector<Case> cases = {
        {"1.3.0-beta", {1, 3, 0}, 0, 100},       {"1.3.0 Beta 2", {1, 3, 0}, 0, 200},
        {"1.3.0beta3", {1, 3, 0}, 0, 300},       {"1.3.0-RC", {1, 3, 0}, 1, 100},
        {"1.3.0RC2", {1, 3, 0}, 1, 200},         {"1.3.0", {1, 3, 0}, 2, 0},
        {"1.5.0 b8", {1, 5, 0}, 0, 800},         {"1.5.0 Linux - b8", {1, 5, 0}, 0, 800},
        {"1.5.0 macOS - b8", {1, 5, 0}, 0, 800}, {"1.5.0b7d", {1, 5, 0}, 0, 704},
        {"1.5.0 Linux", {1, 5, 0}, 2, 0},        {"  v2.10 ", {2, 10}, 2, 0},
        {"beta", {}, 0, 100},                    {"", {}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto v = parse_version_label(c.label);
        EXPECT_EQ(v.numbers, c.numbers);
        EXPECT_EQ(v.rank, c.rank);
        EXPECT_EQ(v.pre, c.pre);
    }
}

TEST(VersionLabels, OrdersBetaCandidateRelease) {
    const std::vector<std::string> ascending = {"1.5.0 b7", "1.5.0 b7a", "1.5.0b7d", "1.5.0 b8", "1.5.0 RC1", "1.5.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
            // Every pair is compared in both directions and each label with itself, so a
            // comparison that is right only one way round fails. The b7 labels give 700, 701 and
            // 704, all below the 800 of b8.
            EXPECT_EQ(compare_version_labels(ascending[i], ascending[j]), i < j ? -1 : i > j ? 1 : 0);
        }
    struct Case {
        const char* candidate;
        const char* current;
        int expected;
    };
    for (const Case& c : {Case{"1.5.0", "1.5.0 Linux", 0}, Case{"1.3.0-beta", "1.3.0 beta 1", 0},
                          Case{"1.5", "1.5.0.0", 0}, Case{"1.10.0", "1.9.9", 1}, Case{"1.5.0.0", "1.5.0 Linux", 0},
                          Case{"beta", "1.5.0 Linux", 0}, Case{"1.5.1 beta", "1.5.0 Linux", 1},
                          Case{"1.5.0 b8", "1.5.0 Linux", -1}, Case{"1.6.0", "1.5.0 Linux", 1}}) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(compare_version_labels(c.candidate, c.current), c.expected);
    }
}
