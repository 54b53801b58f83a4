/*
 * Follows a requested language code to the translated text: the code becomes a list of candidates,
 * each is looked up as a compiled catalogue in the locale folder, and the result becomes the
 * active language that the gettext-style functions and translate_text answer from. The locale
 * folder and the active language are shared by the whole process, so the fixture sets the folder
 * before a test and resets both after it. Tests that need a catalogue write it first and load the
 * language afterwards. Results are checked through the returned LanguageLoad, the lookup functions
 * and the log.
 */
#include "support/i18n.hpp"

#include "catalogue_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace morcela::support;
using morcela::test::compile_catalogue;
using morcela::test::LogCapture;
using morcela::test::po_header;

namespace {

// The rule (n > 1) puts 0 with the singular, where English uses the plural, so a lookup with 0
// shows which rule was applied.
const std::string FRENCH_PO = po_header("nplurals=2; plural=(n > 1);") +
                              "msgid \"Open\"\nmsgstr \"Ouvrir\"\n\n"
                              "msgctxt \"export dialog\"\nmsgid \"Export ({count})\"\nmsgstr \"Exporter ({count})\"\n\n"
                              "msgctxt \"split\"\nmsgid \"{n} piece\"\nmsgid_plural \"{n} pieces\"\n"
                              "msgstr[0] \"{n} pièce\"\nmsgstr[1] \"{n} pièces\"\n\n"
                              "msgctxt \"smooth border\"\nmsgid \"endless pivot\"\nmsgstr \"pivot sans fin\"\n\n"
                              "msgctxt \"smooth border\"\nmsgid \"{reason} (despite {count} rescue candidate(s))\"\n"
                              "msgstr \"{reason} (malgre {count} candidat(s) de secours)\"\n";

// Gives each test a scratch folder named after it, so that catalogues written by one test are not
// picked up by another.
class I18n : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body does not run, but TearDown still
        // does; it therefore uses nothing that is set up below.
        if (!morcela::test::msgfmt_available()) GTEST_SKIP() << "msgfmt is not installed";
        root_ = morcela::test::scratch_dir(std::string("i18n_") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The locale folder lies one level below root_, which leaves room for a catalogue outside
        // it but still inside the scratch folder.
        locale_ = root_ / "locale";
        set_locale_dir(locale_);
    }
    void TearDown() override {
        set_locale_dir({});
        // A null catalogue stands for the untranslated state, in which lookups return the English
        // source text.
        activate_catalogue(nullptr, "en_US");
    }
    void add_french() { ASSERT_TRUE(compile_catalogue(locale_, "fr", FRENCH_PO)); }
    // Leaves a file that exists at the expected place but cannot be parsed, which is a different
    // case from a missing file: it is logged as a warning, not at debug level.
    void write_garbage(const std::string& lang) {
        std::filesystem::create_directories(locale_ / lang / "LC_MESSAGES");
        std::ofstream(locale_ / lang / "LC_MESSAGES" / "morcela.mo") << "not a catalogue";
    }

    std::filesystem::path root_, locale_;
};

}  // namespace

TEST(LanguageCandidates, FollowTheRequestedCode) {
    // "-" becomes "_", then the part from "_" on is dropped, and en_US closes the list unless it
    // is already there. "_x" has nothing before its "_", so no shorter code follows it.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"fr-FR", {"fr_FR", "fr", "en_US"}},
        {"de", {"de", "en_US"}},
        {"en_US", {"en_US", "en"}},
        {"en-US", {"en_US", "en"}},
        {"pt_BR", {"pt_BR", "pt", "en_US"}},
        {"_x", {"_x", "en_US"}},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(language_candidates(code), expected) << code;
}

TEST(LanguageCandidates, ExpandLikeGettext) {
    // The codeset is dropped first, then the territory, and the modifier last, so "de@euro" comes
    // before "de_DE". A codeset is tried as written and then normalised, "UTF-8" as "utf8" and
    // "8859-5" as "iso88595"; one that is already normal is listed once.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"fr", {"fr"}},
        {"fr_FR", {"fr_FR", "fr"}},
        {"fr_FR.UTF-8", {"fr_FR.UTF-8", "fr_FR.utf8", "fr_FR", "fr.UTF-8", "fr.utf8", "fr"}},
        {"de_DE@euro", {"de_DE@euro", "de@euro", "de_DE", "de"}},
        {"sr_RS.utf8@latin", {"sr_RS.utf8@latin", "sr_RS@latin", "sr.utf8@latin", "sr@latin", "sr_RS.utf8",
                              "sr_RS", "sr.utf8", "sr"}},
        {"ru.8859-5", {"ru.8859-5", "ru.iso88595", "ru"}},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(expand_locale(code), expected) << code;
}

TEST_F(I18n, StartsInEnglish) {
    EXPECT_EQ(current_language(), "en_US");
    EXPECT_EQ(_("Open"), "Open");
    EXPECT_EQ(morcela::support::ngettext("{n} piece", "{n} pieces", 1), "{n} piece");
    // Without a catalogue the English rule holds: only 1 takes the singular, so 0 takes the
    // plural.
    EXPECT_EQ(morcela::support::ngettext("{n} piece", "{n} pieces", 0), "{n} pieces");
    EXPECT_EQ(npgettext("split", "{n} piece", "{n} pieces", 2), "{n} pieces");
}

TEST_F(I18n, FallbackChainResolvesCodes) {
    add_french();
    struct Case {
        std::string requested, resolved, open;
        bool warns;
    };
    // The warning depends on whether the resolved code differs from the requested text, not on
    // whether a translation was found: "fr-FR" loads French but warns because it resolves to
    // "fr_FR". The empty request is the exception, going to en_US silently.
    const Case cases[] = {
        {"fr-FR", "fr_FR", "Ouvrir", true},   // only fr present: matched by the expansion of fr_FR
        {"fr", "fr", "Ouvrir", false},
        {"fr_FR.utf8@euro", "fr_FR.utf8@euro", "Ouvrir", false},
        {"fr-CA.UTF-8", "fr_CA.UTF_8", "Ouvrir", true},  // every "-" becomes "_"
        {"xx", "en_US", "Open", true},
        {"de-AT", "en_US", "Open", true},
        {"en_US", "en_US", "Open", false},
        {"", "en_US", "Open", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // A new capture for each case keeps the log lines of an earlier load from satisfying the
        // checks of this one.
        LogCapture log;
        const LanguageLoad loaded = load_language(c.requested);
        EXPECT_EQ(loaded.code, c.resolved);
        ASSERT_NE(loaded.catalogue, nullptr);
        EXPECT_EQ(current_language(), c.resolved);
        EXPECT_EQ(_("Open"), c.open);
        EXPECT_EQ(loaded.catalogue->gettext("Open"), c.open);
        EXPECT_TRUE(log.has("INFO:morcela.support.i18n:Language active: " + c.resolved));
        const std::string warning = "WARNING:morcela.support.i18n:Requested language '" + c.requested +
                                    "' not found. Falling back to '" + c.resolved + "'.";
        EXPECT_EQ(log.has(warning), c.warns);
        // When no fallback warning is expected, this also rules out any other warning.
        EXPECT_EQ(log.any_containing("WARNING:"), c.warns);
    }
}

TEST_F(I18n, UnknownCodeLogsEachStep) {
    add_french();
    LogCapture log;
    // The candidates are xx and en_US and neither has a file, so both are logged before the
    // fallback. The French catalogue is present but not a candidate, so it is not used.
    load_language("xx");
    EXPECT_TRUE(log.has("DEBUG:morcela.support.i18n:No translation file for xx"));
    EXPECT_TRUE(log.has("DEBUG:morcela.support.i18n:No translation file for en_US"));
    EXPECT_TRUE(log.has("DEBUG:morcela.support.i18n:Falling back to NullTranslations for xx"));
}

TEST_F(I18n, FrenchTextsContextsAndPlurals) {
    add_french();
    load_language("fr_FR");
    EXPECT_EQ(pgettext("export dialog", "Export ({count})"), "Exporter ({count})");
    // The context is part of the key, so the same text under another context is not found and
    // comes back in English.
    EXPECT_EQ(pgettext("other dialog", "Export ({count})"), "Export ({count})");
    EXPECT_EQ(npgettext("split", "{n} piece", "{n} pieces", 0), "{n} pièce");
    EXPECT_EQ(npgettext("split", "{n} piece", "{n} pieces", 5), "{n} pièces");
    // For a message missing from the catalogue the English rule chooses between the two source
    // forms.
    EXPECT_EQ(morcela::support::ngettext("{n} box", "{n} boxes", 5), "{n} boxes");
}

TEST_F(I18n, EngineMessagesTranslateTheirInnerMessagesToo) {
    add_french();
    load_language("fr_FR");
    const morcela::core::LocalText inner{"smooth border", "endless pivot", {}, {}};
    // The inner message is an argument of the outer one. It has to be translated by itself before
    // it is put in place of {reason}, otherwise the French sentence would contain "endless pivot".
    const morcela::core::LocalText outer{
        "smooth border", "{reason} (despite {count} rescue candidate(s))", {{"count", 2LL}}, {{"reason", inner}}};
    EXPECT_EQ(translate_text(outer), "pivot sans fin (malgre 2 candidat(s) de secours)");
    EXPECT_EQ(outer.english(), "endless pivot (despite 2 rescue candidate(s))");
    // A message outside the catalogue stays English, filled.
    EXPECT_EQ(translate_text(morcela::core::LocalText{"smooth border", "loop {n}", {{"n", 3LL}}, {}}), "loop 3");
}

TEST_F(I18n, ThreeFormPluralRule) {
    ASSERT_TRUE(compile_catalogue(
        locale_, "pl",
        po_header("nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);") +
            "msgid \"{n} file\"\nmsgid_plural \"{n} files\"\n"
            "msgstr[0] \"{n} plik\"\nmsgstr[1] \"{n} pliki\"\nmsgstr[2] \"{n} plików\"\n"));
    // Only "pl" is on disk. The lookup reaches it by expanding pl_PL, and the loaded code stays
    // the candidate that matched.
    ASSERT_EQ(load_language("pl_PL").code, "pl_PL");
    // 12 ends in 2, but 12 % 100 lies between 10 and 19, so it takes the last form, as does 112.
    // 22 % 100 is at least 20, so 22 takes the middle form.
    const std::pair<long, const char*> cases[] = {{1, "{n} plik"},   {2, "{n} pliki"},  {4, "{n} pliki"},
                                                  {5, "{n} plików"}, {12, "{n} plików"}, {22, "{n} pliki"},
                                                  {0, "{n} plików"}, {112, "{n} plików"}};
    for (auto [n, expected] : cases) EXPECT_EQ(morcela::support::ngettext("{n} file", "{n} files", n), expected) << n;
}

TEST_F(I18n, ChainsTheMatchingCataloguesMostSpecificFirst) {
    add_french();
    // This catalogue holds only "Open", so the export text below can only come from "fr", the
    // second in the chain.
    ASSERT_TRUE(compile_catalogue(locale_, "fr_CA",
                                  po_header("nplurals=2; plural=(n > 1);") + "msgid \"Open\"\nmsgstr \"Ouvrir (CA)\"\n"));
    const LanguageLoad loaded = load_language("fr_CA");
    EXPECT_EQ(loaded.code, "fr_CA");
    EXPECT_EQ(loaded.catalogue->chain().size(), 2u);
    EXPECT_EQ(_("Open"), "Ouvrir (CA)");
    EXPECT_EQ(pgettext("export dialog", "Export ({count})"), "Exporter ({count})");
}

TEST_F(I18n, UnreadableCatalogueIsSkipped) {
    write_garbage("fr");
    LogCapture log;
    const LanguageLoad loaded = load_language("fr_FR");
    EXPECT_EQ(loaded.code, "en_US");
    EXPECT_TRUE(loaded.catalogue->empty());
    EXPECT_EQ(_("Open"), "Open");
    // The same broken file is reached twice, by expanding fr_FR and then as the candidate fr,
    // hence a warning for each code.
    EXPECT_TRUE(log.any_containing("WARNING:morcela.support.i18n:Unreadable translation catalog for fr_FR: "));
    EXPECT_TRUE(log.any_containing("WARNING:morcela.support.i18n:Unreadable translation catalog for fr: "));
}

TEST_F(I18n, UnreadableDefaultCatalogueGivesEnglish) {
    // Here the broken file belongs to the last candidate, so no other catalogue is left to try and
    // the load has to end with an empty one.
    write_garbage("en_US");
    LogCapture log;
    const LanguageLoad loaded = load_language("xx");
    EXPECT_EQ(loaded.code, "en_US");
    EXPECT_TRUE(loaded.catalogue->empty());
    EXPECT_TRUE(log.any_containing("WARNING:morcela.support.i18n:Unreadable default catalog, using NullTranslations"));
}

TEST_F(I18n, CodesNeverLeaveTheLocaleFolder) {
    // A valid catalogue outside the locale folder, reachable by a relative path.
    ASSERT_TRUE(compile_catalogue(root_, "decoy", po_header() + "msgid \"Open\"\nmsgstr \"Hijacked\"\n"));
    // Also creates the "fr" folder, which the path "fr/../../decoy" has to pass through to reach
    // the decoy.
    add_french();
    // "../decoy_XX" does not exist itself, but dropping "_XX" would lead to the decoy, so
    // shortened codes are covered as well. "/etc" is absolute and would replace the locale folder
    // when joined to it.
    for (const char* code : {"../decoy", "fr/../../decoy", "../decoy_XX", "/etc"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(load_language(code).code, "en_US");
        EXPECT_EQ(_("Open"), "Open");
    }
}

TEST_F(I18n, PreviewLeavesTheActiveLanguageAlone) {
    add_french();
    load_language("en_US");
    const auto preview = preview_translation("fr-FR");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->gettext("Open"), "Ouvrir");
    EXPECT_EQ(current_language(), "en_US");
    EXPECT_EQ(_("Open"), "Open");
    // An unknown code gives an empty catalogue, not a null pointer, so callers can look texts up
    // in it directly.
    EXPECT_TRUE(preview_translation("xx")->empty());
}

TEST_F(I18n, ReadersOnOtherThreadsSeeWholeStates) {
    add_french();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                const std::string text = _("Open");
                // The main thread switches between the two languages, so either text is valid at
                // any moment, but nothing else is.
                if (text != "Open" && text != "Ouvrir") ++bad;
                (void)current_language();
            }
        });
    for (int i = 0; i < 50; ++i) load_language(i % 2 ? "fr" : "en_US");
    stop = true;
    // The readers hold references to stop and bad, so they must have ended before these locals go
    // out of scope.
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ShippedCatalogues, TranslateTheAboutTextsAndKeepPlaceholders) {
    // An empty path undoes any folder set earlier, so the lookup goes to the default one.
    set_locale_dir({});
    for (const char* lang : {"fr", "de", "es"}) {
        SCOPED_TRACE(lang);
        const auto catalogue = preview_translation(lang);
        ASSERT_FALSE(catalogue->empty()) << "no compiled catalogue under " << locale_dir();
        const std::string title = catalogue->pgettext("about dialog", "Morcela \u2013 {version}");
        // A translation that lost the placeholder would leave no place to fill in the version.
        EXPECT_NE(title.find("{version}"), std::string::npos);
        const std::string thanks = catalogue->pgettext("about dialog", "Thank you for using Morcela.");
        EXPECT_NE(thanks, "Thank you for using Morcela.");
        EXPECT_NE(thanks.find("Morcela"), std::string::npos);
    }
}
