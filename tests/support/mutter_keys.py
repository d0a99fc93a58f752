#!/usr/bin/env python3
"""Presses key chords in a GNOME Shell session through mutter's remote
desktop interface, the way a user at the keyboard would: tests use it to
select text in an application before the companion copies it.

Usage: mutter_keys.py STEP...
  a chord such as ctrl+a, ctrl+shift+c, Escape; or click:X,Y,WIDTH,HEIGHT,
  a left click at that point of a screen of that size (the pointer is first
  pushed into the top-right corner, then moved there: the top-left corner
  would open the overview).
"""
import sys

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
BTN_LEFT = 0x110
KEYSYMS = {"ctrl": 0xFFE3, "shift": 0xFFE1, "alt": 0xFFE9, "super": 0xFFEB,
           "escape": 0xFF1B, "return": 0xFF0D, "tab": 0xFF09, "home": 0xFF50, "end": 0xFF57}


def keysym(name):
    lower = name.lower()
    if lower in KEYSYMS:
        return KEYSYMS[lower]
    if len(name) == 1:
        return ord(name)
    raise SystemExit("unknown key: " + name)


def main(chords):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    call = lambda path, iface, method, params: bus.call_sync(
        RD, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 5000, None)
    (session,) = call("/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None).unpack()
    call(session, RD + ".Session", "Start", None)
    try:
        for chord in chords:
            if chord == "nudge":  # a pointer there and back
                for dx in (1.0, -1.0):
                    call(session, RD + ".Session", "NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, 0.0)))
                continue
            if chord.startswith("click:"):
                x, y, width, _height = (float(v) for v in chord[len("click:"):].split(","))
                relative = lambda dx, dy: call(session, RD + ".Session", "NotifyPointerMotionRelative",
                                               GLib.Variant("(dd)", (dx, dy)))
                relative(100000.0, -100000.0)
                relative(x - (width - 1), y)
                for pressed in (True, False):
                    call(session, RD + ".Session", "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))
                continue
            keys = [keysym(k) for k in chord.split("+")]
            for k in keys:
                call(session, RD + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, True)))
            for k in reversed(keys):
                call(session, RD + ".Session", "NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, False)))
    finally:
        call(session, RD + ".Session", "Stop", None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
