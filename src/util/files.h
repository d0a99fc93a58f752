#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnhold::files {

// Enough for any screenshot the program takes; readers of small files pass
// a tighter limit of their own.
inline constexpr std::size_t kDefaultReadLimit = 256u << 20;

// A regular file open for reading, and its size when it was opened; closed
// with the object.
class OpenFile {
  public:
    OpenFile(int fd, std::size_t size) : m_fd(fd), m_size(size) {}
    OpenFile(OpenFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile();

    int fd() const { return m_fd; }
    std::size_t size() const { return m_size; }

  private:
    int m_fd;
    std::size_t m_size;
};

// Why a file could not be opened for reading: an errno of the open, or 0 with
// `notRegular` (a FIFO, a device, a directory) or `tooLarge`.
struct OpenFault {
    int error = 0;
    bool notRegular = false;
    bool tooLarge = false;
};

// `path` (symbolic links followed) opened when it is a regular file of at most
// `maxBytes`. Never blocks on a FIFO: the file is opened without waiting and
// its type checked on the open descriptor.
std::variant<OpenFile, OpenFault> openRegular(const std::filesystem::path& path,
                                              std::size_t maxBytes);

// The whole content of a regular file (symbolic links followed); nullopt when
// it is missing, unreadable, not a regular file (a FIFO, a device, a
// directory) or longer than `maxBytes`, as `openRegular` checks.
std::optional<std::string> readFile(const std::filesystem::path& path,
                                    std::size_t maxBytes = kDefaultReadLimit);

// True when something exists at `path`, following symbolic links. Never throws.
bool exists(const std::filesystem::path& path);

// An XDG base directory: the variable's `value` when it is absolute (a relative
// one is invalid and ignored, as the base-directory rules say), else `fallback`
// under `home`.
std::filesystem::path xdgBaseDir(const char* value, const std::filesystem::path& home,
                                 const char* fallback);

// Writes `bytes` to a temporary file beside `target` and moves it over
// `target` with `mode`, so a reader sees the old file or the whole new one.
// False (and nothing left behind) when any step fails. A file that can be made
// again (a cache) skips the flush to disk with `durable` false.
bool writeAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                     bool durable = true);

// A directory only this user can enter, for short-lived files:
// `runtimeDir`/varnhold when a usable runtime directory is given, else
// `tmpRoot`/varnhold-<uid>. Created 0700 and checked after creation (a real
// directory, ours, closed to others); when the fallback name is taken by
// something else (a link, another user's directory), a fresh directory made
// by mkdtemp under `tmpRoot` is used instead, once per process and root.
std::optional<std::filesystem::path>
privateDirectory(const std::optional<std::string>& runtimeDir,
                 const std::filesystem::path& tmpRoot = "/tmp");

} // namespace varnhold::files
