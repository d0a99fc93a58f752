#pragma once

#include <memory>

#include "platform/capture_desktop.h"

namespace varnhold::x11 {

// Owns CLIPBOARD with saved contents, on a connection and a thread of its
// own, and serves each target with exactly the bytes it was saved with:
// nothing converted, added or left out, besides TARGETS, TIMESTAMP and
// MULTIPLE. Large targets go incrementally.
class ClipboardOwner {
  public:
    ClipboardOwner();
    // While it still owns the clipboard, hands it to a process of its own
    // that serves it on until another client takes the clipboard: without a
    // clipboard manager it would otherwise go empty when we quit.
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Takes the clipboard with `saved` (an empty one leaves it without an
    // owner), moved in and kept once. False without a display or when the
    // server did not let us.
    bool own(platform::ClipboardSnapshot saved);
    // Whether the clipboard is still ours.
    bool owns();

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::x11
