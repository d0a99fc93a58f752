#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace varnhold::x11 {

// One Xlib display connection and the property reads both the detection and
// the capture make. Not thread-safe: one owner thread per connection.
class XConnection {
  public:
    // Nullptr when $DISPLAY is unset or cannot be opened.
    static std::unique_ptr<XConnection> open();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return m_display; }
    // The server went away (or closed this connection): every call on the
    // display fails from then on.
    bool broken() const { return m_broken; }
    Window root() const { return m_root; }
    Atom atom(const char* name) const;

    // Format-32 values of a property (windows, atoms, cardinals).
    std::vector<unsigned long> cardinals(Window w, Atom name, Atom type) const;
    // A format-8 property up to its first NUL.
    std::string text(Window w, Atom name) const;
    // The owning process: X-Resource first (right for sandboxed apps), else _NET_WM_PID.
    std::optional<int> pidOf(Window w) const;

  private:
    explicit XConnection(Display* d);
    Display* m_display;
    Window m_root;
    bool m_hasXRes = false;
    Atom m_wmPid;
    std::atomic<bool> m_broken{false};
};

} // namespace varnhold::x11
