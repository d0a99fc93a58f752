#include "util/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace varnhold::files {

OpenFile::~OpenFile() {
    if (m_fd >= 0) ::close(m_fd);
}

std::variant<OpenFile, OpenFault> openRegular(const std::filesystem::path& path,
                                              std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return OpenFault{errno};
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    OpenFile file(fd, known ? static_cast<std::size_t>(st.st_size) : 0);
    if (!known) return OpenFault{errno};
    if (!S_ISREG(st.st_mode)) return OpenFault{0, true};
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return OpenFault{0, false, true};
    return file;
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    auto opened = openRegular(path, maxBytes);
    const auto* file = std::get_if<OpenFile>(&opened);
    if (!file) return std::nullopt;
    // Straight into the result: a bounce buffer would touch as many pages
    // again, and a fresh process pays for each one.
    std::string out;
    std::size_t used = 0;
    // One byte more than the size, so the read that sees the end needs no growth.
    out.resize(file->size() + 1);
    for (;;) {
        if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 4096));
        const ssize_t n = ::read(file->fd(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        // A file that grows while read (or one of /proc, whose size reads 0)
        // is held to the same limit.
        if (n < 0 || used + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path xdgBaseDir(const char* value, const std::filesystem::path& home,
                                 const char* fallback) {
    if (value && *value == '/') return value;
    return home / fallback;
}

bool writeAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                     bool durable) {
    // Appended in place: GCC 12 misreads "." + name at -O3 as an overlapping copy.
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string tmpl = (target.parent_path() / name).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
                    (!durable || ::fsync(fd) == 0);
    ::close(fd);
    if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return false;
    }
    return true;
}

namespace {

// A real directory (not a link), ours, and closed to others.
bool isPrivateDir(const std::filesystem::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 0777) == 0700;
}

// Creates `dir` or takes ours as it is, tightening the mode of our own; the
// result is checked after the fact, so a link or a stranger's directory that
// appears between the two steps is refused.
bool ensurePrivateDir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return isPrivateDir(dir);
}

std::mutex gFreshMutex;
std::map<std::string, std::filesystem::path> gFresh; // tmpRoot -> the directory mkdtemp made

} // namespace

std::optional<std::filesystem::path> privateDirectory(const std::optional<std::string>& runtimeDir,
                                                      const std::filesystem::path& tmpRoot) {
    if (runtimeDir && !runtimeDir->empty() && runtimeDir->front() == '/') {
        struct stat st {};
        if (::stat(runtimeDir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::getuid()) {
            std::filesystem::path dir = std::filesystem::path(*runtimeDir) / "varnhold";
            if (ensurePrivateDir(dir)) return dir;
        }
    }
    const std::string name = "varnhold-" + std::to_string(::getuid());
    std::filesystem::path dir = tmpRoot / name;
    if (ensurePrivateDir(dir)) return dir;

    // Someone else holds the usual name: a directory of our own with an
    // unguessable one, made once and reused while it stays private.
    std::lock_guard lock(gFreshMutex);
    if (auto it = gFresh.find(tmpRoot.string()); it != gFresh.end() && isPrivateDir(it->second))
        return it->second;
    std::string tmpl = (tmpRoot / (name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()) || !isPrivateDir(tmpl)) return std::nullopt;
    gFresh[tmpRoot.string()] = tmpl;
    return std::filesystem::path(tmpl);
}

} // namespace varnhold::files
