/*
 * Finds the .mo catalogues for a requested language and answers the program's text lookups from
 * the active ones. load_language walks the codes of language_candidates, find_catalogue expands
 * each into folder names and reads the files that exist, and activate_catalogue publishes the
 * result. A lookup takes a snapshot of the active translation under one mutex, then works on
 * immutable data without it, so a language switch may happen while another thread translates. The
 * folder override shares that mutex and is read at load time: set_locale_dir affects later loads,
 * not the catalogue already active.
 */
#include "support/i18n.hpp"

#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace morcela::support {
namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.support.i18n"); }

// Texts and language code sit in one immutable object that is replaced whole, so a snapshot cannot
// pair new texts with an old code. The catalogue is never null: both places that build this object
// put the empty one in.
struct ActiveTranslation {
    std::shared_ptr<const Catalogue> catalogue;
    std::string language;
};

// Guards both variables below. It is not recursive, so code holding it must not call active() or
// locale_dir().
std::mutex g_state_mutex;
std::shared_ptr<const ActiveTranslation> g_active;
fs::path g_locale_dir_override;

std::shared_ptr<const Catalogue> empty_catalogue() {
    static const auto empty = std::make_shared<const Catalogue>();
    return empty;
}

std::shared_ptr<const ActiveTranslation> active() {
    std::lock_guard lock(g_state_mutex);
    // Built on first use, so a lookup made before any load_language returns the source text
    // instead of dereferencing null.
    if (!g_active)
        g_active = std::make_shared<const ActiveTranslation>(
            ActiveTranslation{empty_catalogue(), std::string(core::DEFAULT_LANGUAGE)});
    return g_active;
}

// A code becomes a folder name: only plain locale characters, never a path.
bool is_safe_code(std::string_view code) {
    // The leading dot and ".." are refused separately because the character test below lets dots
    // through for codesets, as in fr_FR.UTF-8.
    if (code.empty() || code.size() > 64 || code.front() == '.') return false;
    if (code.find("..") != std::string_view::npos) return false;
    return std::all_of(code.begin(), code.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.' || ch == '@';
    });
}

// Keeps letters in lower case and digits, and drops the rest: "UTF-8" gives "utf8". A name of
// digits alone gets a prefix, so "8859-1" gives "iso88591", the same as "ISO-8859-1".
std::string normalized_codeset(std::string_view codeset) {
    std::string out;
    bool digits_only = true;
    for (char ch : codeset) {
        if (std::isalpha(static_cast<unsigned char>(ch))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            digits_only = false;
        } else if (std::isdigit(static_cast<unsigned char>(ch))) {
            out.push_back(ch);
        }
    }
    if (digits_only && !out.empty()) out.insert(0, "iso");
    return out;
}

enum class Lookup { Missing, Unreadable, Found };

// The catalogue is set only with Found and the error only with Unreadable.
struct CandidateCatalogue {
    Lookup status = Lookup::Missing;
    std::shared_ptr<const Catalogue> catalogue;
    std::string error;
};

// The catalogue chain of one candidate code: every expansion that has a file.
CandidateCatalogue find_catalogue(const std::string& candidate) {
    CandidateCatalogue result;
    if (!is_safe_code(candidate)) return result;
    const fs::path root = locale_dir();
    std::vector<std::shared_ptr<const MoCatalogue>> chain;
    // Variants come most specific first and the chain keeps that order, so a text in fr_FR wins
    // over the same text in fr, which fills the gaps.
    for (const auto& variant : expand_locale(candidate)) {
        const fs::path file = root / variant / "LC_MESSAGES" / (std::string(TEXT_DOMAIN) + ".mo");
        // The error_code overload reports a path that cannot be examined as absent instead of
        // throwing.
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        try {
            chain.push_back(std::make_shared<const MoCatalogue>(MoCatalogue::from_file(file)));
        } catch (const std::exception& e) {
            // One unreadable file gives up the whole candidate, including files already read. The
            // caller then tries the next code: a broken fr_FR file still leaves fr to be tried by
            // itself.
            result.status = Lookup::Unreadable;
            result.error = e.what();
            return result;
        }
    }
    if (chain.empty()) return result;
    result.status = Lookup::Found;
    result.catalogue = std::make_shared<const Catalogue>(std::move(chain));
    return result;
}

LanguageLoad load_catalogue_for(const std::string& requested) {
    for (const auto& candidate : language_candidates(requested)) {
        CandidateCatalogue found = find_catalogue(candidate);
        // The code reported is the candidate, not the folder that matched. With only a fr folder,
        // fr_CA is found through its expansion to fr and the code stays fr_CA.
        if (found.status == Lookup::Found) return {candidate, found.catalogue};
        if (found.status == Lookup::Missing)
            logger().debug("No translation file for ", candidate);
        else
            logger().warning("Unreadable translation catalog for ", candidate, ": ", found.error);
    }
    logger().debug("Falling back to NullTranslations for ", requested);
    const std::string fallback(core::DEFAULT_LANGUAGE);
    CandidateCatalogue found = find_catalogue(fallback);
    if (found.status == Lookup::Found) return {fallback, found.catalogue};
    if (found.status == Lookup::Unreadable)
        logger().warning("Unreadable default catalog, using NullTranslations: ", found.error);
    return {fallback, empty_catalogue()};
}

std::string requested_code(std::string_view code) {
    return code.empty() ? std::string(core::DEFAULT_LANGUAGE) : std::string(code);
}

}  // namespace

// The temporary shared pointer lives to the end of the expression, so another thread's activation
// cannot free the catalogue during the lookup. The other lookups below rely on the same.
std::string _(std::string_view message) { return active()->catalogue->gettext(message); }

std::string pgettext(std::string_view context, std::string_view message) {
    return active()->catalogue->pgettext(context, message);
}

std::string ngettext(std::string_view singular, std::string_view plural, long n) {
    return active()->catalogue->ngettext(singular, plural, n);
}

std::string npgettext(std::string_view context, std::string_view singular, std::string_view plural, long n) {
    return active()->catalogue->npgettext(context, singular, plural, n);
}

std::string translate_text(std::string_view context, std::string_view key, const core::TextArgs& args) {
    std::string text = pgettext(context, key);
    if (args.empty()) return text;
    try {
        return core::format_text(text, args);
    } catch (const std::exception& e) {
        logger().warning("Failed to format translation for context '", context, "' and key '", key, "': ",
                                e.what());
        return text;
    }
}

std::string translate_text(const core::LocalText& text) {
    core::TextArgs args = text.args;
    // Each inner message becomes a plain string argument under its own name, through a recursive
    // call, so nesting may go several levels deep. The arguments are a copy because text is const.
    for (const auto& [name, inner] : text.inner) args.emplace_back(name, translate_text(inner));
    return translate_text(text.context, text.key, args);
}

std::string current_language() { return active()->language; }

std::shared_ptr<const Catalogue> active_catalogue() { return active()->catalogue; }

void activate_catalogue(std::shared_ptr<const Catalogue> catalogue, std::string code) {
    // Built before the lock is taken, so lookups do not wait for the allocation.
    auto state = std::make_shared<const ActiveTranslation>(
        ActiveTranslation{catalogue ? std::move(catalogue) : empty_catalogue(), std::move(code)});
    std::lock_guard lock(g_state_mutex);
    g_active = std::move(state);
}

LanguageLoad load_language(std::string_view code) {
    const std::string requested = requested_code(code);
    // Files are searched and parsed without the lock. Until the activation below, other threads
    // keep getting the previous language.
    LanguageLoad loaded = load_catalogue_for(requested);
    activate_catalogue(loaded.catalogue, loaded.code);
    if (loaded.code != requested)
        logger().warning("Requested language '", requested, "' not found. Falling back to '", loaded.code, "'.");
    logger().info("Language active: ", loaded.code);
    return loaded;
}

std::shared_ptr<const Catalogue> preview_translation(std::string_view code) {
    return load_catalogue_for(requested_code(code)).catalogue;
}

std::vector<std::string> language_candidates(std::string_view code) {
    std::string normalized(code);
    std::replace(normalized.begin(), normalized.end(), '-', '_');
    std::vector<std::string> candidates;
    // Skips empty and repeated codes: "en-GB" gives en_GB, en, en_US, while an empty code gives
    // en_US alone.
    auto add = [&](std::string c) {
        if (!c.empty() && std::find(candidates.begin(), candidates.end(), c) == candidates.end())
            candidates.push_back(std::move(c));
    };
    add(normalized);
    const std::size_t underscore = normalized.find('_');
    if (underscore != std::string::npos) add(normalized.substr(0, underscore));
    if (normalized != core::DEFAULT_LANGUAGE) add(std::string(core::DEFAULT_LANGUAGE));
    return candidates;
}

std::vector<std::string> expand_locale(std::string_view locale) {
    std::string_view rest = locale;
    std::string_view modifier, codeset, territory;
    // The parts are cut from the right: modifier, codeset, territory. Cutting the codeset before
    // looking for "_" matters because language_candidates turns "fr.UTF-8" into "fr.UTF_8", whose
    // underscore does not start a territory.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        modifier = rest.substr(at + 1);
        rest = rest.substr(0, at);
    }
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
        codeset = rest.substr(dot + 1);
        rest = rest.substr(0, dot);
    }
    if (auto underscore = rest.find('_'); underscore != std::string_view::npos) {
        territory = rest.substr(underscore + 1);
        rest = rest.substr(0, underscore);
    }
    const std::string_view language = rest;
    const std::string norm = normalized_codeset(codeset);

    // A higher bit marks a part that is dropped later, so counting down gives the most specific
    // name first. For fr_FR.UTF-8 the mask is 7: 7 and 3 are skipped for naming both codeset
    // forms, and 6, 5, 4, 2, 1, 0 give the six names.
    enum : unsigned { NORM = 1, CODESET = 2, TERRITORY = 4, MODIFIER = 8 };
    unsigned mask = 0;
    if (!modifier.empty()) mask |= MODIFIER;
    if (!territory.empty()) mask |= TERRITORY;
    if (!codeset.empty()) mask |= CODESET;
    if (!norm.empty() && norm != codeset) mask |= NORM;

    std::vector<std::string> variants;
    // Starting at mask + 1 and decrementing in the test visits mask down to 0 inclusive; an
    // unsigned "bits >= 0" would never end.
    for (unsigned bits = mask + 1; bits-- > 0;) {
        if ((bits & ~mask) != 0 || ((bits & CODESET) && (bits & NORM))) continue;
        std::string name(language);
        if (bits & TERRITORY) name.append("_").append(territory);
        if (bits & CODESET) name.append(".").append(codeset);
        if (bits & NORM) name.append(".").append(norm);
        if (bits & MODIFIER) name.append("@").append(modifier);
        if (std::find(variants.begin(), variants.end(), name) == variants.end()) variants.push_back(std::move(name));
    }
    return variants;
}

fs::path locale_dir() {
    {
        std::lock_guard lock(g_state_mutex);
        if (!g_locale_dir_override.empty()) return g_locale_dir_override;
    }
    // The mutex is already released here, so resource_path runs outside it.
    return core::resource_path({"locale"});
}

void set_locale_dir(const fs::path& dir) {
    std::lock_guard lock(g_state_mutex);
    g_locale_dir_override = dir;
}

}  // namespace morcela::support
