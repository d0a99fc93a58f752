// The GNOME backend's logic without a shell: which identity a window gets,
// when the extension is wanted, what the user is told, and what the install
// writes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <unistd.h>

#include "installer/gnome_extension.h"
#include "installer/kit_installer.h"
#include "platform/gnome/gnome_desktop.h"
#include "platform/gnome/gnome_session.h"
#include "support/missing_tool.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace {
namespace fs = std::filesystem;
namespace vt = varnhold::testing;
using namespace varnhold;
using gnome::ShellWindow;

// The pid that marks a window as the companion's own. The helper below defaults to pid 100, so a
// case is a foreign window unless it passes this value.
constexpr int kOwnPid = 4242;

ShellWindow window(std::string appId, std::string gtkId, std::string wmClass,
                   std::string sandboxed = "", int pid = 100, std::string appName = "") {
    ShellWindow w;
    w.appId = std::move(appId);
    w.gtkApplicationId = std::move(gtkId);
    w.wmClass = std::move(wmClass);
    w.sandboxedAppId = std::move(sandboxed);
    w.pid = pid;
    w.appName = std::move(appName);
    return w;
}

// An expected nullopt means that nothing could be determined, which is different from an empty
// string.
struct IdentityCase {
    const char* name;
    ShellWindow window;
    std::optional<std::string> identity;
    std::optional<std::string> appName;
};

class WindowIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(WindowIdentity, Resolves) {
    const auto& c = GetParam();
    auto app = gnome::identityOf(c.window, kOwnPid, "app.varnhold.Companion");
    EXPECT_EQ(app.identity, c.identity);
    EXPECT_EQ(app.name, c.appName);
}

// The first non-empty id wins, in the order sandboxed id, app id, GTK id, window class. The own
// pid overrides them all: the last case carries a mousepad app id and still resolves to the
// companion's identity, while its name stays the window's app name. Without an app name the window
// class serves as the name, as "tool" does in the third case.
INSTANTIATE_TEST_SUITE_P(
    Shell, WindowIdentity,
    ::testing::Values(
        IdentityCase{
            "tracker_entry_wins_over_gtk_id",
            window("org.xfce.mousepad", "org.xfce.Mousepad", "mousepad", "", 100, "Mousepad"),
            "org.xfce.mousepad", "Mousepad"},
        IdentityCase{"flatpak_id_first",
                     window("com.visualstudio.code", "", "code", "com.visualstudio.code.flatpak",
                            100, "Code"),
                     "com.visualstudio.code.flatpak", "Code"},
        IdentityCase{"gtk_id_without_entry", window("", "org.example.Tool", "tool"),
                     "org.example.Tool", "tool"},
        IdentityCase{"wm_class_last", window("", "", "Navigator"), "Navigator", "Navigator"},
        IdentityCase{"nothing_known", window("", "", "", "", 0), std::nullopt, std::nullopt},
        IdentityCase{"own_window",
                     window("org.xfce.mousepad", "", "varnhold", "", kOwnPid, "Varnhold"),
                     "app.varnhold.Companion", "Varnhold"}),
    [](const auto& info) { return std::string(info.param.name); });

// The closure holds its own copy of the map, so a temporary may be passed in and later changes to
// the caller's map are not seen. A variable that is not in the map gives nullopt, distinct from
// one set to an empty string.
platform::EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

struct SessionCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool gnome, gnomeWayland;
};

class SessionKind : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionKind, IsRecognised) {
    const auto& c = GetParam();
    EXPECT_EQ(gnome::isGnomeSession(envOf(c.env)), c.gnome);
    EXPECT_EQ(gnome::isGnomeWayland(envOf(c.env)), c.gnomeWayland);
}

// The desktop variable is a colon-separated list in which a whole entry has to match:
// "ubuntu:GNOME" counts, while "GNOME-Flashback:GNOME-Classic" contains the letters but no such
// entry. A Wayland socket decides when the session type is missing, and KDE shows that Wayland
// alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Env, SessionKind,
    ::testing::Values(
        SessionCase{"ubuntu_wayland",
                    {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"XDG_SESSION_TYPE", "wayland"}},
                    true,
                    true},
        SessionCase{"gnome_x11",
                    {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_TYPE", "x11"}},
                    true,
                    false},
        SessionCase{"no_session_type_but_wayland_socket",
                    {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"WAYLAND_DISPLAY", "wayland-0"}},
                    true,
                    true},
        SessionCase{"gnome_flashback_is_not_gnome",
                    {{"XDG_CURRENT_DESKTOP", "GNOME-Flashback:GNOME-Classic"}},
                    false,
                    false},
        SessionCase{
            "kde", {{"XDG_CURRENT_DESKTOP", "KDE"}, {"XDG_SESSION_TYPE", "wayland"}}, false, false},
        SessionCase{"unset", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After the reach, the flags stand for installed, enabled and all extensions switched off. The
// checks look for a telling fragment, so the rest of the wording can change without breaking them.
TEST(MissingExtensionNote, SaysWhatToDoForEachState) {
    using gnome::ShellReach;
    EXPECT_NE(gnome::missingExtensionNote(ShellReach::absent, false, false).find("“Wire my tools”"),
              std::string::npos);
    // Installed but switched off: the user gets the exact command, whose id has to match the uuid
    // in the installed metadata.
    EXPECT_NE(gnome::missingExtensionNote(ShellReach::absent, true, false)
                  .find("gnome-extensions enable companion@varnhold.app"),
              std::string::npos);
    EXPECT_NE(gnome::missingExtensionNote(ShellReach::absent, true, true).find("next login"),
              std::string::npos);
    // Settings that cannot be read do not claim that it is off.
    EXPECT_NE(
        gnome::missingExtensionNote(ShellReach::absent, true, std::nullopt).find("next login"),
        std::string::npos);
    EXPECT_NE(
        gnome::missingExtensionNote(ShellReach::refused, true, true).find("installed companion"),
        std::string::npos);
    // On, but every extension switched off: the switch, then the next login.
    const auto allOff = gnome::missingExtensionNote(ShellReach::absent, true, true, true);
    // The extension itself is already on here, so advice to turn it on would send the user to the
    // wrong switch.
    EXPECT_EQ(allOff.find("Turn on the Varnhold"), std::string::npos) << allOff;
    EXPECT_NE(allOff.find("main switch"), std::string::npos) << allOff;
    EXPECT_NE(allOff.find("next login"), std::string::npos) << allOff;
}

// A native owner's snapshot, served again by an X11 owner: X11 clients ask
// for UTF8_STRING, which native owners do not list.
TEST(ForX11Owner, AddsUtf8StringOnlyWhereTheTextHasNone) {
    using Targets = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Targets in, out;
    };
    // The added target goes after the existing ones and repeats the plain text's bytes. The second
    // row uses different values, "a" and "b", to show that an existing UTF8_STRING is neither
    // overwritten nor duplicated. The image bytes are given with an explicit length of 4, because
    // the NUL inside them would otherwise end the string after two characters.
    const std::vector<Case> cases = {
        {"native text gains UTF8_STRING",
         {{"text/html", "<b>x</b>"}, {"text/plain;charset=utf-8", "x"}},
         {{"text/html", "<b>x</b>"}, {"text/plain;charset=utf-8", "x"}, {"UTF8_STRING", "x"}}},
        {"an X11 owner's UTF8_STRING stays alone",
         {{"UTF8_STRING", "a"}, {"text/plain;charset=utf-8", "b"}},
         {{"UTF8_STRING", "a"}, {"text/plain;charset=utf-8", "b"}}},
        {"no UTF-8 text, nothing added",
         {{"image/png", std::string("\x89P\0N", 4)}},
         {{"image/png", std::string("\x89P\0N", 4)}}},
        {"empty stays empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gnome::forX11Owner({c.in}).targets, c.out);
    }
}

// An address in the environment is returned as it stands. The second lookup points to a real but
// empty directory and also sets DISPLAY, which D-Bus autolaunch relies on, so any address returned
// there would reveal the fallback.
TEST(SessionBusAddress, NeverFallsBackToAutolaunch) {
    vt::TempDir runtime;
    EXPECT_EQ(gnome::sessionBusAddress(envOf({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}})),
              "unix:path=/x");
    // A runtime directory without a bus socket: no address at all.
    EXPECT_EQ(gnome::sessionBusAddress(
                  envOf({{"XDG_RUNTIME_DIR", runtime.path().string()}, {"DISPLAY", ":0"}})),
              std::nullopt);
}

// The installer with the shipped extension sources and fakes for the shell.
struct ExtensionMachine {
    // Has to stay the first member: members are initialised in declaration order, and home is
    // built from this path.
    vt::TempDir root;
    fs::path home = root.path() / "home";
    std::map<std::string, std::string> env{{"XDG_CURRENT_DESKTOP", "GNOME"},
                                           {"XDG_SESSION_TYPE", "wayland"}};
    std::optional<int> major = 43;
    // Records each request to switch the extension on or off, in order, so tests can check both
    // the values and how many there were.
    std::vector<bool> enabledCalls;
    bool settingsWritable = true;

    // The environment and home are copied when this is called, so a test that changes env has to
    // call it again. The version and the switch go through this object instead: a later change to
    // major is seen by an existing setup, and the machine has to outlive it.
    installer::GnomeExtensionSetup setup() {
        return {home,
                VARNHOLD_RESOURCES,
                "/opt/varnhold/bin/varnhold",
                envOf(env),
                [this] { return major; },
                [this](bool on) {
                    // Recorded before the result is returned, so an attempt that fails on
                    // unwritable settings is counted as well.
                    enabledCalls.push_back(on);
                    return settingsWritable;
                }};
    }
    fs::path dir() const { return gnome::extensionDir(home); }
};

TEST(GnomeExtensionInstall, WritesTheLegacyEntryForShell43AndEnablesIt) {
    ExtensionMachine m;
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    EXPECT_EQ(m.dir(), m.home / ".local/share/gnome-shell/extensions/companion@varnhold.app");
    auto entry = files::readFile(m.dir() / "extension.js");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("imports.ui.main"), std::string::npos);
    // The line break and the trailing space limit the match to a statement that begins a line, so
    // the legacy "imports." lookups do not trip it.
    EXPECT_EQ(entry->find("\nimport "), std::string::npos)
        << "an ES module does not load as shell 43's entry";
    EXPECT_EQ(entry->find("class VarnholdCompanion"), std::string::npos)
        << "the entry imports the companion, it holds no copy";
    // The companion is copied unchanged for every shell version tested; only the entry file and
    // the metadata differ.
    EXPECT_EQ(files::readFile(m.dir() / "companion.js"),
              files::readFile(fs::path(VARNHOLD_RESOURCES) / "gnome-extension/companion.js"));
    auto meta = nlohmann::json::parse(files::readFile(m.dir() / "metadata.json").value_or("{}"));
    EXPECT_EQ(meta["uuid"], "companion@varnhold.app");
    // The list covers the versions that can load this form of the entry. 45 is left out because it
    // needs the module form.
    EXPECT_EQ(meta["shell-version"], nlohmann::json::parse(R"(["43","44"])"));
    EXPECT_EQ(files::readFile(m.dir() / "companion-path"), "/opt/varnhold/bin/varnhold\n");
    EXPECT_TRUE(fs::exists(m.dir() / "brindo.png"));
    EXPECT_EQ(m.enabledCalls, std::vector<bool>{true});
}

// From 45 on GNOME Shell loads extensions as ES modules, so the entry has to export a class and
// may not use the legacy "imports." object.
TEST(GnomeExtensionInstall, WritesTheModuleEntryForShell45AndLater) {
    ExtensionMachine m;
    m.major = 46;
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    auto entry = files::readFile(m.dir() / "extension.js").value_or("");
    EXPECT_NE(entry.find("export default class"), std::string::npos);
    EXPECT_NE(entry.find("from './companion.js'"), std::string::npos);
    EXPECT_EQ(entry.find("imports."), std::string::npos);
    EXPECT_EQ(files::readFile(m.dir() / "companion.js"),
              files::readFile(fs::path(VARNHOLD_RESOURCES) / "gnome-extension/companion.js"));
    auto meta = nlohmann::json::parse(files::readFile(m.dir() / "metadata.json").value_or("{}"));
    EXPECT_EQ(meta["shell-version"], nlohmann::json::parse(R"(["45","46","47"])"));
}

TEST(GnomeExtensionInstall, ANewerShellIsListedToo) {
    ExtensionMachine m;
    m.major = 49;
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    auto meta = nlohmann::json::parse(files::readFile(m.dir() / "metadata.json").value_or("{}"));
    // Only the running version is added to the fixed list: 49 appears but 48 is not filled in.
    // GNOME Shell normally refuses an extension whose metadata does not name its version.
    EXPECT_EQ(meta["shell-version"], nlohmann::json::parse(R"(["45","46","47","49"])"));
}

TEST(GnomeExtensionInstall, ReplacesAnOlderCopy) {
    ExtensionMachine m;
    fs::create_directories(m.dir());
    std::ofstream(m.dir() / "extension.js") << "old";
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    // The fallback equals the stale content, so a missing file fails this check just as an
    // unreplaced one does.
    EXPECT_NE(files::readFile(m.dir() / "extension.js").value_or("old"), "old");
}

TEST(GnomeExtensionInstall, NothingOutsideGnome) {
    ExtensionMachine m;
    m.env = {{"XDG_CURRENT_DESKTOP", "KDE"}};
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::notGnome);
    // Checks a parent directory, so even an empty folder left behind would fail the test.
    EXPECT_FALSE(fs::exists(m.home / ".local/share/gnome-shell"));
    EXPECT_TRUE(m.enabledCalls.empty());
}

// The version decides which form of entry is written, so without it the install stops before it
// creates the extension's directory.
TEST(GnomeExtensionInstall, UnknownShellVersionWritesNothing) {
    ExtensionMachine m;
    m.major = std::nullopt;
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::unknownShell);
    EXPECT_FALSE(fs::exists(m.dir()));
}

// Files on disk are not enough: an extension that could not be switched on is reported as failed,
// not as installed.
TEST(GnomeExtensionInstall, SettingsThatCannotBeWrittenAreAFailure) {
    ExtensionMachine m;
    m.settingsWritable = false;
    EXPECT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::failed);
}

TEST(GnomeExtensionInstall, UninstallDisablesAndRemoves) {
    ExtensionMachine m;
    ASSERT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    m.env = {{"XDG_CURRENT_DESKTOP", "KDE"}}; // removed whatever the desktop is now
    installer::uninstallGnomeExtension(m.setup());
    EXPECT_FALSE(fs::exists(m.dir()));
    // The parent may hold the user's other extensions, so only the companion's own directory goes.
    EXPECT_TRUE(fs::exists(m.home / ".local/share/gnome-shell/extensions"));
    EXPECT_EQ(m.enabledCalls, (std::vector<bool>{true, false}));
}

// Refresh differs from install in two ways: it acts only where a copy already exists, and it
// leaves the on/off setting alone. Its result tells whether there was a copy to update.
TEST(GnomeExtensionRefresh, RecordsTheRunningCompanionOnlyWhereItIsInstalled) {
    ExtensionMachine m;
    auto running = m.setup();
    running.companionExe = "/home/u/src/varnhold/build/bin/varnhold";
    EXPECT_FALSE(installer::refreshGnomeExtension(running));
    EXPECT_FALSE(fs::exists(m.home / ".local/share/gnome-shell")) << "nothing where none was";

    ASSERT_EQ(installer::installGnomeExtension(m.setup()), installer::GnomeInstall::installed);
    // Plants a stale entry to prove that refresh rewrites the code as well as the recorded path.
    std::ofstream(m.dir() / "extension.js") << "old";
    // Drops the call made by the install above, so that any entry found later comes from the
    // refresh.
    m.enabledCalls.clear();
    EXPECT_TRUE(installer::refreshGnomeExtension(running));
    EXPECT_EQ(files::readFile(m.dir() / "companion-path"),
              "/home/u/src/varnhold/build/bin/varnhold\n");
    EXPECT_NE(files::readFile(m.dir() / "extension.js").value_or("old"), "old");
    EXPECT_TRUE(m.enabledCalls.empty()) << "switched on or off as the user left it";

    m.major = std::nullopt; // the shell's version unknown: the record still follows
    running.companionExe = "/home/u/other/bin/varnhold";
    auto unknown = m.setup();
    unknown.companionExe = running.companionExe;
    // Still true without a version, where an install would have written nothing, because the path
    // record does not depend on the shell.
    EXPECT_TRUE(installer::refreshGnomeExtension(unknown));
    EXPECT_EQ(files::readFile(m.dir() / "companion-path"), "/home/u/other/bin/varnhold\n");
}

// Answers prompts without a user. The result is the index of the chosen button, so 0 confirms the
// uninstall.
struct SilentAlerts final : installer::Alerts {
    void show(const std::string&, const std::string&, installer::AlertStyle) override {}
    int ask(const std::string&, const std::string&, installer::AlertStyle,
            const std::vector<std::string>&) override {
        return 0; // "Uninstall"
    }
};

TEST(KitInstallerDesktopPart, WiringInstallsItAndTheUninstallRemovesIt) {
    vt::TempDir root;
    SilentAlerts alerts;
    std::vector<bool> calls;
    installer::KitInstaller kit(
        {root.path() / "home", VARNHOLD_RESOURCES, root.path() / "prefix", "app.varnhold.Companion",
         "https://varnhold.app/connect?from=linux-app", true, true, [] { return true; },
         [](const std::string&) { return 0; }, [](const std::string&) {}, [] {}, alerts,
         [](const std::string&) { return std::optional<std::string>(); },
         [&](bool install) { calls.push_back(install); }});
    kit.runInstall(true);
    kit.runInstall(false); // "Wire my tools"
    kit.runUninstall();
    // Both kinds of install reach the desktop part with true, and the uninstall reaches it once
    // with false.
    EXPECT_EQ(calls, (std::vector<bool>{true, true, false}));
}

// Every file each shell loads must at least parse under GJS: a slip would
// otherwise only show on a shell version this machine does not run.
class ExtensionCodeParses : public ::testing::TestWithParam<int> {};

// Runs each file in plain GJS, where it is bound to fail, and judges by how far it got. A syntax
// error is reported before any import is resolved, so an error that names the expected import
// shows that the whole file parsed.
TEST_P(ExtensionCodeParses, UnderGjs) {
    if (!vt::onPath("/usr/bin/gjs")) VARNHOLD_MISSING("gjs") << "gjs is not installed";
    const int major = GetParam();
    // Takes the code from the function that builds it for a given version, so the generated entry
    // is tested and not just the shipped sources.
    auto code = installer::extensionCode(fs::path(VARNHOLD_RESOURCES) / "gnome-extension", major);
    ASSERT_TRUE(code);
    // Outside the shell each stops at the first import it cannot reach, after parsing.
    struct Expect {
        const char* file;
        bool module;
        const char* stopsAt;
    };
    // The companion is run as a module for every version, even 43; only the entry changes form.
    const Expect legacy[] = {{"extension.js", false, "ui"}, {"companion.js", true, "gi://"}};
    const Expect modules[] = {{"extension.js", true, "resource:///org/gnome/shell"},
                              {"companion.js", true, "gi://"}};
    vt::TempDir dir;
    // The files go side by side under their real names, because the module entry imports
    // './companion.js' relative to itself.
    for (const auto& f : code.value())
        (void)dir.write(f.name, f.text);
    // One arm names its element type and so has a dynamic extent. The other deduces a fixed extent
    // of 2 and converts to it, which gives the conditional a single type.
    for (const auto& e : major >= 45 ? std::span<const Expect>(modules) : std::span(legacy)) {
        SCOPED_TRACE(e.file);
        const auto file = (dir.path() / e.file).string();
        // The -m flag makes GJS read the file as an ES module; without it, import statements would
        // count as syntax errors.
        auto r = vt::runProcess(e.module ? std::vector<std::string>{"/usr/bin/gjs", "-m", file}
                                         : std::vector<std::string>{"/usr/bin/gjs", file});
        EXPECT_EQ(r.err.find("SyntaxError"), std::string::npos) << r.err;
        // Guards against an empty pass: if GJS failed earlier for another reason, there would be
        // no SyntaxError either. The exit status is not checked, since a failing run is expected.
        EXPECT_NE(r.err.find(e.stopsAt), std::string::npos)
            << "it did not get as far as its imports: " << r.err;
    }
}

// 44 and 45 sit on either side of the change of entry form, and 43 and 47 are the outer ends of
// the fixed version lists.
INSTANTIATE_TEST_SUITE_P(Shells, ExtensionCodeParses, ::testing::Values(43, 44, 45, 47),
                         [](const auto& info) { return "shell_" + std::to_string(info.param); });

} // namespace
