#pragma once

#include "support/mo_catalogue.hpp"

#include <QString>
#include <QTranslator>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::i18n {

// A Qt translator answering from one gettext catalogue. The disambiguation, when
// given, is the message context, else Qt's context is. A singular text missing
// from the catalogue gives a null string, so Qt asks the next translator.
class GettextQtTranslator : public QTranslator {
    Q_OBJECT

public:
    explicit GettextQtTranslator(std::shared_ptr<const support::Catalogue> catalogue, QObject* parent = nullptr);

    QString translate(const char* context, const char* source_text, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override;

    const std::shared_ptr<const support::Catalogue>& catalogue() const { return catalogue_; }

private:
    std::shared_ptr<const support::Catalogue> catalogue_;
};

struct LoadedLanguage {
    std::unique_ptr<GettextQtTranslator> translator;
    std::string code;  // the resolved language code
};

// Loads and activates the catalogue of code (see support::load_language) and returns a
// translator over it, to be installed last in the application.
LoadedLanguage load_language(std::string_view code);

// Qt's own translators for code: none for English, else at most one qtbase file,
// looked for in resources/qt_translations, then in Qt's translations folder.
std::vector<std::unique_ptr<QTranslator>> load_qt_translators(std::string_view code);

// Qt's application-wide translation (the installed translators, the program's first).
QString qt_translate(const char* context, const char* text, const char* disambiguation = nullptr, int n = -1);

}  // namespace morcela::i18n
