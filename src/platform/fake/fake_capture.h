#pragma once

#include <functional>
#include <map>

#include "platform/capture_desktop.h"

namespace varnhold::platform {

// A clipboard held in memory; `onCopy` is what the target application puts
// on it when it receives the copy shortcut.
class FakePasteboard final : public Pasteboard {
  public:
    long count = 0;
    std::optional<std::string> contents;                     // the text format
    std::vector<std::pair<std::string, std::string>> others; // image/png, text/html, …
    std::optional<std::string> selection;
    int writes = 0; // restores
    // Runs when the text is read: another copy may land just then.
    std::function<void()> onRead;

    long changeCount() override { return count; }
    std::optional<std::string> string() override {
        auto text = contents;
        if (onRead) onRead();
        return text;
    }
    ClipboardSnapshot snapshot() override {
        ClipboardSnapshot s;
        if (contents) s.targets.emplace_back("UTF8_STRING", *contents);
        for (const auto& o : others)
            s.targets.push_back(o);
        return s;
    }
    void restore(ClipboardSnapshot saved) override {
        contents.reset();
        others.clear();
        for (const auto& [target, bytes] : saved.targets) {
            if (target == "UTF8_STRING")
                contents = bytes;
            else
                others.emplace_back(target, bytes);
        }
        ++count;
        ++writes;
    }
    std::optional<std::string> selectionString() override { return selection; }
    // What an application does on copy: it owns the clipboard with `text`.
    void copied(std::optional<std::string> text) {
        contents = std::move(text);
        others.clear();
        ++count;
    }
};

// A desktop whose applications, windows and permissions the test sets.
class FakeCaptureDesktop final : public CaptureDesktop {
  public:
    std::map<std::string, RunningApp> runningByIdentity;
    std::optional<int> front;
    bool activationHonoured = true;
    bool isTrusted = true;
    std::optional<int> selectionOwner;
    bool selectionFresh = true; // the owner selected since it last got focus or input
    bool inputSeen = true;      // clicks and keys inside windows count for freshness
    std::vector<WindowEntry> windows;
    // Window number → PNG bytes; absent numbers cannot be read.
    std::map<long long, std::string> images;
    std::function<void(CopyKeys)> onCopy;
    std::optional<std::string> lacks; // what shortfall() says

    std::vector<CopyKeys> copiesSent;
    std::vector<long long> shots;
    int activations = 0;

    std::optional<RunningApp> firstRunning(const std::string& identity) override {
        auto it = runningByIdentity.find(identity);
        if (it == runningByIdentity.end()) return std::nullopt;
        return it->second;
    }
    void activate(const RunningApp& app) override {
        ++activations;
        if (activationHonoured) front = app.pid;
    }
    std::optional<int> frontmostPid() override { return front; }
    bool trusted() override { return isTrusted; }
    void sendCopy(CopyKeys keys) override {
        copiesSent.push_back(keys);
        if (onCopy) onCopy(keys);
    }
    std::optional<int> selectionOwnerPid() override { return selectionOwner; }
    std::optional<int> freshSelectionOwnerPid() override {
        return selectionFresh ? selectionOwner : std::nullopt;
    }
    bool seesInputInWindows() override { return inputSeen; }
    std::vector<WindowEntry> windowList() override { return windows; }
    std::optional<std::string> windowPNG(long long number) override {
        shots.push_back(number);
        if (auto it = images.find(number); it != images.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::string> shortfall() override { return lacks; }
};

} // namespace varnhold::platform
