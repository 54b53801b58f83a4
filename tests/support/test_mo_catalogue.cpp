/*
 * Tests the reader of binary catalogues, the evaluator of plural expressions and the chain that
 * looks a message up in several catalogues. Images are built in memory by build_mo, and malformed
 * ones are made by overwriting words of a good image; one test reads real msgfmt output instead.
 * MoCatalogue turns the bytes into entries and a PluralRule, and Catalogue asks its readers in
 * order and returns the source text if none has the message. A broken layout throws MoFormatError,
 * while a broken plural header is only logged and replaced by a default rule.
 */
#include "support/mo_catalogue.hpp"

#include "catalogue_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

using namespace morcela::support;
using morcela::test::compile_catalogue;
using morcela::test::LogCapture;
using morcela::test::po_header;

namespace {

// A .mo image built in memory: header, two tables, then the NUL-terminated strings.
std::string build_mo(const std::map<std::string, std::string>& entries, bool big_endian) {
    std::string out;
    // Every number goes through here, the magic included, so the byte order of the magic tells a
    // reader the order of all the others.
    auto put = [&](std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        if (big_endian)
            out.append({char(b[3]), char(b[2]), char(b[1]), char(b[0])});
        else
            out.append({char(b[0]), char(b[1]), char(b[2]), char(b[3])});
    };
    const auto n = static_cast<std::uint32_t>(entries.size());
    // The header is seven words of 4 bytes, 28 in all, and each table takes 8 bytes per entry for
    // a length and an offset. With four entries the tables start at 28 and 60 and the strings at
    // 92.
    const std::uint32_t originals = 28, translations = originals + 8 * n;
    std::uint32_t cursor = translations + 8 * n;
    std::string strings;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ids, strs;
    // The map iterates in sorted order, which the .mo format requires of the original strings. The
    // empty key of the header entry comes first.
    for (const auto& [id, str] : entries) {
        // Offsets count from the start of the file, and the length leaves out the closing NUL.
        ids.emplace_back(static_cast<std::uint32_t>(id.size()), cursor + static_cast<std::uint32_t>(strings.size()));
        strings += id + '\0';
    }
    // Going through the same map again keeps both tables in step: the translation at a given
    // position belongs to the original at that position.
    for (const auto& [id, str] : entries) {
        strs.emplace_back(static_cast<std::uint32_t>(str.size()), cursor + static_cast<std::uint32_t>(strings.size()));
        strings += str + '\0';
    }
    // The two zeros after the magic and before the last offset are the revision and the size of
    // the hash table, which is left empty.
    for (std::uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, cursor}) put(v);
    for (auto [len, off] : ids) put(len), put(off);
    for (auto [len, off] : strs) put(len), put(off);
    return out + strings;
}

// A header with the French plural rule, a plain message, a message in a context and a plural entry.
std::map<std::string, std::string> sample_entries() {
    using namespace std::string_literals;
    // The "s" suffix keeps the NUL between singular and plural; converting a plain literal to
    // std::string would stop at it. The byte 4 separates a context from its message.
    return {
        {"", "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n > 1);\n"},
        {"Open", "Ouvrir"},
        {"menu\x04Save", "Enregistrer"},
        {"{n} piece\0{n} pieces"s, "{n} pièce\0{n} pièces"s},
    };
}

// The malformed cases below compute the place of the translation table from the four entries here,
// so adding one means adjusting them.
const std::map<std::string, std::string> SAMPLE = sample_entries();

// Works on a copy, so the good image can be patched again and again. It writes the low byte first
// and thus suits only images built with big_endian false.
std::string le_word_patch(std::string data, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<char>(value >> (8 * i));
    return data;
}

}  // namespace

TEST(MoCatalogue, ReadsBothByteOrders) {
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        const auto mo = MoCatalogue::from_bytes(build_mo(SAMPLE, big_endian));
        // The image has four entries, but the header entry is not counted as a message.
        EXPECT_EQ(mo.size(), 3u);
        ASSERT_NE(mo.find("Open"), nullptr);
        EXPECT_EQ(mo.find("Open")->front(), "Ouvrir");
        ASSERT_NE(mo.find(context_key("menu", "Save")), nullptr);
        EXPECT_EQ(mo.find("Save"), nullptr);
        // Only the part before the NUL serves as the key; the plural source text is not needed to
        // find the entry.
        const auto* plural = mo.find("{n} piece");
        ASSERT_NE(plural, nullptr);
        EXPECT_EQ(*plural, (std::vector<std::string>{"{n} pièce", "{n} pièces"}));
        EXPECT_EQ(mo.plural_rule().nplurals(), 2);
        EXPECT_EQ(mo.plural_rule().index(1), 0);
        EXPECT_EQ(mo.plural_rule().index(2), 1);
        // The name is written "Plural-Forms" in the data, so header names are matched without
        // regard to case.
        EXPECT_EQ(mo.header("plural-forms"), "nplurals=2; plural=(n > 1);");
    }
}

TEST(MoCatalogue, ReadsMsgfmtOutputWithContextsAndPlurals) {
    if (!morcela::test::msgfmt_available()) GTEST_SKIP() << "msgfmt is not installed";
    const auto dir = morcela::test::scratch_dir("mo_catalogue_msgfmt");
    const auto mo_path = compile_catalogue(dir, "fr", po_header("nplurals=2; plural=(n > 1);") +
                                                          "msgid \"Open\"\nmsgstr \"Ouvrir\"\n\n"
                                                          "msgctxt \"file menu\"\nmsgid \"Close\"\nmsgstr \"Fermer\"\n\n"
                                                          "msgid \"Untranslated\"\nmsgstr \"\"\n\n"
                                                          "msgctxt \"split\"\nmsgid \"{n} piece\"\n"
                                                          "msgid_plural \"{n} pieces\"\n"
                                                          "msgstr[0] \"{n} pièce\"\nmsgstr[1] \"{n} pièces\"\n");
    ASSERT_TRUE(mo_path);
    const Catalogue catalogue({std::make_shared<const MoCatalogue>(MoCatalogue::from_file(*mo_path))});
    EXPECT_EQ(catalogue.gettext("Open"), "Ouvrir");
    EXPECT_EQ(catalogue.pgettext("file menu", "Close"), "Fermer");
    EXPECT_EQ(catalogue.gettext("Close"), "Close");                 // context required
    EXPECT_EQ(catalogue.pgettext("other", "Close"), "Close");
    EXPECT_EQ(catalogue.gettext("Untranslated"), "Untranslated");   // empty msgstr is no translation
    EXPECT_FALSE(catalogue.contains("Untranslated"));
    EXPECT_EQ(catalogue.gettext(""), "");                           // never the header
    EXPECT_EQ(catalogue.npgettext("split", "{n} piece", "{n} pieces", 0), "{n} pièce");  // French: n > 1
    EXPECT_EQ(catalogue.npgettext("split", "{n} piece", "{n} pieces", 1), "{n} pièce");
    EXPECT_EQ(catalogue.npgettext("split", "{n} piece", "{n} pieces", 2), "{n} pièces");
    EXPECT_EQ(catalogue.ngettext("{n} box", "{n} boxes", 1), "{n} box");
    EXPECT_EQ(catalogue.ngettext("{n} box", "{n} boxes", 0), "{n} boxes");
}

TEST(MoCatalogue, EveryTruncationIsRefused) {
    const std::string good = build_mo(SAMPLE, false);
    ASSERT_NO_THROW(MoCatalogue::from_bytes(good));
    // The last byte of the image is the NUL after the last translation. Leaving out just that byte
    // must fail too, so the terminator is checked and not only the length.
    for (std::size_t size = 0; size < good.size(); ++size)
        EXPECT_THROW(MoCatalogue::from_bytes(std::string_view(good).substr(0, size)), MoFormatError) << size;
}

TEST(MoCatalogue, MalformedFilesAreRefusedWithAReason) {
    const std::string good = build_mo(SAMPLE, false);
    struct Case {
        const char* name;
        std::string data;
        const char* reason;
    };
    // Near the top of the 32-bit range, so sums wrap unless done in a wider type: this value plus
    // the 32 bytes of a table would come out as 16.
    const std::uint32_t huge = 0xFFFFFFF0u;
    // The patched words are the magic at 0, the revision at 4, the count at 8 and the table
    // offsets at 12 and 16. The first original has its length at 28 and its offset at 32, and 28 +
    // 8 * 4 + 4 is the offset of the first translation. In the wrapping case 0xFFFFFFFF plus size
    // - 2 would give size - 3 in 32 bits, which seems to lie inside the file.
    const Case cases[] = {
        {"empty", "", "too short"},
        {"bad magic", le_word_patch(good, 0, 0x12345678u), "bad magic"},
        {"text file", std::string("msgid \"a\"\nmsgstr \"b\"\n"), "bad magic"},
        {"revision 2", le_word_patch(good, 4, 2u << 16), "revision"},
        {"count beyond the end", le_word_patch(good, 8, huge), "table beyond"},
        {"message table beyond the end", le_word_patch(good, 12, huge), "table beyond"},
        {"translation table beyond the end", le_word_patch(good, 16, huge), "table beyond"},
        {"string offset beyond the end", le_word_patch(good, 28 + 4, huge), "beyond the end"},
        {"string length beyond the end", le_word_patch(good, 28, huge), "beyond the end"},
        {"offset plus length wraps",
         le_word_patch(le_word_patch(good, 28, 0xFFFFFFFFu), 32, static_cast<std::uint32_t>(good.size() - 2)),
         "beyond the end"},
        {"translation beyond the end", le_word_patch(good, 28 + 8 * 4 + 4, static_cast<std::uint32_t>(good.size())),
         "beyond the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MoCatalogue::from_bytes(c.data, "test.mo");
            ADD_FAILURE() << "accepted";
        } catch (const MoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // The name passed as the second argument has to appear in the message, so that a log
            // shows which file was refused.
            EXPECT_NE(std::string(e.what()).find("test.mo"), std::string::npos) << e.what();
        }
    }
}

TEST(MoCatalogue, MissingFileIsAFormatError) {
    const auto dir = morcela::test::scratch_dir("mo_catalogue_missing");
    EXPECT_THROW(MoCatalogue::from_file(dir / "none.mo"), MoFormatError);
}

TEST(MoCatalogue, FormatErrorIsAnInputErrorWithItsText) {
    const auto missing = morcela::test::scratch_dir("mo_catalogue_input_error") / "none.mo";
    // Catching the base type shows that callers can handle a bad catalogue as an ordinary
    // InputError and still get the path from it.
    try {
        MoCatalogue::from_file(missing);
        ADD_FAILURE() << "accepted";
    } catch (const morcela::InputError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open catalogue " + missing.string());
        EXPECT_EQ(e.file(), missing);
    }
}

TEST(PluralRule, EvaluatesGettextExpressions) {
    const std::string polish = "(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)";
    const std::string arabic =
        "(n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5)";
    struct Case {
        std::string expression;
        int nplurals;
        std::vector<std::pair<long, int>> expected;
    };
    // Each pair is a value of n and the form expected for it. "10 - 4 - 3" gives 3 only when
    // grouped from the left; grouped from the right it would be 9, which is outside the four forms
    // and would become 0. In the Arabic rule 102 % 100 is 2, which misses the range from 3 to 10
    // and the test for 11, so 102 takes form 5.
    const Case cases[] = {
        {"n != 1", 2, {{0, 1}, {1, 0}, {2, 1}, {-1, 1}}},
        {"(n > 1)", 2, {{0, 0}, {1, 0}, {2, 1}}},
        {"0", 1, {{0, 0}, {1, 0}, {1000, 0}}},
        {polish, 3, {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {12, 2}, {13, 2}, {22, 1}, {25, 2}, {0, 2}, {101, 2}, {112, 2}, {1024, 1}}},
        {arabic, 6, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {10, 3}, {11, 4}, {99, 4}, {100, 5}, {102, 5}, {103, 3}}},
        // Precedence and associativity of the C operators.
        {"1 + 2 * 3 == 7", 2, {{0, 1}}},
        {"10 - 4 - 3", 4, {{0, 3}}},
        {"n / 2 % 3", 3, {{10, 2}, {7, 0}}},
        {"!n", 2, {{0, 1}, {5, 0}}},
        {"!!n", 2, {{0, 0}, {5, 1}}},
        {"n < 2 || n >= 10 && n <= 20", 2, {{1, 1}, {5, 0}, {15, 1}}},
        {"n == 0 ? 0 : n == 1 ? 1 : 2", 3, {{0, 0}, {1, 1}, {7, 2}}},
        // Division by zero is 0, never a crash; results out of range give form 0.
        {"n / 0", 2, {{5, 0}}},
        {"n % 0 + 1", 2, {{5, 1}}},
        {"n", 3, {{2, 2}, {3, 0}, {-2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto rule = PluralRule::parse(c.expression, c.nplurals);
        ASSERT_TRUE(rule);
        for (auto [n, index] : c.expected) EXPECT_EQ(rule->index(n), index) << "n = " << n;
    }
}

TEST(PluralRule, RefusesMalformedExpressions) {
    // This and the 1201-character sum below are correct expressions; they are refused for their
    // depth and length alone.
    const std::string too_deep = std::string(200, '(') + "n" + std::string(200, ')');
    std::string too_long = "n";
    while (too_long.size() < 1200) too_long += " + n";
    // Besides syntax errors the list has a number too large for 64 bits and valid starts followed
    // by extra text, such as "1 2" and "n; rm", so the whole input must be consumed.
    for (const std::string& expression :
         {std::string(""), std::string("n +"), std::string("(n"), std::string("n)"), std::string("x"),
          std::string("n ? 1"), std::string("1 2"), std::string("nn"), std::string("n = 1"), std::string("n <> 1"),
          std::string("99999999999999999999"), std::string("n; rm"), too_deep, too_long}) {
        EXPECT_FALSE(PluralRule::parse(expression, 2)) << expression;
    }
    // With no forms at all there is no index a rule could return.
    EXPECT_FALSE(PluralRule::parse("n != 1", 0));
    for (const char* header : {"nplurals=2", "plural=(n != 1);", "nplurals=x; plural=n != 1;", "garbage"})
        EXPECT_FALSE(PluralRule::from_header(header)) << header;
    // Blanks around names, "=" and ";" are accepted. 12 % 10 is 2, so the second test applies and
    // gives form 1.
    const auto rule = PluralRule::from_header(" nplurals = 3 ; plural = (n%10==1 ? 0 : n%10==2 ? 1 : 2) ; ");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->nplurals(), 3);
    EXPECT_EQ(rule->index(12), 1);
}

TEST(MoCatalogue, MalformedPluralFormsFallBackToGermanicRule) {
    LogCapture log;
    auto entries = SAMPLE;
    // The count of 3 is readable but the expression is not, and the two are dropped together: the
    // rule below has two forms.
    entries[""] = "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=3; plural=(n ==;\n";
    const auto mo = MoCatalogue::from_bytes(build_mo(entries, false), "broken.mo");
    EXPECT_EQ(mo.plural_rule().nplurals(), 2);
    EXPECT_EQ(mo.plural_rule().index(1), 0);
    // The French rule of the sample would give 0 here, so 1 shows that the default (n != 1) is in
    // use.
    EXPECT_EQ(mo.plural_rule().index(0), 1);
    EXPECT_TRUE(log.any_containing("WARNING:morcela.support.mo_catalogue:Invalid Plural-Forms"));
    EXPECT_TRUE(log.any_containing("broken.mo"));
}

TEST(Catalogue, ChainAnswersFromTheMostSpecificFirst) {
    auto specific = std::make_shared<const MoCatalogue>(MoCatalogue::from_bytes(build_mo(
        {{"", "Plural-Forms: nplurals=1; plural=0;\n"}, {"Open", "Ouvrir (CA)"}}, false)));
    // The explicit lengths carry the inner NUL into the strings: 9 is 3 + 1 + 5 for "box\0boxes".
    // For the accented text sizeof counts the bytes, and the 1 taken off is the literal's own NUL.
    auto general = std::make_shared<const MoCatalogue>(MoCatalogue::from_bytes(build_mo(
        {{"", "Plural-Forms: nplurals=2; plural=(n != 1);\n"},
         {"Open", "Ouvrir"},
         {"Close", "Fermer"},
         {std::string("box\0boxes", 9), std::string("boîte\0boîtes", sizeof("boîte\0boîtes") - 1)}},
        false)));
    const Catalogue chain({specific, general});
    EXPECT_EQ(chain.gettext("Open"), "Ouvrir (CA)");
    EXPECT_EQ(chain.gettext("Close"), "Fermer");
    EXPECT_EQ(chain.gettext("Missing"), "Missing");
    // The plural rule is the one of the catalogue holding the entry.
    EXPECT_EQ(chain.ngettext("box", "boxes", 1), "boîte");
    // The rule of the specific catalogue always gives form 0 and would return "boîte" here.
    EXPECT_EQ(chain.ngettext("box", "boxes", 3), "boîtes");

    // With no readers in the chain each lookup returns its source text, and the English rule picks
    // the plural.
    const Catalogue empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.pgettext("ctx", "Open"), "Open");
    EXPECT_EQ(empty.ngettext("box", "boxes", 1), "box");
    EXPECT_EQ(empty.npgettext("ctx", "box", "boxes", 2), "boxes");
}
