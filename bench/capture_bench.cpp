// Capture on a live X display: text through PRIMARY and through the copy
// shortcut from mousepad, and a 1280x770 window image as PNG plus Base64.
// Needs $DISPLAY with a window manager (bench/run.sh provides both).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_selection.h"
#include "support/off_gui_thread.h"
#include "util/files.h"

namespace {
using namespace varnhold;

struct Live {
    std::filesystem::path dir = *files::privateDirectory(std::nullopt);
    x11::X11CaptureDesktop desktop{"/nonexistent", "app.varnhold.Companion"};
    x11::X11SelectionReader reader;
    qt::QtPasteboard board{[this](bool primary) {
                               return reader.read(primary ? x11::X11SelectionReader::Which::primary
                                                          : x11::X11SelectionReader::Which::clipboard);
                           },
                           [this] { return reader.snapshot(); }};
    platform::SteadyClock clock;
    detection::DetectedApp mousepad;
    int pid = 0;

    Live() {
        catalog::CatalogApp app;
        app.id = "mousepad";
        app.name = "Mousepad";
        app.capture = "selection";
        mousepad = {"org.xfce.mousepad", "Mousepad", app};
    }
    capture::Capture capture(platform::CaptureDesktop& d) {
        return capture::Capture({d, board, clock});
    }
};

Live* live = nullptr;

void BM_TextThroughPrimary(benchmark::State& state) {
    auto c = live->capture(live->desktop);
    for (auto _ : state) {
        auto r = varnhold::testing::offGuiThread([&] { return c.capture(live->mousepad); }, 5);
        if (!r.ok || !r.parts[0].text) state.SkipWithError("no text through PRIMARY");
    }
}
BENCHMARK(BM_TextThroughPrimary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TextThroughCopyShortcut(benchmark::State& state) {
    platform::BlindSelectionDesktop blind(live->desktop);
    auto c = live->capture(blind);
    for (auto _ : state) {
        auto r = varnhold::testing::offGuiThread([&] { return c.capture(live->mousepad); }, 5);
        if (!r.ok || !r.parts[0].text) state.SkipWithError("no text through the copy shortcut");
    }
}
BENCHMARK(BM_TextThroughCopyShortcut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_WindowShot1280x770(benchmark::State& state) {
    auto c = live->capture(live->desktop);
    auto target = live->desktop.firstRunning("org.xfce.mousepad");
    for (auto _ : state) {
        auto r = varnhold::testing::offGuiThread(
            [&] { return c.windowShot(*target, live->mousepad, "text", std::nullopt); }, 5);
        if (!r.ok) state.SkipWithError("no window image");
    }
}
BENCHMARK(BM_WindowShot1280x770)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

bool waitFor(double seconds, const std::function<bool()>& f) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    QGuiApplication app(argc, argv);
    Live l;
    live = &l;
    const auto file = l.dir / "bench-notes.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 200; ++i) out << "Line " << i << " of the benchmark document.\n";
    }
    l.pid = ::fork();
    if (l.pid == 0) {
        ::execlp("mousepad", "mousepad", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool ready = waitFor(20, [&] { return l.desktop.frontmostPid() == l.pid; });
    if (ready) {
        std::system("xdotool getactivewindow windowsize --sync 1280 770 >/dev/null 2>&1");
        std::system("xdotool key --clearmodifiers ctrl+a");
        ready = waitFor(5, [&] { return l.desktop.selectionOwnerPid() == l.pid; });
    }
    if (ready) benchmark::RunSpecifiedBenchmarks();
    else std::fprintf(stderr, "capture_bench: mousepad did not come up with a selection\n");
    ::kill(l.pid, SIGTERM);
    std::filesystem::remove(file);
    return ready ? 0 : 1;
}
