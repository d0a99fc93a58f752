#include "util/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

namespace varnhold::text {
namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Creating a break iterator costs far more than using one; keep one per thread.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> bi(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(bi) : nullptr;
    }();
    return it.get();
}

// Byte offset just past the first `n` characters of `s`, or npos when `s` has
// no more than `n` characters. Counts the characters it passed in `counted`.
std::size_t advanceChars(std::string_view s, std::size_t n, std::size_t& counted) {
    counted = 0;
    if (isAscii(s)) {
        // In ASCII only CR LF forms a cluster of more than one byte.
        std::size_t i = 0;
        while (i < s.size()) {
            if (counted == n) return i;
            i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            ++counted;
        }
        return std::string_view::npos;
    }
    icu::BreakIterator* bi = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (!bi || U_FAILURE(status)) {
        utext_close(ut);
        return n < s.size() ? n : std::string_view::npos;
    }
    bi->setText(ut, status);
    std::size_t result = std::string_view::npos;
    for (int32_t pos = bi->next(); pos != icu::BreakIterator::DONE; pos = bi->next()) {
        ++counted;
        if (counted == n && static_cast<std::size_t>(pos) < s.size()) {
            result = static_cast<std::size_t>(pos);
            break;
        }
    }
    utext_close(ut);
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

std::string changeCase(std::string_view s, bool upper) {
    if (isAscii(s)) {
        std::string out(s);
        const char from = upper ? 'a' : 'A', to = upper ? 'A' : 'a';
        for (char& c : out)
            if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    upper ? u.toUpper(icu::Locale::getRoot()) : u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

std::string toLower(std::string_view s) { return changeCase(s, false); }
std::string toUpper(std::string_view s) { return changeCase(s, true); }

std::string_view trim(std::string_view s) {
    auto spaceAt = [&](std::size_t i, std::size_t& len) {
        UChar32 c;
        int32_t j = static_cast<int32_t>(i);
        U8_NEXT(s.data(), j, static_cast<int32_t>(s.size()), c);
        len = static_cast<std::size_t>(j) - i;
        return c >= 0 && u_isUWhiteSpace(c);
    };
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && spaceAt(begin, len)) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the previous code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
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
