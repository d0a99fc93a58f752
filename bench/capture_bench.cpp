// Capture on a live X display: text through PRIMARY and through the copy
// shortcut from mousepad, a 1280x770 window image as PNG plus Base64, and the
// PNG encoding of a 3840x2160 frame at each zlib level we may choose.
// Needs $DISPLAY with a window manager (bench/run.sh provides both).
//
// One-shot modes, for whole-process time and peak memory (bench/capture_4k.sh):
//   capture_bench --shot WINDOW     one window image as PNG, its size printed
//   capture_bench --read-clipboard  the clipboard's text as a grade reads it
//   capture_bench --save-restore    the clipboard saved and put back, as the
//                                   copy shortcut does around its copy
//   capture_bench --idle            the same process doing nothing
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/linux/png_writer.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/clipboard_owner.h"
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
                               return reader.read(primary
                                                      ? x11::X11SelectionReader::Which::primary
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

// An editor-like 4K frame: lines of text on a light page, a side bar.
QImage frame4K() {
    QImage img(3840, 2160, QImage::Format_RGB32);
    img.fill(QColor(250, 250, 248));
    QPainter p(&img);
    p.fillRect(0, 0, 520, 2160, QColor(40, 44, 52));
    QFont font("DejaVu Sans Mono");
    font.setPixelSize(22);
    p.setFont(font);
    for (int y = 40, i = 0; y < 2160; y += 30, ++i) {
        p.setPen(QColor(200, 200, 200));
        p.drawText(20, y, QString("file_%1.cpp").arg(i));
        p.setPen(i % 7 ? QColor(30, 30, 30) : QColor(0, 90, 180));
        p.drawText(
            560, y,
            QString("    auto value_%1 = compute(%2, \"line of the benchmark document\"); // %3")
                .arg(i)
                .arg(i * 37)
                .arg(i * i));
    }
    return img;
}

void BM_EncodePng4K(benchmark::State& state) {
    const QImage source = frame4K();
    std::size_t bytes = 0;
    for (auto _ : state) {
        QImage work = source; // a fresh frame each time, as each shot reads one
        work.detach();
        auto png = xdg::encodePng(work.bits(), work.width(), work.height(),
                                  static_cast<int>(work.bytesPerLine()), false,
                                  static_cast<int>(state.range(0)));
        if (!png)
            state.SkipWithError("encoding failed");
        else
            bytes = png->size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePng4K)
    ->Arg(-1)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

bool waitFor(double seconds, const std::function<bool()>& f) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

} // namespace

int oneShot(const std::string& mode, const char* arg) {
    if (mode == "--idle") {
        x11::X11SelectionReader reader;
        return 0;
    }
    if (mode == "--read-clipboard") {
        x11::X11SelectionReader reader;
        auto text =
            reader.read(x11::X11SelectionReader::Which::clipboard, std::chrono::seconds(20));
        std::printf("%zu\n", text ? text->size() : 0);
        return text ? 0 : 1;
    }
    if (mode == "--save-restore") {
        x11::X11SelectionReader reader;
        x11::ClipboardOwner owner;
        auto saved = reader.snapshot(std::chrono::seconds(20));
        std::size_t bytes = 0;
        for (const auto& [target, data] : saved.targets)
            bytes += data.size();
        const bool ok = owner.own(std::move(saved)) && owner.owns();
        std::printf("%zu\n", bytes);
        std::fflush(stdout);
        // No keeper: the clipboard goes with this process.
        std::_Exit(ok && bytes ? 0 : 1);
    }
    if (mode == "--shot" && arg) {
        x11::X11CaptureDesktop desktop("/nonexistent", "app.varnhold.Companion");
        auto png = desktop.windowPNG(std::stoll(arg, nullptr, 0));
        std::printf("%zu\n", png ? png->size() : 0);
        return png ? 0 : 1;
    }
    return 2;
}

int main(int argc, char** argv) {
    // The editor starts from its default window, not from the size or the
    // maximised state it saved in the user's settings last time.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (argc >= 2 && std::string(argv[1]).starts_with("--") &&
        !std::string(argv[1]).starts_with("--benchmark"))
        return oneShot(argv[1], argc > 2 ? argv[2] : nullptr);
    benchmark::Initialize(&argc, argv);
    QGuiApplication app(argc, argv);
    Live l;
    live = &l;
    const auto file = l.dir / "bench-notes.txt";
    {
        std::ofstream out(file);
        for (int i = 0; i < 200; ++i)
            out << "Line " << i << " of the benchmark document.\n";
    }
    l.pid = ::fork();
    if (l.pid == 0) {
        ::execlp("mousepad", "mousepad", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool ready = waitFor(20, [&] { return l.desktop.frontmostPid() == l.pid; });
    if (!ready) std::fprintf(stderr, "capture_bench: mousepad did not come up in front\n");
    if (ready) {
        std::system("xdotool getactivewindow windowsize --sync 1280 770 >/dev/null 2>&1");
        // Any other size would time another picture under this one's name.
        ready = waitFor(5, [] {
            return std::system("xdotool getactivewindow getwindowgeometry 2>/dev/null | "
                               "grep -q 'Geometry: 1280x770$'") == 0;
        });
        if (!ready) std::fprintf(stderr, "capture_bench: mousepad's window is not 1280x770\n");
    }
    if (ready) {
        std::system("xdotool key --clearmodifiers ctrl+a");
        ready = waitFor(5, [&] { return l.desktop.selectionOwnerPid() == l.pid; });
        if (!ready) std::fprintf(stderr, "capture_bench: mousepad did not take the selection\n");
    }
    if (ready) benchmark::RunSpecifiedBenchmarks();
    ::kill(l.pid, SIGTERM);
    std::filesystem::remove(file);
    return ready ? 0 : 1;
}
