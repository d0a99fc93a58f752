#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/capture_desktop.h"

namespace varnhold::x11 {

class XConnection;

// Reads X selections on a connection of its own, opened at the first read (an
// idle tray holds no connection for it). Text is read as
// UTF8_STRING: Qt asks for "text/plain" first, which GTK hands out with every
// line break turned into CR LF; UTF8_STRING is the text as the user has it.
class X11SelectionReader {
  public:
    enum class Which { clipboard, primary };
    // What a grade keeps of a text; the rest of a transfer is drained unkept.
    static constexpr std::size_t kTextChars = 180000;
    // What a clipboard snapshot holds at most, all formats together.
    static constexpr std::size_t kSnapshotBytes = 64u << 20;

    X11SelectionReader();
    ~X11SelectionReader();
    // The first `maxChars` characters (or more) of the selection's text.
    // Nullopt when nobody owns the selection, it has no text, or the owner
    // does not answer within `timeout`.
    std::optional<std::string>
    read(Which which, std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
         std::size_t maxChars = kTextChars);
    // Every format the clipboard's owner offers, with its bytes, up to
    // `maxBytes` in all (formats that would pass it are left out). Server
    // handles (pixmaps, windows) are left out: they die with their owner.
    platform::ClipboardSnapshot
    snapshot(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
             std::size_t maxBytes = kSnapshotBytes);

  private:
    // Opens the connection and the window the owners answer to; false without a display.
    bool ready();

    std::mutex m_mutex;
    std::unique_ptr<XConnection> m_x;
    unsigned long m_window = 0;
};

// Follows, from its creation on, who took PRIMARY and when, and when the
// user last came to each application (focus, a click in its window, a key
// while it had focus). Runs a thread on a connection of its own.
class SelectionWatch {
  public:
    SelectionWatch();
    ~SelectionWatch();
    SelectionWatch(const SelectionWatch&) = delete;
    SelectionWatch& operator=(const SelectionWatch&) = delete;

    // The process owning PRIMARY when it took it no earlier than its last
    // focus, click or key; nullopt otherwise, also when it was taken before
    // this watch began (its age is unknown) or without a display.
    std::optional<int> freshPrimaryOwnerPid();

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::x11
