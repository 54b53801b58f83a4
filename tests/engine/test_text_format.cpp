/*
 * Runs tables of values, format specs and patterns through the text formatter and compares the
 * outcome with fixed texts or with the expected exception. One group formats a single value with a
 * spec, the next fills named placeholders in a whole pattern, and each has a companion table of
 * input that must be refused. The last test catches a pattern error through its more general input
 * error type. The tables share no state, so a new behaviour normally needs just one more row.
 */
#include "core/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morcela::core;

namespace {

// One table row. The expected text is null in the table of refusals, where the row passes on the
// exception alone and the field is not read.
struct FormatCase {
    TextValue value;
    const char* spec;
    const char* expected;
};

// Tries the alternatives of the variant in turn and leaves the string for last, quoted so that the
// text "5" and the number 5 look different in a failure. Doubles print with six decimals here, so
// 0.00001234 shows as 0.000012.
std::string describe(const TextValue& value) {
    if (const auto* i = std::get_if<long long>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return std::to_string(*d);
    return "'" + std::get<std::string>(value) + "'";
}

}  // namespace

// Expected texts are those of Python's format(value, spec).
TEST(TextFormat, FormatSpecsMatchPython) {
    const double inf = std::numeric_limits<double>::infinity();
    // Halves that are exact in binary round to the even digit: 2.5 gives 2 and 99.5 gives 100.
    // Zero padding is grouped along with the digits and may overshoot the width: 1234.5 with width
    // 15 becomes 0,000,001,234.50, which is 16 characters, because 15 would start with a comma.
    const FormatCase cases[] = {
        // The forms the interface texts use.
        {1234567LL, ",", "1,234,567"},
        {12.345, ".1f", "12.3"},
        {99.5, ".0f", "100"},
        {2.5, ".0f", "2"},
        {7LL, "03d", "007"},
        {1234LL, "03d", "1234"},
        {171LL, "02X", "AB"},
        {5LL, "02X", "05"},
        {1234567.0, ".3g", "1.23e+06"},
        {0.5, ".3g", "0.5"},
        {100.0, ".3g", "100"},
        {0.0001234, ".3g", "0.000123"},
        {0.00001234, ".3g", "1.23e-05"},
        // No type: Python's str() of the value.
        {42LL, "", "42"},
        {1.0, "", "1.0"},
        {0.1, "", "0.1"},
        {1e16, "", "1e+16"},
        {1e15, "", "1000000000000000.0"},
        {1e-5, "", "1e-05"},
        {123.0, ".3", "1.23e+02"},
        {12.0, ".3", "12.0"},
        {std::string("text"), "", "text"},
        // Alignment, fill, sign, width.
        {7LL, "^+7", "  +7   "},
        {-1234LL, "=+10", "-     1234"},
        {42LL, "*<6", "42****"},
        {42LL, ">6", "    42"},
        {3.14159, "8.2f", "    3.14"},
        {-3.14159, "08.2f", "-0003.14"},
        {2.5, " .1f", " 2.5"},
        {2.5, "+.1e", "+2.5e+00"},
        {12.5, "E", "1.250000E+01"},
        {12.5, "#.0f", "12."},
        // Grouping, with zero padding taking part in it.
        {1234LL, "08,", "0,001,234"},
        {1234.5, "015,.2f", "0,000,001,234.50"},
        {1234567LL, "_", "1_234_567"},
        {255LL, "#_b", "0b1111_1111"},
        {-1234567.891, ",.2f", "-1,234,567.89"},
        // Other integer bases, percentages, characters.
        {255LL, "#x", "0xff"},
        {255LL, "#010x", "0x000000ff"},
        {-255LL, "#X", "-0XFF"},
        {8LL, "o", "10"},
        {0.256, ".1%", "25.6%"},
        {3LL, ".2%", "300.00%"},
        {65LL, "5c", "    A"},
        {std::numeric_limits<long long>::min(), "", "-9223372036854775808"},
        // Strings: width in characters, precision truncates.
        {std::string("abc"), "^7.2", "  ab   "},
        {std::string("ab"), "05", "ab000"},
        {std::string("héllo"), ">7", "  héllo"},
        {std::string("x"), "★^5", "★★x★★"},
        // Not-a-number and infinities.
        {inf, ".1f", "inf"},
        {-inf, "", "-inf"},
        {inf, "F", "INF"},
        {std::nan(""), "+010.2f", "+000000nan"},
    };
    // EXPECT does not stop the loop, so one run reports each failing row, named by its value and
    // spec.
    for (const auto& c : cases)
        EXPECT_EQ(format_value(c.value, c.spec), c.expected) << describe(c.value) << " with '" << c.spec << "'";
}

TEST(TextFormat, RefusesSpecsThatDoNotSuitTheValue) {
    // Besides types that do not fit the value, the rows cover a precision on an integer, two
    // grouping signs at once, text left over after the width, a negative character code, and a
    // width or precision of 99999.
    const FormatCase cases[] = {
        {1.5, "d", nullptr},           {std::string("a"), "d", nullptr}, {std::string("a"), "+", nullptr},
        {std::string("a"), ",", nullptr}, {std::string("a"), "=5", nullptr}, {5LL, ".2d", nullptr},
        {5LL, "s", nullptr},           {255LL, ",x", nullptr},           {5LL, "z", nullptr},
        {5LL, ".", nullptr},           {5LL, ",_", nullptr},             {5LL, "5 d", nullptr},
        {-1LL, "c", nullptr},          {5LL, "99999", nullptr},          {1.0, ".99999f", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_THROW(format_value(c.value, c.spec), TextFormatError) << describe(c.value) << " with '" << c.spec << "'";
}

TEST(TextFormat, FillsNamedPlaceholders) {
    // The argument w exists to be used inside a spec: in {name:>{w}} it is filled in first, giving
    // >6, which puts two spaces before the four letters of vase.
    const TextArgs args{{"faces", 1234567LL}, {"area", 12.345}, {"name", std::string("vase")}, {"w", 6LL}};
    const std::pair<const char*, const char*> cases[] = {
        {"{faces:,} faces", "1,234,567 faces"},
        {"{name}: {area:.1f} mm²", "vase: 12.3 mm²"},
        {"{{literal}} {name}", "{literal} vase"},
        {"{{{name}}}", "{vase}"},
        {"}}{{", "}{"},
        {"{name:>{w}}|", "  vase|"},
        {"{area:{w}.1f}", "  12.3"},
        {"{name!r}", "'vase'"},
        {"{faces!s:>9}", "  1234567"},
        {"no placeholder", "no placeholder"},
        {"{name}{name}", "vasevase"},
    };
    for (auto [pattern, expected] : cases) EXPECT_EQ(format_text(pattern, args), expected) << pattern;
}

TEST(TextFormat, RefusesMalformedPatterns) {
    const TextArgs args{{"count", 4LL}};
    // Nesting stops at one level: a placeholder within a spec is accepted in the test above, but
    // one within that is refused here. A valid start does not rescue a pattern, as the lone brace
    // after {count:d} shows.
    for (const char* pattern : {"{missing}", "{}", "{0}", "{count", "count}", "{count!x}", "{count!}",
                                "{count.real}", "{count[0]}", "{count:{count:{count}}}", "{count:d}{", "{ count}"}) {
        EXPECT_THROW(format_text(pattern, args), TextFormatError) << pattern;
    }
}

TEST(TextFormat, ErrorsAreInputErrors) {
    try {
        format_text("{missing}", {});
        ADD_FAILURE() << "accepted";
    } catch (const morcela::InputError& e) {
        // With no file attached, the full message has to equal the bare reason, with nothing put
        // in front of it.
        EXPECT_EQ(std::string(e.what()), e.reason());
        EXPECT_TRUE(e.file().empty());
    }
}
