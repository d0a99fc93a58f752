// The companion's clipboard handling in a process of its own, so that a test
// can watch what is left when it quits:
//   clipboard_probe
// saves the clipboard through the pasteboard, lets a copy of its own land,
// restores the clipboard as a grade does, prints "restored", and quits
// normally (event loop ended, everything destroyed) on SIGUSR1.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/x11_selection.h"

namespace {
std::atomic<bool> quitAsked{false};
}

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    varnhold::x11::X11SelectionReader reader;
    varnhold::qt::QtPasteboard board(
        [&reader](bool primary) {
            return reader.read(primary ? varnhold::x11::X11SelectionReader::Which::primary
                                       : varnhold::x11::X11SelectionReader::Which::clipboard);
        },
        [&reader] { return reader.snapshot(); });

    const auto saved = board.snapshot();
    if (saved.targets.empty()) return 1;
    const long before = board.changeCount();
    QGuiApplication::clipboard()->setText("the graded selection");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (board.changeCount() == before && std::chrono::steady_clock::now() < deadline)
        app.processEvents(QEventLoop::AllEvents, 20);
    board.restore(saved);
    std::puts("restored");
    std::fflush(stdout);

    std::signal(SIGUSR1, [](int) { quitAsked = true; });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (quitAsked) app.quit();
    });
    poll.start(20);
    return app.exec();
}
