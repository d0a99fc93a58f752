#include "util/unicode.h"

#include <dlfcn.h>
#include <string>
#include <type_traits>

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

namespace varnhold::text {
namespace {

#define VARNHOLD_STR2(x) #x
#define VARNHOLD_STR(x) VARNHOLD_STR2(x)

// ICU is loaded at the first text that is not ASCII: most processes (the
// one-shot modes, a catalog of ASCII identifiers) never need it, and loading
// it costs a start-up about half a millisecond. The tray has it mapped
// anyway (Qt links it). Its C functions carry the version in their names; the
// headers' macros give the names this build was compiled against.
struct Icu {
    decltype(&ubrk_open) brkOpen = nullptr;
    decltype(&ubrk_setUText) brkSetUText = nullptr;
    decltype(&ubrk_next) brkNext = nullptr;
    decltype(&ubrk_close) brkClose = nullptr;
    decltype(&utext_openUTF8) textOpenUtf8 = nullptr;
    decltype(&utext_close) textClose = nullptr;
    decltype(&u_strFromUTF8WithSub) fromUtf8 = nullptr;
    decltype(&u_strToUTF8WithSub) toUtf8 = nullptr;
    decltype(&u_strToLower) toLower = nullptr;
    decltype(&u_strToUpper) toUpper = nullptr;
    bool ok = false;

    Icu() {
        void* lib =
            ::dlopen("libicuuc.so." VARNHOLD_STR(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        ok = get(brkOpen, VARNHOLD_STR(ubrk_open)) &&
             get(brkSetUText, VARNHOLD_STR(ubrk_setUText)) &&
             get(brkNext, VARNHOLD_STR(ubrk_next)) && get(brkClose, VARNHOLD_STR(ubrk_close)) &&
             get(textOpenUtf8, VARNHOLD_STR(utext_openUTF8)) &&
             get(textClose, VARNHOLD_STR(utext_close)) &&
             get(fromUtf8, VARNHOLD_STR(u_strFromUTF8WithSub)) &&
             get(toUtf8, VARNHOLD_STR(u_strToUTF8WithSub)) &&
             get(toLower, VARNHOLD_STR(u_strToLower)) && get(toUpper, VARNHOLD_STR(u_strToUpper));
    }
};

// Null when ICU cannot be loaded: then characters are code points and only
// ASCII letters change case.
const Icu* icu() {
    static const Icu loaded;
    return loaded.ok ? &loaded : nullptr;
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Creating a break iterator costs far more than using one; keep one per thread.
UBreakIterator* characterIterator(const Icu& lib) {
    struct Owned {
        const Icu& lib;
        UBreakIterator* it = nullptr;
        ~Owned() {
            if (it) lib.brkClose(it);
        }
    };
    thread_local Owned owned = [&] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* bi = lib.brkOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) {
            if (bi) lib.brkClose(bi);
            bi = nullptr;
        }
        return Owned{lib, bi};
    }();
    return owned.it;
}

// Byte offset just past the first `n` code points of `s` (npos when it has
// no more), counting them in `counted`: the measure without ICU.
std::size_t advanceCodePoints(std::string_view s, std::size_t n, std::size_t& counted) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    while (i < len) {
        if (counted == n) return static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        ++counted;
    }
    return std::string_view::npos;
}

// Byte offset just past the first `n` characters of `s`, or npos when `s` has
// no more than `n` characters. Counts the characters it passed in `counted`.
std::size_t advanceChars(std::string_view s, std::size_t n, std::size_t& counted) {
    counted = 0;
    if (isAscii(s)) {
        // In ASCII only CR LF forms a cluster of more than one byte.
        if (s.find('\r') == std::string_view::npos) {
            counted = std::min(n, s.size());
            return n < s.size() ? n : std::string_view::npos;
        }
        std::size_t i = 0;
        while (i < s.size()) {
            if (counted == n) return i;
            i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            ++counted;
        }
        return std::string_view::npos;
    }
    const Icu* lib = icu();
    UBreakIterator* bi = lib ? characterIterator(*lib) : nullptr;
    if (!bi) return advanceCodePoints(s, n, counted);
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = lib->textOpenUtf8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) {
        lib->textClose(ut);
        return n < s.size() ? n : std::string_view::npos;
    }
    lib->brkSetUText(bi, ut, &status);
    std::size_t result = std::string_view::npos;
    for (int32_t pos = lib->brkNext(bi); pos != UBRK_DONE; pos = lib->brkNext(bi)) {
        ++counted;
        if (counted == n && static_cast<std::size_t>(pos) < s.size()) {
            result = static_cast<std::size_t>(pos);
            break;
        }
    }
    lib->textClose(ut);
    return result;
}

} // namespace

std::size_t charCount(std::string_view s) {
    std::size_t counted = 0;
    advanceChars(s, static_cast<std::size_t>(-1), counted);
    return counted;
}

std::string charPrefix(std::string_view s, std::size_t n) {
    if (n == 0) return {};
    std::size_t counted = 0;
    std::size_t end = advanceChars(s, n, counted);
    return std::string(end == std::string_view::npos ? s : s.substr(0, end));
}

std::string shortened(std::string_view s, std::size_t n) {
    std::string out = charPrefix(s, n);
    if (out.size() < s.size()) out += "\u2026";
    return out;
}

namespace {

std::string asciiCase(std::string_view s, bool upper) {
    std::string out(s);
    const char from = upper ? 'a' : 'A', to = upper ? 'A' : 'a';
    for (char& c : out)
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    return out;
}

std::string changeCase(std::string_view s, bool upper) {
    const Icu* lib = isAscii(s) ? nullptr : icu();
    if (!lib) return asciiCase(s, upper);
    // Invalid bytes become U+FFFD, as ICU's own UTF-8 conversions do.
    constexpr UChar32 kReplacement = 0xFFFD;
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    lib->fromUtf8(nullptr, 0, &units, s.data(), static_cast<int32_t>(s.size()), kReplacement,
                  nullptr, &status);
    std::u16string in(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    lib->fromUtf8(in.data(), units, nullptr, s.data(), static_cast<int32_t>(s.size()), kReplacement,
                  nullptr, &status);
    if (U_FAILURE(status)) return asciiCase(s, upper);
    // Full case mappings may lengthen the text (ß -> SS): ask for the size first.
    const auto mapper = upper ? lib->toUpper : lib->toLower;
    std::u16string mapped(in.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n = mapper(mapped.data(), static_cast<int32_t>(mapped.size()), in.data(),
                                 units, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            mapped.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return asciiCase(s, upper);
        mapped.resize(static_cast<std::size_t>(n));
        break;
    }
    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    lib->toUtf8(nullptr, 0, &bytes, mapped.data(), static_cast<int32_t>(mapped.size()),
                kReplacement, nullptr, &status);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    lib->toUtf8(out.data(), bytes, nullptr, mapped.data(), static_cast<int32_t>(mapped.size()),
                kReplacement, nullptr, &status);
    return U_FAILURE(status) ? asciiCase(s, upper) : out;
}

// Unicode's White_Space property, a fixed list.
bool isWhiteSpace(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string toLower(std::string_view s) {
    return changeCase(s, false);
}
std::string toUpper(std::string_view s) {
    return changeCase(s, true);
}

std::string_view trim(std::string_view s) {
    auto spaceAt = [&](std::size_t i, std::size_t& len) {
        UChar32 c;
        int32_t j = static_cast<int32_t>(i);
        U8_NEXT(s.data(), j, static_cast<int32_t>(s.size()), c);
        len = static_cast<std::size_t>(j) - i;
        return c >= 0 && isWhiteSpace(c);
    };
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && spaceAt(begin, len))
        begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        if (!spaceAt(start, len) || start + len != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

} // namespace varnhold::text
