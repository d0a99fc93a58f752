/*
 * Installs translators for the first wanted language that has a catalogue of ours, then routes the
 * core's texts through Qt by way of a hook. The destructor takes the hook out before the
 * translators.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "util/translate.h"

namespace varnhold::app {
namespace {

std::optional<std::string> qtTranslate(const char* context, const char* source,
                                       const char* disambiguation, int n) {
    // Qt returns the source text when it finds no translation, so the result is never nullopt.
    return QCoreApplication::translate(context, source, disambiguation, n).toStdString();
}

} // namespace

Translations::Translations(const Env& env) {
    for (const auto& wanted : i18n::uiLanguages(env)) {
        const QString lang = QString::fromStdString(wanted);
        // English ends the search: with "en_GB" before "de", German is not loaded.
        if (lang == u"en" || lang.startsWith(u"en_")) return; // what the program is written in
        auto ours = std::make_unique<QTranslator>();
        // "varnhold_de_AT" falls back to "varnhold_de".
        if (!ours->load(QStringLiteral("varnhold_") + lang, QStringLiteral(":/i18n"))) continue;
        // Standard buttons (Save, Cancel, OK) and line-edit menus; optional.
        auto qt = std::make_unique<QTranslator>();
        if (qt->load(QStringLiteral("qtbase_") + lang,
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(qt.get()))
            m_installed.push_back(std::move(qt));
        // Qt asks the translator installed last first, so our texts win over Qt's.
        if (QCoreApplication::installTranslator(ours.get())) m_installed.push_back(std::move(ours));
        m_language = lang;
        i18n::setTranslator(&qtTranslate);
        return;
    }
}

Translations::~Translations() {
    if (!m_language.isEmpty()) i18n::setTranslator(nullptr);
    for (auto& t : m_installed)
        QCoreApplication::removeTranslator(t.get());
}

} // namespace varnhold::app
