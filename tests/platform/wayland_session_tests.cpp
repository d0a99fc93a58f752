#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include <QByteArray>
#include <QImage>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "capture/capture.h"
#include "catalog/app_catalog.h"
#include "eval/eval_bridge.h"
#include "platform/clock.h"
#include "platform/fake/blind_selection_desktop.h"
#include "platform/net/curl_http_client.h"
#include "platform/wayland/session_capture.h"
#include "platform/wayland/wayland_client.h"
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
constexpr std::uint32_t kCtrl = 29, kA = 30, kC = 46;

constexpr const char* kReport = "Quarterly report\nRevenue rose 4 % — costs fell.\n";

vt::WaylandSession* session = nullptr;
vt::WaylandSession* kwin = nullptr;

const catalog::AppCatalog& shippedCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(
            *files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json"));
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

// foot as a terminal that copies with neither chord (as xterm).
const catalog::AppCatalog& terminalCatalog() {
    static const catalog::AppCatalog c = [] {
        auto loaded = catalog::AppCatalog::load(R"({"schema":"brindo.app-catalog/1","version":"t",
          "modalities":["code","text"],"categories":[{"id":"terminals","label":"Terminals"}],
          "apps":[{"id":"xterm","name":"Foot","category":"terminals","vertical":"engineering",
          "bundle_ids":["foot"],"web_hosts":[],"modalities":["code"],"primary_modality":"code",
          "capture":"selection","connector":"native_gui","tier":"full","workflow_nodes":[]}]})");
        return std::get<catalog::AppCatalog>(loaded);
    }();
    return c;
}

class SwayDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session->ok()) GTEST_SKIP() << "no headless sway for this test: " << session->whyNot();
        session->enter();
        desktop = std::make_unique<wayland::SessionCaptureDesktop>(home.path(), config::kBundleID, nullptr);
        tester = wayland::WaylandClient::connect(true);
        ASSERT_TRUE(tester) << "the test cannot reach the compositor";
        ASSERT_NE(desktop->pasteboard(), nullptr) << "sway offers data control";
    }
    void TearDown() override {
        for (int pid : pids) ::kill(-pid, SIGTERM);
    }
    capture::Capture capturer(platform::CaptureDesktop& d) {
        return capture::Capture({d, *desktop->pasteboard(), clock, [this] { return std::optional(tmp.path()); }});
    }
    // Starts a native client and waits until it is the front application.
    int startInFront(const std::vector<std::string>& argv, const std::string& identity) {
        const int pid = session->launch(argv, {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
        pids.push_back(pid);
        EXPECT_TRUE(vt::XSession::waitFor(20, [&] {
            auto front = desktop->desktop().frontmost();
            return front && front->identity == identity;
        })) << argv[0] << " never came to the front";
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

    vt::TempDir home, tmp;
    platform::SteadyClock clock;
    std::unique_ptr<wayland::SessionCaptureDesktop> desktop;
    std::unique_ptr<wayland::WaylandClient> tester;
    std::vector<int> pids;
};

TEST_F(SwayDesktop, DetectReportsTheNativeFrontAppAndWhatTheCompositorOffers) {
    startInFront({"mousepad"}, "org.xfce.mousepad");
    auto env = session->env();
    env["HOME"] = home.path().string();
    const auto r = vt::runProcess({VARNHOLD_BINARY, "--detect"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["frontmost_bundle"], "org.xfce.mousepad");
    EXPECT_EQ(line["detected_app"], "mousepad");
    EXPECT_EQ(line["app_name"], "Mousepad");
    EXPECT_NE(r.err.find("varnhold: Wayland session: native windows through the compositor (front app, "
                         "primary selection, clipboard, copy shortcut, window screenshot)"),
              std::string::npos)
        << r.err;
}

// The highlighted text is taken from the primary selection: no keystroke,
// the clipboard untouched; and it reaches the eval service as it is.
TEST_F(SwayDesktop, HighlightedTextIsGradedWithTheClipboardLeftAlone) {
    ASSERT_TRUE(tester->setClipboard(usersClipboard()));
    mousepadWithSelection();
    const auto app = detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    const auto result = capturer(*desktop).capture(app);
    ASSERT_TRUE(result.ok) << result.note.value_or("");
    EXPECT_EQ(result.parts.at(0).text, kReport);
    EXPECT_EQ(result.note, std::nullopt);
    const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(*after), sorted(usersClipboard()));

    vt::TempDir logs;
    const auto log = logs.path() / "requests.jsonl";
    vt::PipedProcess service(
        {"python3", std::string(VARNHOLD_SOURCE_DIR) + "/tests/fake_eval_service.py", "--log", log.string()}, {});
    const std::string port = service.line(10);
    ASSERT_FALSE(port.empty()) << "the fake eval service did not start";
    net::CurlHttpClient http;
    eval::EvalBridge::Context ctx{http, clock, "http://127.0.0.1:" + port};
    const auto verdict = eval::EvalBridge::grade(ctx, result.parts, result.modality, std::nullopt, std::nullopt, "grade",
                                     "test-key", 30);
    EXPECT_EQ(verdict.error, std::nullopt);
    const auto first = nlohmann::json::parse(files::readFile(log)->substr(0, files::readFile(log)->find('\n')));
    const auto body = nlohmann::json::parse(first["body"].get<std::string>());
    EXPECT_NE(body.dump().find(nlohmann::json(kReport).dump()), std::string::npos) << body.dump();
}

// Without a usable primary selection the capture activates the window and
// sends Ctrl+C through the virtual keyboard; afterwards the clipboard holds
// every type the user had, not only its text.
TEST_F(SwayDesktop, CopyShortcutReadsTheSelectionAndRestoresEveryClipboardType) {
    ASSERT_TRUE(tester->setClipboard(usersClipboard()));
    mousepadWithSelection();
    // Another window in front: the capture must bring mousepad back itself.
    startInFront({"foot", "-e", "sleep", "600"}, "foot");
    platform::BlindSelectionDesktop blind(*desktop);
    const auto app = detection::AppDetector::resolve("org.xfce.mousepad", std::nullopt, shippedCatalog());
    const auto result = capturer(blind).capture(app);
    ASSERT_TRUE(result.ok) << result.note.value_or("");
    EXPECT_EQ(result.parts.at(0).text, kReport);
    const auto after = tester->readClipboard(1 << 20, std::chrono::seconds(2));
    ASSERT_TRUE(after);
    EXPECT_EQ(sorted(*after), sorted(usersClipboard()));
}

TEST_F(SwayDesktop, WindowScreenshotHoldsThatWindowsPixels) {
    const int pid = startInFront({"foot", "-o", "colors.background=ff00ff", "-o", "cursor.color=ff00ff ff00ff",
                                  "-e", "sleep", "600"},
                                 "foot");
    // Until sway has tiled it and foot has drawn at that size.
    QImage image;
    vt::XSession::waitFor(10, [&] {
        auto png = capturer(*desktop).frontWindowPNG(pid);
        return png && image.loadFromData(QByteArray::fromStdString(*png), "PNG") && image.width() == 1280 &&
               (image.pixel(640, 400) & 0xffffff) == 0xff00ff;
    });
    image.save(QString::fromStdString((fs::path(VARNHOLD_BUILD_DIR) / "wayland-window-shot.png").string()));
    // sway tiles the only window over the whole 1280x800 output.
    EXPECT_EQ(image.width(), 1280);
    EXPECT_EQ(image.height(), 800);
    long magenta = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4)
            if ((image.pixel(x, y) & 0xffffff) == 0xff00ff) ++magenta;
    EXPECT_GT(magenta, (image.width() / 4) * (image.height() / 4) * 9 / 10);
}

// A terminal whose copy chord would interrupt its job gets no key at all.
TEST_F(SwayDesktop, TerminalWithoutACopyChordGetsNoKeystroke) {
    const auto log = home.path() / "typed.log";
    startInFront({"foot", "-e", "sh", "-c", "stty raw -echo; exec cat > " + log.string()}, "foot");
    ASSERT_TRUE(vt::XSession::waitFor(10, [&] { return fs::exists(log); }));
    const auto app = detection::AppDetector::resolve("foot", std::nullopt, terminalCatalog());
    ASSERT_TRUE(app.supported());
    const auto result = capturer(*desktop).capture(app);
    EXPECT_TRUE(result.ok); // graded as a screenshot instead
    EXPECT_EQ(files::readFile(log), "");
    // The check would have seen a keystroke: Ctrl+C arrives as ^C.
    tester->pressChord({kCtrl, kC});
    EXPECT_TRUE(vt::XSession::waitFor(5, [&] { return files::readFile(log) == "\x03"; }));
}

// KWin lists its windows (with pid and geometry) only to programs its
// desktop entries authorise.
TEST(KwinDesktop, DetectReportsTheNativeFrontAppToAnAuthorisedProgram) {
    if (!kwin->ok()) GTEST_SKIP() << "no headless KWin for this test: " << kwin->whyNot();
    vt::TempDir home;
    const int pid = kwin->launch({"mousepad"}, {{"GDK_BACKEND", "wayland"}, {"HOME", home.path().string()}});
    auto env = kwin->env();
    env["HOME"] = home.path().string();
    vt::ProcessResult r;
    const bool seen = vt::XSession::waitFor(20, [&] {
        r = vt::runProcess({VARNHOLD_BINARY, "--detect"}, env);
        return r.out.find("\"frontmost_bundle\":\"org.xfce.mousepad\"") != std::string::npos;
    });
    ::kill(-pid, SIGTERM);
    ASSERT_TRUE(seen) << r.out << r.err;
    const auto line = nlohmann::json::parse(r.out);
    EXPECT_EQ(line["detected_app"], "mousepad");
    // What KWin 5.27 does not offer is said, and the X11 path serves there.
    EXPECT_NE(r.err.find("native windows through the compositor (front app, primary selection, clipboard); "
                         "no zwp_virtual_keyboard_manager_v1: no copy shortcut for native windows"),
              std::string::npos)
        << r.err;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    vt::WaylandSession sway(vt::WaylandSession::Compositor::sway);
    session = &sway;
    vt::WaylandSession plasma(vt::WaylandSession::Compositor::kwin, {VARNHOLD_BINARY});
    kwin = &plasma;
    return RUN_ALL_TESTS();
}
