#!/usr/bin/env python3
"""A later launch meets a running copy that has stopped answering: it must end with status 1
and a sentence instead of waiting for ever. The "running copy" is a process that owns the
application's name on the session bus and either never reads a message ("silent") or answers
the question for its actions and never the hand-over itself ("stuck").

Run inside dbus-run-session (the CTest entry does); the script starts its own Xvfb."""

import argparse
import os
import subprocess
import sys
import tempfile

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bridge_test import start_xvfb  # noqa: E402

HOLDER = """
import sys, time, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
name, mode = sys.argv[1], sys.argv[2]
if mode == "stuck":
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()

class Copy(dbus.service.Object):
    @dbus.service.method("org.gtk.Actions", in_signature="", out_signature="a{s(bgav)}")
    def DescribeAll(self):
        return dbus.Dictionary({}, signature="s(bgav)")

    @dbus.service.method("org.gtk.Application", in_signature="oaaya{sv}", out_signature="i",
                         async_callbacks=("answer", "fail"))
    def CommandLine(self, path, arguments, platform, answer, fail):
        pass  # never answered

if mode == "stuck":
    Copy(bus, "/" + name.replace(".", "/"))
bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
print("ready", flush=True)
if mode == "stuck":
    GLib.MainLoop().run()
time.sleep(3600)
"""


def launch_against(harness, folder, mode):
    failures = []
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER, "app.wrenhollow.DesktopHarness",
                               mode], stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            return ["the hung copy did not take the name"]
        env = dict(os.environ)
        env.pop("WRENHOLLOW_TEST_ONLY", None)
        try:
            launch = subprocess.run([harness, "--hand-over-limit", "1500",
                                     "mailto:a@example.invalid"], cwd=folder, env=env,
                                    capture_output=True, text=True, timeout=60)
            if launch.returncode != 1:
                failures.append(f"status {launch.returncode}, not 1: {launch.stderr}")
            if "did not answer within 2 seconds" not in launch.stderr:
                failures.append(f"no sentence on standard error: {launch.stderr!r}")
        except subprocess.TimeoutExpired:
            failures.append("the later launch waited on the hung copy")
    finally:
        holder.kill()
        holder.wait()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    options = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as folder, open(os.path.join(folder, "xvfb.log"), "w") as log:
        xvfb = start_xvfb(log)
        try:
            for mode in ("silent", "stuck"):
                failures += [f"{mode}: {f}" for f in launch_against(options.harness, folder, mode)]
        finally:
            xvfb.terminate()
            xvfb.wait()
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
