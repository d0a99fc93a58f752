#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_for.h"

namespace varnhold::testing {

// A private X server (Xvfb) on a free display with openbox as its window
// manager, stopped with everything it started when the object goes away.
class XSession {
  public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Empty when Xvfb or openbox could not be started; `whyNot` says why.
    bool ok() const { return m_ok; }
    const std::string& whyNot() const { return m_whyNot; }
    // The package of the tool that is not installed; empty when none is missing.
    const std::string& missingPackage() const { return m_missing; }
    const std::string& display() const { return m_display; }

    // Starts a program on this display (HOME as given); returns its pid.
    int launch(const std::vector<std::string>& argv, const std::string& home = "");
    // Polls `check` until it is true or `seconds` pass (testing::waitFor).
    static bool waitFor(double seconds, const std::function<bool()>& check) {
        return testing::waitFor(seconds, check);
    }

  private:
    // `ready` polled for `seconds`; SIGKILL to `culprit` should a poll hang.
    static bool boundedWait(double seconds, int culprit, const std::function<bool()>& ready);
    // SIGTERM, then SIGKILL after 5 s; reaped and forgotten.
    void stop(int pid);

    bool m_ok = false;
    std::string m_whyNot, m_missing, m_display;
    std::vector<int> m_pids;
};

} // namespace varnhold::testing
