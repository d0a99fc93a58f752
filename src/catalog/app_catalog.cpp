#include "catalog/app_catalog.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#include "util/files.h"
#include "util/unicode.h"

namespace varnhold::catalog {
namespace {

// A decoding failure with a message naming the offending key or byte.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// What a byte can be to the reader: one table load per byte of the text.
enum : unsigned char { kSpace = 1, kPlain = 2 };
constexpr auto kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = kPlain; // needs no escape or UTF-8 check
    t['"'] = t['\\'] = 0;
    t[' '] = kSpace | kPlain;
    t['\n'] = t['\r'] = t['\t'] = kSpace;
    return t;
}();
constexpr bool is(char c, unsigned char cls) {
    return kByteClass[static_cast<unsigned char>(c)] & cls;
}

// A strict JSON reader (RFC 8259: UTF-8, no comments, nothing after the
// document) that decodes the catalog's own keys straight into its store and
// only checks the grammar of everything else. It reads a document in memory,
// or a file a piece at a time; nothing it hands out points into its buffer,
// so the text of a file is never held whole.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_p(text.data()), m_n(text.size()) { start(); }
    Reader(int fd, std::size_t maxBytes) : m_fd(fd), m_max(maxBytes), m_buffer(kPiece) {
        m_p = m_buffer.data();
        start();
    }

    [[noreturn]] void fail(const std::string& what) const { failAt(what, m_base + m_i); }
    [[noreturn]] void failAt(const std::string& what, std::size_t at) const {
        throw DecodeError(what + " at byte " + std::to_string(at));
    }

    void skipSpace() {
        for (;;) {
            while (m_i < m_n && is(m_p[m_i], kSpace))
                ++m_i;
            if (m_i < m_n || !want(1)) return;
        }
    }
    // The next byte that is not white space; '\0' at the end of the text. A
    // NUL byte is no JSON anywhere, so taking one for the end fails too.
    char peek() {
        skipSpace();
        return m_i < m_n ? m_p[m_i] : '\0';
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++m_i;
    }
    // After a value inside a container: true for ',', false for its end.
    bool more(char close) {
        const char c = peek();
        if (c == ',') {
            ++m_i;
            return true;
        }
        if (c != close) fail(std::string("expected ',' or '") + close + "'");
        ++m_i;
        return false;
    }
    void end() {
        if (peek() != '\0' || m_i != m_n) fail("unexpected text after the document");
    }

    bool nextIsNull() {
        if (peek() != 'n') return false;
        literal("null");
        return true;
    }

    // Appends the string at the reader, decoded, to `out`.
    void stringInto(std::string& out) {
        if (peek() != '"') fail("expected a string");
        ++m_i;
        for (;;) {
            // Copy the plain run in one go.
            std::size_t j = m_i;
            while (j < m_n && is(m_p[j], kPlain))
                ++j;
            out.append(m_p + m_i, j - m_i);
            m_i = j;
            if (m_i == m_n) {
                if (!want(1)) fail("unterminated string");
                continue;
            }
            const auto c = static_cast<unsigned char>(m_p[m_i]);
            if (c == '"') {
                ++m_i;
                return;
            }
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {
                want(4);
                const std::size_t n = utf8Length();
                out.append(m_p + m_i, n);
                m_i += n;
                continue;
            }
            want(12); // the longest escape: a surrogate pair
            escape(out);
        }
    }
    std::string string() {
        std::string out;
        stringInto(out);
        return out;
    }

    std::vector<std::string> strings(std::string_view key) {
        if (peek() != '[') fail(quoted(key) + " is not an array");
        ++m_i;
        if (peek() == ']') {
            ++m_i;
            return {};
        }
        std::vector<std::string> out;
        do {
            if (peek() != '"') fail(quoted(key) + " holds a non-string element");
            out.push_back(string());
        } while (more(']'));
        return out;
    }

    bool boolean(const char* key) {
        const char c = peek();
        if (c == 't') {
            literal("true");
            return true;
        }
        if (c == 'f') {
            literal("false");
            return false;
        }
        fail(quoted(key) + " is not a boolean");
    }

    // Any JSON value, checked and passed over. Iterative: a deeply nested
    // value cannot exhaust the stack.
    void skipValue() {
        std::vector<char> open;
        for (;;) {
            const char c = peek();
            if (c == '{' || c == '[') {
                ++m_i;
                const char close = c == '{' ? '}' : ']';
                if (peek() == close) {
                    ++m_i;
                } else {
                    open.push_back(close);
                    if (close == '}') key({});
                    continue;
                }
            } else if (c == '"') {
                m_skipped.clear();
                stringInto(m_skipped);
            } else if (c == 't') {
                literal("true");
            } else if (c == 'f') {
                literal("false");
            } else if (c == 'n') {
                literal("null");
            } else {
                number();
            }
            // A value ended: close what it ended, or go on to the next one.
            for (;;) {
                if (open.empty()) return;
                if (more(open.back())) {
                    if (open.back() == '}') key({});
                    break;
                }
                open.pop_back();
            }
        }
    }

    // An object's next key and its colon: the key's position in `known`, or
    // known.size() for another one. A key without escapes is compared where
    // it lies, before anything more is read; the comparing starts at
    // `expected`, as keys mostly come in the order of `known`.
    std::size_t key(std::span<const std::string_view> known, std::size_t expected = 0) {
        if (peek() != '"') fail("expected a key");
        std::size_t j = m_i + 1;
        while (j < m_n && is(m_p[j], kPlain))
            ++j;
        std::string_view k;
        if (j < m_n && m_p[j] == '"') {
            k = std::string_view(m_p + m_i + 1, j - m_i - 1);
            m_i = j + 1;
        } else {
            m_key.clear();
            stringInto(m_key);
            k = m_key;
        }
        std::size_t which = known.size();
        for (std::size_t n = 0; n < known.size(); ++n) {
            const std::size_t at = (expected + n) % known.size();
            if (known[at] == k) {
                which = at;
                break;
            }
        }
        expect(':');
        return which;
    }

  private:
    // Bytes read from a file at a time: far more than any token needs ahead.
    static constexpr std::size_t kPiece = 64 << 10;

    void start() {
        if (want(3) && std::memcmp(m_p + m_i, "\xEF\xBB\xBF", 3) == 0)
            m_i += 3; // a byte-order mark is tolerated
    }

    // Tries to have `n` bytes ahead of the reader; false when the text ends
    // first. Reads the next piece of a file when the buffer runs out.
    bool want(std::size_t n) {
        if (m_n - m_i >= n) return true;
        if (m_fd < 0 || m_atEnd) return false;
        // Nothing before the reader is needed again.
        std::memmove(m_buffer.data(), m_buffer.data() + m_i, m_n - m_i);
        m_base += m_i;
        m_n -= m_i;
        m_i = 0;
        while (m_n - m_i < n && !m_atEnd) {
            const ssize_t got = ::read(m_fd, m_buffer.data() + m_n, m_buffer.size() - m_n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(std::string("the file could not be read: ") + std::strerror(errno));
            if (got == 0) {
                m_atEnd = true;
                break;
            }
            m_n += static_cast<std::size_t>(got);
            // A file that grows while it is read is held to the same limit.
            if (m_base + m_n > m_max) fail("the file is larger than the read limit");
        }
        return m_n - m_i >= n;
    }

    void literal(std::string_view word) {
        if (!want(word.size()) || std::string_view(m_p + m_i, word.size()) != word)
            fail("invalid literal");
        m_i += word.size();
    }

    char next() { return want(1) ? m_p[m_i] : '\0'; }

    void number() {
        const std::size_t start = m_base + m_i;
        auto digits = [&] {
            std::size_t count = 0;
            for (;;) {
                for (; m_i < m_n && m_p[m_i] >= '0' && m_p[m_i] <= '9'; ++m_i)
                    ++count;
                if (m_i < m_n || !want(1)) return count;
            }
        };
        if (next() == '-') ++m_i;
        if (next() == '0')
            ++m_i;
        else if (digits() == 0)
            failAt("expected a value", start);
        if (next() == '.') {
            ++m_i;
            if (digits() == 0) fail("invalid number");
        }
        if (next() == 'e' || next() == 'E') {
            ++m_i;
            if (next() == '+' || next() == '-') ++m_i;
            if (digits() == 0) fail("invalid number");
        }
    }

    // Bytes of the well-formed UTF-8 sequence at m_i (no overlong forms, no surrogates).
    std::size_t utf8Length() {
        const auto at = [&](std::size_t k) {
            return m_i + k < m_n ? static_cast<unsigned char>(m_p[m_i + k]) : 0;
        };
        const unsigned char b = at(0);
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t n = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            fail("invalid UTF-8");
        }
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char c = at(k);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) fail("invalid UTF-8");
        }
        return n;
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k, ++m_i) {
            const char c = m_i < m_n ? m_p[m_i] : '\0';
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid \\u escape");
        }
        return v;
    }

    void escape(std::string& out) {
        ++m_i; // the backslash
        const char c = m_i < m_n ? m_p[m_i++] : '\0';
        switch (c) {
        case '"':
            out += '"';
            return;
        case '\\':
            out += '\\';
            return;
        case '/':
            out += '/';
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u':
            break;
        default:
            fail("invalid escape");
        }
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("unpaired surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_n - m_i < 2 || m_p[m_i] != '\\' || m_p[m_i + 1] != 'u')
                fail("unpaired surrogate");
            m_i += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    const char* m_p = nullptr; // the text, or the buffer of a file
    std::size_t m_i = 0;       // the reader, in m_p
    std::size_t m_n = 0;       // bytes at m_p
    std::size_t m_base = 0;    // bytes of the file before m_p
    int m_fd = -1;
    std::size_t m_max = 0;
    bool m_atEnd = false;
    std::vector<char> m_buffer;
    std::string m_key, m_skipped;
};

// Calls `onKey(k)` for each member of the object at the reader, with `k` the
// key's position in `known` (known.size() for another key); `onKey` reads the
// value. A key given twice counts with its last value.
template <typename OnKey>
void forEachMember(Reader& r, const char* what, std::span<const std::string_view> known,
                   OnKey onKey) {
    if (r.peek() != '{') throw DecodeError(std::string(what) + " is not an object");
    r.expect('{');
    if (r.peek() == '}') {
        r.expect('}');
        return;
    }
    std::size_t expected = 0;
    do {
        const std::size_t k = r.key(known, expected);
        expected = k + 1;
        onKey(k);
    } while (r.more('}'));
}

// `null` counts as absent; any other type than the expected one fails the load.
std::optional<std::string> optString(Reader& r, std::string_view key) {
    if (r.nextIsNull()) return std::nullopt;
    if (r.peek() != '"') throw DecodeError(quoted(key) + " is not a string");
    return r.string();
}

std::vector<std::string> optStrings(Reader& r, std::string_view key) {
    if (r.nextIsNull()) return {};
    return r.strings(key);
}

// Calls `onElement()` for each element of the array at the reader.
template <typename OnElement>
void forEachElement(Reader& r, std::string_view key, OnElement onElement) {
    if (r.peek() != '[') throw DecodeError(quoted(key) + " is not an array");
    r.expect('[');
    if (r.peek() == ']') {
        r.expect(']');
        return;
    }
    do
        onElement();
    while (r.more(']'));
}

} // namespace

namespace {

// A piece of the store's text.
struct Text {
    std::uint32_t offset = 0, size = 0;
};
// A run of the store's list elements.
struct List {
    std::uint32_t first = 0, size = 0;
};
// An app as the store keeps it: some 100 bytes, where its CatalogApp takes
// 360 and a heap block for each list and each longer string.
struct Record {
    Text id, name, category, vertical, primaryModality, capture, connector, tier;
    List bundleIds, webHosts, modalities, workflowNodes;
    bool isBrowser = false;
};
// Where a distinct bundle identifier is listed.
struct Listing {
    std::uint32_t firstPosition; // among all listed identifiers, in catalog order
    std::uint32_t firstApp;      // for the prefix step: the earliest listing wins ties
    std::uint32_t lastApp;       // for the exact step: a later app takes the identifier
    std::uint32_t chars;
};
struct Host {
    Text host; // lower-cased
    std::uint32_t app;
    std::uint32_t chars;
};

} // namespace

// Everything one catalog holds, built once and then only read: each string
// of every app in one block of text, the apps as records of pieces of it, and
// the indexes over views of it.
struct CatalogData {
    std::string version = "0";
    std::vector<std::string> modalities;
    std::vector<CatalogCategory> categories;

    std::string text;
    std::vector<Text> items; // the elements of the apps' lists
    std::vector<Record> records;
    Record defaults; // the values of absent keys

    ExactIndex ids; // each distinct bundle identifier, numbered
    std::vector<Listing> listings;
    std::vector<bool>
        prefixByteLengths;   // which byte lengths an identifier of 6 or more characters has
    std::vector<Host> hosts; // longest first, stable
    std::vector<std::string_view> hostViews;
    SubstringIndex hostIndex;
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> labels;
    // The CatalogApp of each record once it was asked for.
    std::unique_ptr<std::atomic<const CatalogApp*>[]> made;

    CatalogData() {
        const CatalogApp absent;
        defaults.category = add(absent.category);
        defaults.vertical = add(absent.vertical);
        defaults.primaryModality = add(absent.primaryModality);
        defaults.capture = add(absent.capture);
        defaults.connector = add(absent.connector);
        defaults.tier = add(absent.tier);
    }
    CatalogData(const CatalogData&) = delete;
    CatalogData& operator=(const CatalogData&) = delete;
    ~CatalogData() {
        if (made)
            for (std::size_t i = 0; i < records.size(); ++i)
                delete made[i].load(std::memory_order_relaxed);
    }

    std::string_view view(Text t) const { return {text.data() + t.offset, t.size}; }
    const Text* begin(List l) const { return items.data() + l.first; }
    const Text* end(List l) const { return items.data() + l.first + l.size; }

    // The text appended since `offset`.
    Text since(std::size_t offset) const {
        if (text.size() > UINT32_MAX) throw std::length_error("the catalog's text passes 4 GiB");
        return {static_cast<std::uint32_t>(offset),
                static_cast<std::uint32_t>(text.size() - offset)};
    }
    Text add(std::string_view s) {
        const std::size_t from = text.size();
        text.append(s);
        return since(from);
    }
    // The list of the items appended since `first`.
    List listSince(std::size_t first) const {
        if (items.size() > UINT32_MAX)
            throw std::length_error("the catalog holds too many strings");
        return {static_cast<std::uint32_t>(first),
                static_cast<std::uint32_t>(items.size() - first)};
    }
    List add(const std::vector<std::string>& strings) {
        const std::size_t first = items.size();
        for (const std::string& s : strings)
            items.push_back(add(s));
        return listSince(first);
    }

    Record record(const CatalogApp& app) {
        Record r;
        r.id = add(app.id);
        r.name = add(app.name);
        r.category = add(app.category);
        r.vertical = add(app.vertical);
        r.bundleIds = add(app.bundleIds);
        r.webHosts = add(app.webHosts);
        r.modalities = add(app.modalities);
        r.primaryModality = add(app.primaryModality);
        r.capture = add(app.capture);
        r.connector = add(app.connector);
        r.tier = add(app.tier);
        r.workflowNodes = add(app.workflowNodes);
        r.isBrowser = app.isBrowser;
        return r;
    }

    std::vector<std::string> strings(List l) const {
        std::vector<std::string> out;
        out.reserve(l.size);
        for (const Text* t = begin(l); t != end(l); ++t)
            out.emplace_back(view(*t));
        return out;
    }
    CatalogApp make(const Record& r) const {
        CatalogApp a;
        a.id = view(r.id);
        a.name = view(r.name);
        a.category = view(r.category);
        a.vertical = view(r.vertical);
        a.bundleIds = strings(r.bundleIds);
        a.webHosts = strings(r.webHosts);
        a.modalities = strings(r.modalities);
        a.primaryModality = view(r.primaryModality);
        a.capture = view(r.capture);
        a.connector = view(r.connector);
        a.tier = view(r.tier);
        a.workflowNodes = strings(r.workflowNodes);
        a.isBrowser = r.isBrowser;
        return a;
    }

    // Safe from any thread: two that make the same record at once keep the
    // first one stored.
    const CatalogApp& app(std::size_t i) const {
        if (const CatalogApp* ready = made[i].load(std::memory_order_acquire)) return *ready;
        auto fresh = std::make_unique<CatalogApp>(make(records[i]));
        const CatalogApp* stored = nullptr;
        if (made[i].compare_exchange_strong(stored, fresh.get(), std::memory_order_acq_rel))
            return *fresh.release();
        return *stored;
    }

    // Builds the indexes once every record is in.
    void index();
};

namespace {

// Printable ASCII is a character a byte: CR LF, the one ASCII pair that makes
// a single character, is not printable.
bool printableAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

void CatalogData::index() {
    if (records.size() > UINT32_MAX) throw std::length_error("the catalog holds too many apps");
    // The lower-cased hosts go into the text first: after them it does not
    // change, so views of it stay valid.
    for (std::uint32_t app = 0; app < records.size(); ++app) {
        for (const Text* t = begin(records[app].webHosts); t != end(records[app].webHosts); ++t) {
            const std::string_view written = view(*t);
            // Lower-case ASCII, the common case, is its own lower case.
            if (printableAscii(written) && std::none_of(written.begin(), written.end(), [](char c) {
                    return c >= 'A' && c <= 'Z';
                })) {
                hosts.push_back({*t, app, static_cast<std::uint32_t>(written.size())});
                continue;
            }
            const std::string lower = text::toLower(written);
            const Text host = lower == written ? *t : add(lower);
            hosts.push_back({host, app, static_cast<std::uint32_t>(text::charCount(lower))});
        }
    }
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const Host& a, const Host& b) { return a.chars > b.chars; });
    hostViews.reserve(hosts.size());
    for (const Host& h : hosts)
        hostViews.push_back(view(h.host));
    // The text no longer changes: a large catalog builds its two indexes side
    // by side. A small one is done sooner than a thread starts.
    std::exception_ptr hostsFault;
    std::thread hostsBuilder;
    if (hostViews.size() >= 20000)
        hostsBuilder = std::thread([this, &hostsFault] {
            try {
                hostIndex.build(hostViews);
            } catch (...) {
                hostsFault = std::current_exception();
            }
        });
    else
        hostIndex.build(hostViews);
    struct Joiner {
        std::thread& t;
        void join() {
            if (t.joinable()) t.join();
        }
        ~Joiner() { join(); }
    } joiner{hostsBuilder};

    // The identifiers in catalog order, with their hashes first, so that the
    // slot of each one is asked for a few identifiers before it is added.
    std::vector<std::size_t> hashes;
    for (const Record& r : records)
        for (const Text* t = begin(r.bundleIds); t != end(r.bundleIds); ++t)
            hashes.push_back(ExactIndex::hash(view(*t)));
    constexpr std::size_t kAhead = 16;
    ids.reserve(hashes.size());
    listings.reserve(hashes.size());
    std::uint32_t position = 0;
    for (std::uint32_t app = 0; app < records.size(); ++app) {
        for (const Text* t = begin(records[app].bundleIds); t != end(records[app].bundleIds);
             ++t, ++position) {
            if (position + kAhead < hashes.size()) ids.prefetch(hashes[position + kAhead]);
            const std::string_view id = view(*t);
            const std::size_t number = ids.add(id, hashes[position]);
            if (number < listings.size()) {
                listings[number].lastApp = app;
                continue;
            }
            const auto chars =
                static_cast<std::uint32_t>(printableAscii(id) ? id.size() : text::charCount(id));
            listings.push_back({position, app, app, chars});
            if (chars < AppCatalog::kMinPrefixChars) continue; // matches only by the exact step
            if (prefixByteLengths.size() <= id.size()) prefixByteLengths.resize(id.size() + 1);
            prefixByteLengths[id.size()] = true;
        }
    }
    for (const CatalogCategory& c : categories)
        labels.try_emplace(c.id, c.label);
    joiner.join();
    if (hostsFault) std::rethrow_exception(hostsFault);
    made = std::make_unique<std::atomic<const CatalogApp*>[]>(records.size());
}

namespace {

// The string of `key`, appended to the store's text; nullopt for null.
std::optional<Text> optText(Reader& r, CatalogData& d, std::string_view key) {
    if (r.nextIsNull()) return std::nullopt;
    if (r.peek() != '"') throw DecodeError(quoted(key) + " is not a string");
    const std::size_t from = d.text.size();
    r.stringInto(d.text);
    return d.since(from);
}

// The array of strings of `key`, appended to the store; empty for null.
List optList(Reader& r, CatalogData& d, std::string_view key) {
    if (r.nextIsNull()) return {};
    const std::size_t first = d.items.size();
    forEachElement(r, key, [&] {
        if (r.peek() != '"') throw DecodeError(quoted(key) + " holds a non-string element");
        const std::size_t from = d.text.size();
        r.stringInto(d.text);
        d.items.push_back(d.since(from));
    });
    return d.listSince(first);
}

// An app's keys, in the order the shipped file writes them.
enum AppKey {
    kId,
    kName,
    kCategory,
    kVertical,
    kBundleIds,
    kWebHosts,
    kModalities,
    kPrimaryModality,
    kCapture,
    kConnector,
    kTier,
    kWorkflowNodes,
    kIsBrowser,
};
constexpr std::array<std::string_view, 13> kAppKeys = {
    "id",        "name",           "category",         "vertical", "bundle_ids",
    "web_hosts", "modalities",     "primary_modality", "capture",  "connector",
    "tier",      "workflow_nodes", "is_browser"};

Record decodeApp(Reader& r, CatalogData& d) {
    Record app = d.defaults;
    std::optional<Text> id, name, category, vertical, primary, capture, connector, tier;
    std::optional<bool> isBrowser;
    forEachMember(r, "an app", kAppKeys, [&](std::size_t k) {
        switch (k) {
        case kId:
            id = optText(r, d, kAppKeys[k]);
            break;
        case kName:
            name = optText(r, d, kAppKeys[k]);
            break;
        case kCategory:
            category = optText(r, d, kAppKeys[k]);
            break;
        case kVertical:
            vertical = optText(r, d, kAppKeys[k]);
            break;
        case kBundleIds:
            app.bundleIds = optList(r, d, kAppKeys[k]);
            break;
        case kWebHosts:
            app.webHosts = optList(r, d, kAppKeys[k]);
            break;
        case kModalities:
            app.modalities = optList(r, d, kAppKeys[k]);
            break;
        case kPrimaryModality:
            primary = optText(r, d, kAppKeys[k]);
            break;
        case kCapture:
            capture = optText(r, d, kAppKeys[k]);
            break;
        case kConnector:
            connector = optText(r, d, kAppKeys[k]);
            break;
        case kTier:
            tier = optText(r, d, kAppKeys[k]);
            break;
        case kWorkflowNodes:
            app.workflowNodes = optList(r, d, kAppKeys[k]);
            break;
        case kIsBrowser:
            isBrowser = r.nextIsNull() ? std::nullopt : std::optional(r.boolean("is_browser"));
            break;
        default:
            r.skipValue();
        }
    });
    if (!id) throw DecodeError("missing \"id\"");
    if (!name) throw DecodeError("missing \"name\"");
    app.id = *id;
    app.name = *name;
    app.category = category.value_or(d.defaults.category);
    app.vertical = vertical.value_or(d.defaults.vertical);
    if (primary)
        app.primaryModality = *primary;
    else if (app.modalities.size > 0)
        app.primaryModality = d.items[app.modalities.first];
    app.capture = capture.value_or(d.defaults.capture);
    app.connector = connector.value_or(d.defaults.connector);
    app.tier = tier.value_or(d.defaults.tier);
    app.isBrowser = isBrowser.value_or(false);
    return app;
}

// Asks for huge pages where the system leaves that to each program (a
// whole 2 MiB stretch of the block only, so nothing around it changes).
void adviseHugePages(const void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (start + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The whole document at the reader, of about `size` bytes. Throws on any fault.
std::shared_ptr<CatalogData> decode(Reader& r, std::size_t size) {
    auto d = std::make_shared<CatalogData>();
    // Room for what a document of this size holds in the shipped layout
    // (some 440 bytes an app, a third of them string text): room never
    // used is never touched, so it takes no memory, and a store that
    // outgrows it is not copied on the way at every doubling.
    d->text.reserve(size / 2);
    d->records.reserve(size / 256);
    d->items.reserve(size / 64);
    // Most of a large catalog's load was the kernel faulting in these pages
    // one at a time; in huge pages it takes a tenth of the faults.
    adviseHugePages(d->text.data(), d->text.capacity());
    adviseHugePages(d->records.data(), d->records.capacity() * sizeof(Record));
    adviseHugePages(d->items.data(), d->items.capacity() * sizeof(Text));
    bool haveApps = false;
    constexpr std::array<std::string_view, 5> kKeys = {"schema", "version", "modalities",
                                                       "categories", "apps"};
    constexpr std::array<std::string_view, 2> kCategoryKeys = {"id", "label"};
    forEachMember(r, "the document", kKeys, [&](std::size_t k) {
        switch (k) {
        case 0:
            (void)optString(r, kKeys[k]); // checked for its type, not kept
            break;
        case 1:
            d->version = optString(r, kKeys[k]).value_or("0");
            break;
        case 2:
            d->modalities = optStrings(r, kKeys[k]);
            break;
        case 3:
            d->categories.clear();
            if (r.nextIsNull()) break;
            forEachElement(r, kKeys[k], [&] {
                std::optional<std::string> id, label;
                forEachMember(r, "a category", kCategoryKeys, [&](std::size_t ck) {
                    if (ck == 0)
                        id = optString(r, kCategoryKeys[ck]);
                    else if (ck == 1)
                        label = optString(r, kCategoryKeys[ck]);
                    else
                        r.skipValue();
                });
                if (!id) throw DecodeError("missing \"id\"");
                if (!label) throw DecodeError("missing \"label\"");
                d->categories.push_back({std::move(*id), std::move(*label)});
            });
            break;
        case 4:
            d->records.clear();
            haveApps = !r.nextIsNull();
            if (haveApps)
                forEachElement(r, kKeys[k], [&] { d->records.push_back(decodeApp(r, *d)); });
            break;
        default:
            r.skipValue();
        }
    });
    r.end();
    if (!haveApps) throw DecodeError("missing \"apps\"");
    d->index();
    return d;
}

} // namespace

std::size_t AppList::size() const {
    return m_data->records.size();
}

const CatalogApp& AppList::operator[](std::size_t i) const {
    return m_data->app(i);
}

const CatalogApp& AppList::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("no app at " + std::to_string(i));
    return m_data->app(i);
}

AppList::operator std::vector<CatalogApp>() const {
    std::vector<CatalogApp> out;
    out.reserve(size());
    for (const Record& r : m_data->records)
        out.push_back(m_data->make(r));
    return out;
}

const CatalogApp& AppList::iterator::operator*() const {
    return m_data->app(m_at);
}

void ExactIndex::reserve(std::size_t n) {
    std::size_t slots = 8;
    while (3 * slots < 4 * n)
        slots *= 2;
    m_slots.assign(slots, kFree);
    m_keys.clear();
    m_keys.reserve(n);
}

std::size_t ExactIndex::slot(std::string_view key, std::size_t h) const {
    const std::size_t mask = m_slots.size() - 1;
    const std::uint64_t tag = static_cast<std::uint64_t>(h) >> 32;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint64_t s = m_slots[i];
        if (s == kFree) return i;
        if ((s >> 32) == tag && m_keys[static_cast<std::uint32_t>(s)] == key) return i;
    }
}

std::size_t ExactIndex::add(std::string_view key, std::size_t h) {
    if (4 * (m_keys.size() + 1) > 3 * m_slots.size()) {
        // More keys than reserved: renumber them, in order, into a table twice the size.
        auto old = std::move(m_keys);
        reserve(std::max<std::size_t>(2 * old.size(), 8));
        for (std::string_view k : old)
            add(k);
    }
    std::uint64_t& s = m_slots[slot(key, h)];
    if (s != kFree) return static_cast<std::uint32_t>(s);
    s = (static_cast<std::uint64_t>(h) >> 32 << 32) | m_keys.size();
    m_keys.push_back(key);
    return m_keys.size() - 1;
}

std::size_t ExactIndex::find(std::string_view key) const {
    if (m_slots.empty()) return npos;
    const std::uint64_t s = m_slots[slot(key, hash(key))];
    return s == kFree ? npos : static_cast<std::uint32_t>(s);
}

namespace {

// The `width` (8 or 4) bytes at `p` as a number. Each width is a copy of a
// fixed size, which compiles to one load: a copy of a variable size was a
// call to memcpy for every piece.
std::uint64_t pieceAt(const char* p, std::size_t width) {
    if (width == 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t mix(std::uint64_t v) {
    return v * 0x9E3779B97F4A7C15ull;
}

} // namespace

void SubstringIndex::Table::build(std::size_t w, const std::vector<std::string_view>& needles,
                                  const std::vector<std::uint32_t>& which) {
    width = w;
    filed.clear();
    buckets.clear();
    if (which.empty()) return;
    // How many pieces of all the needles fall on each counter: collisions only
    // overcount, which at worst files a needle under a busier piece. At most
    // 2^16 counters, which stay in the cache: a table of a million took most
    // of the build in misses.
    std::size_t pieces = 0;
    for (std::uint32_t n : which)
        pieces += needles[n].size() - width + 1;
    int bits = 10;
    while (bits < 16 && (std::size_t{1} << bits) < 2 * pieces)
        ++bits;
    std::vector<std::uint32_t> counts(std::size_t{1} << bits);
    const auto counter = [&](const char* p) { return mix(pieceAt(p, width)) >> (64 - bits); };
    for (std::uint32_t n : which)
        for (std::size_t i = 0; i + width <= needles[n].size(); ++i)
            ++counts[counter(needles[n].data() + i)];

    struct Choice {
        std::uint64_t piece;
        Filed at;
    };
    std::vector<Choice> chosen;
    chosen.reserve(which.size());
    for (std::uint32_t n : which) {
        const std::string_view s = needles[n];
        std::size_t offset = 0;
        std::uint32_t fewest = UINT32_MAX;
        for (std::size_t i = 0; i + width <= s.size(); ++i) {
            if (const std::uint32_t c = counts[counter(s.data() + i)]; c < fewest) {
                fewest = c;
                offset = i;
            }
        }
        chosen.push_back(
            {pieceAt(s.data() + offset, width), {n, static_cast<std::uint32_t>(offset)}});
    }
    counts = {};
    // Under each piece the needles keep their order, so a search can stop at
    // the first one that matches.
    std::sort(chosen.begin(), chosen.end(), [](const Choice& a, const Choice& b) {
        return a.piece != b.piece ? a.piece < b.piece : a.at.needle < b.at.needle;
    });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        distinct += i == 0 || chosen[i].piece != chosen[i - 1].piece;
    bits = 3;
    while ((std::size_t{1} << bits) < 2 * distinct)
        ++bits;
    shift = 64 - bits;
    buckets.assign(std::size_t{1} << bits, Bucket{});
    const std::size_t mask = buckets.size() - 1;
    filed.reserve(chosen.size());
    for (std::size_t i = 0; i < chosen.size();) {
        std::size_t j = i;
        while (j < chosen.size() && chosen[j].piece == chosen[i].piece)
            filed.push_back(chosen[j++].at);
        std::size_t k = mix(chosen[i].piece) >> shift;
        while (buckets[k].end != 0)
            k = (k + 1) & mask;
        buckets[k] = {chosen[i].piece, static_cast<std::uint32_t>(i),
                      static_cast<std::uint32_t>(j)};
        i = j;
    }
}

const SubstringIndex::Bucket* SubstringIndex::Table::find(std::uint64_t piece) const {
    const std::size_t mask = buckets.size() - 1;
    for (std::size_t k = mix(piece) >> shift;; k = (k + 1) & mask) {
        const Bucket& b = buckets[k];
        if (b.end == 0) return nullptr;
        if (b.piece == piece) return &b;
    }
}

void SubstringIndex::Table::search(std::string_view text,
                                   const std::vector<std::string_view>& needles,
                                   std::size_t& best) const {
    if (buckets.empty()) return;
    for (std::size_t p = 0; p + width <= text.size(); ++p) {
        const Bucket* b = find(pieceAt(text.data() + p, width));
        if (!b) continue;
        for (std::uint32_t f = b->begin; f < b->end; ++f) {
            const Filed at = filed[f];
            if (at.needle >= best) break;
            if (at.offset > p) continue;
            const std::string_view n = needles[at.needle];
            if (text.compare(p - at.offset, n.size(), n) == 0) {
                best = at.needle;
                break;
            }
        }
    }
}

void SubstringIndex::build(const std::vector<std::string_view>& needles) {
    std::vector<std::uint32_t> longer, shorter;
    m_tiny.clear();
    for (std::size_t n = 0; n < needles.size(); ++n) {
        const std::size_t size = needles[n].size();
        if (size >= 8)
            longer.push_back(static_cast<std::uint32_t>(n));
        else if (size >= 4)
            shorter.push_back(static_cast<std::uint32_t>(n));
        else if (size > 0)
            m_tiny.push_back(static_cast<std::uint32_t>(n));
    }
    m_long.build(8, needles, longer);
    m_short.build(4, needles, shorter);
}

std::size_t SubstringIndex::first(std::string_view text,
                                  const std::vector<std::string_view>& needles) const {
    std::size_t best = needles.size();
    m_long.search(text, needles, best);
    m_short.search(text, needles, best);
    for (std::uint32_t n : m_tiny) {
        if (n >= best) break;
        if (text.find(needles[n]) != std::string_view::npos) {
            best = n;
            break;
        }
    }
    return best;
}

AppCatalog::AppCatalog(std::vector<CatalogApp> apps, std::string version,
                       std::vector<std::string> modalities,
                       std::vector<CatalogCategory> categories) {
    auto d = std::make_shared<CatalogData>();
    d->version = std::move(version);
    d->modalities = std::move(modalities);
    d->categories = std::move(categories);
    d->records.reserve(apps.size());
    for (const CatalogApp& app : apps)
        d->records.push_back(d->record(app));
    d->index();
    m_data = std::move(d);
}

LoadResult AppCatalog::load(std::string_view bytes) {
    try {
        Reader r(bytes);
        return AppCatalog(decode(r, bytes.size()));
    } catch (const std::exception& e) {
        return LoadError{e.what()};
    }
}

LoadResult AppCatalog::loadFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto opened = files::openRegular(path, maxBytes);
    if (const auto* fault = std::get_if<files::OpenFault>(&opened)) {
        if (fault->notRegular) return LoadError{"not a regular file"};
        if (fault->tooLarge) return LoadError{"larger than the read limit"};
        return LoadError{std::strerror(fault->error)};
    }
    const auto& file = std::get<files::OpenFile>(opened);
    try {
        Reader r(file.fd(), maxBytes);
        return AppCatalog(decode(r, file.size()));
    } catch (const std::exception& e) {
        return LoadError{e.what()};
    }
}

const std::string& AppCatalog::version() const {
    return m_data->version;
}

const std::vector<std::string>& AppCatalog::modalities() const {
    return m_data->modalities;
}

const std::vector<CatalogCategory>& AppCatalog::categories() const {
    return m_data->categories;
}

const CatalogApp* AppCatalog::appForBundleId(std::string_view bundleId) const {
    const CatalogData& d = *m_data;
    if (const std::size_t n = d.ids.find(bundleId); n != ExactIndex::npos)
        return &d.app(d.listings[n].lastApp);
    // Every entry that begins `bundleId` is one of its own prefixes: look
    // those up. The longest in characters wins, ties to catalog order.
    const Listing* best = nullptr;
    const std::size_t longest = std::min(bundleId.size() + 1, d.prefixByteLengths.size());
    for (std::size_t bytes = 0; bytes < longest; ++bytes) {
        if (!d.prefixByteLengths[bytes]) continue;
        const std::size_t n = d.ids.find(bundleId.substr(0, bytes));
        if (n == ExactIndex::npos) continue;
        const Listing& l = d.listings[n];
        if (l.chars < kMinPrefixChars) continue;
        if (!best || l.chars > best->chars ||
            (l.chars == best->chars && l.firstPosition < best->firstPosition))
            best = &l;
    }
    return best ? &d.app(best->firstApp) : nullptr;
}

const CatalogApp* AppCatalog::appForURL(std::string_view url) const {
    // The first entry, longest first, found anywhere in the lower-cased text.
    // An empty entry would match every address; it matches none.
    const CatalogData& d = *m_data;
    const std::size_t at = d.hostIndex.first(text::toLower(url), d.hostViews);
    return at < d.hosts.size() ? &d.app(d.hosts[at].app) : nullptr;
}

std::string AppCatalog::category(std::string_view id) const {
    if (auto it = m_data->labels.find(id); it != m_data->labels.end()) return it->second;
    return std::string(id);
}

std::vector<AppCatalog::PrefixEntry> AppCatalog::bundlePrefixes() const {
    const CatalogData& d = *m_data;
    std::vector<PrefixEntry> out;
    for (std::size_t app = 0; app < d.records.size(); ++app)
        for (const Text* t = d.begin(d.records[app].bundleIds);
             t != d.end(d.records[app].bundleIds); ++t)
            out.push_back({d.view(*t), text::charCount(d.view(*t)), app});
    return out;
}

std::vector<AppCatalog::HostEntry> AppCatalog::hostEntries() const {
    std::vector<HostEntry> out;
    for (const Host& h : m_data->hosts)
        out.push_back({m_data->view(h.host), h.app});
    return out;
}

} // namespace varnhold::catalog
