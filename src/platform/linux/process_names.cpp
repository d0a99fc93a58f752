#include "platform/linux/process_names.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "util/files.h"
#include "util/share_out.h"
#include "util/unicode.h"

namespace varnhold::xdg {

std::string processBaseName(std::string_view command) {
    std::string_view last = command;
    while (!last.empty() && last.back() == '/')
        last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
        last = last.substr(slash + 1);
    if (last.empty()) last = command;
    return text::toLower(text::trim(last));
}

namespace {
constexpr std::string_view kCacheHeader = "varnhold-processes 1\n";
constexpr std::size_t kCacheLimit = 16u << 20;
} // namespace

std::filesystem::path processCacheFile(const std::filesystem::path& home,
                                       const char* xdgCacheHome) {
    return files::xdgBaseDir(xdgCacheHome, home, ".cache") / "varnhold" / "processes";
}

std::string ProcProcessNames::bootId() const {
    auto id = files::readFile(m_proc / "sys/kernel/random/boot_id", 256);
    return id ? std::string(text::trim(*id)) : std::string();
}

// The header, the boot, then pid, comm and executable name of each process,
// every field ended by a NUL (a comm may hold any other byte).
void ProcProcessNames::readDiskCache() {
    m_diskRead = true;
    if (m_diskCache.empty()) return;
    auto file = files::readFile(m_diskCache, kCacheLimit);
    if (!file || !std::string_view(*file).starts_with(kCacheHeader)) return;
    m_diskText = std::move(*file);
    std::string_view rest = std::string_view(m_diskText).substr(kCacheHeader.size());
    auto field = [&](std::string_view& out) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return false;
        out = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return true;
    };
    std::string_view boot, pid, comm, exe;
    if (!field(boot) || boot.empty() || boot != bootId()) return;
    m_disk.reserve(m_diskText.size() / 24);
    while (field(pid) && field(comm) && field(exe)) {
        long n = 0;
        const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n);
        if (ec != std::errc() || end != pid.data() + pid.size()) break;
        m_disk.push_back({n, comm, exe});
    }
    const auto byPid = [](const Remembered& a, const Remembered& b) { return a.pid < b.pid; };
    if (!std::is_sorted(m_disk.begin(), m_disk.end(), byPid))
        std::sort(m_disk.begin(), m_disk.end(), byPid);
}

const ProcProcessNames::Remembered* ProcProcessNames::remembered(long pid) const {
    auto it = std::lower_bound(m_disk.begin(), m_disk.end(), pid,
                               [](const Remembered& r, long p) { return r.pid < p; });
    return it != m_disk.end() && it->pid == pid ? &*it : nullptr;
}

void ProcProcessNames::writeDiskCache() const {
    const std::string boot = bootId();
    if (boot.empty()) return; // nothing would tell a later boot's pids apart
    std::string out(kCacheHeader);
    out.reserve(m_seen.size() * 32);
    auto put = [&](std::string_view s) {
        out.append(s);
        out.push_back('\0');
    };
    put(boot);
    for (const auto& [pid, seen] : m_seen) {
        put(std::to_string(pid));
        put(*seen.comm);
        put(*seen.exeName);
    }
    std::error_code ec;
    std::filesystem::create_directories(m_diskCache.parent_path(), ec);
    files::writeAtomically(m_diskCache, out, 0600, false);
}

namespace {

// From this many reads a scan spreads them over threads: the kernel's
// lookups of each process are most of a scan's time, and they run side by
// side. Fewer are done sooner than the threads start.
constexpr std::size_t kThreadedFrom = 2048;
constexpr std::size_t kMaxThreads = 4;

// The readings of one scan live in pages of their own, handed back whole when
// it ends: kept in malloc's heap, thousands of them left that heap fragmented
// under the names kept, half a MiB more resident in an idle tray.
template <typename T> struct OwnPages {
    using value_type = T;
    OwnPages() = default;
    template <typename U> OwnPages(const OwnPages<U>&) {}
    T* allocate(std::size_t n) {
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
    template <typename U> bool operator==(const OwnPages<U>&) const { return true; }
};

} // namespace

std::unordered_set<std::string> ProcProcessNames::names() {
    std::unordered_set<std::string> out;
    DIR* dir = ::opendir(m_proc.c_str());
    if (!dir) return out;
    const int dirFd = ::dirfd(dir);
    const auto now = std::chrono::steady_clock::now();
    const bool recheck = !m_lastRecheck || now - *m_lastRecheck >= m_recheckEvery;
    if (recheck) m_lastRecheck = now;
    std::unordered_map<long, Seen> seen;
    seen.reserve(m_seen.size() + 16);
    // A recheck reads every process again: its texts go into a fresh set.
    Texts rebuilt;
    Texts& texts = recheck ? rebuilt : m_texts;
    auto keep = [&](std::string text) { return &*texts.insert(std::move(text)).first; };
    if (!m_diskRead) readDiskCache();
    // What one unsettled process reads from /proc.
    struct Reading {
        long pid;
        char name[24];     // its directory: a pid has at most 20 digits
        const Seen* known; // what the last scan saw of it
        std::string comm;
        std::string exeName;
        enum : unsigned char { kept, fromDisk, looked } exeFrom = kept;
    };
    std::vector<Reading, OwnPages<Reading>> reads;
    reads.reserve(std::max<std::size_t>(m_seen.size() + 64, 1024));
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        const std::size_t length = std::strlen(d->d_name);
        if (length >= sizeof Reading::name) continue;
        const long pid = std::strtol(d->d_name, nullptr, 10);
        auto known = m_seen.find(pid);
        if (known != m_seen.end() && !recheck && now - known->second.firstSeen >= m_settle) {
            if (!known->second.commName->empty()) out.insert(*known->second.commName);
            if (!known->second.exeName->empty()) out.insert(*known->second.exeName);
            seen.emplace(pid, known->second);
            continue;
        }
        Reading& r = reads.emplace_back();
        r.pid = pid;
        r.known = known != m_seen.end() ? &known->second : nullptr;
        std::memcpy(r.name, d->d_name, length + 1);
    }

    // Only reads /proc and what the last scan and the disk remember, so
    // several can run at once. Processes may vanish between the listing and
    // the reads: they read as empty.
    const auto read = [&](Reading& r) {
        char buf[4096];
        // "<pid>/comm", then "<pid>/exe", in place.
        char path[sizeof r.name + 8];
        const std::size_t pidLength = std::strlen(r.name);
        const auto file = [&](std::string_view name) {
            std::memcpy(path, r.name, pidLength);
            path[pidLength] = '/';
            std::memcpy(path + pidLength + 1, name.data(), name.size());
            path[pidLength + 1 + name.size()] = '\0';
            return path;
        };
        file("comm");
        if (int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC); fd >= 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n > 0) r.comm.assign(buf, static_cast<std::size_t>(n));
        }
        if (!r.comm.empty() && r.comm.back() == '\n') r.comm.pop_back();
        const Remembered* disk = !r.known && !m_disk.empty() ? remembered(r.pid) : nullptr;
        if (r.known && *r.known->comm == r.comm) {
            r.exeName = *r.known->exeName; // the same program: no exec since
        } else if (disk && disk->comm == r.comm) {
            r.exeName = disk->exeName;
            r.exeFrom = Reading::fromDisk;
        } else {
            r.exeFrom = Reading::looked;
            file("exe");
            const ssize_t n = ::readlinkat(dirFd, path, buf, sizeof buf);
            if (n > 0) {
                std::string_view target(buf, static_cast<std::size_t>(n));
                if (target.ends_with(" (deleted)")) target.remove_suffix(10);
                r.exeName = processBaseName(target);
            }
        }
    };
    work::shareOut(reads.size(), reads.size() < kThreadedFrom ? 1 : work::threadsUpTo(kMaxThreads),
                   [&](std::size_t i) { read(reads[i]); });
    ::closedir(dir);

    m_lastReads = reads.size();
    m_lastExeReads = 0;
    std::size_t fromDisk = 0;
    for (Reading& r : reads) {
        m_lastExeReads += r.exeFrom == Reading::looked;
        fromDisk += r.exeFrom == Reading::fromDisk;
        const Seen entry{keep(r.comm), keep(processBaseName(r.comm)), keep(std::move(r.exeName)),
                         r.known ? r.known->firstSeen : now};
        if (!entry.commName->empty()) out.insert(*entry.commName);
        if (!entry.exeName->empty()) out.insert(*entry.exeName);
        seen.emplace(r.pid, entry);
    }
    m_seen = std::move(seen); // forget processes that ended
    if (recheck) m_texts = std::move(rebuilt);
    // Written when there is none, or when it would spare the next process
    // many lookups: a few new processes (this one, say) cost less to look up
    // than the write.
    const std::size_t worthWriting = m_disk.empty() ? 0 : 16 + m_seen.size() / 64;
    if (!m_diskCache.empty() &&
        (m_lastExeReads > worthWriting || m_disk.size() > 2 * fromDisk + 64))
        writeDiskCache();
    m_disk = {};
    m_diskText = {};
    return out;
}

} // namespace varnhold::xdg
