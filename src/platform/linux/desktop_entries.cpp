#include "platform/linux/desktop_entries.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "util/files.h"
#include "util/key_file.h"
#include "util/share_out.h"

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

// The cache file: a header line, then binary fields in this machine's byte
// order, which a mark checks: the key, the number of records, and each
// record's stamp, directory, kind and text lengths, then its texts. A start
// takes it in with one pass and no numbers to parse. The header's number
// changes with what an entry keeps or how it is parsed, so an older file is
// not taken for a newer one.
constexpr std::string_view kCacheHeader = "varnhold desktop entries 3\n";
constexpr std::uint32_t kByteOrderMark = 0x01020304;
constexpr std::size_t kCacheLimit = 16u << 20;
// Path, name, window class, program and icon.
constexpr std::size_t kRecordTexts = 5;
constexpr std::size_t kRecordBytes = 7 * 8 + 2 * 4 + kRecordTexts * 4;
constexpr std::uint32_t kNoEntry = 0, kAnEntry = 1;

void putField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

template <class T> void putRaw(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes fields off the front of a cache file; once one is missing, every
// later one reads as zero or empty and `ok` stays false.
struct CacheReader {
    std::string_view in;
    bool ok = true;
    template <class T> T raw() {
        T value{};
        if (in.size() < sizeof value) {
            ok = false;
            return value;
        }
        std::memcpy(&value, in.data(), sizeof value);
        in.remove_prefix(sizeof value);
        return value;
    }
    std::string_view bytes(std::size_t n) {
        if (in.size() < n) {
            ok = false;
            return {};
        }
        const std::string_view out = in.substr(0, n);
        in.remove_prefix(n);
        return out;
    }
};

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

// The id index: open addressing, at most half full, each slot the id's hash
// in its high half and the entry's index + 1 in its low half.
std::uint64_t idHash(std::string_view id) {
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
}

// The slot holding `id`, or the empty one where it would go.
std::size_t idSlot(const std::vector<std::uint64_t>& slots,
                   const std::vector<DesktopEntry>& entries, std::string_view id,
                   std::uint64_t hash) {
    const std::size_t mask = slots.size() - 1;
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t s = slots[i];
        if (s == 0) return i;
        if ((s >> 32) == tag && entries[(s & 0xffffffffu) - 1].id == id) return i;
    }
}

// Empty slots for about `count` ids.
std::vector<std::uint64_t> idSlots(std::size_t count) {
    std::size_t n = 16;
    while (n < 2 * count)
        n *= 2;
    return std::vector<std::uint64_t>(n, 0);
}

// The files a walk found, each its path below its directory ended by a NUL,
// in the order met: depth first, each directory right after its own entry.
struct Found {
    std::uint32_t dir = 0, pathAt = 0, pathLength = 0;
};

// Adds the names under `fd` (then closed) ending in ".desktop" below `prefix`.
// Symbolic links to directories are not followed; an unreadable subdirectory
// is passed over.
void collect(int fd, std::uint32_t dir, std::string& prefix, std::string& paths,
             std::vector<Found>& found) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        const std::string_view n(name);
        if (n.size() > 8 && n.ends_with(".desktop")) {
            const auto at = static_cast<std::uint32_t>(paths.size());
            paths += prefix;
            paths += n;
            found.push_back({dir, at, static_cast<std::uint32_t>(paths.size() - at)});
            paths.push_back('\0');
        }
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir =
                ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) continue;
        const int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        const std::size_t prefixLength = prefix.size();
        prefix.append(name).push_back('/');
        collect(sub, dir, prefix, paths, found);
        prefix.resize(prefixLength);
    }
    ::closedir(d);
}

// A found file's stamp; `regular` false when it is gone or no regular file
// (a FIFO a reader would wait on, a directory).
struct Looked {
    std::array<std::int64_t, 7> stamp{};
    bool regular = false;
};

// Stats every found file relative to its directory's descriptor. Each stat
// costs the kernel a name lookup of a microsecond or two, so thousands are
// shared among a few threads.
std::vector<Looked> lookAt(const std::vector<Found>& found, const std::string& paths,
                           const std::vector<int>& dirFds) {
    std::vector<Looked> out(found.size());
    constexpr std::size_t kPerThread = 256, kMostThreads = 4;
    work::shareOut(
        found.size(), std::min(work::threadsUpTo(kMostThreads), found.size() / kPerThread),
        [&](std::size_t i) {
            struct stat st {};
            if (::fstatat(dirFds[found[i].dir], paths.c_str() + found[i].pathAt, &st, 0) != 0 ||
                !S_ISREG(st.st_mode))
                return;
            out[i].regular = true;
            out[i].stamp = {static_cast<std::int64_t>(st.st_dev),
                            static_cast<std::int64_t>(st.st_ino),
                            static_cast<std::int64_t>(st.st_size),
                            st.st_mtim.tv_sec,
                            st.st_mtim.tv_nsec,
                            st.st_ctim.tv_sec,
                            st.st_ctim.tv_nsec};
        });
    return out;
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
    auto text = files::readFile(m_diskCache, kCacheLimit);
    if (!text || !text->starts_with(kCacheHeader)) return;
    CacheReader r{std::string_view(*text).substr(kCacheHeader.size())};
    if (r.raw<std::uint32_t>() != kByteOrderMark) return;
    // For other directories or languages it does not serve.
    const std::string_view key = r.bytes(r.raw<std::uint32_t>());
    const std::uint32_t count = r.raw<std::uint32_t>();
    if (!r.ok || key != cacheKey(m_dirs, m_locales) || count > r.in.size() / kRecordBytes) return;
    std::vector<Known> known;
    std::vector<std::array<std::string_view, 4>> entries;
    known.reserve(count);
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Known k;
        k.settled = true; // only settled files are written
        for (std::int64_t& part : k.stamp)
            part = r.raw<std::int64_t>();
        k.dir = r.raw<std::uint32_t>();
        const auto kind = r.raw<std::uint32_t>();
        std::array<std::uint32_t, kRecordTexts> length{};
        for (auto& n : length)
            n = r.raw<std::uint32_t>();
        // Damaged: every file is read again.
        if (!r.ok || k.dir >= m_dirs.size() || (kind != kAnEntry && kind != kNoEntry)) return;
        const std::string_view path = r.bytes(length[0]);
        k.pathAt = static_cast<std::uint32_t>(path.data() - text->data());
        k.pathLength = length[0];
        if (kind == kAnEntry) {
            auto& e = entries.emplace_back();
            for (std::size_t t = 0; t < e.size(); ++t)
                e[t] = r.bytes(length[t + 1]);
            k.entry = static_cast<std::int32_t>(entries.size() - 1);
        } else if (length[1] || length[2] || length[3] || length[4]) {
            return;
        }
        if (!r.ok) return;
        known.push_back(k);
    }
    if (!r.in.empty()) return; // more than its records
    m_known = std::move(known);
    m_diskEntries = std::move(entries);
    m_paths = std::move(*text); // what the records point into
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
    const std::string key = cacheKey(m_dirs, m_locales);
    std::string out(kCacheHeader);
    out.reserve(out.size() + 12 + key.size() + m_known.size() * (kRecordBytes + 64) +
                m_paths.size());
    putRaw(out, kByteOrderMark);
    putRaw(out, static_cast<std::uint32_t>(key.size()));
    out += key;
    const auto count =
        std::count_if(m_known.begin(), m_known.end(), [](const Known& k) { return k.settled; });
    putRaw(out, static_cast<std::uint32_t>(count));
    for (const Known& k : m_known) {
        if (!k.settled) continue; // read again next time
        for (std::int64_t part : k.stamp)
            putRaw(out, part);
        putRaw(out, k.dir);
        const DesktopEntry* e = k.entry < 0 ? nullptr : &m_entries[k.entry];
        putRaw(out, e ? kAnEntry : kNoEntry);
        const std::string_view none;
        const std::array<std::string_view, kRecordTexts> texts = {
            std::string_view(m_paths).substr(k.pathAt, k.pathLength), e ? e->name : none,
            e ? e->startupWMClass : none, e ? e->execProgram : none, e ? e->icon : none};
        for (auto t : texts)
            putRaw(out, static_cast<std::uint32_t>(t.size()));
        for (auto t : texts)
            out += t;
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
    // What was known before; the walk takes each of its records at most once,
    // as no file comes up twice under one directory.
    std::vector<Known> before;
    std::vector<DesktopEntry> beforeEntries;
    std::string beforePaths;
    before.swap(m_known);
    beforeEntries.swap(m_entries);
    beforePaths.swap(m_paths);
    // Views into beforePaths, as read from the cache file.
    const std::vector<std::array<std::string_view, 4>> diskEntries = std::move(m_diskEntries);
    m_diskEntries.clear();
    const bool fromDisk = !diskEntries.empty();
    const std::size_t expected = std::max(beforeEntries.size(), diskEntries.size());
    m_known.reserve(before.size());
    m_entries.reserve(expected);
    m_byId = idSlots(expected);
    const auto pathOf = [&](const Known& k) {
        return std::string_view(beforePaths).substr(k.pathAt, k.pathLength);
    };
    // The records are in the order of the last walk, which an unchanged
    // directory repeats: the next one is tried first, the index only after a miss.
    std::size_t next = 0;
    std::unordered_multimap<std::string_view, std::size_t> index;
    const auto recordOf = [&](std::uint32_t dir, std::string_view path) -> const Known* {
        if (next < before.size() && before[next].dir == dir && pathOf(before[next]) == path)
            return &before[next++];
        if (index.empty() && !before.empty()) {
            index.reserve(before.size());
            for (std::size_t i = 0; i < before.size(); ++i)
                index.emplace(pathOf(before[i]), i);
        }
        const auto [from, to] = index.equal_range(path);
        for (auto it = from; it != to; ++it)
            if (before[it->second].dir == dir) {
                next = it->second + 1;
                return &before[it->second];
            }
        return nullptr;
    };
    // `slot` is where the id would go, as found before the entry was added.
    const auto addId = [&](std::size_t at, std::uint64_t hash, std::size_t slot) {
        if (2 * m_entries.size() > m_byId.size()) {
            m_byId = idSlots(m_entries.size());
            for (std::size_t i = 0; i < at; ++i) {
                const std::uint64_t h = idHash(m_entries[i].id);
                m_byId[idSlot(m_byId, m_entries, m_entries[i].id, h)] = (h >> 32 << 32) | (i + 1);
            }
            slot = idSlot(m_byId, m_entries, m_entries[at].id, hash);
        }
        m_byId[slot] = (hash >> 32 << 32) | (at + 1);
    };
    bool changed = false;
    // Every directory's names first, then their stats, then the files in the
    // order met, an earlier one winning an id.
    std::vector<Found> found;
    found.reserve(before.size());
    std::vector<int> dirFds(m_dirs.size(), -1);
    std::string prefix;
    for (std::uint32_t dir = 0; dir < m_dirs.size(); ++dir) {
        dirFds[dir] = ::open(m_dirs[dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Its own descriptor for the walk, which closes it.
        const int walkFd = dirFds[dir] < 0 ? -1 : ::dup(dirFds[dir]);
        if (walkFd >= 0) collect(walkFd, dir, prefix, m_paths, found);
    }
    const std::vector<Looked> looked = lookAt(found, m_paths, dirFds);
    for (const int fd : dirFds)
        if (fd >= 0) ::close(fd);
    std::string id, fullPath;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Found& f = found[i];
        const std::string_view path(m_paths.data() + f.pathAt, f.pathLength);
        // Subdirectories joined by "-".
        id.assign(path.substr(0, path.size() - 8));
        std::replace(id.begin(), id.end(), '/', '-');
        const std::uint64_t hash = idHash(id);
        const std::size_t slot = idSlot(m_byId, m_entries, id, hash);
        // An earlier entry of this id wins; the file is not read.
        if (m_byId[slot] != 0 || !looked[i].regular) continue;
        Known k;
        k.stamp = looked[i].stamp;
        k.dir = f.dir;
        k.pathAt = f.pathAt;
        k.pathLength = f.pathLength;
        const std::size_t entriesBefore = m_entries.size();
        const Known* old = recordOf(f.dir, path);
        if (old && old->settled && old->stamp == k.stamp) {
            k.settled = true;
            if (old->entry >= 0 && fromDisk) {
                const auto& e = diskEntries[old->entry];
                m_entries.push_back(DesktopEntry{id, std::string(e[0]), std::string(e[1]),
                                                 std::string(e[2]), std::string(e[3])});
            } else if (old->entry >= 0) {
                m_entries.push_back(std::move(beforeEntries[old->entry]));
                m_entries.back().id = id;
            }
        } else {
            changed = true;
            ++m_fileReads;
            fullPath = m_dirs[f.dir].native();
            if (!fullPath.ends_with('/')) fullPath.push_back('/');
            fullPath += path;
            const auto text = files::readFile(fullPath, kDesktopEntryLimit);
            if (!text) continue;
            if (auto e = parseDesktopEntry(*text, id, m_locales))
                m_entries.push_back(std::move(*e));
            // Stamp fields 3 and 5: the modification and change times' seconds.
            k.settled = std::max(k.stamp[3], k.stamp[5]) < std::time(nullptr) - m_settleSeconds;
        }
        if (m_entries.size() > entriesBefore) {
            k.entry = static_cast<std::int32_t>(entriesBefore);
            addId(entriesBefore, hash, slot);
        }
        m_known.push_back(k);
    }
    changed = changed || m_known.size() != before.size();
    if (changed) writeDiskCache();
}

const std::vector<DesktopEntry>& DesktopEntryCache::entries() {
    reloadIfChanged();
    return m_entries;
}

const DesktopEntry* DesktopEntryCache::byId(std::string_view id) {
    reloadIfChanged();
    const std::uint64_t s = m_byId[idSlot(m_byId, m_entries, id, idHash(id))];
    return s == 0 ? nullptr : &m_entries[(s & 0xffffffffu) - 1];
}

} // namespace varnhold::xdg
