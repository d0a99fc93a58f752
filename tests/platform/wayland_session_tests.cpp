#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "eval/eval_bridge.h"
#include "model/companion_model.h"
#include "platform/clock.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/fake/fake_desktop.h"
#include "platform/net/curl_http_client.h"
#include "platform/wayland/compositor_ipc.h"
#include "platform/wayland/session_capture.h"
#include "platform/wayland/wayland_client.h"
#include "support/manual_queue.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"
#include "support/x_session.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;
namespace fs = std::filesystem;

// evdev key codes
constexpr std::uint32_t kCtrl = 29, kA = 30, kC = 46, kLeftAlt = 56, kG = 34;

constexpr const char* kReport = "Quarterly report\nRevenue rose 4 % — costs fell.\n";

using Compositor = vt::WaylandSession::Compositor;

// Started at first use, so that each test process starts only its own.
vt::WaylandSession& sessionOf(Compositor which) {
    static std::map<Compositor, std::unique_ptr<vt::WaylandSession>> sessions;
    auto& s = sessions[which];
    if (!s) {
        // KWin lists windows, takes keys and shoots windows only for programs
        // its desktop entries authorise: this test and the program.
        const std::vector<std::string> authorised = {fs::canonical("/proc/self/exe").string(),
                                                     VARNHOLD_BINARY};
        s = std::make_unique<vt::WaylandSession>(which, authorised);
    }
    return *s;
}

struct CompositorCase {
    const char* name;
    Compositor which;
    const char* offers; // what --detect says it uses
    // foot stops with SIGFPE on KWin's virtual output (which reports no
    // physical size): xfce4-terminal is the native terminal there, and
    // mousepad's white page stands in for foot's colour.
    bool footRuns;
    std::vector<std::string> terminal; // runs the command after it
    const char* terminalId;
};

const std::vector<std::string> kMagentaTerminal = {
    "foot",  "-o", "colors.background=ff00ff", "-o", "cursor.color=ff00ff ff00ff", "-e",
    "sleep", "600"};

const catalog::AppCatalog& shippedCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(
            *files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json"));
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

// The test terminals as terminals that copy with neither chord (as xterm).
const catalog::AppCatalog& terminalCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(R"({"schema":"brindo.app-catalog/1","version":"t",
          "modalities":["code","text"],"categories":[{"id":"terminals","label":"Terminals"}],
          "apps":[{"id":"xterm","name":"Foot","category":"terminals","vertical":"engineering",
          "bundle_ids":["foot","xfce4-terminal"],"web_hosts":[],"modalities":["code"],"primary_modality":"code",
          "capture":"selection","connector":"native_gui","tier":"full","workflow_nodes":[]}]})");
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

class NativeDesktop : public ::testing::TestWithParam<CompositorCase> {
  protected:
    void SetUp() override {
        session = &sessionOf(GetParam().which);
        if (!session->ok())
            GTEST_SKIP() << "no headless " << GetParam().name
                         << " for this test: " << session->whyNot();
        session->enter();
        // A compositor that has just started may offer data control a moment later.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            desktop = std::make_unique<wayland::SessionCaptureDesktop>(home.path(),
                                                                       config::kBundleID, nullptr);
            if (desktop->pasteboard() || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        tester = wayland::WaylandClient::connect(true);
        ASSERT_TRUE(tester) << "the test cannot reach the compositor";
        ASSERT_NE(desktop->pasteboard(), nullptr) << GetParam().name << " offers data control";
    }
    void TearDown() override {
        for (int pid : pids)
            ::kill(-pid, SIGTERM);
    }
    capture::Capture capturer(platform::CaptureDesktop& d) {
        return capture::Capture({d, *desktop->pasteboard(), clock});
    }
    // Starts a native client and waits until it is the front application.
    int startInFront(const std::vector<std::string>& argv, const std::string& identity) {
        const int pid =
            session->launch(argv, {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
        pids.push_back(pid);
        EXPECT_TRUE(vt::XSession::waitFor(20,
                                          [&] {
                                              auto front = desktop->desktop().frontmost();
                                              return front && front->identity == identity;
                                          }))
            << argv[0] << " never came to the front";
        return pid;
    }
    // mousepad with the report open and all of it highlighted.
    int mousepadWithSelection() {
        const auto file = home.write("report.txt", kReport);
        const int pid = startInFront({"mousepad", file.string()}, "org.xfce.mousepad");
        EXPECT_TRUE(vt::XSession::waitFor(10, [&] {
            tester->pressChord({kCtrl, kA});
            return tester->readText(true, std::chrono::milliseconds(500)) == kReport;
        })) << "mousepad never highlighted its text";
        return pid;
    }
    static wayland::ClipboardContents usersClipboard() {
        return {{{"text/plain;charset=utf-8", "the user's clipboard"},
                 {"text/html", "<b>the user's clipboard</b>"},
                 {"image/png", std::string("\x89PNG\r\n\x1a\n-not-really-", 20)}}};
    }
    static std::vector<std::pair<std::string, std::string>> sorted(wayland::ClipboardContents c) {
        std::sort(c.items.begin(), c.items.end());
        return c.items;
    }

    vt::WaylandSession* session = nullptr;
    vt::TempDir home;
    platform::SteadyClock clock;
    std::unique_ptr<wayland::SessionCaptureDesktop> desktop;
    std::unique_ptr<wayland::WaylandClient> tester;
    std::vector<int> pids;
};

TEST_P(NativeDesktop, DetectReportsTheNativeFrontAppAndWhatTheCompositorOffers) {
    startInFront({"mousepad"}, "org.xfce.mousepad");
    auto env = session->env();
    env["HOME"] = home.path().string();
    const auto r = vt::runProcess({VARNHOLD_BINARY, "--detect"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["frontmost_bundle"], "org.xfce.mousepad");
    EXPECT_EQ(line["detected_app"], "mousepad");
    EXPECT_EQ(line["app_name"], "Mousepad");
    EXPECT_NE(r.err.find(std::string(
                             "varnhold: Wayland session: native windows through the compositor (") +
                         GetParam().offers + ")"),
              std::string::npos)
        << r.err;
}

// The highlighted text is taken from the primary selection: no keystroke,
// the clipboard untouched; and it reaches the eval service as it is.
TEST_P(NativeDesktop, HighlightedTextIsGradedWithTheClipboardLeftAlone) {
    ASSERT_TRUE(tester->setClipboard(usersClipboard()));
    mousepadWithSelection();
    const auto app =
        detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    const auto result = capturer(*desktop).capture(app);
    ASSERT_TRUE(result.ok) << result.note.value_or("");
    EXPECT_EQ(result.parts.at(0).text, kReport);
    EXPECT_EQ(result.note, std::nullopt);
    const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(*after), sorted(usersClipboard()));

    vt::TempDir logs;
    const auto log = logs.path() / "requests.jsonl";
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--log", log.string()},
                             {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    net::CurlHttpClient http;
    eval::EvalBridge::Context ctx{http, clock, "http://127.0.0.1:" + port};
    const auto verdict = eval::EvalBridge::grade(ctx, result.parts, result.modality, std::nullopt,
                                                 std::nullopt, "grade", "test-key", 30);
    EXPECT_EQ(verdict.error, std::nullopt);
    const auto first =
        nlohmann::json::parse(files::readFile(log)->substr(0, files::readFile(log)->find('\n')));
    const auto body = nlohmann::json::parse(first["body"].get<std::string>());
    EXPECT_NE(body.dump().find(nlohmann::json(kReport).dump()), std::string::npos) << body.dump();
}

// Without a usable primary selection the capture activates the window and
// sends Ctrl+C through the virtual keyboard; afterwards the clipboard holds
// every type the user had, not only its text.
TEST_P(NativeDesktop, CopyShortcutReadsTheSelectionAndRestoresEveryClipboardType) {
    ASSERT_TRUE(tester->setClipboard(usersClipboard()));
    mousepadWithSelection();
    // Another window in front: the capture must bring mousepad back itself.
    auto other = GetParam().terminal;
    other.insert(other.end(), {"sleep 600"});
    startInFront(other, GetParam().terminalId);
    platform::BlindSelectionDesktop blind(*desktop);
    const auto app =
        detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    const auto result = capturer(blind).capture(app);
    ASSERT_TRUE(result.ok) << result.note.value_or("");
    EXPECT_EQ(result.parts.at(0).text, kReport);
    const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(*after), sorted(usersClipboard()));
}

// A type too big for the snapshot is left out; the others are still kept.
TEST_P(NativeDesktop, SnapshotLeavesOutOnlyTheTypeThatDoesNotFit) {
    const wayland::ClipboardContents big = {{{"text/plain;charset=utf-8", "small words"},
                                             {"image/png", std::string(64 << 10, 'p')},
                                             {"text/html", "<b>small words</b>"}}};
    ASSERT_TRUE(tester->setClipboard(big));
    auto* client = desktop->desktop().client();
    ASSERT_NE(client, nullptr);
    std::optional<wayland::ClipboardContents> kept;
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        kept = client->readClipboard(4 << 10, std::chrono::seconds(2));
        return kept.has_value();
    }));
    EXPECT_EQ(sorted(*kept), (std::vector<std::pair<std::string, std::string>>{
                                 {"text/html", "<b>small words</b>"},
                                 {"text/plain;charset=utf-8", "small words"}}));
}

// The highlight counts while the app has stayed in front since it was made;
// once the user has gone elsewhere and come back it may be gone.
TEST_P(NativeDesktop, PrimaryIsFreshOnlyUntilTheAppIsActivatedAgain) {
    const int mousepad = mousepadWithSelection();
    EXPECT_EQ(desktop->freshSelectionOwnerPid(), mousepad);
    auto other = GetParam().terminal;
    other.insert(other.end(), {"sleep 600"});
    startInFront(other, GetParam().terminalId);
    const auto app = desktop->firstRunning("org.xfce.mousepad");
    ASSERT_TRUE(app);
    desktop->activate(*app);
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return desktop->frontmostPid() == mousepad; }));
    EXPECT_EQ(desktop->selectionOwnerPid(), mousepad) << "it still owns the selection";
    EXPECT_EQ(desktop->freshSelectionOwnerPid(), std::nullopt);
}

TEST_P(NativeDesktop, WindowScreenshotHoldsThatWindowsPixels) {
    const bool foot = GetParam().footRuns;
    const auto page = home.write("blank.txt", "");
    const int pid = foot ? startInFront(kMagentaTerminal, "foot")
                         : startInFront({"mousepad", page.string()}, "org.xfce.mousepad");
    const QRgb colour = foot ? 0xff00ff : 0xffffff;
    // Until the compositor has placed it and it has drawn at that size.
    QImage image;
    platform::WindowEntry entry;
    vt::XSession::waitFor(10, [&] {
        for (const auto& e : desktop->windowList())
            if (e.ownerPid == pid) entry = e;
        auto png = capturer(*desktop).frontWindowPNG(pid);
        return png && image.loadFromData(QByteArray::fromStdString(*png), "PNG") &&
               image.width() == entry.width &&
               (image.pixel(image.width() / 2, image.height() / 2) & 0xffffff) == colour;
    });
    image.save(
        QString::fromStdString((fs::path(VARNHOLD_BUILD_DIR) /
                                (std::string("wayland-window-shot-") + GetParam().name + ".png"))
                                   .string()));
    ASSERT_GT(image.width(), 100);
    EXPECT_EQ(image.width(), entry.width);
    EXPECT_EQ(image.height(), entry.height);
    long same = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xffffff) == colour) ++same;
    // The terminal is all background; mousepad's page under its menu and tool bars.
    EXPECT_GT(same, (image.width() / 4) * (image.height() / 4) * (foot ? 9 : 5) / 10);
}

// A terminal whose copy chord would interrupt its job gets no key at all.
TEST_P(NativeDesktop, TerminalWithoutACopyChordGetsNoKeystroke) {
    const auto log = home.path() / "typed.log";
    auto terminal = GetParam().terminal;
    terminal.push_back("stty raw -echo; exec cat > " + log.string());
    startInFront(terminal, GetParam().terminalId);
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return fs::exists(log); }));
    const auto app =
        detection::AppDetector::resolve(GetParam().terminalId, std::nullopt, terminalCatalog());
    ASSERT_TRUE(app.supported());
    const auto result = capturer(*desktop).capture(app);
    EXPECT_TRUE(result.ok); // graded as a screenshot instead
    EXPECT_EQ(files::readFile(log), "");
    // The check would have seen a keystroke: Ctrl+C arrives as ^C.
    tester->pressChord({kCtrl, kC});
    EXPECT_TRUE(vt::XSession::waitFor(5, [&] { return files::readFile(log) == "\x03"; }));
}

// The companion as a user meets it in a sway or KWin session: the real
// binary on XWayland (no tray host here, so it shows its window after a
// while), a native mousepad with highlighted text in front, Alt+G in the
// companion's window; the fake eval service gets exactly that text and the
// user's clipboard is as it was. On KWin the binary is authorised as an
// install authorises it: a desktop entry whose Exec is its full path.
class CompanionRun : public NativeDesktop {};

TEST_P(CompanionRun, GradesTheNativeFrontAppsSelection) {
    const std::string display = session->xDisplay();
    ASSERT_FALSE(display.empty()) << GetParam().name << "'s XWayland did not come up";
    vt::TempDir logs;
    const auto log = logs.path() / "requests.jsonl";
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--log", log.string()},
                             {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    ASSERT_TRUE(tester->setClipboard(usersClipboard()));
    mousepadWithSelection();

    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"DISPLAY", display},
                                              {"BRINDO_APP_NO_OPEN", "1"},
                                              {"BRINDO_APP_NO_PERSIST", "1"},
                                              {"BRINDO_API_KEY", "wayland-e2e-key"},
                                              {"BRINDO_API_BASE", "http://127.0.0.1:" + port},
                                              {"PATH", "/usr/bin:/bin"}};
    if (!session->xAuthority().empty()) env["XAUTHORITY"] = session->xAuthority();
    vt::PipedProcess app({VARNHOLD_BINARY}, env);
    // Its window, on XWayland, once it has given up waiting for a tray.
    const auto swaySock = session->env().at("SWAYSOCK");
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        if (!swaySock) return desktop->frontmostPid() == app.pid();
        const auto views = wayland::swayTree(*swaySock);
        return views && std::any_of(views->begin(), views->end(), [&](const auto& v) {
                   return v.xwayland && v.pid == app.pid() && v.focused;
               });
    })) << "the companion's window never came up";
    tester->pressChord({kLeftAlt, kG});
    std::optional<nlohmann::json> job;
    ASSERT_TRUE(vt::XSession::waitFor(30, [&] {
        std::istringstream in(files::readFile(log).value_or(""));
        for (std::string l; std::getline(in, l);) {
            auto r = nlohmann::json::parse(l);
            if (r["method"] == "POST" && r["path"] == "/api/v1/eval/jobs") job = r;
        }
        return job.has_value();
    })) << "no grade reached the eval service";
    const auto body = nlohmann::json::parse((*job)["body"].get<std::string>());
    ASSERT_EQ(body["artifact_parts"].size(), 1u);
    EXPECT_EQ(body["artifact_parts"][0]["text"], kReport);
    EXPECT_EQ(body["artifact_parts"][0]["logical_name"], "mousepad.txt");
    EXPECT_EQ((*job)["headers"]["authorization"], "Bearer wayland-e2e-key");
    const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(*after), sorted(usersClipboard()));
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, CompanionRun,
    ::testing::Values(CompositorCase{"sway", Compositor::sway, "", true, {}, ""},
                      CompositorCase{"kwin", Compositor::kwin, "", false, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Compositors, NativeDesktop,
    ::testing::Values(
        CompositorCase{"sway",
                       Compositor::sway,
                       "front app, primary selection, clipboard, copy shortcut, window screenshot",
                       true,
                       {"foot", "-e", "sh", "-c"},
                       "foot"},
        CompositorCase{"kwin",
                       Compositor::kwin,
                       "front app, primary selection, clipboard, copy shortcut, window screenshot "
                       "through KWin's ScreenShot2",
                       false,
                       {"xfce4-terminal", "--disable-server", "-x", "sh", "-c"},
                       "xfce4-terminal"}),
    [](const auto& info) { return std::string(info.param.name); });

// KWin with a desktop entry for us that asks for none of its restricted
// interfaces (an entry without the keys): the panel, when it opens, names
// what KWin refused and the key the entry lacks; a capture that falls back
// to X11 and finds nothing there says it too.
TEST(KwinWithoutTheEntrysKeys, PanelNamesWhatIsMissing) {
    vt::WaylandSession session(Compositor::kwin, {fs::canonical("/proc/self/exe").string()}, false);
    if (!session.ok()) GTEST_SKIP() << "no headless kwin for this test: " << session.whyNot();
    session.enter();
    vt::TempDir home;
    wayland::SessionCaptureDesktop capture(home.path(), config::kBundleID, nullptr);
    ASSERT_FALSE(capture.desktop().capabilities().front)
        << "KWin listed windows to an entry without the keys";

    platform::FakeDesktop processes;
    vt::ManualQueue main;
    model::ThreadBackground background;
    auto& desktop = capture.desktop();
    model::CompanionModel panel(
        shippedCatalog(), home.path(),
        model::ModelPlatform{desktop, desktop, processes, main, background, nullptr, nullptr,
                             std::make_shared<platform::SteadyClock>(),
                             [](const std::string&) { return std::nullopt; },
                             [](const std::string&) { return std::nullopt; }, config::kBundleID});
    panel.refreshForPanel();
    ASSERT_TRUE(panel.note());
    for (const char* what : {"org_kde_plasma_window_management", "X-KDE-Wayland-Interfaces",
                             "org_kde_kwin_fake_input"})
        EXPECT_NE(panel.note()->find(what), std::string::npos) << *panel.note();

    // Only X11 is asked, and it sees no native mousepad: not found, and why.
    const auto app =
        detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    platform::SteadyClock clock;
    auto* board = capture.pasteboard();
    ASSERT_NE(board, nullptr) << "KWin offers data control to every client";
    const auto result = capture::Capture({capture, *board, clock}).capture(app);
    EXPECT_FALSE(result.ok);
    ASSERT_TRUE(result.note);
    EXPECT_NE(result.note->find("org_kde_plasma_window_management"), std::string::npos)
        << *result.note;
}

// A Wayland session whose compositor is gone: said, and the probe still answers.
TEST(UnreachableCompositor, DetectSaysSoAndStillPrintsItsLine) {
    vt::TempDir home, runtime;
    const auto r =
        vt::runProcess({VARNHOLD_BINARY, "--detect"}, {{"HOME", home.path().string()},
                                                       {"XDG_RUNTIME_DIR", runtime.path().string()},
                                                       {"WAYLAND_DISPLAY", "wayland-gone"},
                                                       {"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(r.out)["frontmost_bundle"], "");
    EXPECT_NE(r.err.find("varnhold: Wayland session, but the compositor at "
                         "WAYLAND_DISPLAY=wayland-gone cannot be "
                         "reached: X11 (XWayland) windows only"),
              std::string::npos)
        << r.err;
}

// The first session of a build the user unpacked, on KWin: the install
// names the installed copy in the entry KWin reads, so the build starts
// that copy in its place, and the copy sees and grades the native front app
// in the same session, without a new login.
TEST(KwinFirstSessionFromABuild, HandsOverToTheInstalledCopyThatGradesNativeApps) {
    vt::WaylandSession session(Compositor::kwin, {fs::canonical("/proc/self/exe").string()});
    if (!session.ok()) GTEST_SKIP() << "no headless kwin for this test: " << session.whyNot();
    session.enter();
    const std::string display = session.xDisplay();
    ASSERT_FALSE(display.empty()) << "KWin's XWayland did not come up";
    vt::TempDir home, logs;
    const auto log = logs.path() / "requests.jsonl";
    vt::PipedProcess service({"python3",
                              std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py",
                              "--log", log.string()},
                             {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";

    wayland::SessionCaptureDesktop desktop(home.path(), config::kBundleID, nullptr);
    ASSERT_TRUE(desktop.desktop().capabilities().front) << "the test itself is authorised";
    auto tester = wayland::WaylandClient::connect(true);
    ASSERT_TRUE(tester);
    const auto file = home.write("report.txt", kReport);
    session.launch({"mousepad", file.string()},
                   {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        auto front = desktop.desktop().frontmost();
        return front && front->identity == "org.xfce.mousepad";
    })) << "mousepad never came to the front";
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        tester->pressChord({kCtrl, kA});
        return tester->readText(true, std::chrono::milliseconds(500)) == kReport;
    })) << "mousepad never highlighted its text";

    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"DISPLAY", display},
                                              {"XDG_CURRENT_DESKTOP", "KDE"},
                                              {"BRINDO_APP_NO_OPEN", "1"},
                                              {"BRINDO_API_KEY", "kwin-first-key"},
                                              {"BRINDO_API_BASE", "http://127.0.0.1:" + port},
                                              {"PATH", "/usr/bin:/bin"}};
    if (!session.xAuthority().empty()) env["XAUTHORITY"] = session.xAuthority();
    // Standard error of the build and of the copy it starts, for a failure's message.
    vt::PipedProcess build(
        {"sh", "-c",
         std::string("exec ") + VARNHOLD_BINARY + " 2>" + (logs.path() / "err").string()},
        env);
    ASSERT_TRUE(vt::XSession::waitFor(60, [&] { return build.exited(); }))
        << "the build kept running where KWin shows it no window";
    EXPECT_EQ(build.exitCode(), 0);

    const fs::path copy = home.path() / ".local/opt/varnhold/bin/varnhold";
    int copyPid = 0;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) == copy) {
                copyPid = std::atoi(entry.path().filename().c_str());
                return true;
            }
        }
        return false;
    })) << "the installed copy was not started";
    struct Stop {
        int pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{copyPid};

    ASSERT_TRUE(vt::XSession::waitFor(30, [&] { return desktop.frontmostPid() == copyPid; }))
        << "the installed copy's window never came up";
    tester->pressChord({kLeftAlt, kG});
    std::optional<nlohmann::json> job;
    ASSERT_TRUE(vt::XSession::waitFor(30,
                                      [&] {
                                          std::istringstream in(files::readFile(log).value_or(""));
                                          for (std::string l; std::getline(in, l);) {
                                              auto r = nlohmann::json::parse(l);
                                              if (r["method"] == "POST" &&
                                                  r["path"] == "/api/v1/eval/jobs")
                                                  job = r;
                                          }
                                          return job.has_value();
                                      }))
        << "no grade reached the eval service; the companions said:\n"
        << files::readFile(logs.path() / "err").value_or("");
    const auto body = nlohmann::json::parse((*job)["body"].get<std::string>());
    ASSERT_EQ(body["artifact_parts"].size(), 1u);
    EXPECT_EQ(body["artifact_parts"][0]["text"], kReport);
}

// Only KWin gives an unnamed program its windows after a restart into the
// named copy; other desktops that withhold them would gain nothing from it.
TEST(KwinWithholdsWindows, OnlyAKdeSessionWithoutWindowManagement) {
    wayland::Globals unauthorised;
    unauthorised.dataControl = unauthorised.primaryControl = unauthorised.seat = true;
    wayland::Globals authorised = unauthorised;
    authorised.plasmaWindows = authorised.fakeInput = true;
    struct Case {
        const char* desktop;
        wayland::Globals globals;
        bool withheld;
    };
    const std::vector<Case> cases = {
        {"KDE", unauthorised, true},    {"ubuntu:KDE", unauthorised, true},
        {"KDE", authorised, false},     {"KDEX", unauthorised, false},
        {"GNOME", unauthorised, false}, {"", unauthorised, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        const auto caps = wayland::capabilitiesOf(c.globals, false);
        EXPECT_EQ(
            wayland::kwinWithholdsWindows(
                caps, [&](const std::string&) { return std::optional<std::string>(c.desktop); }),
            c.withheld);
    }
    EXPECT_FALSE(wayland::kwinWithholdsWindows({}, [](const std::string&) {
        return std::optional<std::string>("KDE");
    })) << "not a Wayland session";
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv); // KWin's screenshot service is reached through QtDBus
    return RUN_ALL_TESTS();
}
