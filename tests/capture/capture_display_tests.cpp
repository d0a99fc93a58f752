/*
 * Runs captures against live programs on an X server started for the tests, and checks what is
 * graded, what becomes of the clipboard, held keys and focus, and whether a terminal's job hears
 * an interrupt. main starts the server and the Qt application. The LiveCapture fixture then builds
 * the desktop, selection reader and pasteboard that a capture works on. A typical test starts a
 * program, waits until the desktop reports the expected state, and captures on another thread
 * while this one stays the GUI thread. Cases over several apps are parameterised.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QWidget>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "app/popover.h"
#include "app/qt_main_queue.h"
#include "build_config.h"
#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "model/companion_model.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/fake/fake_desktop.h"
#include "platform/net/curl_http_client.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_selection.h"
#include "support/missing_tool.h"
#include "support/off_gui_thread.h"
#include "support/real_apps.h"
#include "support/run_process.h"
#include "support/small_png.h"
#include "support/temp_dir.h"
#include "support/x_session.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Points at the session in main, which outlives the tests, and is null while tests are being
// listed.
vt::XSession* session = nullptr;

// One catalog serves the whole run, so the names and ids the tests expect are taken from the same
// data that the detection uses.
const catalog::AppCatalog& shippedCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(
            *files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json"));
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

// Waits the full time, since the predicate cannot succeed, and handles Qt events meanwhile. Tests
// use it where there is no state to wait for, such as an app drawing its first frame.
void pump(double seconds) {
    vt::XSession::waitFor(seconds, [] {
        QCoreApplication::processEvents();
        return false;
    });
}

// Blocks the calling thread until the tool has ended. A tool that asks for a clipboard owned by
// this process must therefore be run off the GUI thread, which has to answer the request.
std::string run(std::vector<std::string> argv) {
    return vt::runProcess(std::move(argv), {{"DISPLAY", session->display()}}).out;
}

// Gives each test a desktop, pasteboard and home directory of its own, while the X server and what
// is left on its clipboard are shared with the tests before it.
class LiveCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session->ok())
            VARNHOLD_MISSING(session->missingPackage())
                << "no X server for this test: " << session->whyNot();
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
        for (int pid : pids)
            ::kill(pid, SIGTERM);
        // A return of -1, for a pid that is not our child or was reaped already, also ends the
        // wait, so pids may hold the same process twice.
        for (int pid : pids)
            vt::XSession::waitFor(10, [pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    }
    capture::Capture capturer() { return capture::Capture({*desktop, *board, clock}); }
    // Goes through the real detection with the shipped catalog, so a test names an app by the
    // identity its window reports, not by its catalog id.
    detection::DetectedApp detected(const std::string& identity) {
        return detection::AppDetector::resolve(identity, std::nullopt, shippedCatalog());
    }
    // Starts a program and waits until one of its windows is active.
    int startInFront(const std::vector<std::string>& argv) {
        // Suits programs whose window belongs to the very process launched. Where a server process
        // may own the window, as with some terminals, tests look for the app's identity instead.
        int pid = session->launch(argv, home.path().string());
        pids.push_back(pid);
        // An EXPECT and not an ASSERT, since gtest's fatal assertions can only be used in
        // functions that return void; the test goes on and fails again further down.
        EXPECT_TRUE(vt::XSession::waitFor(20, [&] { return desktop->frontmostPid() == pid; }))
            << argv[0] << " never came to the front";
        pump(0.3); // let it draw
        return pid;
    }
    // Makes this process the clipboard's owner. Other clients then get the text through this
    // thread's event loop, which must keep running while a capture reads or saves the clipboard.
    void setClipboard(const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        pump(0.1);
    }
    std::string clipboardText() {
        // Lets Qt hear first that the clipboard may have changed owner during the capture.
        pump(0.1);
        return QGuiApplication::clipboard()->text().toStdString();
    }

    vt::TempDir home, tmp;
    platform::SteadyClock clock;
    std::unique_ptr<x11::X11CaptureDesktop> desktop;
    // Used by the callbacks of the board, which is declared after it and so is destroyed first.
    x11::X11SelectionReader reader;
    std::unique_ptr<qt::QtPasteboard> board;
    std::vector<int> pids;
};

// Chosen to show damage in transit: an empty line, leading spaces, a two-byte and a four-byte
// UTF-8 character and a final line break, which trimming or re-encoding would alter.
const std::string kFileText =
    "Quarterly notes\n\n  - first point\n  - second point, with ü and 😀\n";

// Grades the same selection by two routes, first from PRIMARY and then with PRIMARY hidden, and
// expects the same text and an untouched clipboard from both.
TEST_F(LiveCapture, MousepadSelectionThroughPrimaryAndThroughTheCopyShortcut) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    setClipboard("clipboard before");
    run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    // Without this wait the capture could run before the editor has handled the key, and would
    // find nothing selected.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == pid; }))
        << "mousepad never took the PRIMARY selection";

    auto c = capturer();
    auto viaPrimary = vt::offGuiThread([&] { return c.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(viaPrimary.ok) << viaPrimary.note.value_or("");
    EXPECT_EQ(viaPrimary.parts[0].text, kFileText);
    EXPECT_EQ(viaPrimary.parts[0].logicalName, "mousepad.txt");
    // The text came from PRIMARY, so there was no reason to touch the clipboard at all.
    EXPECT_EQ(clipboardText(), "clipboard before");

    // With PRIMARY out of the picture the copy shortcut has to fetch it.
    platform::BlindSelectionDesktop blind(*desktop);
    // Wraps the live desktop, so keys and windows stay real while the selection cannot be seen.
    capture::Capture viaKeys({blind, *board, clock});
    auto viaCopy = vt::offGuiThread([&] { return viaKeys.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(viaCopy.ok) << viaCopy.note.value_or("");
    EXPECT_EQ(viaCopy.parts[0].text, kFileText);
    // The copy shortcut replaced the clipboard for a moment; the earlier text being there again
    // shows that it was put back.
    EXPECT_EQ(clipboardText(), "clipboard before");
}

TEST_F(LiveCapture, WindowScreenshotIsAPngOfTheWindowsSize) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    auto c = capturer();
    // Starts without a number, so the assertion after the loop tells whether a normal window was
    // found.
    platform::WindowEntry window;
    for (const auto& w : desktop->windowList())
        if (w.ownerPid == pid && w.layer == 0) window = w;
    ASSERT_TRUE(window.number);

    auto app = detected("org.xfce.mousepad");
    auto shot = vt::offGuiThread([&] {
        return c.windowShot(*desktop->firstRunning("org.xfce.mousepad"), app, "text", "kept");
    });
    ASSERT_TRUE(shot.ok) << shot.note.value_or("");
    // The last argument comes back as the note of a picture that succeeded.
    EXPECT_EQ(shot.note, "kept");
    EXPECT_EQ(shot.modality, "image");
    const QByteArray png =
        QByteArray::fromBase64(QByteArray::fromStdString(*shot.parts[0].dataB64));
    // The PNG signature is checked ahead of decoding, so wrong data is told apart from a damaged
    // picture.
    ASSERT_TRUE(png.startsWith("\x89PNG"));
    QImage image;
    ASSERT_TRUE(image.loadFromData(png, "PNG"));
    // The size is that of the window as the desktop lists it, so a picture of the whole screen or
    // one including the frame would fail.
    EXPECT_EQ(image.width(), static_cast<int>(*window.width));
    EXPECT_EQ(image.height(), static_cast<int>(*window.height));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(LiveCapture, MinimisedWindowGivesTheFailureNote) {
    auto file = home.write("notes.txt", kFileText);
    int pid = startInFront({"mousepad", file.string()});
    run({"xdotool", "getactivewindow", "windowminimize", "--sync"});
    // Another front pid, or none, is the sign that the window manager has put the window away; a
    // picture taken sooner could still succeed.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return desktop->frontmostPid() != pid; }));
    auto c = capturer();
    auto app = detected("org.xfce.mousepad");
    // The app is still running and is found by its identity, but its window is not on the screen.
    // The result has to be a plain failure with advice, not an empty picture.
    auto shot = vt::offGuiThread([&] {
        return c.windowShot(*desktop->firstRunning("org.xfce.mousepad"), app, "text", "x");
    });
    EXPECT_FALSE(shot.ok);
    EXPECT_EQ(
        shot.note,
        "Couldn't capture Mousepad's window — make sure it is open on screen and not minimised.");
}

// Layer 0 leaves out windows the desktop places on other layers. An empty result is normal shortly
// after a start, so callers ask again until a time limit.
std::optional<platform::WindowEntry> normalWindowOf(x11::X11CaptureDesktop& desktop, int pid) {
    for (const auto& w : desktop.windowList())
        if (w.ownerPid == pid && w.layer == 0) return w;
    return std::nullopt;
}

// A terminal running a job is graded with nothing selected and with a
// fresh selection: the job never sees an interrupt, and what is graded is a
// picture in the one case and the selected text in the other. Terminals that
// are not installed are skipped (CI has xterm, Xfce Terminal and Konsole).
struct TerminalCase {
    const char* name;
    const char* program;
    const char* catalogId;
    bool showsJobTitle; // a title the job sets is the window's
    bool select;
};

// Adds to the fixture only how a terminal is told to run the job; the empty strings stand where
// other apps get a text file and a page.
struct TerminalJob : LiveCapture, ::testing::WithParamInterface<TerminalCase> {
    std::vector<std::string> argv(const std::string& program, const std::string& job) {
        return vt::startCommand(program, {home, "", "", {"sh", job}, "80x24"});
    }
};

// Sending a copy shortcut to a terminal may interrupt what runs in it, as ^C does. The job records
// an interrupt in a marker file, and its absence after the grade is what the test is about.
TEST_P(TerminalJob, NeverInterruptedAndGradesOnlyASelection) {
    const TerminalCase& c = GetParam();
    if (const auto app = vt::realApp(c.program); !vt::installed(app))
        VARNHOLD_MISSING(app.package) << c.program << " is not installed";
    // Made by the job's trap alone, so its mere existence means that SIGINT arrived.
    const auto marker = home.path() / "interrupted";
    // The job says it shows a prose file, as a pager would.
    const auto job = home.write("job.sh", "trap 'echo INT >> " + marker.string() +
                                              "' INT\n"
                                              "printf '\\033]0;less notes.txt\\007'\n"
                                              "i=0; while [ $i -lt 12 ]; do echo alpha bravo "
                                              "charlie $i; i=$((i+1)); done\n"
                                              "while :; do sleep 0.1; done\n");
    pids.push_back(session->launch(argv(c.program, job.string()), home.path().string()));
    // The window's process may not be the one started (a terminal server).
    x11::X11Desktop front(home.path(), config::kBundleID);
    // Declared outside the lambda because the failure message names the last app seen, and the pid
    // and identity are used later on.
    std::optional<platform::RunningApp> app;
    const auto isOurs = [&] {
        app = front.frontmost();
        if (!app || !app->identity || !app->pid) return false;
        const auto* entry = shippedCatalog().appForBundleId(*app->identity);
        return entry && entry->id == c.catalogId;
    };
    ASSERT_TRUE(vt::XSession::waitFor(30, isOurs))
        << c.program << " did not come to the front as " << c.catalogId
        << " (in front: " << (app && app->identity ? *app->identity : std::string("nothing"))
        << ")";
    const int pid = *app->pid;
    // Added to the launched pid, since the two can differ and both have to be gone before the next
    // test.
    pids.push_back(pid);
    std::optional<platform::WindowEntry> window;
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return (window = normalWindowOf(*desktop, pid)).has_value(); }));
    pump(1.0); // let the job print and the terminal draw
    if (c.select) {
        const std::string w = std::to_string(*window->number);
        // Below any menu or tool bar, within the job's lines.
        run({"xdotool", "mousemove", "--window", w, "20", "80", "mousedown", "1", "mousemove",
             "--window", w, "300", "150", "mouseup", "1"});
        // The drag has no effect of its own to wait for. Ownership of PRIMARY shows that the
        // terminal took it as a selection.
        ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == pid; }))
            << c.program << " never took PRIMARY";
    }

    auto cap = capturer();
    const auto r = vt::offGuiThread([&] { return cap.capture(detected(*app->identity)); });
    // An interrupt, if one went, is heard within this.
    vt::XSession::waitFor(1.5, [&] {
        QCoreApplication::processEvents();
        return std::filesystem::exists(marker);
    });
    // Checked ahead of the result, so an interrupted job is reported even when the capture itself
    // failed.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the job in " << c.program << " got ^C";
    ASSERT_TRUE(r.ok) << r.note.value_or("");
    if (c.select) {
        ASSERT_TRUE(r.parts[0].text) << "a picture was graded: " << r.note.value_or("");
        EXPECT_NE(r.parts[0].text->find("alpha bravo"), std::string::npos) << *r.parts[0].text;
        // The title set by the job names a .txt file in a pager, which makes the selection prose.
        // A terminal that keeps its own title gives no such hint, and its text counts as code.
        EXPECT_EQ(r.modality, c.showsJobTitle ? "text" : "code");
        EXPECT_EQ(r.parts[0].mimeType, c.showsJobTitle ? "text/plain" : "text/x-code");
    } else {
        EXPECT_EQ(r.parts[0].mimeType, "image/png");
        EXPECT_TRUE(r.parts[0].dataB64);
        // The app's name is taken from the catalog, so the sentence fits each terminal without a
        // list of names here.
        EXPECT_EQ(r.note, "No text selection found — graded a screenshot of " +
                              shippedCatalog().appForBundleId(*app->identity)->name +
                              "'s window. Select text first for a text grade.");
    }
}

// Each of the 13 terminals is listed once with `select` false; the loop below sets it both ways,
// which makes 26 cases.
std::vector<TerminalCase> terminalCases() {
    // Konsole's window title is its own ("dir : sh — Konsole") by default.
    const std::vector<TerminalCase> terminals = {
        {"xterm", "xterm", "xterm", true, false},
        {"xfce4-terminal", "xfce4-terminal", "xfce_terminal", true, false},
        {"konsole", "konsole", "konsole", false, false},
        {"gnome-terminal", "gnome-terminal", "gnome_terminal", true, false},
        {"mate-terminal", "mate-terminal", "mate_terminal", true, false},
        {"lxterminal", "lxterminal", "lxterminal", true, false},
        {"qterminal", "qterminal", "qterminal", true, false},
        {"terminator", "terminator", "terminator", true, false},
        {"tilix", "tilix", "tilix", true, false},
        {"urxvt", "urxvt", "urxvt", true, false},
        {"alacritty", "alacritty", "alacritty", true, false},
        {"kitty", "kitty", "kitty", true, false},
        {"wezterm", "wezterm", "wezterm", true, false},
    };
    std::vector<TerminalCase> out;
    // Taken by value, because the loop body changes `select` and the table itself is const.
    for (TerminalCase t : terminals)
        for (bool select : {false, true}) {
            t.select = select;
            out.push_back(t);
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalJob, ::testing::ValuesIn(terminalCases()),
                         [](const auto& info) {
                             // Hyphens are not allowed in gtest names: mate-terminal with a
                             // selection becomes mate_terminal_selected.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (info.param.select ? "_selected" : "_nothing_selected");
                         });

// Our client list as the window manager keeps it, read on a connection the
// test opened at its start.
struct RootReader {
    // A separate connection that asks the server directly, so its answers do not depend on which
    // events Qt or the desktop object has read. It stays null when the connection fails.
    Display* d = XOpenDisplay(session->display().c_str());
    ~RootReader() {
        if (d) XCloseDisplay(d);
    }
    // Returns the windows in the order of the property, which for _NET_CLIENT_LIST is the order of
    // mapping: the newest window comes last. Without the property the list is empty.
    std::vector<Window> clients() {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> out;
        XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                           4096, False, XA_WINDOW, &type, &format, &n, &after, &data);
        if (data) {
            // Xlib hands out 32-bit properties as an array of unsigned long, which has eight bytes
            // on 64-bit Linux, so the data must not be read as 32-bit integers.
            for (unsigned long i = 0; i < n; ++i)
                out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
            XFree(data);
        }
        return out;
    }
    // True while some client holds the named selection; it does not say which one.
    bool owned(const std::string& selection) {
        return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None;
    }
    // Gives 0 when the property is absent or names no window, so callers that need a window
    // compare against 0 first.
    Window active() {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        Window w = 0;
        XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0,
                           1, False, XA_WINDOW, &type, &format, &n, &after, &data);
        if (data) {
            // The property can exist with no items, in which case there is no value to read.
            if (n) w = *reinterpret_cast<unsigned long*>(data);
            XFree(data);
        }
        return w;
    }
    QRect onRoot(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(d, w, &a);
        int x = 0, y = 0;
        Window child = 0;
        // A window manager may put the window inside a frame, and the attributes then give a
        // position within that frame. Translating the corner (0, 0) gives the place on the screen.
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }
};

// Built when called and not as a constant, because the display is known only after main has set
// the session.
std::map<std::string, std::string> displayEnv() {
    return {{"DISPLAY", session->display()}};
}

// A window of one colour, owned by a client of its own.
struct PaintedWindow {
    vt::PipedProcess client;
    // `cls` is the name under which the desktop reports the app, so tests look the window up by
    // it. The size is fixed at 600 by 400, red unless told otherwise.
    explicit PaintedWindow(const std::string& cls, const std::string& colour = "ff0000")
        : client({VARNHOLD_FIXTURE_CLIENT, "window", "fixture", cls, colour, "600", "400"},
                 displayEnv()) {}
    // Waits for the client's own word that its window is up; the window manager may still need a
    // moment, so tests poll for the window after this.
    bool ready() { return client.line(20) == "ready"; }
};

// Converts to one pixel format so that colours compare alike whatever depth the PNG has. Data that
// does not decode gives a null image, which the size check in the test catches.
QImage decode(const std::string& png) {
    QImage image;
    image.loadFromData(QByteArray::fromStdString(png), "PNG");
    return image.convertToFormat(QImage::Format_RGB32);
}

// How many pixels of `image` are not `colour`.
long strayPixels(const QImage& image, QRgb colour) {
    // Alpha is forced to opaque on both sides, so only red, green and blue count. An empty image
    // has no stray pixels, so the size has to be checked before this number means anything.
    long stray = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) | 0xff000000u) != (colour | 0xff000000u)) ++stray;
    return stray;
}

struct PanelCase {
    const char* name;
    // With a compositor, windows are drawn off screen and then put together, so both ways of
    // obtaining a picture need their own case.
    bool compositor;
};

class PanelOverWindow : public LiveCapture, public ::testing::WithParamInterface<PanelCase> {};

// The panel of this process lies over half the window when it is graded:
// the picture must hold the window's pixels only, and the panel is back after.
TEST_P(PanelOverWindow, PictureHoldsOnlyTheWindow) {
    std::optional<vt::PipedProcess> compositor;
    // Connected before the compositor starts, as the wait for it asks through this connection.
    RootReader root;
    if (GetParam().compositor) {
        if (!vt::onPath("xcompmgr")) VARNHOLD_MISSING("xcompmgr") << "xcompmgr is not installed";
        compositor.emplace(std::vector<std::string>{"xcompmgr"}, displayEnv());
        // A compositing manager announces itself by owning this selection for screen 0; before
        // that the case would run as if there were none.
        ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return root.owned("_NET_WM_CM_S0"); }))
            << "xcompmgr did not take over";
    }
    PaintedWindow target("Painted");
    ASSERT_TRUE(target.ready());
    std::optional<platform::WindowEntry> window;
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return (window = normalWindowOf(*desktop, target.client.pid())).has_value(); }));
    // The frame is left out, so this is the area whose pixels and size the picture must match.
    const QRect area = root.onRoot(static_cast<Window>(*window->number));

    QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The painted window keeps the focus while the panel shows above it.
    panel.setAttribute(Qt::WA_ShowWithoutActivating);
    panel.setStyleSheet("background: #00ff00;");
    panel.setAutoFillBackground(true);
    // With the window at (100, 100) and 600 by 400 in size, the panel starts at (400, 140). It
    // covers most of the right half and sticks out 40 pixels to the right.
    panel.setGeometry(area.x() + area.width() / 2, area.y() + 40, 340, 300);
    panel.show();
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        QCoreApplication::processEvents();
        return !desktop->windowList().empty() && panel.isVisible();
    }));
    pump(0.5); // drawn over the window
    int asides = 0, backs = 0;
    // The capture calls this from its own thread, but widgets may be touched only on the GUI
    // thread. The blocking call also holds the capture until the panel is really hidden; from the
    // GUI thread itself it would deadlock.
    desktop->setOwnWindowsAside([&](bool aside) {
        QMetaObject::invokeMethod(
            &panel,
            [&, aside] {
                aside ? ++asides : ++backs;
                panel.setVisible(!aside);
            },
            Qt::BlockingQueuedConnection);
    });
    auto png = vt::offGuiThread([&] { return desktop->windowPNG(*window->number); });
    // The callback refers to the panel and counters of this test, so it is taken back before they
    // go.
    desktop->setOwnWindowsAside(nullptr);
    ASSERT_TRUE(png);
    const QImage image = decode(*png);
    // Comes first, because a null or wrongly cut picture could otherwise have no stray pixels and
    // pass.
    ASSERT_EQ(image.size(), area.size());
    // The window is pure red and the panel green, so a single pixel of the panel, the frame or the
    // background shows up here.
    EXPECT_EQ(strayPixels(image, qRgb(255, 0, 0)), 0)
        << "the picture holds pixels that are not the window's";
    // One step aside and one step back: a second round would make the panel flicker, and a missing
    // one would leave it hidden.
    EXPECT_EQ(asides, 1);
    EXPECT_EQ(backs, 1);
    EXPECT_TRUE(panel.isVisible());
    // The compositor must not stay for the tests after this one, hence the wait until the
    // selection is free again.
    if (compositor) {
        ::kill(compositor->pid(), SIGTERM);
        EXPECT_TRUE(vt::XSession::waitFor(10, [&] { return !root.owned("_NET_WM_CM_S0"); }));
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, PanelOverWindow,
                         ::testing::Values(PanelCase{"no_compositor", false},
                                           PanelCase{"xcompmgr", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server gives a freed window id to the next client: the app named for
// it must be the one that has it now.
TEST_F(LiveCapture, ReusedWindowIdNamesTheNewApp) {
    RootReader root;
    // Lives through both windows on purpose: whatever it remembers about the first window's id
    // must not be used for the second.
    x11::X11Desktop front(home.path(), config::kBundleID);
    std::optional<Window> first;
    {
        PaintedWindow one("AppOne");
        ASSERT_TRUE(one.ready());
        ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
            auto app = front.frontmost();
            return app && app->identity == "AppOne";
        }));
        // Asks the other desktop object as well, so that it too has met the first app before the
        // id changes hands.
        ASSERT_TRUE(desktop->firstRunning("AppOne"));
        // The newest client is last in the list, so this is the id of the window just opened.
        first = root.clients().back();
        ::kill(one.client.pid(), SIGTERM);
        // The id is free only after the client has gone and its connection is closed.
        ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return one.client.exited(); }));
    }
    // Nothing of ours may connect meanwhile: the next client takes the slot.
    PaintedWindow two("AppTwo");
    ASSERT_TRUE(two.ready());
    // Makes sure the old id is really in use again. If the server had given another one, the
    // checks below would pass without testing anything, so that ends the test.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        auto list = root.clients();
        return !list.empty() && list.back() != 0 &&
               std::find(list.begin(), list.end(), *first) != list.end();
    })) << "the server gave the new window another id; nothing to check";
    std::optional<platform::RunningApp> app;
    // The match is on the pid, not the name, so a wrong name for the right process is caught by
    // the next line.
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return (app = front.frontmost()) && app->pid == two.client.pid(); }));
    EXPECT_EQ(app->identity, "AppTwo");
    auto running = desktop->firstRunning("AppTwo");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->pid, two.client.pid());
    // The first app is gone and its id belongs to another; finding it here would mean an answer
    // out of old knowledge.
    EXPECT_FALSE(desktop->firstRunning("AppOne"));
}

using vt::smallPng;

// The user copied an image and rich text; grading a selection through the
// copy shortcut gives every format back.
TEST_F(LiveCapture, EveryClipboardFormatSurvivesTheCopyShortcut) {
    auto file = home.write("notes.txt", kFileText);
    startInFront({"mousepad", file.string()});
    run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    const std::string png = smallPng(), html = "<p>rich <b>text</b></p>";
    auto pngFile = home.write("copied.png", png), htmlFile = home.write("copied.html", html);
    // A client of its own owns the clipboard, so the formats have to be saved from it and offered
    // again, and cannot come out of Qt's own memory.
    vt::PipedProcess owner({VARNHOLD_FIXTURE_CLIENT, "clipboard", "image/png=" + pngFile.string(),
                            "text/html=" + htmlFile.string()},
                           displayEnv());
    ASSERT_EQ(owner.line(10), "ready");
    pump(0.2);

    auto c = capturer();
    auto r = vt::offGuiThread([&] { return c.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(r.ok) << r.note.value_or("");
    EXPECT_EQ(r.parts[0].text, kFileText);
    platform::ClipboardSnapshot after;
    // Putting the clipboard back means a change of owner, so an empty snapshot at first is not yet
    // a loss.
    ASSERT_TRUE(vt::XSession::waitFor(3, [&] {
        after = vt::offGuiThread([&] { return reader.snapshot(); });
        return !after.targets.empty();
    }));
    std::map<std::string, std::string> formats(after.targets.begin(), after.targets.end());
    // Indexing the map gives an empty string for a missing format, so a lost format fails here in
    // the same way as altered bytes.
    EXPECT_EQ(formats["image/png"], png);
    EXPECT_EQ(formats["text/html"], html);
    EXPECT_FALSE(formats.contains("UTF8_STRING")) << "the copied selection stayed on the clipboard";
}

// A copy of the user's own that lands meanwhile is not overwritten; checked
// by the rule in the core, here only that restoring leaves text as text.
TEST_F(LiveCapture, PlainTextClipboardComesBackAsText) {
    auto file = home.write("notes.txt", kFileText);
    startInFront({"mousepad", file.string()});
    // Set before the selection is made and owned by this process, so the capture has to ask the
    // GUI thread for the old text.
    setClipboard("clipboard before");
    run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    auto c = capturer();
    auto r = vt::offGuiThread([&] { return c.capture(detected("org.xfce.mousepad")); });
    ASSERT_TRUE(r.ok) << r.note.value_or("");
    // Read by another client while ours keeps answering for the clipboard.
    EXPECT_EQ(vt::offGuiThread([] {
                  return run({"xclip", "-o", "-selection", "clipboard"});
              }),
              "clipboard before");
}

// What another client finds on the clipboard: every target with its bytes,
// and the names TARGETS lists besides those of the snapshot.
struct Offered {
    std::map<std::string, std::string> formats;
    std::set<std::string> extraTargets;
    // Compares the bytes of each format and the set of extra names, so a target that merely
    // appeared counts as a difference too.
    friend bool operator==(const Offered&, const Offered&) = default;
};

// gtest prints both sides of a failed comparison through this. Sizes and the first 40 bytes are
// enough, as some formats hold megabytes.
std::ostream& operator<<(std::ostream& os, const Offered& o) {
    for (const auto& [name, bytes] : o.formats)
        os << name << " (" << bytes.size()
           << " bytes: " << ::testing::PrintToString(bytes.substr(0, 40)) << ") ";
    os << "and besides:";
    for (const auto& name : o.extraTargets)
        os << " " << name;
    return os;
}

// Uses a new reader each time, so the answer comes from the present owner. The names in TARGETS
// are then fetched with xclip, and those without bytes in the snapshot end up in extraTargets.
Offered offeredNow() {
    x11::X11SelectionReader fresh;
    Offered o;
    for (auto& [name, bytes] : fresh.snapshot(std::chrono::seconds(5)).targets)
        o.formats.emplace(name, std::move(bytes));
    std::istringstream names(run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}));
    for (std::string name; std::getline(names, name);)
        if (!o.formats.contains(name)) o.extraTargets.insert(name);
    return o;
}

struct OfferedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> targets;
    // Without it gtest would print the contents of the targets along with the case.
    friend void PrintTo(const OfferedCase& c, std::ostream* os) { *os << c.name; }
};

// A xorshift generator with a fixed start, so the bytes are the same on each run. They include
// zeros and show no simple repetition, so a lost or swapped chunk changes the comparison. The
// start must not be 0, which would yield zeros for ever.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Adds whole numbered lines until the size is reached, so the result is a little longer than asked
// for. The 64 spare bytes cover the last line, and the numbers make a missing piece visible.
std::string longText(std::size_t size) {
    std::string out;
    out.reserve(size + 64);
    for (int i = 0; out.size() < size; ++i)
        out += "line " + std::to_string(i) + " of a long text somebody copied\n";
    return out;
}

// The values differ between targets on purpose, so that one served in place of another is noticed:
// STRING is Latin-1, TEXT is spelled without umlauts, and the charset target ends in CR LF. The
// file list ends in a NUL, which the s suffix keeps in the string. The large ones are 3145728
// bytes and at least 6291456.
std::vector<OfferedCase> offeredCases() {
    using namespace std::string_literals;
    return {
        {"file_cut_in_a_file_manager",
         {{"text/uri-list", "file:///home/ada/Q3%20report.odt\0"s},
          {"application/x-kde-cutselection", "1"},
          {"x-special/gnome-copied-files", "cut\nfile:///home/ada/Q3%20report.odt"}}},
        {"text_in_each_encoding",
         {{"UTF8_STRING", "Grüße\n"},
          {"STRING", "Gr\xfc\xdf"
                     "e\n"},
          {"TEXT", "Gruesse\n"},
          {"text/plain;charset=utf-8", "Grüße\r\n"}}},
        {"image_larger_than_one_request",
         {{"image/png", noise(3u << 20)}, {"text/html", "<img src=\"chart.png\">"}}},
        // Past what is kept before its size is known: counted, then read again.
        {"text_larger_than_kept_unannounced", {{"UTF8_STRING", longText(6u << 20)}}},
    };
}

class OfferedClipboard : public LiveCapture, public ::testing::WithParamInterface<OfferedCase> {};

// The user's clipboard comes back from a grade as its owner offered it,
// target by target and byte by byte, and stays when the companion quits.
TEST_P(OfferedClipboard, ComesBackAsOfferedAndOutlivesTheCompanion) {
    // The grade happens in a separate companion process, since the second half of the test needs
    // that process to end while this one goes on reading the clipboard.
    std::vector<std::string> argv = {VARNHOLD_FIXTURE_CLIENT, "clipboard"};
    Offered expected;
    for (const auto& [target, bytes] : GetParam().targets) {
        // A target's name holds slashes and other signs that do not belong in a file name:
        // text/plain;charset=utf-8 is stored as text_plain_charset_utf_8.
        std::string file = target;
        std::replace_if(
            file.begin(), file.end(), [](char c) { return !std::isalnum(c); }, '_');
        argv.push_back(target + "=" + home.write(file, bytes).string());
        expected.formats.emplace(target, bytes);
    }
    vt::PipedProcess owner(argv, displayEnv());
    ASSERT_EQ(owner.line(10), "ready");

    vt::PipedProcess companion({VARNHOLD_CLIPBOARD_PROBE}, displayEnv());
    ASSERT_EQ(companion.line(20), "restored");
    // These targets belong to the selection protocol and not to the user's data. An owner may list
    // them or not, so they are left out of the comparison.
    const std::set<std::string> machinery = {"TARGETS", "TIMESTAMP", "MULTIPLE"};
    // Reads again until the offer matches or five seconds are over. The comparison after the wait
    // uses the last offer read, so a failure shows what was really there.
    auto check = [&](const char* when) {
        Offered now;
        vt::XSession::waitFor(5, [&] {
            now = offeredNow();
            std::erase_if(now.extraTargets, [&](auto& n) { return machinery.contains(n); });
            return now == expected;
        });
        EXPECT_EQ(now, expected) << when;
    };
    check("after the grade");
    ::kill(companion.pid(), SIGUSR1);
    // The process must be gone before the clipboard is read again, or it could still be the one
    // answering.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return companion.exited(); }));
    EXPECT_EQ(companion.exitCode(), 0);
    // An X11 selection ends with its owner, so finding the same formats now means that another
    // client has taken them over.
    check("after the companion quit");
}

INSTANTIATE_TEST_SUITE_P(Capture, OfferedClipboard, ::testing::ValuesIn(offeredCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeldCase {
    const char* name;
    // The same key in two notations: this one is for the tool that holds it down, the keysym for
    // looking up its state on the server.
    const char* key; // as xdotool names it
    KeySym sym;
};
// Needs no selected text, as only the state of the keyboard is looked at.
class HeldModifier : public LiveCapture, public ::testing::WithParamInterface<HeldCase> {};

// The shortcut lets go of what the user holds; it is pressed again after.
TEST_P(HeldModifier, IsPressedAgainAfterTheShortcut) {
    PaintedWindow target("Painted");
    ASSERT_TRUE(target.ready());
    RootReader root;
    // The server reports the keyboard as 256 bits, one for each keycode. Keycode 50, for example,
    // is byte 6, bit 2, so its mask is 4.
    auto isDown = [&] {
        char keys[32] = {};
        XQueryKeymap(root.d, keys);
        const KeyCode code = XKeysymToKeycode(root.d, GetParam().sym);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    };
    run({"xdotool", "keydown", GetParam().key});
    // The key has to count as held before the shortcut is sent; otherwise there would be nothing
    // to let go of.
    ASSERT_TRUE(vt::XSession::waitFor(3, isDown));
    desktop->sendCopy(platform::CopyKeys::Control);
    // The answer is kept and the key released before anything is asserted, so that a failure does
    // not leave the modifier held for the tests that follow.
    const bool down = vt::XSession::waitFor(1, isDown);
    run({"xdotool", "keyup", GetParam().key});
    EXPECT_TRUE(down) << GetParam().key << " was left released";
}

INSTANTIATE_TEST_SUITE_P(Capture, HeldModifier,
                         ::testing::Values(HeldCase{"shift", "shift", XK_Shift_L},
                                           HeldCase{"alt", "alt", XK_Alt_L}),
                         [](const auto& info) { return std::string(info.param.name); });

// A big selection comes in chunks; what a grade keeps is read, the rest is
// drained so that the owner finishes (xclip serving once then quits).
TEST_F(LiveCapture, LargeSelectionIsCutAtTheLimitAndDrained) {
    std::string big;
    // Lines of 39 bytes are added until the limit is passed, which gives 3000036 bytes, well above
    // both bounds checked below.
    while (big.size() < 3'000'000)
        big += "0123456789 abcdefghij klmnopqrstuvwxyz\n";
    auto file = home.write("big.txt", big);
    RootReader root;
    const Atom clipboard = XInternAtom(root.d, "CLIPBOARD", False);
    // An earlier test may have left an owner behind, so the wait below looks for a change of owner
    // and not merely for one.
    const Window before = XGetSelectionOwner(root.d, clipboard);
    vt::PipedProcess xclip(
        {"sh", "-c", "xclip -selection clipboard -loops 1 -i " + file.string() + " && echo served"},
        displayEnv());
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        const Window now = XGetSelectionOwner(root.d, clipboard);
        return now != None && now != before;
    }));
    auto text =
        vt::offGuiThread([&] { return reader.read(x11::X11SelectionReader::Which::clipboard); });
    ASSERT_TRUE(text);
    // The two bounds leave room for the size of the chunks: at least what a grade uses has to be
    // there, but not the whole of the transfer.
    EXPECT_GE(text->size(), x11::X11SelectionReader::kTextChars);
    EXPECT_LT(text->size(), 1'000'000u) << "the whole transfer was kept";
    // The kept part must be an unbroken beginning of the file, so a chunk lost or taken out of
    // turn fails here.
    EXPECT_TRUE(big.starts_with(*text));
    EXPECT_EQ(xclip.line(10), "served") << "the transfer was left unfinished";
}

// While a capture runs, the panel is rebuilt (the front app changed, a note
// came): it must neither raise itself nor take the focus from the app the
// copy shortcut goes to.
// A companion on the real desktop whose front app is mousepad. Its capture
// holds until the test releases it, then fails.
struct PanelCompanion {
    platform::FakeDesktop apps;
    app::QtMainQueue main;
    // Runs the capture on another thread, which lets a test hold it and go on handling the panel's
    // events.
    model::ThreadBackground background;
    std::promise<void> release;
    // Shared, because more than one capture may wait on it. Once the promise is kept it stays
    // ready, so captures after that return at once, which the second panel test relies on.
    std::shared_future<void> released = release.get_future().share();
    // Written on the capture's thread and read by the test, hence atomic. It stays true after the
    // first capture.
    std::atomic<bool> capturing{false};
    // The last member, so it is built after the queue, the background and the flag it uses, and
    // destroyed before them.
    model::CompanionModel model;
    explicit PanelCompanion(const std::filesystem::path& home)
        : model(shippedCatalog(), home,
                model::ModelPlatform{
                    apps, apps, apps, main, background,
                    // Its own copy of the future: a test that ends early
                    // breaks the promise, and the worker still wakes.
                    [this, released = released](const detection::DetectedApp&) {
                        capturing = true;
                        // The limit ends a capture that nobody releases, so that a failed test
                        // does not hang.
                        released.wait_for(std::chrono::seconds(20));
                        return capture::CaptureResult{{}, "text", false, "Couldn't capture it."};
                    },
                    std::make_shared<net::CurlHttpClient>(),
                    std::make_shared<platform::SteadyClock>(),
                    [](const std::string& k) -> std::optional<std::string> {
                        if (k == "BRINDO_API_KEY") return "test-key";
                        return std::nullopt;
                    },
                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                    config::kBundleID}) {
        // Set before the refresh, since that is when the model reads which app is in front.
        apps.front = platform::RunningApp{"org.xfce.mousepad", "Mousepad", 4242};
        model.refresh();
    }
};

// While a capture runs, the panel is rebuilt (the front app changed, a note
// came): it must neither raise itself nor take the focus from the app the
// copy shortcut goes to.
TEST_F(LiveCapture, PanelRebuiltDuringACaptureKeepsOffTheFocus) {
    RootReader root;
    PanelCompanion pc(home.path());
    auto& companion = pc.model;
    app::Popover panel(companion, false);
    panel.showAt(QRect(300, 300, 1, 1));
    // Both views have to agree: the server names an active window, and Qt has read that it is the
    // panel.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        QCoreApplication::processEvents();
        return root.active() != 0 && panel.isActiveWindow();
    })) << "the panel never opened";

    companion.grade();
    // Goes on only once the capture is really held, so that all the steps below fall within it.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        QCoreApplication::processEvents();
        return pc.capturing.load();
    }));
    // The capture brings the graded app forward...
    PaintedWindow target("Painted");
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        QCoreApplication::processEvents();
        auto pid = desktop->frontmostPid();
        return pid && *pid == target.client.pid();
    }));
    // Taken from the server as the yardstick: the same window must be active after the rebuild and
    // after the panel has come back.
    const Window graded = root.active();
    ASSERT_NE(graded, panel.winId());
    // ...and meanwhile the front app changes, so the panel is rebuilt.
    pc.apps.front = platform::RunningApp{"org.gnome.gedit", "gedit", 4343};
    companion.refresh();
    // A panel that takes the focus may do so some events later, so the check waits a full second
    // first.
    pump(1.0);
    // Both halves matter: the panel must not win the focus back, nor may it vanish to avoid doing
    // so.
    EXPECT_EQ(root.active(), graded) << "the panel (" << panel.winId() << ") took the focus back";
    EXPECT_TRUE(panel.isVisible());
    // Stepping aside for a picture and back leaves the focus where it was.
    const QPoint at = panel.pos();
    panel.setAside(true);
    pump(0.3);
    EXPECT_FALSE(panel.isVisible());
    panel.setAside(false);
    pump(0.5);
    EXPECT_TRUE(panel.isVisible());
    // A window that is hidden and shown again may be placed anew by the window manager, hence the
    // comparison of the position.
    EXPECT_EQ(panel.pos(), at);
    EXPECT_EQ(root.active(), graded) << "the panel took the focus when it came back";
    pc.release.set_value();
    // Lets the held capture end and its result arrive while the panel and the model still exist.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        QCoreApplication::processEvents();
        return !companion.grading();
    }));
}

// A grade can end before the panel has read that its capture took the focus
// away (a capture that fails at once, a local service). That late focus loss
// must not close the panel with the result on it; once the user is back at
// the panel, leaving it closes it again.
TEST_F(LiveCapture, PanelStaysUpWhenTheGradesFocusLossIsReadAfterItsEnd) {
    RootReader root;
    PanelCompanion pc(home.path());
    app::Popover panel(pc.model, false);
    panel.showAt(QRect(300, 300, 1, 1));
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        QCoreApplication::processEvents();
        // Stricter than having some active window: here the panel itself must hold the focus, as
        // its loss is what the test studies.
        return root.active() == panel.winId() && panel.isActiveWindow();
    })) << "the panel never opened";
    auto* grade = panel.findChild<QPushButton*>("grade");
    ASSERT_TRUE(grade && grade->isEnabled());
    // Grades through the button, so that the panel's own handling of a grade is part of the test.
    grade->click();
    // Reads no Qt events while waiting, as do the waits after it. One call to processEvents here
    // would let the panel learn of its focus loss too early.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return pc.capturing.load(); }));

    // The graded app takes the focus while the panel reads no events, and
    // the grade ends before it does.
    PaintedWindow target("Painted");
    ASSERT_TRUE(target.ready());
    // The root window's property shows that the focus has moved, although Qt has not read that
    // yet.
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return root.active() != 0 && root.active() != panel.winId(); }));
    const Window graded = root.active();
    pc.release.set_value();
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        // Delivers what other threads have posted, such as the end of the grade, without fetching
        // new events from the X server. That produces the order the test is about.
        QCoreApplication::sendPostedEvents();
        return !pc.model.grading();
    }));
    // Confirms the setup: Qt must still take the panel for active, or the late focus loss would
    // not be late.
    ASSERT_TRUE(panel.isActiveWindow()) << "the focus loss was read before the end";
    // Waits with Qt's events handled, which is right from here on, since the late focus loss is
    // now meant to be read.
    auto within = [](double seconds, const std::function<bool()>& done) {
        return vt::XSession::waitFor(seconds, [&] {
            QCoreApplication::processEvents();
            return done();
        });
    };
    EXPECT_TRUE(within(5, [&] { return !panel.isActiveWindow(); }));
    // Leaves time for a close that would follow the focus loss a little later.
    pump(0.2);
    EXPECT_TRUE(panel.isVisible()) << "the grade's own focus loss closed the panel";

    // Back at the panel, then away: it closes.
    run({"xdotool", "windowactivate", "--sync", std::to_string(panel.winId())});
    ASSERT_TRUE(within(5, [&] { return panel.isActiveWindow(); }));
    run({"xdotool", "windowactivate", "--sync", std::to_string(graded)});
    EXPECT_TRUE(within(5, [&] { return !panel.isVisible(); }))
        << "the user left the panel and it stayed";

    // A grade that leaves the focus on the panel (this capture now returns at
    // once): a click elsewhere closes it after the end, as before any grade.
    panel.showAt(QRect(300, 300, 1, 1));
    ASSERT_TRUE(
        within(5, [&] { return root.active() == panel.winId() && panel.isActiveWindow(); }));
    grade = panel.findChild<QPushButton*>("grade"); // the panel has been built anew
    ASSERT_TRUE(grade && grade->isEnabled());
    grade->click();
    // The promise was kept earlier, so this capture does not wait and no other window has taken
    // the focus.
    ASSERT_TRUE(within(5, [&] { return !pc.model.grading(); }));
    run({"xdotool", "windowactivate", "--sync", std::to_string(graded)});
    // If the grade had left its exception in force, this loss of focus would be taken for the
    // grade's own and the panel would stay.
    EXPECT_TRUE(within(5, [&] { return !panel.isVisible(); }))
        << "the panel stayed after a grade that kept the focus";
}

// Graded text is what is selected now, in real applications: each is
// measured selected, deselected by a click, and selected then left for
// another app that selects something of its own. Apps that are not
// installed are skipped (CI has mousepad, xterm and Xfce Terminal).
enum class Select { keys, drag, none };
// Not the same set as in the other matrix of apps: there is no job and no rich clipboard here.
enum class State { selected, deselected, selectedThenOther };

struct AppCase {
    const char* name;
    const char* program;
    std::string identity; // as the desktop resolves its window
    Select select;
    // Filled in by appCases, which makes one case for each state out of each entry.
    State state;
};

struct SelectionNow : LiveCapture, ::testing::WithParamInterface<AppCase> {
    // 120 lines fill the view, so a drag anywhere in the text meets "alpha", the word the test
    // looks for. A terminal prints the file and then sleeps, so its window stays open.
    std::vector<std::string> argv(const AppCase& c) {
        std::string lines;
        for (int i = 0; i < 120; ++i)
            lines += "alpha bravo charlie delta echo foxtrot " + std::to_string(i) + "\n";
        const auto text = home.write("work.txt", lines).string();
        const auto page =
            home.write("work.html", "<html><body><pre>" + lines + "</pre></body></html>").string();
        return vt::startCommand(
            c.program, {home, text, page, {"sh", "-c", "cat " + text + "; sleep 600"}, "90x30"});
    }

    // Starts the app and waits until a window of it with that identity is active.
    std::optional<std::pair<int, long long>> open(const AppCase& c) {
        // Returns the pid and the window's number, or nothing when the app did not come up. The
        // pid is that of the process behind the window, which need not be the one launched.
        pids.push_back(session->launch(argv(c), home.path().string()));
        x11::X11Desktop front(home.path(), config::kBundleID);
        std::optional<platform::RunningApp> app;
        if (!vt::XSession::waitFor(60, [&] {
                app = front.frontmost();
                return app && app->identity == c.identity && app->pid;
            })) {
            // Names the app in front and lets xprop describe its window, which helps when the
            // expected identity is what is wrong.
            ADD_FAILURE() << "in front: "
                          << (app ? app->identity.value_or("?") : std::string("nothing")) << " "
                          << run({"sh", "-c",
                                  "xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //' | xargs -I{} "
                                  "xprop -id {} WM_CLASS WM_NAME _NET_WM_WINDOW_TYPE"});
            return std::nullopt;
        }
        pids.push_back(*app->pid);
        std::optional<platform::WindowEntry> window;
        vt::XSession::waitFor(
            10, [&] { return (window = normalWindowOf(*desktop, *app->pid)).has_value(); });
        // The wait above may run out; the missing window then counts as a failed start, which the
        // test asserts on.
        if (!window) return std::nullopt;
        pump(1.5); // let it draw and settle
        return std::pair(*app->pid, *window->number);
    }

    // Does nothing for Select::none. The keys go to the focused window, while the drag names its
    // window and starts below a menu or tool bar.
    void selectIn(Select how, long long window) {
        const std::string w = std::to_string(window);
        if (how == Select::keys) run({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
        if (how == Select::drag)
            run({"xdotool", "mousemove", "--window", w, "20", "80", "mousedown", "1", "mousemove",
                 "--window", w, "300", "200", "mouseup", "1"});
        pump(0.3);
    }
    // The point lies inside the content, away from where the drag began, so the click ends the
    // selection.
    void clickIn(long long window) {
        const std::string w = std::to_string(window);
        run({"xdotool", "mousemove", "--window", w, "360", "260", "click", "1"});
        pump(0.3);
    }
};

TEST_P(SelectionNow, GradesWhatIsSelected) {
    const AppCase& c = GetParam();
    if (const auto app = vt::realApp(c.program); !vt::installed(app))
        VARNHOLD_MISSING(app.package) << c.program << " is not installed";
    auto opened = open(c);
    ASSERT_TRUE(opened) << c.name << " did not come to the front as " << c.identity;
    const auto [pid, window] = *opened;
    selectIn(c.select, window);
    if (c.select == Select::drag) {
        // Structured bindings cannot be captured by reference in older C++ dialects, so the pid is
        // copied into the lambda under the same name.
        EXPECT_TRUE(vt::XSession::waitFor(
            5, [&, pid = pid] { return desktop->selectionOwnerPid() == pid; }))
            << c.name << " never took PRIMARY";
    }
    if (c.state == State::deselected) clickIn(window);
    // The other terminal's text consists of "omega" alone, so a single occurrence in the grade
    // shows that the wrong selection was used.
    if (c.state == State::selectedThenOther) {
        // Another terminal takes PRIMARY; the user then comes back.
        int otherPid = session->launch(
            {"xterm", "-geometry", "60x10+900+500", "-e", "sh", "-c",
             "for i in 1 2 3 4 5 6 7 8; do echo omega omega omega omega; done; sleep 600"});
        pids.push_back(otherPid);
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return desktop->frontmostPid() == otherPid; }));
        pump(0.5);
        auto otherWindow = normalWindowOf(*desktop, otherPid);
        ASSERT_TRUE(otherWindow);
        run({"xdotool", "mousemove", "--window", std::to_string(*otherWindow->number), "5", "5",
             "mousedown", "1", "mousemove", "--window", std::to_string(*otherWindow->number), "200",
             "60", "mouseup", "1"});
        // If PRIMARY stayed with the first app there would be no foreign selection to mistake for
        // its own.
        ASSERT_TRUE(
            vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == otherPid; }));
        run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
        ASSERT_TRUE(
            vt::XSession::waitFor(10, [&, pid = pid] { return desktop->frontmostPid() == pid; }));
        pump(0.3);
    }

    auto cap = capturer();
    const auto r = vt::offGuiThread([&] { return cap.capture(detected(c.identity)); });
    ASSERT_TRUE(r.ok) << r.note.value_or("");
    const bool text = r.parts[0].text.has_value();
    // Empty for a screenshot, so the search for "omega" below needs no case of its own.
    const std::string graded = text ? *r.parts[0].text : "";
    // Prints a table row for the log, with the first line of the text cut at 40 bytes. Without a
    // line break find gives npos, and the minimum is 40.
    std::printf(
        "| %s | %s | %s |\n", c.name,
        c.state == State::selected     ? "selected"
        : c.state == State::deselected ? "deselected"
                                       : "then other app",
        text ? ("text: " + graded.substr(0, std::min<std::size_t>(graded.find('\n'), 40))).c_str()
             : "screenshot");
    // Holds in each state. For an app left and returned to it is the one demand made on its text:
    // its own selection and a screenshot are both accepted.
    EXPECT_EQ(graded.find("omega"), std::string::npos) << "another app's selection was graded";
    if (c.select == Select::none) {
        EXPECT_FALSE(text);
    } else if (c.state == State::selected) {
        EXPECT_TRUE(text && graded.find("alpha") != std::string::npos)
            << "the selection was not graded";
    } else if (c.state == State::deselected) {
        EXPECT_FALSE(text) << "text no longer selected was graded: " << graded.substr(0, 80);
    }
}

std::vector<AppCase> appCases() {
    // The state given here is a placeholder that the loop replaces: 12 apps in three states make
    // 36 cases.
    const std::vector<AppCase> apps = {
        {"mousepad", "mousepad", "org.xfce.mousepad", Select::keys, State::selected},
        {"gedit", "gedit", "org.gnome.gedit", Select::keys, State::selected},
        {"gnome_text_editor", "gnome-text-editor", "org.gnome.TextEditor", Select::keys,
         State::selected},
        {"kwrite", "kwrite", "org.kde.kwrite", Select::keys, State::selected},
        {"featherpad", "featherpad", "featherpad", Select::keys, State::selected},
        {"libreoffice_writer", "libreoffice", "libreoffice-writer", Select::keys, State::selected},
        {"firefox_esr", "firefox-esr", "firefox-esr", Select::keys, State::selected},
        {"chromium", "chromium", "chromium", Select::keys, State::selected},
        {"inkscape", "inkscape", "org.inkscape.Inkscape", Select::none, State::selected},
        {"gimp", "gimp", "gimp", Select::none, State::selected},
        {"xterm", "xterm", "debian-xterm", Select::drag, State::selected},
        {"xfce4_terminal", "xfce4-terminal", "xfce4-terminal", Select::drag, State::selected},
    };
    std::vector<AppCase> out;
    for (const auto& a : apps)
        for (State s : {State::selected, State::deselected, State::selectedThenOther}) {
            AppCase c = a;
            c.state = s;
            out.push_back(c);
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Apps, SelectionNow, ::testing::ValuesIn(appCases()), [](const auto& info) {
    const auto& c = info.param;
    return std::string(c.name) + (c.state == State::selected     ? "_selected"
                                  : c.state == State::deselected ? "_deselected"
                                                                 : "_then_other_app");
});

// An app that selects: it takes PRIMARY with each text it is told.
struct SelectingApp {
    // Holds the FIFO through which the client is told what to select, so it has to last as long as
    // the client reads from it.
    vt::TempDir dir;
    std::optional<vt::PipedProcess> client;
    // Stays at -1 until the FIFO is open, which is how the destructor knows whether there is
    // something to close.
    int fd = -1;
    int pid = 0;
    long long window = 0;

    // Returns false at the first step that fails. `desktop` is used to find the window, so the app
    // counts as started only when the desktop can see it.
    bool start(x11::X11CaptureDesktop& desktop, const std::string& cls) {
        const auto fifo = dir.path() / "take";
        if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
        client.emplace(std::vector<std::string>{VARNHOLD_FIXTURE_CLIENT, "primary", "fixture", cls,
                                                fifo.string()},
                       displayEnv());
        if (client->line(20) != "ready") return false;
        // Opening a FIFO for writing blocks until a reader has it open, so it is done only after
        // the client has said it is ready. O_CLOEXEC keeps programs started later from inheriting
        // this end.
        fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        pid = client->pid();
        std::optional<platform::WindowEntry> w;
        if (!vt::XSession::waitFor(10,
                                   [&] { return (w = normalWindowOf(desktop, pid)).has_value(); }))
            return false;
        window = *w->number;
        return fd >= 0;
    }
    ~SelectingApp() {
        if (fd >= 0) ::close(fd);
    }
    bool take(const std::string& text) {
        // The line break ends the message, so the text itself must not contain one.
        const std::string line = text + "\n";
        // A short write counts as a failure. The client's answer is awaited as well, so that two
        // texts in a row are taken one after the other.
        return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               client->line(10) == "taken";
    }
};

struct RetakeStep {
    char what; // 't' takes PRIMARY with `text`, 'c' clicks in the app's window, 'k' presses a key
    // Index into the two apps the test starts: 0 is in front at the beginning, 1 is the other one.
    int app;
    const char* text = "";
};

struct RetakeCase {
    const char* name;
    std::vector<RetakeStep> steps;
    // Judged after the last step: the app whose selection a grade may use as new, if there is one.
    int fresh; // the app whose selection is fresh at the end; -1 for none
};

// Looks only at how the desktop follows ownership and input; no capture is made.
class Retake : public LiveCapture, public ::testing::WithParamInterface<RetakeCase> {};

// Emacs takes PRIMARY again with the old region when the user clicks it away
// or quits with C-g: the same bytes from the same app are no new selection,
// while the same text selected again after another selection is one.
TEST_P(Retake, SameBytesFromTheSameAppAreNoNewSelection) {
    SelectingApp apps[2];
    ASSERT_TRUE(apps[0].start(*desktop, "Picker"));
    ASSERT_TRUE(apps[1].start(*desktop, "Other"));
    // The second app was opened after the first and may be in front, whereas the steps assume that
    // app 0 is.
    run({"xdotool", "windowactivate", "--sync", std::to_string(apps[0].window)});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return desktop->frontmostPid() == apps[0].pid; }));
    for (const auto& step : GetParam().steps) {
        auto& app = apps[step.app];
        if (step.what == 't') {
            ASSERT_TRUE(app.take(step.text));
            // The client's answer shows that it asked for the selection; this shows that the
            // desktop sees it as the owner too.
            ASSERT_TRUE(
                vt::XSession::waitFor(5, [&] { return desktop->selectionOwnerPid() == app.pid; }));
        } else if (step.what == 'c') {
            // Clicking in the other app's window also switches to it, and the wait makes sure the
            // switch is complete before the next step.
            run({"xdotool", "mousemove", "--window", std::to_string(app.window), "50", "50",
                 "click", "1"});
            ASSERT_TRUE(
                vt::XSession::waitFor(10, [&] { return desktop->frontmostPid() == app.pid; }));
        } else {
            // The key goes to whichever app is in front; the step's `app` plays no part here.
            run({"xdotool", "key", "Escape"});
        }
        // The call is made for its effect. The desktop can then compare each state with the one
        // before; asked only at the end, it would see the last selection and miss the clicks and
        // texts in between.
        desktop->freshSelectionOwnerPid(); // seen in order, step by step
    }
    const int which = GetParam().fresh;
    // The pid is looked up only for an index of 0 or 1, since -1 stands for an empty answer.
    EXPECT_EQ(desktop->freshSelectionOwnerPid(),
              which < 0 ? std::nullopt : std::optional<int>(apps[which].pid));
}

// Two cases show the rule. "old region", a click and "old region" again leave nothing fresh, since
// the same app offers the same bytes. With "new region" taken in between, the last "old region"
// differs from what was offered before it and is fresh again. Bytes that another app takes count
// as new even when they are equal.
INSTANTIATE_TEST_SUITE_P(
    Capture, Retake,
    ::testing::Values(RetakeCase{"SelectedNow", {{'t', 0, "old region"}}, 0},
                      RetakeCase{"ClickedAway", {{'t', 0, "old region"}, {'c', 0}}, -1},
                      RetakeCase{"OldTextAgainAfterAClick",
                                 {{'t', 0, "old region"}, {'c', 0}, {'t', 0, "old region"}},
                                 -1},
                      RetakeCase{"OldTextAgainAfterAKey",
                                 {{'t', 0, "old region"}, {'k', 0}, {'t', 0, "old region"}},
                                 -1},
                      RetakeCase{"OldTextTwiceAgain",
                                 {{'t', 0, "old region"},
                                  {'c', 0},
                                  {'t', 0, "old region"},
                                  {'k', 0},
                                  {'t', 0, "old region"}},
                                 -1},
                      RetakeCase{"NewTextAfterAClick",
                                 {{'t', 0, "old region"}, {'c', 0}, {'t', 0, "new region"}},
                                 0},
                      RetakeCase{"SameTextAfterAnotherOfItsOwn",
                                 {{'t', 0, "old region"},
                                  {'c', 0},
                                  {'t', 0, "new region"},
                                  {'c', 0},
                                  {'t', 0, "old region"}},
                                 0},
                      RetakeCase{"SameTextAfterAnotherApps",
                                 {{'t', 0, "old region"},
                                  {'c', 1},
                                  {'t', 1, "elsewhere"},
                                  {'c', 0},
                                  {'t', 0, "old region"}},
                                 0},
                      RetakeCase{"SameTextFromAnotherApp",
                                 {{'t', 0, "old region"}, {'c', 1}, {'t', 1, "old region"}},
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The test's thread becomes Qt's GUI thread here, which is why captures that need the event loop
// are sent to another one.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests must not depend on an X server, so it ends before one is started.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    vt::XSession x;
    // The session is a local of main and outlives RUN_ALL_TESTS, so the pointer stays valid in
    // each test.
    session = &x;
    if (!x.ok()) return RUN_ALL_TESTS(); // every test skips and says why
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Reads the two variables while it is constructed, so it must come after they are set; the
    // tests then share this one application.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
