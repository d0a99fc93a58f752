#include "platform/gnome/gnome_desktop.h"

#include <algorithm>
#include <set>

namespace varnhold::gnome {

platform::RunningApp identityOf(const ShellWindow& w, int ownPid, const std::string& ownIdentity) {
    platform::RunningApp app;
    if (w.pid > 0) app.pid = w.pid;
    if (!w.appName.empty())
        app.name = w.appName;
    else if (!w.wmClass.empty())
        app.name = w.wmClass;
    if (w.pid > 0 && w.pid == ownPid) {
        app.identity = ownIdentity;
        return app;
    }
    for (const std::string* candidate :
         {&w.sandboxedAppId, &w.appId, &w.gtkApplicationId, &w.wmClass}) {
        if (!candidate->empty()) {
            app.identity = *candidate;
            break;
        }
    }
    return app;
}

GnomeDesktop::GnomeDesktop(ShellApi& shell, std::string ownIdentity, int ownPid)
    : m_shell(shell), m_ownIdentity(std::move(ownIdentity)), m_ownPid(ownPid) {}

std::optional<platform::RunningApp> GnomeDesktop::frontmost() {
    auto window = m_shell.focusedWindow();
    if (!window) return std::nullopt;
    return identityOf(*window, m_ownPid, m_ownIdentity);
}

std::vector<platform::RunningApp> GnomeDesktop::running() {
    std::vector<platform::RunningApp> apps;
    std::set<int> seen;
    for (const auto& app : m_shell.runningApps()) {
        for (int pid : app.pids) {
            if (pid <= 0 || !seen.insert(pid).second) continue;
            platform::RunningApp entry{pid == m_ownPid ? m_ownIdentity : app.id, std::nullopt, pid};
            if (!app.name.empty()) entry.name = app.name;
            apps.push_back(std::move(entry));
        }
    }
    return apps;
}

GnomeCaptureDesktop::GnomeCaptureDesktop(ShellApi& shell, std::string ownIdentity, int ownPid)
    : m_shell(shell), m_ownIdentity(std::move(ownIdentity)), m_ownPid(ownPid) {}

std::optional<platform::RunningApp> GnomeCaptureDesktop::firstRunning(const std::string& identity) {
    for (const auto& w : m_shell.windows()) {
        auto app = identityOf(w, m_ownPid, m_ownIdentity);
        if (app.identity == identity && app.pid) return app;
    }
    return std::nullopt;
}

void GnomeCaptureDesktop::activate(const platform::RunningApp& app) {
    if (!app.pid) return;
    // The front-most normal window of the process, as a click on its icon would.
    const auto windows = m_shell.windows();
    auto it = std::find_if(windows.begin(), windows.end(), [&](const ShellWindow& w) {
        return w.pid == *app.pid && w.normal && !w.minimized;
    });
    if (it == windows.end())
        it = std::find_if(windows.begin(), windows.end(),
                          [&](const ShellWindow& w) { return w.pid == *app.pid; });
    if (it != windows.end()) (void)m_shell.activate(it->id);
}

std::optional<int> GnomeCaptureDesktop::frontmostPid() {
    auto window = m_shell.focusedWindow();
    if (!window || window->pid <= 0) return std::nullopt;
    return window->pid;
}

bool GnomeCaptureDesktop::trusted() {
    return m_shell.clipboardSerial().has_value();
}

void GnomeCaptureDesktop::sendCopy(platform::CopyKeys keys) {
    (void)m_shell.sendCopy(keys == platform::CopyKeys::ControlShift);
}

std::optional<int> GnomeCaptureDesktop::selectionOwnerPid() {
    return m_shell.primaryOwnerPid();
}

std::optional<int> GnomeCaptureDesktop::freshSelectionOwnerPid() {
    return m_shell.freshPrimaryOwnerPid();
}

std::vector<platform::WindowEntry> GnomeCaptureDesktop::windowList() {
    std::vector<platform::WindowEntry> list;
    for (const auto& w : m_shell.windows()) {
        platform::WindowEntry e;
        if (w.pid > 0) e.ownerPid = w.pid;
        e.layer = w.normal && !w.minimized ? 0 : 1;
        e.width = w.width;
        e.height = w.height;
        e.number = static_cast<long long>(w.id);
        if (!w.title.empty()) e.title = w.title;
        list.push_back(e);
    }
    return list;
}

std::optional<std::string> GnomeCaptureDesktop::windowPNG(long long number) {
    if (number < 0) return std::nullopt;
    return m_shell.screenshotWindow(static_cast<unsigned long long>(number));
}

long GnomePasteboard::changeCount() {
    auto serial = m_shell.clipboardSerial();
    return serial ? static_cast<long>(*serial) : -1;
}

std::optional<std::string> GnomePasteboard::string() {
    auto selection = m_shell.readSelection(false);
    return selection ? selection->text : std::nullopt;
}

platform::ClipboardSnapshot GnomePasteboard::snapshot() {
    platform::ClipboardSnapshot saved;
    auto selection = m_shell.readSelection(false);
    if (!selection || !selection->text) return saved;
    // The shell hands the text out as UTF-8 whatever type it was read from,
    // so it is kept under the types that carry UTF-8 only.
    for (const auto& type : selection->mimeTypes)
        if (type.starts_with("text/plain") || type == "UTF8_STRING")
            saved.targets.emplace_back(type, *selection->text);
    if (saved.targets.empty())
        saved.targets.emplace_back("text/plain;charset=utf-8", *selection->text);
    return saved;
}

void GnomePasteboard::restore(const platform::ClipboardSnapshot& saved) {
    // Every entry holds the same text.
    (void)m_shell.setClipboard(saved.targets.empty() ? std::string()
                                                     : saved.targets.front().second);
}

std::optional<std::string> GnomePasteboard::selectionString() {
    auto selection = m_shell.readSelection(true);
    return selection ? selection->text : std::nullopt;
}

} // namespace varnhold::gnome
