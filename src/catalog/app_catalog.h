#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Hash that lets the exact index be searched with a string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Identifier to position over views of the catalog's own identifiers: the
// entries in one array, found through a small open-addressing table of their
// numbers, where a node-based map made hundreds of allocations at each load.
class ExactIndex {
  public:
    // Room for `n` keys without a rehash; empties the index.
    void reserve(std::size_t n);
    // Adds the key, or gives an existing one the new value when `replace`.
    // False when the key was there already.
    bool insert(std::string_view key, std::size_t value, bool replace);
    const std::size_t* find(std::string_view key) const;
    bool empty() const { return m_entries.empty(); }

  private:
    static constexpr std::uint64_t kFree = static_cast<std::uint64_t>(-1);
    // The slot of `key` (of hash `h`), or the free one where it would go.
    std::uint64_t& slot(std::string_view key, std::size_t h);
    std::uint64_t slot(std::string_view key, std::size_t h) const {
        return const_cast<ExactIndex*>(this)->slot(key, h);
    }

    std::vector<std::pair<std::string_view, std::size_t>> m_entries;
    // Entry numbers, each with the high half of its key's hash above it, so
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

// The loaded, immutable catalog with its lookup indexes. The indexes view the
// apps' own identifiers, so a copy builds its own; a move keeps them valid.
class AppCatalog {
  public:
    explicit AppCatalog(std::vector<CatalogApp> apps = {}, std::string version = "0",
                        std::vector<std::string> modalities = {},
                        std::vector<CatalogCategory> categories = {});
    AppCatalog(const AppCatalog& other);
    AppCatalog& operator=(const AppCatalog& other);
    AppCatalog(AppCatalog&&) noexcept = default;
    AppCatalog& operator=(AppCatalog&&) noexcept = default;

    // Decodes a whole document; nothing partial is returned on failure.
    static LoadResult load(std::string_view bytes);

    const std::string& version() const { return m_version; }
    const std::vector<std::string>& modalities() const { return m_modalities; }
    const std::vector<CatalogCategory>& categories() const { return m_categories; }
    const std::vector<CatalogApp>& apps() const { return m_apps; }

    // A listed identifier shorter than this matches only itself.
    static constexpr std::size_t kMinPrefixChars = 6;

    // Exact identifier first, then the longest listed identifier of at least
    // six characters that begins `bundleId` (ties to catalog order).
    // nullptr when nothing matches. The pointer lives as long as this catalog.
    const CatalogApp* appForBundleId(std::string_view bundleId) const;

    // The app of the longest web-host entry found in the lower-cased text.
    const CatalogApp* appForURL(std::string_view url) const;

    // The label of the first category with this id; the id itself otherwise.
    std::string category(std::string_view id) const;

    struct PrefixEntry {
        std::string_view prefix;
        std::size_t length; // in characters
        std::size_t app;
    };
    struct HostEntry {
        std::string host; // lower-cased
        std::size_t app;
    };
    const ExactIndex& byExactBundle() const { return m_byExactBundle; }
    const std::vector<PrefixEntry>& bundlePrefixes() const { return m_bundlePrefixes; }
    const std::vector<HostEntry>& hostEntries() const { return m_hostEntries; }

  private:
    std::string m_version;
    std::vector<std::string> m_modalities;
    std::vector<CatalogCategory> m_categories;
    std::vector<CatalogApp> m_apps;
    ExactIndex m_byExactBundle;
    std::vector<PrefixEntry> m_bundlePrefixes;
    std::vector<HostEntry> m_hostEntries;
    // The prefix step without a walk: each distinct identifier of six or more
    // characters, to its first position in m_bundlePrefixes, and which byte
    // lengths occur, so a lookup tries only the lengths some entry has.
    ExactIndex m_prefixFirst;
    std::vector<bool> m_prefixByteLengths;
    // The host step without a walk, over the entries of m_hostEntries.
    std::vector<std::string_view> m_hostViews;
    SubstringIndex m_hostIndex;
    // The first label of each category id.
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> m_labels;
};

} // namespace varnhold::catalog
