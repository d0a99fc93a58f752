// Holds N idle processes until its standard input closes, so the scan
// figures can be taken on a machine as busy as a long session's.
// Usage: idle_procs N   (prints how many it started, then waits)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
    const pid_t parent = ::getpid();
    std::vector<pid_t> children;
    children.reserve(static_cast<std::size_t>(wanted > 0 ? wanted : 0));
    for (int i = 0; i < wanted; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the benchmark
            if (::getppid() != parent) ::_exit(0);
            for (;;)
                ::pause();
        }
        if (pid < 0) {
            std::perror("idle_procs: fork");
            break;
        }
        children.push_back(pid);
    }
    std::printf("%zu\n", children.size());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (pid_t pid : children)
        ::kill(pid, SIGKILL);
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    return 0;
}
