/*
 * Checks that a text is first looked up in the active catalogue and then has its named
 * placeholders filled. The first test runs without a catalogue and covers what happens when
 * filling fails; the second compiles a small French one with msgfmt. The active catalogue and
 * locale folder are shared state, so the second test puts them back at the end.
 */
#include "support/i18n.hpp"

#include "catalogue_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

using namespace morcela::support;
using morcela::test::LogCapture;

TEST(TranslateText, FillsWithoutCatalogueAndReportsFailures) {
    activate_catalogue(nullptr, "en_US");
    LogCapture log;
    EXPECT_EQ(translate_text("export dialog", "Export ({count})", {{"count", 4LL}}), "Export (4)");
    EXPECT_TRUE(log.captured().empty());

    // A placeholder without a value leaves the whole text unfilled and logs one warning; the
    // caller still gets something to show.
    EXPECT_EQ(translate_text("export dialog", "Export ({count})", {{"index", 4LL}}), "Export ({count})");
    const auto lines = log.captured();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix, so the reason that follows in the message is left
    // open.
    EXPECT_EQ(lines[0].rfind("WARNING:morcela.support.i18n:Failed to format translation for context "
                             "'export dialog' and key 'Export ({count})'",
                             0),
              0u)
        << lines[0];

    // With no values, filling is skipped altogether: the placeholder causes no warning and doubled
    // braces stay doubled. The count of 1 below confirms that nothing more was logged.
    EXPECT_EQ(translate_text("export dialog", "Export {index}"), "Export {index}");
    EXPECT_EQ(translate_text("export dialog", "Export {index}", {}), "Export {index}");
    EXPECT_EQ(translate_text("export dialog", "{{braces}} stay", {}), "{{braces}} stay");
    EXPECT_EQ(log.captured().size(), 1u);
}

TEST(TranslateText, FillsPlaceholdersAfterTranslation) {
    if (!morcela::test::msgfmt_available()) GTEST_SKIP() << "msgfmt is not installed";
    const auto locale = morcela::test::scratch_dir("translate_text_after_translation");
    ASSERT_TRUE(morcela::test::compile_catalogue(
        locale, "fr",
        morcela::test::po_header("nplurals=2; plural=(n > 1);") +
            "msgctxt \"export dialog\"\nmsgid \"Export ({count})\"\nmsgstr \"Exporter ({count})\"\n\n"
            "msgctxt \"stats\"\nmsgid \"{faces:,} faces, {area:.1f} mm²\"\n"
            "msgstr \"{area:.1f} mm², {faces:,} faces\"\n"));
    set_locale_dir(locale);
    load_language("fr");
    EXPECT_EQ(translate_text("export dialog", "Export ({count})", {{"count", 4LL}}), "Exporter (4)");
    // The lookup uses the unfilled text as its key, so filling must come second. The translation
    // swaps the two placeholders, which works because they are matched by name. 3.25 lies exactly
    // between two results and rounds to the even digit, 3.2.
    EXPECT_EQ(translate_text("stats", "{faces:,} faces, {area:.1f} mm²", {{"faces", 1234567LL}, {"area", 3.25}}),
              "3.2 mm², 1,234,567 faces");
    set_locale_dir({});
    activate_catalogue(nullptr, "en_US");
}
