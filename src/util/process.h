#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnhold::process {

// How a child ended.
enum class Ending {
    notStarted, // it could not be started (no such program, no resources)
    exited,     // it returned or called exit: `code` is its exit status
    killed,     // a signal ended it: `code` is the signal number
    unknown,    // it ended, but someone else collected it (SIGCHLD ignored)
};

struct Result {
    Ending ending = Ending::notStarted;
    int code = 0;
    // We ended it: its time limit passed or a stop was asked for.
    bool cutShort = false;
    // Its standard output, when asked for (at most Options::outputLimit bytes).
    std::string output;
    bool succeeded() const { return ending == Ending::exited && code == 0; }
    friend bool operator==(const Result&, const Result&) = default;
};

struct Options {
    // Ended (SIGTERM, then SIGKILL after `grace`) once this has passed.
    std::optional<std::chrono::milliseconds> timeLimit;
    // Waits up to the given time; true when the wait should end the child now.
    // Called between checks on the child, so it also paces them.
    std::function<bool(std::chrono::milliseconds)> stopWait;
    std::chrono::milliseconds grace{2000};
    // Keep standard output in Result::output instead of sharing ours; what
    // goes past the limit is read and dropped, so the child never blocks.
    bool captureOutput = false;
    std::size_t outputLimit = 64u << 10;
    // Standard error to /dev/null instead of ours.
    bool quietErrors = false;
};

// Runs `argv` (argv[0] found on PATH when it holds no '/') with our
// environment, no shell between, and waits for it to end. Every other stream
// and descriptor is shared as is (descriptors we opened close-on-exec stay
// closed). An empty `argv` is not started.
[[nodiscard]] Result run(const std::vector<std::string>& argv, const Options& options = {});

} // namespace varnhold::process
