#!/usr/bin/python3
"""A settings-portal stand-in on the session bus: answers the accent colour and the text
scaling factor given on the command line. With --old-only it has only the older Read method,
whose answer wraps the value in one more variant. With --answer-together it holds every call
until both settings have been asked for, then answers them all."""
import argparse

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Read">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
</interface></node>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--accent", type=float, nargs=3)
    parser.add_argument("--scale", type=float)
    parser.add_argument("--old-only", action="store_true")
    parser.add_argument("--answer-together", action="store_true")
    args = parser.parse_args()

    def value(space, key):
        if (space, key) == ("org.freedesktop.appearance", "accent-color") and args.accent:
            return GLib.Variant("(ddd)", tuple(args.accent))
        if (space, key) == ("org.gnome.desktop.interface", "text-scaling-factor") and args.scale:
            return GLib.Variant("d", args.scale)
        return None

    held = []

    def call(connection, sender, path, interface, method, params, invocation):
        if args.answer_together:
            held.append((method, params, invocation))
            if len({p.unpack() for _, p, _ in held}) < 2:
                return
            for m, p, i in held:
                answer(m, p, i)
            held.clear()
            return
        answer(method, params, invocation)

    def answer(method, params, invocation):
        space, key = params.unpack()
        found = value(space, key)
        if found is None or (method == "ReadOne" and args.old_only):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
        elif method == "ReadOne":
            invocation.return_value(GLib.Variant("(v)", (found,)))
        else:
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", found),)))

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
