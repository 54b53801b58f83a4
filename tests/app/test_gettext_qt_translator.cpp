/*
 * Checks the bridge that lets Qt look up its texts in gettext catalogues. A small French catalogue
 * is compiled with msgfmt once, and the tests query a translator wrapped around it, first directly
 * and then through Qt's own translate call, where a null answer makes Qt move on to the next
 * translator. The locale folder and the active catalogue are process-wide, so they are set at the
 * start and put back at the end. The last tests cover loading a language by code and finding Qt's
 * own base translations.
 */
#include "catalogue_fixture.hpp"
#include "test_paths.hpp"

#include "i18n/gettext_qt_translator.hpp"
#include "support/i18n.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTest>

using morcela::i18n::GettextQtTranslator;

class TestGettextQtTranslator : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void message_in_context_is_translated();
    void message_missing_gives_null_string();
    void disambiguation_is_the_context();
    void plural_requests_always_answer();
    void empty_catalogue_translates_nothing();
    void installed_translator_answers_first();
    void load_language_activates_and_wraps_the_catalogue();
    void english_needs_no_qt_translator();
    void other_languages_find_qt_base_translations();

private:
    // Loaded once in initTestCase and shared by the translators of the tests, which cannot change
    // it.
    std::shared_ptr<const morcela::support::Catalogue> french_;
};

void TestGettextQtTranslator::initTestCase() {
    // A skip in initTestCase skips the remaining test functions too, so none of them runs without
    // a catalogue.
    if (!morcela::test::msgfmt_available()) QSKIP("msgfmt is not installed");
    const auto locale = morcela::test::scratch_dir("gettext_qt_translator") / "locale";
    const auto mo = morcela::test::compile_catalogue(
        locale, "fr",
        morcela::test::po_header("nplurals=2; plural=(n > 1);") +
            "msgctxt \"MainWindow\"\nmsgid \"&File\"\nmsgstr \"&Fichier\"\n\n"
            "msgctxt \"file menu\"\nmsgid \"Open\"\nmsgstr \"Ouvrir\"\n\n"
            "msgid \"Plain\"\nmsgstr \"Simple\"\n\n"
            "msgctxt \"split\"\nmsgid \"%n piece(s)\"\nmsgid_plural \"%n piece(s)\"\n"
            "msgstr[0] \"%n pièce\"\nmsgstr[1] \"%n pièces\"\n");
    QVERIFY(mo);
    morcela::support::set_locale_dir(locale);
    french_ = morcela::support::preview_translation("fr");
    QVERIFY(!french_->empty());
}

// Restores the process-wide locale folder and active catalogue that initTestCase and the
// load_language test changed.
void TestGettextQtTranslator::cleanupTestCase() {
    morcela::support::set_locale_dir({});
    morcela::support::activate_catalogue(nullptr, "en_US");
}

void TestGettextQtTranslator::message_in_context_is_translated() {
    GettextQtTranslator translator(french_);
    QCOMPARE(translator.translate("MainWindow", "&File"), QStringLiteral("&Fichier"));
    // A null context and an empty one both mean an entry without msgctxt.
    QCOMPARE(translator.translate(nullptr, "Plain"), QStringLiteral("Simple"));
    QCOMPARE(translator.translate("", "Plain"), QStringLiteral("Simple"));
    QVERIFY(!translator.isEmpty());
}

void TestGettextQtTranslator::message_missing_gives_null_string() {
    GettextQtTranslator translator(french_);
    QVERIFY(translator.translate("MainWindow", "&Edit").isNull());
    QVERIFY(translator.translate("file menu", "&File").isNull());  // wrong context
    QVERIFY(translator.translate("MainWindow", "Plain").isNull());  // no context in the catalogue
    // Gettext keeps the catalogue header under the empty msgid. An empty source text must
    // therefore give an empty string, not the header, and not null either.
    const QString empty = translator.translate("MainWindow", "");
    QVERIFY(empty.isEmpty());
    QVERIFY(!empty.isNull());
}

// A non-empty disambiguation replaces the context as msgctxt: "Open" is found under "file menu"
// although the context says MainWindow. In the second call "toolbar" hides the matching context,
// and in the third an empty disambiguation counts as none.
void TestGettextQtTranslator::disambiguation_is_the_context() {
    GettextQtTranslator translator(french_);
    QCOMPARE(translator.translate("MainWindow", "Open", "file menu"), QStringLiteral("Ouvrir"));
    QVERIFY(translator.translate("file menu", "Open", "toolbar").isNull());
    QCOMPARE(translator.translate("file menu", "Open", ""), QStringLiteral("Ouvrir"));
}

// For n = 4 the rule n > 1 selects form 1, "pièces". The %n is left in the answer because Qt fills
// in the number afterwards. A missing plural returns its source text instead of null.
void TestGettextQtTranslator::plural_requests_always_answer() {
    GettextQtTranslator translator(french_);
    QCOMPARE(translator.translate("split", "%n piece(s)", nullptr, 1), QStringLiteral("%n pièce"));
    QCOMPARE(translator.translate("split", "%n piece(s)", nullptr, 4), QStringLiteral("%n pièces"));
    QCOMPARE(translator.translate("MainWindow", "%n box(es)", nullptr, 4), QStringLiteral("%n box(es)"));
}

void TestGettextQtTranslator::empty_catalogue_translates_nothing() {
    // A null catalogue is accepted and behaves like an empty one, while plural requests still get
    // their source text back.
    GettextQtTranslator translator(nullptr);
    QVERIFY(translator.isEmpty());
    QVERIFY(translator.translate("MainWindow", "&File").isNull());
    QCOMPARE(translator.translate("MainWindow", "%n box(es)", nullptr, 2), QStringLiteral("%n box(es)"));
}

void TestGettextQtTranslator::installed_translator_answers_first() {
    GettextQtTranslator translator(french_);
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QCOMPARE(morcela::i18n::qt_translate("MainWindow", "&File"), QStringLiteral("&Fichier"));
    QCOMPARE(morcela::i18n::qt_translate("MainWindow", "&Edit"), QStringLiteral("&Edit"));
    // Here the call goes through Qt, which replaces %n: 3 takes the plural form and gives "3
    // pièces".
    QCOMPARE(morcela::i18n::qt_translate("split", "%n piece(s)", nullptr, 3), QStringLiteral("3 pièces"));
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    // With the translator removed, the source text comes back.
    QCOMPARE(morcela::i18n::qt_translate("MainWindow", "&File"), QStringLiteral("&File"));
}

// The request "fr-FR" is normalised to "fr_FR" and served by the catalogue compiled under "fr".
// Loading also makes the language current for the whole process.
void TestGettextQtTranslator::load_language_activates_and_wraps_the_catalogue() {
    morcela::test::LogCapture log;
    auto [translator, code] = morcela::i18n::load_language("fr-FR");
    QCOMPARE(code, std::string("fr_FR"));
    QCOMPARE(morcela::support::current_language(), std::string("fr_FR"));
    QVERIFY(translator);
    QCOMPARE(translator->translate("MainWindow", "&File"), QStringLiteral("&Fichier"));
    QVERIFY(log.has("WARNING:morcela.support.i18n:Requested language 'fr-FR' not found. Falling back to 'fr_FR'."));

    // An empty code means English, which gets a translator that is present but empty, so callers
    // need no null check.
    auto english = morcela::i18n::load_language("");
    QCOMPARE(english.code, std::string("en_US"));
    QVERIFY(english.translator->isEmpty());
    QVERIFY(english.translator->translate("MainWindow", "&File").isNull());
}

void TestGettextQtTranslator::english_needs_no_qt_translator() {
    for (const char* code : {"en_GB", "en", "en-US", ""}) QVERIFY(morcela::i18n::load_qt_translators(code).empty());
}

void TestGettextQtTranslator::other_languages_find_qt_base_translations() {
    QVERIFY(morcela::i18n::load_qt_translators("xx_YY").empty());
    // A code with a path part in it must not reach a file outside the translations folder.
    QVERIFY(morcela::i18n::load_qt_translators("../fr").empty());
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Qt's translations are an optional install. The checks above do not depend on them and have
    // already run.
    if (!QFile::exists(folder + "/qtbase_fr.qm")) QSKIP("Qt's French translations are not installed");
    // No region-specific file is required: "fr-FR" is served by the plain French one.
    const auto translators = morcela::i18n::load_qt_translators("fr-FR");
    QCOMPARE(translators.size(), std::size_t(1));
    QVERIFY(!translators.front()->isEmpty());
}

QTEST_MAIN(TestGettextQtTranslator)
#include "test_gettext_qt_translator.moc"
