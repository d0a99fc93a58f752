#include "installer/kit_installer.h"

#include <system_error>

#include "detection/harness_config.h"
#include "util/files.h"

namespace varnhold::installer {
namespace fs = std::filesystem;

namespace {

fs::path normalised(const fs::path& p) {
    std::error_code ec;
    fs::path n = fs::absolute(p, ec).lexically_normal();
    if (ec) n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path(); // "a/b/" and "a/b" are one place
}

void removeEntry(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec); // a link is removed, never followed
}

void copyEntry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}


} // namespace

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string desktopExecArgument(const std::string& text) {
    // Inside the quotes ", `, $ and \ take a backslash; a literal % is %%.
    // The key's value is then string-escaped, which doubles every backslash.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\') {
            quoted += "\\\\\\\\"; // \\ in the quotes, each doubled by string escaping
            continue;
        }
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') quoted += '%';
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string connectHost(const std::string& connectUrl) {
    std::string rest = connectUrl;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    return host + "/connect";
}

std::vector<Harness> KitInstaller::harnessStatus() const {
    const auto wired = detection::HarnessConfig::wired(m.home);
    std::vector<Harness> out;
    for (auto [label, key] : {std::pair{"Claude Code", "claude"}, std::pair{"Codex", "codex"},
                              std::pair{"OpenClaw", "openclaw"}, std::pair{"Cursor", "cursor"}})
        out.push_back({label, wired.count(key) > 0});
    return out;
}

bool KitInstaller::isInstalled() {
    std::error_code ec;
    return fs::exists(brindoHome() / "validate.py", ec);
}

std::string KitInstaller::installScript() {
    return "export BRINDO_HOME=\"$HOME/.brindo\"\n"
           "PY=$(command -v python3) || exit 0\n"
           "wired=\"\"\n"
           "for h in claude codex openclaw; do\n"
           "  if [ -d \"$HOME/.$h\" ] || command -v \"$h\" >/dev/null 2>&1; then\n"
           "    \"$PY\" \"$BRINDO_HOME/brindo_install.py\" \"$h\" --global >/dev/null 2>&1 || true; wired=\"$wired $h\"\n"
           "  fi\n"
           "done\n"
           "[ -n \"$wired\" ] || { \"$PY\" \"$BRINDO_HOME/brindo_install.py\" claude --global >/dev/null 2>&1\n"
           "                     \"$PY\" \"$BRINDO_HOME/brindo_install.py\" codex  --global >/dev/null 2>&1; }";
}

void KitInstaller::copyKit() {
    const fs::path kit = m.resourceDir / "kit";
    const fs::path dest = brindoHome();
    std::error_code ec;
    fs::create_directories(dest / "standing", ec);
    for (const char* name : {"validate.py", "brindo_install.py"}) {
        removeEntry(dest / name);
        copyEntry(kit / name, dest / name);
    }
    fs::directory_iterator it(kit / "standing", ec);
    if (!ec) {
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("._")) continue;
            removeEntry(dest / "standing" / name);
            copyEntry(entry.path(), dest / "standing" / name);
        }
    }
    if (fs::exists(m.resourceDir / "app-catalog.json", ec)) {
        removeEntry(dest / "app-catalog.json");
        copyEntry(m.resourceDir / "app-catalog.json", dest / "app-catalog.json");
    }
    // The kit path goes into the shell quoted: a home with quotes or $ in
    // its name must neither break the line nor run anything.
    const std::string d = dest.string();
    m.sh("chmod 0755 " + shellQuote(d + "/validate.py") + " " + shellQuote(d + "/brindo_install.py") +
         " 2>/dev/null");
}

void KitInstaller::runInstall(bool firstRun) {
    if (!m.hasPython3()) {
        m.alerts.show("Python 3 is required",
                      "Varnhold runs the validator with python3, which isn’t installed. Install python3 "
                      "with your package manager (for example: sudo apt install python3), then choose "
                      "“Wire my tools” from the menu.",
                      AlertStyle::warning);
        return;
    }
    std::error_code ec;
    const bool haveResources = !m.resourceDir.empty() && fs::is_directory(m.resourceDir, ec);
    if (haveResources) copyKit();
    m.sh(installScript());
    if (!m.noPersist) persistToApplications();
    if (m.desktopExtension) m.desktopExtension(true);
    if (firstRun) {
        if (!m.noOpen) m.openUrl(m.connectUrl);
        return;
    }
    std::string labels;
    for (const auto& h : harnessStatus())
        if (h.wired) labels += (labels.empty() ? "" : ", ") + h.label;
    if (labels.empty()) labels = "your coding tools";
    m.alerts.show("Varnhold is wired",
                  "Validation is now active in: " + labels + ".\nGet your free key at " +
                      connectHost(m.connectUrl) + ", then export BRINDO_API_KEY.",
                  AlertStyle::informational);
}

fs::path KitInstaller::autostartEntry() const {
    return m.home / ".config/autostart" / (m.bundleId + ".desktop");
}

fs::path KitInstaller::menuEntry() const {
    return m.home / ".local/share/applications" / (m.bundleId + ".desktop");
}

std::string KitInstaller::desktopEntry(bool autostart) const {
    const fs::path copy = installedCopy();
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=Varnhold Companion\n"
                       "Comment=Grade your work in any app before it ships\n"
                       "Exec=" + desktopExecArgument((copy / "bin/varnhold").string()) + "\n"
                       "Icon=" + (copy / "share/varnhold/brindo.png").string() + "\n"
                       "Terminal=false\n"
                       "Categories=Utility;Development;\n"
                       "StartupNotify=false\n";
    if (autostart) text += "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=2\nX-LXQt-Need-Tray=true\n";
    return text;
}

void KitInstaller::persistToApplications() {
    std::error_code ec;
    const fs::path copy = installedCopy();
    if (normalised(m.runningPrefix) != normalised(copy)) {
        fs::create_directories(copy.parent_path(), ec);
        removeEntry(copy);
        fs::create_directories(copy / "bin", ec);
        copyEntry(m.runningPrefix / "bin/varnhold", copy / "bin/varnhold");
        fs::create_directories(copy / "share", ec);
        copyEntry(m.runningPrefix / "share/varnhold", copy / "share/varnhold");
        fs::create_directories(copy / "lib", ec);
        copyEntry(m.runningPrefix / "lib/varnhold", copy / "lib/varnhold"); // the desktop module
    }
    for (bool autostart : {true, false}) {
        const fs::path entry = autostart ? autostartEntry() : menuEntry();
        fs::create_directories(entry.parent_path(), ec);
        files::writeAtomically(entry, desktopEntry(autostart), 0644);
    }
}

std::string KitInstaller::uninstallScript() const {
    const std::string id = shellQuote(m.bundleId);
    return "python3 \"$HOME/.brindo/brindo_install.py\" uninstall all --global >/dev/null 2>&1 || true\n"
           "rm -rf \"$HOME/.brindo\"\n"
           "rm -f \"$HOME/.config/autostart/\"" + id + "\".desktop\"\n"
           "rm -f \"$HOME/.local/share/applications/\"" + id + "\".desktop\"\n"
           "rm -rf \"$HOME/.local/opt/varnhold\"";
}

void KitInstaller::runUninstall() {
    const int choice = m.alerts.ask(
        "Uninstall Varnhold?",
        "Removes Quorvel validation from your coding tools, deletes ~/.brindo, and removes this app. "
        "Your own MCP servers, hooks, and notes are left intact.",
        AlertStyle::warning, {"Uninstall", "Cancel"});
    if (choice != 0) return;
    m.sh(uninstallScript());
    if (m.desktopExtension) m.desktopExtension(false);
    m.alerts.show("Varnhold removed",
                  "Everything was removed — your own config was left intact. Thanks for trying it.",
                  AlertStyle::informational);
    m.terminate();
}

} // namespace varnhold::installer
