#include "platform/linux/clipboard_keeper.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnhold::xdg {

bool runKeeper(const std::function<void(const std::function<void()>& ready)>& serve,
               std::chrono::milliseconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        // A grandchild, so that nobody has to wait for it; only this thread lives on here.
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        // Nothing of ours stays open: sockets held here would keep our
        // connections (the session bus, the display) alive after we quit.
        const int ready = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        if (ready < 0) ::_exit(1);
        ::close_range(0, static_cast<unsigned>(ready) - 1, 0);
        ::close_range(static_cast<unsigned>(ready) + 1, ~0u, 0);
        for (int fd = ::open("/dev/null", O_RDWR); fd >= 0 && fd < 2; fd = ::dup(fd)) {
        }
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM})
            std::signal(sig, SIG_DFL);
        std::signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // One that never gets to take over (a lock held at the fork) must not linger.
        ::alarm(10);
        int said = ready;
        serve([&said] {
            if (said < 0) return;
            ::alarm(0);
            [[maybe_unused]] auto n = ::write(said, "k", 1);
            ::close(said);
            said = -1;
        });
        ::_exit(0);
    }
    ::close(fds[1]);
    ::waitpid(child, nullptr, 0);
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    const bool ok = ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 &&
                    ::read(fds[0], &c, 1) == 1 && c == 'k';
    ::close(fds[0]);
    return ok;
}

} // namespace varnhold::xdg
