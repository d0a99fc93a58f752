// 10 000 refresh ticks against the live X11 desktop, each with its agent scan
// on the worker: resident memory and open descriptors must stay flat. Prints
// both along the way.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "live_model.h"

namespace {
using namespace varnhold;

long rssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long openFds() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string why;
    auto live = bench::LiveModel::make(why);
    if (!live) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 1;
    }
    live->tickAndScan(); // warm caches first
    const long rss0 = rssKb(), fd0 = openFds();
    std::printf("%8s %10s %6s\n", "ticks", "RSS kB", "fds");
    std::printf("%8d %10ld %6ld\n", 0, rss0, fd0);
    for (int i = 1; i <= ticks; ++i) {
        if (!live->tickAndScan()) {
            std::fprintf(stderr, "soak: the agent scan did not come back\n");
            return 1;
        }
        if (i % (ticks / 5) == 0) std::printf("%8d %10ld %6ld\n", i, rssKb(), openFds());
    }
    const long grew = rssKb() - rss0, fdsGrew = openFds() - fd0;
    std::printf("growth: %ld kB resident, %ld descriptors\n", grew, fdsGrew);
    return grew > 1024 || fdsGrew != 0 ? 1 : 0;
}
