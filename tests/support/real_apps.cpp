/*
 * Knows how to recognise and start the desktop programs that tests drive. realApp maps a program
 * name to its package and desktop entry, installed checks those against the system, and
 * startCommand builds the argument list for a launch. Before it returns, startCommand writes the
 * settings or documents that some programs need under the work's home, so that directory must
 * still exist when the caller starts the program. The options aim at a separate instance that
 * shows its window without splash screens or first-run dialogs.
 */
#include "support/real_apps.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "support/missing_tool.h"

namespace varnhold::testing {
namespace fs = std::filesystem;
namespace {

// Each row is program, package, desktop entry. A row is needed where the three differ: urxvt comes
// from the package rxvt-unicode, and mousepad's entry is org.xfce.mousepad. The table is filled
// during static initialisation, so realApp must not be called from another file's static
// initialiser, which may run first.
const std::vector<RealApp> kRealApps = {
    {"mousepad", "mousepad", "org.xfce.mousepad"},
    {"xterm", "xterm", "debian-xterm"},
    {"xfce4-terminal", "xfce4-terminal", "xfce4-terminal"},
    {"konsole", "konsole", "org.kde.konsole"},
    {"gnome-terminal", "gnome-terminal", "org.gnome.Terminal"},
    {"mate-terminal", "mate-terminal", "mate-terminal"},
    {"lxterminal", "lxterminal", "lxterminal"},
    {"qterminal", "qterminal", "qterminal"},
    {"terminator", "terminator", "terminator"},
    {"tilix", "tilix", "com.gexperts.Tilix"},
    {"urxvt", "rxvt-unicode", "rxvt-unicode"},
    {"alacritty", "alacritty", "Alacritty"},
    {"kitty", "kitty", "kitty"},
    {"wezterm", "wezterm", "org.wezfurlong.wezterm"},
    {"kate", "kate", "org.kde.kate"},
    {"kwrite", "kwrite", "org.kde.kwrite"},
    {"gedit", "gedit", "org.gnome.gedit"},
    {"gnome-text-editor", "gnome-text-editor", "org.gnome.TextEditor"},
    {"emacs", "emacs", "emacs"},
    {"abiword", "abiword", "abiword"},
    {"gnumeric", "gnumeric", "gnumeric"},
    {"krita", "krita", "org.kde.krita"},
    {"featherpad", "featherpad", "featherpad"},
    {"libreoffice", "libreoffice-writer", "libreoffice-writer"},
    {"firefox-esr", "firefox-esr", "firefox-esr"},
    {"chromium", "chromium", "chromium"},
    {"gimp", "gimp", "gimp"},
    {"inkscape", "inkscape", "org.inkscape.Inkscape"},
    {"thunderbird", "thunderbird", "thunderbird"},
};

// An unset and an empty XDG_DATA_DIRS both fall back to the standard pair of directories. The
// error_code overload of exists makes an unreadable directory count as a miss instead of throwing.
bool hasDesktopEntry(const std::string& entry) {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream in(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::error_code ec;
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && fs::exists(fs::path(dir) / "applications" / (entry + ".desktop"), ec))
            return true;
    return false;
}

// Turns off the tip of the day and marks the first-start setup as done; either could put a dialog
// in front of the document.
std::string libreOfficeSettings() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><oor:items "
           "xmlns:oor=\"http://openoffice.org/2001/registry\"><item "
           "oor:path=\"/org.openoffice.Office.Common/Misc\"><prop "
           "oor:name=\"ShowTipOfTheDay\" "
           "oor:op=\"fuse\"><value>false</value></prop></item><item "
           "oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" "
           "oor:op=\"fuse\"><value>true</value></prop></item></oor:items>";
}

// Preferences for a new profile: no welcome page, no data policy notice, no page about an update
// and no default browser question, so the page under test is what shows.
std::string firefoxSettings() {
    return "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionPolicyBypassNotification\", true);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n";
}

// A local account with an identity: the compose window opens at once
// instead of the account setup.
std::string thunderbirdSettings() {
    std::string prefs;
    // The entries refer to each other by name: the accounts list names account2, which names
    // server2 and id1, and each of those needs its own lines. account2 is the default because
    // account1, the local folders, has no identity to write from. login_at_startup is false so
    // that no mail is fetched from localhost at the start. Values carry their own quotes where
    // they are strings, since the loop adds none; booleans stay bare.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"mail.accountmanager.accounts", "\"account1,account2\""},
             {"mail.accountmanager.defaultaccount", "\"account2\""},
             {"mail.accountmanager.localfoldersserver", "\"server1\""},
             {"mail.account.account1.server", "\"server1\""},
             {"mail.server.server1.type", "\"none\""},
             {"mail.server.server1.hostname", "\"Local Folders\""},
             {"mail.server.server1.userName", "\"nobody\""},
             {"mail.account.account2.server", "\"server2\""},
             {"mail.account.account2.identities", "\"id1\""},
             {"mail.server.server2.type", "\"pop3\""},
             {"mail.server.server2.hostname", "\"localhost\""},
             {"mail.server.server2.userName", "\"tester\""},
             {"mail.server.server2.login_at_startup", "false"},
             {"mail.identity.id1.useremail", "\"tester@localhost\""},
             {"mail.identity.id1.fullName", "\"Tester\""},
             {"mail.identity.id1.valid", "true"},
             {"mail.shell.checkDefaultClient", "false"},
             {"mail.provider.suppress_dialog_on_startup", "true"},
             {"datareporting.policy.dataSubmissionPolicyBypassNotification", "true"}})
        prefs += "user_pref(\"" + key + "\", " + value + ");\n";
    return prefs;
}

// Each word of the command stays an argument of its own, so words with spaces reach the terminal
// whole, unlike with joined.
std::vector<std::string> withCommand(std::vector<std::string> argv,
                                     const std::vector<std::string>& command) {
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// For terminals that take the command as one string.
std::string joined(const std::vector<std::string>& command) {
    // Nothing is quoted: {"sh", "run.sh"} becomes "sh run.sh", and the terminal splits that again.
    // The words must therefore hold no spaces or quotes of their own.
    std::string out;
    for (const auto& word : command)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace

RealApp realApp(std::string_view program) {
    for (const auto& a : kRealApps)
        if (a.program == program) return a;
    // A program without a row is taken to use its own name for the package and the desktop entry
    // as well.
    return {std::string(program), std::string(program), std::string(program)};
}

bool installed(const RealApp& app) {
    // The condition tests whether dpkg could be asked, not what it said. A "no" from dpkg is
    // final; the desktop entry decides only where dpkg-query is not there.
    if (const auto byPackage = packageInstalled(app.package)) return *byPackage;
    return hasDesktopEntry(app.desktopEntry);
}

std::vector<std::string> startCommand(const std::string& program, const AppWork& work) {
    const auto& home = work.home;
    if (program == "xterm")
        return withCommand({"xterm", "-geometry", work.terminalSize, "-e"}, work.terminalCommand);
    // Several terminals hand a new window to an instance already running and exit.
    // --disable-server here, and --separate, --disable-factory and --no-remote below, keep the
    // window in the process that was started.
    if (program == "xfce4-terminal")
        return withCommand(
            {"xfce4-terminal", "--disable-server", "--geometry=" + work.terminalSize, "-x"},
            work.terminalCommand);
    if (program == "konsole")
        return withCommand({"konsole", "--separate", "--nofork", "-e"}, work.terminalCommand);
    // This command is only a client of a terminal server; --wait keeps it alive until the command
    // in the window ends.
    if (program == "gnome-terminal")
        return withCommand({"gnome-terminal", "--wait", "--"}, work.terminalCommand);
    if (program == "mate-terminal")
        return withCommand({"mate-terminal", "--disable-factory", "-x"}, work.terminalCommand);
    // This option, like -e for qterminal and tilix, takes the whole command as one string, hence
    // joined.
    if (program == "lxterminal")
        return {"lxterminal", "--no-remote", "--command=" + joined(work.terminalCommand)};
    if (program == "qterminal" || program == "tilix")
        return {program, "-e", joined(work.terminalCommand)};
    if (program == "terminator")
        return withCommand({"terminator", "-u", "-x"}, work.terminalCommand);
    if (program == "wezterm") return withCommand({"wezterm", "start", "--"}, work.terminalCommand);
    if (program == "kitty") return withCommand({"kitty"}, work.terminalCommand);
    if (program == "urxvt" || program == "alacritty")
        return withCommand({program, "-e"}, work.terminalCommand);
    if (program == "kate") return {"kate", "--new", work.textFile};
    if (program == "emacs") return {"emacs", "-Q", work.textFile};
    if (program == "gnumeric") {
        std::string csv;
        // Twenty rows of four columns, from "alpha,bravo,charlie,0" to "alpha,bravo,charlie,19".
        for (int i = 0; i < 20; ++i)
            csv += "alpha,bravo,charlie," + std::to_string(i) + "\n";
        return {"gnumeric", "--no-splash", home.write("work.csv", csv).string()};
    }
    if (program == "krita") return {"krita", "--nosplash"};
    if (program == "libreoffice") {
        home.write("lo/user/registrymodifications.xcu", libreOfficeSettings());
        return {"libreoffice", "-env:UserInstallation=file://" + (home.path() / "lo").string(),
                "--writer",    "--norestore",
                "--nologo",    work.textFile};
    }
    if (program == "firefox-esr") {
        // user.js is read from the profile at start-up, so it has to be written before the launch,
        // into the same "ff" directory that --profile names.
        home.write("ff/user.js", firefoxSettings());
        return {"firefox-esr", "--no-remote", "--profile", (home.path() / "ff").string(),
                "file://" + work.pageFile};
    }
    // A data directory of its own keeps this instance apart from a browser already running.
    // Chromium refuses to start as root unless --no-sandbox is given.
    if (program == "chromium")
        return {"chromium",
                "--no-sandbox",
                "--no-first-run",
                "--disable-gpu",
                "--user-data-dir=" + (home.path() / "chromium").string(),
                "file://" + work.pageFile};
    if (program == "gimp") return {"gimp", "--no-splash", "--no-data"};
    if (program == "inkscape") // with a drawing, not its start dialog
        return {"inkscape",
                home.write("work.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" "
                                       "height=\"300\"><rect width=\"200\" height=\"100\" "
                                       "fill=\"teal\"/></svg>")
                    .string()};
    if (program == "thunderbird") {
        home.write("tb/user.js", thunderbirdSettings());
        // The compose option is a comma-separated list of fields, so the body goes in single
        // quotes and its text must hold none. It repeats "alpha bravo charlie" eight times,
        // numbered 0 to 7.
        std::string body;
        for (int i = 0; i < 8; ++i)
            body += "alpha bravo charlie " + std::to_string(i) + " ";
        return {"thunderbird", "--no-remote",        "--profile", (home.path() / "tb").string(),
                "-compose",    "body='" + body + "'"};
    }
    // Programs without a branch above, such as mousepad, kwrite and gedit, just open the text
    // file.
    return {program, work.textFile};
}

} // namespace varnhold::testing
