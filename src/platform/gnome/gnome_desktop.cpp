/*
 * Turns the extension's answers about windows, apps and selections into the platform layer's
 * types. Both desktop classes name a window's application through identityOf, so an identity taken
 * from the front window finds the same app again in firstRunning. Nothing is cached: a query asks
 * the shell again, and a failed one comes back as an empty optional or list. The shell is held by
 * reference and must outlive these objects.
 */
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
    // Our own windows return before the other ids are tried, so no WM_CLASS or desktop id can
    // replace ownIdentity. The test for a positive pid keeps an unknown pid of 0 from matching.
    if (w.pid > 0 && w.pid == ownPid) {
        app.identity = ownIdentity;
        return app;
    }
    // The first non-empty id wins: with no Flatpak id, an appId of "org.example.Editor" and a
    // wmClass of "Editor", the identity is "org.example.Editor".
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
            // A process listed twice is reported once, under the app that came first: pids {10,
            // 10, 12} give entries for 10 and 12.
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
        // A match without a pid is passed over, since activate() can do nothing with it. The list
        // runs front to back, so the topmost match is returned.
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
    // With no normal, unminimised window left, any window of the process will do, so an app whose
    // windows are all minimised can still be raised.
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
    // Checked before the cast, which would turn -1 into a huge unsigned window id.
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
    // An answer that lists no types still counts: it gives an empty snapshot and does not fall
    // through to the text-only path.
    if (auto contents = m_shell.readClipboard(kSnapshotBytes)) {
        saved.targets = std::move(*contents);
        return saved;
    }
    // An extension from before the shell's next login offers the text alone.
    auto selection = m_shell.readSelection(false);
    if (!selection || !selection->text) return saved;
    // One text was read, so it is stored under each text name on offer. From text/html, text/plain
    // and UTF8_STRING come two entries; text/html is left out because its bytes were not fetched.
    for (const auto& type : selection->mimeTypes)
        if (type.starts_with("text/plain") || type == "UTF8_STRING")
            saved.targets.emplace_back(type, *selection->text);
    if (saved.targets.empty())
        saved.targets.emplace_back("text/plain;charset=utf-8", *selection->text);
    return saved;
}

void GnomePasteboard::restore(platform::ClipboardSnapshot saved) {
    if (m_owner && !saved.targets.empty()) {
        m_owner(saved);
        return;
    }
    // The shell takes a single text, so the first text entry is used and the other types are
    // dropped.
    const auto text = std::find_if(saved.targets.begin(), saved.targets.end(), [](const auto& t) {
        return t.first.starts_with("text/plain") || t.first == "UTF8_STRING";
    });
    (void)m_shell.setClipboard(text == saved.targets.end() ? std::string() : text->second);
}

platform::ClipboardSnapshot forX11Owner(platform::ClipboardSnapshot saved) {
    auto& t = saved.targets;
    const auto has = [&](const char* type) {
        return std::any_of(t.begin(), t.end(), [&](const auto& e) { return e.first == type; });
    };
    if (has("UTF8_STRING")) return saved;
    // Only types that declare UTF-8 are copied; a bare text/plain does not say how it is encoded.
    // The break keeps a snapshot with both spellings from getting UTF8_STRING twice.
    for (const char* utf8 : {"text/plain;charset=utf-8", "text/plain;charset=UTF-8"}) {
        const auto it =
            std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.first == utf8; });
        if (it != t.end()) {
            t.emplace_back("UTF8_STRING", it->second);
            break;
        }
    }
    return saved;
}

std::optional<std::string> GnomePasteboard::selectionString() {
    auto selection = m_shell.readSelection(true);
    return selection ? selection->text : std::nullopt;
}

} // namespace varnhold::gnome
