/*
 * Runs the built program as a child process with no display and judges it from outside: exit
 * status, both output streams and the files it leaves. The first three tests pass `--render` with
 * a target path, and the last passes no arguments and expects a refusal. Each test that writes
 * uses its own temporary directory.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

// No display at all: the render must not need one.
const std::map<std::string, std::optional<std::string>> kHeadless = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}};

TEST(Render, WritesA720PixelPngWithoutADisplay) {
    TempDir dir;
    auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    // The shared map is const, so the test adds HOME to a copy. Pointing HOME into the temporary
    // directory lets the last check see what the run left there.
    auto env = kHeadless;
    env["HOME"] = home.string();
    const auto out = dir.path() / "out.png";
    auto r = runProcess({VARNHOLD_BINARY, "--render", out.string(), "--demo"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    QImage image(QString::fromStdString(out.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 720);
    // The height is not fixed: it is read from the PNG, so the printed size must agree with the
    // file.
    EXPECT_EQ(r.out,
              "rendered -> " + out.string() + " (720x" + std::to_string(image.height()) + ")\n");
    EXPECT_EQ(r.out.find("WINDOW_ID="), std::string::npos); // the render wins over --demo
    // The panel grey reaches the corners.
    EXPECT_EQ(image.pixel(0, 0), qRgb(28, 28, 28));
    EXPECT_FALSE(std::filesystem::exists(home / ".brindo")); // a render installs nothing
}

TEST(Render, CatalogWithoutTheDemoAppStillRenders) {
    TempDir dir;
    auto catalog = dir.write("c.json", R"({"version":"1","apps":[]})");
    auto r = runProcess({VARNHOLD_BINARY, "--render", (dir.path() / "o.png").string(), "--catalog",
                         catalog.string()},
                        kHeadless);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("rendered -> ", 0), 0u);
}

TEST(Render, UnwritablePathSaysWhyWithStatus3) {
    TempDir dir;
    // Nothing creates the directory "missing", so the file cannot be opened there.
    auto r = runProcess({VARNHOLD_BINARY, "--render", (dir.path() / "missing" / "o.png").string()},
                        kHeadless);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("render: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(TrayMode, WithoutADisplaySaysSo) {
    auto r = runProcess({VARNHOLD_BINARY}, kHeadless);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no X display"), std::string::npos) << r.err;
}

} // namespace
