// The companion as a user meets it: a desktop with a tray, mousepad with a
// selection, the real binary, a fake eval service; the tray click and the
// keys go through the X server.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include "build_config.h"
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

// The whole file content, final newline included; the service must receive exactly these bytes
// after select-all.
const std::string kText =
    "Q3 summary\n\nRevenue rose 12% because two large renewals closed early.\n";
const std::string kKey = "e2e-key-123";

// Gives each test its own X session, temporary root and home directory. The tests drive the
// companion only from outside, with xdotool for input, window titles for its state, and the
// service's log for what it sent.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!session.ok())
            VARNHOLD_MISSING(session.missingPackage())
                << "no X server for this test: " << session.whyNot();
        ::setenv("DISPLAY", session.display().c_str(), 1);
        session.launch({"tint2"}, (root.path() / "panel").string());
        // The tray must have an owner before the companion starts, since its icon needs a tray to
        // dock in. A failure here also keeps the test body from running.
        ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return owned("_NET_SYSTEM_TRAY_S0"); }));
        fs::create_directories(shots);
    }
    // Opens a connection of its own for each call and reports false when that fails, so a polling
    // caller simply tries again.
    bool owned(const char* selection) {
        Display* d = XOpenDisplay(session.display().c_str());
        if (!d) return false;
        bool yes = XGetSelectionOwner(d, XInternAtom(d, selection, False)) != None;
        XCloseDisplay(d);
        return yes;
    }
    // Returns only what the tool printed. A failed command is not reported here; it shows up later
    // as empty output or as a wait that runs out.
    std::string x(std::vector<std::string> args) {
        return vt::runProcess(args, {{"DISPLAY", session.display()}}).out;
    }
    // With --all a window must meet every search condition, not just one. The result is the first
    // id printed, or an empty string when nothing matches, which callers use as "not there yet".
    std::string firstWindow(const std::vector<std::string>& search) {
        std::vector<std::string> args = {"xdotool", "search", "--all", "--onlyvisible"};
        args.insert(args.end(), search.begin(), search.end());
        std::string out = x(args);
        return out.substr(0, out.find('\n'));
    }
    // An empty result means the panel is closed, so the tests use this both to wait for it to open
    // and to wait for it to go.
    std::string popover(int pid) {
        return firstWindow({"--pid", std::to_string(pid), "--name", "Varnhold — "});
    }
    // The panel shows its state in its window title, which is how the tests follow it from opening
    // through grading to the verdict.
    std::string title(const std::string& window) {
        std::string t = x({"xdotool", "getwindowname", window});
        return t.substr(0, t.find('\n'));
    }
    // Menus are detected by comparing this count before and after a key press, so take the first
    // count just before the menu is opened.
    std::size_t visibleWindows(int pid) {
        std::istringstream ids(
            x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
        std::size_t n = 0;
        for (std::string id; ids >> id;)
            ++n;
        return n;
    }
    // Tells the icon from the process's other windows by size alone: the first visible one at most
    // 64 pixels wide and high. An empty string means there is none yet.
    std::string trayIcon(int pid) {
        std::istringstream ids(
            x({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
        for (std::string id; ids >> id;) {
            auto geo = x({"xdotool", "getwindowgeometry", id});
            int w = 0, h = 0;
            // "Geometry: " is ten characters long, hence the offset of 10 below; from "Geometry:
            // 24x24" the scan reads 24 and 24.
            auto at = geo.find("Geometry: ");
            if (at != std::string::npos &&
                std::sscanf(geo.c_str() + at + 10, "%dx%d", &w, &h) == 2 && w > 0 && w <= 64 &&
                h <= 64)
                return id;
        }
        return "";
    }
    // Reads the service's log afresh, one JSON object per line, so each call includes requests
    // made since the last. A missing log counts as no requests.
    std::vector<json> requests() {
        std::vector<json> out;
        std::istringstream in(varnhold::files::readFile(log).value_or(""));
        for (std::string l; std::getline(in, l);)
            out.push_back(json::parse(l));
        return out;
    }
    // Keeps a picture of the panel for review (and the README).
    void shoot(const std::string& window, const std::string& name) {
        vt::shootWindow(home, window, shots / name);
    }

    vt::XSession session;
    // `home` and `log` are initialised from this member, so it must stay declared above them.
    vt::TempDir root;
    fs::path home = root.path() / "home";
    fs::path log = root.path() / "requests.jsonl";
    // Kept in the build directory rather than under `root`, so the pictures outlast the temporary
    // files.
    fs::path shots = fs::path(VARNHOLD_BUILD_DIR) / "e2e";
};

TEST_F(EndToEnd, GradeIterateAndUninstallFromTheTray) {
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--scenario", "warming", "--log", log.string()},
                             {});
    // The first line the service prints is its port. The companion gets it through its environment
    // at launch, so the service has to be up first.
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";

    const auto file = root.write("report.txt", kText);
    session.launch({"mousepad", file.string()}, home.string());
    std::string editor;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        return !(editor = firstWindow({"--class", "mousepad"})).empty();
    }));
    // The user's clipboard, held by another program.
    session.launch(
        {"sh", "-c", "printf 'clipboard before' | xclip -selection clipboard -loops 100"});
    // Waits until xclip really holds the clipboard; otherwise the comparison near the end could
    // fail for a reason unrelated to capturing.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return owned("CLIPBOARD"); }));

    // HOME and the cache directory both point into the temporary root, so what the install writes
    // and the uninstall removes stays there.
    vt::PipedProcess app({VARNHOLD_BINARY}, {{"HOME", home.string()},
                                             {"DISPLAY", session.display()},
                                             {"BRINDO_APP_NO_OPEN", "1"},
                                             {"BRINDO_API_BASE", "http://127.0.0.1:" + port},
                                             {"XDG_CACHE_HOME", (home / ".cache").string()},
                                             {"PATH", "/usr/bin:/bin"}});
    std::string icon;
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return !(icon = trayIcon(app.pid())).empty(); }))
        << "no tray icon";

    // The first run installed the kit, the copy and the start at login.
    EXPECT_TRUE(vt::XSession::waitFor(20, [&] {
        // Only this entry is waited for. The existence checks after it run once, so they rely on
        // those files being in place by the time the autostart entry appears.
        return fs::exists(home / ".config/autostart/app.varnhold.Companion.desktop");
    })) << "no start at login";
    EXPECT_TRUE(fs::exists(home / ".brindo/validate.py"));
    EXPECT_TRUE(fs::exists(home / ".local/opt/varnhold/bin/varnhold"));
    EXPECT_TRUE(fs::exists(home / ".local/opt/varnhold" / varnhold::config::kModuleSubdir /
                           "libvarnhold_gui.so"));
    EXPECT_TRUE(fs::exists(home / ".local/opt/varnhold/share/varnhold/app-catalog.json"));

    // Without a key the panel says how to get one; the key file is seen at the next opening.
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    std::string panel;
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] { return !(panel = popover(app.pid())).empty(); }));
    shoot(panel, "no-key.png");
    // A second click on the icon closes the open panel. The wait that follows matters, because the
    // key is meant to be found at a new opening.
    x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return popover(app.pid()).empty(); }));
    // The temporary stream closes at the end of this statement, so the key is on disk before the
    // next click. The newline is part of the test: the authorization header must carry the key
    // without it.
    std::ofstream(home / ".brindo/key") << kKey << "\n";

    // The editor has to be the active window when the icon is clicked, since the panel names the
    // application that was in front.
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    x({"sleep", "0.6"}); // past the panel's click grace
    x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    // The window id is looked up again on each try, as the reopened panel need not have the id it
    // had before.
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        panel = popover(app.pid());
        return !panel.empty() && title(panel).find("You're in Mousepad") != std::string::npos;
    })) << "the popover did not open on mousepad";
    shoot(panel, "matched.png");

    x({"xdotool", "key", "--window", panel, "alt+g"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        return title(panel).find("Grading") != std::string::npos;
    })) << title(panel);
    shoot(panel, "grading.png");
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        return title(panel).find("ROUTE TO FIX · Quorvel 62") != std::string::npos;
    })) << title(panel);
    shoot(panel, "verdict.png");

    auto sent = requests();
    std::vector<json> jobs;
    for (const auto& r : sent)
        if (r["method"] == "POST" && r["path"] == "/api/v1/eval/jobs") jobs.push_back(r);
    // One key press must lead to exactly one job, however many other requests the service has
    // logged.
    ASSERT_EQ(jobs.size(), 1u);
    // The log stores each request body as a string inside its own JSON, so it needs a second
    // parse.
    const json body = json::parse(jobs[0]["body"].get<std::string>());
    EXPECT_EQ(body["modality"], "text");
    EXPECT_EQ(body["user_prompt"], "Validate this Mousepad work before it ships.");
    ASSERT_EQ(body["artifact_parts"].size(), 1u);
    EXPECT_EQ(body["artifact_parts"][0]["text"], kText);
    EXPECT_EQ(body["artifact_parts"][0]["mime_type"], "text/plain");
    EXPECT_EQ(body["artifact_parts"][0]["logical_name"], "mousepad.txt");
    EXPECT_EQ(jobs[0]["headers"]["authorization"], "Bearer " + kKey);
    EXPECT_EQ(jobs[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(jobs[0]["headers"]["user-agent"], "Varnhold-Companion");

    // The panel never takes the focus itself after a grade: the user comes back to it.
    x({"xdotool", "windowactivate", "--sync", panel});
    x({"xdotool", "key", "--window", panel, "alt+i"});
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        return title(panel).find("SHIP · Quorvel 91") != std::string::npos;
    })) << title(panel);
    // The loop keeps the outcome of the last matching request, so it is the newest iterate body
    // that must hold the full text again.
    bool iterated = false;
    for (const auto& r : requests())
        if (r["method"] == "POST" && r["path"] == "/api/v1/eval/runs/run-1/iterate") {
            iterated =
                json::parse(r["body"].get<std::string>())["new_artifact_parts"][0]["text"] == kText;
        }
    EXPECT_TRUE(iterated) << "no second capture reached the iterate path";

    // The text was captured twice by now, and the clipboard must still hold what the other program
    // put there.
    EXPECT_EQ(x({"xclip", "-o", "-selection", "clipboard"}), "clipboard before");

    // Without this check, the absence of the directory after the uninstall would prove nothing.
    ASSERT_TRUE(fs::exists(home / ".cache/varnhold")) << "the tray keeps its desktop-entry cache";
    // Settings ▸ Uninstall Varnhold… ▸ Uninstall ▸ OK, all by keyboard, once
    // the user has clicked the panel (after a grade it keeps off the focus).
    x({"xdotool", "mousemove", "--window", panel, "12", "12", "click", "1"});
    x({"xdotool", "windowactivate", "--sync", panel});
    const std::size_t shown = visibleWindows(app.pid());
    x({"xdotool", "key", "--window", panel, "alt+s"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return visibleWindows(app.pid()) > shown; }))
        << "the Settings menu did not open; the panel is "
        << (popover(app.pid()).empty() ? "gone" : "there");
    // Sent without --window, so it goes to whatever has the keyboard, here the open menu.
    x({"xdotool", "key", "u"});
    ASSERT_TRUE(
        vt::XSession::waitFor(10,
                              [&] {
                                  // xdotool treats the name as a regular expression, so the
                                  // question mark is escaped.
                                  return !firstWindow({"--name", "Uninstall Varnhold\\?"}).empty();
                              }))
        << "active " << x({"xdotool", "getactivewindow", "getwindowname"}) << " panel " << panel
        << " " << title(panel);
    x({"xdotool", "key", "alt+u"});
    std::string removed;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        return !(removed = firstWindow({"--name", "Varnhold removed"})).empty();
    }));
    // The notice is activated first so that Return reaches its button and not another window.
    x({"xdotool", "windowactivate", "--sync", removed});
    x({"xdotool", "key", "Return"});
    EXPECT_TRUE(vt::XSession::waitFor(15, [&] { return app.exited(); }))
        << "the app did not end after the uninstall";
    // The list covers the key the test wrote as well as what the companion installed, since
    // .brindo must go as a whole.
    for (const char* p :
         {".brindo", ".local/opt", ".config/autostart/app.varnhold.Companion.desktop",
          ".local/share/applications/app.varnhold.Companion.desktop", ".cache/varnhold",
          ".local/share/varnhold"})
        EXPECT_FALSE(fs::exists(home / p)) << p;
}

// Writes `content` as an editor saves: a new file renamed over the old one.
void saveAtomically(const fs::path& file, const std::string& content) {
    // The temporary file sits in the same directory because a rename only replaces a file within
    // one filesystem.
    const auto tmp = file.parent_path() / (".~" + file.filename().string());
    // The stream is a temporary, so the content is flushed and closed before the rename makes it
    // visible.
    std::ofstream(tmp, std::ios::binary) << content;
    fs::rename(tmp, file);
}

// Follows one document through three saves: the first starts a job, the second iterates that run,
// and the third, made after the editor has ended, must send nothing.
TEST_F(EndToEnd, ReGradeOnSaveFromTheTray) {
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--log", log.string()},
                             {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    // The key is in place before launch, so this test skips the panel's no-key state.
    fs::create_directories(home / ".brindo");
    std::ofstream(home / ".brindo/key") << kKey << "\n";

    const auto file = root.write("essay.txt", "draft one\n");
    // The process id is kept so the test can end the editor later.
    const int editorPid = session.launch({"mousepad", file.string()}, home.string());
    std::string editor;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        return !(editor = firstWindow({"--class", "mousepad"})).empty();
    }));
    vt::PipedProcess app({VARNHOLD_BINARY}, {{"HOME", home.string()},
                                             {"DISPLAY", session.display()},
                                             {"BRINDO_APP_NO_OPEN", "1"},
                                             {"BRINDO_API_BASE", "http://127.0.0.1:" + port},
                                             {"XDG_CACHE_HOME", (home / ".cache").string()},
                                             {"PATH", "/usr/bin:/bin"}});
    std::string icon;
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return !(icon = trayIcon(app.pid())).empty(); }))
        << "no tray icon";

    // Settings ▸ Re-grade on save, with mousepad and its file in front.
    x({"xdotool", "windowactivate", "--sync", editor});
    x({"sleep", "0.6"});
    x({"xdotool", "mousemove", "--window", icon, "4", "4", "click", "1"});
    std::string panel;
    ASSERT_TRUE(vt::XSession::waitFor(15, [&] {
        panel = popover(app.pid());
        return !panel.empty() && title(panel).find("You're in Mousepad") != std::string::npos;
    })) << "the popover did not open on mousepad";
    x({"xdotool", "windowactivate", "--sync", panel});
    const std::size_t shown = visibleWindows(app.pid());
    x({"xdotool", "key", "--window", panel, "alt+s"});
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return visibleWindows(app.pid()) > shown; }))
        << "the Settings menu did not open";
    x({"xdotool", "key", "r"});
    // The count falling back to its earlier value shows the menu has closed after the choice, and
    // only then is the file saved.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return visibleWindows(app.pid()) <= shown; }));

    // Collects the text of the first part of each POST to `path`. A new job and an iteration name
    // their parts differently, so it takes whichever field the body has.
    auto posts = [&](const std::string& path) {
        std::vector<std::string> texts;
        for (const auto& r : requests())
            if (r["method"] == "POST" && r["path"] == path) {
                const auto body = json::parse(r["body"].get<std::string>());
                const auto& parts = body.contains("new_artifact_parts") ? body["new_artifact_parts"]
                                                                        : body["artifact_parts"];
                texts.push_back(parts[0]["text"].get<std::string>());
            }
        return texts;
    };
    // No verdict yet: the first save grades the file as saved.
    saveAtomically(file, "draft two\n");
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] { return posts("/api/v1/eval/jobs").size() == 1; }))
        << "the save was not graded";
    EXPECT_EQ(posts("/api/v1/eval/jobs"), (std::vector<std::string>{"draft two\n"}));
    // The verdict must arrive before the next save, because a save with no verdict yet starts a
    // job instead of an iteration.
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        return title(panel).find("ROUTE TO FIX") != std::string::npos;
    })) << title(panel);
    // The next save iterates the run with the new content.
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << "draft three\n"; }
    // This save truncated and rewrote the file in place, unlike the rename before it, so both ways
    // of saving have to be noticed.
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        return posts("/api/v1/eval/runs/run-1/iterate").size() == 1;
    })) << "the second save did not iterate";
    // The exact match also shows that the moment when the truncated file was empty was not sent.
    EXPECT_EQ(posts("/api/v1/eval/runs/run-1/iterate"),
              (std::vector<std::string>{"draft three\n"}));

    // Both verdicts are in the history, under the document's name.
    std::vector<json> rows;
    // A second process of the same binary reads the history from the shared home. The rows are
    // cleared on every try, or repeated polls would add up to a wrong count.
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        rows.clear();
        std::istringstream in(
            vt::runProcess({VARNHOLD_BINARY, "--history", "--json"}, {{"HOME", home.string()}})
                .out);
        for (std::string l; std::getline(in, l);)
            rows.push_back(json::parse(l));
        return rows.size() == 2;
    }));
    EXPECT_EQ(rows[0]["document"], "essay.txt");
    // The second row is the iterated verdict, so the history lists the older one first.
    EXPECT_EQ(rows[1]["iteration"], 1);

    // The editor closes: saves are no longer graded.
    ::kill(editorPid, SIGTERM);
    ::waitpid(editorPid, nullptr, 0);
    x({"sleep", "3"}); // past the check that the editor still runs
    saveAtomically(file, "draft four\n");
    // Nothing can signal that a request was not made, so the test waits a fixed time and then
    // checks that both counts are still one.
    x({"sleep", "2"});
    EXPECT_EQ(posts("/api/v1/eval/runs/run-1/iterate").size(), 1u);
    EXPECT_EQ(posts("/api/v1/eval/jobs").size(), 1u);
}

} // namespace
