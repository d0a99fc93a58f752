/*
 * Runs real, short programs through process::run and compares the result with the expected one:
 * how the child ended, its code, whether it was cut short and what it printed. Small builders make
 * the options and results, so that a table row states just what sets it apart. The rows range from
 * plain exits and failed starts to time limits, stop requests and captured output.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace {
using namespace varnhold;
using namespace std::chrono_literals;
using process::Ending;

struct RunCase {
    const char* name;
    std::vector<std::string> argv;
    process::Options options;
    process::Result result;
};

// `code` is the exit status for `exited`, the signal number for `killed` and 0 for `notStarted`.
// `cutShort` separates a child ended by its limit or a stop from one that died by the same signal
// on its own: both can be killed by SIGTERM.
process::Result ended(Ending ending, int code, bool cutShort = false, std::string output = {}) {
    process::Result r;
    r.ending = ending;
    r.code = code;
    r.cutShort = cutShort;
    r.output = std::move(output);
    return r;
}

// `grace` is the time a child has between SIGTERM and SIGKILL. The long default lets `sleep` die
// of SIGTERM even on a slow machine; the row that ignores SIGTERM passes 50 ms so as not to wait
// two seconds.
process::Options limited(std::chrono::milliseconds limit,
                         std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    process::Options o;
    o.timeLimit = limit;
    o.grace = grace;
    return o;
}

process::Options captured(std::size_t limit = 64u << 10) {
    process::Options o;
    o.captureOutput = true;
    o.quietErrors = true;
    // Output past the limit is dropped, but the child must still be able to write it: with a limit
    // of 4, `head` writes 1000000 zero bytes, exits with 0, and four of them are kept.
    o.outputLimit = limit;
    return o;
}

process::Options stoppedAtOnce() {
    process::Options o;
    // True means that a stop was requested. It is returned without waiting, so the child is ended
    // although no time limit is set.
    o.stopWait = [](std::chrono::milliseconds) { return true; };
    return o;
}

process::Options neverStopped() {
    process::Options o;
    // Sleeps for the whole time asked before it says no; an immediate false would make a caller
    // that paces its polling by this call spin.
    o.stopWait = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
        return false;
    };
    return o;
}

class ProcessRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ProcessRun, EndsAsExpected) {
    EXPECT_EQ(process::run(GetParam().argv, GetParam().options), GetParam().result);
}

// The shell that ignores SIGTERM uses exec, so that `sleep` takes over its process along with the
// ignored signal, and SIGKILL hits the sleeper itself. In the argument row the extra "sh" becomes
// $0 and the odd text $1, so the test fails if anything on the way expands or splits it.
INSTANTIATE_TEST_SUITE_P(
    Children, ProcessRun,
    ::testing::Values(
        RunCase{"exits_0", {"/bin/sh", "-c", "exit 0"}, {}, ended(Ending::exited, 0)},
        RunCase{"exits_15", {"/bin/sh", "-c", "exit 15"}, {}, ended(Ending::exited, 15)},
        RunCase{"killed_by_sigterm",
                {"/bin/sh", "-c", "kill -TERM $$"},
                {},
                ended(Ending::killed, SIGTERM)},
        RunCase{"killed_by_sigkill",
                {"/bin/sh", "-c", "kill -KILL $$"},
                {},
                ended(Ending::killed, SIGKILL)},
        RunCase{"found_on_path", {"true"}, {}, ended(Ending::exited, 0)},
        RunCase{"no_such_path", {"/nonexistent/varnhold-none"}, {}, ended(Ending::notStarted, 0)},
        RunCase{"not_on_path", {"varnhold-no-such-program"}, {}, ended(Ending::notStarted, 0)},
        RunCase{"no_argv", {}, {}, ended(Ending::notStarted, 0)},
        RunCase{"arguments_reach_it_unchanged",
                {"/bin/sh", "-c", "test \"$1\" = '$(x) y;*'", "sh", "$(x) y;*"},
                {},
                ended(Ending::exited, 0)},
        RunCase{"ends_before_its_limit", {"true"}, limited(10s), ended(Ending::exited, 0)},
        RunCase{"ended_at_its_limit",
                {"sleep", "30"},
                limited(50ms),
                ended(Ending::killed, SIGTERM, true)},
        RunCase{"killed_when_it_ignores_sigterm",
                {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"},
                limited(50ms, 50ms),
                ended(Ending::killed, SIGKILL, true)},
        RunCase{"ended_on_stop",
                {"sleep", "30"},
                stoppedAtOnce(),
                ended(Ending::killed, SIGTERM, true)},
        RunCase{"exit_status_with_a_stop_never_asked",
                {"/bin/sh", "-c", "exit 3"},
                neverStopped(),
                ended(Ending::exited, 3)},
        RunCase{"output_kept_errors_dropped",
                {"/bin/sh", "-c", "echo one; echo gone >&2; echo two"},
                captured(),
                ended(Ending::exited, 0, false, "one\ntwo\n")},
        RunCase{"output_past_the_limit_does_not_block_it",
                {"head", "-c", "1000000", "/dev/zero"},
                captured(4),
                ended(Ending::exited, 0, false, std::string(4, '\0'))},
        RunCase{"output_of_one_that_fails",
                {"/bin/sh", "-c", "echo half; exit 2"},
                captured(),
                ended(Ending::exited, 2, false, "half\n")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
