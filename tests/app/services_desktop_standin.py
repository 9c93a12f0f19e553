#!/usr/bin/python3
"""Desktop stand-ins on a private session bus for the shell's tests.

--notifications: an org.freedesktop.Notifications daemon that records every Notify call.
--tray: an org.kde.StatusNotifierWatcher with a registered host, which reads the items that
register and drives their menus like a panel would.
Both are steered through org.wrenhollow.TestDesktop at /control (JSON texts in and out).
"""
import argparse
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

CONTROL_XML = """
<node><interface name="org.wrenhollow.TestDesktop">
  <method name="Calls"><arg type="s" direction="out"/></method>
  <method name="Click"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  <method name="Dismiss"><arg type="u" direction="in"/></method>
  <method name="FixId"><arg type="u" direction="in"/></method>
  <method name="SetCapabilities"><arg type="as" direction="in"/></method>
  <method name="RefuseCapabilities"/>
  <method name="ReadItem"><arg type="s" direction="out"/></method>
  <method name="TrayQuestions"><arg type="s" direction="out"/></method>
  <method name="ClickMenu"><arg type="s" direction="in"/></method>
  <method name="ActivateItem"><arg type="s" direction="in"/></method>
</interface></node>"""


class Desktop:
    def __init__(self, bus, host_registered):
        self.bus = bus
        self.calls = []
        self.next_id = 1
        self.items = []  # (bus name as registered, sender)
        self.host_registered = host_registered
        self.tray_questions = 0  # reads of IsStatusNotifierHostRegistered
        self.fixed_id = 0  # when set, every Notify answers this id, as some daemons do
        self.capabilities = ["actions", "body"]  # None: GetCapabilities answers an error

    # org.freedesktop.Notifications
    def notifications(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = self.fixed_id or self.next_id
            self.next_id += 1
            self.calls.append({"id": nid, "app": app, "replaces": replaces, "icon": icon,
                               "summary": summary, "body": body, "actions": actions,
                               "hints": sorted(hints.keys()), "timeout": timeout})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            self.emit("NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            if self.capabilities is None:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused")
                return
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("standin", "wrenhollow", "1", "1.2")))

    def emit(self, name, value):
        self.bus.emit_signal(None, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", name, value)

    # org.kde.StatusNotifierWatcher
    def watcher(self, conn, sender, path, iface, method, params, invocation):
        (service,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            self.items.append((service, sender))
            self.bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def watcher_property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for s, _ in self.items])
        if name == "IsStatusNotifierHostRegistered":
            self.tray_questions += 1
            return GLib.Variant("b", self.host_registered)
        return GLib.Variant("i", 0)

    def call(self, dest, path, iface, method, args, reply_type=None):
        return self.bus.call_sync(dest, path, iface, method, args,
                                  GLib.VariantType(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def menu(self, dest, path):
        layout = self.call(dest, path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _, (root_id, root_props, children) = layout.unpack()
        entries = []
        for child in children:
            cid, props, _ = child
            entries.append({"id": cid, "label": props.get("label"),
                            "enabled": props.get("enabled", True),
                            "type": props.get("type", "standard"),
                            "shortcut": props.get("shortcut")})
        return entries

    def read_item(self):
        if not self.items:
            return {"registered": False}
        name, _ = self.items[-1]
        props = self.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                          "GetAll", GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                          "(a{sv})").unpack()[0]
        tooltip = props["ToolTip"]
        pixmaps = [{"width": w, "height": h, "argb": bytes(data).hex()}
                   for (w, h, data) in props["IconPixmap"]]
        return {"registered": True, "name": name, "id": props["Id"], "title": props["Title"],
                "status": props["Status"], "itemIsMenu": props["ItemIsMenu"],
                "tooltip": tooltip[2], "pixmaps": pixmaps,
                "menu": self.menu(name, props["Menu"])}

    def click_menu(self, label):
        name, _ = self.items[-1]
        props = self.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                          "(v)").unpack()[0]
        for entry in self.menu(name, props):
            if entry["label"] == label:
                self.call(name, props, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (entry["id"], "clicked",
                                                  GLib.Variant("i", 0), 0)))
                return
        raise KeyError(label)

    # org.wrenhollow.TestDesktop
    def control(self, conn, sender, path, iface, method, params, invocation):
        try:
            if method == "Calls":
                invocation.return_value(GLib.Variant("(s)", (json.dumps(self.calls),)))
                return
            if method == "Click":
                nid, action = params.unpack()
                self.emit("ActionInvoked", GLib.Variant("(us)", (nid, action)))
            elif method == "Dismiss":
                (nid,) = params.unpack()
                self.emit("NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
            elif method == "FixId":
                (self.fixed_id,) = params.unpack()
            elif method == "SetCapabilities":
                (self.capabilities,) = params.unpack()
            elif method == "RefuseCapabilities":
                self.capabilities = None
            elif method == "TrayQuestions":
                invocation.return_value(GLib.Variant("(s)", (str(self.tray_questions),)))
                return
            elif method == "ReadItem":
                invocation.return_value(GLib.Variant("(s)", (json.dumps(self.read_item()),)))
                return
            elif method == "ClickMenu":
                (label,) = params.unpack()
                self.click_menu(label)
            elif method == "ActivateItem":
                (which,) = params.unpack()
                name, _ = self.items[-1]
                self.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", which,
                          GLib.Variant("(ii)", (0, 0)))
            invocation.return_value(None)
        except Exception as error:  # the test sees the reason
            invocation.return_dbus_error("org.wrenhollow.TestDesktop.Failed", str(error))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifications", action="store_true")
    parser.add_argument("--tray", action="store_true")
    parser.add_argument("--no-host", action="store_true")
    args = parser.parse_args()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    desktop = Desktop(bus, not args.no_host)
    loop = GLib.MainLoop()
    names = []

    def export(xml, path, method_handler, property_handler=None):
        info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
        bus.register_object(path, info, method_handler, property_handler, None)

    if args.notifications:
        export(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", desktop.notifications)
        names.append("org.freedesktop.Notifications")
    if args.tray:
        export(WATCHER_XML, "/StatusNotifierWatcher", desktop.watcher, desktop.watcher_property)
        names.append("org.kde.StatusNotifierWatcher")
    export(CONTROL_XML, "/control", desktop.control)

    def owner_changed(conn, sender, path, iface, signal, params):
        name, old, new = params.unpack()
        if not new:  # an item that leaves the bus leaves the tray
            desktop.items = [(s, o) for (s, o) in desktop.items if s != name and o != name]

    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, owner_changed)
    # The control name comes last, so a test that sees it knows the others are owned.
    names.append("org.wrenhollow.TestDesktop")
    for name in names:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, 5000, None)
        if reply.unpack()[0] != 1:
            print("standin: could not own " + name, file=sys.stderr)
            sys.exit(1)
    loop.run()


if __name__ == "__main__":
    main()
