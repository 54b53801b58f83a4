#pragma once

#include <string>
#include <vector>

// The texts shown on the splash screen and in the About box.
namespace morcela::support {

// All texts already translated, except copyright_line which never is.
struct AboutContent {
    std::string title;
    std::string intro;
    std::string disclaimer;
    std::string recommendation;
    std::string important_label;
    std::vector<std::string> bullets;
    std::string contact_html;
    std::string thanks;
    std::string copyright_line;
};

// The About texts in the active language, built anew on every call.
AboutContent get_about_content();

// Everything but the title, as rich text.
std::string build_about_body_html(const AboutContent& content);

}  // namespace morcela::support
