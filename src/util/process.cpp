/*
 * Starts a child with posix_spawn and watches it from the calling thread until it ends or is cut
 * short. Child tracks the process and collects its status, Output owns the read end of the pipe,
 * and run() takes turns between them, the deadline and the stop callback in one polling loop. With
 * none of those to watch, it simply blocks in waitpid. Each way out after a successful start
 * collects the child first, so no zombie stays behind.
 */
#include "util/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnhold::process {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The first checks come quickly (most children are short), later ones every 50 ms.
constexpr milliseconds kFirstStep{1}, kLongestStep{50};

// Once waitpid has collected the child, the system may give its pid to another process, so
// m_reaped guards every later waitpid and kill.
class Child {
  public:
    explicit Child(pid_t pid) : m_pid(pid) {}

    // True once it has ended; `block` waits for that.
    bool reap(bool block) {
        while (!m_reaped) {
            int status = 0;
            // With WNOHANG, 0 means the child is still running; a blocking call never returns that
            // and retries when a signal interrupts it.
            const pid_t done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
            if (done == m_pid) {
                m_reaped = true;
                m_status = status;
                m_known = true;
            } else if (done == 0) {
                return false;
            } else if (errno != EINTR) {
                // Reaped elsewhere (SIGCHLD ignored): its end cannot be known.
                m_reaped = true;
            }
        }
        return true;
    }

    // SIGTERM, then SIGKILL when it is still there after `grace`.
    void end(milliseconds grace) {
        if (m_reaped) return;
        ::kill(m_pid, SIGTERM);
        const auto until = Clock::now() + grace;
        for (milliseconds step = kFirstStep; !reap(false);
             step = std::min(step * 2, kLongestStep)) {
            if (Clock::now() >= until) {
                ::kill(m_pid, SIGKILL);
                // SIGKILL cannot be caught or ignored, so this blocks just long enough to collect
                // the status.
                reap(true);
                return;
            }
            std::this_thread::sleep_for(step);
        }
    }

    // Call it after the child was reaped: before that m_known is false and the ending would read
    // as unknown.
    void fill(Result& r) const {
        if (!m_known) {
            r.ending = Ending::unknown;
        } else if (WIFEXITED(m_status)) {
            r.ending = Ending::exited;
            r.code = WEXITSTATUS(m_status);
        } else if (WIFSIGNALED(m_status)) {
            r.ending = Ending::killed;
            r.code = WTERMSIG(m_status);
        }
    }

  private:
    pid_t m_pid;
    bool m_reaped = false;
    // A plain pair, not std::optional: GCC 14 misreads the optional's state here.
    bool m_known = false;
    int m_status = 0;
};

// The read end of the child's standard output.
class Output {
  public:
    explicit Output(int fd, std::size_t limit) : m_fd(fd), m_limit(limit) {}
    ~Output() { close(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool open() const { return m_fd >= 0; }
    // Reads what comes within `wait`; closes at its end.
    void read(milliseconds wait, std::string& into) {
        if (m_fd < 0) return;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) return;
        if (ready == 0) return;
        std::array<char, 4096> buf{};
        // A failed poll takes the same path as a failed read and closes the pipe. When the last
        // writer is gone, poll reports ready and read returns 0, which closes it too.
        const ssize_t n = ready < 0 ? -1 : ::read(m_fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            close();
            return;
        }
        // With a limit of 65536 and 65000 bytes held, a 4096-byte read adds 536; later reads add
        // nothing but still empty the pipe. The inner min keeps the subtraction from wrapping.
        const auto room = m_limit - std::min(m_limit, into.size());
        into.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    }
    // What is there already, without waiting for more.
    void drain(std::string& into) {
        // Stops at the first pass that adds nothing, so a grandchild holding the write end open
        // cannot keep it waiting. The start value matches no real size, which lets the first pass
        // run.
        for (std::size_t before = ~std::size_t{0}; m_fd >= 0 && into.size() != before;) {
            before = into.size();
            read(milliseconds(0), into);
        }
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd;
    std::size_t m_limit;
};

} // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
    Result result;
    if (argv.empty() || argv[0].empty()) return result;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int fds[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Both pipe ends close at exec, but the dup2 copy does not inherit that flag, so the child
    // keeps its output on descriptor 1.
    if (options.captureOutput) ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (options.quietErrors)
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool onPath = argv[0].find('/') == std::string::npos;
    const int failed = onPath
                           ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                           : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or the pipe would never report its end.
    if (fds[1] >= 0) ::close(fds[1]);
    // Built before the failure check so that its destructor closes the read end on that return as
    // well.
    Output output(fds[0], options.outputLimit);
    if (failed != 0) return result;

    Child child(pid);
    if (!options.timeLimit && !options.stopWait && !output.open()) {
        child.reap(true);
        child.fill(result);
        return result;
    }
    const auto deadline =
        options.timeLimit ? std::optional(Clock::now() + *options.timeLimit) : std::nullopt;
    for (milliseconds step = kFirstStep;; step = std::min(step * 2, kLongestStep)) {
        // Never wait past the deadline: with a step of 32 ms and 10 ms left, this waits 10; once
        // it has passed, 0.
        if (deadline)
            step = std::clamp(std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()),
                              milliseconds(0), step);
        if (output.open()) output.read(step, result.output);
        // Reap first, then drain: after the child has ended, all it wrote is already in the pipe.
        // Checking this ahead of the deadline also lets a child that finished just in time count
        // as ended by itself.
        if (child.reap(false)) {
            output.drain(result.output);
            break;
        }
        if (deadline && Clock::now() >= *deadline) {
            result.cutShort = true;
            break;
        }
        // While the pipe is open, the poll in read() has already done the waiting; the stop
        // callback is still asked, with no time to spend.
        const milliseconds pause = output.open() ? milliseconds(0) : step;
        if (options.stopWait) {
            if (options.stopWait(pause)) {
                result.cutShort = true;
                break;
            }
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
    if (result.cutShort) {
        // Closed before the grace period, so a child still writing gets SIGPIPE or an error
        // instead of blocking on a full pipe. What was read so far stays in the result.
        output.close();
        child.end(options.grace);
    }
    child.fill(result);
    return result;
}

} // namespace varnhold::process
