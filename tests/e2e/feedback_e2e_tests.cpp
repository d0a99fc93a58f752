// The verdict where the user is: desktop notifications on a private session
// bus (a stand-in server records them), Cancel, the key dialog and the
// desktop-wide shortcut, with the real binary, a tray and mousepad.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <QImage>
#include <X11/Xlib.h>
#include <sys/stat.h>

#include "platform/x11/x11_capture.h"
#include "support/missing_tool.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/window_shot.h"
#include "support/x_session.h"
#include "util/files.h"

namespace {
namespace vt = varnhold::testing;
namespace fs = std::filesystem;
using nlohmann::json;

// Mousepad opens this text and the tests select all of it, so the graded artifact has to equal it
// exactly, blank line and final newline included.
const std::string kText = "Launch plan\n\nWe ship on Monday once the two blockers are closed.\n";

// Reads a log that holds one JSON object a line. A file that does not exist yet yields no records,
// which lets waitFor poll a log before its writer has created it. A non-empty line has to be whole
// JSON when it is read, since json::parse throws on anything less.
std::vector<json> jsonLines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(varnhold::files::readFile(file).value_or(""));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(json::parse(l));
    return out;
}

class Feedback : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no X server for this test: " << session.whyNot();
        ::setenv("DISPLAY", session.display().c_str(), 1); // for the window shots
        // The daemon prints its address on standard output, where it is read as the first line.
        // With --nofork it stays the direct child that this PipedProcess holds, rather than moving
        // to the background.
        bus = std::make_unique<vt::PipedProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{});
        busAddress = bus->line(10);
        if (busAddress.empty()) GTEST_SKIP() << "dbus-daemon did not start";
        notifications = std::make_unique<vt::PipedProcess>(
            std::vector<std::string>{VARNHOLD_NOTIFICATION_STANDIN, notified.string(),
                                     "open-report"},
            std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
        // Waiting for this line means that the app, started later, finds a notification server
        // already on the bus.
        ASSERT_EQ(notifications->line(10), "ready") << "the notification stand-in did not start";
        // A tray host owns the selection _NET_SYSTEM_TRAY_S0 (S0 is screen 0). Waiting for an
        // owner keeps the app from starting before there is a tray for its icon.
        session.launch({"tint2"}, (root.path() / "panel").string());
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return owned("_NET_SYSTEM_TRAY_S0"); }));
        // Links the app opens land here instead of in a browser.
        fs::create_directories(bin);
        // The script appends its first argument as one line to the file named by
        // VARNHOLD_TEST_OPENED. The temporary stream is closed at the end of the statement, so the
        // script is complete before its permissions change. startApp puts bin first in PATH, ahead
        // of the system's own xdg-open.
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$VARNHOLD_TEST_OPENED\"\n";
        // Without the execute bit a PATH search would pass over the script and go on to /usr/bin.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        fs::create_directories(shots);
    }
    // Starts the service and keeps the port it prints as its first line. The arguments in extra go
    // after the log option, as with {"--endless-job", "2"}. It returns void because the ASSERT
    // macros need that; a failed one returns from this helper.
    void startService(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {
            "python3", std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py", "--log",
            requests.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        service = std::make_unique<vt::PipedProcess>(argv, std::map<std::string, std::string>{});
        port = service->line(10);
        ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    }
    // Opens a file holding kText and stores the id of mousepad's first visible window in editor,
    // which the tests activate before they select text.
    void startEditor() {
        const auto file = root.write("plan.txt", kText);
        session.launch({"mousepad", file.string()}, home.string());
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
            return !(editor = firstWindow({"--class", "mousepad"})).empty();
        }));
    }
    // Starts the real binary and waits until its tray icon can be found, leaving the window id in
    // icon. BRINDO_API_BASE is built from port, so the service has to be running by now.
    void startApp(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"DISPLAY", session.display()},
                                               {"BRINDO_APP_NO_OPEN", "1"},
                                               {"BRINDO_APP_NO_PERSIST", "1"},
                                               {"BRINDO_API_BASE", "http://127.0.0.1:" + port},
                                               {"DBUS_SESSION_BUS_ADDRESS", busAddress},
                                               {"PATH", bin.string() + ":/usr/bin:/bin"},
                                               {"VARNHOLD_TEST_OPENED", opened.string()}};
        // Entries in extra win over the defaults above, since they are written into the same map
        // afterwards.
        for (auto& [k, v] : extra)
            env[k] = v;
        app = std::make_unique<vt::PipedProcess>(std::vector<std::string>{VARNHOLD_BINARY}, env);
        ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return !(icon = trayIcon()).empty(); }))
            << "no tray icon";
    }
    // Opens its own connection for each call and closes it again. A display that cannot be opened
    // counts as not owned, so waitFor simply tries again.
    bool owned(const char* selection) {
        Display* d = XOpenDisplay(session.display().c_str());
        if (!d) return false;
        // With False the atom is created if it does not exist yet, so a selection nobody has
        // claimed reads as None instead of failing on an invalid atom.
        bool yes = XGetSelectionOwner(d, XInternAtom(d, selection, False)) != None;
        XCloseDisplay(d);
        return yes;
    }
    // Runs a command on the test's display and returns what it printed. The exit status is
    // dropped: a search without a match shows up as empty output.
    std::string x(std::vector<std::string> args) {
        return vt::runProcess(args, {{"DISPLAY", session.display()}}).out;
    }
    // With --all a window must meet all the given conditions, such as pid and name together,
    // rather than one of them. xdotool prints one id a line and the first is kept; when nothing is
    // found the result is empty.
    std::string firstWindow(const std::vector<std::string>& search) {
        std::vector<std::string> args = {"xdotool", "search", "--all", "--onlyvisible"};
        args.insert(args.end(), search.begin(), search.end());
        std::string out = x(args);
        return out.substr(0, out.find('\n'));
    }
    // Matches on the name followed by a dash. The key dialog is titled "Enter key — Varnhold",
    // with the dash on the other side, so it is not taken for the panel.
    std::string panel() {
        return firstWindow({"--pid", std::to_string(app->pid()), "--name", "Varnhold — "});
    }
    // The panel shows its state in its window title, for instance "Grading" or "ROUTE TO FIX",
    // which is how the tests follow it without reading pixels.
    std::string title(const std::string& window) {
        std::string t = x({"xdotool", "getwindowname", window});
        return t.substr(0, t.find('\n'));
    }
    // Tells the icon from the app's other visible windows by size: the first one no larger than 64
    // by 64 pixels is taken. The result is empty until such a window exists.
    std::string trayIcon() {
        std::istringstream ids(
            x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())}));
        for (std::string id; ids >> id;) {
            auto geo = x({"xdotool", "getwindowgeometry", id});
            int w = 0, h = 0;
            auto at = geo.find("Geometry: ");
            // The offset 10 is the length of "Geometry: ". From "Geometry: 24x24" sscanf reads w =
            // 24 and h = 24, which is accepted; a window of 400x600 is passed over.
            if (at != std::string::npos &&
                std::sscanf(geo.c_str() + at + 10, "%dx%d", &w, &h) == 2 && w > 0 && w <= 64 &&
                h <= 64)
                return id;
        }
        return "";
    }
    // Brings mousepad to the front first, so that it is the app the panel opens on, then clicks
    // the icon. Gives an empty id when no panel shows up in time, which callers test before they
    // use it.
    std::string openPanel() {
        x({"xdotool", "windowactivate", "--sync", editor});
        // With --window the coordinates count from the icon's own corner, so the click hits it
        // wherever the tray has placed it.
        x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
        std::string p;
        vt::XSession::waitFor(15, [&] { return !(p = panel()).empty(); });
        return p;
    }
    // Counts submissions only: status polls go to longer paths below this one and are not POSTs,
    // so one grade gives one entry however often it is polled.
    std::vector<json> jobsPosted() {
        std::vector<json> out;
        for (const auto& r : jsonLines(requests))
            if (r["method"] == "POST" && r["path"] == "/api/v1/eval/jobs") out.push_back(r);
        return out;
    }
    void shoot(const std::string& window, const std::string& name) {
        vt::shootWindow(home, window, shots / name);
    }

    vt::XSession session;
    // The paths below are initialised from root, so root has to be declared before them. The shots
    // go under the build directory instead of this temporary one.
    vt::TempDir root;
    fs::path home = root.path() / "home";
    fs::path bin = root.path() / "bin";
    fs::path requests = root.path() / "requests.jsonl";
    fs::path notified = root.path() / "notifications.jsonl";
    fs::path opened = root.path() / "opened.txt";
    fs::path shots = fs::path(VARNHOLD_BUILD_DIR) / "e2e";
    std::unique_ptr<vt::PipedProcess> bus, notifications, service, app;
    std::string busAddress, port, editor, icon;
};

// Three grades in one run of the app: the first completes, the second is the endless one and is
// cancelled, the third completes. The key file is written before the app starts, so no key has to
// be typed.
TEST_F(Feedback, TrayGradeNotifiesAndACancelledGradeStaysQuiet) {
    startService({"--endless-job", "2"});
    fs::create_directories(home / ".brindo");
    std::ofstream(home / ".brindo/key") << "feedback-key\n";
    startEditor();
    startApp();
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    std::string p;
    // Clicks the icon again only when no panel is open. An open panel whose title does not name
    // Mousepad yet is just looked at again on the next round.
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        if (p.empty() || panel().empty()) p = openPanel();
        return !p.empty() && title(p).find("You're in Mousepad") != std::string::npos;
    })) << "the panel did not open on mousepad";

    x({"xdotool", "key", "--window", p, "alt+g"});
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return jsonLines(notified).size() == 1; }))
        << "no notification";
    const json n = jsonLines(notified)[0];
    EXPECT_EQ(n["summary"], "Route to fix · Quorvel 62");
    EXPECT_EQ(n["body"], "clarity: Say why the numbers moved.");
    EXPECT_EQ(n["actions"], json::array({"open-report", "Open report"}));
    EXPECT_EQ(n["app_name"], "Varnhold");
    EXPECT_TRUE(n["app_icon"].get<std::string>().ends_with("/brindo.png")) << n["app_icon"];
    EXPECT_EQ(n["hints"]["desktop-entry"], "app.varnhold.Companion");
    // The stand-in clicked "Open report".
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] {
        // The whole file is compared, not searched: one line means that the link was opened once
        // by then.
        return varnhold::files::readFile(opened).value_or("") ==
               "https://varnhold.app/console?run=run-1\n";
    })) << varnhold::files::readFile(opened).value_or("(nothing opened)");

    // The second job never ends: Cancel stops it and nothing is told.
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return title(p).find("ROUTE TO FIX") != std::string::npos; }));
    // The panel stays off the focus after a grade: the user clicks it first.
    x({"xdotool", "windowactivate", "--sync", p});
    x({"xdotool", "key", "--window", p, "alt+g"});
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        return title(p).find("Grading") != std::string::npos;
    })) << title(p);
    // Waits until the endless job has been polled, so that Cancel meets a job the service has
    // already accepted, not a submission still under way.
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        for (const auto& r : jsonLines(requests))
            if (r["path"] == "/api/v1/eval/jobs/job-endless") return true;
        return false;
    })) << "the second grade never polled";
    shoot(p, "grading-cancel.png");
    // Set aside for the capture, it came back off the focus: activated first.
    x({"xdotool", "windowactivate", "--sync", p});
    x({"xdotool", "key", "--window", p, "alt+c"});
    ASSERT_TRUE(
        vt::XSession::waitFor(10, [&] { return title(p).find("Grading") == std::string::npos; }))
        << "Cancel did not stop the grade: " << title(p);

    // A third grade is told; the cancelled one never is.
    x({"xdotool", "windowactivate", "--sync", p});
    x({"xdotool", "key", "--window", p, "alt+g"});
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return jsonLines(notified).size() >= 2; }));
    // The verdict in the panel is awaited before the log is read for good. Together with the exact
    // count below, this shows that the cancelled grade added no notification of its own.
    ASSERT_TRUE(vt::XSession::waitFor(
        10, [&] { return title(p).find("ROUTE TO FIX") != std::string::npos; }));
    const auto all = jsonLines(notified);
    ASSERT_EQ(all.size(), 2u) << all.back().dump();
    EXPECT_EQ(all[1]["summary"], "Route to fix · Quorvel 62");
    // Against the last verdict on plan.txt: what changed leads the body.
    EXPECT_EQ(all[1]["body"], "no change\nclarity: Say why the numbers moved.");
    EXPECT_EQ(all[1]["replaces_id"], all[0]["id"])
        << "a new verdict replaces the last notification";
    // The cancelled grade counts too, because its job had been submitted.
    EXPECT_EQ(jobsPosted().size(), 3u);
}

// The app starts without a key. The key is entered through the dialog, and the shortcut's request
// must then carry it without a restart.
TEST_F(Feedback, ShortcutGradesTheFrontAppWithTheEnteredKeyWithoutThePanel) {
    startService();
    startEditor();
    startApp();

    // Settings ▸ Enter key…: the key is typed, masked, and saved for this user alone.
    std::string p;
    // openPanel runs only while p is empty; once it has returned an id the condition holds and the
    // icon is not clicked again, which might close the panel.
    ASSERT_TRUE(
        vt::XSession::waitFor(15, [&] { return !(p.empty() && (p = openPanel()).empty()); }));
    x({"xdotool", "key", "--window", p, "alt+s"});
    std::string menu;
    // The menu is a window of the same process and class as the panel and the icon, so an id
    // counts only when it is neither of them.
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        return !(menu = firstWindow({"--pid", std::to_string(app->pid()), "--class", "varnhold"}))
                    .empty() &&
               menu != p && menu != icon;
    }));
    // Sent without --window, so the key goes to whatever holds the keyboard, here the open menu.
    x({"xdotool", "key", "e"});
    std::string dialog;
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        return !(dialog = firstWindow({"--name", "Enter key — Varnhold"})).empty();
    })) << "no key dialog";
    shoot(dialog, "key-dialog-empty.png");
    // Taking the shot can leave the dialog without the focus, and the typed text goes to the
    // focused window, so the dialog is activated again.
    x({"xdotool", "windowactivate", "--sync", dialog});
    x({"xdotool", "type", "--delay", "20", "typed-key-77"});
    shoot(dialog, "key-dialog.png");
    x({"xdotool", "key", "Return"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return fs::exists(home / ".brindo/key"); }))
        << "no key file";
    struct stat st {};
    ASSERT_EQ(::stat((home / ".brindo/key").c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode. What is left must be 0600: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(varnhold::files::readFile(home / ".brindo/key"), "typed-key-77\n");
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        return firstWindow({"--name", "Enter key — Varnhold"}).empty();
    }));
    ASSERT_FALSE(panel().empty()) << "the panel closed under the key dialog";
    // The key status dot (top right) turned green at once, not at the next 4-second tick.
    EXPECT_TRUE(vt::XSession::waitFor(2, [&] {
        // Takes a new shot on each round and scans the 40 by 40 pixels at the top right. A colour
        // such as (40, 200, 90) passes; white fails because its red is not below 120. An image
        // that did not load has size 0, so the loops do not run and the round counts as a miss.
        shoot(panel(), "key-saved.png");
        const QImage img(QString::fromStdString((shots / "key-saved.png").string()));
        for (int y = 0; y < std::min(40, img.height()); ++y)
            for (int x = std::max(0, img.width() - 40); x < img.width(); ++x)
                if (const QColor c = img.pixelColor(x, y);
                    c.green() > 160 && c.red() < 120 && c.blue() < 140)
                    return true;
        return false;
    })) << "no green dot after the key was saved";

    // Mousepad in front with a selection, the panel closed: the shortcut grades it.
    x({"xdotool", "windowactivate", "--sync", editor});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return panel().empty(); }))
        << "the panel is still open";
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+alt+g"});
    bool panelSeen = false;
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        // Kept across rounds, so a panel that was open at one poll is remembered even if it has
        // closed again when the notification comes.
        panelSeen = panelSeen || !panel().empty();
        return !jsonLines(notified).empty();
    })) << "the shortcut brought no notification";
    EXPECT_FALSE(panelSeen) << "the shortcut opened the panel";
    EXPECT_EQ(jsonLines(notified)[0]["summary"], "Route to fix · Quorvel 62");
    const auto jobs = jobsPosted();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["headers"]["authorization"], "Bearer typed-key-77");
    // The log holds the request body as a string, so the JSON inside it needs a second parse.
    const json body = json::parse(jobs[0]["body"].get<std::string>());
    EXPECT_EQ(body["artifact_parts"][0]["text"], kText);
    EXPECT_EQ(body["user_prompt"], "Validate this Mousepad work before it ships.");
}

TEST_F(Feedback, ShortcutSettingCanTurnItOff) {
    startService();
    startEditor();
    fs::create_directories(home / ".brindo");
    std::ofstream(home / ".brindo/key") << "k\n";
    startApp({{"VARNHOLD_GRADE_SHORTCUT", ""}});
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+alt+g"});
    // The keys went to mousepad instead; the app is still there and grades nothing.
    EXPECT_FALSE(vt::XSession::waitFor(4, [&] { return !jobsPosted().empty(); }));
    // A crashed app would post nothing either, so the silence counts only if the process is still
    // running.
    EXPECT_FALSE(app->exited());
}

// Lightness (0–255) of the panel's background, read from a shot of it.
int panelLightness(const fs::path& png) {
    QImage img(QString::fromStdString(png.string()));
    // An unreadable shot gives -1, which is below any lightness. It fails the check for light, and
    // the check for dark excludes it with l >= 0.
    if (img.isNull()) return -1;
    return img.pixelColor(img.width() / 2, 6).lightness(); // the header, above its text
}

TEST_F(Feedback, WaylandDesktopGivesTheShortcutThroughItsPortalAndItsColours) {
    const fs::path portalLog = root.path() / "portal.jsonl", triggers = root.path() / "triggers";
    fs::create_directories(triggers);
    vt::PipedProcess portal({VARNHOLD_PORTAL_STANDIN, portalLog.string(), triggers.string(), "2"},
                            {{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    ASSERT_EQ(portal.line(10), "ready") << "the portal stand-in did not start";
    startService();
    fs::create_directories(home / ".brindo");
    std::ofstream(home / ".brindo/key") << "portal-key\n";
    startEditor();
    startApp({{"XDG_SESSION_TYPE", "wayland"}});

    ASSERT_TRUE(vt::XSession::waitFor(15, [&] { return !jsonLines(portalLog).empty(); }))
        << "no shortcut was bound";
    const json bound = jsonLines(portalLog)[0];
    EXPECT_TRUE(bound["known_session"].get<bool>()) << bound.dump();
    ASSERT_EQ(bound["shortcuts"].size(), 1u);
    EXPECT_EQ(bound["shortcuts"][0]["id"], "grade");
    EXPECT_EQ(bound["shortcuts"][0]["preferred_trigger"], "CTRL+ALT+g");
    EXPECT_FALSE(bound["shortcuts"][0]["description"].get<std::string>().empty());

    // The portal prefers light; then the desktop switches to dark while the panel is open.
    std::string p = openPanel();
    ASSERT_FALSE(p.empty());
    shoot(p, "portal-light.png");
    EXPECT_GT(panelLightness(shots / "portal-light.png"), 200);
    std::ofstream(triggers / "scheme") << "1\n";
    // The limits of 200 and 60 lie far apart, so a middle grey such as 128 passes neither check.
    // The shot is repeated because the panel repaints some time after the trigger file is written.
    EXPECT_TRUE(vt::XSession::waitFor(10, [&] {
        shoot(p, "portal-dark.png");
        const int l = panelLightness(shots / "portal-dark.png");
        return l >= 0 && l < 60;
    })) << "the panel did not follow the switch to dark";
    x({"xdotool", "key", "--window", p, "Escape"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return panel().empty(); }));

    // The desktop reports the shortcut pressed: mousepad's selection is graded.
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    // No key is pressed here, so the grade can come only from the portal's signal.
    std::ofstream(triggers / "activate") << "\n";
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return !jsonLines(notified).empty(); }))
        << "the portal's shortcut brought no notification";
    EXPECT_EQ(jsonLines(notified)[0]["summary"], "Route to fix · Quorvel 62");
    ASSERT_EQ(jobsPosted().size(), 1u);
    EXPECT_EQ(json::parse(jobsPosted()[0]["body"].get<std::string>())["artifact_parts"][0]["text"],
              kText);
}

TEST_F(Feedback, WithoutANotificationServerTheVerdictStillArrives) {
    notifications.reset(); // a session bus, but nobody shows notifications
    startService();
    fs::create_directories(home / ".brindo");
    std::ofstream(home / ".brindo/key") << "k\n";
    startEditor();
    startApp();
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+alt+g"});
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        for (const auto& r : jsonLines(requests))
            if (r["path"] == "/api/v1/eval/runs/run-1")
                return true; // the flaws were fetched: the grade is done
        return false;
    }));
    std::string p;
    // The panel was closed during the grade, so the verdict must have been kept and shown when the
    // panel is opened afterwards.
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        if (p.empty() || panel().empty()) p = openPanel();
        return !p.empty() && title(p).find("ROUTE TO FIX · Quorvel 62") != std::string::npos;
    })) << "the verdict is not in the panel";
    EXPECT_FALSE(app->exited());
}

} // namespace
