#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/gnome/shell_api.h"
#include "platform/shell_extension.h"

typedef struct _GDBusConnection GDBusConnection;

namespace varnhold::gnome {

inline constexpr const char* kShellBusName = "app.varnhold.Companion.GnomeShell";
inline constexpr const char* kShellObjectPath = "/app/varnhold/Companion/GnomeShell";
inline constexpr const char* kShellInterface = "app.varnhold.Companion.GnomeShell";
inline constexpr const char* kExtensionUuid = platform::kShellExtensionUuid;

// The session bus address from the environment; nullopt when there is none.
// Never the X11 autolaunch, which would start a bus of its own.
std::optional<std::string> sessionBusAddress(const platform::EnvLookup& env);

// The extension's interface over a session bus connection (GDBus, no Qt).
class ShellBus final : public ShellApi {
  public:
    // nullptr when the session bus cannot be reached.
    static std::unique_ptr<ShellBus> connect(const platform::EnvLookup& env);
    ~ShellBus() override;

    std::optional<ShellWindow> focusedWindow() override;
    std::vector<ShellWindow> windows() override;
    std::vector<ShellApp> runningApps() override;
    std::optional<ShellSelection> readSelection(bool primary) override;
    std::optional<unsigned> clipboardSerial() override;
    std::optional<int> primaryOwnerPid() override;
    std::optional<int> freshPrimaryOwnerPid() override;
    bool setClipboard(const std::string& text) override;
    std::optional<std::vector<std::pair<std::string, std::string>>>
    readClipboard(std::size_t maxBytes) override;
    bool activate(unsigned long long window) override;
    bool sendCopy(bool withShift) override;
    std::optional<std::string> screenshotWindow(unsigned long long window) override;
    ShellReach lastReach() const override { return m_reach.load(); }

    // Whether the extension answers this program now.
    bool answers();
    // The extension's top-bar button (x, y, width, height); nullopt while it is hidden.
    std::optional<std::array<int, 4>> topBarButton();
    GDBusConnection* connection() const { return m_connection; }

  private:
    explicit ShellBus(GDBusConnection* connection) : m_connection(connection) {}
    struct Reply;
    Reply call(const char* method, void* params, const char* replyType, int timeoutMs = 2000);

    GDBusConnection* m_connection;
    std::atomic<ShellReach> m_reach{ShellReach::failed};
};

} // namespace varnhold::gnome
