#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/desktop.h"

namespace varnhold::xdg {

// Process names straight from /proc: each process's comm (cut at 15 bytes by
// the kernel) and, where readable, the base name of its executable, lower-cased.
//
// Only new pids are read: a listing of a quiet machine is one pass over the
// /proc directory. A process that exec's or renames itself keeps its pid:
// pids first seen less than `settle` ago are read again on every listing
// (programs rename themselves while they start), and every `recheckEvery`
// all of them are (the executable only where the comm changed).
//
// With `diskCache`, the executable names are also kept in that file for the
// next process: a pid found there with the same comm, since the same boot,
// takes its executable name from it instead of /proc (where that lookup is
// most of a listing's cost).
class ProcProcessNames final : public platform::ProcessNames {
  public:
    explicit ProcProcessNames(
        std::filesystem::path proc = "/proc",
        std::chrono::steady_clock::duration recheckEvery = std::chrono::minutes(5),
        std::chrono::steady_clock::duration settle = std::chrono::seconds(60),
        std::filesystem::path diskCache = {})
        : m_proc(std::move(proc)), m_recheckEvery(recheckEvery), m_settle(settle),
          m_diskCache(std::move(diskCache)) {}
    // The cache points into its own texts: moved, never copied.
    ProcProcessNames(const ProcProcessNames&) = delete;
    ProcProcessNames& operator=(const ProcProcessNames&) = delete;
    ProcProcessNames(ProcProcessNames&&) = default;
    ProcProcessNames& operator=(ProcProcessNames&&) = default;
    std::unordered_set<std::string> names() override;

    // Reads /proc entries for this many pids on the last listing.
    std::size_t lastReads() const { return m_lastReads; }
    // Of those, executable links read on the last listing.
    std::size_t lastExeReads() const { return m_lastExeReads; }

  private:
    // Thousands of processes share a few names: each text is kept once, in
    // `m_texts`, and a process points at its own.
    using Texts = std::unordered_set<std::string>;
    struct Seen {
        const std::string* comm;
        const std::string* commName;
        const std::string* exeName;
        std::chrono::steady_clock::time_point firstSeen;
    };
    Texts m_texts; // rebuilt at each recheck, so names of ended processes go
    std::filesystem::path m_proc;
    std::chrono::steady_clock::duration m_recheckEvery;
    std::chrono::steady_clock::duration m_settle;
    std::optional<std::chrono::steady_clock::time_point> m_lastRecheck;
    std::unordered_map<long, Seen> m_seen;
    std::size_t m_lastReads = 0;
    std::size_t m_lastExeReads = 0;

    // What the disk cache said, sorted by pid: comm and executable name,
    // pointing into the file's text. Read once, for the first listing.
    struct Remembered {
        long pid;
        std::string_view comm, exeName;
    };
    void readDiskCache();
    void writeDiskCache() const;
    const Remembered* remembered(long pid) const;
    std::string bootId() const;
    std::filesystem::path m_diskCache;
    bool m_diskRead = false;
    std::string m_diskText;
    std::vector<Remembered> m_disk;
};

// Where --detect keeps the executable names of running processes:
// $XDG_CACHE_HOME (or ~/.cache)/varnhold/processes.
std::filesystem::path processCacheFile(const std::filesystem::path& home, const char* xdgCacheHome);

// The set entry for one command text: its last path piece, trimmed and
// lower-cased; empty when nothing is left.
std::string processBaseName(std::string_view command);

} // namespace varnhold::xdg
