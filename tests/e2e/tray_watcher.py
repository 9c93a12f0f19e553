#!/usr/bin/env python3
"""A StatusNotifierWatcher stand-in on the session bus. Its IsStatusNotifierHostRegistered
answers "true", "false", a text ("string") or never ("never"); it takes every item that
registers. Prints "ready" once it owns its name."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

mode = sys.argv[1]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Watcher(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v", async_callbacks=("answer", "fail"))
    def Get(self, interface, name, answer, fail):
        if mode == "never":
            return
        if mode == "string":
            answer(dbus.String("true", variant_level=1))
            return
        answer(dbus.Boolean(mode == "true", variant_level=1))

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        pass


name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
print("ready", flush=True)
GLib.MainLoop().run()
