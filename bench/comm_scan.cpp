// The floor of a process-name listing: one pass over /proc, one read of each
// process's comm, nothing kept. Prints how many it read.
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int main() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return 1;
    const int fd = ::dirfd(dir);
    char path[300], buf[64];
    long read = 0;
    while (dirent* d = ::readdir(dir)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%.280s/comm", d->d_name);
        const int f = ::openat(fd, path, O_RDONLY | O_CLOEXEC);
        if (f < 0) continue;
        if (::read(f, buf, sizeof buf) > 0) ++read;
        ::close(f);
    }
    ::closedir(dir);
    std::printf("%ld\n", read);
    return 0;
}
