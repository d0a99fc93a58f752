#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop_entries.h"

namespace varnhold::xdg {

// What the window system and /proc tell about one window's owner.
struct WindowFacts {
    std::optional<int> pid;
    std::string flatpakId; // [Application] name of /proc/PID/root/.flatpak-info
    std::string snapName;  // from /proc/PID/attr/current "snap.<name>.<app>"
    std::string gtkApplicationId;
    std::string kdeDesktopFile;
    std::string wmInstance, wmClass;
    std::string executable; // base name of /proc/PID/exe
};

struct Identity {
    std::string identity;
    std::string name;
    const DesktopEntry* entry = nullptr; // the entry it was matched by, if any
};

// Whether an identity is one the caller can use (a catalog app's, say).
using KnownIdentity = std::function<bool(const std::string&)>;

// Resolves the application identity and display name. A window of our own
// process (`ownPid`) is `ownIdentity`. Empty identity when nothing is known.
// Among entries that claim the window's class alike, one whose id `known`
// accepts is preferred to the first.
Identity resolveIdentity(const WindowFacts& facts, const std::vector<DesktopEntry>& entries,
                         int ownPid, const std::string& ownIdentity,
                         const KnownIdentity& known = {});

} // namespace varnhold::xdg
