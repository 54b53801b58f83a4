/*
 * Fills the About texts and joins them into one rich text body. get_about_content sets the fields,
 * and build_about_body_html strings them together with line breaks, leaving the title to the
 * caller. Only the mail address is escaped on the way; the other fields enter the body as they
 * are, so they have to be valid rich text already.
 */
#include "support/about_text.hpp"

#include "support/app_identity.hpp"
#include "support/i18n.hpp"

#ifndef MORCELA_SUPPORT_EMAIL
// Used only when the build defines no address of its own.
#define MORCELA_SUPPORT_EMAIL "support@morcela.app"
#endif
#ifndef MORCELA_COPYRIGHT
#define MORCELA_COPYRIGHT "(c) 2026 Tarnel. All rights reserved."
#endif

namespace morcela::support {
namespace {

// Goes character by character into a new string, so the ampersand of an inserted entity is not
// escaped a second time.
std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

AboutContent get_about_content() {
    const std::string email = html_escape(MORCELA_SUPPORT_EMAIL);
    AboutContent c;
    c.title = translate_text("about dialog", "Morcela \u2013 {version}", {{"version", std::string(VERSION)}});
    c.intro = pgettext("about dialog", "Thank you for choosing Morcela 1.5.0.");
    c.disclaimer = pgettext("about dialog", "This version has been tested by our beta testers and by customers on real models.");
    c.recommendation = pgettext("about dialog", "Always check the generated pieces in your slicer before printing.");
    c.important_label = pgettext("about dialog", "\u26a0 IMPORTANT:");
    c.bullets = {
        pgettext("about dialog", "- Your original files are never modified: Morcela works on a copy in the Workzone."),
        pgettext("about dialog", "- Each project lives in its own Workzone folder: keep it to reopen or share your work."),
        pgettext("about dialog", "- If something unexpected happens, tell us: it helps the next update."),
    };
    // The address is escaped beforehand, quotes included, because it stands inside the href
    // attribute as well as in the visible text.
    c.contact_html = pgettext("about dialog", "For questions, bug reports, or feedback: ") + "<a href=\"mailto:" + email + "\">" + email + "</a>";
    c.thanks = pgettext("about dialog", "Thank you for using Morcela.");
    c.copyright_line = MORCELA_COPYRIGHT;
    return c;
}

std::string build_about_body_html(const AboutContent& c) {
    std::string html = c.intro + "<br>" + c.disclaimer + "<br>" + c.recommendation;
    html += "<br><br><b>" + c.important_label + "</b><br>";
    for (const auto& bullet : c.bullets) html += "&nbsp;&nbsp;" + bullet + "<br>";
    html += "<br>" + c.contact_html + "<br>" + c.thanks + "<br>" + c.copyright_line;
    return html;
}

}  // namespace morcela::support
