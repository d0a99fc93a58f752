#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    const std::string& display() const { return m_display; }

    // Starts a program on this display (HOME as given); returns its pid.
    int launch(const std::vector<std::string>& argv, const std::string& home = "");
    // Polls `check` until it is true or `seconds` pass.
    static bool waitFor(double seconds, const std::function<bool()>& check);

  private:
    bool m_ok = false;
    std::string m_whyNot, m_display;
    std::vector<int> m_pids;
};

} // namespace varnhold::testing
