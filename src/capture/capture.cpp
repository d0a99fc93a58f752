#include "capture/capture.h"

#include <array>
#include <chrono>

#include "capture/text_format.h"
#include "util/base64.h"
#include "util/translate.h"
#include "util/unicode.h"

namespace varnhold::capture {
namespace {

using namespace std::chrono_literals;

constexpr double kFrontmostTimeout = 0.7;
constexpr auto kFrontmostPoll = 40ms;
constexpr auto kCopyWait = 180ms;
constexpr auto kCopyPoll = 10ms;
constexpr std::size_t kTextLimit = 180000;

// Editors whose copy shortcut copies the cursor's line when nothing is
// selected: what they copy is a selection only if they also took PRIMARY
// since the user last came to them.
constexpr std::array kLineCopyEditors = {"kwrite",    "kate",          "vscode",
                                         "vscodium",  "cursor_editor", "sublime_text",
                                         "jetbrains", "zed",           "android_studio"};

bool copiesLineWithoutSelection(const detection::DetectedApp& app) {
    if (!app.app) return false;
    for (const char* id : kLineCopyEditors)
        if (app.app->id == id) return true;
    return false;
}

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

// What an app handed over, as it may be graded: well-formed UTF-8 without
// the control characters some apps leave in (AbiWord ends with a NUL).
std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Capture::withoutControls(Capture::validUtf8(*text));
}

// `text` is clean (see Capture::withoutControls); `title` is the window's.
CaptureResult textResult(const std::string& text, const Derived& d, const std::string& title,
                         bool isBrowser) {
    const TextKind kind = textKindFor(title, d.primaryModality, isBrowser);
    ArtifactPart part{kind.format.mimeType, text::charPrefix(text, kTextLimit), std::nullopt,
                      d.catalogId.value_or("work") + "." + kind.format.extension};
    return {{std::move(part)}, kind.modality, true, std::nullopt};
}

// Largest normal window of `pid`; ties keep the front-most.
const platform::WindowEntry* mainWindow(const std::vector<platform::WindowEntry>& windows,
                                        int pid) {
    const platform::WindowEntry* best = nullptr;
    for (const auto& w : windows) {
        if (w.ownerPid != pid || w.layer != 0) continue;
        if (!best || Capture::area(w) > Capture::area(*best)) best = &w;
    }
    return best;
}

bool isPng(const std::string& bytes) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    return bytes.size() > kSignature.size() && std::string_view(bytes).starts_with(kSignature);
}

} // namespace

std::string Capture::validUtf8(std::string_view in) {
    // Ill-formed sequences are replaced maximal subpart by maximal subpart,
    // as ICU and the web do, so one bad byte costs one U+FFFD.
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            need = 1;
        else if (c == 0xE0)
            need = 2, lo = 0xA0;
        else if (c == 0xED)
            need = 2, hi = 0x9F; // no surrogates
        else if (c >= 0xE1 && c <= 0xEF)
            need = 2;
        else if (c == 0xF0)
            need = 3, lo = 0x90;
        else if (c == 0xF4)
            need = 3, hi = 0x8F; // nothing above U+10FFFF
        else if (c >= 0xF1 && c <= 0xF3)
            need = 3;
        std::size_t j = i + 1;
        int got = 0;
        while (need && got < need && j < in.size()) {
            const unsigned char b = byte(j);
            if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
            ++got;
            ++j;
        }
        if (need && got == need)
            out.append(in.substr(i, j - i));
        else
            out.append(kReplacement);
        i = need ? j : i + 1;
    }
    return out;
}

double Capture::area(const platform::WindowEntry& entry) {
    if (!entry.width || !entry.height) return 0;
    return *entry.width * *entry.height;
}

std::optional<platform::CopyKeys> Capture::copyKeysFor(const detection::DetectedApp& app) {
    if (app.app && app.app->category == "terminals") return std::nullopt;
    // Emacs copies nothing on Ctrl+C: it waits for the rest of a command
    // there and takes the user's next key for it.
    if (app.app && app.app->id == "emacs") return std::nullopt;
    return platform::CopyKeys::Control;
}

std::string Capture::withoutControls(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        const auto u = static_cast<unsigned char>(c);
        // Tab and the line breaks LF, VT, FF and CR stay.
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\v' && u != '\f' && u != '\r') continue;
        out += c;
    }
    return out;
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
    const platform::WindowEntry* best = mainWindow(windows, pid);
    if (!best || !best->number) return std::nullopt;
    auto bytes = m.desktop.windowPNG(*best->number);
    // A picture of nothing must never be graded.
    if (!bytes || !isPng(*bytes)) return std::nullopt;
    return bytes;
}

CaptureResult Capture::windowShot(const platform::RunningApp& of, const detection::DetectedApp& app,
                                  const std::string& fallbackModality,
                                  std::optional<std::string> note) {
    std::optional<std::string> bytes;
    if (of.pid) bytes = frontWindowPNG(*of.pid);
    if (!bytes) {
        const std::string name = app.app ? app.app->name : app.rawName;
        return {
            {},
            fallbackModality,
            false,
            withShortfall(i18n::fill(
                i18n::translate("Capture", "Couldn't capture %1's window — make sure it is open on "
                                           "screen and not minimised."),
                {name}))};
    }
    ArtifactPart part{"image/png", std::nullopt, text::base64Encode(*bytes),
                      (app.app ? app.app->id : std::string("window")) + ".png"};
    const bool keeps = fallbackModality == "deck" || fallbackModality == "ui_ux";
    return {{std::move(part)}, keeps ? fallbackModality : "image", true, std::move(note)};
}

std::string Capture::withShortfall(std::string note) {
    if (auto lacks = m.desktop.shortfall()) note += " " + *lacks;
    return note;
}

std::optional<std::string> Capture::copySelection(const platform::RunningApp& target,
                                                  platform::CopyKeys keys) {
    auto& board = m.pasteboard;
    m.desktop.activate(target);
    if (!target.pid || !waitFrontmost(*target.pid, kFrontmostTimeout)) return std::nullopt;

    // Every format, so that an image or rich text the user copied survives.
    platform::ClipboardSnapshot saved = board.snapshot();
    const long before = board.changeCount();
    m.desktop.sendCopy(keys);
    // Done as soon as the copy has landed; an application that copies
    // nothing costs the whole wait.
    const auto deadline = m.clock.now() + kCopyWait;
    while (board.changeCount() == before && m.clock.now() < deadline)
        m.clock.sleepFor(kCopyPoll, nullptr);
    if (board.changeCount() == before) return std::nullopt;

    const long copiedAt = board.changeCount();
    std::optional<std::string> copied = board.string();
    // What the user copied since is theirs to keep; only our copy is undone.
    if (board.changeCount() == copiedAt) board.restore(std::move(saved));
    return copied;
}

CaptureResult Capture::capture(const detection::DetectedApp& app) {
    const Derived d = derive(app);
    std::optional<platform::RunningApp> target;
    if (!app.rawBundleId.empty()) target = m.desktop.firstRunning(app.rawBundleId);
    if (!target)
        return {
            {},
            d.primaryModality,
            false,
            withShortfall(i18n::fill(
                i18n::translate("Capture", "%1 isn't running anymore — open it and press Grade."),
                {d.displayName}))};

    if (d.captureMode == "export")
        return windowShot(
            *target, app, d.primaryModality,
            i18n::fill(i18n::translate("Capture",
                                       "Graded a frame of %1. For the full render, export "
                                       "the file and run `brindo grade <file>`."),
                       {d.displayName}));
    if (d.captureMode != "selection" && d.captureMode != "document")
        return windowShot(*target, app, d.primaryModality, std::nullopt);

    // Owning PRIMARY is not having a selection: many apps keep it after the
    // user clicks the highlight away. It counts only when taken since the
    // user last came to the app, and is asked before we bring it forward.
    const bool freshPrimary = target->pid && m.desktop.freshSelectionOwnerPid() == target->pid;
    // The window's title names the document, and so what kind of text it is.
    const auto graded = [&](const std::string& text) {
        std::string title;
        if (target->pid) {
            const auto windows = m.desktop.windowList();
            if (const auto* w = mainWindow(windows, *target->pid)) title = w->title.value_or("");
        }
        return textResult(text, d, title, app.isBrowser());
    };
    // Where clicks inside the window go unseen, a fresh PRIMARY may be a
    // highlight clicked away: it is graded alone only from an app that gets
    // no copy shortcut. A line-copying editor's copy counts only when it is
    // what PRIMARY holds: a highlight dropped with a key is seen nowhere, and
    // the editor keeps PRIMARY while its copy becomes the cursor's line.
    const bool blind = !m.desktop.seesInputInWindows();
    const bool lineCopy = copiesLineWithoutSelection(app);
    const auto primaryText = [&] { return clean(m.pasteboard.selectionString()); };
    // The copy shortcut copies what is selected now, or nothing.
    const auto keys = copyKeysFor(app);
    bool copiedTheLine = false;
    if (keys && m.desktop.trusted()) {
        auto text = clean(copySelection(*target, *keys));
        if (hasContent(text)) {
            if (!lineCopy || (freshPrimary && text == primaryText())) return graded(*text);
            copiedTheLine = true; // and PRIMARY holds a highlight that is gone
        }
    }
    if (freshPrimary && !copiedTheLine && (!blind || !keys)) {
        if (auto text = primaryText(); hasContent(text)) return graded(*text);
    }

    const std::string note =
        m.desktop.trusted()
            ? i18n::fill(i18n::translate("Capture",
                                         "No text selection found — graded a screenshot of %1's "
                                         "window. Select text first for a text grade."),
                         {d.displayName})
            : i18n::translate("Capture",
                              "Sending the copy shortcut needs an X11 session with the XTest "
                              "extension; graded a window screenshot for now.");
    return windowShot(*target, app, d.primaryModality, withShortfall(note));
}

} // namespace varnhold::capture
