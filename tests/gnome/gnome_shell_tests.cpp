// The companion under a real, headless GNOME Shell on Wayland: the
// extension's view of native windows, the selection and the clipboard, the
// copy chord, window pictures, its refusal of other programs, the install
// at the first run and the grade from the top-bar button.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <QByteArray>
#include <QImage>
#include <unistd.h>

#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "detection/app_detector.h"
#include "installer/gnome_extension.h"
#include "platform/gnome/gnome_session.h"
#include "support/gnome_shell_session.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "util/base64.h"
#include "util/files.h"

namespace {
namespace fs = std::filesystem;
namespace vt = varnhold::testing;
using namespace varnhold;
using nlohmann::json;

// Tests compare the selection, the clipboard and the graded text with this in full, so its bytes
// matter down to the last newline. Its first line, "Launch notes", is also what ctrl+home followed
// by shift+end selects in the editor.
const std::string kText =
    "Launch notes\n\nThe beta opens on Monday for the first two hundred teams.\n";
const std::string kUuid = "companion@varnhold.app";

// Each look at the shell starts a program or a bus call: ten a second at most.
bool waitFor(double seconds, const std::function<bool()>& check) {
    // The check runs again and again until it holds, so whatever it does besides looking, such as
    // pressing keys, must bear repeating. At 100 ms apart, a ten second wait makes roughly a
    // hundred tries at most.
    return vt::waitFor(seconds, check, std::chrono::milliseconds(100));
}

// The kernel's link names the running binary by its absolute path, whatever the working directory
// or argv[0] was. read_symlink throws if the link cannot be read.
std::string ownExecutable() {
    return fs::read_symlink("/proc/self/exe").string();
}

// A shell session whose user has the companion's extension installed (by
// the installer, naming `companion` as the companion) and enabled before
// the shell starts.
class ShellWithExtension : public ::testing::Test {
  protected:
    // The order matters: settings and extension files first, then the beforeShellStarts() hook,
    // which may still change both, and only then the shell, which finds them as it starts. A
    // failed ASSERT or a skip only leaves this function, so a derived SetUp has to ask for the
    // outcome before it goes on.
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no GNOME Shell session here: " << session.whyNot();
        // This is GNOME's main switch for user extensions. While it is true the shell keeps them
        // all off, whatever the enabled list says.
        ASSERT_TRUE(session.setShellSetting("disable-user-extensions", "false"));
        // Only shellMajor is taken from the live setup. The other fields are filled in by hand, so
        // that the recorded companion is the one companion() names and enabling goes through this
        // session's settings.
        const auto live = installer::liveGnomeSetup(session.home(), VARNHOLD_RESOURCES);
        installer::GnomeExtensionSetup setup{session.home(),
                                             VARNHOLD_RESOURCES,
                                             companion(),
                                             session.lookup(),
                                             live.shellMajor,
                                             [this](bool on) {
                                                 return session.setShellSetting(
                                                     "enabled-extensions",
                                                     on ? "['" + kUuid + "']" : "[]");
                                             }};
        ASSERT_EQ(installer::installGnomeExtension(setup), installer::GnomeInstall::installed);
        beforeShellStarts();
        ASSERT_TRUE(session.startShell()) << session.whyNot();
        if (!companionOnAtStart()) return;
        // A started shell does not mean a loaded extension; its name on the bus is the sign of
        // that. It says nothing yet about which callers are accepted, which is what ShellBackend
        // finds out with answers().
        ASSERT_TRUE(waitFor(20, [&] { return session.nameOwned(gnome::kShellBusName); }))
            << "the extension did not load:\n"
            << session.shellLog();
    }
    // Called from SetUp() and not from a constructor, so the most derived override is used and may
    // rely on members such as root.
    virtual std::string companion() { return ownExecutable(); }
    virtual void beforeShellStarts() {}
    virtual bool companionOnAtStart() { return true; }

    // A native (Wayland) mousepad with `text`, in front; its pid.
    int openMousepad(const std::string& text) {
        const auto file = root.write("notes.txt", text);
        // GTK could also pick X11 when both displays are offered. Forcing Wayland gives a window
        // that X11 tools cannot see, which the tests need to show that the extension is what
        // reports it. The session keeps the process; the test holds only its pid.
        auto& editor = session.launch({"mousepad", file.string()}, {{"GDK_BACKEND", "wayland"}});
        return editor.pid();
    }

    vt::GnomeShellSession session;
    vt::TempDir root;
};

// This text occurs in no test document, so reading it back tells a restored clipboard from one
// that still holds the copied text. It has a single type, and comparing it with snapshot()
// therefore also checks that nothing else is offered.
const platform::ClipboardSnapshot usersClipboard{
    {{"text/plain;charset=utf-8", "clipboard before"}}};

// The test program itself is the companion the extension was installed for.
class ShellBackend : public ShellWithExtension {
  protected:
    void SetUp() override {
        ShellWithExtension::SetUp();
        // A skip or a failed ASSERT in the base only returned from the base's SetUp. Without this
        // line the code below would go on to a shell that may not be running.
        if (IsSkipped() || HasFatalFailure()) return;
        bus = gnome::ShellBus::connect(session.lookup());
        ASSERT_TRUE(bus);
        // The name is already on the bus, but here the extension must also accept this process. It
        // does so because the installer recorded ownExecutable(), the path of this very test
        // program.
        ASSERT_TRUE(waitFor(10, [&] { return bus->answers(); }))
            << "the extension refuses its own companion";
        // The app id is the companion's but the pid is the test's own, since the test program
        // plays the companion in this fixture.
        desktop = std::make_unique<gnome::GnomeDesktop>(*bus, "app.varnhold.Companion",
                                                        static_cast<int>(::getpid()));
        captureDesktop = std::make_unique<gnome::GnomeCaptureDesktop>(
            *bus, "app.varnhold.Companion", static_cast<int>(::getpid()));
        pasteboard = std::make_unique<gnome::GnomePasteboard>(*bus);
    }
    // Both the app id and the pid must match, so another mousepad in front does not count. The
    // twenty seconds cover the program's start, its first window and the focus reaching it.
    bool mousepadInFront(int pid) {
        return waitFor(20, [&] {
            auto front = desktop->frontmost();
            return front && front->identity == "org.xfce.mousepad" && front->pid == pid;
        });
    }

    // Declared before the three objects built on *bus: members are destroyed in reverse order, so
    // the connection outlives them. The session lives in the base class and outlives them all.
    std::unique_ptr<gnome::ShellBus> bus;
    std::unique_ptr<gnome::GnomeDesktop> desktop;
    std::unique_ptr<gnome::GnomeCaptureDesktop> captureDesktop;
    std::unique_ptr<gnome::GnomePasteboard> pasteboard;
};

TEST_F(ShellBackend, SeesTheNativeFrontWindowAndTheRunningApps) {
    const int pid = openMousepad(kText);
    ASSERT_TRUE(mousepadInFront(pid));
    auto front = desktop->frontmost();
    EXPECT_EQ(front->name, "Mousepad");
    // The same window, asked for one layer lower: the bus gives the shell's raw answer, from which
    // isX11 and the GTK application id show that it really is a native window. The size is only
    // held to be plausible, since theme and editor decide the exact numbers.
    auto window = bus->focusedWindow();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->isX11);
    EXPECT_EQ(window->gtkApplicationId, "org.xfce.mousepad");
    EXPECT_NE(window->title.find("notes.txt"), std::string::npos);
    EXPECT_GT(window->width, 100);
    EXPECT_GT(window->height, 100);

    // Searched for rather than compared as a whole list, because other programs may be running.
    // The entry itself must match in id, name and pid together.
    auto running = desktop->running();
    EXPECT_NE(std::find(running.begin(), running.end(),
                        platform::RunningApp{"org.xfce.mousepad", "Mousepad", pid}),
              running.end());
    auto apps = bus->runningApps();
    // The shell's own record of the app must name exactly one process, the one launched here; a
    // second pid in the list would fail the comparison.
    EXPECT_NE(std::find_if(apps.begin(), apps.end(),
                           [&](const gnome::ShellApp& a) {
                               return a.id == "org.xfce.mousepad" &&
                                      a.pids == std::vector<int>{pid};
                           }),
              apps.end());
}

TEST_F(ShellBackend, FocusChangesAreNotBroadcast) {
    // A listener that is not the companion, on the same bus.
    vt::PipedProcess monitor({"gdbus", "monitor", "--session", "--dest", gnome::kShellBusName},
                             session.env());
    // gdbus prints this line when it starts to listen. Opening the editor earlier could let its
    // focus change go by unheard, and the test would pass without having checked anything.
    ASSERT_NE(monitor.line(10).find("Monitoring"), std::string::npos);
    const int pid = openMousepad(kText);
    ASSERT_TRUE(mousepadInFront(pid));
    // The monitor must have had something to miss, so the editor is brought to the front and its
    // text selected before the output is read.
    ASSERT_TRUE(waitFor(
        10, [&] { return session.press({"ctrl+a"}) && pasteboard->selectionString() == kText; }));
    std::string heard;
    // Collects output until line(1) comes back empty, which is taken as the monitor having gone
    // quiet.
    for (std::string l; !(l = monitor.line(1)).empty();)
        heard += l + "\n";
    // Two checks, because either alone leaves a gap: the first looks for the signal by its name,
    // the second for the window's title arriving under whatever other name.
    EXPECT_EQ(heard.find("FocusChanged"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("notes.txt"), std::string::npos)
        << "a window title reached another program";
}

TEST_F(ShellBackend, CopyChordReachesTheAppAndTheClipboardIsPutBack) {
    const int pid = openMousepad(kText);
    ASSERT_TRUE(mousepadInFront(pid));
    pasteboard->restore(usersClipboard);
    // Read back before going on, so that the snapshot and the change count below start from a
    // clipboard that has settled.
    ASSERT_TRUE(waitFor(5, [&] { return pasteboard->string() == "clipboard before"; }));
    EXPECT_EQ(pasteboard->snapshot(), usersClipboard);
    // A remote-desktop keyboard that was just made may miss its first keys: press until it lands.
    ASSERT_TRUE(waitFor(
        10, [&] { return session.press({"ctrl+a"}) && pasteboard->selectionString() == kText; }))
        << "PRIMARY holds " << pasteboard->selectionString().value_or("nothing");
    // The plain question is who owns PRIMARY; the fresh one also asks whether the selection was
    // made since the app last came to the front. Here both name mousepad.
    // PrimaryFromBeforeTheAppWasLeftIsNotFresh shows them part.
    EXPECT_EQ(captureDesktop->selectionOwnerPid(), pid);
    EXPECT_EQ(captureDesktop->freshSelectionOwnerPid(), pid) << "selected while in front";

    // Taken before the chord is sent. Read afterwards, it could already include the copy, and the
    // wait below would look for a second change that never comes.
    const long before = pasteboard->changeCount();
    captureDesktop->sendCopy(platform::CopyKeys::Control);
    ASSERT_TRUE(waitFor(5, [&] { return pasteboard->changeCount() != before; }))
        << "the copy chord did nothing";
    EXPECT_EQ(pasteboard->string(), kText);
    // false asks for the clipboard, true for PRIMARY.
    auto offered = bus->readSelection(false);
    ASSERT_TRUE(offered);
    EXPECT_NE(
        std::find(offered->mimeTypes.begin(), offered->mimeTypes.end(), "text/plain;charset=utf-8"),
        offered->mimeTypes.end());

    // The whole capture, as a grade runs it: the text, and the clipboard as it was.
    pasteboard->restore(usersClipboard);
    // The catalog is the one in the resources directory, so the test also depends on its real
    // entry for mousepad. load() returns a variant; get_if gives null when it holds anything but a
    // catalog, and the assertion below stops there.
    auto loaded = catalog::AppCatalog::load(
        files::readFile(std::string(VARNHOLD_RESOURCES) + "/app-catalog.json").value());
    auto* shipped = std::get_if<catalog::AppCatalog>(&loaded);
    ASSERT_TRUE(shipped);
    const auto app = detection::AppDetector::resolve(std::string("org.xfce.mousepad"),
                                                     std::string("Mousepad"), *shipped);
    ASSERT_TRUE(app.supported());
    platform::SteadyClock clock;
    capture::Capture capture({*captureDesktop, *pasteboard, clock});
    auto result = capture.capture(app);
    ASSERT_TRUE(result.ok) << result.note.value_or("");
    EXPECT_EQ(result.parts.at(0).text, kText);
    // The clipboard was set back to the user's content before the capture. Finding kText here
    // instead would mean that the capture left its own copy behind.
    EXPECT_EQ(pasteboard->string(), "clipboard before");
    // Nothing on it becomes no text on it, not the copied text.
    pasteboard->restore({});
    // A clipboard without text may read as no value or as an empty string, and value_or makes both
    // count.
    EXPECT_TRUE(waitFor(5, [&] { return pasteboard->string().value_or("") == ""; }))
        << pasteboard->string().value_or("");
}

// A snapshot holds every type the clipboard's owner offers, byte for byte,
// whoever the owner is.
TEST_F(ShellBackend, SnapshotHoldsEveryTypeTheOwnerOffers) {
    // The text is put between single quotes in a shell command, so it must not contain any itself.
    // printf '%s' then writes it unchanged and without an added newline, which the byte for byte
    // comparison needs.
    const std::string html = "<p>from an <b>X11</b> browser</p>";
    // xclip stays on as the clipboard's owner and offers text/html. It ends after answering 100
    // requests, and reads made while polling use some of them up.
    session.launch(
        {"sh", "-c",
         "printf '%s' '" + html + "' | xclip -selection clipboard -t text/html -loops 100"});
    ASSERT_TRUE(waitFor(10, [&] {
        const auto saved = pasteboard->snapshot();
        // Type and bytes must match together as one pair; further targets beside it are allowed.
        return std::find(saved.targets.begin(), saved.targets.end(),
                         std::pair<std::string, std::string>{"text/html", html}) !=
               saved.targets.end();
    })) << "the X11 owner's HTML is not in the snapshot";

    const int pid = openMousepad(kText);
    ASSERT_TRUE(mousepadInFront(pid));
    // Both chords are sent on each try, so a lost ctrl+a or ctrl+c is made up for by the next one.
    // Doing it twice is harmless, since it selects and copies the same text.
    ASSERT_TRUE(waitFor(10, [&] {
        return session.press({"ctrl+a", "ctrl+c"}) && pasteboard->string() == kText;
    })) << "mousepad did not copy";
    const auto saved = pasteboard->snapshot();
    // A set, so that a type listed twice counts once. More than three distinct names are wanted,
    // that is at least four, and the two unwanted ones can be looked up directly.
    std::set<std::string> types;
    for (const auto& [type, bytes] : saved.targets)
        types.insert(type);
    EXPECT_GT(types.size(), 3u) << "only the text types of mousepad's copy";
    EXPECT_EQ(types.count("TARGETS"), 0u) << "a request is not content";
    EXPECT_EQ(types.count("GTK_TEXT_BUFFER_CONTENTS"), 0u) << "a pointer into mousepad";
    const auto utf8 = std::find_if(saved.targets.begin(), saved.targets.end(), [](const auto& t) {
        return t.first == "text/plain;charset=utf-8";
    });
    ASSERT_NE(utf8, saved.targets.end());
    EXPECT_EQ(utf8->second, kText);
}

TEST_F(ShellBackend, PrimaryFromBeforeTheAppWasLeftIsNotFresh) {
    const int pid = openMousepad(kText);
    ASSERT_TRUE(mousepadInFront(pid));
    // Selects the text while mousepad is in front, so that the selection starts out fresh. Without
    // this the later answer of no fresh owner would show nothing about leaving the app.
    ASSERT_TRUE(waitFor(
        10, [&] { return session.press({"ctrl+a"}) && pasteboard->selectionString() == kText; }));
    ASSERT_EQ(captureDesktop->freshSelectionOwnerPid(), pid);

    // The user goes to another app and comes back: mousepad still owns
    // PRIMARY, but the highlight may be gone by now.
    const int other = session.launch({"xterm"}).pid();
    ASSERT_TRUE(waitFor(20, [&] { return captureDesktop->frontmostPid() == other; }))
        << "xterm did not come to the front";
    // Brings back the very process that was left, by its pid, without touching its text: a click
    // or a key could make a new selection and spoil the check.
    captureDesktop->activate({"org.xfce.mousepad", std::nullopt, pid});
    ASSERT_TRUE(mousepadInFront(pid));
    // The pair that matters: ownership has not changed, but the selection dates from before the
    // app was last brought to the front, so there is no fresh owner.
    EXPECT_EQ(captureDesktop->selectionOwnerPid(), pid);
    EXPECT_EQ(captureDesktop->freshSelectionOwnerPid(), std::nullopt);

    // A new selection there is fresh again.
    ASSERT_TRUE(waitFor(10,
                        [&] {
                            // A different text on purpose: selecting all again would give the same
                            // PRIMARY, and the wait could not tell a new selection from the old
                            // one. ctrl+home goes to the start and shift+end extends to the end of
                            // that line, so the result is "Launch notes" without a newline.
                            return session.press({"ctrl+home", "shift+end"}) &&
                                   pasteboard->selectionString() == "Launch notes";
                        }))
        << "PRIMARY holds " << pasteboard->selectionString().value_or("nothing");
    EXPECT_EQ(captureDesktop->freshSelectionOwnerPid(), pid);
}

TEST_F(ShellBackend, WindowPictureHoldsTheWindowsPixels) {
    // One short row of characters, so that nearly all of the page stays blank and the count of
    // white pixels below has plenty to find.
    const int pid = openMousepad(std::string(40, '#') + "\n");
    ASSERT_TRUE(mousepadInFront(pid));
    auto window = bus->focusedWindow();
    ASSERT_TRUE(window);
    platform::SteadyClock clock;
    capture::Capture capture({*captureDesktop, *pasteboard, clock});
    auto png = capture.frontWindowPNG(pid);
    ASSERT_TRUE(png) << "no picture of the window";
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray(png->data(), static_cast<int>(png->size())), "PNG"));
    // The frame plus at most the client-side shadow.
    EXPECT_GE(image.width(), window->width);
    // Allows up to 120 pixels beyond the frame in each direction: for a window 600 wide, a picture
    // 600 to 720 wide passes. Less than the frame would mean that part of the window was cut off.
    EXPECT_LE(image.width(), window->width + 120);
    EXPECT_GE(image.height(), window->height);
    EXPECT_LE(image.height(), window->height + 120);
    // Mousepad's page is white with dark text on it.
    int white = 0, dark = 0;
    // Samples every second pixel of the middle half in each direction, away from title bar,
    // borders and shadow. In an 800 by 600 picture x runs from 200 and y from 150, which makes 200
    // times 150, or 30000 samples. More than 1000 of them must be nearly white, so a black or
    // transparent picture fails.
    for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 2)
        for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 2) {
            const QColor c = image.pixelColor(x, y);
            if (c.lightness() > 240) ++white;
            if (c.lightness() < 80) ++dark;
        }
    EXPECT_GT(white, 1000);

    // A window that is gone has no picture, rather than an empty one.
    EXPECT_EQ(captureDesktop->windowPNG(static_cast<long long>(window->id) + 100000), std::nullopt);
    // Window ids are unsigned in the shell's answers but passed here as signed. A negative one
    // must also end as no picture, not be turned into some large id.
    EXPECT_EQ(captureDesktop->windowPNG(-1), std::nullopt);
}

// The same session, but the extension was installed for another program.
class ShellForAnotherCompanion : public ShellWithExtension {
  protected:
    // Only the recorded path differs from ShellBackend. The test program does not run from there,
    // so the same calls that succeed in that fixture must all be refused in this one.
    std::string companion() override { return "/opt/varnhold/bin/varnhold"; }
};

TEST_F(ShellForAnotherCompanion, RefusesEveryOtherCaller) {
    // Connecting works for any program on the session bus; the refusal comes with each call. That
    // is why the connection is asserted here and the calls are what fails.
    auto bus = gnome::ShellBus::connect(session.lookup());
    ASSERT_TRUE(bus);
    const int pid = openMousepad(kText);
    (void)pid;
    // Each call is reduced to whether it gave the caller anything, so the loop can expect false
    // throughout, and SCOPED_TRACE names the one that did not comply.
    struct Call {
        const char* name;
        std::function<bool()> call;
    };
    const std::vector<Call> calls = {
        {"focused_window", [&] { return bus->focusedWindow().has_value(); }},
        {"windows", [&] { return !bus->windows().empty(); }},
        {"running_apps", [&] { return !bus->runningApps().empty(); }},
        {"read_clipboard", [&] { return bus->readSelection(false).has_value(); }},
        {"read_primary", [&] { return bus->readSelection(true).has_value(); }},
        {"set_clipboard", [&] { return bus->setClipboard("planted"); }},
        {"send_copy", [&] { return bus->sendCopy(false); }},
        {"fresh_primary_owner", [&] { return bus->freshPrimaryOwnerPid().has_value(); }},
        {"screenshot", [&] { return bus->screenshotWindow(1).has_value(); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        // False alone could also mean that there was nothing to report. lastReach() tells the two
        // apart, and it speaks of the latest call, so it has to be read before the next one.
        EXPECT_EQ(bus->lastReach(), gnome::ShellReach::refused);
    }
    // Any other program on the bus fares the same.
    auto r = session.run({"gdbus", "call", "--session", "--dest", gnome::kShellBusName,
                          "--object-path", gnome::kShellObjectPath, "--method",
                          std::string(gnome::kShellInterface) + ".FocusedWindow"});
    // gdbus ends with a non-zero code on other errors too, such as a missing service. The error
    // name on its standard error is what shows that the extension was there and refused.
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("AccessDenied"), std::string::npos) << r.err;
    // Taking the companion's bus name first earns nothing either.
    const char* squatter =
        "import sys\n"
        "from gi.repository import Gio, GLib\n"
        "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
        "bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', "
        "'RequestName',\n"
        "              GLib.Variant('(su)', ('app.varnhold.Companion', 4)), None, 0, 5000, None)\n"
        "try:\n"
        "    bus.call_sync(sys.argv[1], sys.argv[2], sys.argv[3], 'FocusedWindow', None, None, 0, "
        "5000, None)\n"
        "    print('answered')\n"
        "except GLib.Error as e:\n"
        "    print(e.message)\n";
    // The script takes the companion's bus name and calls FocusedWindow over that same connection,
    // so the extension sees a caller that owns the expected name but runs the wrong program. It
    // catches the error and prints it, which is why the check reads standard output here and not
    // standard error as above.
    auto squat = session.run({vt::kSystemPython, "-c", squatter, gnome::kShellBusName,
                              gnome::kShellObjectPath, gnome::kShellInterface});
    EXPECT_NE(squat.out.find("AccessDenied"), std::string::npos) << squat.out << squat.err;
    // And --detect from this build says what to do instead of seeing nothing silently.
    auto detect = session.run({VARNHOLD_BINARY, "--detect"});
    // The refusal does not make --detect fail: the exit code stays 0 and the advice goes to
    // standard error.
    EXPECT_EQ(detect.exitCode, 0);
    EXPECT_NE(detect.err.find("only answers the installed companion"), std::string::npos)
        << detect.err;
}

// The extension was installed for a companion at `recorded`, which a
// package upgrade or a rebuild may replace while it runs.
class ShellForAReplacedCompanion : public ShellWithExtension {
  protected:
    std::string companion() override { return recorded().string(); }
    // Lies in the test's own temporary directory, so that the program there can be replaced or
    // removed at will. Nothing is there yet when SetUp() records the path; placeProgram() puts the
    // file down at the start of a case.
    fs::path recorded() { return root.path() / "bin/varnhold"; }

    // Puts a runnable program at `path` (the system python) with the given age.
    static void placeProgram(const fs::path& path, fs::file_time_type when) {
        fs::create_directories(path.parent_path());
        // Removed first, not overwritten: Linux refuses to write to the file of a running program.
        // Removal leaves the running process with its old, now nameless file, and the copy becomes
        // a new one, much as a package upgrade does it.
        fs::remove(path);
        fs::copy_file(vt::kSystemPython, path);
        fs::permissions(path, fs::perms::owner_all);
        // Set last, because making the copy gives it the present time. The cases differ only in
        // this age, so it must be the final change to the file.
        fs::last_write_time(path, when);
    }
};

// Each case puts a copy of python at c.runs, starts the script from it, changes the file under the
// running process and then lets the script make its first call. It is answered when it runs from
// the recorded path and the file there is still its own or a newer one; an older file, no file or
// another path gives AccessDenied.
TEST_F(ShellForAReplacedCompanion, AnswersTheRunningCompanionOnlyWhileANewerOneStandsAtItsPath) {
    // Connects, waits for the go file, then asks once: unique names are
    // judged at their first call.
    const char* caller = "import os, sys, time\n"
                         "from gi.repository import Gio, GLib\n"
                         "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
                         "print('ready', flush=True)\n"
                         "while not os.path.exists(sys.argv[1]):\n"
                         "    time.sleep(0.05)\n"
                         "try:\n"
                         "    bus.call_sync(sys.argv[2], sys.argv[3], sys.argv[4], "
                         "'FocusedWindow', None, None, 0, 5000, None)\n"
                         "    print('answered', flush=True)\n"
                         "except GLib.Error as e:\n"
                         "    print(e.message, flush=True)\n";
    // A day back, so that both an hour later and an hour earlier lie in the past: the newer
    // program dates from 23 hours ago, the older one from 25.
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // Used by the last case, which repeats the replacement by a newer program at a path that was
    // not recorded. It shows that a newer file alone is not enough.
    const fs::path other = root.path() / "elsewhere/varnhold";
    struct Case {
        const char* name;
        fs::path runs;                               // where the caller's program is
        std::function<void(const fs::path&)> change; // done to it while it runs
        bool answered;
    };
    const std::vector<Case> cases = {
        {"unchanged", recorded(), [](const fs::path&) {}, true},
        {"a newer one at the recorded path", recorded(),
         [&](const fs::path& p) { placeProgram(p, then + std::chrono::hours(1)); }, true},
        {"an older one at the recorded path", recorded(),
         [&](const fs::path& p) { placeProgram(p, then - std::chrono::hours(1)); }, false},
        {"nothing at the recorded path", recorded(), [](const fs::path& p) { fs::remove(p); },
         false},
        {"a newer one at a path never recorded", other,
         [&](const fs::path& p) { placeProgram(p, then + std::chrono::hours(1)); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placeProgram(c.runs, then);
        // A file of its own for each case, go-1 to go-5. One left over from the case before would
        // let the script make its call before the change had been made.
        const fs::path go = root.path() / ("go-" + std::to_string(++n));
        auto& process =
            session.launch({c.runs.string(), "-c", caller, go.string(), gnome::kShellBusName,
                            gnome::kShellObjectPath, gnome::kShellInterface});
        // "ready" means that the script is running from the original file and has connected.
        // Changing the file sooner could start the caller from the replacement, which is another
        // situation.
        ASSERT_EQ(process.line(20), "ready");
        c.change(c.runs);
        // Creating the file is the signal; the script only looks whether it exists. It comes after
        // c.change(), so the first call, at which the caller is judged, always meets the changed
        // state.
        std::ofstream(go) << "";
        const std::string answer = process.line(20);
        if (c.answered)
            EXPECT_EQ(answer, "answered");
        else
            EXPECT_NE(answer.find("AccessDenied"), std::string::npos) << answer;
    }
}

// The companion's extension is turned on and off while the shell runs,
// under a test extension that notes what it still holds when it goes off.
class ShellWithSourceWatch : public ShellWithExtension {
  protected:
    static constexpr const char* kWatchUuid = "source-watch@varnhold.test";
    // Serves both as the bus name and as the interface name in ask(), where the script passes its
    // first argument for both. The object path there is the same name written with slashes.
    static constexpr const char* kWatchName = "app.varnhold.Test.SourceWatch";

    void beforeShellStarts() override {
        const fs::path source = fs::path(VARNHOLD_SOURCE_DIR) / "tests/gnome/source-watch";
        // GNOME Shell looks for a user's extensions in this place and expects the directory to be
        // named after the extension's uuid.
        const fs::path dir = session.home() / ".local/share/gnome-shell/extensions" / kWatchUuid;
        fs::create_directories(dir);
        const auto major =
            installer::liveGnomeSetup(session.home(), VARNHOLD_RESOURCES).shellMajor().value_or(0);
        // GNOME 45 moved extensions to ES modules, and neither form loads in the other kind of
        // shell. Version 46 gets entry-esm.js, 44 gets entry-legacy.js, and so does an unknown
        // version, which counts as 0. Either is copied as extension.js, the name the shell loads.
        fs::copy_file(source / (major >= 45 ? "entry-esm.js" : "entry-legacy.js"),
                      dir / "extension.js");
        fs::copy_file(source / "watch.js", dir / "watch.js");
        fs::copy_file(source / "metadata.json", dir / "metadata.json");
        // Replaces the list that the installer's enabling step wrote, so the shell starts with the
        // watch on and the companion's extension off.
        ASSERT_TRUE(turnOn(false));
    }
    // Keeps the base from waiting for a bus name that cannot appear yet. The test turns the
    // extension on itself and does its own waiting.
    bool companionOnAtStart() override { return false; }

    // The enabled list with the watch first, so that it sees all the companion makes.
    bool turnOn(bool companionToo) {
        return session.setShellSetting("enabled-extensions",
                                       std::string("['") + kWatchUuid + "'" +
                                           (companionToo ? ", '" + kUuid + "'" : "") + "]");
    }
    // The watch's answer to `method`, as JSON; null when it did not answer.
    json ask(const std::string& method) {
        const char* script = "import json, sys\n"
                             "from gi.repository import Gio\n"
                             "bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)\n"
                             "r = bus.call_sync(sys.argv[1], '/app/varnhold/Test/SourceWatch', "
                             "sys.argv[1], sys.argv[2], None, None, 0, 5000, None)\n"
                             "print(json.dumps(r.unpack()[0]))\n";
        auto r = session.run({vt::kSystemPython, "-c", script, kWatchName, method});
        // With exceptions off, output that is not JSON, such as nothing at all from a failed
        // script, gives a discarded value. It is not an array, which is how the waiting checks
        // know to ask again.
        return json::parse(r.out, nullptr, false);
    }
    // Entries are texts that name the script behind each thing still held, so companion.js in one
    // marks it as the extension's. Entries from elsewhere do not count, and neither does an answer
    // that is no list.
    static bool holdsFromCompanion(const json& live) {
        if (!live.is_array()) return false;
        for (const auto& what : live)
            if (what.is_string() &&
                what.get<std::string>().find("companion.js") != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(ShellWithSourceWatch, TurnedOffItLeavesNothingBehindAndComesBackWhole) {
    ASSERT_TRUE(waitFor(20, [&] { return session.nameOwned(kWatchName); }))
        << "the source watch did not load:\n"
        << session.shellLog();
    // A window that never takes the focus: activating it waits out its full time.
    const char* unfocusable = "import sys, gi\n"
                              "gi.require_version('Gtk', '3.0')\n"
                              "from gi.repository import Gtk\n"
                              "w = Gtk.Window(title=sys.argv[1])\n"
                              "w.set_accept_focus(False)\n"
                              "w.set_default_size(300, 200)\n"
                              "w.show_all()\n"
                              "Gtk.main()\n";
    // Run as an X11 client, where GTK hands the refusal of focus to the window manager as a window
    // hint.
    session.launch({vt::kSystemPython, "-c", unfocusable, "never focused"},
                   {{"GDK_BACKEND", "x11"}});

    // The second round is the real test of coming back: it starts in a shell where the extension
    // was already on once and was turned off in the middle of a call.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("turned on " + std::to_string(round) + " times");
        ASSERT_TRUE(turnOn(true));
        ASSERT_TRUE(waitFor(20, [&] { return session.nameOwned(gnome::kShellBusName); }))
            << session.shellLog();
        auto bus = gnome::ShellBus::connect(session.lookup());
        ASSERT_TRUE(bus);
        ASSERT_TRUE(waitFor(10, [&] { return bus->answers(); }))
            << "the extension refuses its own companion";
        std::optional<unsigned long long> window;
        ASSERT_TRUE(waitFor(20, [&] {
            for (const auto& w : bus->windows())
                if (w.title == "never focused") window = w.id;
            return window.has_value();
        }));
        // LeftAtDisable grows by an entry each time the extension goes off. Its length is noted
        // first, because in round two the entry of round one is already there and would end the
        // wait below at once.
        const auto leftBefore = ask("LeftAtDisable").size();

        // Turned off while an activation waits for the focus.
        auto waiting = std::async(std::launch::async, [&, id = *window] {
            // activate() returns only when the shell has answered, so it runs on a second thread
            // and with a connection of its own. The main thread stays free to turn the extension
            // off meanwhile.
            auto caller = gnome::ShellBus::connect(session.lookup());
            return caller && caller->activate(id);
        });
        // Something of companion.js in the live list proves that the activation is pending.
        // Turning the extension off before that would find nothing held and prove nothing about
        // cleaning up.
        ASSERT_TRUE(waitFor(10, [&] { return holdsFromCompanion(ask("Live")); }))
            << "the activation did not wait: " << ask("Live").dump();
        ASSERT_TRUE(turnOn(false));
        json left;
        ASSERT_TRUE(waitFor(20, [&] {
            left = ask("LeftAtDisable");
            return left.is_array() && left.size() > leftBefore;
        })) << "the extension was not turned off";
        // The last entry belongs to this round. It must be an empty list: every source the pending
        // activation had set up was gone when the extension went off.
        EXPECT_EQ(left.back(), json::array()) << "held when it was turned off";
        // get() waits for the thread, so it also shows that the interrupted call came back instead
        // of hanging. The answer has to be false.
        EXPECT_FALSE(waiting.get()) << "the window never had the focus";
        EXPECT_TRUE(waitFor(10, [&] { return !session.nameOwned(gnome::kShellBusName); }));
        EXPECT_FALSE(holdsFromCompanion(ask("Live")));
    }
}

} // namespace

namespace {

// Returns standard output, which callers parse as one JSON object. Standard error replaces what
// was in *err, so an empty string there means that this run had no advice to give.
std::string detectLine(const vt::GnomeShellSession& session, std::string* err = nullptr) {
    auto r = session.run({VARNHOLD_BINARY, "--detect"});
    if (err) *err = r.err;
    return r.out;
}

// The companion as a user meets it on GNOME: the real binary, started the
// way the session starts it.
class CompanionOnGnome : public ::testing::Test {
  protected:
    // Stops short of starting the shell, unlike ShellWithExtension. Tests first arrange the
    // extension, settings or a tray host, since that is what the shell or the companion must find
    // at its start.
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no GNOME Shell session here: " << session.whyNot();
        ASSERT_TRUE(session.setShellSetting("disable-user-extensions", "false"));
    }
    std::unique_ptr<vt::PipedProcess>
    startCompanion(std::map<std::string, std::string> extra = {}) {
        auto env = session.env();
        env["BRINDO_APP_NO_OPEN"] = "1";
        env["PATH"] = "/usr/bin:/bin";
        // Applied last, so a test's own values win over the session's and over the ones set above.
        for (auto& [k, v] : extra)
            env[k] = v;
        // The caller owns the process, and letting go of the pointer ends the companion. Tests use
        // that to get rid of one before the next step.
        return std::make_unique<vt::PipedProcess>(std::vector<std::string>{VARNHOLD_BINARY}, env);
    }
    int openMousepad(const std::string& text) {
        const auto file = root.write("notes.txt", text);
        return session.launch({"mousepad", file.string()}, {{"GDK_BACKEND", "wayland"}}).pid();
    }
    // Only the output comes back, so a tool that failed looks the same as one that found nothing.
    // Callers therefore wait for a particular value.
    std::string x11(std::vector<std::string> argv) { return session.run(argv).out; }

    vt::GnomeShellSession session;
    vt::TempDir root;
};

// Follows a user from no extension, through the first run that installs and enables it while the
// old shell keeps running without it, to a new shell that loads it. At each stage --detect is
// asked what it sees and what it advises.
TEST_F(CompanionOnGnome, FirstRunInstallsTheExtensionThatAnswersAfterTheNextLogin) {
    ASSERT_TRUE(session.startShell()) << session.whyNot();
    openMousepad(kText);

    // Without the extension: the line as always, and what to do on standard error.
    std::string err;
    auto line = json::parse(detectLine(session, &err));
    EXPECT_EQ(line["frontmost_bundle"], "")
        << "native windows are out of reach without the extension";
    EXPECT_NE(err.find("“Wire my tools”"), std::string::npos) << err;

    {
        auto app = startCompanion();
        // Both the file and the setting must be there, since either alone is half an install. An
        // early end of the companion stops the wait too; the assertion after it tells that apart
        // from success.
        ASSERT_TRUE(
            waitFor(60,
                    [&] {
                        return app->exited() ||
                               (fs::exists(gnome::extensionDir(session.home()) / "extension.js") &&
                                session.shellSetting("enabled-extensions").find(kUuid) !=
                                    std::string::npos);
                    }))
            << "the first run did not install and enable the extension; installed: "
            << fs::exists(gnome::extensionDir(session.home()) / "extension.js")
            << ", settings: " << session.shellSetting("enabled-extensions");
        ASSERT_FALSE(app->exited()) << "the companion ended at its start";
        detectLine(session, &err);
        EXPECT_NE(err.find("starts at your next login"), std::string::npos) << err;
        // The Extensions app's main switch off: the extension is on, the switch is what to change.
        ASSERT_TRUE(session.setShellSetting("disable-user-extensions", "true"));
        detectLine(session, &err);
        EXPECT_EQ(err.find("Turn on the Varnhold GNOME Shell extension"), std::string::npos) << err;
        EXPECT_NE(err.find("main switch"), std::string::npos) << err;
        EXPECT_NE(err.find("starts at your next login"), std::string::npos) << err;
        // Put back for the next login: with the main switch still off, the new shell would not
        // load the extension and the rest of the test could not succeed.
        ASSERT_TRUE(session.setShellSetting("disable-user-extensions", "false"));
    }

    // The next login.
    ASSERT_TRUE(vt::startShellWithExtension(session));
    openMousepad(kText);
    ASSERT_TRUE(waitFor(20,
                        [&] {
                            // Output and advice are refreshed together on each try, so the checks
                            // below look at one and the same run. The empty advice at the end
                            // shows that nothing is left for the user to do.
                            line = json::parse(detectLine(session, &err));
                            return line["frontmost_bundle"] == "org.xfce.mousepad";
                        }))
        << line.dump() << err;
    EXPECT_EQ(line["detected_app"], "mousepad");
    EXPECT_EQ(line["supported"], true);
    EXPECT_EQ(err, "");
}

// An editor with its text selected, as the user leaves it for the button:
// GTK's (mousepad, native Wayland) and Qt's (Kate, on XWayland).
struct SelectedEditor {
    const char* name;
    std::vector<std::string> argv; // the notes file follows
    std::map<std::string, std::string> env;
    // The first is expected as frontmost_bundle, the second within the panel's window title, the
    // third as the name of the graded part. The history's app_id is the third without its ending:
    // "mousepad.txt" gives "mousepad".
    std::string identity, panelSays, logicalName;
};

class CompanionOnGnomeEditor : public CompanionOnGnome,
                               public ::testing::WithParamInterface<SelectedEditor> {};

TEST_P(CompanionOnGnomeEditor, GradesTheSelectionFromTheTopBarButton) {
    const auto& editor = GetParam();
    if (::access(editor.argv[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << editor.argv[0] << " is not installed";
    const auto live = installer::liveGnomeSetup(session.home(), VARNHOLD_RESOURCES);
    // The path is recorded with symlinks resolved, the same form in which ownExecutable() gets a
    // running program's path from /proc.
    installer::GnomeExtensionSetup setup{session.home(),
                                         VARNHOLD_RESOURCES,
                                         fs::canonical(VARNHOLD_BINARY),
                                         session.lookup(),
                                         live.shellMajor,
                                         [this](bool) {
                                             return session.setShellSetting("enabled-extensions",
                                                                            "['" + kUuid + "']");
                                         }};
    ASSERT_EQ(installer::installGnomeExtension(setup), installer::GnomeInstall::installed);
    ASSERT_TRUE(session.startShell()) << session.whyNot();
    ASSERT_TRUE(waitFor(20, [&] { return session.nameOwned(gnome::kShellBusName); }))
        << session.shellLog();

    const fs::path log = root.path() / "requests.jsonl";
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--scenario", "warming", "--log", log.string()},
                             {});
    // The service prints the port it listens on as its first line, and the companion is pointed
    // there further down. An empty line means that it did not come up.
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    fs::create_directories(session.home() / ".brindo");
    std::ofstream(session.home() / ".brindo/key") << "gnome-key-1\n";

    // The user's clipboard, held by an X11 program; the shell hands it to everyone.
    session.launch(
        {"sh", "-c", "printf 'clipboard before' | xclip -selection clipboard -loops 100"});
    // Read back through X11 before anything else happens, so that finding the same text after the
    // grade means it was put back and not that it was set late.
    ASSERT_TRUE(waitFor(10, [&] {
        return x11({"xclip", "-o", "-selection", "clipboard"}) == "clipboard before";
    }));

    auto argv = editor.argv;
    argv.push_back(root.write("notes.txt", kText).string());
    session.launch(argv, editor.env);
    std::string detected;
    ASSERT_TRUE(waitFor(40, [&] {
        // The assignment inside the call keeps the latest output, so a failed wait can show what
        // was detected instead.
        return json::parse(detected = detectLine(session))["frontmost_bundle"] == editor.identity;
    })) << detected;
    ASSERT_TRUE(waitFor(10, [&] {
        return session.press({"ctrl+a"}) && x11({"xclip", "-o", "-selection", "primary"}) == kText;
    })) << "the editor did not select its text";

    // Started only after the text is selected, with the service's address in its environment and
    // the key file already written.
    auto app = startCompanion({{"BRINDO_API_BASE", "http://127.0.0.1:" + port}});
    std::optional<std::vector<int>> button;
    ASSERT_TRUE(waitFor(30, [&] {
        return app->exited() || (button = session.topBarButton()).has_value();
    })) << "no top-bar button while the companion runs";
    ASSERT_FALSE(app->exited()) << "the companion ended at its start";
    // The numbers are x, y, width and height, so the click goes to the centre: a button at 1000, 0
    // of size 40 by 32 is clicked at 1020, 16.
    const auto& b = *button;
    EXPECT_LT(b[1], 10) << "the button is in the top bar";
    ASSERT_TRUE(session.click(b[0] + b[2] / 2, b[1] + b[3] / 2));

    std::string panel;
    const auto title = [&] {
        auto t = x11({"xdotool", "getwindowname", panel});
        return t.substr(0, t.find('\n'));
    };
    ASSERT_TRUE(waitFor(15,
                        [&] {
                            auto ids = x11({"xdotool", "search", "--all", "--onlyvisible", "--name",
                                            "Varnhold — "});
                            // xdotool prints one window id per line and the first is taken. With
                            // no match ids is empty, panel stays empty and the wait goes on.
                            panel = ids.substr(0, ids.find('\n'));
                            return !panel.empty() &&
                                   title().find(editor.panelSays) != std::string::npos;
                        }))
        << "the panel did not open on the editor: " << title();
    // Next to the button: just below the top bar.
    auto geometry = x11({"xdotool", "getwindowgeometry", panel});
    int px = 0, py = 0;
    // Reads the two numbers after "Position: ", which is ten characters long: "Position: 940,34"
    // gives px 940 and py 34. sscanf must fill both, hence the 2.
    ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: ") + 10, "%d,%d", &px, &py),
              2)
        << geometry;
    // With a button at y 0 and 32 high, the panel's top may lie from 30 to 71. The two pixels of
    // slack above allow for a slight overlap with the bar.
    EXPECT_GE(py, b[1] + b[3] - 2);
    EXPECT_LT(py, b[1] + b[3] + 40);
    EXPECT_LT(std::abs(px - b[0]), 400);

    // A key sent to a window can be lost on a busy machine: again while
    // the panel shows that no grade has started.
    auto pressed = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // The time of the last press starts ten seconds back, so the first pass may press at once;
    // after that presses are at least five seconds apart.
    ASSERT_TRUE(waitFor(40, [&] {
        const std::string now = title();
        if (now.find("ROUTE TO FIX · Quorvel 62") != std::string::npos) return true;
        // The first and last " — " being the same means that the title has only one, as it does
        // before a grade starts. Once a second part appears no more keys are sent, or a second job
        // would reach the service and break the count below.
        if (now.find(" — ") == now.rfind(" — ") &&
            std::chrono::steady_clock::now() - pressed > std::chrono::seconds(5)) {
            x11({"xdotool", "key", "--window", panel, "alt+g"});
            pressed = std::chrono::steady_clock::now();
        }
        return false;
    })) << title();

    std::vector<json> jobs;
    // A log that does not exist yet reads as empty, which leaves no jobs and fails the count below
    // in plain terms.
    std::istringstream in(files::readFile(log).value_or(""));
    for (std::string l; std::getline(in, l);) {
        auto r = json::parse(l);
        if (r["method"] == "POST" && r["path"] == "/api/v1/eval/jobs") jobs.push_back(r);
    }
    // Exactly one, which also shows that the repeated key presses did not start a second grade.
    ASSERT_EQ(jobs.size(), 1u);
    // The log keeps the request's body as a string inside its own JSON line, so it has to be
    // parsed a second time.
    const json body = json::parse(jobs[0]["body"].get<std::string>());
    ASSERT_EQ(body["artifact_parts"].size(), 1u);
    EXPECT_EQ(body["artifact_parts"][0]["text"], kText);
    EXPECT_EQ(body["artifact_parts"][0]["logical_name"], editor.logicalName);
    EXPECT_EQ(body["modality"], "text");
    EXPECT_EQ(x11({"xclip", "-o", "-selection", "clipboard"}), "clipboard before");

    // The verdict is remembered under the native app and the file it has open.
    std::optional<json> row;
    ASSERT_TRUE(waitFor(20, [&] {
        // One verdict per line, of which the first is used. Empty output means that the verdict is
        // not stored yet, so the wait tries again.
        const auto out = session.run({VARNHOLD_BINARY, "--history", "--json"}).out;
        if (out.empty()) return false;
        row = json::parse(out.substr(0, out.find('\n')));
        return true;
    })) << "no verdict in the history";
    EXPECT_EQ((*row)["app_id"], editor.logicalName.substr(0, editor.logicalName.rfind('.')));
    EXPECT_EQ((*row)["document"], "notes.txt");
    EXPECT_DOUBLE_EQ((*row)["score"].get<double>(), 0.62);

    // The button again closes the panel.
    ASSERT_TRUE(session.click(b[0] + b[2] / 2, b[1] + b[3] / 2));
    EXPECT_TRUE(waitFor(10, [&] {
        return x11({"xdotool", "search", "--all", "--onlyvisible", "--name", "Varnhold — "})
            .empty();
    })) << "the panel stayed open";
}

// The last argument names the instances mousepad and kate in test output instead of 0 and 1.
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Editors, CompanionOnGnomeEditor,
                         ::testing::Values(SelectedEditor{"mousepad",
                                                          {"/usr/bin/mousepad"},
                                                          {{"GDK_BACKEND", "wayland"}},
                                                          "org.xfce.mousepad",
                                                          "You're in Mousepad",
                                                          "mousepad.txt"},
                                           SelectedEditor{"kate",
                                                          {"/usr/bin/kate", "--new"},
                                                          {},
                                                          "org.kde.kate",
                                                          "You're in Kate",
                                                          "kate.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

namespace {

TEST_F(CompanionOnGnome, OneIconWhenATrayHostShowsTheCompanionsOwn) {
    ASSERT_TRUE(vt::installExtension(session, fs::canonical(VARNHOLD_BINARY)));
    const fs::path items = root.path() / "sni-items";
    auto watcher = std::make_unique<vt::PipedProcess>(
        std::vector<std::string>{vt::kSystemPython,
                                 std::string(VARNHOLD_SOURCE_DIR) +
                                     "/tests/support/sni_watcher_standin.py",
                                 "--log", items.string()},
        session.env());
    ASSERT_TRUE(waitFor(10, [&] { return session.nameOwned("org.kde.StatusNotifierWatcher"); }));
    ASSERT_TRUE(vt::startShellWithExtension(session));

    auto app = startCompanion();
    ASSERT_TRUE(waitFor(30, [&] {
        return fs::exists(items) && session.nameOwned("app.varnhold.Companion");
    })) << "the companion did not put its icon into the tray host";
    EXPECT_FALSE(session.topBarButton()) << "two icons: the tray's and the top bar's";

    // The tray host goes away: the top bar shows the companion instead.
    watcher.reset();
    // The companion keeps running here, so it has to notice by itself that the host's name has
    // left the bus and switch to the button.
    EXPECT_TRUE(waitFor(10, [&] { return session.topBarButton().has_value(); }));
}

} // namespace

namespace {

// GNOME on X11 has no tray either: the top-bar button stands in there too,
// while windows are reached through X11 as before.
TEST_F(CompanionOnGnome, OnX11TheTopBarButtonStandsInForTheTray) {
    ASSERT_TRUE(vt::installExtension(session, fs::canonical(VARNHOLD_BINARY)));
    ASSERT_TRUE(vt::startShellWithExtension(session));
    // The shell itself is started as in the other tests; only the companion's environment says
    // X11. What is tested is the choice the companion makes from these two variables.
    auto app = startCompanion({{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_TRUE(waitFor(30, [&] { return app->exited() || session.topBarButton().has_value(); }));
    EXPECT_FALSE(app->exited()) << "the companion ended at its start";
    EXPECT_TRUE(session.topBarButton().has_value()) << "no icon at all on GNOME under X11";
}

} // namespace

namespace {

// The extension installed for the binary under test and enabled, then the shell started.
class CompanionWithExtension : public CompanionOnGnome {
  protected:
    void SetUp() override {
        CompanionOnGnome::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Comes before the start, because a shell that is already running does not pick up a newly
        // installed extension, as the first-run test shows.
        ASSERT_TRUE(vt::installExtension(session, fs::canonical(VARNHOLD_BINARY)));
        ASSERT_TRUE(vt::startShellWithExtension(session));
    }
    // The empty string stands for no open panel, and the tests use it both to wait for one to open
    // and to wait until it has closed.
    std::string visiblePanel() {
        auto ids = x11({"xdotool", "search", "--all", "--onlyvisible", "--name", "Varnhold — "});
        return ids.substr(0, ids.find('\n'));
    }
};

// The clipboard as an X11 program reads it: each content target that
// holds something, with its bytes.
std::map<std::string, std::string> clipboardAsX11Reads(const vt::GnomeShellSession& session) {
    // These names are asked of the owner for other purposes than content. TIMESTAMP, for one,
    // tells when the selection was taken, so it would differ after a put-back even though nothing
    // of the user's was lost.
    static const std::set<std::string> requests = {"TARGETS", "TIMESTAMP", "MULTIPLE",
                                                   "SAVE_TARGETS", "GTK_TEXT_BUFFER_CONTENTS"};
    std::map<std::string, std::string> out;
    std::istringstream targets(
        session.run({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}).out);
    for (std::string t; std::getline(targets, t);) {
        if (t.empty() || requests.count(t)) continue;
        auto bytes = session.run({"xclip", "-o", "-selection", "clipboard", "-t", t}).out;
        // A target that is offered but gives no bytes is left out, so it is not demanded again
        // after the grade.
        if (!bytes.empty()) out[t] = std::move(bytes);
    }
    return out;
}

// After a grade every type of the user's clipboard is back, byte for byte,
// whether a native app or an X11 one had put it there.
TEST_F(CompanionWithExtension, AGradeLeavesEveryTypeOfTheUsersClipboard) {
    const fs::path log = root.path() / "requests.jsonl";
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--scenario", "warming", "--log", log.string()},
                             {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    fs::create_directories(session.home() / ".brindo");
    std::ofstream(session.home() / ".brindo/key") << "gnome-key-1\n";
    openMousepad(kText);
    ASSERT_TRUE(waitFor(20, [&] {
        return json::parse(detectLine(session))["frontmost_bundle"] == "org.xfce.mousepad";
    }));
    const std::map<std::string, std::string> api = {
        {"BRINDO_API_BASE", "http://127.0.0.1:" + port}};

    struct Case {
        const char* name;
        std::function<bool()> copy; // the user's own copy, before the grade
    };
    const std::string html = "<p>from an <b>X11</b> browser</p>";
    const std::vector<Case> cases = {
        {"mousepad's first line, with all its types",
         [&] {
             // Copies the first line only, while the grade works on the whole text. The two
             // differ, so a clipboard left with the graded text cannot pass for the user's own.
             return session.press({"ctrl+home", "shift+end", "ctrl+c"}) &&
                    x11({"xclip", "-o", "-selection", "clipboard"}) == "Launch notes";
         }},
        {"HTML alone, from an X11 program",
         [&] {
             // This clipboard has no plain text at all, so a put-back that only handled text would
             // leave the user with nothing.
             session.launch({"sh", "-c",
                             "printf '%s' '" + html +
                                 "' | xclip -selection clipboard -t text/html -loops 100"});
             return waitFor(5, [&] {
                 return x11({"xclip", "-o", "-selection", "clipboard", "-t", "text/html"}) == html;
             });
         }},
    };
    int grades = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A companion of its own for each grade.
        auto app = startCompanion(api);
        ASSERT_TRUE(waitFor(30, [&] { return app->exited() || session.topBarButton(); }))
            << "no top-bar button while the companion runs";
        ASSERT_FALSE(app->exited());
        ASSERT_TRUE(waitFor(10, c.copy)) << "the user's copy did not land";
        // Recorded after the user's copy and before the grade. The ctrl+a that follows changes
        // PRIMARY only, so this is still the state the grade has to bring back.
        const auto before = clipboardAsX11Reads(session);
        ASSERT_FALSE(before.empty());
        ASSERT_TRUE(waitFor(10, [&] {
            return session.press({"ctrl+a"}) &&
                   x11({"xclip", "-o", "-selection", "primary"}) == kText;
        })) << "mousepad did not select its text";

        // Opened as a second start opens it.
        auto again = startCompanion(api);
        // The second start ends by itself after having the running companion open its panel.
        // Waiting for that end keeps it from overlapping with the steps below.
        ASSERT_TRUE(waitFor(20, [&] { return again->exited(); }));
        std::string panel;
        ASSERT_TRUE(waitFor(15, [&] { return !(panel = visiblePanel()).empty(); }))
            << "the panel did not open";
        x11({"xdotool", "key", "--window", panel, "alt+g"});
        // The log is shared by all cases and never emptied, so the expected number of jobs grows
        // along: one after the first case, two after the second.
        ++grades;
        ASSERT_TRUE(waitFor(30, [&] {
            std::istringstream in(files::readFile(log).value_or(""));
            int jobs = 0;
            for (std::string l; std::getline(in, l);) {
                auto r = json::parse(l);
                jobs += r["method"] == "POST" && r["path"] == "/api/v1/eval/jobs";
            }
            return jobs == grades;
        })) << "no grade reached the eval service";
        std::map<std::string, std::string> after;
        EXPECT_TRUE(waitFor(10,
                            [&] {
                                // Compares one way: each type from before must be there again with
                                // the same bytes, while additional types in the new clipboard are
                                // not held against it.
                                after = clipboardAsX11Reads(session);
                                return std::all_of(
                                    before.begin(), before.end(), [&](const auto& entry) {
                                        auto it = after.find(entry.first);
                                        return it != after.end() && it->second == entry.second;
                                    });
                            }))
            << "kept " << after.size() << " of " << before.size() << " types";
        // Goes through the types once more so that a failure names the type concerned and shows
        // its bytes, which the single yes or no of the wait cannot do.
        for (const auto& [type, bytes] : before)
            EXPECT_EQ(after.count(type) ? after.at(type) : "(not offered)", bytes) << type;
        app.reset();
        // The old panel must be gone before the next case, where visiblePanel() would otherwise
        // find it and take it for the new one.
        ASSERT_TRUE(waitFor(10, [&] { return visiblePanel().empty(); }));
        // The next case sends its keys to whatever window is in front, so mousepad has to have the
        // focus again first.
        ASSERT_TRUE(waitFor(20, [&] {
            return json::parse(detectLine(session))["frontmost_bundle"] == "org.xfce.mousepad";
        })) << "mousepad did not get the focus back";
    }
}

TEST_F(CompanionWithExtension, ASecondStartOpensThePanelBesideTheTopBarButton) {
    auto app = startCompanion();
    std::optional<std::vector<int>> button;
    ASSERT_TRUE(waitFor(30, [&] {
        return app->exited() || (button = session.topBarButton()).has_value();
    })) << "no top-bar button while the companion runs";
    ASSERT_FALSE(app->exited()) << "the companion ended at its start";
    // No panel is open at first, so one that shows up later is due to the second start.
    ASSERT_EQ(visiblePanel(), "");

    auto again = startCompanion();
    ASSERT_TRUE(waitFor(20, [&] { return again->exited(); })) << "the second start kept running";
    // Handing over to the running companion counts as success, not as an error. The last check of
    // this test sees to it that the first one is still running.
    EXPECT_EQ(again->exitCode(), 0);
    std::string panel;
    ASSERT_TRUE(waitFor(15, [&] { return !(panel = visiblePanel()).empty(); }))
        << "the second start did not open the running companion's panel";
    auto geometry = x11({"xdotool", "getwindowgeometry", panel});
    int px = 0, py = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: ") + 10, "%d,%d", &px, &py),
              2)
        << geometry;
    const auto& b = *button;
    EXPECT_GE(py, b[1] + b[3] - 2) << "below the top bar";
    EXPECT_LT(py, b[1] + b[3] + 40);
    EXPECT_LT(std::abs(px - b[0]), 400) << "near the button";
    EXPECT_FALSE(app->exited());
}

} // namespace

namespace {

// Switched off once in the Extensions app, the extension stays off whatever
// the enabled list says: the first run takes that back, and then tells the
// user it starts at the next login rather than to turn it on.
TEST_F(CompanionOnGnome, FirstRunTakesBackAnEarlierSwitchOff) {
    // Written before the shell starts, so that the companion meets the switch-off as a setting
    // left over from an earlier session.
    ASSERT_TRUE(session.setShellSetting("disabled-extensions", "['" + kUuid + "']"));
    ASSERT_TRUE(session.startShell()) << session.whyNot();
    auto app = startCompanion();
    ASSERT_TRUE(waitFor(60, [&] {
        return app->exited() ||
               session.shellSetting("enabled-extensions").find(kUuid) != std::string::npos;
    })) << "the first run did not turn the extension on";
    ASSERT_FALSE(app->exited()) << "the companion ended at its start";
    // Waited for separately, since the two lists are separate settings: the uuid being in the
    // enabled one does not show that it has already left the other.
    EXPECT_TRUE(waitFor(10, [&] {
        return session.shellSetting("disabled-extensions").find(kUuid) == std::string::npos;
    })) << session.shellSetting("disabled-extensions");
    std::string err;
    detectLine(session, &err);
    EXPECT_NE(err.find("starts at your next login"), std::string::npos) << err;
}

} // namespace
