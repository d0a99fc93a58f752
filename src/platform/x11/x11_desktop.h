#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/desktop.h"
#include "platform/linux/desktop_entries.h"
#include "platform/linux/identity.h"

namespace varnhold::x11 {

// True when the X display `name` can be opened now (a server answers there).
bool displayOpens(const std::string& name);

// The front and running applications of an X11 session, through a display
// connection of our own. Without a display every answer is "nothing".
class X11Desktop final : public platform::FrontApplication, public platform::RunningApplications {
  public:
    // `ownIdentity` is reported for windows of this process.
    X11Desktop(std::filesystem::path home, std::string ownIdentity);
    ~X11Desktop() override;

    // At most this many windows are looked at in one running() call.
    static constexpr std::size_t kMaxClientWindows = 512;
    // Another connection to the same display, for use on another thread,
    // that shares this one's desktop entries. The sibling's running() reads
    // the entries again when an applications directory changed; frontmost()
    // of either uses the last entries read, and reads them itself only when
    // none were read yet. So a worker that lists the running applications
    // keeps the parsing off the thread that asks for the front application.
    std::unique_ptr<X11Desktop> sibling() const;

    std::optional<platform::RunningApp> frontmost() override;
    // One window per X client of _NET_CLIENT_LIST is resolved, so the work
    // follows the number of programs, not the number of their windows.
    std::vector<platform::RunningApp> running() override;
    bool connected() const;

    // The sequence number of the next request on this connection; tests
    // compare two to see how many requests a query made.
    unsigned long requestsSoFar() const;

    // The facts this window's owner gives away; for tests and capture.
    xdg::WindowFacts factsOf(unsigned long window);

  private:
    struct Impl;
    struct SharedEntries;
    X11Desktop(std::filesystem::path home, std::string ownIdentity,
               std::shared_ptr<SharedEntries> entries);
    std::unique_ptr<Impl> m;
};

} // namespace varnhold::x11
