#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace varnhold::app {

inline constexpr const char* kDefaultGradeShortcut = "Ctrl+Alt+G";

// A key with X modifier masks (ShiftMask, ControlMask, Mod1Mask, Mod4Mask).
struct KeyCombo {
    unsigned long keysym = 0;
    unsigned modifiers = 0;
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// "Ctrl+Alt+G", "Super+Shift+F9", case-insensitive; nullopt for an unknown
// name, or a plain key without Ctrl, Alt or Super (a global grab of it would
// swallow the user's typing), except the function keys.
std::optional<KeyCombo> parseShortcut(const std::string& text);

// The combination in the desktop portal's notation: "CTRL+ALT+g".
std::string portalTrigger(const KeyCombo& combo);

// The shortcut to use for VARNHOLD_GRADE_SHORTCUT: unset gives the default,
// empty or blank turns it off (nullopt).
std::optional<std::string> gradeShortcutText(const std::optional<std::string>& setting);

// A desktop-wide shortcut on X11: a passive grab of the key on the root
// window, for every state of Caps, Num and Scroll Lock. Runs `activated` when
// the key is let go (so the keyboard grab is over before anything is sent to
// the app in front); held-key repeats within a second count once.
class GlobalShortcut final : public QObject, public QAbstractNativeEventFilter {
  public:
    GlobalShortcut(KeyCombo combo, std::function<void()> activated, QObject* parent = nullptr);
    ~GlobalShortcut() override;

    // False when there is no X display or another program holds the key.
    bool grab(std::string* whyNot);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    void ungrab();

    KeyCombo m_combo;
    std::function<void()> m_activated;
    unsigned m_keycode = 0;
    unsigned m_lockMasks = 0; // every lock modifier this keyboard has
    bool m_grabbed = false;
    bool m_pressed = false;
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

} // namespace varnhold::app
