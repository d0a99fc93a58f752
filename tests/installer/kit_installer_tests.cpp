#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "build_config.h"
#include "detection/harness_config.h"
#include "installer/kit_installer.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {
using namespace varnhold::installer;
namespace fs = std::filesystem;
namespace vt = varnhold::testing;

struct RecordingAlerts final : Alerts {
    std::vector<std::string> titles, texts;
    int answer = 0;
    void show(const std::string& title, const std::string& text, AlertStyle) override {
        titles.push_back(title);
        texts.push_back(text);
    }
    int ask(const std::string& title, const std::string& text, AlertStyle,
            const std::vector<std::string>& buttons) override {
        titles.push_back(title);
        texts.push_back(text);
        EXPECT_EQ(buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
        return answer;
    }
};

// A temporary home, a prefix the app "runs from", and the real kit.
struct Machine {
    vt::TempDir root;
    fs::path home;
    fs::path prefix = root.path() / "prefix";
    RecordingAlerts alerts;
    std::vector<std::string> opened, commands;
    bool python = true, realShell = true, noPersist = false, noOpen = false;
    int terminated = 0;

    explicit Machine(const std::string& homeName = "home") : home(root.path() / homeName) {
        fs::create_directories(home);
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "share");
        vt::runProcess({"cp", "-r", VARNHOLD_RESOURCES, (prefix / "share").string()});
        std::ofstream(prefix / "bin/varnhold") << "#!/bin/sh\n";
        fs::create_directories(prefix / varnhold::config::kModuleSubdir);
        std::ofstream(prefix / varnhold::config::kModuleSubdir / "libvarnhold_gui.so") << "module";
    }
    KitInstaller installer() {
        return KitInstaller({home, prefix / "share/varnhold", prefix, "app.varnhold.Companion",
                             "https://varnhold.app/connect?from=macos-app", noPersist, noOpen,
                             [this] { return python; },
                             [this](const std::string& cmd) {
                                 commands.push_back(cmd);
                                 if (!realShell) return 0;
                                 return vt::runProcess({"/bin/sh", "-c", cmd},
                                                       {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}})
                                     .exitCode;
                             },
                             [this](const std::string& url) { opened.push_back(url); },
                             [this] { ++terminated; }, alerts});
    }
    bool exists(const fs::path& rel) const { return fs::exists(home / rel); }
};

TEST(KitInstaller, WithoutPythonOnlyTheAlert) {
    Machine m;
    m.python = false;
    auto inst = m.installer();
    inst.runInstall(true);
    EXPECT_EQ(m.alerts.titles, (std::vector<std::string>{"Python 3 is required"}));
    EXPECT_EQ(m.alerts.texts[0],
              "Varnhold runs the validator with python3, which isn’t installed. Install python3 with your "
              "package manager (for example: sudo apt install python3), then choose “Wire my tools” "
              "from the menu.");
    EXPECT_FALSE(m.exists(".brindo"));
    EXPECT_TRUE(m.commands.empty());
    EXPECT_TRUE(m.opened.empty());
    EXPECT_FALSE(inst.isInstalled());
}

TEST(KitInstaller, FirstRunCopiesTheKitPersistsAndOpensTheConnectPage) {
    struct Case {
        bool noOpen, noPersist;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        Machine m;
        m.noOpen = c.noOpen;
        m.noPersist = c.noPersist;
        m.realShell = false;
        fs::create_directories(m.prefix / "share/varnhold/kit/standing/._resource-fork");
        auto inst = m.installer();
        inst.runInstall(true);
        EXPECT_TRUE(inst.isInstalled());
        for (const char* f : {".brindo/validate.py", ".brindo/brindo_install.py", ".brindo/standing/policy.md",
                              ".brindo/app-catalog.json"})
            EXPECT_TRUE(m.exists(f)) << f;
        EXPECT_FALSE(m.exists(".brindo/standing/._resource-fork"));
        EXPECT_TRUE(m.alerts.titles.empty()); // the first run reports nothing
        EXPECT_EQ(m.opened.size(), c.noOpen ? 0u : 1u);
        EXPECT_EQ(m.exists(".config/autostart/app.varnhold.Companion.desktop"), !c.noPersist);
        EXPECT_EQ(m.exists(".local/share/applications/app.varnhold.Companion.desktop"), !c.noPersist);
        EXPECT_EQ(m.exists(".local/opt/varnhold/bin/varnhold"), !c.noPersist);
        EXPECT_EQ(m.exists(".local/opt/varnhold/share/varnhold/kit/validate.py"), !c.noPersist);
        EXPECT_EQ(m.exists(fs::path(".local/opt/varnhold") / varnhold::config::kModuleSubdir / "libvarnhold_gui.so"), !c.noPersist);
    }
}

TEST(KitInstaller, WireMyToolsReportsWhatIsWired) {
    Machine m;
    auto inst = m.installer();
    inst.runInstall(false); // no tool on this machine: the kit wires Claude Code and Codex
    ASSERT_EQ(m.alerts.titles, (std::vector<std::string>{"Varnhold is wired"}));
    EXPECT_EQ(m.alerts.texts[0], "Validation is now active in: Claude Code, Codex.\nGet your free key at "
                                 "varnhold.app/connect, then export BRINDO_API_KEY.");
    auto wired = varnhold::detection::HarnessConfig::wired(m.home);
    EXPECT_EQ(wired, (varnhold::detection::StringSet{"claude", "codex"}));

    Machine none;
    none.realShell = false;
    auto quiet = none.installer();
    quiet.runInstall(false);
    EXPECT_EQ(none.alerts.texts.at(0), "Validation is now active in: your coding tools.\nGet your free key at "
                                       "varnhold.app/connect, then export BRINDO_API_KEY.");
}

TEST(KitInstaller, HomeWithShellCharactersNeitherBreaksNorInjects) {
    Machine m("we\"ird $(touch INJECTED) `touch INJECTED` 'q' $HOME");
    auto inst = m.installer();
    inst.runInstall(true);
    struct stat st {};
    ASSERT_EQ(::stat((m.home / ".brindo/validate.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(m.root.path() / "INJECTED"));
    EXPECT_FALSE(fs::exists(m.home / "INJECTED"));
    EXPECT_FALSE(fs::exists("INJECTED"));
}

TEST(KitInstaller, UninstallAsksThenRemovesEverything) {
    Machine m;
    auto inst = m.installer();
    inst.runInstall(true);
    ASSERT_TRUE(m.exists(".local/opt/varnhold/bin/varnhold"));
    m.alerts = {};
    m.alerts.answer = 1; // Cancel
    inst.runUninstall();
    EXPECT_EQ(m.alerts.titles, (std::vector<std::string>{"Uninstall Varnhold?"}));
    EXPECT_TRUE(inst.isInstalled());
    EXPECT_EQ(m.terminated, 0);
    m.alerts.answer = -1; // closed
    inst.runUninstall();
    EXPECT_TRUE(inst.isInstalled());

    m.alerts = {};
    m.alerts.answer = 0;
    inst.runUninstall();
    EXPECT_EQ(m.alerts.titles, (std::vector<std::string>{"Uninstall Varnhold?", "Varnhold removed"}));
    EXPECT_EQ(m.alerts.texts[1], "Everything was removed — your own config was left intact. Thanks for trying it.");
    EXPECT_EQ(m.terminated, 1);
    for (const char* p : {".brindo", ".local/opt/varnhold", ".config/autostart/app.varnhold.Companion.desktop",
                          ".local/share/applications/app.varnhold.Companion.desktop"})
        EXPECT_FALSE(m.exists(p)) << p;
    EXPECT_TRUE(varnhold::detection::HarnessConfig::wired(m.home).empty());
    EXPECT_FALSE(m.exists(".claude/settings.json")); // created by us, so gone again

    Machine fresh; // nothing ever installed
    auto never = fresh.installer();
    never.runUninstall();
    EXPECT_EQ(fresh.alerts.titles.back(), "Varnhold removed");
    EXPECT_EQ(fresh.terminated, 1);
}

TEST(KitInstaller, RunningFromTheCopyRewritesOnlyTheEntries) {
    Machine m;
    auto inst = m.installer();
    inst.persistToApplications();
    const fs::path copy = m.home / ".local/opt/varnhold";
    std::ofstream(copy / "bin/marker") << "x";
    KitInstaller fromCopy({m.home, copy / "share/varnhold", copy / "bin/..", "app.varnhold.Companion", "",
                           false, false, [] { return true; }, [](const std::string&) { return 0; },
                           [](const std::string&) {}, [] {}, m.alerts});
    fs::remove(fromCopy.autostartEntry());
    fromCopy.persistToApplications();
    EXPECT_TRUE(fs::exists(copy / "bin/marker")); // not copied over itself
    std::ifstream in(fromCopy.autostartEntry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Exec=\"" + (copy / "bin/varnhold").string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

TEST(KitInstaller, QuotingForShellAndDesktopEntries) {
    EXPECT_EQ(shellQuote("/home/a b"), "'/home/a b'");
    EXPECT_EQ(shellQuote("it's $x"), "'it'\\''s $x'");
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/opt/v/bin/varnhold", "\"/opt/v/bin/varnhold\""},
        {"/home/a b/x", "\"/home/a b/x\""},
        {"/h/$x`y`\"z", "\"/h/\\\\$x\\\\`y\\\\`\\\\\"z\""},
        {"/h/back\\slash", "\"/h/back\\\\\\\\slash\""},
        {"/h/100%", "\"/h/100%%\""},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecArgument(c.in), c.out) << c.in;
    EXPECT_EQ(connectHost("https://varnhold.app/connect?from=macos-app"), "varnhold.app/connect");
}

} // namespace
