#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::testing {

// How a child starts. Its environment is ours with `env` on top (nullopt
// unsets). A standard stream is a descriptor, kInherit or kDiscard
// (/dev/null). `beforeExec` runs in the child; false ends it with 126.
struct ChildSetup {
    static constexpr int kInherit = -2, kDiscard = -1;
    std::map<std::string, std::optional<std::string>> env = {};
    bool ownSession = false; // a session and process group of its own
    int in = kInherit, out = kInherit, err = kInherit;
    bool searchPath = true;
    std::function<bool()> beforeExec = {};
};

// Starts `argv` and returns once the child has exec'd (or failed to, exit
// 127), so that it already carries its new name; its pid, -1 when no child
// could be made. The caller reaps it.
int spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup);

// Ends a child started with spawnChild and its process group: SIGTERM, then
// SIGKILL when it is still there after a while; reaped either way.
void stopChild(int pid);

struct ProcessResult {
    int exitCode = -1; // -1 when it could not start or was killed
    std::string out;
    std::string err;
};

// Runs `argv` to completion with standard output and error captured. `env`
// entries are set (a nullopt value unsets the variable) on top of ours.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// A child process left running, killed when the object goes away.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const { return m_pid; }

  private:
    int m_pid = -1;
};

// One line from `fd` without the newline, waiting at most `seconds` in all;
// what came so far when the time is up or the writer closed its end.
std::string readLine(int fd, double seconds);

// A child in a session of its own with its standard output on a pipe and
// standard error discarded; it and its children are stopped when the object
// goes away.
class PipedProcess {
  public:
    PipedProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env);
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;
    int pid() const { return m_pid; }
    bool exited();
    // Its exit status once `exited()` said so; -1 when killed by a signal.
    int exitCode() const { return m_exitCode; }
    // One line of its output without the newline, waiting at most `seconds`;
    // what came so far when the time is up.
    std::string line(double seconds);

  private:
    int m_pid = -1;
    int m_out = -1;
    bool m_done = false;
    int m_exitCode = -1;
};

} // namespace varnhold::testing
