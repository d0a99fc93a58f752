#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/x11/x11_desktop.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace {
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;
using varnhold::testing::XSession;

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.ok()) GTEST_SKIP() << "no X server for this test: " << session.whyNot();
    }
    nlohmann::json detect() {
        auto r = runProcess({VARNHOLD_BINARY, "--detect"},
                            {{"HOME", home.path().string()}, {"DISPLAY", session.display()}});
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    XSession session;
    TempDir home;
};

TEST_F(X11Desktop, MousepadInFrontIsDetected) {
    auto file = home.write("notes.txt", "Known text.\n");
    session.launch({"mousepad", file.string()}, home.path().string());
    nlohmann::json line;
    ASSERT_TRUE(XSession::waitFor(20, [&] {
        line = detect();
        return !line.is_discarded() && line["frontmost_bundle"] == "org.xfce.mousepad";
    })) << line.dump();
    EXPECT_EQ(line["detected_app"], "mousepad");
    EXPECT_EQ(line["supported"], true);
    EXPECT_EQ(line["modality"], "text");

    ::setenv("DISPLAY", session.display().c_str(), 1);
    varnhold::x11::X11Desktop desktop(home.path(), "app.varnhold.Companion");
    ASSERT_TRUE(desktop.connected());
    auto front = desktop.frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->name, "Mousepad");
    ASSERT_TRUE(front->pid);
    bool listed = false;
    for (const auto& app : desktop.running())
        listed = listed || (app.identity == "org.xfce.mousepad" && app.pid == front->pid);
    EXPECT_TRUE(listed);
}

TEST_F(X11Desktop, NoActiveWindowIsNothing) {
    ::setenv("DISPLAY", session.display().c_str(), 1);
    varnhold::x11::X11Desktop desktop(home.path(), "app.varnhold.Companion");
    EXPECT_TRUE(desktop.connected());
    EXPECT_FALSE(desktop.frontmost());
    auto line = detect();
    EXPECT_EQ(line["frontmost_bundle"], "");
}

TEST(X11DesktopOffline, UnreachableDisplayIsNothing) {
    ::setenv("DISPLAY", ":999", 1);
    varnhold::x11::X11Desktop desktop("/nonexistent", "id");
    EXPECT_FALSE(desktop.connected());
    EXPECT_FALSE(desktop.frontmost());
    EXPECT_TRUE(desktop.running().empty());
}

} // namespace
