#pragma once

#include <functional>

#include "platform/gnome/shell_bus.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace varnhold::gnome {

inline constexpr const char* kCompanionBusName = "app.varnhold.Companion";
inline constexpr const char* kCompanionObjectPath = "/app/varnhold/Companion";

// The tray companion's own bus name: the extension shows its top-bar button
// while this name has an owner and asks it to open the panel there. Also
// passes on the extension's focus changes. Handlers run in the thread's
// default GLib main context (Qt's event loop on the GUI thread).
class CompanionService {
  public:
    struct Handlers {
        // The button's rectangle in logical screen coordinates.
        std::function<void(int x, int y, int width, int height)> openPanel;
        std::function<void()> focusChanged;
    };
    CompanionService(ShellBus& bus, Handlers handlers);
    ~CompanionService();
    CompanionService(const CompanionService&) = delete;
    CompanionService& operator=(const CompanionService&) = delete;

  private:
    static void onMethod(GDBusConnection*, const char*, const char*, const char*,
                         const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                         void* self);
    ShellBus& m_bus;
    Handlers m_handlers;
    unsigned m_object = 0;
    unsigned m_name = 0;
    unsigned m_signal = 0;
};

} // namespace varnhold::gnome
