// Reading 3 000 desktop entries with the cache file warm, in the process,
// beside the kernel's part of it: listing the directory and one stat a file
// on one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/desktop_entries.h"

namespace {
namespace fs = std::filesystem;
using varnhold::xdg::DesktopEntryCache;

// Entries as bench/run.sh writes them: every tenth in a subdirectory.
struct Tree {
    fs::path root, apps, cache;
    explicit Tree(int count) {
        std::string dir = (fs::temp_directory_path() / "varnhold-entries-XXXXXX").string();
        root = ::mkdtemp(dir.data()) ? fs::path(dir) : fs::path();
        apps = root / "applications";
        cache = root / "cache/desktop-entries";
        fs::create_directories(apps / "sub");
        for (int i = 1; i <= count; ++i) {
            const std::string n = std::to_string(i);
            std::ofstream(apps / (i % 10 == 0 ? "sub/" : "") / ("tool" + n + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=Tool " << n << "\nExec=/usr/bin/tool"
                << n << " %U\nStartupWMClass=Tool" << n << "\n";
        }
    }
    ~Tree() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

const Tree& tree() {
    static const Tree t(3000);
    return t;
}

void BM_DesktopEntriesWarm3000(benchmark::State& state) {
    const Tree& t = tree();
    const std::int64_t atOnce = -1; // files just written count as settled
    DesktopEntryCache({t.apps}, {}, t.cache, atOnce).entries();
    for (auto _ : state) {
        DesktopEntryCache cache({t.apps}, {}, t.cache, atOnce);
        benchmark::DoNotOptimize(cache.entries().data());
        if (cache.fileReads() != 0) state.SkipWithError("the cache file was not taken");
    }
}
BENCHMARK(BM_DesktopEntriesWarm3000)->Unit(benchmark::kMillisecond);

// Number of regular files under `fd` (then closed), each stat'ed when `stat`.
int walk(int fd, bool stat) {
    DIR* d = ::fdopendir(fd);
    if (!d) return 0;
    int files = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (e->d_type == DT_DIR) {
            files +=
                walk(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC), stat);
            continue;
        }
        struct stat st {};
        if (!stat || ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) ++files;
    }
    ::closedir(d);
    return files;
}

// The floor of a walk that sees edits in place: the listing, and one stat a file.
void BM_ListAndStat3000(benchmark::State& state) {
    const Tree& t = tree();
    const bool stat = state.range(0) != 0;
    for (auto _ : state)
        if (walk(::open(t.apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), stat) != 3000)
            state.SkipWithError("the tree is not the one written");
}
BENCHMARK(BM_ListAndStat3000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
