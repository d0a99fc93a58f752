#include "catalog/app_catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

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
// document) that decodes the catalog's own keys straight into its types and
// only checks the grammar of everything else. Building a whole JSON tree
// first took most of a start-up's time.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_s(text) {
        if (m_s.starts_with("\xEF\xBB\xBF")) m_i = 3; // a byte-order mark is tolerated
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw DecodeError(what + " at byte " + std::to_string(m_i));
    }

    void skipSpace() {
        while (m_i < m_s.size() && is(m_s[m_i], kSpace))
            ++m_i;
    }
    char peek() {
        skipSpace();
        return m_i < m_s.size() ? m_s[m_i] : '\0';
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
        if (peek() != '\0' || m_i != m_s.size()) fail("unexpected text after the document");
    }

    bool nextIsNull() {
        if (peek() != 'n') return false;
        literal("null");
        return true;
    }

    std::string string() {
        if (peek() != '"') fail("expected a string");
        ++m_i;
        std::string out;
        for (;;) {
            // Copy the plain run in one go.
            std::size_t j = m_i;
            while (j < m_s.size() && is(m_s[j], kPlain))
                ++j;
            out.append(m_s, m_i, j - m_i);
            m_i = j;
            if (m_i >= m_s.size()) fail("unterminated string");
            const auto c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {
                const std::size_t n = utf8Length();
                out.append(m_s, m_i, n);
                m_i += n;
                continue;
            }
            escape(out);
        }
    }

    std::vector<std::string> strings(std::string_view key) {
        if (peek() != '[') fail(quoted(key) + " is not an array");
        ++m_i;
        if (peek() == ']') {
            ++m_i;
            return {};
        }
        // Gathered first, so the array is allocated once at its size.
        m_elements.clear();
        do {
            if (peek() != '"') fail(quoted(key) + " holds a non-string element");
            m_elements.push_back(string());
        } while (more(']'));
        return {std::make_move_iterator(m_elements.begin()),
                std::make_move_iterator(m_elements.end())};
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
                    if (close == '}') key();
                    continue;
                }
            } else if (c == '"') {
                (void)string();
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
                    if (open.back() == '}') key();
                    break;
                }
                open.pop_back();
            }
        }
    }

    // An object's next key and its colon. A key without escapes is a view of
    // the text itself; one with them is kept by the reader.
    std::string_view key() {
        if (peek() != '"') fail("expected a key");
        std::size_t j = m_i + 1;
        while (j < m_s.size() && is(m_s[j], kPlain))
            ++j;
        std::string_view k;
        if (j < m_s.size() && m_s[j] == '"') {
            k = m_s.substr(m_i + 1, j - m_i - 1);
            m_i = j + 1;
        } else {
            k = m_keys.emplace_back(string());
        }
        expect(':');
        return k;
    }

  private:
    void literal(std::string_view word) {
        if (m_s.substr(m_i, word.size()) != word) fail("invalid literal");
        m_i += word.size();
    }

    void number() {
        const std::size_t start = m_i;
        auto digits = [&] {
            const std::size_t from = m_i;
            while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9')
                ++m_i;
            return m_i - from;
        };
        if (m_i < m_s.size() && m_s[m_i] == '-') ++m_i;
        if (m_i < m_s.size() && m_s[m_i] == '0') {
            ++m_i;
        } else if (digits() == 0) {
            m_i = start;
            fail("expected a value");
        }
        if (m_i < m_s.size() && m_s[m_i] == '.') {
            ++m_i;
            if (digits() == 0) fail("invalid number");
        }
        if (m_i < m_s.size() && (m_s[m_i] == 'e' || m_s[m_i] == 'E')) {
            ++m_i;
            if (m_i < m_s.size() && (m_s[m_i] == '+' || m_s[m_i] == '-')) ++m_i;
            if (digits() == 0) fail("invalid number");
        }
    }

    // Bytes of the well-formed UTF-8 sequence at m_i (no overlong forms, no surrogates).
    std::size_t utf8Length() {
        const auto at = [&](std::size_t k) {
            return m_i + k < m_s.size() ? static_cast<unsigned char>(m_s[m_i + k]) : 0;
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
            const char c = m_i < m_s.size() ? m_s[m_i] : '\0';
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
        const char c = m_i < m_s.size() ? m_s[m_i++] : '\0';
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
            if (m_s.substr(m_i, 2) != "\\u") fail("unpaired surrogate");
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

    std::string_view m_s;
    std::size_t m_i = 0;
    std::deque<std::string> m_keys; // escaped keys; a deque keeps them in place
    std::vector<std::string> m_elements;
};

// Calls `onKey(key)` for each member of the object at the reader; `onKey`
// reads the value. A key given twice counts with its last value, as before.
template <typename OnKey> void forEachMember(Reader& r, const char* what, OnKey onKey) {
    if (r.peek() != '{') throw DecodeError(std::string(what) + " is not an object");
    r.expect('{');
    if (r.peek() == '}') {
        r.expect('}');
        return;
    }
    do {
        const std::string_view k = r.key();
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

CatalogApp decodeApp(Reader& r) {
    CatalogApp app;
    std::optional<std::string> id, name, category, vertical, primary, capture, connector, tier;
    std::optional<bool> isBrowser;
    forEachMember(r, "an app", [&](std::string_view k) {
        if (k == "id")
            id = optString(r, k);
        else if (k == "name")
            name = optString(r, k);
        else if (k == "category")
            category = optString(r, k);
        else if (k == "vertical")
            vertical = optString(r, k);
        else if (k == "bundle_ids")
            app.bundleIds = optStrings(r, k);
        else if (k == "web_hosts")
            app.webHosts = optStrings(r, k);
        else if (k == "modalities")
            app.modalities = optStrings(r, k);
        else if (k == "primary_modality")
            primary = optString(r, k);
        else if (k == "capture")
            capture = optString(r, k);
        else if (k == "connector")
            connector = optString(r, k);
        else if (k == "tier")
            tier = optString(r, k);
        else if (k == "workflow_nodes")
            app.workflowNodes = optStrings(r, k);
        else if (k == "is_browser")
            isBrowser = r.nextIsNull() ? std::nullopt : std::optional(r.boolean("is_browser"));
        else
            r.skipValue();
    });
    if (!id) throw DecodeError("missing \"id\"");
    if (!name) throw DecodeError("missing \"name\"");
    app.id = std::move(*id);
    app.name = std::move(*name);
    if (category) app.category = std::move(*category);
    if (vertical) app.vertical = std::move(*vertical);
    if (primary)
        app.primaryModality = std::move(*primary);
    else
        app.primaryModality = app.modalities.empty() ? "text" : app.modalities.front();
    if (capture) app.capture = std::move(*capture);
    if (connector) app.connector = std::move(*connector);
    if (tier) app.tier = std::move(*tier);
    if (isBrowser) app.isBrowser = *isBrowser;
    return app;
}

} // namespace

void ExactIndex::reserve(std::size_t n) {
    std::size_t slots = 8;
    while (3 * slots < 4 * n)
        slots *= 2;
    m_slots.assign(slots, kFree);
    m_entries.clear();
    m_entries.reserve(n);
}

std::uint64_t& ExactIndex::slot(std::string_view key, std::size_t h) {
    const std::size_t mask = m_slots.size() - 1;
    const std::uint64_t tag = static_cast<std::uint64_t>(h) >> 32;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        std::uint64_t& s = m_slots[i];
        if (s == kFree) return s;
        if ((s >> 32) == tag && m_entries[static_cast<std::uint32_t>(s)].first == key) return s;
    }
}

bool ExactIndex::insert(std::string_view key, std::size_t value, bool replace) {
    if (4 * (m_entries.size() + 1) > 3 * m_slots.size()) {
        // More keys than reserved: rehash into a table twice the size.
        auto old = std::move(m_entries);
        reserve(std::max<std::size_t>(2 * old.size(), 8));
        for (const auto& [k, v] : old)
            insert(k, v, false);
    }
    const std::size_t h = std::hash<std::string_view>{}(key);
    std::uint64_t& s = slot(key, h);
    if (s != kFree) {
        if (replace) m_entries[static_cast<std::uint32_t>(s)].second = value;
        return false;
    }
    s = (static_cast<std::uint64_t>(h) >> 32 << 32) | m_entries.size();
    m_entries.emplace_back(key, value);
    return true;
}

const std::size_t* ExactIndex::find(std::string_view key) const {
    if (m_slots.empty()) return nullptr;
    const std::uint64_t s = slot(key, std::hash<std::string_view>{}(key));
    return s == kFree ? nullptr : &m_entries[static_cast<std::uint32_t>(s)].second;
}

namespace {

std::uint64_t pieceAt(const char* p, std::size_t width) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, width);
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
    // overcount, which at worst files a needle under a busier piece.
    std::size_t pieces = 0;
    for (std::uint32_t n : which)
        pieces += needles[n].size() - width + 1;
    int bits = 10;
    while (bits < 20 && (std::size_t{1} << bits) < 2 * pieces)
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
                       std::vector<std::string> modalities, std::vector<CatalogCategory> categories)
    : m_version(std::move(version)), m_modalities(std::move(modalities)),
      m_categories(std::move(categories)), m_apps(std::move(apps)) {
    struct Host {
        HostEntry entry;
        std::size_t length;
    };
    std::vector<Host> hosts;
    std::size_t ids = 0;
    for (const CatalogApp& app : m_apps)
        ids += app.bundleIds.size();
    m_byExactBundle.reserve(ids);
    m_bundlePrefixes.reserve(ids);
    m_prefixFirst.reserve(ids);
    for (std::size_t i = 0; i < m_apps.size(); ++i) {
        for (const std::string& id : m_apps[i].bundleIds) {
            // A later app listing the same identifier takes the exact slot.
            m_byExactBundle.insert(id, i, true);
            m_bundlePrefixes.push_back({id, text::charCount(id), i});
        }
        for (const std::string& host : m_apps[i].webHosts) {
            std::string lower = text::toLower(host);
            std::size_t length = text::charCount(lower);
            hosts.push_back({{std::move(lower), i}, length});
        }
    }
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const Host& a, const Host& b) { return a.length > b.length; });
    m_hostEntries.reserve(hosts.size());
    for (Host& h : hosts)
        m_hostEntries.push_back(std::move(h.entry));
    m_hostViews.reserve(m_hostEntries.size());
    for (const HostEntry& e : m_hostEntries)
        m_hostViews.emplace_back(e.host);
    m_hostIndex.build(m_hostViews);

    for (std::size_t pos = 0; pos < m_bundlePrefixes.size(); ++pos) {
        const PrefixEntry& e = m_bundlePrefixes[pos];
        if (e.length < kMinPrefixChars) continue;                  // matches only by the exact step
        if (!m_prefixFirst.insert(e.prefix, pos, false)) continue; // an earlier one ties first
        if (m_prefixByteLengths.size() <= e.prefix.size())
            m_prefixByteLengths.resize(e.prefix.size() + 1);
        m_prefixByteLengths[e.prefix.size()] = true;
    }
    for (const CatalogCategory& c : m_categories)
        m_labels.try_emplace(c.id, c.label);
}

AppCatalog::AppCatalog(const AppCatalog& other)
    : AppCatalog(other.m_apps, other.m_version, other.m_modalities, other.m_categories) {}

AppCatalog& AppCatalog::operator=(const AppCatalog& other) {
    if (this != &other) *this = AppCatalog(other);
    return *this;
}

LoadResult AppCatalog::load(std::string_view bytes) {
    // JSON text never holds a NUL byte, and the parser would take one as the
    // end of the document, accepting whatever garbage follows.
    if (bytes.find('\0') != std::string_view::npos)
        return LoadError{"the document holds a NUL byte"};
    try {
        Reader r(bytes);
        std::string version = "0";
        std::vector<std::string> modalities;
        std::vector<CatalogCategory> categories;
        std::optional<std::vector<CatalogApp>> apps;
        forEachMember(r, "the document", [&](std::string_view k) {
            if (k == "schema") {
                (void)optString(r, k); // checked for its type, not kept
            } else if (k == "version") {
                version = optString(r, k).value_or("0");
            } else if (k == "modalities") {
                modalities = optStrings(r, k);
            } else if (k == "categories") {
                categories.clear();
                if (r.nextIsNull()) return;
                forEachElement(r, k, [&] {
                    std::optional<std::string> id, label;
                    forEachMember(r, "a category", [&](std::string_view ck) {
                        if (ck == "id")
                            id = optString(r, ck);
                        else if (ck == "label")
                            label = optString(r, ck);
                        else
                            r.skipValue();
                    });
                    if (!id) throw DecodeError("missing \"id\"");
                    if (!label) throw DecodeError("missing \"label\"");
                    categories.push_back({std::move(*id), std::move(*label)});
                });
            } else if (k == "apps") {
                apps.reset();
                if (r.nextIsNull()) return;
                apps.emplace();
                // An app takes some 400 bytes of the shipped document: room for
                // that many spares the array its copies while it grows.
                apps->reserve(bytes.size() / 256);
                forEachElement(r, k, [&] { apps->push_back(decodeApp(r)); });
                // A document mostly of other things would leave the guess far too large.
                if (apps->capacity() > 2 * apps->size() + 16) apps->shrink_to_fit();
            } else {
                r.skipValue();
            }
        });
        r.end();
        if (!apps) throw DecodeError("missing \"apps\"");
        return AppCatalog(std::move(*apps), std::move(version), std::move(modalities),
                          std::move(categories));
    } catch (const std::exception& e) {
        return LoadError{e.what()};
    }
}

const CatalogApp* AppCatalog::appForBundleId(std::string_view bundleId) const {
    if (const std::size_t* at = m_byExactBundle.find(bundleId)) return &m_apps[*at];
    // Every entry that begins `bundleId` is one of its own prefixes: look
    // those up. The longest in characters wins, ties to catalog order.
    std::size_t best = m_bundlePrefixes.size();
    const std::size_t longest = std::min(bundleId.size() + 1, m_prefixByteLengths.size());
    for (std::size_t n = 0; n < longest; ++n) {
        if (!m_prefixByteLengths[n]) continue;
        const std::size_t* at = m_prefixFirst.find(bundleId.substr(0, n));
        if (!at) continue;
        const std::size_t pos = *at;
        if (best == m_bundlePrefixes.size() ||
            m_bundlePrefixes[pos].length > m_bundlePrefixes[best].length ||
            (m_bundlePrefixes[pos].length == m_bundlePrefixes[best].length && pos < best))
            best = pos;
    }
    return best < m_bundlePrefixes.size() ? &m_apps[m_bundlePrefixes[best].app] : nullptr;
}

const CatalogApp* AppCatalog::appForURL(std::string_view url) const {
    // The first entry, longest first, found anywhere in the lower-cased text.
    // An empty entry would match every address; it matches none.
    const std::size_t at = m_hostIndex.first(text::toLower(url), m_hostViews);
    return at < m_hostEntries.size() ? &m_apps[m_hostEntries[at].app] : nullptr;
}

std::string AppCatalog::category(std::string_view id) const {
    if (auto it = m_labels.find(id); it != m_labels.end()) return it->second;
    return std::string(id);
}

} // namespace varnhold::catalog
