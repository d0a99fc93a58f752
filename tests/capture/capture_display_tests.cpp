#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <fstream>
#include <future>
#include <thread>

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>

#include "build_config.h"
#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_selection.h"
#include "support/off_gui_thread.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

vt::XSession* session = nullptr;

const catalog::AppCatalog& shippedCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(
            *files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json"));
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

void pump(double seconds) {
    vt::XSession::waitFor(seconds, [] {
        QCoreApplication::processEvents();
        return false;
    });
}

std::string run(std::vector<std::string> argv) {
    return vt::runProcess(std::move(argv), {{"DISPLAY", session->display()}}).out;
}

class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session->ok()) GTEST_SKIP() << "no X server for this test: " << session->whyNot();
        desktop = std::make_unique<x11::X11CaptureDesktop>(home.path(), config::kBundleID);
        board = std::make_unique<qt::QtPasteboard>(
            [this](bool primary) {
                return reader.read(primary ? x11::X11SelectionReader::Which::primary
                                           : x11::X11SelectionReader::Which::clipboard);
            },
            [this] { return reader.snapshot(); });
    }
    void TearDown() override {
        // Gone before the next test starts: a dying mousepad would take over
        // the next one's window as its own instance.
        for (int pid : pids) ::kill(pid, SIGTERM);
        for (int pid : pids)
            vt::XSession::waitFor(10, [pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    }
    capture::Capture capturer() {
        return capture::Capture({*desktop, *board, clock});
    }
    detection::DetectedApp detected(const std::string& identity) {
        return detection::AppDetector::resolve(identity, std::nullopt, shippedCatalog());
    }
    // Starts a program and waits until one of its windows is active.
    int startInFront(const std::vector<std::string>& argv) {
        int pid = session->launch(argv, home.path().string());
        pids.push_back(pid);
        EXPECT_TRUE(vt::XSession::waitFor(20, [&] { return desktop->frontmostPid() == pid; }))
            << argv[0] << " never came to the front";
        pump(0.3); // let it draw
        return pid;
    }
    void setClipboard(const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        pump(0.1);
    }
    std::string clipboardText() {
        pump(0.1);
        return QGuiApplication::clipboard()->text().toStdString();
    }

    vt::TempDir home, tmp;
    platform::SteadyClock clock;
    std::unique_ptr<x11::X11CaptureDesktop> desktop;
    x11::X11SelectionReader reader;
    std::unique_ptr<qt::QtPasteboard> board;
    std::vector<int> pids;
};

const std::string kFileText = "Quarterly notes\n\n  - first point\n  - second point, with ü and 😀\n";

TEST_F(LiveCapture, MousepadSelectionThroughPrimaryAndThroughTheCopyShortcut) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    setClipboard("clipboard before");
    run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == pid; }))
        << "mousepad never took the PRIMARY selection";

    auto c = capturer();
    auto viaPrimary = vt::offGuiThread([&] { return c.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(viaPrimary.ok) << viaPrimary.note.value_or("");
    EXPECT_EQ(viaPrimary.parts[0].text, kFileText);
    EXPECT_EQ(viaPrimary.parts[0].logicalName, "mousepad.txt");
    EXPECT_EQ(clipboardText(), "clipboard before");

    // With PRIMARY out of the picture the copy shortcut has to fetch it.
    platform::BlindSelectionDesktop blind(*desktop);
    capture::Capture viaKeys({blind, *board, clock});
    auto viaCopy = vt::offGuiThread([&] { return viaKeys.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(viaCopy.ok) << viaCopy.note.value_or("");
    EXPECT_EQ(viaCopy.parts[0].text, kFileText);
    EXPECT_EQ(clipboardText(), "clipboard before");
}

TEST_F(LiveCapture, WindowScreenshotIsAPngOfTheWindowsSize) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    auto c = capturer();
    platform::WindowEntry window;
    for (const auto& w : desktop->windowList())
        if (w.ownerPid == pid && w.layer == 0) window = w;
    ASSERT_TRUE(window.number);

    auto app = detected("org.xfce.mousepad");
    auto shot = vt::offGuiThread([&] {
        return c.windowShot(*desktop->firstRunning("org.xfce.mousepad"), app, "text", "kept");
    });
    ASSERT_TRUE(shot.ok) << shot.note.value_or("");
    EXPECT_EQ(shot.note, "kept");
    EXPECT_EQ(shot.modality, "image");
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(*shot.parts[0].dataB64));
    ASSERT_TRUE(png.startsWith("\x89PNG"));
    QImage image;
    ASSERT_TRUE(image.loadFromData(png, "PNG"));
    EXPECT_EQ(image.width(), static_cast<int>(*window.width));
    EXPECT_EQ(image.height(), static_cast<int>(*window.height));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(LiveCapture, MinimisedWindowGivesTheFailureNote) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    run({"xdotool", "getactivewindow", "windowminimize", "--sync"});
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return desktop->frontmostPid() != pid; }));
    auto c = capturer();
    auto app = detected("org.xfce.mousepad");
    auto shot = vt::offGuiThread(
        [&] { return c.windowShot(*desktop->firstRunning("org.xfce.mousepad"), app, "text", "x"); });
    EXPECT_FALSE(shot.ok);
    EXPECT_EQ(shot.note,
              "Couldn't capture Mousepad's window — make sure it is open on screen and not minimised.");
}

TEST_F(LiveCapture, XtermIsNeverSentAnInterrupt) {
    const auto marker = home.path() / "interrupted";
    const auto alive = home.path() / "alive";
    startInFront({"xterm", "-e", "sh", "-c",
                  "trap 'echo x > " + marker.string() + "' INT; while :; do touch " +
                      alive.string() + "; sleep 0.1; done"});
    auto c = capturer();
    x11::X11Desktop front(home.path(), config::kBundleID);
    auto app = front.frontmost();
    ASSERT_TRUE(app && app->identity);
    auto r = vt::offGuiThread([&] { return c.capture(detected(*app->identity)); });
    pump(0.5);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the shell's job was interrupted";
    EXPECT_TRUE(r.ok) << r.note.value_or("");
    EXPECT_EQ(r.note, "No text selection found — graded a screenshot of XTerm's window. Select "
                      "text first for a text grade.");
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    vt::XSession x;
    session = &x;
    if (!x.ok()) return RUN_ALL_TESTS(); // every test skips and says why
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
