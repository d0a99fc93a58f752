#include "capture/capture.h"

#include <array>
#include <chrono>
#include <system_error>

#include "capture/text_format.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/unicode.h"

namespace varnhold::capture {
namespace {

using namespace std::chrono_literals;

constexpr double kFrontmostTimeout = 0.7;
constexpr auto kFrontmostPoll = 40ms;
constexpr auto kCopyWait = 180ms;
constexpr auto kCopyPoll = 10ms;
constexpr std::size_t kTextLimit = 180000;

// Terminals that copy with Ctrl+Shift+C; the others (xterm and kin) pass it
// on as an interrupt, so they only give up what PRIMARY holds.
constexpr std::array kShiftCopyTerminals = {
    "gnome_terminal", "konsole", "xfce_terminal", "kitty", "alacritty",
    "wezterm",        "warp",    "tilix",         "ghostty"};

struct Derived {
    std::string displayName;
    std::string primaryModality = "text";
    std::string captureMode = "screenshot";
    std::optional<std::string> catalogId;
};

Derived derive(const detection::DetectedApp& app) {
    if (!app.app) return {app.rawName, "text", "screenshot", std::nullopt};
    return {app.app->name, app.app->primaryModality, app.app->capture, app.app->id};
}

bool hasContent(const std::optional<std::string>& text) {
    return text && !text::trim(*text).empty();
}

CaptureResult textResult(const std::string& text, const Derived& d) {
    const TextFormat format = textFormatFor(d.primaryModality);
    ArtifactPart part{format.mimeType, text::charPrefix(text, kTextLimit), std::nullopt,
                      d.catalogId.value_or("work") + "." + format.extension};
    return {{std::move(part)}, d.primaryModality, true, std::nullopt};
}

} // namespace

double Capture::area(const platform::WindowEntry& entry) {
    if (!entry.width || !entry.height) return 0;
    return *entry.width * *entry.height;
}

std::optional<platform::CopyKeys> Capture::copyKeysFor(const detection::DetectedApp& app) {
    if (!app.app || app.app->category != "terminals") return platform::CopyKeys::Control;
    for (const char* id : kShiftCopyTerminals)
        if (app.app->id == id) return platform::CopyKeys::ControlShift;
    return std::nullopt;
}

bool Capture::waitFrontmost(int pid, double timeout) {
    const auto deadline =
        m.clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
    while (m.clock.now() < deadline) {
        if (m.desktop.frontmostPid() == pid) return true;
        m.clock.sleepFor(kFrontmostPoll, nullptr);
    }
    return m.desktop.frontmostPid() == pid;
}

std::optional<std::string> Capture::frontWindowPNG(int pid) {
    const auto windows = m.desktop.windowList();
    const platform::WindowEntry* best = nullptr;
    for (const auto& w : windows) {
        if (w.ownerPid != pid || w.layer != 0) continue;
        if (!best || area(w) > area(*best)) best = &w; // ties keep the front-most
    }
    if (!best || !best->number) return std::nullopt;
    auto dir = m.temporaryDirectory ? m.temporaryDirectory() : std::nullopt;
    if (!dir) return std::nullopt;
    const auto path = *dir / ("varnhold-shot-" + std::to_string(*best->number) + ".png");
    std::error_code ec;
    std::filesystem::remove(path, ec); // left over from a crash; the writer creates it anew
    if (!m.desktop.writeWindowPNG(*best->number, path)) return std::nullopt;
    auto bytes = files::readFile(path);
    std::filesystem::remove(path, ec);
    return bytes;
}

CaptureResult Capture::windowShot(const platform::RunningApp& of, const detection::DetectedApp& app,
                                  const std::string& fallbackModality,
                                  std::optional<std::string> note) {
    std::optional<std::string> bytes;
    if (of.pid) bytes = frontWindowPNG(*of.pid);
    if (!bytes) {
        const std::string name = app.app ? app.app->name : app.rawName;
        return {{}, fallbackModality, false,
                "Couldn't capture " + name + "'s window — make sure it is open on screen and not minimised."};
    }
    ArtifactPart part{"image/png", std::nullopt, text::base64Encode(*bytes),
                      (app.app ? app.app->id : std::string("window")) + ".png"};
    const bool keeps = fallbackModality == "deck" || fallbackModality == "ui_ux";
    return {{std::move(part)}, keeps ? fallbackModality : "image", true, std::move(note)};
}

std::optional<std::string> Capture::copySelection(const platform::RunningApp& target,
                                                  platform::CopyKeys keys) {
    auto& board = m.pasteboard;
    const std::optional<std::string> saved = board.string();
    const long before = board.changeCount();

    m.desktop.activate(target);
    if (!target.pid || !waitFrontmost(*target.pid, kFrontmostTimeout)) return std::nullopt;

    m.desktop.sendCopy(keys);
    // Done as soon as the copy has landed; an application that copies
    // nothing costs the whole wait.
    const auto deadline = m.clock.now() + kCopyWait;
    while (board.changeCount() == before && m.clock.now() < deadline)
        m.clock.sleepFor(kCopyPoll, nullptr);
    if (board.changeCount() == before) return std::nullopt;

    std::optional<std::string> copied = board.string();
    board.clearContents();
    if (saved) board.setString(*saved);
    return copied;
}

CaptureResult Capture::capture(const detection::DetectedApp& app) {
    const Derived d = derive(app);
    std::optional<platform::RunningApp> target;
    if (!app.rawBundleId.empty()) target = m.desktop.firstRunning(app.rawBundleId);
    if (!target)
        return {{}, d.primaryModality, false,
                d.displayName + " isn't running anymore — open it and press Grade."};

    if (d.captureMode == "export")
        return windowShot(*target, app, d.primaryModality,
                          "Graded a frame of " + d.displayName +
                              ". For the full render, export the file and run `brindo grade <file>`.");
    if (d.captureMode != "selection" && d.captureMode != "document")
        return windowShot(*target, app, d.primaryModality, std::nullopt);

    // What the user highlighted is already in PRIMARY when the target owns it.
    if (target->pid && m.desktop.selectionOwnerPid() == target->pid) {
        if (auto text = m.pasteboard.selectionString(); hasContent(text)) return textResult(*text, d);
    }
    const auto keys = copyKeysFor(app);
    if (keys && m.desktop.trusted()) {
        if (auto text = copySelection(*target, *keys); hasContent(text)) return textResult(*text, d);
    }

    const std::string note =
        m.desktop.trusted()
            ? "No text selection found — graded a screenshot of " + d.displayName +
                  "'s window. Select text first for a text grade."
            : "Sending the copy shortcut needs an X11 session with the XTest extension; graded a "
              "window screenshot for now.";
    return windowShot(*target, app, d.primaryModality, note);
}

} // namespace varnhold::capture
