#include "core/text_format.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

using namespace morcela;

namespace {

// The application runs in the user's locale (Qt applies it at start): so do these tests, which
// CI runs once under a comma-decimal locale.
const bool user_locale_applied = [] { return std::setlocale(LC_ALL, "") != nullptr; }();

// Switches the C numeric locale for one test, when the system has it.
class NumericLocale {
public:
    explicit NumericLocale(const char* name) {
        if (const char* now = std::setlocale(LC_NUMERIC, nullptr)) previous_ = now;
        ok_ = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    ~NumericLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_ = "C";
    bool ok_ = false;
};

}  // namespace

TEST(Locale, NumbersAreWrittenWithADotUnderACommaLocale) {
    (void)user_locale_applied;
    NumericLocale comma("de_DE.UTF-8");
    if (!comma.ok()) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_EQ(std::string(probe), "1,5");  // the locale is in force
    EXPECT_EQ(core::format_value(1.5, ".2f"), "1.50");
    EXPECT_EQ(core::format_value(0.000015, "g"), "1.5e-05");
    EXPECT_EQ(core::format_value(2.25, ""), "2.25");
    EXPECT_EQ(core::format_text("{a:.1f} mm", {{"a", 12.34}}), "12.3 mm");
    // The thread's own locale comes back after each number.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_EQ(std::string(probe), "1,5");
}
