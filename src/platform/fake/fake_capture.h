#pragma once

#include <fstream>
#include <functional>
#include <map>

#include "platform/capture_desktop.h"

namespace varnhold::platform {

// A clipboard held in memory; `onCopy` is what the target application puts
// on it when it receives the copy shortcut.
class FakePasteboard final : public Pasteboard {
public:
    long count = 0;
    std::optional<std::string> contents;
    std::optional<std::string> selection;
    int writes = 0; // clears and sets

    long changeCount() override { return count; }
    std::optional<std::string> string() override { return contents; }
    void clearContents() override {
        contents.reset();
        ++count;
        ++writes;
    }
    void setString(const std::string& text) override {
        contents = text;
        ++count;
        ++writes;
    }
    std::optional<std::string> selectionString() override { return selection; }
    // What an application does on copy: it owns the clipboard with `text`.
    void copied(std::optional<std::string> text) {
        contents = std::move(text);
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
    std::vector<WindowEntry> windows;
    // Window number → bytes the "tool" writes; absent numbers write nothing.
    std::map<long long, std::string> images;
    bool toolStarts = true;
    std::function<void(CopyKeys)> onCopy;

    std::vector<CopyKeys> copiesSent;
    std::vector<std::filesystem::path> shotPaths;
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
    std::vector<WindowEntry> windowList() override { return windows; }
    bool writeWindowPNG(long long number, const std::filesystem::path& path) override {
        shotPaths.push_back(path);
        if (!toolStarts) return false;
        if (auto it = images.find(number); it != images.end())
            std::ofstream(path, std::ios::binary) << it->second;
        return true;
    }
};

} // namespace varnhold::platform
