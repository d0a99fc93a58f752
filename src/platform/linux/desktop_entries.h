#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::xdg {

// What identity resolution needs of one desktop entry.
struct DesktopEntry {
    std::string id;   // file name without ".desktop", subdirectories joined by "-"
    std::string name; // localised Name, else Name
    std::string startupWMClass;
    std::string execProgram; // base name of the first Exec word
    std::string icon;
    friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// Reads the [Desktop Entry] group of `text`; nullopt when it has none, or the
// entry is hidden or not an application. `locales` are tried in order for Name.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id,
                                              const std::vector<std::string>& locales);

// The Name[...] keys to try for a POSIX locale such as "de_AT.UTF-8@euro":
// de_AT@euro, de_AT, de@euro, de.
std::vector<std::string> localeCandidates(std::string_view locale);

// The applications directories in precedence order: $XDG_DATA_HOME (or
// ~/.local/share) then each of $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::filesystem::path> applicationDirs(const std::filesystem::path& home,
                                                   const char* xdgDataHome,
                                                   const char* xdgDataDirs);

// Where a user's desktop entries are remembered between runs:
// $XDG_CACHE_HOME (or ~/.cache)/varnhold/desktop-entries (and a suffix of its set).
std::filesystem::path desktopEntryCacheFile(const std::filesystem::path& home,
                                            const char* xdgCacheHome);

// Every desktop entry of `dirs`, an earlier directory winning an id. Looked at
// again only when a directory's modification time changes; then only files
// whose device, inode, size or times changed are read. With `diskCache`, what was read is kept
// there for the next process, which then reads only what changed since.
class DesktopEntryCache {
  public:
    // A file is taken from what was known only once it has not changed for `settle`.
    DesktopEntryCache(std::vector<std::filesystem::path> dirs, std::vector<std::string> locales,
                      std::filesystem::path diskCache = {}, std::int64_t settleSeconds = 2);
    const std::vector<DesktopEntry>& entries();
    const DesktopEntry* byId(std::string_view id);
    int loads() const { return m_loads; }
    // Entry files read (not taken from what was known) so far.
    int fileReads() const { return m_fileReads; }
    // The entries of this process's user: the directories, languages and cache
    // file its environment names.
    static DesktopEntryCache forUser(const std::filesystem::path& home);
    // No cache of this process writes its file again; returns once none is
    // writing. For the uninstall, before it removes the cache folder.
    static void stopDiskWrites();

  private:
    // One file as last read: its stamp, and its entry (none when it is not one).
    // Device, inode, size, and both times to the nanosecond: copies that keep
    // the modification time (cp -p, OSTree's time 0) still differ in the rest.
    using Stamp = std::array<std::int64_t, 7>;
    struct Known {
        Stamp stamp{};
        std::uint32_t dir = 0; // in m_dirs
        // Its path below that directory, in m_paths.
        std::uint32_t pathAt = 0, pathLength = 0;
        // Read at least two seconds after its last change: a change within the
        // same clock tick could have left the stamp as it was.
        bool settled = false;
        // In m_entries (or m_diskEntries, as read from the cache file); -1 when the file is no
        // entry.
        std::int32_t entry = -1;
    };
    void reloadIfChanged();
    void readDiskCache();
    void writeDiskCache() const;
    std::vector<std::filesystem::path> m_dirs;
    std::vector<std::string> m_locales;
    std::vector<std::optional<std::filesystem::file_time_type>> m_stamps;
    std::vector<DesktopEntry> m_entries;
    // Open addressing over m_entries by id: each slot the id's hash (high half)
    // and the entry's index + 1 (low half), 0 when empty.
    std::vector<std::uint64_t> m_byId;
    // In walk order, so the next walk mostly finds each file's record next in line.
    std::vector<Known> m_known;
    std::string m_paths;
    // The name, class, program and icon of each entry of the cache file, in
    // m_paths, until the first walk makes entries of those still current.
    std::vector<std::array<std::string_view, 4>> m_diskEntries;
    std::filesystem::path m_diskCache;
    std::int64_t m_settleSeconds;
    bool m_loaded = false;
    int m_loads = 0;
    int m_fileReads = 0;
};

} // namespace varnhold::xdg
