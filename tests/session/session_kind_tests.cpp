/*
 * Checks how a session's kind follows from its environment variables, and that the Wayland desktop
 * without a compositor answers through the X half it was given. The first part is a table: each
 * row holds a map of variables, which the test body wraps in a lookup function and passes to
 * `kindOf`. The second part moves a scripted X half into a `SessionDesktop` and compares the
 * answers with the script, once with the display up and once with it down.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/wayland/session_desktop.h"
#include "session/session.h"
#include "support/temp_dir.h"

namespace {

using varnhold::session::Kind;

// `name` becomes part of the gtest name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct KindCase {
    const char* name;
    std::map<std::string, std::string> env;
    Kind kind;
};

class SessionKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(SessionKind, FromTheEnvironment) {
    const auto& c = GetParam();
    // A variable missing from the row gives nullopt, while one set to "" gives an empty string.
    // The empty_wayland_display row depends on that difference reaching `kindOf`.
    const auto env = [&c](const std::string& name) -> std::optional<std::string> {
        const auto it = c.env.find(name);
        return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(varnhold::session::kindOf(env), c.kind);
}

// The lambda at the end names each case after its row, as in
// Env/SessionKind.FromTheEnvironment/sway, instead of by its index.
INSTANTIATE_TEST_SUITE_P(
    Env, SessionKind,
    ::testing::Values(
        KindCase{"nothing_set", {}, Kind::x11}, KindCase{"x11", {{"DISPLAY", ":0"}}, Kind::x11},
        KindCase{"empty_wayland_display", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, Kind::x11},
        KindCase{"sway",
                 {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}},
                 Kind::wayland},
        KindCase{"kde",
                 {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
                 Kind::wayland},
        KindCase{"gnome_wayland",
                 {{"WAYLAND_DISPLAY", "wayland-0"},
                  {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                  {"XDG_SESSION_TYPE", "wayland"}},
                 Kind::gnome},
        KindCase{"gnome_without_session_type",
                 {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
                 Kind::gnome},
        // GNOME on X11 sees everything through the X server.
        KindCase{"gnome_x11",
                 {{"DISPLAY", ":0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_TYPE", "x11"}},
                 Kind::x11},
        // A nested compositor inside GNOME on X11: that compositor's protocols.
        KindCase{"compositor_in_gnome_x11",
                 {{"WAYLAND_DISPLAY", "wayland-1"},
                  {"XDG_CURRENT_DESKTOP", "GNOME"},
                  {"XDG_SESSION_TYPE", "x11"}},
                 Kind::wayland}),
    [](const auto& info) { return std::string(info.param.name); });

// The X server's half as the factory hands it in, answering what the test sets.
struct HandedX final : varnhold::wayland::XWindows {
    std::optional<varnhold::platform::RunningApp> front;
    std::vector<varnhold::platform::RunningApp> apps;
    bool up = true;
    std::optional<varnhold::platform::RunningApp> frontmost() override { return front; }
    std::vector<varnhold::platform::RunningApp> running() override { return apps; }
    // Independent of `front` and `apps`, so a test can report a lost connection while the windows
    // still answer.
    bool connected() const override { return up; }
    varnhold::xdg::WindowFacts factsOf(unsigned long) override { return {}; }
};

// Without a compositor the Wayland backend answers with what it was handed.
TEST(WaylandBackendWithoutCompositor, AnswersThroughTheHandedInXHalf) {
    varnhold::testing::TempDir home;
    const varnhold::platform::RunningApp mousepad{"org.xfce.mousepad", "Mousepad", 42};
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "display up" : "display down");
        auto x = std::make_unique<HandedX>();
        // The fields are filled in before the move below, which leaves `x` null. Each pass
        // therefore needs a new object.
        x->front = mousepad;
        x->apps = {mousepad};
        x->up = up;
        varnhold::wayland::SessionDesktop desktop(home.path(), "app.varnhold.Companion",
                                                  std::move(x), nullptr, nullptr);
        // The app is expected in both passes: only `xConnected` follows `up`.
        EXPECT_EQ(desktop.frontmost(), mousepad);
        EXPECT_EQ(desktop.running(), std::vector{mousepad});
        EXPECT_EQ(desktop.xConnected(), up);
    }
}

} // namespace
