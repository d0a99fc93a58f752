#include "platform/linux/process_names.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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
    m_lastReads = 0;
    char buf[4096];
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        const long pid = std::strtol(d->d_name, nullptr, 10);
        auto known = m_seen.find(pid);
        if (known != m_seen.end() && !recheck && now - known->second.firstSeen >= m_settle) {
            if (!known->second.commName->empty()) out.insert(*known->second.commName);
            if (!known->second.exeName->empty()) out.insert(*known->second.exeName);
            seen.emplace(pid, known->second);
            continue;
        }
        ++m_lastReads;
        // Processes may vanish between the listing and the reads: skip them.
        std::string comm;
        const std::string commPath = std::string(d->d_name) + "/comm";
        if (int fd = ::openat(dirFd, commPath.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n > 0) comm.assign(buf, static_cast<std::size_t>(n));
        }
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        std::string exeName;
        if (known != m_seen.end() && *known->second.comm == comm) {
            exeName = *known->second.exeName; // the same program: no exec since
        } else {
            const std::string exe = std::string(d->d_name) + "/exe";
            const ssize_t n = ::readlinkat(dirFd, exe.c_str(), buf, sizeof buf);
            if (n > 0) {
                std::string_view target(buf, static_cast<std::size_t>(n));
                if (target.ends_with(" (deleted)")) target.remove_suffix(10);
                exeName = processBaseName(target);
            }
        }
        const Seen entry{keep(comm), keep(processBaseName(comm)), keep(std::move(exeName)),
                         known != m_seen.end() ? known->second.firstSeen : now};
        if (!entry.commName->empty()) out.insert(*entry.commName);
        if (!entry.exeName->empty()) out.insert(*entry.exeName);
        seen.emplace(pid, entry);
    }
    ::closedir(dir);
    m_seen = std::move(seen); // forget processes that ended
    if (recheck) m_texts = std::move(rebuilt);
    return out;
}

} // namespace varnhold::xdg
