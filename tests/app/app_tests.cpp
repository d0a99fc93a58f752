#include <gtest/gtest.h>

#include <fstream>

#include "app/app_delegate.h"
#include "app/catalog_download.h"
#include "app/global_shortcut.h"
#include "platform/dbus/desktop_notifier.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Answers every request with one body; remembers what was asked.
struct CannedHttp final : platform::HttpClient {
    std::optional<platform::HttpResponse> reply;
    std::vector<std::string> urls;
    std::optional<platform::HttpResponse> send(const platform::HttpRequest& r) override {
        urls.push_back(r.url);
        return reply;
    }
};

const std::string kCatalog = R"({"version":"2","apps":[{"id":"a","name":"A","bundle_ids":["x.a"]}]})";

TEST(CatalogDownload, StoresOnlyADecodableCatalogOverHttps) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<platform::HttpResponse> reply;
        bool written;
    };
    const Case cases[] = {
        {"Valid", "https://example.test/c.json", platform::HttpResponse{200, kCatalog}, true},
        {"HtmlErrorPage", "https://example.test/c.json", platform::HttpResponse{502, "<html>Bad gateway</html>"}, false},
        {"NoBody", "https://example.test/c.json", std::nullopt, false},
        {"PlainHttp", "http://example.test/c.json", platform::HttpResponse{200, kCatalog}, false},
        {"NotFoundWithACatalogBody", "https://example.test/c.json", platform::HttpResponse{404, kCatalog}, false},
        {"ServerErrorWithACatalogBody", "https://example.test/c.json", platform::HttpResponse{500, kCatalog}, false},
        {"PartialContent", "https://example.test/c.json", platform::HttpResponse{206, kCatalog}, false},
        {"TrailingGarbageAfterANul", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string("\0\0<html>", 8)}, false},
        {"NoApps", "https://example.test/c.json", platform::HttpResponse{200, R"({"version":"3","apps":[]})"}, false},
        {"TooLarge", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string(app::kCatalogDownloadLimit, ' ')}, false},
    };
    for (const auto& c : cases) {
        vt::TempDir dir;
        const auto target = dir.path() / ".brindo" / "app-catalog.json";
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target) << "previous";
        CannedHttp http;
        http.reply = c.reply;
        app::refreshRemoteCatalog(http, c.url, target.parent_path(), nullptr);
        EXPECT_EQ(files::readFile(target), c.written ? kCatalog : "previous") << c.name;
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1) << c.name;
    }
}

TEST(AppDelegate, ReportUrlEncodesTheRunId) {
    EXPECT_EQ(app::AppDelegate::reportUrl("run-1"), "https://varnhold.app/console?run=run-1");
    EXPECT_EQ(app::AppDelegate::reportUrl("a b&c=d#e"), "https://varnhold.app/console?run=a%20b%26c%3Dd%23e");
}

TEST(GradeShortcut, ParsesWhatUsersWrite) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<app::KeyCombo> combo;
    };
    const Case cases[] = {
        {"Default", "Ctrl+Alt+G", app::KeyCombo{XK_g, ControlMask | Mod1Mask}},
        {"LowerCaseAndSpaces", "ctrl + alt + g", app::KeyCombo{XK_g, ControlMask | Mod1Mask}},
        {"SuperShiftDigit", "Super+Shift+5", app::KeyCombo{XK_5, Mod4Mask | ShiftMask}},
        {"ControlSpelledOut", "Control+F9", app::KeyCombo{XK_F9, ControlMask}},
        {"FunctionKeyAlone", "F8", app::KeyCombo{XK_F8, 0}},
        {"LowerFunctionKey", "alt+f10", app::KeyCombo{XK_F10, Mod1Mask}},
        {"NamedKey", "Ctrl+Alt+space", app::KeyCombo{XK_space, ControlMask | Mod1Mask}},
        {"PlainLetterWouldEatTyping", "G", std::nullopt},
        {"ShiftLetterWouldEatTyping", "Shift+G", std::nullopt},
        {"UnknownModifier", "Hyper+G", std::nullopt},
        {"UnknownKey", "Ctrl+Nokey", std::nullopt},
        {"TrailingPlus", "Ctrl+", std::nullopt},
        {"Empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parseShortcut(c.text), c.combo) << c.name;
}

TEST(Notification, BodyIsEscapedForServersThatReadMarkup) {
    using varnhold::dbus::DesktopNotifier;
    const QString flaw = "hierarchy: two <h1> & no <main> — fix it";
    EXPECT_EQ(DesktopNotifier::bodyFor(flaw, true), "hierarchy: two &lt;h1&gt; &amp; no &lt;main&gt; — fix it");
    EXPECT_EQ(DesktopNotifier::bodyFor(flaw, false), flaw);
}

TEST(GradeShortcut, PortalNotation) {
    EXPECT_EQ(app::portalTrigger({XK_g, ControlMask | Mod1Mask}), "CTRL+ALT+g");
    EXPECT_EQ(app::portalTrigger({XK_F9, Mod4Mask | ShiftMask}), "SHIFT+LOGO+F9");
    EXPECT_EQ(app::portalTrigger({XK_space, ControlMask}), "CTRL+space");
}

TEST(GradeShortcut, SettingTurnsItOffWhenEmpty) {
    EXPECT_EQ(app::gradeShortcutText(std::nullopt), "Ctrl+Alt+G");
    EXPECT_EQ(app::gradeShortcutText(""), std::nullopt);
    EXPECT_EQ(app::gradeShortcutText("  "), std::nullopt);
    EXPECT_EQ(app::gradeShortcutText(" Super+G "), "Super+G");
}

} // namespace
