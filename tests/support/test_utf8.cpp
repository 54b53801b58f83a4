/*
 * Checks the two ways of treating bytes that are not valid UTF-8, dropping them or replacing them,
 * on the same inputs. Both must leave well-formed text unchanged.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

using namespace morcela::support;

TEST(Utf8, KeepsWellFormedTextAndTreatsBadBytes) {
    struct Case {
        const char* what;
        std::string in;
        std::string dropped;
        std::string replaced;
    };
    // U+FFFD in UTF-8. One is put in for each bad byte, not for each bad sequence, so the three
    // bytes of the surrogate give three.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"ascii", "abc", "abc", "abc"},
        {"two, three and four bytes", "\xC3\xA8\xE2\x80\x93\xF0\x9F\x98\x80", "\xC3\xA8\xE2\x80\x93\xF0\x9F\x98\x80",
         "\xC3\xA8\xE2\x80\x93\xF0\x9F\x98\x80"},
        {"stray continuation byte", "a\x80z", "az", "a" + fffd + "z"},
        {"overlong encoding", "\xC0\xAF", "", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", "", fffd + fffd + fffd},
        {"truncated at the end", "ok\xE2\x80", "ok", "ok" + fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drop_invalid_utf8(c.in), c.dropped) << c.what;
        EXPECT_EQ(replace_invalid_utf8(c.in), c.replaced) << c.what;
    }
    EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80", 0), 4u);
    // Zero means that no complete, valid sequence starts at this position; here two of the four
    // bytes are absent.
    EXPECT_EQ(utf8_sequence_length("\xF0\x9F", 0), 0u);
}
