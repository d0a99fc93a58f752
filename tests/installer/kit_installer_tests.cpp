/*
 * Drives the installer through whole install, repair, persist, refresh and uninstall runs against
 * a throwaway home directory, then checks the files, links, alerts and notes left behind. Machine
 * supplies the surroundings: it builds the home and the running prefix, and hands the installer
 * callbacks that read or record into its own fields. A test sets those fields, builds an
 * installer, calls it and looks at the fields and the disk afterwards. With realShell on, the
 * kit's commands run under /bin/sh with HOME inside the temporary directory, so tool configs
 * change for real; with it off, commands are recorded and reported as successful.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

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

// Stands in for the dialogs. Messages and questions go into the same two lists in the order they
// appear, so an uninstall that goes ahead leaves its question at index 0 and its result at index
// 1.
struct RecordingAlerts final : Alerts {
    std::vector<std::string> titles, texts;
    // Index of the button that ask() reports as pressed: 0 is Uninstall, 1 is Cancel, and -1 plays
    // a dialog closed without a choice. The default therefore confirms an uninstall.
    int answer = 0;
    void show(const std::string& title, const std::string& text, AlertStyle) override {
        titles.push_back(title);
        texts.push_back(text);
    }
    int ask(const std::string& title, const std::string& text, AlertStyle,
            const std::vector<std::string>& buttons) override {
        titles.push_back(title);
        texts.push_back(text);
        // Checked on every question, because the meaning of answer depends on this button order.
        EXPECT_EQ(buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
        return answer;
    }
};

// A temporary home, a prefix the app "runs from", and the real kit.
struct Machine {
    // Declared first because home and prefix are built from root.path(), and members are
    // initialised in declaration order.
    vt::TempDir root;
    fs::path home;
    fs::path prefix = root.path() / "prefix";
    RecordingAlerts alerts;
    std::vector<std::string> opened, commands;
    // python and realShell are read inside callbacks, so changing them affects an installer that
    // already exists. noPersist and noOpen are handed over while the installer is being built, so
    // tests set them before calling installer().
    bool python = true, realShell = true, noPersist = false, noOpen = false;
    int terminated = 0, extensionRefreshes = 0;
    // Called through a wrapper that looks this field up each time, so a test can replace it after
    // the installer is built. The empty default keeps the call valid, since an empty std::function
    // would throw.
    std::function<void()> stopWriting = [] {};
    std::map<std::string, std::string> env;
    // What the session adds to the environment the commands run with.
    std::map<std::string, std::optional<std::string>> session{{"BRINDO_HOME", std::nullopt}};

    explicit Machine(const std::string& homeName = "home") : home(root.path() / homeName) {
        fs::create_directories(home);
        fs::create_directories(prefix / "bin");
        // Must exist before the copy below: cp -r puts the resource directory inside an existing
        // target under its own name, whereas a missing target would become the copy itself and
        // share/varnhold would not appear.
        fs::create_directories(prefix / "share");
        vt::runProcess({"cp", "-r", VARNHOLD_RESOURCES, (prefix / "share").string()});
        // A tiny script of 10 bytes takes the executable's place. The refresh tests compare and
        // swap these bytes and don't need a program that runs.
        std::ofstream(prefix / "bin/varnhold") << "#!/bin/sh\n";
        fs::create_directories(prefix / varnhold::config::kModuleSubdir);
        std::ofstream(prefix / varnhold::config::kModuleSubdir / "libvarnhold_gui.so") << "module";
        // Includes ~/.local/bin so that the note about a missing PATH entry stays out of tests
        // that aren't about it. This is the PATH the installer looks up, not the one its commands
        // run with.
        env["PATH"] = (home / ".local/bin").string() + ":/usr/bin:/bin";
    }
    KitInstaller installer() { return installerAt(prefix); }
    // Lets a test pretend the app runs from elsewhere while the resources still come from the
    // prepared prefix. The callbacks capture this, so the Machine must outlive the installer and
    // must not be moved.
    KitInstaller installerAt(const fs::path& runningPrefix) {
        return KitInstaller({home,
                             prefix / "share/varnhold",
                             runningPrefix,
                             "app.varnhold.Companion",
                             "https://varnhold.app/connect?from=macos-app",
                             noPersist,
                             noOpen,
                             [this] { return python; },
                             [this](const std::string& cmd) {
                                 // Recorded before the realShell check, so commands lists what was
                                 // asked for even when nothing is executed.
                                 commands.push_back(cmd);
                                 // Claims success without doing anything. The kit's files can then
                                 // only come from the installer's own copying, and no tool config
                                 // gets wired.
                                 if (!realShell) return 0;
                                 auto shellEnv = session;
                                 // Set after copying session, so a test's session values can't
                                 // redirect HOME or PATH away from the temporary home and the
                                 // plain system tools.
                                 shellEnv["HOME"] = home.string();
                                 shellEnv["PATH"] = "/usr/bin:/bin";
                                 return vt::runProcess({"/bin/sh", "-c", cmd}, shellEnv).exitCode;
                             },
                             [this](const std::string& url) { opened.push_back(url); },
                             [this] { ++terminated; },
                             alerts,
                             [this](const std::string& name) -> std::optional<std::string> {
                                 auto it = env.find(name);
                                 // An unset variable is reported as nullopt, which keeps it
                                 // distinct from one set to an empty string.
                                 if (it == env.end()) return std::nullopt;
                                 return it->second;
                             },
                             {},
                             [this] { ++extensionRefreshes; },
                             [this] { stopWriting(); }});
    }
    // Follows symlinks, so a link whose target is gone counts as absent. Checks on a link itself
    // need symlink_status.
    bool exists(const fs::path& rel) const { return fs::exists(home / rel); }
};

// A missing python3 ends the install before any file is copied, command run or page opened. The
// alert appears even with runInstall(true), the first-run form that otherwise stays silent.
TEST(KitInstaller, WithoutPythonOnlyTheAlert) {
    Machine m;
    m.python = false;
    auto inst = m.installer();
    inst.runInstall(true);
    EXPECT_EQ(m.alerts.titles, (std::vector<std::string>{"Python 3 is required"}));
    EXPECT_EQ(
        m.alerts.texts[0],
        "Varnhold runs the validator with python3, which isn’t installed. Install python3 with "
        "your "
        "package manager (for example: sudo apt install python3), then choose “Wire my tools” "
        "from the menu.");
    EXPECT_FALSE(m.exists(".brindo"));
    EXPECT_TRUE(m.commands.empty());
    EXPECT_TRUE(m.opened.empty());
    EXPECT_FALSE(inst.isInstalled());
}

// Runs the four combinations of noOpen and noPersist to show that they are independent: the kit is
// copied in each, noOpen decides only about the connect page, and noPersist decides about the
// desktop entries and the program copy together.
TEST(KitInstaller, FirstRunCopiesTheKitPersistsAndOpensTheConnectPage) {
    struct Case {
        bool noOpen, noPersist;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        Machine m;
        m.noOpen = c.noOpen;
        m.noPersist = c.noPersist;
        m.realShell = false;
        // A name starting with "._" is the kind of side file macOS leaves on foreign file systems.
        // It is planted in the bundled kit so that the check below can show such names are skipped
        // while policy.md beside it is copied.
        fs::create_directories(m.prefix / "share/varnhold/kit/standing/._resource-fork");
        auto inst = m.installer();
        inst.runInstall(true);
        EXPECT_TRUE(inst.isInstalled());
        for (const char* f : {".brindo/validate.py", ".brindo/brindo_install.py",
                              ".brindo/standing/policy.md", ".brindo/app-catalog.json"})
            EXPECT_TRUE(m.exists(f)) << f;
        EXPECT_FALSE(m.exists(".brindo/standing/._resource-fork"));
        EXPECT_TRUE(m.alerts.titles.empty()); // the first run reports nothing
        EXPECT_EQ(m.opened.size(), c.noOpen ? 0u : 1u);
        EXPECT_EQ(m.exists(".config/autostart/app.varnhold.Companion.desktop"), !c.noPersist);
        EXPECT_EQ(m.exists(".local/share/applications/app.varnhold.Companion.desktop"),
                  !c.noPersist);
        EXPECT_EQ(m.exists(".local/opt/varnhold/bin/varnhold"), !c.noPersist);
        EXPECT_EQ(m.exists(".local/opt/varnhold/share/varnhold/kit/validate.py"), !c.noPersist);
        EXPECT_EQ(m.exists(fs::path(".local/opt/varnhold") / varnhold::config::kModuleSubdir /
                           "libvarnhold_gui.so"),
                  !c.noPersist);
    }
}

// runInstall(false) is the menu's form and ends in a report. The tool names in it have to agree
// with what HarnessConfig finds in the home afterwards.
TEST(KitInstaller, WireMyToolsReportsWhatIsWired) {
    Machine m;
    auto inst = m.installer();
    inst.runInstall(false); // no tool on this machine: the kit wires Claude Code and Codex
    ASSERT_EQ(m.alerts.titles, (std::vector<std::string>{"Varnhold is wired"}));
    EXPECT_EQ(m.alerts.texts[0],
              "Validation is now active in: Claude Code, Codex.\nGet your free key at "
              "varnhold.app/connect, then export BRINDO_API_KEY.");
    auto wired = varnhold::detection::HarnessConfig::wired(m.home);
    EXPECT_EQ(wired, (varnhold::detection::StringSet{"claude", "codex"}));

    // With the shell faked no config is written, so there are no names to list and the report
    // falls back to the general wording "your coding tools".
    Machine none;
    none.realShell = false;
    auto quiet = none.installer();
    quiet.runInstall(false);
    EXPECT_EQ(none.alerts.texts.at(0),
              "Validation is now active in: your coding tools.\nGet your free key at "
              "varnhold.app/connect, then export BRINDO_API_KEY.");
}

// The home's name holds a double quote, single quotes, backticks, a command substitution and a
// variable, but no slash, so it remains one directory. Real commands are run against it, and a
// path pasted in without quoting would either break them or execute the touch.
TEST(KitInstaller, HomeWithShellCharactersNeitherBreaksNorInjects) {
    Machine m("we\"ird $(touch INJECTED) `touch INJECTED` 'q' $HOME");
    auto inst = m.installer();
    inst.runInstall(true);
    struct stat st {};
    // Mode 0755 on validate.py shows that the install reached the file under its literal name and
    // left it executable.
    ASSERT_EQ(::stat((m.home / ".brindo/validate.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A relative touch writes to whichever directory the shell happens to be in, so the likely
    // ones are each checked: the temporary root, the home and the test's working directory.
    EXPECT_FALSE(fs::exists(m.root.path() / "INJECTED"));
    EXPECT_FALSE(fs::exists(m.home / "INJECTED"));
    EXPECT_FALSE(fs::exists("INJECTED"));
}

// Walks through cancel, close and confirm on one installation, then through an uninstall where
// nothing was installed. Only answer 0 may remove anything or end the program.
TEST(KitInstaller, UninstallAsksThenRemovesEverything) {
    Machine m;
    auto inst = m.installer();
    inst.runInstall(true);
    ASSERT_TRUE(m.exists(".local/opt/varnhold/bin/varnhold"));
    // Assigning a fresh object clears the recorded texts and also puts answer back to 0, which
    // means Uninstall. The answer therefore has to be set after the reset, not before.
    m.alerts = {};
    m.alerts.answer = 1; // Cancel
    inst.runUninstall();
    EXPECT_EQ(m.alerts.titles, (std::vector<std::string>{"Uninstall Varnhold?"}));
    EXPECT_TRUE(inst.isInstalled());
    EXPECT_EQ(m.terminated, 0);
    m.alerts.answer = -1; // closed
    inst.runUninstall();
    EXPECT_TRUE(inst.isInstalled());

    // The catalogue cache and the history database aren't made by the install run here, so they
    // are planted to show that the uninstall takes runtime data too.
    fs::create_directories(m.home / ".cache/varnhold");
    std::ofstream(m.home / ".cache/varnhold/app-catalog.json") << "{}";
    fs::create_directories(m.home / ".local/share/varnhold");
    std::ofstream(m.home / ".local/share/varnhold/history.sqlite3") << "verdicts";
    m.alerts = {};
    m.alerts.answer = 0;
    inst.runUninstall();
    EXPECT_EQ(m.alerts.titles,
              (std::vector<std::string>{"Uninstall Varnhold?", "Varnhold removed"}));
    EXPECT_EQ(m.alerts.texts[1],
              "Everything was removed — your own config was left intact. Thanks for trying it.");
    EXPECT_EQ(m.terminated, 1);
    for (const char* p :
         {".brindo", ".local/opt/varnhold", ".config/autostart/app.varnhold.Companion.desktop",
          ".local/share/applications/app.varnhold.Companion.desktop", ".cache/varnhold",
          ".local/share/varnhold"})
        EXPECT_FALSE(m.exists(p)) << p;
    EXPECT_TRUE(varnhold::detection::HarnessConfig::wired(m.home).empty());
    EXPECT_FALSE(m.exists(".claude/settings.json")); // created by us, so gone again

    // Uninstalling with nothing in place still counts as success: it asks, reports the removal and
    // ends the program.
    Machine fresh; // nothing ever installed
    auto never = fresh.installer();
    never.runUninstall();
    EXPECT_EQ(fresh.alerts.titles.back(), "Varnhold removed");
    EXPECT_EQ(fresh.terminated, 1);
}

// The session's BRINDO_HOME points at another directory for every command. If the install followed
// it and the uninstall didn't, or the other way round, hooks would be left pointing at a kit that
// is gone, so both have to settle on .brindo in the home.
TEST(KitInstaller, InstallAndUninstallAgreeOnTheKitWhateverTheSessionSays) {
    Machine m;
    const fs::path elsewhere = m.root.path() / "elsewhere";
    m.session["BRINDO_HOME"] = elsewhere.string();
    auto inst = m.installer();
    inst.runInstall(true);
    ASSERT_EQ(varnhold::detection::HarnessConfig::wired(m.home),
              (varnhold::detection::StringSet{"claude", "codex"}));
    m.alerts = {};
    m.alerts.answer = 0;
    inst.runUninstall();
    ASSERT_EQ(m.alerts.texts.size(), 2u);
    EXPECT_EQ(m.alerts.texts[1],
              "Everything was removed — your own config was left intact. Thanks for trying it.");
    EXPECT_TRUE(varnhold::detection::HarnessConfig::wired(m.home).empty());
    EXPECT_FALSE(m.exists(".brindo"));
    // The directory was never created by the test, so its absence shows that neither run wrote to
    // the session's location.
    EXPECT_FALSE(fs::exists(elsewhere));
}

// When the running prefix is the persisted copy, persisting must refresh the desktop entries
// without replacing the directory the program is running from.
TEST(KitInstaller, RunningFromTheCopyRewritesOnlyTheEntries) {
    Machine m;
    auto inst = m.installer();
    inst.persistToApplications();
    const fs::path copy = m.home / ".local/opt/varnhold";
    std::ofstream(copy / "bin/marker") << "x";
    // The prefix is spelled copy/bin/.. on purpose: it names the same directory with different
    // text, so comparing the raw strings would miss the match. The trailing callbacks are left out
    // and take their defaults.
    KitInstaller fromCopy({m.home, copy / "share/varnhold", copy / "bin/..",
                           "app.varnhold.Companion", "", false, false, [] { return true; },
                           [](const std::string&) { return 0; }, [](const std::string&) {}, [] {},
                           m.alerts,
                           [](const std::string&) { return std::optional<std::string>{}; }});
    // Removed first so that finding it again below proves it was written anew, rather than left
    // over from the first call.
    fs::remove(fromCopy.autostartEntry());
    fromCopy.persistToApplications();
    EXPECT_TRUE(fs::exists(copy / "bin/marker")); // not copied over itself
    std::ifstream in(fromCopy.autostartEntry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Exec=\"" + (copy / "bin/varnhold").string() + "\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
}

// Shell quoting wraps the text in single quotes and turns an inner one into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'. Inside such quotes $x stays literal.
TEST(KitInstaller, QuotingForShellAndDesktopEntries) {
    EXPECT_EQ(shellQuote("/home/a b"), "'/home/a b'");
    EXPECT_EQ(shellQuote("it's $x"), "'it'\\''s $x'");
    struct Case {
        const char* in;
        const char* out;
    };
    // An Exec value is escaped twice: first for its quoted argument, then as a desktop-file
    // string, which doubles each backslash. So $ becomes \$ and then \\$, and a single backslash
    // becomes two and then four. A percent sign is doubled because a lone one starts a field code.
    const Case cases[] = {
        {"/opt/v/bin/varnhold", "\"/opt/v/bin/varnhold\""},
        {"/home/a b/x", "\"/home/a b/x\""},
        {"/h/$x`y`\"z", "\"/h/\\\\$x\\\\`y\\\\`\\\\\"z\""},
        {"/h/back\\slash", "\"/h/back\\\\\\\\slash\""},
        {"/h/100%", "\"/h/100%%\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopExecArgument(c.in), std::optional<std::string>(c.out)) << c.in;
    // The form shown to people drops the scheme and the query, leaving host and path.
    EXPECT_EQ(connectHost("https://varnhold.app/connect?from=macos-app"), "varnhold.app/connect");
}

// Reads a file byte for byte. A missing or unreadable file gives an empty string instead of an
// error, so tests that depend on the file existing also check its content or existence.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writes the exact bytes, replacing earlier content and creating missing parent directories, so
// tests can plant a config in a bare home.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns the matching lines without their newline. For "Exec=a\nIcon=b" and "Icon=", the first
// pass compares at 0 and moves start to 7, where the second matches. Counting whole lines this way
// tells a real key from the same text in the middle of a value.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then moves one past the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// isInstalled() has to mean that validate.py matches the bundled file, not merely that something
// exists at its path. Each case damages the installed file, checks the verdict, then runs the
// install again and expects the bundled bytes back.
TEST(KitInstaller, InstalledMeansTheBundledBytes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& validate, const std::string& bundled)> spoil;
        bool installed;
    };
    const Case cases[] = {
        {"intact", [](const fs::path&, const std::string&) {}, true},
        {"empty after a full disk", [](const fs::path& v, const std::string&) { spit(v, ""); },
         false},
        {"cut short",
         [](const fs::path& v, const std::string& b) { spit(v, b.substr(0, b.size() / 2)); },
         false},
        {"same size, other bytes",
         [](const fs::path& v, const std::string& b) { spit(v, std::string(b.size(), '#')); },
         false},
        {"a FIFO",
         [](const fs::path& v, const std::string&) {
             // Opening a FIFO for reading blocks until a writer appears, so the check has to look
             // at the file type before reading. The repair must also replace the FIFO rather than
             // write into it.
             fs::remove(v);
             ASSERT_EQ(::mkfifo(v.c_str(), 0600), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.realShell = false;
        auto inst = m.installer();
        inst.runInstall(true);
        const std::string bundled = slurp(m.prefix / "share/varnhold/kit/validate.py");
        c.spoil(m.home / ".brindo/validate.py", bundled);
        EXPECT_EQ(inst.isInstalled(), c.installed);
        inst.runInstall(true); // what the next launch does when it is not installed
        EXPECT_TRUE(inst.isInstalled());
        EXPECT_EQ(slurp(m.home / ".brindo/validate.py"), bundled);
        EXPECT_EQ(m.opened.size(), 1u); // a repair opens no second connect page
    }
}

// Covers the string form used for desktop-entry values. A leading space becomes \s while inner
// spaces stay, and newline, tab, carriage return and backslash get their escapes. Other control
// characters and invalid UTF-8 have no spelling there, so the result is nullopt.
TEST(KitInstaller, DesktopStringsAreEscapedOrRefused) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/home/a b", "/home/a b"},        {" lead", "\\slead"},
        {"a\nExec=evil", "a\\nExec=evil"}, {"t\tr\r", "t\\tr\\r"},
        {"back\\slash", "back\\\\slash"},  {"bell\a", std::nullopt},
        {"not utf-8 \xff", std::nullopt},  {"ünïcode ✓", "ünïcode ✓"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopString(c.in), c.out) << c.in;
    // The newline gets a single backslash here, unlike $ in the Exec cases: quoting the argument
    // leaves it alone, and only the string step turns it into \n.
    EXPECT_EQ(desktopExecArgument("/h/a\nb"), std::optional<std::string>("\"/h/a\\nb\""));
    EXPECT_EQ(desktopExecArgument("/h/\x01"), std::nullopt);
}

// An unescaped line break in the home's path could add keys of its own to a desktop entry,
// including a second Exec line. The path must stay within one value, or no entry may be written.
TEST(KitInstaller, AHomeWithALineBreakAddsNoLineToTheEntries) {
    // The slashes in this name make it several nested directories, which the constructor creates.
    // The line breaks sit inside the first and the last of them.
    Machine m("x\nExec=/bin/touch /tmp/owned\nIcon=");
    m.realShell = false;
    auto inst = m.installer();
    // nullopt means there was nothing to report; a value is a note explaining what could not be
    // done, as in the second half of this test.
    EXPECT_EQ(inst.persistToApplications(), std::nullopt);
    for (const fs::path& entry : {inst.autostartEntry(), inst.menuEntry()}) {
        const std::string text = slurp(entry);
        ASSERT_FALSE(text.empty()) << entry;
        EXPECT_EQ(linesStartingWith(text, "Exec=").size(), 1u) << text;
        EXPECT_EQ(linesStartingWith(text, "Icon=").size(), 1u) << text;
        EXPECT_NE(text.find("x\\nExec=/bin/touch /tmp/owned\\nIcon="), std::string::npos) << text;
    }

    // A bell character can't be expressed in an entry, so both entries are refused and the note
    // gives the reason, instead of a file with a damaged path being written.
    Machine bad("bell\a");
    auto refused = bad.installer();
    const auto note = refused.persistToApplications();
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("cannot be written into a desktop entry"), std::string::npos);
    EXPECT_FALSE(fs::exists(refused.autostartEntry()));
    EXPECT_FALSE(fs::exists(refused.menuEntry()));
}

// A program under a system prefix is started from where it is, while one the user unpacked or
// built gets copied into the home. The cases fix where that line runs.
TEST(KitInstaller, SystemPrefixesAreNotCopiedIntoHome) {
    Machine m;
    fs::create_directories(m.home / "Downloads/varnhold-1.0");
    fs::create_directories(m.root.path() / "build");
    // An empty CMakeCache.txt gives the directory the look of a CMake build tree, which must not
    // count as a system prefix.
    std::ofstream(m.root.path() / "build/CMakeCache.txt") << "";
    fs::create_directories(m.root.path() / "someone-else");
    // Giving a directory to another user needs root, so a failure is accepted for anyone else, and
    // the case that depends on it is added further down only when running as root.
    ASSERT_EQ(::chown((m.root.path() / "someone-else").c_str(), 4242, 4242) == 0 ||
                  ::geteuid() != 0,
              true);
    struct Case {
        fs::path prefix;
        bool system;
    };
    std::vector<Case> cases = {
        {"/usr", true},
        {"/usr/local", true},
        {"/opt/varnhold", true},
        {m.home / "Downloads/varnhold-1.0", false},
        {m.root.path() / "build", false},
        {m.prefix, false}, // unpacked by this user outside home
        {m.home / ".local/opt/varnhold", false},
    };
    // Same parent as the build case but owned by another user, which is enough to count as a
    // system prefix.
    if (::geteuid() == 0) cases.push_back({m.root.path() / "someone-else", true});
    for (const auto& c : cases)
        EXPECT_EQ(m.installerAt(c.prefix).runsFromSystemPrefix(), c.system) << c.prefix;

    // The prefix need not exist to be classed as a system one. Nothing is copied, and the Exec
    // line names the program at its original place instead of under .local/opt.
    auto packaged = m.installerAt("/opt/varnhold-not-here");
    EXPECT_EQ(packaged.persistToApplications(), std::nullopt);
    EXPECT_FALSE(m.exists(".local/opt/varnhold"));
    const auto exec = linesStartingWith(slurp(packaged.autostartEntry()), "Exec=");
    EXPECT_EQ(exec, (std::vector<std::string>{"Exec=\"/opt/varnhold-not-here/bin/varnhold\""}));
}

// The entries follow XDG_CONFIG_HOME and XDG_DATA_HOME when these are absolute paths. A login
// start that was switched off from outside the app has to survive the entry being rewritten.
TEST(KitInstaller, EntriesGoToTheXdgDirectoriesAndKeepASwitchedOffLogin) {
    Machine m;
    m.env["XDG_CONFIG_HOME"] = (m.root.path() / "cfg").string();
    m.env["XDG_DATA_HOME"] = (m.root.path() / "data").string();
    auto inst = m.installer();
    EXPECT_EQ(inst.autostartEntry(),
              m.root.path() / "cfg/autostart/app.varnhold.Companion.desktop");
    EXPECT_EQ(inst.menuEntry(), m.root.path() / "data/applications/app.varnhold.Companion.desktop");
    inst.persistToApplications();
    EXPECT_TRUE(fs::exists(inst.autostartEntry()));
    EXPECT_TRUE(fs::exists(inst.menuEntry()));
    EXPECT_FALSE(m.exists(".config/autostart"));
    EXPECT_TRUE(inst.startsAtLogin());

    // The user switched it off in the desktop's settings; a re-wire keeps it off.
    std::string text = slurp(inst.autostartEntry());
    // Puts the key inside the entry, just before Terminal=. The entry must contain that key, since
    // inserting at npos would throw.
    text.insert(text.find("Terminal="), "Hidden=true\n");
    spit(inst.autostartEntry(), text);
    EXPECT_FALSE(inst.startsAtLogin());
    inst.persistToApplications();
    // The whole list is compared, so this catches a rewrite that drops the key as well as one that
    // writes it a second time.
    EXPECT_EQ(linesStartingWith(slurp(inst.autostartEntry()), "Hidden="),
              (std::vector<std::string>{"Hidden=true"}));
    EXPECT_FALSE(inst.startsAtLogin());

    m.env["XDG_CONFIG_HOME"] = "relative/cfg"; // invalid: the default holds
    EXPECT_EQ(m.installer().autostartEntry(),
              m.home / ".config/autostart/app.varnhold.Companion.desktop");
}

// The switch works without an install: turning it on creates the entry. Turning it off keeps the
// file and marks it as disabled, so a later persist can tell a deliberate choice from an entry
// that was never written.
TEST(KitInstaller, StartAtLoginSwitchesOnAndOff) {
    Machine m;
    auto inst = m.installer();
    EXPECT_FALSE(inst.startsAtLogin());
    ASSERT_TRUE(inst.setStartAtLogin(true));
    EXPECT_TRUE(inst.startsAtLogin());
    ASSERT_TRUE(inst.setStartAtLogin(false));
    EXPECT_FALSE(inst.startsAtLogin());
    const std::string off = slurp(inst.autostartEntry());
    EXPECT_EQ(linesStartingWith(off, "Hidden="), (std::vector<std::string>{"Hidden=true"}));
    EXPECT_EQ(linesStartingWith(off, "X-GNOME-Autostart-enabled="),
              (std::vector<std::string>{"X-GNOME-Autostart-enabled=false"}));
    // Persisting rewrites the entry but must not switch the login start back on; that takes the
    // explicit call below.
    inst.persistToApplications();
    EXPECT_FALSE(inst.startsAtLogin());
    ASSERT_TRUE(inst.setStartAtLogin(true));
    EXPECT_TRUE(linesStartingWith(slurp(inst.autostartEntry()), "Hidden=").empty());
}

// Two tools have configs the kit must not touch: an unclosed table header, which isn't valid TOML,
// and a server of the user's own under the name the kit would use. Both are refused with a reason,
// and no tool is named as active.
TEST(KitInstaller, RefusedToolsAreNamedInTheReport) {
    Machine m;
    spit(m.home / ".codex/config.toml", "[profile\n");
    spit(m.home / ".openclaw/openclaw.json",
         "{\"mcp\": {\"servers\": {\"quorvel\": {\"command\": \"mine\"}}}}\n");
    auto inst = m.installer();
    inst.runInstall(false);
    ASSERT_EQ(m.alerts.texts.size(), 1u);
    const std::string& text = m.alerts.texts[0];
    EXPECT_TRUE(text.starts_with("Validation is now active in: your coding tools.\nGet your free "
                                 "key at varnhold.app/connect, "
                                 "then export BRINDO_API_KEY.\n"))
        << text;
    EXPECT_NE(text.find("\nCodex was not wired: ~/.codex/config.toml is not valid TOML"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "\nOpenClaw was not wired: ~/.openclaw/openclaw.json already has a mcp.servers.quorvel "
            "server of its own; left as it is."),
        std::string::npos)
        << text;
    EXPECT_EQ(inst.lastInstall().refused.size(), 2u);
    // The refused config is compared byte for byte, so even a reformatting that kept its meaning
    // would fail.
    EXPECT_EQ(slurp(m.home / ".openclaw/openclaw.json"),
              "{\"mcp\": {\"servers\": {\"quorvel\": {\"command\": \"mine\"}}}}\n");
}

// The command is a symlink in ~/.local/bin pointing into the kit. The uninstall removes it only
// when it is the kit's own link; a file the user already had under that name is neither replaced
// nor deleted.
TEST(KitInstaller, TheBrindoCommandIsLinkedAndTakenAwayWhenOurs) {
    Machine m;
    // Leaves out ~/.local/bin, so the linked command wouldn't be found and the PATH hint is due.
    m.env["PATH"] = "/usr/bin:/bin";
    auto inst = m.installer();
    inst.runInstall(true); // no report to say it in
    // The silent run before this must not use up the one-time hint: it still has to appear among
    // the notes of this run, and be gone after the next.
    inst.runInstall(false);
    const fs::path link = m.home / ".local/bin/brindo";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), m.home / ".brindo/bin/brindo");
    const std::string hint = "The brindo command is in ~/.local/bin, which is not on your PATH";
    const std::string report = "Validation is now active in: Claude Code, Codex.\nGet your free "
                               "key at varnhold.app/connect, then export BRINDO_API_KEY.";
    // The report's text stays as it is; the hint is for the panel's note.
    EXPECT_EQ(m.alerts.texts.at(0), report);
    ASSERT_EQ(inst.lastNotes().size(), 1u);
    EXPECT_TRUE(inst.lastNotes()[0].starts_with(hint)) << inst.lastNotes()[0];
    inst.runInstall(false);
    EXPECT_EQ(m.alerts.texts.at(1), report);
    EXPECT_TRUE(inst.lastNotes().empty()) << "said once";
    m.alerts.answer = 0;
    inst.runUninstall();
    // Looks at the link itself. Its target goes away with .brindo, so a plain exists() would
    // report false even if a dangling link had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    Machine own; // the user's own brindo stays
    spit(own.home / ".local/bin/brindo", "#!/bin/sh\necho mine\n");
    auto other = own.installer();
    other.runInstall(false);
    EXPECT_EQ(own.alerts.texts.at(0).find("not linked"), std::string::npos) << own.alerts.texts[0];
    // This machine's PATH includes ~/.local/bin, so the single note is the one about the name
    // being taken.
    ASSERT_EQ(other.lastNotes().size(), 1u);
    EXPECT_NE(other.lastNotes()[0].find("not linked: ~/.local/bin/brindo is already there"),
              std::string::npos);
    own.alerts.answer = 0;
    other.runUninstall();
    EXPECT_EQ(slurp(own.home / ".local/bin/brindo"), "#!/bin/sh\necho mine\n");
}

// If a hook can't be taken out of a tool's config, that tool will go on calling validate.py.
// Deleting the script would break the tool, so the uninstall keeps what the hook runs, names the
// config to look at and doesn't claim that everything was removed.
TEST(KitInstaller, UninstallKeepsWhatARemainingEntryRunsAndSaysWhere) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> spoil;
        const char* file;
    };
    const Case cases[] = {
        {"config no longer parses",
         [](Machine& m) {
             std::string text = slurp(m.home / ".claude/settings.json");
             // A // comment isn't allowed in plain JSON, so the entry can't be taken out by
             // parsing and rewriting the file.
             spit(m.home / ".claude/settings.json", "// my note\n" + text);
         },
         "~/.claude/settings.json is not plain JSON"},
        {"kit installer gone", [](Machine& m) { fs::remove(m.home / ".brindo/brindo_install.py"); },
         "~/.claude/settings.json may still hold it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        auto inst = m.installer();
        inst.runInstall(true);
        spit(m.home / ".brindo/key", "k-secret");
        c.spoil(m);
        m.alerts = {};
        m.alerts.answer = 0;
        inst.runUninstall();
        ASSERT_EQ(m.alerts.texts.size(), 2u);
        const std::string& text = m.alerts.texts[1];
        EXPECT_EQ(text.find("Everything was removed"), std::string::npos) << text;
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        EXPECT_TRUE(m.exists(".brindo/validate.py"));
        EXPECT_TRUE(m.exists(".brindo/standing/policy.md"));
        // The key isn't needed by the remaining hook script, so it goes even though the kit stays.
        // The program copy is removed and the program ended as in a full uninstall.
        EXPECT_FALSE(m.exists(".brindo/key"));
        EXPECT_FALSE(m.exists(".local/opt/varnhold"));
        EXPECT_EQ(m.terminated, 1);
    }
}

// Install, the user edits, "Wire my tools" again, uninstall: through the
// companion for the three tools its script wires.
TEST(KitInstaller, UserEntriesSurviveARoundTrip) {
    Machine m;
    const std::string claude =
        "{\n  \"model\": \"opus\",\n  \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": "
        "\"command\", \"command\": \"say done\"}]}]}\n}\n";
    const std::string codex = "model = \"o3\"\n\n[mcp_servers.mine]\ncommand = \"mine\"\n";
    const std::string openclaw = "{\n  \"agent\": {\"model\": \"x\"}\n}\n";
    spit(m.home / ".claude/settings.json", claude);
    spit(m.home / ".codex/config.toml", codex);
    spit(m.home / ".openclaw/openclaw.json", openclaw);
    auto inst = m.installer();
    inst.runInstall(false);
    EXPECT_EQ(varnhold::detection::HarnessConfig::wired(m.home),
              (varnhold::detection::StringSet{"claude", "codex", "openclaw"}));
    // The user's edits between the wirings.
    std::string c = slurp(m.home / ".claude/settings.json");
    // The edit goes in front of a key the user already had, so it sits in the file that the second
    // wiring has to read and write back. The lookup must succeed, or insert would throw.
    c.insert(c.find("\"model\""), "\"theme\": \"dark\",\n  ");
    spit(m.home / ".claude/settings.json", c);
    // Appended after the first wiring, so the user's new table follows whatever the kit added.
    // Cutting everything from the kit's part to the end of the file would lose it.
    spit(m.home / ".codex/config.toml",
         slurp(m.home / ".codex/config.toml") + "\n[profiles.fast]\nmodel = \"x\"\n");
    std::string o = slurp(m.home / ".openclaw/openclaw.json");
    o.insert(o.find("\"agent\""), "\"ui\": {\"seam\": true},\n  ");
    spit(m.home / ".openclaw/openclaw.json", o);
    inst.runInstall(false);
    m.alerts.answer = 0;
    inst.runUninstall();
    EXPECT_EQ(m.alerts.texts.back(),
              "Everything was removed — your own config was left intact. Thanks for trying it.");
    EXPECT_TRUE(varnhold::detection::HarnessConfig::wired(m.home).empty());
    const std::string claudeAfter = slurp(m.home / ".claude/settings.json");
    for (const char* kept : {"\"theme\": \"dark\"", "\"model\": \"opus\"", "say done"})
        EXPECT_NE(claudeAfter.find(kept), std::string::npos) << claudeAfter;
    // The TOML file must equal the original plus the user's addition to the byte, so the kit's
    // part has to leave with its own blank lines. The JSON files are checked by fragments, which
    // leaves their layout open.
    EXPECT_EQ(slurp(m.home / ".codex/config.toml"), codex + "\n[profiles.fast]\nmodel = \"x\"\n");
    const std::string openclawAfter = slurp(m.home / ".openclaw/openclaw.json");
    EXPECT_NE(openclawAfter.find("\"seam\": true"), std::string::npos) << openclawAfter;
    EXPECT_EQ(openclawAfter.find("quorvel"), std::string::npos) << openclawAfter;
    EXPECT_FALSE(m.exists(".brindo"));
}

// Background writers have to be stopped after the user confirms and before the first removal;
// otherwise one could recreate a directory that was just deleted. The callback looks at the disk
// to prove the order.
TEST(KitInstaller, NothingWritesOnceTheUninstallBegins) {
    Machine m;
    auto inst = m.installer();
    inst.runInstall(true);
    int stops = 0;
    // Assigned after the installer was built, which works because the installer holds a wrapper
    // that reads this field on each call.
    m.stopWriting = [&] {
        ++stops;
        // Before anything is taken away.
        EXPECT_TRUE(m.exists(".brindo/validate.py"));
        EXPECT_TRUE(m.exists(".local/opt/varnhold/bin/varnhold"));
        EXPECT_EQ(varnhold::detection::HarnessConfig::wired(m.home),
                  (varnhold::detection::StringSet{"claude", "codex"}));
    };
    m.alerts.answer = 1; // Cancel: the tray goes on as before
    inst.runUninstall();
    EXPECT_EQ(stops, 0);
    m.alerts.answer = 0;
    inst.runUninstall();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(m.exists(".brindo"));
}

// Directories the install had to create are removed again once they are empty. Those that existed
// before stay even when empty, and those that have since gained another file stay because of it.
TEST(KitInstaller, UninstallTakesAwayTheEmptyFoldersItMade) {
    // before is created ahead of the install, and filled receives a foreign file after it. gone
    // and kept are the directories expected to be absent or present after the uninstall.
    struct Case {
        const char* name;
        std::vector<const char*> before; // the user's own folders
        std::vector<const char*> filled; // a file of someone else's put there later
        std::vector<const char*> gone, kept;
    };
    const std::vector<Case> cases = {
        {"a bare home", {}, {}, {".local", ".config"}, {}},
        {"the user's own empty folders",
         {".local/opt", ".local/share/applications", ".config/autostart", ".local/bin"},
         {},
         {},
         {".local/opt", ".local/share/applications", ".config/autostart", ".local/bin"}},
        {"ours, with other files in them since",
         {},
         {".local/share/applications", ".config"},
         {".local/opt", ".local/bin", ".config/autostart"},
         {".local/share/applications", ".config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        for (const char* dir : c.before)
            fs::create_directories(m.home / dir);
        auto inst = m.installer();
        inst.runInstall(true);
        // Switching the login start off leaves a disabled entry on disk. The uninstall must remove
        // that as well, or its directory would never become empty.
        inst.setStartAtLogin(false);
        // Checks that the program copy and the command link were really placed, so that the
        // missing folders below come from a removal.
        ASSERT_TRUE(m.exists(".local/opt/varnhold/bin/varnhold"));
        ASSERT_TRUE(m.exists(".local/bin/brindo"));
        for (const char* dir : c.filled)
            spit(m.home / dir / "someone-elses.desktop", "x");
        m.alerts.answer = 0;
        inst.runUninstall();
        ASSERT_EQ(m.alerts.texts.back(),
                  "Everything was removed — your own config was left intact. Thanks for trying "
                  "it.");
        for (const char* dir : c.gone)
            EXPECT_FALSE(m.exists(dir)) << dir;
        for (const char* dir : c.kept)
            EXPECT_TRUE(m.exists(dir)) << dir;
        // Clearing empty parents must stop below the home itself, even when nothing else is left
        // in it.
        EXPECT_TRUE(fs::exists(m.home));
    }
}

// The copy started at login has to match the program that is running, so a changed executable or
// module replaces it. Comparing sizes isn't enough: #!/bin/sh and #!/bin/sx are both 10 bytes with
// their newline.
TEST(KitInstaller, TheLoginCopyFollowsTheProgramThatRuns) {
    const fs::path module = fs::path(varnhold::config::kModuleSubdir) / "libvarnhold_gui.so";
    struct Case {
        const char* name;
        std::function<void(Machine&)> change; // to the running tree after the install
        bool refreshed;
    };
    const std::vector<Case> cases = {
        {"the same build", [](Machine&) {}, false},
        {"a newer executable of the same size",
         [](Machine& m) { spit(m.prefix / "bin/varnhold", "#!/bin/sx\n"); }, true},
        {"a longer executable",
         [](Machine& m) { spit(m.prefix / "bin/varnhold", "#!/bin/sh\n# 2\n"); }, true},
        {"a changed module", [&](Machine& m) { spit(m.prefix / module, "module 2"); }, true},
        {"a new module",
         [](Machine& m) {
             spit(m.prefix / varnhold::config::kModuleSubdir / "libvarnhold_more.so", "more");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.realShell = false;
        auto inst = m.installer();
        inst.runInstall(true);
        const fs::path copy = m.home / ".local/opt/varnhold";
        // A file that exists only in the copy. It survives when nothing is refreshed, so it
        // doesn't count as a difference by itself, and it disappears when the copy is replaced
        // whole rather than written over.
        spit(copy / "bin/stale-marker", "from the old copy");
        c.change(m);
        EXPECT_EQ(inst.refreshLoginCopyNow(), c.refreshed);
        EXPECT_EQ(fs::exists(copy / "bin/stale-marker"), !c.refreshed);
        EXPECT_EQ(slurp(copy / "bin/varnhold"), slurp(m.prefix / "bin/varnhold"));
        EXPECT_EQ(slurp(copy / module), slurp(m.prefix / module));
        // Counted once in every case, also when the copy was already current. The install
        // beforehand adds nothing to this count.
        EXPECT_EQ(m.extensionRefreshes, 1) << "the extension knows the program that runs";
        // Looks for leftovers in the directory holding the copy, such as a staging or backup tree
        // that a replacement didn't clean up.
        for (const auto& entry : fs::directory_iterator(copy.parent_path()))
            EXPECT_EQ(entry.path(), copy) << "left beside the copy";
    }
}

// A refresh may update a copy but never create one, and it must not replace the tree it is running
// from. In these cases it returns false and the extension isn't refreshed either.
TEST(KitInstaller, TheLoginCopyIsLeftAloneWhereNoCopyIsOurs) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> setUp;
        bool fromCopy;
        bool copyAfter;
    };
    const std::vector<Case> cases = {
        {"never installed", [](Machine&) {}, false, false},
        {"installed without a copy", [](Machine& m) { m.noPersist = true; }, false, false},
        {"running from the copy", [](Machine&) {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.realShell = false;
        c.setUp(m);
        if (c.name != std::string("never installed")) m.installer().runInstall(true);
        const fs::path copy = m.home / ".local/opt/varnhold";
        // Makes the prepared prefix differ from what was installed, so a refresh would have
        // something to do if it didn't hold back.
        spit(m.prefix / "bin/varnhold", "#!/bin/sh\n# newer\n");
        auto inst = c.fromCopy ? m.installerAt(copy) : m.installer();
        EXPECT_FALSE(inst.refreshLoginCopyNow());
        EXPECT_EQ(fs::exists(copy), c.copyAfter);
        EXPECT_EQ(m.extensionRefreshes, 0);
    }

    // A tree that cannot be copied whole leaves the copy as it was.
    Machine m;
    m.realShell = false;
    auto inst = m.installer();
    inst.runInstall(true);
    const fs::path copy = m.home / ".local/opt/varnhold";
    const std::string before = slurp(copy / "bin/varnhold");
    // The running tree now lacks its modules while its executable has changed. A refresh that
    // wrote file by file would mix old and new; this one has to fail with the old executable and
    // module still in place.
    fs::remove_all(m.prefix / varnhold::config::kModuleSubdir);
    spit(m.prefix / "bin/varnhold", "#!/bin/sh\n# half a build\n");
    EXPECT_FALSE(inst.refreshLoginCopyNow());
    EXPECT_EQ(slurp(copy / "bin/varnhold"), before);
    EXPECT_TRUE(fs::exists(copy / varnhold::config::kModuleSubdir / "libvarnhold_gui.so"));
}

// The program a build hands over to where only the entry's program is let
// see the windows: the copy the entries start, never itself.
TEST(KitInstaller, OtherEntryExecutableIsTheCopyOnlyWhenThatIsAnotherProgram) {
    struct Case {
        const char* name;
        // The first three set up the machine; copy says whether the persisted program is expected
        // as the answer.
        bool install, noPersist, fromCopy, copy;
    };
    const std::vector<Case> cases = {
        {"never installed", false, false, false, false},
        {"installed from a build", true, false, false, true},
        {"running from the copy", true, false, true, false},
        {"without persistence the copy may be stale", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.realShell = false;
        if (c.install) m.installer().runInstall(true);
        // Set after the install, so in the last case the copy is on disk but persistence is off
        // for the installer being asked. That the file exists must not be enough for it to be
        // returned.
        m.noPersist = c.noPersist;
        const fs::path copy = m.home / ".local/opt/varnhold";
        auto inst = c.fromCopy ? m.installerAt(copy) : m.installer();
        // Running from the copy gives nullopt: the entry's program is then the running one, and
        // handing over to it would start the same program again.
        EXPECT_EQ(inst.otherEntryExecutable(),
                  c.copy ? std::optional<fs::path>(copy / "bin/varnhold") : std::nullopt);
    }
}

} // namespace
