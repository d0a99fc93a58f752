#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/capture_desktop.h"

class QObject;

namespace varnhold::x11 {
class ClipboardOwner;
}

namespace varnhold::qt {

// The clipboard's change count and restoring through QClipboard, reading
// through `reader` and `snapshots`. Construct it on the GUI thread once the
// application exists; any thread may then call it: QClipboard calls from
// elsewhere run on the GUI thread and are waited for, with a limit, so a GUI
// thread that is busy or shutting down never hangs the caller.
class QtPasteboard final : public platform::Pasteboard {
  public:
    // Reads the text of the clipboard (false) or PRIMARY (true). Not Qt's
    // own reading: it asks for "text/plain" first, which GTK apps hand out
    // with every line break turned into CR LF.
    using TextReader = std::function<std::optional<std::string>(bool primary)>;
    // Every format the clipboard's owner offers, with its bytes.
    using SnapshotReader = std::function<platform::ClipboardSnapshot()>;
    QtPasteboard(TextReader reader, SnapshotReader snapshots);
    ~QtPasteboard() override;

    long changeCount() override;
    std::optional<std::string> string() override;
    platform::ClipboardSnapshot snapshot() override;
    // On X11 served back by an owner of our own, target by target with the
    // bytes as saved: Qt's clipboard would convert them (text/uri-list, text)
    // and add targets of its own. It outlives us when we quit owning it.
    void restore(platform::ClipboardSnapshot saved) override;
    std::optional<std::string> selectionString() override;

  private:
    std::unique_ptr<QObject> m_context; // lives on the GUI thread
    std::shared_ptr<std::atomic<long>> m_changes;
    TextReader m_reader;
    SnapshotReader m_snapshots;
    std::unique_ptr<x11::ClipboardOwner> m_owner; // X11 only
};

} // namespace varnhold::qt
