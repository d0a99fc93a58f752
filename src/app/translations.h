#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QTranslator>

namespace varnhold::app {

// Puts the desktop part into the user's language (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG as gettext reads them): our own texts, the core's
// through its translate hook, and Qt's standard buttons. Needs the
// application object; undone when destroyed.
class Translations {
  public:
    using Env = std::function<std::optional<std::string>(const char*)>;
    explicit Translations(const Env& env);
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    // The language loaded ("de"); empty when the texts stay English.
    const QString& language() const { return m_language; }

  private:
    std::vector<std::unique_ptr<QTranslator>> m_installed;
    QString m_language;
};

} // namespace varnhold::app
