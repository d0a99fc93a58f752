#!/usr/bin/env python3
"""A small org.freedesktop.login1 for test sessions in a container without
systemd: GNOME Shell refuses to start when nothing owns that name on the
system bus. One user, one active graphical session; no devices, no sleep.

Usage: login1_standin.py [--session-type wayland] [--ready-file PATH]
The ready file is written once the name is owned.
"""
import argparse
import os
import sys

from gi.repository import Gio, GLib

SESSION_ID = "c1"
SESSION_PATH = "/org/freedesktop/login1/session/" + SESSION_ID
USER_PATH = "/org/freedesktop/login1/user/_%d" % os.getuid()
SEAT_PATH = "/org/freedesktop/login1/seat/seat0"

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUserByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
    <method name="ListUsers"><arg type="a(uso)" direction="out"/></method>
    <method name="ListSeats"><arg type="a(so)" direction="out"/></method>
    <method name="CanSuspend"><arg type="s" direction="out"/></method>
    <method name="CanHibernate"><arg type="s" direction="out"/></method>
    <method name="CanHybridSleep"><arg type="s" direction="out"/></method>
    <method name="CanSuspendThenHibernate"><arg type="s" direction="out"/></method>
    <method name="CanReboot"><arg type="s" direction="out"/></method>
    <method name="CanPowerOff"><arg type="s" direction="out"/></method>
    <method name="CanRebootToBootLoaderMenu"><arg type="s" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
    <signal name="SessionNew"><arg type="s"/><arg type="o"/></signal>
    <signal name="SessionRemoved"><arg type="s"/><arg type="o"/></signal>
    <property name="IdleHint" type="b" access="read"/>
    <property name="PreparingForSleep" type="b" access="read"/>
    <property name="PreparingForShutdown" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <method name="SetLockedHint"><arg type="b" direction="in"/></method>
    <method name="SetIdleHint"><arg type="b" direction="in"/></method>
    <method name="TakeControl"><arg type="b" direction="in"/></method>
    <method name="ReleaseControl"/>
    <method name="Activate"/>
    <method name="Lock"/>
    <method name="Unlock"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
    <property name="Active" type="b" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Class" type="s" access="read"/>
    <property name="Type" type="s" access="read"/>
    <property name="State" type="s" access="read"/>
    <property name="LockedHint" type="b" access="read"/>
    <property name="IdleHint" type="b" access="read"/>
    <property name="Remote" type="b" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Desktop" type="s" access="read"/>
    <property name="Display" type="s" access="read"/>
    <property name="VTNr" type="u" access="read"/>
    <property name="Seat" type="(so)" access="read"/>
    <property name="User" type="(uo)" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
    <property name="Sessions" type="a(so)" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="UID" type="u" access="read"/>
    <property name="State" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.Seat">
    <property name="Id" type="s" access="read"/>
    <property name="CanGraphical" type="b" access="read"/>
    <property name="Sessions" type="a(so)" access="read"/>
    <property name="ActiveSession" type="(so)" access="read"/>
  </interface>
</node>
"""


class Login1:
    def __init__(self, session_type):
        self.locked = False
        self.session_type = session_type
        self.user_name = os.environ.get("USER") or "root"

    def session_props(self):
        return {
            "Active": GLib.Variant("b", True),
            "Id": GLib.Variant("s", SESSION_ID),
            "Class": GLib.Variant("s", "user"),
            "Type": GLib.Variant("s", self.session_type),
            "State": GLib.Variant("s", "active"),
            "LockedHint": GLib.Variant("b", self.locked),
            "IdleHint": GLib.Variant("b", False),
            "Remote": GLib.Variant("b", False),
            "Name": GLib.Variant("s", self.user_name),
            "Desktop": GLib.Variant("s", "GNOME"),
            "Display": GLib.Variant("s", ""),
            "VTNr": GLib.Variant("u", 0),
            "Seat": GLib.Variant("(so)", ("seat0", SEAT_PATH)),
            "User": GLib.Variant("(uo)", (os.getuid(), USER_PATH)),
        }

    def user_props(self):
        return {
            "Display": GLib.Variant("(so)", (SESSION_ID, SESSION_PATH)),
            "Sessions": GLib.Variant("a(so)", [(SESSION_ID, SESSION_PATH)]),
            "Name": GLib.Variant("s", self.user_name),
            "UID": GLib.Variant("u", os.getuid()),
            "State": GLib.Variant("s", "active"),
        }

    def seat_props(self):
        return {
            "Id": GLib.Variant("s", "seat0"),
            "CanGraphical": GLib.Variant("b", True),
            "Sessions": GLib.Variant("a(so)", [(SESSION_ID, SESSION_PATH)]),
            "ActiveSession": GLib.Variant("(so)", (SESSION_ID, SESSION_PATH)),
        }

    def manager_props(self):
        return {
            "IdleHint": GLib.Variant("b", False),
            "PreparingForSleep": GLib.Variant("b", False),
            "PreparingForShutdown": GLib.Variant("b", False),
        }

    def props_for(self, iface):
        return {
            "org.freedesktop.login1.Manager": self.manager_props,
            "org.freedesktop.login1.Session": self.session_props,
            "org.freedesktop.login1.User": self.user_props,
            "org.freedesktop.login1.Seat": self.seat_props,
        }[iface]()

    def call(self, conn, sender, path, iface, method, params, invocation):
        one = lambda sig, value: invocation.return_value(GLib.Variant(sig, (value,)))
        if iface == "org.freedesktop.login1.Manager":
            if method in ("GetSession", "GetSessionByPID"):
                return one("(o)", SESSION_PATH)
            if method in ("GetUser", "GetUserByPID"):
                return one("(o)", USER_PATH)
            if method == "ListSessions":
                return one("(a(susso))", [(SESSION_ID, os.getuid(), self.user_name, "seat0", SESSION_PATH)])
            if method == "ListUsers":
                return one("(a(uso))", [(os.getuid(), self.user_name, USER_PATH)])
            if method == "ListSeats":
                return one("(a(so))", [("seat0", SEAT_PATH)])
            if method.startswith("Can"):
                return one("(s)", "no")
            return invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported",
                                                "not offered by this stand-in")
        if iface == "org.freedesktop.login1.Session":
            if method == "SetLockedHint":
                self.locked = params.unpack()[0]
                conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                 GLib.Variant("(sa{sv}as)", (iface, {"LockedHint": GLib.Variant("b", self.locked)}, [])))
            return invocation.return_value(None)
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def get_property(self, conn, sender, path, iface, name):
        return self.props_for(iface).get(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--session-type", default="wayland")
    parser.add_argument("--ready-file")
    opts = parser.parse_args()

    login1 = Login1(opts.session_type)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()
    ifaces = {i.name: i for i in node.interfaces}
    exports = [
        ("/org/freedesktop/login1", "org.freedesktop.login1.Manager"),
        (SESSION_PATH, "org.freedesktop.login1.Session"),
        ("/org/freedesktop/login1/session/self", "org.freedesktop.login1.Session"),
        ("/org/freedesktop/login1/session/auto", "org.freedesktop.login1.Session"),
        (USER_PATH, "org.freedesktop.login1.User"),
        ("/org/freedesktop/login1/user/self", "org.freedesktop.login1.User"),
        (SEAT_PATH, "org.freedesktop.login1.Seat"),
        ("/org/freedesktop/login1/seat/self", "org.freedesktop.login1.Seat"),
    ]

    def on_bus(conn, name):
        for path, iface in exports:
            conn.register_object(path, ifaces[iface], login1.call, login1.get_property, None)

    def on_name(conn, name):
        if opts.ready_file:
            with open(opts.ready_file, "w") as f:
                f.write("ready\n")

    def on_lost(conn, name):
        print("login1 stand-in: could not own org.freedesktop.login1", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SYSTEM, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
