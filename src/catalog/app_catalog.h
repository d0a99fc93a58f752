#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnhold::catalog {

// One application the companion can recognise and grade.
struct CatalogApp {
    std::string id;
    std::string name;
    std::string category = "operations";
    std::string vertical = "operations";
    std::vector<std::string> bundleIds;
    std::vector<std::string> webHosts;
    std::vector<std::string> modalities;
    std::string primaryModality = "text";
    std::string capture = "screenshot";
    std::string connector = "native_gui";
    std::string tier = "full";
    std::vector<std::string> workflowNodes;
    bool isBrowser = false;

    friend bool operator==(const CatalogApp&, const CatalogApp&) = default;
};

struct CatalogCategory {
    std::string id;
    std::string label;
    friend bool operator==(const CatalogCategory&, const CatalogCategory&) = default;
};

// Why a document did not load; `message` is the decoder's own description.
struct LoadError {
    std::string message;
};

// Hash that lets a map keyed by strings be searched with a string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Numbers distinct strings 0, 1, 2… in the order they are first added, over
// views of the caller's own strings (which must outlive it): a flat
// open-addressing table of those numbers, where a node-based map made an
// allocation for each key.
class ExactIndex {
  public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Room for `n` keys without a rehash; empties the index.
    void reserve(std::size_t n);
    // The number `key` was given when it was first added; a new one (the
    // count of keys before it) when it is not there yet.
    std::size_t add(std::string_view key) { return add(key, hash(key)); }
    // The same with the key's hash() at hand.
    std::size_t add(std::string_view key, std::size_t hash);
    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
    // Fetches the first slot of a key of this hash into the cache (after
    // reserve()): a table larger than the caches waits on a memory read for
    // nearly every key added in turn, so a builder asks for the slots of keys
    // a few ahead.
    void prefetch(std::size_t hash) const {
        __builtin_prefetch(m_slots.data() + (hash & (m_slots.size() - 1)));
    }
    // The number of `key`, or npos.
    std::size_t find(std::string_view key) const;
    std::size_t size() const { return m_keys.size(); }
    bool empty() const { return m_keys.empty(); }

  private:
    static constexpr std::uint64_t kFree = static_cast<std::uint64_t>(-1);
    // The slot of `key` (of hash `h`), or the free one where it would go.
    std::size_t slot(std::string_view key, std::size_t h) const;

    std::vector<std::string_view> m_keys;
    // Key numbers, each with the high half of its key's hash above it, so
    // most keys that differ are told apart without reading them; a power of
    // two, at most 3/4 full.
    std::vector<std::uint64_t> m_slots;
};

// Finds which of a list of strings occur in a text without walking the list:
// each string is filed under one fixed-width piece of itself (the one the
// fewest strings share), so a search looks each piece of the text up once and
// compares only the strings filed under it. Strings of 1 to 3 bytes are few
// and compared in turn; an empty one is never found.
class SubstringIndex {
  public:
    void build(const std::vector<std::string_view>& needles);
    // The lowest position in `needles` of a string found in `text`, or
    // `needles.size()` when none is.
    std::size_t first(std::string_view text, const std::vector<std::string_view>& needles) const;

  private:
    struct Filed {
        std::uint32_t needle;
        std::uint32_t offset; // of the piece in the needle
    };
    struct Bucket {
        std::uint64_t piece = 0;
        std::uint32_t begin = 0, end = 0; // into `filed`; end 0 marks a free slot
    };
    struct Table {
        std::size_t width = 0; // bytes of each piece
        std::vector<Filed> filed;
        std::vector<Bucket> buckets; // a power of two, at most half full
        int shift = 64;
        void build(std::size_t width, const std::vector<std::string_view>& needles,
                   const std::vector<std::uint32_t>& which);
        const Bucket* find(std::uint64_t piece) const;
        void search(std::string_view text, const std::vector<std::string_view>& needles,
                    std::size_t& best) const;
    };
    Table m_long;                      // needles of 8 bytes or more, by 8-byte pieces
    Table m_short;                     // needles of 4 to 7 bytes, by 4-byte pieces
    std::vector<std::uint32_t> m_tiny; // needles of 1 to 3 bytes, in order
};

class AppCatalog;
using LoadResult = std::variant<AppCatalog, LoadError>;
struct CatalogData;

// The apps of a catalog in document order, as a read-only sequence. The
// catalog keeps its apps as pieces of one shared block of text; each record
// is made the first time it is asked for and then stays, at the same
// address, as long as any copy of the catalog.
class AppList {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CatalogApp;
        using difference_type = std::ptrdiff_t;
        using pointer = const CatalogApp*;
        using reference = const CatalogApp&;
        iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            ++m_at;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++m_at;
            return was;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_at == b.m_at; }

      private:
        friend class AppList;
        iterator(const CatalogData* data, std::size_t at) : m_data(data), m_at(at) {}
        const CatalogData* m_data = nullptr;
        std::size_t m_at = 0;
    };

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const CatalogApp& operator[](std::size_t i) const;
    // Throws std::out_of_range past the end.
    const CatalogApp& at(std::size_t i) const;
    iterator begin() const { return {m_data, 0}; }
    iterator end() const { return {m_data, size()}; }
    // A copy of every record.
    operator std::vector<CatalogApp>() const;

  private:
    friend class AppCatalog;
    explicit AppList(const CatalogData* data) : m_data(data) {}
    const CatalogData* m_data;
};

// The loaded, immutable catalog with its lookup indexes. Copies share one
// store (a move is a copy, so the one moved from stays whole).
class AppCatalog {
  public:
    explicit AppCatalog(std::vector<CatalogApp> apps = {}, std::string version = "0",
                        std::vector<std::string> modalities = {},
                        std::vector<CatalogCategory> categories = {});
    AppCatalog(const AppCatalog&) = default;
    AppCatalog& operator=(const AppCatalog&) = default;

    // Decodes a whole document; nothing partial is returned on failure.
    static LoadResult load(std::string_view bytes);
    // The same for the regular file at `path` (symbolic links followed),
    // read a piece at a time so its text is never held whole; fails when it
    // cannot be read, is not a regular file (never waiting on a FIFO) or
    // holds more than `maxBytes`.
    static LoadResult loadFile(const std::filesystem::path& path, std::size_t maxBytes);

    const std::string& version() const;
    const std::vector<std::string>& modalities() const;
    const std::vector<CatalogCategory>& categories() const;
    // Valid as long as this catalog or a copy of it.
    AppList apps() const { return AppList(m_data.get()); }

    // A listed identifier shorter than this matches only itself.
    static constexpr std::size_t kMinPrefixChars = 6;

    // Exact identifier first, then the longest listed identifier of at least
    // six characters that begins `bundleId` (ties to catalog order).
    // nullptr when nothing matches. The pointer is one of apps().
    const CatalogApp* appForBundleId(std::string_view bundleId) const;

    // The app of the longest web-host entry found in the lower-cased text.
    const CatalogApp* appForURL(std::string_view url) const;

    // The label of the first category with this id; the id itself otherwise.
    std::string category(std::string_view id) const;

    // The indexes as plain lists, made at each call (for checks of the
    // lookups): every listed bundle identifier in catalog order, and every web
    // host lower-cased, longest first. The views live as long as the catalog.
    struct PrefixEntry {
        std::string_view prefix;
        std::size_t length; // in characters
        std::size_t app;
    };
    struct HostEntry {
        std::string_view host;
        std::size_t app;
    };
    std::vector<PrefixEntry> bundlePrefixes() const;
    std::vector<HostEntry> hostEntries() const;

  private:
    explicit AppCatalog(std::shared_ptr<const CatalogData> data) : m_data(std::move(data)) {}
    std::shared_ptr<const CatalogData> m_data;
};

} // namespace varnhold::catalog
