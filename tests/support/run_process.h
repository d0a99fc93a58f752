#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::testing {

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

} // namespace varnhold::testing
