#include "catalog/app_catalog.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/unicode.h"

namespace varnhold::catalog {
namespace {

using nlohmann::json;

// A decoding failure with a message naming the offending key.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `null` counts as absent; any other type than the expected one fails the load.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optString(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
    return v->get<std::string>();
}

std::string reqString(const json& object, const char* key) {
    auto v = optString(object, key);
    if (!v) throw DecodeError(std::string("missing \"") + key + "\"");
    return *v;
}

std::vector<std::string> optStrings(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return {};
    if (!v->is_array()) throw DecodeError(std::string("\"") + key + "\" is not an array");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        if (!e.is_string())
            throw DecodeError(std::string("\"") + key + "\" holds a non-string element");
        out.push_back(e.get<std::string>());
    }
    return out;
}

void requireObject(const json& v, const char* what) {
    if (!v.is_object()) throw DecodeError(std::string(what) + " is not an object");
}

CatalogApp decodeApp(const json& o) {
    requireObject(o, "an app");
    CatalogApp app;
    app.id = reqString(o, "id");
    app.name = reqString(o, "name");
    if (auto v = optString(o, "category")) app.category = *v;
    if (auto v = optString(o, "vertical")) app.vertical = *v;
    app.bundleIds = optStrings(o, "bundle_ids");
    app.webHosts = optStrings(o, "web_hosts");
    app.modalities = optStrings(o, "modalities");
    if (auto v = optString(o, "primary_modality"))
        app.primaryModality = *v;
    else
        app.primaryModality = app.modalities.empty() ? "text" : app.modalities.front();
    if (auto v = optString(o, "capture")) app.capture = *v;
    if (auto v = optString(o, "connector")) app.connector = *v;
    if (auto v = optString(o, "tier")) app.tier = *v;
    app.workflowNodes = optStrings(o, "workflow_nodes");
    if (const json* v = member(o, "is_browser")) {
        if (!v->is_boolean()) throw DecodeError("\"is_browser\" is not a boolean");
        app.isBrowser = v->get<bool>();
    }
    return app;
}

} // namespace

AppCatalog::AppCatalog(std::vector<CatalogApp> apps, std::string version,
                       std::vector<std::string> modalities,
                       std::vector<CatalogCategory> categories)
    : m_version(std::move(version)), m_modalities(std::move(modalities)),
      m_categories(std::move(categories)), m_apps(std::move(apps)) {
    struct Host {
        HostEntry entry;
        std::size_t length;
    };
    std::vector<Host> hosts;
    for (std::size_t i = 0; i < m_apps.size(); ++i) {
        for (const std::string& id : m_apps[i].bundleIds) {
            // A later app listing the same identifier takes the exact slot.
            m_byExactBundle[id] = i;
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
    for (Host& h : hosts) m_hostEntries.push_back(std::move(h.entry));

    for (std::size_t pos = 0; pos < m_bundlePrefixes.size(); ++pos) {
        const PrefixEntry& e = m_bundlePrefixes[pos];
        if (e.length < kMinPrefixChars) continue; // matches only by the exact step
        if (!m_prefixFirst.try_emplace(e.prefix, pos).second) continue; // an earlier one ties first
        if (m_prefixByteLengths.size() <= e.prefix.size()) m_prefixByteLengths.resize(e.prefix.size() + 1);
        m_prefixByteLengths[e.prefix.size()] = true;
    }
    for (const CatalogCategory& c : m_categories) m_labels.try_emplace(c.id, c.label);
}

LoadResult AppCatalog::load(std::string_view bytes) {
    // JSON text never holds a NUL byte, and the parser would take one as the
    // end of the document, accepting whatever garbage follows.
    if (bytes.find('\0') != std::string_view::npos)
        return LoadError{"the document holds a NUL byte"};
    try {
        const json doc = json::parse(bytes.begin(), bytes.end());
        requireObject(doc, "the document");
        (void)optString(doc, "schema"); // checked for its type, not kept
        std::string version = optString(doc, "version").value_or("0");
        std::vector<std::string> modalities = optStrings(doc, "modalities");

        std::vector<CatalogCategory> categories;
        if (const json* v = member(doc, "categories")) {
            if (!v->is_array()) throw DecodeError("\"categories\" is not an array");
            for (const json& c : *v) {
                requireObject(c, "a category");
                categories.push_back({reqString(c, "id"), reqString(c, "label")});
            }
        }

        const json* appsJson = member(doc, "apps");
        if (!appsJson) throw DecodeError("missing \"apps\"");
        if (!appsJson->is_array()) throw DecodeError("\"apps\" is not an array");
        std::vector<CatalogApp> apps;
        apps.reserve(appsJson->size());
        for (const json& a : *appsJson) apps.push_back(decodeApp(a));

        return AppCatalog(std::move(apps), std::move(version), std::move(modalities),
                          std::move(categories));
    } catch (const std::exception& e) {
        return LoadError{e.what()};
    }
}

const CatalogApp* AppCatalog::appForBundleId(std::string_view bundleId) const {
    if (auto it = m_byExactBundle.find(bundleId); it != m_byExactBundle.end())
        return &m_apps[it->second];
    // Every entry that begins `bundleId` is one of its own prefixes: look
    // those up. The longest in characters wins, ties to catalog order.
    std::size_t best = m_bundlePrefixes.size();
    const std::size_t longest = std::min(bundleId.size() + 1, m_prefixByteLengths.size());
    for (std::size_t n = 0; n < longest; ++n) {
        if (!m_prefixByteLengths[n]) continue;
        auto it = m_prefixFirst.find(bundleId.substr(0, n));
        if (it == m_prefixFirst.end()) continue;
        const std::size_t pos = it->second;
        if (best == m_bundlePrefixes.size() || m_bundlePrefixes[pos].length > m_bundlePrefixes[best].length ||
            (m_bundlePrefixes[pos].length == m_bundlePrefixes[best].length && pos < best))
            best = pos;
    }
    return best < m_bundlePrefixes.size() ? &m_apps[m_bundlePrefixes[best].app] : nullptr;
}

const CatalogApp* AppCatalog::appForURL(std::string_view url) const {
    const std::string lower = text::toLower(url);
    for (const HostEntry& e : m_hostEntries) {
        // An empty entry would match every address; treat it as matching none.
        if (!e.host.empty() && lower.find(e.host) != std::string::npos) return &m_apps[e.app];
    }
    return nullptr;
}

std::string AppCatalog::category(std::string_view id) const {
    if (auto it = m_labels.find(id); it != m_labels.end()) return it->second;
    return std::string(id);
}

} // namespace varnhold::catalog
