/*
 * Checks the JSON line of --detect at three levels: the formatting function with values made by
 * hand, runDetect with a fake desktop, and the real binary as a child process. The first two fix
 * the complete text. The binary also sees the processes of the machine it runs on, so its tests
 * compare only the start of the line or a single agent entry.
 */
#include <gtest/gtest.h>

#include "launcher/detect_probe.h"
#include "platform/fake/fake_desktop.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold;
using detection::DetectedAgent;
using detection::DetectedApp;
using varnhold::testing::runProcess;
using varnhold::testing::TempDir;

// app_name comes from the catalog entry, not from the front window: the front app calls itself
// Figma, but the line shows the quoted catalog name. Gemini, with both of its flags false, is left
// out of the agents.
TEST(ProbeLine, ShapeAndEscaping) {
    catalog::CatalogApp figma;
    figma.id = "figma";
    figma.name = "Fig \"ma\"";
    figma.primaryModality = "ui_ux";
    DetectedApp front{"com.figma.Desktop", "Figma", figma};
    std::vector<DetectedAgent> agents = {
        {"claude_code", "Claude Code", detection::AgentKind::codingHarness, true, true, true},
        {"gemini", "Gemini", detection::AgentKind::desktopAgent, false, false, std::nullopt},
        {"ollama", "Ollama", detection::AgentKind::localModel, true, true, std::nullopt}};
    EXPECT_EQ(launcher::probeLine(front, 120, agents),
              R"({"frontmost_bundle":"com.figma.Desktop","detected_app":"figma",)"
              R"("app_name":"Fig \"ma\"","modality":"ui_ux","supported":true,"catalog_apps":120,)"
              R"("agents":[{"id":"claude_code","running":true,"wired":true},)"
              R"({"id":"ollama","running":true,"wired":null}]})");
    // Without a catalog match the name of the front app is not used either, so three fields stay
    // empty. The tab in the bundle id must come out as a backslash and a t.
    EXPECT_EQ(launcher::probeLine(DetectedApp{"x\ty", "x", std::nullopt}, 0, {}),
              R"({"frontmost_bundle":"x\ty","detected_app":"","app_name":"","modality":"",)"
              R"("supported":false,"catalog_apps":0,"agents":[]})");
}

TEST(ProbeLine, DetectsThroughThePlatform) {
    TempDir home;
    // This table in the configuration is what makes codex count as wired. The entry is listed
    // although no codex process is running.
    home.write(".codex/config.toml", "[mcp_servers.quorvel]\n");
    platform::FakeDesktop desktop;
    desktop.front = platform::RunningApp{"com.unknown.App", "Unknown", 7};
    desktop.processes = {"ollama"};
    std::ostringstream out;
    // One fake object fills three parameters of the probe. Unlike probeLine, this call ends its
    // output with a newline.
    launcher::runDetect(catalog::AppCatalog(), desktop, desktop, desktop, home.path(), out);
    EXPECT_EQ(out.str(), R"({"frontmost_bundle":"com.unknown.App","detected_app":"","app_name":"",)"
                         R"("modality":"","supported":false,"catalog_apps":0,"agents":[)"
                         R"({"id":"codex","running":false,"wired":true},)"
                         R"({"id":"ollama","running":true,"wired":null}]})"
                         "\n");
}

// Repeats the codex case through the real binary. With no display the front app fields are empty,
// and that is neither an error nor worth a message.
TEST(DetectCli, WithoutADisplay) {
    TempDir home;
    home.write(".codex/config.toml", "[mcp_servers.quorvel]\n");
    auto r = runProcess({VARNHOLD_BINARY, "--detect"},
                        {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with(R"({"frontmost_bundle":"","detected_app":"","app_name":"",)"
                                  R"("modality":"","supported":false,"catalog_apps":)"))
        << r.out;
    EXPECT_NE(r.out.find(R"({"id":"codex","running":false,"wired":true})"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(DetectCli, EmptyCatalogWarnsOnStandardErrorOnly) {
    TempDir prefix;
    std::filesystem::create_directories(prefix.path() / "bin");
    auto exe = prefix.path() / "bin/varnhold"; // no share/varnhold beside it
    std::filesystem::copy_file(VARNHOLD_BINARY, exe);
    // The program's modules (the probe among them) do come along.
    std::filesystem::copy(std::filesystem::path(VARNHOLD_BINARY).parent_path().parent_path() /
                              "lib",
                          prefix.path() / "lib", std::filesystem::copy_options::recursive);
    // An empty DISPLAY is treated like a missing one: the catalog warning is all that standard
    // error may hold, with no complaint about the display.
    auto r =
        runProcess({exe.string(), "--detect"}, {{"HOME", prefix.path().string()}, {"DISPLAY", ""}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with(R"({"frontmost_bundle":"","detected_app":"","app_name":"",)"
                                  R"("modality":"","supported":false,"catalog_apps":0,"agents":[)"))
        << r.out;
    EXPECT_EQ(r.err, "varnhold: WARNING \u2014 app-catalog.json failed to load; running with "
                     "an empty catalog (Grade disabled).\n");
}

// A copy of sleep under another file name gives the system a process called ollama without the
// real program.
TEST(DetectCli, AnOllamaProcessRuns) {
    TempDir home;
    auto exe = home.path() / "ollama";
    std::filesystem::copy_file("/bin/sleep", exe);
    // Must be a named object that lives past the probe, and it has to start first. The 30 seconds
    // also limit how long the process can last by itself.
    varnhold::testing::BackgroundProcess ollama({exe.string(), "30"});
    auto r = runProcess({VARNHOLD_BINARY, "--detect"},
                        {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}});
    EXPECT_NE(r.out.find(R"({"id":"ollama","running":true,"wired":null})"), std::string::npos)
        << r.out;
}

} // namespace
