#include "platform/linux/desktop_entries.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"
#include "util/key_file.h"

namespace varnhold::xdg {
namespace {

// Real entries are a few kilobytes; anything far larger is not one.
constexpr std::size_t kDesktopEntryLimit = 1u << 20;

// The first word of an Exec line, quotes removed.
std::string firstExecWord(std::string_view exec) {
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            word += exec[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (!word.empty()) break;
        } else {
            word += c;
        }
    }
    return word;
}

} // namespace

std::vector<std::string> localeCandidates(std::string_view locale) {
    std::string_view modifier;
    if (auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at);
        locale = locale.substr(0, at);
    }
    if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view lang = locale.substr(0, locale.find('_'));
    std::vector<std::string> out;
    auto add = [&](std::string s) {
        if (!s.empty() && s != "C" && s != "POSIX" &&
            std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(std::move(s));
    };
    if (!modifier.empty()) add(std::string(locale) + std::string(modifier));
    add(std::string(locale));
    if (!modifier.empty()) add(std::string(lang) + std::string(modifier));
    add(std::string(lang));
    return out;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                              const std::vector<std::string>& locales) {
    // Only the keys read below are kept: entries carry dozens of translated
    // names, comments and keywords, and copying them all cost --detect most of
    // its time here.
    auto wanted = [&](const keyfile::Line& l) {
        if (l.locale.empty())
            return l.key == "Name" || l.key == "Type" || l.key == "Hidden" ||
                   l.key == "StartupWMClass" || l.key == "Exec" || l.key == "Icon";
        return l.key == "Name" &&
               std::find(locales.begin(), locales.end(), l.locale) != locales.end();
    };
    std::map<std::string, std::string, std::less<>> keys;
    bool sawGroup = false;
    keyfile::forEachKey(text, [&](const keyfile::Line& l) {
        if (l.group != "Desktop Entry") return true;
        sawGroup = true;
        if (l.key.empty() || !wanted(l)) return true;
        std::string key(l.key);
        if (!l.locale.empty()) {
            key += '[';
            key += l.locale;
            key += ']';
        }
        // The first of a repeated key counts.
        if (!keys.contains(key)) keys.emplace(std::move(key), l.value());
        return true;
    });
    if (!sawGroup) return std::nullopt;
    auto get = [&](std::string_view k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    };
    if (get("Hidden") == "true") return std::nullopt;
    if (auto type = get("Type"); !type.empty() && type != "Application") return std::nullopt;

    DesktopEntry e;
    e.id = std::move(id);
    e.name = get("Name");
    for (const auto& l : locales)
        if (auto v = get("Name[" + l + "]"); !v.empty()) {
            e.name = v;
            break;
        }
    e.startupWMClass = get("StartupWMClass");
    e.execProgram = std::filesystem::path(firstExecWord(get("Exec"))).filename().string();
    e.icon = get("Icon");
    return e;
}

std::vector<std::filesystem::path> applicationDirs(const std::filesystem::path& home,
                                                   const char* xdgDataHome,
                                                   const char* xdgDataDirs) {
    std::vector<std::filesystem::path> dirs;
    dirs.push_back(
        (xdgDataHome && *xdgDataHome ? std::filesystem::path(xdgDataHome) : home / ".local/share") /
        "applications");
    std::string list = xdgDataDirs && *xdgDataDirs ? xdgDataDirs : "/usr/local/share:/usr/share";
    std::istringstream in(list);
    for (std::string d; std::getline(in, d, ':');)
        if (!d.empty()) dirs.push_back(std::filesystem::path(d) / "applications");
    return dirs;
}

std::filesystem::path desktopEntryCacheFile(const std::filesystem::path& home,
                                            const char* xdgCacheHome) {
    return files::xdgBaseDir(xdgCacheHome, home, ".cache") / "varnhold" / "desktop-entries";
}

namespace {

// The languages of the user's locale, best first.
std::vector<std::string> userLocales() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(var); v && *v) return localeCandidates(v);
    return {};
}

// The cache file: a header line, then fields, each its length, a colon and
// its bytes, so no text needs escaping. The number changes with what an entry
// keeps or how it is parsed, so an older file is not taken for a newer one.
constexpr std::string_view kCacheHeader = "varnhold desktop entries 2\n";
constexpr std::size_t kCacheLimit = 16u << 20;

void putField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

bool takeField(std::string_view& in, std::string_view& field) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
    if (ec != std::errc() || end == in.data() + in.size() || *end != ':') return false;
    const std::size_t at = static_cast<std::size_t>(end - in.data()) + 1;
    if (n > in.size() - at) return false;
    field = in.substr(at, n);
    in.remove_prefix(at + n);
    return true;
}

bool takeNumber(std::string_view& in, std::int64_t& value) {
    std::string_view field;
    if (!takeField(in, field)) return false;
    return std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc();
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        putField(out, p);
    return out;
}

// What a cache file is for: the directories and the languages of the names.
std::string cacheKey(const std::vector<std::filesystem::path>& dirs,
                     const std::vector<std::string>& locales) {
    std::vector<std::string> parts;
    for (const auto& d : dirs)
        parts.push_back(d.string());
    return joined(parts) + joined(locales);
}

} // namespace

DesktopEntryCache::DesktopEntryCache(std::vector<std::filesystem::path> dirs,
                                     std::vector<std::string> locales,
                                     std::filesystem::path diskCache, std::int64_t settleSeconds)
    : m_dirs(std::move(dirs)), m_locales(std::move(locales)), m_stamps(m_dirs.size()),
      m_settleSeconds(settleSeconds) {
    // One file for each set of directories and languages, so processes whose
    // environments differ do not write over each other's in turn.
    if (!diskCache.empty()) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016zx",
                      std::hash<std::string>{}(cacheKey(m_dirs, m_locales)));
        m_diskCache = diskCache.string() + "-" + hex;
    }
}

DesktopEntryCache DesktopEntryCache::forUser(const std::filesystem::path& home) {
    // A home that is relative or not there is not made by writing a cache into it.
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    std::error_code ec;
    const bool cached = (cacheHome && *cacheHome == '/') ||
                        (home.is_absolute() && std::filesystem::is_directory(home, ec));
    return DesktopEntryCache(
        applicationDirs(home, std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS")),
        userLocales(), cached ? desktopEntryCacheFile(home, cacheHome) : std::filesystem::path());
}

void DesktopEntryCache::readDiskCache() {
    if (m_diskCache.empty()) return;
    const auto text = files::readFile(m_diskCache, kCacheLimit);
    if (!text || !text->starts_with(kCacheHeader)) return;
    std::string_view in(*text);
    in.remove_prefix(kCacheHeader.size());
    // For other directories or languages it does not serve.
    std::string_view key;
    if (!takeField(in, key) || key != cacheKey(m_dirs, m_locales)) return;
    std::unordered_map<std::string, Known> known;
    while (!in.empty()) {
        std::string_view path, kind, name, wmClass, exec, icon;
        Known k;
        k.settled = true; // only settled files are written
        if (!takeField(in, path)) return;
        for (std::int64_t& part : k.stamp)
            if (!takeNumber(in, part)) return;
        if (!takeField(in, kind)) return; // damaged: read every file again
        if (kind == "entry") {
            if (!takeField(in, name) || !takeField(in, wmClass) || !takeField(in, exec) ||
                !takeField(in, icon))
                return;
            k.entry = DesktopEntry{
                {}, std::string(name), std::string(wmClass), std::string(exec), std::string(icon)};
        } else if (kind != "none") {
            return;
        }
        known.emplace(std::string(path), std::move(k));
    }
    m_known = std::move(known);
}

namespace {
// Taken for each write, so that a stop waits for the one under way.
std::mutex gDiskWrites;
bool gDiskWritesStopped = false;
} // namespace

void DesktopEntryCache::stopDiskWrites() {
    std::lock_guard lock(gDiskWrites);
    gDiskWritesStopped = true;
}

void DesktopEntryCache::writeDiskCache() const {
    if (m_diskCache.empty()) return;
    std::lock_guard lock(gDiskWrites);
    if (gDiskWritesStopped) return;
    std::string out(kCacheHeader);
    putField(out, cacheKey(m_dirs, m_locales));
    for (const auto& [path, k] : m_known) {
        if (!k.settled) continue; // read again next time
        putField(out, path);
        for (std::int64_t part : k.stamp)
            putField(out, std::to_string(part));
        putField(out, k.entry ? "entry" : "none");
        if (!k.entry) continue;
        putField(out, k.entry->name);
        putField(out, k.entry->startupWMClass);
        putField(out, k.entry->execProgram);
        putField(out, k.entry->icon);
    }
    std::error_code ec;
    std::filesystem::create_directories(m_diskCache.parent_path(), ec);
    files::writeAtomically(m_diskCache, out, 0600, false);
}

void DesktopEntryCache::reloadIfChanged() {
    std::vector<std::optional<std::filesystem::file_time_type>> stamps;
    for (const auto& d : m_dirs) {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(d, ec);
        stamps.push_back(ec ? std::nullopt : std::optional(t));
    }
    if (m_loaded && stamps == m_stamps) return;
    m_stamps = std::move(stamps);
    if (!m_loaded) readDiskCache();
    m_loaded = true;
    ++m_loads;
    m_entries.clear();
    m_byId.clear();
    std::unordered_map<std::string, Known> seen;
    bool changed = false;
    // One stat per file, relative to its directory's descriptor, and the
    // path and id grown and cut back in place as the walk goes down and up.
    std::string path, id;
    const auto visit = [&](int dirFd, const char* name) {
        const std::string_view n(name);
        if (n.size() <= 8 || !n.ends_with(".desktop")) return;
        const std::size_t pathLength = path.size(), idLength = id.size();
        path += n;
        id.append(n.substr(0, n.size() - 8));
        struct stat st {};
        if (!m_byId.contains(id) && ::fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            Known k;
            k.stamp = {static_cast<std::int64_t>(st.st_dev),
                       static_cast<std::int64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size),
                       st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec,
                       st.st_ctim.tv_nsec};
            auto before = m_known.find(path);
            if (before != m_known.end() && before->second.settled &&
                before->second.stamp == k.stamp) {
                k.settled = true;
                // Copied: the same path can come up again under another directory.
                k.entry = before->second.entry;
            } else {
                changed = true;
                ++m_fileReads;
                auto text = files::readFile(path, kDesktopEntryLimit);
                if (!text) {
                    path.resize(pathLength);
                    id.resize(idLength);
                    return;
                }
                k.entry = parseDesktopEntry(*text, id, m_locales);
                k.settled = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) <
                            std::time(nullptr) - m_settleSeconds;
            }
            if (k.entry) {
                k.entry->id = id; // the same file can sit under another directory now
                m_byId.emplace(id, m_entries.size());
                m_entries.push_back(*k.entry);
            }
            seen.emplace(path, std::move(k));
        }
        path.resize(pathLength);
        id.resize(idLength);
    };
    // Depth first, each directory right after its own entry, symbolic links
    // to directories not followed; an unreadable subdirectory is passed over.
    const auto walk = [&](auto& self, int fd) -> void {
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        while (const dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            visit(::dirfd(d), name);
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                isDir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode);
            }
            if (!isDir) continue;
            const int sub =
                ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            const std::size_t pathLength = path.size(), idLength = id.size();
            path.append(name).push_back('/');
            id.append(name).push_back('-');
            self(self, sub);
            path.resize(pathLength);
            id.resize(idLength);
        }
        ::closedir(d);
    };
    for (const auto& dir : m_dirs) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        path = dir.native();
        if (!path.ends_with('/')) path.push_back('/');
        id.clear();
        walk(walk, fd);
    }
    changed = changed || seen.size() != m_known.size();
    m_known = std::move(seen);
    if (changed) writeDiskCache();
}

const std::vector<DesktopEntry>& DesktopEntryCache::entries() {
    reloadIfChanged();
    return m_entries;
}

const DesktopEntry* DesktopEntryCache::byId(std::string_view id) {
    reloadIfChanged();
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : &m_entries[it->second];
}

} // namespace varnhold::xdg
