#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Texts the user reads pass through translate(), so the desktop module can
// show them in the user's language. The core links no Qt: until a translator
// is installed (never, in the command-line modes) every text stays as
// written. lupdate extracts these calls as it does Qt's own translate().
namespace varnhold::i18n {

// The text for `source` in the user's language, or nullopt to keep the
// source. `n` >= 0 picks a plural form.
using Translator = std::optional<std::string> (*)(const char* context, const char* source,
                                                  const char* disambiguation, int n);

// Installed once at start, before any worker runs; nullptr puts English back.
void setTranslator(Translator translator);

// `source` translated; %n becomes `n` when `n` >= 0.
std::string translate(const char* context, const char* source, const char* disambiguation = nullptr,
                      int n = -1);

// `text` with %1 … %9 replaced by `args` in one pass, so an argument that
// itself holds "%2" (a file name, an app name) is taken as it stands.
std::string fill(std::string_view text, std::initializer_list<std::string_view> args);

// The languages the user asked for, best first, as gettext reads the
// environment: LANGUAGE (a colon-separated list) unless the locale
// (LC_ALL, LC_MESSAGES, LANG: the first set) is C or POSIX, else the
// locale's language. "de_DE.UTF-8@euro" gives "de_DE"; empty means
// untranslated. Unlike gettext, LANGUAGE counts with no locale set at all.
std::vector<std::string>
uiLanguages(const std::function<std::optional<std::string>(const char*)>& env);

} // namespace varnhold::i18n

// Marks a text for lupdate where it is stored and translated later.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, source) source
#endif
