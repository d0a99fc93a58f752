/*
 * Collects the names of running processes as lower-case base names from the numeric directories
 * under m_proc. Each process can add two names, from comm and from its exe link, and the set
 * merges equal ones. If the directory can't be opened the result is empty.
 */
#include "platform/x11/process_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "util/unicode.h"

namespace varnhold::x11 {

// "/opt/Foo/" becomes "foo". A command of slashes alone has no last part and is kept whole.
std::string processBaseName(std::string_view command) {
    std::string_view last = command;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    if (last.empty()) last = command;
    return text::toLower(text::trim(last));
}

std::unordered_set<std::string> ProcProcessNames::names() {
    std::unordered_set<std::string> out;
    DIR* dir = ::opendir(m_proc.c_str());
    if (!dir) return out;
    const int dirFd = ::dirfd(dir);
    char buf[4096];
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        // Processes may vanish between the listing and the reads: skip them.
        std::string comm = std::string(d->d_name) + "/comm";
        int fd = ::openat(dirFd, comm.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n > 0) {
                std::string_view text(buf, static_cast<std::size_t>(n));
                if (text.back() == '\n') text.remove_suffix(1);
                if (auto name = processBaseName(text); !name.empty()) out.insert(std::move(name));
            }
        }
        // Read as well because Linux cuts comm to 15 characters and a process can change it.
        std::string exe = std::string(d->d_name) + "/exe";
        ssize_t n = ::readlinkat(dirFd, exe.c_str(), buf, sizeof buf);
        if (n > 0) {
            std::string_view target(buf, static_cast<std::size_t>(n));
            // Linux adds these 10 characters when the program's file was removed or replaced while
            // running.
            if (target.ends_with(" (deleted)")) target.remove_suffix(10);
            if (auto name = processBaseName(target); !name.empty()) out.insert(std::move(name));
        }
    }
    ::closedir(dir);
    return out;
}

} // namespace varnhold::x11
