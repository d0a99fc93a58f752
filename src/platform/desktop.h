#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace varnhold::platform {

// An application with a window on the desktop. Each field may be unknown.
struct RunningApp {
    std::optional<std::string> identity; // stands in for a bundle identifier
    std::optional<std::string> name;
    std::optional<int> pid;
    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

class FrontApplication {
  public:
    virtual ~FrontApplication() = default;
    // The application that owns the active window; nullopt when there is
    // none or the display cannot be reached.
    virtual std::optional<RunningApp> frontmost() = 0;
    // What this desktop does not let us see or do (a compositor without a
    // protocol we need), as one sentence for the panel; nullopt when nothing.
    virtual std::optional<std::string> shortfall() { return std::nullopt; }
};

class RunningApplications {
  public:
    virtual ~RunningApplications() = default;
    // One entry per process that owns a client window; empty without a display.
    virtual std::vector<RunningApp> running() = 0;
};

class ProcessNames {
  public:
    virtual ~ProcessNames() = default;
    // Lower-cased executable base names of every process; empty when they
    // cannot be listed.
    virtual std::unordered_set<std::string> names() = 0;
};

} // namespace varnhold::platform
