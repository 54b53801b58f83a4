/*
 * Lets Qt look its strings up in a gettext catalogue, and finds a Qt base translation file for the
 * same language. load_language wraps the catalogue it receives in a translator, and
 * load_qt_translators returns separate ones; the caller owns both and has to install them before
 * qt_translate can reach them. Qt asks the most recently installed translator first and moves on
 * when one returns a null string, so the difference between null and empty matters in translate.
 */
#include "i18n/gettext_qt_translator.hpp"

#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "support/i18n.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <algorithm>

namespace morcela::i18n {
namespace {

const core::Logger& logger() { return core::get_logger("morcela.i18n.gettext_qt_translator"); }

bool has_text(const char* text) { return text && *text; }

}  // namespace

// A null catalogue is replaced by an empty one, so the lookups can dereference catalogue_
// unchecked.
GettextQtTranslator::GettextQtTranslator(std::shared_ptr<const support::Catalogue> catalogue, QObject* parent)
    : QTranslator(parent),
      catalogue_(catalogue ? std::move(catalogue) : std::make_shared<const support::Catalogue>()) {}

QString GettextQtTranslator::translate(const char* context, const char* source_text, const char* disambiguation,
                                       int n) const {
    // An empty but non-null string ends Qt's search; a null one would send the empty source on to
    // the next translator.
    if (!has_text(source_text)) return QStringLiteral("");
    const char* key = has_text(disambiguation) ? disambiguation : (has_text(context) ? context : nullptr);
    const std::string_view source(source_text);
    // Qt passes one source text, so it serves as both the singular and the plural form. This
    // branch makes no contains check, and Qt replaces %n with the number afterwards.
    if (n >= 0) {
        const std::string text =
            key ? catalogue_->npgettext(key, source, source, n) : catalogue_->ngettext(source, source, n);
        return QString::fromStdString(text);
    }
    const bool known = key ? catalogue_->contains(key, source) : catalogue_->contains(source);
    if (!known) return QString();
    return QString::fromStdString(key ? catalogue_->pgettext(key, source) : catalogue_->gettext(source));
}

bool GettextQtTranslator::isEmpty() const { return catalogue_->empty(); }

LoadedLanguage load_language(std::string_view code) {
    support::LanguageLoad loaded = support::load_language(code);
    return {std::make_unique<GettextQtTranslator>(loaded.catalogue), loaded.code};
}

std::vector<std::unique_ptr<QTranslator>> load_qt_translators(std::string_view code) {
    std::string language = code.empty() ? std::string(core::DEFAULT_LANGUAGE) : std::string(code);
    std::replace(language.begin(), language.end(), '-', '_');
    std::vector<std::unique_ptr<QTranslator>> translators;
    if (language.rfind("en", 0) == 0) return translators;

    std::vector<std::string> candidates{language};
    const std::string primary = language.substr(0, language.find('_'));
    // "pt-BR" has become "pt_BR" and gives the candidates "pt_BR" and "pt"; "de" has no
    // underscore, so its primary part equals it and is not added twice.
    if (!primary.empty() && primary != language) candidates.push_back(primary);
    const QString places[] = {
        QString::fromStdString(core::resource_path({"resources", "qt_translations"}).string()),
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
    };
    for (const auto& candidate : candidates) {
        // The name becomes a file name: keep it to plain locale characters.
        const bool plain = std::all_of(candidate.begin(), candidate.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                   ch == '@';
        });
        // Only this candidate is dropped: "de_DE.UTF-8" arrives here as "de_DE.UTF_8", fails on
        // the dot, and "de" is still tried.
        if (!plain) continue;
        const QString file = QStringLiteral("qtbase_") + QString::fromStdString(candidate);
        for (const QString& place : places) {
            auto translator = std::make_unique<QTranslator>();
            if (translator->load(file, place)) {
                logger().debug("Qt base translation ", file.toStdString(), " loaded from ", place.toStdString());
                translators.push_back(std::move(translator));
                return translators;
            }
        }
    }
    logger().debug("No Qt base translation for ", language);
    return translators;
}

QString qt_translate(const char* context, const char* text, const char* disambiguation, int n) {
    return QCoreApplication::translate(context, text, disambiguation, n);
}

}  // namespace morcela::i18n
