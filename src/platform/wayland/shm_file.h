#pragma once

#include <cstddef>

#include <sys/mman.h>
#include <unistd.h>

namespace varnhold::wayland {

// An anonymous file of `size` bytes to share with the compositor; -1 when none.
inline int memfd(const char* name, std::size_t size) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace varnhold::wayland
