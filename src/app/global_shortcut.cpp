/*
 * Turns a written shortcut into an X11 key with modifiers, holds a passive grab on it and runs a
 * callback when it is used. gradeShortcutText() settles which text applies, and parseShortcut()
 * makes a KeyCombo from text. grab() works out the keycode and lock masks that ungrab() and
 * nativeEventFilter() rely on later, and installs the object as a native event filter so that key
 * events reach it. The filter arms on a matching press and acts on the release.
 */
#include "app/global_shortcut.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace varnhold::app {
namespace {

// X11 auto-repeat normally sends a release and a press for each repeat, so without this gap a held
// key would run the action again and again.
constexpr auto kRepeatGap = std::chrono::seconds(1);

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Null without a QGuiApplication, and also when Qt runs on a platform other than X11.
QNativeInterface::QX11Application* x11() {
    return qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

// The modifier mask that carries `keysym` (Num Lock, Scroll Lock), 0 when none.
unsigned maskOf(Display* d, KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (!code) return 0;
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return 0;
    unsigned mask = 0;
    // The map has eight rows, one per modifier bit, each max_keypermod keycodes long. A key found
    // in row 4 gives 1 << 4 = 16, which is Mod2Mask.
    for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == code) mask |= 1u << mod;
    XFreeModifiermap(map);
    return mask;
}

// Every combination of the lock masks, none included.
std::vector<unsigned> lockCombinations(unsigned locks) {
    std::vector<unsigned> out{0};
    // Each lock bit doubles the list: for locks = 18 (bits 2 and 16) it grows from {0} to {0, 2}
    // to {0, 2, 16, 18}. The test for zero ends the loop once the shift runs off the top bit.
    for (unsigned bit = 1; bit && bit <= locks; bit <<= 1) {
        if (!(locks & bit)) continue;
        // The size is taken before the loop because the loop appends to the same vector.
        const std::size_t n = out.size();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(out[i] | bit);
    }
    return out;
}

} // namespace

std::optional<KeyCombo> parseShortcut(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string p; std::getline(in, p, '+');)
        parts.push_back(trimmed(p));
    // Empty text has no parts, and "Ctrl++" ends in an empty one; neither names a key.
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    KeyCombo combo;
    // Everything but the last part must be a modifier, in whatever order; the last part is the
    // key.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = lower(parts[i]);
        if (m == "ctrl" || m == "control")
            combo.modifiers |= ControlMask;
        else if (m == "alt")
            combo.modifiers |= Mod1Mask;
        else if (m == "shift")
            combo.modifiers |= ShiftMask;
        else if (m == "super" || m == "meta" || m == "win" || m == "logo")
            combo.modifiers |= Mod4Mask;
        else
            return std::nullopt;
    }
    std::string key = parts.back();
    if (key.size() == 1) key = lower(key); // the keysym of the unshifted letter
    // Keysym names are case-sensitive, so the spelling given is tried first; only then is "return"
    // turned into "Return".
    KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) {
        // Names as users write them: "f9", "space", "return".
        std::string cap = lower(key);
        if (!cap.empty())
            cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
        sym = XStringToKeysym(cap.c_str());
    }
    if (sym == NoSymbol) return std::nullopt;
    const bool functionKey = sym >= XK_F1 && sym <= XK_F35;
    // Shift alone is not enough: "Shift+G" is refused, while "F9" and "Shift+F9" pass.
    if (!(combo.modifiers & (ControlMask | Mod1Mask | Mod4Mask)) && !functionKey)
        return std::nullopt;
    combo.keysym = sym;
    return combo;
}

// The order is fixed, whatever the user wrote: "Super+Shift+F9" becomes "SHIFT+LOGO+F9".
std::string portalTrigger(const KeyCombo& combo) {
    std::string t;
    if (combo.modifiers & ControlMask) t += "CTRL+";
    if (combo.modifiers & Mod1Mask) t += "ALT+";
    if (combo.modifiers & ShiftMask) t += "SHIFT+";
    if (combo.modifiers & Mod4Mask) t += "LOGO+";
    const char* name = XKeysymToString(combo.keysym);
    return t + (name ? name : "");
}

// Only chooses and trims the text; whether it names a usable key is for parseShortcut() to say.
std::optional<std::string> gradeShortcutText(const std::optional<std::string>& setting) {
    if (!setting) return std::string(kDefaultGradeShortcut);
    std::string t = trimmed(*setting);
    if (t.empty()) return std::nullopt;
    return t;
}

GlobalShortcut::GlobalShortcut(KeyCombo combo, std::function<void()> activated, QObject* parent)
    : QObject(parent), m_combo(combo), m_activated(std::move(activated)) {}

GlobalShortcut::~GlobalShortcut() {
    ungrab();
}

bool GlobalShortcut::grab(std::string* whyNot) {
    auto* x = x11();
    Display* d = x ? x->display() : nullptr;
    xcb_connection_t* c = x ? x->connection() : nullptr;
    if (!d || !c) {
        if (whyNot) *whyNot = "there is no X11 display";
        return false;
    }
    m_keycode = XKeysymToKeycode(d, m_combo.keysym);
    if (!m_keycode) {
        if (whyNot) *whyNot = "this keyboard has no such key";
        return false;
    }
    // Stored in a member because ungrab() must release exactly the combinations grabbed here.
    m_lockMasks = LockMask | maskOf(d, XK_Num_Lock) | maskOf(d, XK_Scroll_Lock);
    const xcb_window_t root = DefaultRootWindow(d);
    bool taken = false;
    // A passive grab matches the modifier state exactly, so with Num Lock on, a grab of Ctrl+Alt+G
    // alone would not fire. Hence one grab for each lock state.
    for (unsigned locks : lockCombinations(m_lockMasks)) {
        auto cookie = xcb_grab_key_checked(
            c, 1, root, static_cast<uint16_t>(m_combo.modifiers | locks),
            static_cast<xcb_keycode_t>(m_keycode), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Waits for the server's answer, so a refusal is known here. The error is allocated by xcb
        // and has to be freed by the caller.
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            taken = true;
            free(error);
        }
    }
    if (taken) {
        // ungrab() returns at once unless this is set, and the grabs that did succeed would then
        // stay.
        m_grabbed = true;
        ungrab(); // half a grab would work only with some lock keys on
        if (whyNot) *whyNot = "another program already uses it";
        return false;
    }
    m_grabbed = true;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

void GlobalShortcut::ungrab() {
    if (!m_grabbed) return;
    m_grabbed = false;
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    auto* x = x11();
    if (!x || !x->display() || !x->connection()) return;
    for (unsigned locks : lockCombinations(m_lockMasks))
        xcb_ungrab_key(x->connection(), static_cast<xcb_keycode_t>(m_keycode),
                       DefaultRootWindow(x->display()),
                       static_cast<uint16_t>(m_combo.modifiers | locks));
    // The ungrab requests are only queued until they are flushed.
    xcb_flush(x->connection());
}

bool GlobalShortcut::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t" || !message) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events made with SendEvent; the event type is in the lower seven.
    const uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (key->detail != m_keycode) return false;
    // Lock bits are left out of the comparison: Ctrl+Alt with Num Lock on is state 28, and 28 & 77
    // = 12, the same as Ctrl+Alt alone.
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    if (kind == XCB_KEY_PRESS) {
        if ((key->state & relevant) != m_combo.modifiers) return false;
        m_pressed = true;
        return true;
    }
    // The modifiers may be let go first: the release counts by its key alone.
    if (!m_pressed) return false;
    m_pressed = false;
    const auto now = std::chrono::steady_clock::now();
    // The gap runs from the last release that ran the action, since an ignored one does not move
    // m_last. It is still consumed.
    if (m_last && now - *m_last < kRepeatGap) return true;
    m_last = now;
    m_activated();
    return true;
}

} // namespace varnhold::app
