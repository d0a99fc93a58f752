#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QRect>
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
#include "session/xwayland.h"
#include "support/manual_queue.h"
#include "support/missing_tool.h"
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

wayland::ClipboardContents usersClipboardOf() {
    return {{{"text/plain;charset=utf-8", "the user's clipboard"},
             {"text/html", "<b>the user's clipboard</b>"}}};
}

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
            VARNHOLD_MISSING(session->missingPackage())
                << "no headless " << GetParam().name << " for this test: " << session->whyNot();
        session->enter();
        // A compositor that has just started may offer data control a moment later.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            desktop = session::sessionCapture(home.path(), config::kBundleID, nullptr);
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

// A file cut in a file manager: after the grade's copy and the restore
// every type comes back with its bytes, and stays when the companion quits.
TEST_P(NativeDesktop, ClipboardComesBackAsOfferedAndOutlivesTheCompanion) {
    using namespace std::string_literals;
    const wayland::ClipboardContents cut = {
        {{"text/uri-list", "file:///home/ada/Q3%20report.odt\0"s},
         {"application/x-kde-cutselection", "1"},
         {"x-special/gnome-copied-files", "cut\nfile:///home/ada/Q3%20report.odt"},
         {"text/plain;charset=utf-8", "/home/ada/Q3 report.odt"}}};
    ASSERT_TRUE(tester->setClipboard(cut));
    auto& board = *desktop->pasteboard();
    platform::ClipboardSnapshot saved;
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] {
        saved = board.snapshot();
        return !saved.targets.empty();
    }));
    EXPECT_EQ(saved.targets, cut.items) << "read in the order offered";
    ASSERT_TRUE(tester->setClipboard({{{"text/plain;charset=utf-8", "the graded selection"}}}));
    ASSERT_TRUE(vt::XSession::waitFor(5, [&] { return board.string() == "the graded selection"; }));
    board.restore(saved);
    // A second grade before anyone copies saves what we serve: in the same order.
    EXPECT_EQ(board.snapshot().targets, saved.targets);

    auto check = [&](const char* when) {
        std::optional<wayland::ClipboardContents> now;
        vt::XSession::waitFor(5, [&] {
            now = tester->readClipboard(1 << 20, std::chrono::seconds(2));
            return now && sorted(*now) == sorted(cut);
        });
        ASSERT_TRUE(now) << "the clipboard is empty " << when;
        EXPECT_EQ(sorted(*now), sorted(cut)) << when;
    };
    check("after the grade");
    desktop.reset(); // the companion quits
    check("after the companion quit");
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
    if (!session->windowShots())
        GTEST_SKIP() << GetParam().name
                     << " serves no window pictures here (no OpenGL compositing)";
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

// The picture keeps the window's colours and its rows in order: the
// terminal's background (red and blue unlike) all over, its cursor block (the
// background with red and blue swapped) in the top-left corner alone.
TEST_P(NativeDesktop, WindowShotKeepsColoursAndRowOrder) {
    if (!session->windowShots())
        GTEST_SKIP() << GetParam().name
                     << " serves no window pictures here (no OpenGL compositing)";
    if (!GetParam().footRuns) GTEST_SKIP() << "foot does not run on " << GetParam().name;
    constexpr QRgb background = 0x2050c0, cursor = 0xc05020;
    // The block cursor is drawn in the foreground colour: a key every foot
    // version knows (cursor.color became colors.cursor in later ones).
    const int pid = startInFront({"foot", "-o", "colors.background=2050c0", "-o",
                                  "colors.foreground=c05020", "-e", "sleep", "600"},
                                 "foot");
    QImage image;
    vt::XSession::waitFor(10, [&] {
        auto png = capturer(*desktop).frontWindowPNG(pid);
        return png && image.loadFromData(QByteArray::fromStdString(*png), "PNG") &&
               (image.pixel(image.width() / 2, image.height() / 2) & 0xffffff) == background;
    });
    ASSERT_GT(image.width(), 100);
    ASSERT_GT(image.height(), 100);
    long onBackground = 0, cursorTop = 0, cursorBelow = 0, other = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y) & 0xffffff;
            if (p == background)
                ++onBackground;
            else if (p == cursor)
                ++(y < image.height() / 4 && x < image.width() / 4 ? cursorTop : cursorBelow);
            else
                ++other;
        }
    EXPECT_GT(cursorTop, 20) << "the cursor block is in the top-left corner";
    EXPECT_EQ(cursorBelow, 0) << "and nowhere else";
    EXPECT_GT(onBackground, 95L * image.width() * image.height() / 100) << other << " other";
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
    // Graded as a screenshot instead, where the compositor serves one.
    if (session->windowShots()) {
        EXPECT_TRUE(result.ok) << result.note.value_or("");
    }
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

    // The verdict is remembered under the native app and the file it has open.
    std::optional<nlohmann::json> row;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        const auto out = vt::runProcess({VARNHOLD_BINARY, "--history", "--json"},
                                        {{"HOME", home.path().string()}})
                             .out;
        if (out.empty()) return false;
        row = nlohmann::json::parse(out.substr(0, out.find('\n')));
        return true;
    })) << "no verdict in the history";
    EXPECT_EQ((*row)["app_id"], "mousepad"); // the catalog's id
    EXPECT_EQ((*row)["document"], "report.txt");
    EXPECT_EQ((*row)["run_id"], "run-1");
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
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless kwin for this test: " << session.whyNot();
    session.enter();
    vt::TempDir home;
    const auto captureOwned = session::sessionCapture(home.path(), config::kBundleID, nullptr);
    auto& capture = *captureOwned;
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

// A user's first run in a KWin session that knew nothing of us: the program
// from the unpacked build is not authorised, its first run installs a copy
// with a desktop entry, and that copy is authorised in the same session
// (KWin takes the new entry in by itself; no new login).
TEST(KwinFirstRun, InstalledCopyIsAuthorisedWithoutANewLogin) {
    vt::WaylandSession session(Compositor::kwin);
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless kwin for this test: " << session.whyNot();
    session.enter();
    const std::string display = session.xDisplay();
    ASSERT_FALSE(display.empty()) << "KWin's XWayland did not come up";
    vt::TempDir home;
    session.launch({"mousepad"}, {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
    auto env = session.env();
    env["HOME"] = home.path().string();
    const std::string notSeen = "native Wayland windows are not seen";
    const std::string seen = "varnhold: Wayland session: native windows through the compositor "
                             "(front app, primary selection, clipboard, copy shortcut, window "
                             "screenshot through KWin's ScreenShot2)";

    const auto before = vt::runProcess({VARNHOLD_BINARY, "--detect"}, env);
    ASSERT_EQ(before.exitCode, 0) << before.err;
    EXPECT_NE(before.err.find(notSeen), std::string::npos)
        << "the build was authorised before its first run: " << before.err;

    std::map<std::string, std::string> appEnv = {{"HOME", home.path().string()},
                                                 {"DISPLAY", display},
                                                 {"BRINDO_APP_NO_OPEN", "1"},
                                                 {"PATH", "/usr/bin:/bin"}};
    if (!session.xAuthority().empty()) appEnv["XAUTHORITY"] = session.xAuthority();
    vt::PipedProcess app({VARNHOLD_BINARY}, appEnv);
    const fs::path copy = home.path() / ".local/opt/varnhold/bin/varnhold";
    const fs::path entry = fs::path(*env.at("XDG_DATA_HOME")) / "applications" /
                           (std::string(config::kBundleID) + ".desktop");
    // Its entry starts the copy (the path may be quoted).
    const auto startsTheCopy = [&] {
        const std::string text = files::readFile(entry).value_or("");
        const auto exec = text.find("\nExec=");
        return exec != std::string::npos &&
               text.substr(exec, text.find('\n', exec + 1) - exec).find(copy.string()) !=
                   std::string::npos;
    };
    ASSERT_TRUE(vt::XSession::waitFor(60, [&] { return fs::exists(copy) && startsTheCopy(); }))
        << "the first run wrote no entry for " << copy << ": "
        << files::readFile(entry).value_or("(none)");

    vt::ProcessResult after;
    const bool front = vt::XSession::waitFor(20, [&] {
        after = vt::runProcess({copy.string(), "--detect"}, env);
        const auto line = nlohmann::json::parse(after.out, nullptr, false);
        return after.exitCode == 0 && line.is_object() &&
               line.value("frontmost_bundle", "") == "org.xfce.mousepad";
    });
    EXPECT_TRUE(front) << after.out << after.err;
    EXPECT_NE(after.err.find(seen), std::string::npos) << after.err;
}

// sway centres a floating X11 window wherever it asks to be: the panel,
// opened from a StatusNotifierItem host, is put at the host's point by
// sway's IPC instead of over the middle of the screen.
TEST(SniHostOnSway, PanelOpensAtTheHostsPoint) {
    auto& session = sessionOf(Compositor::sway);
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless sway for this test: " << session.whyNot();
    const std::string display = session.xDisplay();
    ASSERT_FALSE(display.empty()) << "sway's XWayland did not come up";
    session.enter();
    vt::PipedProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
    const std::string address = bus.line(10);
    if (address.empty()) GTEST_SKIP() << "no dbus-daemon for this test";
    vt::PipedProcess host({FAKE_SNI_HOST, "1200", "10"}, {{"DBUS_SESSION_BUS_ADDRESS", address}});
    ASSERT_EQ(host.line(10), "ready");
    vt::TempDir home;
    vt::PipedProcess app({VARNHOLD_BINARY}, {{"HOME", home.path().string()},
                                             {"DISPLAY", display},
                                             {"DBUS_SESSION_BUS_ADDRESS", address},
                                             {"BRINDO_APP_NO_OPEN", "1"},
                                             {"BRINDO_APP_NO_PERSIST", "1"},
                                             {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(host.line(20).rfind("registered ", 0), 0u) << "the icon did not register";
    ASSERT_EQ(host.line(10), "activated");
    const auto swaySock = *session.env().at("SWAYSOCK");
    std::optional<wayland::SwayView> panel;
    // 1280 wide: the 360 px panel below the point, kept 4 px inside the screen.
    const bool placed = vt::XSession::waitFor(10, [&] {
        panel.reset();
        if (auto views = wayland::swayTree(swaySock))
            for (const auto& v : *views)
                if (v.xwayland && v.pid == app.pid() && v.title.rfind("Varnhold — ", 0) == 0)
                    panel = v;
        return panel && panel->content.x == 1279 - 360 - 4 && panel->content.y == 10 + 6;
    });
    ASSERT_TRUE(panel) << "the panel did not open";
    EXPECT_TRUE(placed) << "at " << panel->content.x << "," << panel->content.y;
}

// The panel opened from a StatusNotifierItem host on KWin (which places an
// X11 window where it asks to be): at the host's point when it sends one,
// else against the edge a desktop panel (a layer-shell bar here) takes, else
// at the top-right corner where trays sit.
struct KwinPlacementCase {
    const char* name;
    std::vector<std::string> host; // Activate's X Y
    const char* barEdge;           // a bar at that edge; none when empty
    std::function<bool(int x, int y, int w, int h, QRect free)> placed;
};

class SniHostOnKwin : public ::testing::TestWithParam<KwinPlacementCase> {};

TEST_P(SniHostOnKwin, PanelOpensByTheTray) {
    const auto& c = GetParam();
    auto& session = sessionOf(Compositor::kwin);
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless kwin for this test: " << session.whyNot();
    const std::string display = session.xDisplay();
    ASSERT_FALSE(display.empty()) << "KWin's XWayland did not come up";
    session.enter(); // its own session bus: the host registers there
    const std::map<std::string, std::string> x = {{"DISPLAY", display},
                                                  {"XAUTHORITY", session.xAuthority()}};
    // The free area X11 clients are told, once the bar has taken its edge.
    const auto workArea = [&]() -> std::optional<QRect> {
        const auto out =
            vt::runProcess({"xprop", "-root", "_NET_WORKAREA"}, {x.begin(), x.end()}).out;
        int l = 0, t = 0, w = 0, h = 0;
        const auto eq = out.find('=');
        if (eq == std::string::npos ||
            std::sscanf(out.c_str() + eq + 1, " %d, %d, %d, %d", &l, &t, &w, &h) != 4)
            return std::nullopt;
        return QRect(l, t, w, h);
    };
    std::optional<int> bar;
    if (*c.barEdge) {
        bar = session.launch({"swaynag", "-e", c.barEdge, "-y", "top", "-m", "a desktop panel"});
        // KWin 6 does not tell X11 clients the edge a layer-shell bar takes.
        if (!vt::XSession::waitFor(10, [&] {
                auto free = workArea();
                return free && free->height() < 800;
            }))
            GTEST_SKIP() << "this KWin gives X11 clients no work area for a layer-shell bar";
    }
    vt::PipedProcess host({FAKE_SNI_HOST, c.host[0], c.host[1]}, {});
    ASSERT_EQ(host.line(10), "ready");
    vt::TempDir home;
    vt::PipedProcess app({VARNHOLD_BINARY}, {{"HOME", home.path().string()},
                                             {"DISPLAY", display},
                                             {"XAUTHORITY", session.xAuthority()},
                                             {"BRINDO_APP_NO_OPEN", "1"},
                                             {"BRINDO_APP_NO_PERSIST", "1"},
                                             {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(host.line(20).rfind("registered ", 0), 0u) << "the icon did not register";
    ASSERT_EQ(host.line(10), "activated");
    std::string geometry;
    int px = 0, py = 0, pw = 0, ph = 0;
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        const auto ids = vt::runProcess({"xdotool", "search", "--onlyvisible", "--pid",
                                         std::to_string(app.pid()), "--name", "Varnhold — "},
                                        {x.begin(), x.end()})
                             .out;
        if (ids.empty()) return false;
        geometry = vt::runProcess({"xdotool", "getwindowgeometry", ids.substr(0, ids.find('\n'))},
                                  {x.begin(), x.end()})
                       .out;
        const auto at = geometry.find("Position: "), size = geometry.find("Geometry: ");
        return at != std::string::npos && size != std::string::npos &&
               std::sscanf(geometry.c_str() + at, "Position: %d,%d", &px, &py) == 2 &&
               std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &pw, &ph) == 2;
    })) << "the panel did not open";
    const QRect free = workArea().value_or(QRect());
    EXPECT_TRUE(c.placed(px, py, pw, ph, free))
        << geometry << " in the free area " << free.x() << "," << free.y() << " " << free.width()
        << "x" << free.height();
    if (bar) ::kill(*bar, SIGTERM);
}

// 1280 x 800; the 360 px panel kept 4 px inside the free area, 6 px off its anchor.
INSTANTIATE_TEST_SUITE_P(
    Hosts, SniHostOnKwin,
    ::testing::Values(
        KwinPlacementCase{"the_hosts_point",
                          {"1200", "10"},
                          "",
                          [](int x, int y, int, int, QRect) { return x == 915 && y == 16; }},
        KwinPlacementCase{"no_point_and_a_bar_at_the_bottom",
                          {"0", "0"},
                          "bottom",
                          [](int x, int y, int, int h, QRect free) {
                              return x == 915 && y + h == free.bottom() - 6;
                          }},
        KwinPlacementCase{
            "no_point_and_a_bar_at_the_top",
            {"0", "0"},
            "top",
            [](int x, int y, int, int, QRect free) { return x == 915 && y == free.top() + 6; }},
        KwinPlacementCase{"no_point_and_no_panel",
                          {"0", "0"},
                          "",
                          [](int x, int y, int, int, QRect) { return x == 915 && y == 6; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A wlroots compositor that lists toplevels without their process and has
// no IPC for their places (phoc, as Phosh runs it): native mousepad is found
// by its app id, its highlighted text graded, the copy shortcut reaches it,
// and a screenshot holds its output with a note that says so. Phosh names
// GNOME in XDG_CURRENT_DESKTOP, but no GNOME Shell owns its bus name: no
// extension is offered.
TEST(OtherWlroots, NativeAppIsFoundByItsAppIdAndGraded) {
    auto& session = sessionOf(Compositor::phoc);
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless phoc for this test: " << session.whyNot();
    session.enter();
    vt::TempDir home;
    std::unique_ptr<wayland::SessionCaptureDesktop> desktop;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        desktop = session::sessionCapture(home.path(), config::kBundleID, nullptr);
        if (desktop->pasteboard() || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(desktop->pasteboard(), nullptr) << "phoc offers data control";
    auto tester = wayland::WaylandClient::connect(true);
    ASSERT_TRUE(tester);

    const auto file = home.write("report.txt", kReport);
    const int pid = session.launch({"mousepad", file.string()},
                                   {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
    struct Stop {
        int pid;
        ~Stop() { ::kill(-pid, SIGTERM); }
    } stop{pid};
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        auto front = desktop->desktop().frontmost();
        return front && front->identity == "org.xfce.mousepad";
    })) << "mousepad never came to the front";
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] {
        tester->pressChord({kCtrl, kA});
        return tester->readText(true, std::chrono::milliseconds(500)) == kReport;
    })) << "mousepad never highlighted its text";

    platform::SteadyClock clock;
    capture::Capture capturer({*desktop, *desktop->pasteboard(), clock});
    const auto app =
        detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    const auto graded = capturer.capture(app);
    ASSERT_TRUE(graded.ok) << graded.note.value_or("");
    EXPECT_EQ(graded.parts.at(0).text, kReport);

    // Without the highlight's owner: the copy shortcut into the window found by its app id.
    ASSERT_TRUE(tester->setClipboard(usersClipboardOf()));
    platform::BlindSelectionDesktop blind(*desktop);
    capture::Capture blindCapturer({blind, *desktop->pasteboard(), clock});
    const auto copied = blindCapturer.capture(app);
    ASSERT_TRUE(copied.ok) << copied.note.value_or("");
    EXPECT_EQ(copied.parts.at(0).text, kReport);

    // Another window in front: the picture must show mousepad all the same.
    const int terminal =
        session.launch({"xfce4-terminal", "--disable-server", "-x", "sleep", "600"},
                       {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
    Stop stopTerminal{terminal};
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        auto front = desktop->desktop().frontmost();
        return front && front->identity == "xfce4-terminal";
    })) << "the terminal never came to the front";
    const auto target = desktop->firstRunning("org.xfce.mousepad");
    ASSERT_TRUE(target);
    const auto shot = capturer.windowShot(*target, app, "text", std::nullopt);
    ASSERT_TRUE(shot.ok) << shot.note.value_or("");
    QImage image;
    ASSERT_TRUE(image.loadFromData(
        QByteArray::fromBase64(QByteArray::fromStdString(*shot.parts.at(0).dataB64)), "PNG"));
    image.save(QString::fromStdString(
        (fs::path(VARNHOLD_BUILD_DIR) / "wayland-output-shot-phoc.png").string()));
    const auto outputs = tester->outputs();
    ASSERT_FALSE(outputs.empty());
    EXPECT_EQ(image.width(), outputs.front().width);
    EXPECT_EQ(image.height(), outputs.front().height);
    long white = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xffffff) == 0xffffff) ++white;
    EXPECT_GT(white, (image.width() / 4) * (image.height() / 4) / 2) << "not mousepad's page";
    const auto note = desktop->shortfall();
    ASSERT_TRUE(note) << "Phosh's GNOME in XDG_CURRENT_DESKTOP hid what phoc lacks";
    EXPECT_NE(note->find("whole screen"), std::string::npos) << *note;

    auto env = session.env();
    env["HOME"] = home.path().string();
    const auto r = vt::runProcess({VARNHOLD_BINARY, "--detect"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["frontmost_bundle"], "org.xfce.mousepad");
    EXPECT_EQ(r.err.find("GNOME Shell extension"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("screenshot of the window's output"), std::string::npos) << r.err;
}

// On XWayland there a window is pictured alone again, through X11.
TEST(OtherWlroots, XWaylandWindowIsPicturedAlone) {
    auto& session = sessionOf(Compositor::phoc);
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless phoc for this test: " << session.whyNot();
    const std::string display = session.xDisplay();
    if (display.empty()) GTEST_SKIP() << "phoc's XWayland did not come up";
    session.enter();
    ::setenv("DISPLAY", display.c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("DISPLAY"); }
    } unset;
    vt::TempDir home;
    const auto desktopOwned = session::sessionCapture(home.path(), config::kBundleID, nullptr);
    auto& desktop = *desktopOwned;
    const int pid = session.launch({"xterm", "-geometry", "40x10", "-bg", "magenta"},
                                   {{"DISPLAY", display}, {"HOME", home.path().string()}});
    struct Stop {
        int pid;
        ~Stop() { ::kill(-pid, SIGTERM); }
    } stop{pid};
    std::optional<platform::RunningApp> front;
    ASSERT_TRUE(vt::XSession::waitFor(20, [&] {
        front = desktop.desktop().frontmost();
        return front && front->identity && !front->identity->empty() &&
               desktop.firstRunning(*front->identity) &&
               desktop.firstRunning(*front->identity)->pid == pid;
    })) << "xterm never came to the front with its X pid";
    platform::SteadyClock clock;
    capture::Capture capturer({desktop, *desktop.pasteboard(), clock});
    const auto png = capturer.frontWindowPNG(pid);
    ASSERT_TRUE(png);
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray::fromStdString(*png), "PNG"));
    // phoc maximises it: what tells is where the picture comes from.
    for (const auto& e : desktop.windowList()) {
        if (e.ownerPid != pid) continue;
        EXPECT_LT(e.number.value_or(0), wayland::SessionCaptureDesktop::kToplevelNumbers)
            << "pictured through the compositor's whole output";
    }
    long magenta = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xffffff) == 0xff00ff) ++magenta;
    EXPECT_GT(magenta, (image.width() / 4) * (image.height() / 4) * 8 / 10);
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
    if (!session.ok())
        VARNHOLD_MISSING(session.missingPackage())
            << "no headless kwin for this test: " << session.whyNot();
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

    const auto desktopOwned = session::sessionCapture(home.path(), config::kBundleID, nullptr);
    auto& desktop = *desktopOwned;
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

// A browser or editor with its text highlighted, graded; then the highlight
// dropped inside the active window, which data control does not see (an
// arrow key here: a headless session has no pointer to click with), graded
// again. Chromium keeps its primary selection then, as it was; the second
// grade must not be that text.
TEST_P(NativeDesktop, HighlightDroppedInsideTheWindowIsNotGraded) {
    struct App {
        const char* name;
        const char* program;
        const char* catalogId;
    };
    const std::vector<App> apps = {{"chromium", "chromium", "chromium"},
                                   {"firefox", "firefox-esr", "firefox"},
                                   {"mousepad", "mousepad", "mousepad"}};
    const std::string page =
        home.write("report.html",
                   std::string("<!doctype html><meta charset=utf-8><body style=margin:0>"
                               "<textarea autofocus style='width:96vw;height:90vh'>\n") +
                       kReport + "</textarea>")
            .string();
    const auto file = home.write("report.txt", kReport).string();
    home.write("ff/user.js",
               "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
               "user_pref(\"datareporting.policy.dataSubmissionPolicyBypassNotification\", true);\n"
               "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
               "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n");
    constexpr std::uint32_t kRight = 106;
    std::ostringstream table;
    for (const auto& a : apps) {
        SCOPED_TRACE(a.name);
        if (::system((std::string("command -v ") + a.program + " >/dev/null 2>&1").c_str()) != 0)
            continue;
        std::vector<std::string> argv;
        if (a.name == std::string("chromium"))
            argv = {"chromium",
                    "--ozone-platform=wayland",
                    "--no-sandbox",
                    "--no-first-run",
                    "--disable-gpu",
                    "--password-store=basic",
                    "--user-data-dir=" + (home.path() / "chromium").string(),
                    "file://" + page};
        else if (a.name == std::string("firefox"))
            argv = {a.program, "--no-remote", "--profile", (home.path() / "ff").string(),
                    "file://" + page};
        else
            argv = {a.program, file};
        std::map<std::string, std::string> env = {{"GDK_BACKEND", "wayland"},
                                                  {"MOZ_ENABLE_WAYLAND", "1"},
                                                  {"HOME", home.path().string()}};
        if (a.name == std::string("firefox")) {
            // Firefox refuses to run as root in a runtime directory of another
            // user (sway's is nobody's): one of its own, the socket by its path.
            const auto runtime = home.path() / "ff-run";
            fs::create_directories(runtime);
            fs::permissions(runtime, fs::perms::owner_all);
            const auto sessionEnv = session->env();
            env["XDG_RUNTIME_DIR"] = runtime.string();
            env["WAYLAND_DISPLAY"] =
                (fs::path(*sessionEnv.at("XDG_RUNTIME_DIR")) / *sessionEnv.at("WAYLAND_DISPLAY"))
                    .string();
        }
        const int launched =
            session->launch(argv, env, home.path() / (std::string(a.name) + ".log"));
        std::optional<platform::RunningApp> front;
        const bool identified = vt::XSession::waitFor(60, [&] {
            front = desktop->desktop().frontmost();
            if (!front || !front->identity) return false;
            const auto* entry = shippedCatalog().appForBundleId(*front->identity);
            return entry && entry->id == a.catalogId;
        });
        EXPECT_TRUE(identified)
            << a.name << " never came to the front as " << a.catalogId
            << "; in front: " << (front ? front->identity.value_or("?") : std::string("nothing"))
            << "\n"
            << files::readFile(home.path() / (std::string(a.name) + ".log")).value_or("");
        if (!identified) {
            ::kill(-launched, SIGTERM);
            continue;
        }
        const bool highlighted = vt::XSession::waitFor(30, [&] {
            tester->pressChord({kCtrl, kA});
            return tester->readText(true, std::chrono::milliseconds(500)) == kReport;
        });
        EXPECT_TRUE(highlighted) << a.name << " never highlighted its text";
        ASSERT_TRUE(tester->setClipboard(usersClipboard()));
        const auto app =
            detection::AppDetector::resolve(*front->identity, std::nullopt, shippedCatalog());
        const auto live = capturer(*desktop).capture(app);
        const bool exact = live.ok && live.parts.at(0).text == kReport;
        EXPECT_TRUE(exact) << live.note.value_or("");

        tester->pressChord({kRight});
        const auto stale = capturer(*desktop).capture(app);
        const bool keptPrimary = desktop->selectionOwnerPid() == front->pid;
        const bool refused = !(stale.ok && stale.parts.at(0).text);
        EXPECT_TRUE(refused) << a.name << " graded the text it no longer shows: "
                             << stale.parts.at(0).text.value_or("");
        const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
        EXPECT_TRUE(after && sorted(*after) == sorted(usersClipboard())) << "clipboard changed";
        table << "| " << GetParam().name << " | " << a.name << " | " << (identified ? "yes" : "no")
              << " | " << (exact ? "yes" : "no") << " | "
              << (refused ? (stale.ok ? "yes (screenshot)" : "yes (nothing)") : "**no**") << " | "
              << (keptPrimary ? "kept" : "dropped") << " |\n";
        ::kill(-launched, SIGTERM);
        ::kill(*front->pid, SIGTERM);
        vt::XSession::waitFor(10, [&] {
            const auto f = desktop->desktop().frontmost();
            return !f || f->pid != front->pid;
        });
    }
    std::ofstream(fs::path(VARNHOLD_BUILD_DIR) /
                  (std::string("wayland-stale-") + GetParam().name + ".md"))
        << table.str();
    std::printf("%s", table.str().c_str());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv); // KWin's screenshot service is reached through QtDBus
    return RUN_ALL_TESTS();
}
