// The verdict history at 100 000 rows: what the panel's lookup costs, what
// `varnhold --history --limit 20` takes, how large the file gets, and what
// `--grade --watch` uses between saves.
//
//   history_bench [rows]      (default 100000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "history/history_store.h"

// Fills a history database in a fresh temporary directory, times lookups in it through Store, then
// times the built program as child processes and prints each figure beside its goal. The steps in
// main build on one another: the fill comes first, since the size and the lookups read what it
// stored. Goals are only printed and do not change the exit status.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using varnhold::history::Record;
using varnhold::history::Store;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's samples alone. Needs at least one sample. An even
// count gives the upper middle one: 50 samples give index 25, the 26th smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<Record> rows(int n) {
    std::vector<Record> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Record r;
        // The LL keeps the product out of int: row 99 999 is 5 999 940 000 ms after the first, too
        // much for 32 bits.
        r.timeMs = 1'700'000'000'000 + i * 60'000LL;
        r.appId = "app" + std::to_string(i % 40);
        r.appName = "App " + std::to_string(i % 40);
        // 400 is a multiple of 40, so a document belongs to one app: "document-7.md" occurs only
        // with "app7", in 250 of 100 000 rows.
        r.document = "document-" + std::to_string(i % 400) + ".md";
        r.modality = "document";
        r.band = static_cast<varnhold::eval::Band>(i % 4);
        r.score = (i % 100) / 100.0;
        // Five rows in a row share a run: row 7 is iteration 2 of run 1.
        r.runId = "run-" + std::to_string(i / 5) + "-3f9a1c2e7b";
        r.iteration = i % 5;
        r.flaws = {
            {"HIGH", "clarity", "The second paragraph contradicts the summary above it."},
            {"MEDIUM", "structure", "The conclusion repeats the introduction word for word."},
            {"LOW", "tone", "Two sentences switch to the passive voice."}};
        r.elapsedSec = 20 + i % 30;
        out.push_back(std::move(r));
    }
    return out;
}

// Median time of `f` over `times` runs, in milliseconds.
template <class F> double timeIt(int times, F f) {
    std::vector<double> v;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        f();
        // The difference is taken before push_back runs, so growing the vector is not in the
        // sample.
        v.push_back(ms(Clock::now() - start));
    }
    return median(v);
}

// Starts args[0], which must be a path since PATH is not searched, and returns its pid or -1. The
// caller has to wait for the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const auto& e : extraEnv)
        envStore.push_back(e);
    // Pointers are taken only once envStore is complete: its growth moves the strings, which would
    // leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawn returns its error and may leave pid unspecified, hence the reset to -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child ends, so timing a call covers the whole life of the process.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const pid_t pid = spawn(args, env, true);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
}

// Clock ticks of user and system time the process has used.
long cpuTicks(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[2048];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The name in parentheses may itself hold spaces or ")", so fields are counted from the last
    // one.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    long utime = 0, stime = 0;
    // Fields after the name: state(3) … utime(14) stime(15).
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    return utime + stime;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    // A writable array, because mkdtemp puts the final name over the X's.
    char dirTemplate[] = "/tmp/history-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(dirTemplate);
    const fs::path file = dir / "varnhold" / "history.sqlite3";
    const fs::path emptyFile = dir / "empty" / "history.sqlite3";

    {
        Store store(file);
        // The clock starts before rows(n) is called, so the figure includes building the rows.
        const auto start = Clock::now();
        if (!store.addMany(rows(n))) {
            std::fprintf(stderr, "fill failed: %s\n", store.lastError().c_str());
            return 1;
        }
        std::printf("fill %d rows                      %8.1f ms\n", n, ms(Clock::now() - start));
    }
    {
        // The baseline for new connections: subtracting its lookup time leaves what the rows
        // themselves add.
        Store empty(emptyFile);
        empty.open();
    }
    std::error_code ec;
    const auto size = fs::file_size(file, ec) + fs::file_size(file.string() + "-wal", ec);
    std::printf("database size (with its log)        %8.1f MB   goal <= 40 MB (%.0f bytes a row)\n",
                static_cast<double>(size) / 1e6, static_cast<double>(size) / n);

    // What the panel reads for the app and document in front: the last 20 rows,
    // on a fresh connection (the first look after a start) and on an open one.
    auto trendOnce = [&](const fs::path& f) {
        Store s(f);
        auto got = s.latest("app7", "document-7.md", 20);
        return got ? got->size() : 0;
    };
    const double coldFull = timeIt(50, [&] { trendOnce(file); });
    const double coldEmpty = timeIt(50, [&] { trendOnce(emptyFile); });
    // Opened outside the timing, so all 200 lookups share one connection.
    Store open(file);
    open.open();
    const double warmFull = timeIt(200, [&] { (void)open.latest("app7", "document-7.md", 20); });
    std::printf("trend lookup, new connection        %8.3f ms   (empty file %.3f ms, +%.3f ms; "
                "goal <= 2 ms more)\n",
                coldFull, coldEmpty, coldFull - coldEmpty);
    std::printf("trend lookup, open connection       %8.3f ms\n", warmFull);

    const char* binary =
        std::getenv("VARNHOLD_BIN") ? std::getenv("VARNHOLD_BIN") : VARNHOLD_BINARY;
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.string(), "HOME=" + dir.string()};
    const double history = timeIt(20, [&] {
        run({binary, "--history", "--limit", "20", "--json"}, env);
    });
    // The same start and exit without the history query, to compare with.
    const double version = timeIt(20, [&] { run({binary, "--version"}, env); });
    std::printf(
        "varnhold --history --limit 20       %8.1f ms   (--version %.1f ms; goal <= 20 ms)\n",
        history, version);

    // Watch mode between saves: a grade that fails at once (nothing listens on
    // the port), then nothing but the wait for the next save.
    const fs::path watched = dir / "watched.md";
    std::FILE* w = std::fopen(watched.c_str(), "w");
    std::fputs("draft\n", w);
    std::fclose(w);
    const pid_t watcher = spawn({binary, "--grade", watched.string(), "--watch"},
                                {"XDG_DATA_HOME=" + dir.string(), "HOME=" + dir.string(),
                                 "BRINDO_API_KEY=bench", "BRINDO_API_BASE=http://127.0.0.1:9"},
                                true);
    // Start-up and the failing grade get two seconds, so that their CPU time falls before the
    // first reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = cpuTicks(watcher);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = cpuTicks(watcher);
    // At 100 ticks a second, a difference of 5 would be 50 ms of CPU in 10 s, or 0.5 % of one
    // core.
    std::printf(
        "--watch idle, 10 s                  %8ld ticks of CPU (1 tick = 1/%ld s; goal 0)\n",
        after - before, ::sysconf(_SC_CLK_TCK));
    ::kill(watcher, SIGINT);
    int status = 0;
    // Reaped before the directory is removed, so the watcher is no longer using it.
    waitpid(watcher, &status, 0);
    std::printf("--watch after Ctrl+C                exit %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    fs::remove_all(dir, ec);
    return 0;
}
