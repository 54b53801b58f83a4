#pragma once

#include "core/text_error.hpp"
#include "core/text_format.hpp"
#include "support/mo_catalogue.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::support {

// gettext domain of the program's catalogues: locale/<code>/LC_MESSAGES/morcela.mo.
inline constexpr std::string_view TEXT_DOMAIN = "morcela";

// Lookups against the active catalogue; English text when it has no translation.
// Safe from any thread. glibc declares ::gettext and ::ngettext too: call these
// qualified (support::ngettext) where both are visible.
std::string _(std::string_view message);
std::string pgettext(std::string_view context, std::string_view message);
std::string ngettext(std::string_view singular, std::string_view plural, long n);
std::string npgettext(std::string_view context, std::string_view singular, std::string_view plural, long n);

// pgettext(context, key) with its placeholders filled from args. Without args the
// translated text is returned unchanged; when filling fails the failure is logged
// and the translated text is returned unfilled.
std::string translate_text(std::string_view context, std::string_view key, const core::TextArgs& args = {});

// An engine message translated, its inner messages first.
std::string translate_text(const core::LocalText& text);

// The language code resolved by the last load_language ("en_US" at start).
std::string current_language();

// The active catalogue (the empty one until a language is loaded).
std::shared_ptr<const Catalogue> active_catalogue();

// Makes catalogue (null means the empty one) and code the active translation.
void activate_catalogue(std::shared_ptr<const Catalogue> catalogue, std::string code);

struct LanguageLoad {
    std::string code;                             // the resolved language code
    std::shared_ptr<const Catalogue> catalogue;   // never null; empty when English
};

// Loads the catalogue for code ("" means en_US), makes it active and logs the
// outcome. Never fails: without a usable catalogue the texts stay English.
LanguageLoad load_language(std::string_view code);

// The catalogue load_language(code) would activate, leaving the active one alone.
std::shared_ptr<const Catalogue> preview_translation(std::string_view code);

// Codes tried for a requested code: fr-FR -> fr_FR, fr, en_US.
std::vector<std::string> language_candidates(std::string_view code);

// gettext's expansion of a locale name language[_territory][.codeset][@modifier],
// most specific first: fr_FR.UTF-8 -> fr_FR.UTF-8, fr_FR.utf8, fr_FR, fr.UTF-8, fr.utf8, fr.
std::vector<std::string> expand_locale(std::string_view locale);

// Folder of the catalogues; resource_path({"locale"}) unless set. An empty path restores the default.
std::filesystem::path locale_dir();
void set_locale_dir(const std::filesystem::path& dir);

}  // namespace morcela::support
