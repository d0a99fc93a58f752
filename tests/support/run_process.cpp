/*
 * Starts the tests' child processes, collects their output and ends them. Forks go through
 * spawnChild, which returns only after the child has left our program image. runProcess then
 * drains two pipes and reaps the child itself, while BackgroundProcess and PipedProcess keep the
 * pid and leave the ending to stopChild in their destructors. A pid must not be signalled once it
 * has been reaped, because the system may give it to another process.
 */
#include "support/run_process.h"

#include "support/wait_for.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnhold::testing {

namespace {

// Ours with `changes` on top, in the form execve takes.
std::vector<std::string>
environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
    // Inherited entries named in `changes` are skipped here and the ones with a value appended
    // below, so a changed name occurs once. With HOME=/root inherited and HOME mapped to nullopt,
    // the result has no HOME.
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!changes.contains(std::string(entry.substr(0, entry.find('=')))))
            out.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

} // namespace

int spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork. Another thread may
    // hold a lock of the allocator then (a sanitizer's is not reset in the
    // child): after it, only system calls run until the exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // exec needs a null pointer at the end. The pointers borrow from `argv` and `env`, which stay
    // alive until the exec.
    args.push_back(nullptr);
    const auto env = environmentWith(setup.env);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The close-on-exec pipe reads end-of-file once the child has exec'd.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The new session makes the child leader of a group whose id is its pid, which is what
        // lets stopChild signal `-pid`.
        if (setup.ownSession) ::setsid();
        const int devnull = ::open("/dev/null", O_RDWR);
        const int streams[3] = {setup.in, setup.out, setup.err};
        // dup2 clears close-on-exec on its copy, so the stream survives the exec while the
        // original descriptor closes. kInherit (-2) matches neither branch and leaves the stream
        // as it is.
        for (int fd = 0; fd < 3; ++fd) {
            if (streams[fd] == ChildSetup::kDiscard)
                ::dup2(devnull, fd);
            else if (streams[fd] >= 0)
                ::dup2(streams[fd], fd);
        }
        if (setup.beforeExec && !setup.beforeExec()) ::_exit(126);
        // The search takes the PATH of the child's environment, as its user.
        environ = envp.data();
        if (setup.searchPath)
            ::execvp(args[0], args.data());
        else
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    if (pid > 0) {
        char c;
        // Nothing is written to this pipe: the read returns 0 once the child execs or exits. Our
        // own write end has to be closed before it, or the read would block for good.
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
    }
    ::close(ready[0]);
    return pid;
}

void stopChild(int pid) {
    // A pid of -1 from a failed spawn must stop here: kill(-1) would signal every process we may
    // signal, and 0 our own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    // One that ignores SIGTERM, or is stuck on a peer that is gone, gets SIGKILL.
    if (!waitFor(10, [&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; })) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawnChild(
        argv, {.env = env, .in = ChildSetup::kDiscard, .out = outPipe[1], .err = errPipe[1]});
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    // Both pipes are polled together, since a child blocked on a full error pipe would never
    // finish the output we were reading.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A writer that closes without more data may report POLLHUP alone, and the read must
            // still happen to see the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so this retires the entry.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv)
    : m_pid(spawnChild(argv, {.searchPath = false})) {}

BackgroundProcess::~BackgroundProcess() {
    stopChild(m_pid);
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ChildSetup setup{.ownSession = true, .out = fds[1], .err = ChildSetup::kDiscard};
    for (const auto& [k, v] : env)
        setup.env[k] = v;
    m_pid = spawnChild(argv, setup);
    ::close(fds[1]);
    m_out = fds[0];
}

PipedProcess::~PipedProcess() {
    if (m_pid > 0 && !exited()) stopChild(m_pid);
    if (m_out >= 0) ::close(m_out);
}

bool PipedProcess::exited() {
    int status = 0;
    // Once reaped, the result is kept and waitpid is not called again for this pid.
    if (!m_done && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_done = true;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return m_done;
}

std::string readLine(int fd, double seconds) {
    std::string s;
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char c;
    // Reading byte by byte takes nothing beyond the newline, so the next call starts at the next
    // line. The 50 ms slices bound how late the deadline is noticed.
    while (std::chrono::steady_clock::now() < deadline)
        if (::poll(&p, 1, 50) > 0) {
            if (::read(fd, &c, 1) != 1) break;
            if (c == '\n') return s;
            s += c;
        }
    return s;
}

std::string PipedProcess::line(double seconds) {
    return readLine(m_out, seconds);
}

} // namespace varnhold::testing
