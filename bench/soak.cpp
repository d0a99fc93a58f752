// 10 000 refresh ticks against the live X11 desktop: resident memory and
// open descriptors must stay flat. Prints both along the way.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/app_catalog.h"
#include "model/companion_model.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_desktop.h"
#include "util/files.h"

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
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 10000;
    struct Inline final : model::MainQueue {
        void post(std::function<void()> task) override { task(); }
    } queue;
    model::ThreadBackground background;
    const char* home = std::getenv("HOME");
    auto loaded = catalog::AppCatalog::load(
        files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json").value_or(""));
    x11::X11Desktop desktop(home ? home : "/", "app.varnhold.Companion");
    if (!desktop.connected()) {
        std::fprintf(stderr, "soak: no X display\n");
        return 1;
    }
    x11::ProcProcessNames processes;
    model::CompanionModel m(std::get<catalog::AppCatalog>(loaded), home ? home : "/",
                            {desktop, desktop, processes, queue, background, nullptr, nullptr,
                             std::make_shared<platform::SteadyClock>(), platform::liveEnvironment(),
                             platform::liveEnvironment(), "app.varnhold.Companion"});
    m.refresh(); // warm caches first
    const long rss0 = rssKb(), fd0 = openFds();
    std::printf("%8s %10s %6s\n", "ticks", "RSS kB", "fds");
    std::printf("%8d %10ld %6ld\n", 0, rss0, fd0);
    for (int i = 1; i <= ticks; ++i) {
        m.refresh();
        if (i % (ticks / 5) == 0) std::printf("%8d %10ld %6ld\n", i, rssKb(), openFds());
    }
    const long grew = rssKb() - rss0, fdsGrew = openFds() - fd0;
    std::printf("growth: %ld kB resident, %ld descriptors\n", grew, fdsGrew);
    return grew > 1024 || fdsGrew != 0 ? 1 : 0;
}
