/*
 * Turns source texts into what the user reads: an installed translator gets the first say, and the
 * source text is the fallback. The only shared state is the translator pointer; placeholder
 * filling and the language list depend on their arguments alone.
 */
#include "util/translate.h"

#include <atomic>

namespace varnhold::i18n {
namespace {

// Atomic, so threads can call translate() without a lock.
std::atomic<Translator> g_translator{nullptr};

std::string replaceCount(std::string text, int n) {
    const std::string number = std::to_string(n);
    // The search resumes behind the inserted number: "%n of %n" with 12 becomes "12 of 12".
    for (std::size_t at = 0; (at = text.find("%n", at)) != std::string::npos; at += number.size())
        text.replace(at, 2, number);
    return text;
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C", "POSIX" and "C.UTF-8" name no language.
std::optional<std::string> languageOf(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    return std::string(locale);
}

} // namespace

void setTranslator(Translator translator) {
    g_translator.store(translator);
}

// A translator's text is returned as it comes; %n is filled in here for the fallback only.
std::string translate(const char* context, const char* source, const char* disambiguation, int n) {
    if (const Translator t = g_translator.load())
        if (auto text = t(context, source, disambiguation, n)) return *std::move(text);
    return n >= 0 ? replaceCount(source, n) : std::string(source);
}

std::string fill(std::string_view text, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(text[i + 1] - '1');
            // A placeholder without an argument stays as written. Just one digit is read, so "%10"
            // is %1 followed by "0".
            if (index < args.size()) {
                out += *(args.begin() + index);
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<std::string>
uiLanguages(const std::function<std::optional<std::string>(const char*)>& env) {
    std::optional<std::string> locale;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto v = env(var); v && !v->empty()) {
            locale = *v;
            break;
        }
    // LC_ALL=C asks for untranslated output, as with gettext; "C.UTF-8" (the
    // usual container default) does not stand in LANGUAGE's way.
    if (locale && (*locale == "C" || *locale == "POSIX")) return {};
    std::vector<std::string> out;
    if (auto list = env("LANGUAGE"); list && !list->empty()) {
        std::string_view rest = *list;
        // Empty entries and those naming no language drop out: "de_AT.UTF-8::C:en" gives "de_AT"
        // and "en".
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            if (auto lang = languageOf(rest.substr(0, colon))) out.push_back(*lang);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Also reached when LANGUAGE was set but none of its entries named a language.
    if (out.empty() && locale)
        if (auto lang = languageOf(*locale)) out.push_back(*lang);
    return out;
}

} // namespace varnhold::i18n
