/*
 * Checks the About dialog's texts as plain strings, first with the built-in English messages and
 * then under a small French catalogue built in memory. The body is compared as one whole string,
 * so that a change in the order of the fields or in the line breaks between them shows up. The
 * active catalogue is shared by the whole process, which is why it is reset after each test.
 */
#include "support/about_text.hpp"
#include "support/i18n.hpp"
#include "support/mo_catalogue.hpp"

#include "mo_fixture.hpp"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

using morcela::support::AboutContent;
using morcela::support::build_about_body_html;
using morcela::support::get_about_content;

class TestAboutText : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function, so a translation cannot leak into the next one.
    void cleanup();
    void title_and_intro_name_the_version();
    void body_joins_fields_in_order();
    void body_of_the_english_content();
    void texts_follow_the_active_catalogue();
};

namespace {

// Key of a message under the dialog's context, as the catalogue stores it.
std::string ctx(const std::string& message) { return morcela::test::in_context("about dialog", message); }

}  // namespace

void TestAboutText::cleanup() { morcela::support::activate_catalogue(nullptr, "en_US"); }

void TestAboutText::title_and_intro_name_the_version() {
    const AboutContent c = get_about_content();
    QCOMPARE(c.title, std::string("Morcela \u2013 1.5.0 Linux"));
    QCOMPARE(c.intro, std::string("Thank you for choosing Morcela 1.5.0."));
}

void TestAboutText::body_joins_fields_in_order() {
    // Each field has its own short value, so two swapped fields change the result. The title "T"
    // must not appear in the body.
    const AboutContent c{"T", "I", "D", "R", "L", {"b1", "b2", "b3"}, "C", "Th", "(c)"};
    QCOMPARE(build_about_body_html(c),
             std::string("I<br>D<br>R<br><br><b>L</b><br>&nbsp;&nbsp;b1<br>&nbsp;&nbsp;b2<br>&nbsp;&nbsp;b3<br>"
                         "<br>C<br>Th<br>(c)"));
}

void TestAboutText::body_of_the_english_content() {
    const AboutContent c = get_about_content();
    // The back-reference \1 requires the address shown to be the one the link opens, without
    // spelling the address out here.
    const QRegularExpression contact("^For questions, bug reports, or feedback: "
                                     "<a href=\"mailto:([^\"<>]+@[^\"<>]+)\">\\1</a>$");
    QVERIFY2(contact.match(QString::fromStdString(c.contact_html)).hasMatch(), c.contact_html.c_str());
    QVERIFY(!c.copyright_line.empty());

    QCOMPARE(build_about_body_html(c),
             "Thank you for choosing Morcela 1.5.0.<br>"
             "This version has been tested by our beta testers and by customers on real models.<br>"
             "Always check the generated pieces in your slicer before printing.<br><br>"
             "<b>\u26a0 IMPORTANT:</b><br>"
             "&nbsp;&nbsp;- Your original files are never modified: Morcela works on a copy in the Workzone.<br>"
             "&nbsp;&nbsp;- Each project lives in its own Workzone folder: keep it to reopen or share your work.<br>"
             "&nbsp;&nbsp;- If something unexpected happens, tell us: it helps the next update.<br><br>" +
                 c.contact_html + "<br>Thank you for using Morcela.<br>" + c.copyright_line);
}

void TestAboutText::texts_follow_the_active_catalogue() {
    // The entry with the empty key is the catalogue's header, which names the charset. The title
    // is looked up with its {version} placeholder, the introduction with the number already in it.
    morcela::test::activate_test_catalogue({
        {"", "Content-Type: text/plain; charset=UTF-8\n"},
        {ctx("Morcela \u2013 {version}"), "Morcela \u2013 version {version}"},
        {ctx("Thank you for choosing Morcela 1.5.0."), "Merci d'avoir choisi Morcela 1.5.0."},
        {ctx("For questions, bug reports, or feedback: "), "Questions : "},
        {"Thank you for using Morcela.", "sans contexte"},
    }, "fr");

    const AboutContent c = get_about_content();
    QCOMPARE(c.title, std::string("Morcela \u2013 version 1.5.0 Linux"));
    QCOMPARE(c.intro, std::string("Merci d'avoir choisi Morcela 1.5.0."));
    QVERIFY(c.contact_html.starts_with("Questions : <a href=\"mailto:"));
    QCOMPARE(c.thanks, std::string("Thank you for using Morcela."));  // only the context's entries apply
    // No entry exists for this message, so the English text stands.
    QCOMPARE(c.disclaimer, std::string("This version has been tested by our beta testers and by customers on real models."));
}

// Only strings are built, so no GUI application is needed.
QTEST_GUILESS_MAIN(TestAboutText)
#include "test_about_text.moc"
