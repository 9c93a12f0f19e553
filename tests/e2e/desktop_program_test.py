#!/usr/bin/env python3
"""Drives the real program through WebKitWebDriver under Xvfb, on the private session bus of
dbus-run-session, with a StatusNotifierWatcher stand-in where a tray is wanted.

Checks: the window shows the built interface under the product policy; the bridge is out of
reach of child frames and of web pages; web navigations are refused; app.info and command
errors come back through the page bridge; a new-window mailto: request and a second launch
each become a composeMailto event; closing hides or quits as the settings say; --hidden
starts without a window; the test-only banner and the MCP answer.
"""

import argparse
import base64
import glob
import http.server
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bridge_test import Driver, free_port, start_xvfb, wait_for, _ready  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(name, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else f": {detail}"))
    if not condition:
        failures.append(name)


class CountingServer:
    """A loopback web server that counts the requests it gets."""

    def __init__(self):
        owner = self
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests += 1
                body = (b"<!doctype html><script>window.webkit.messageHandlers.wh.postMessage("
                        b"['x','invoke','wh_call','{}'])</script>")
                self.send_response(200)
                self.send_header("content-type", "text/html")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class Copy:
    """One run of the program driven by its own WebKitWebDriver."""

    def __init__(self, program, env, args, log_path, tray):
        self.env = env
        self.log = open(log_path, "w")
        self.tray = None
        if tray:
            self.tray = subprocess.Popen([sys.executable, os.path.join(HERE, "tray_watcher.py"), tray],
                                         stdout=subprocess.PIPE, text=True, env=env)
            assert self.tray.stdout.readline().strip() == "ready"
        port = free_port()
        self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=self.log,
                                          stderr=subprocess.STDOUT, env=env)
        self.driver = Driver(port)
        if not wait_for(lambda: _ready(self.driver), timeout=20):
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": args}}}}
        self.driver.session = self.driver.request("POST", "/session", caps)["value"]["sessionId"]

    def run(self, script, *args):
        return self.driver.run(script, *args)

    def run_async(self, body, *args):
        return self.driver.run_async(body, *args)

    def go(self, url):
        self.driver.request("POST", f"/session/{self.driver.session}/url", {"url": url})

    def open_spare_page(self):
        """An app page that is not the interface: it gets a fresh bridge the test can use."""
        self.go("whapp://localhost/no-such-page")
        wait_for(lambda: self.run("return location.pathname === '/no-such-page';"))
        self.run("window.t = {bridge: window.__WRENHOLLOW_BRIDGE__, events: []};"
                 "window.t.bridge.listen('wh://event', (e) => window.t.events.push(e));")

    def close(self):
        self.driver.quit()
        for process in (self.webdriver, self.tray):
            if process:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        self.log.close()


def call(name, args):
    return ("return await window.t.bridge.invoke('wh_call', " +
            json.dumps({"name": name, "args": args}) + ");")


def test_interface_and_bridge(program, env, out, dist):
    copy = Copy(program, env, [], os.path.join(out, "interface.log"), "false")
    try:
        shown = wait_for(lambda: copy.run(
            "return document.title === 'WrenHollow' &&"
            " document.getElementById('root').childElementCount > 0;"), timeout=30)
        check("the window shows the built interface", shown)
        # A picture of the window for people to look at; slow on a busy machine, so it
        # gets time of its own and its failure stops nothing else.
        try:
            shot = copy.driver.request("GET", f"/session/{copy.driver.session}/screenshot",
                                       timeout=180)["value"]
            with open(os.path.join(out, "interface.png"), "wb") as f:
                f.write(base64.b64decode(shot))
        except Exception as err:
            # The picture is for people; the checks below prove what the window does.
            print(f"note: no screenshot of the window: {err!r}")

        scripts = copy.run("return Array.from(document.scripts).map((s) => [s.type, s.src]);")
        check("the interface runs as an ES module of the app scheme",
              any(t == "module" and re.match(r"whapp://localhost/assets/[^/]+\.js$", s)
                  for t, s in scripts), scripts)
        catalog = [os.path.basename(p) for p in glob.glob(os.path.join(dist, "assets", "de-*.js"))]
        loaded = copy.run_async("const m = await import('/assets/' + arguments[0]);"
                                "return typeof m === 'object';", catalog[0] if catalog else "x")
        check("a language catalog chunk loads under the product policy",
              loaded == {"ok": True, "value": True}, loaded)
        blocked = copy.run_async(
            "const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
            "document.head.appendChild(s); await new Promise((r) => setTimeout(r, 100));"
            "const img = await new Promise((r) => { const i = new Image();"
            "  i.onload = () => r('loaded'); i.onerror = () => r('blocked');"
            "  i.src = 'http://127.0.0.1:9/x.png'; });"
            "return [window.inlineRan === undefined, img];")
        check("the product policy blocks inline script and web pictures",
              blocked == {"ok": True, "value": [True, "blocked"]}, blocked)
        left = copy.run("const b = window.__WRENHOLLOW_BRIDGE__;"
                        "return [typeof b.invoke, typeof b.listen, typeof b.window.close];")
        check("the interface took the bridge; only window operations are left",
              left == ["undefined", "undefined", "function"], left)
        maximized = copy.run_async("return await window.__WRENHOLLOW_BRIDGE__.window.toggleMaximize();")
        check("the title strip's window operations still work", maximized == {"ok": True,
                                                                               "value": None},
              maximized)

        # A same-origin child frame with script of its own.
        copy.run("const f = document.createElement('iframe'); f.id = 'child';"
                 "f.srcdoc = '<p>child</p>'; document.body.appendChild(f);")
        time.sleep(0.5)
        frame = copy.driver.request("POST", f"/session/{copy.driver.session}/element",
                                    {"using": "css selector", "value": "#child"})["value"]
        copy.driver.request("POST", f"/session/{copy.driver.session}/frame", {"id": frame})
        child = copy.run_async(
            "const h = window.webkit && window.webkit.messageHandlers;"
            "let posted = 'n';"
            "if (h && h.wh) posted = String(await h.wh.postMessage("
            "  ['guess', 'invoke', 'wh_call', '{\"name\":\"app.info\",\"args\":null}'])"
            "  .catch((e) => e.message));"
            "return [typeof parent.__WRENHOLLOW_BRIDGE__.invoke, posted.charAt(0)];")
        copy.driver.request("POST", f"/session/{copy.driver.session}/frame/parent", {})
        check("a srcdoc child frame cannot reach wh_call",
              child.get("ok") and child["value"][0] == "undefined" and
              child["value"][1] in ("n", "0"), child)

        # Web navigations of the main view are refused, a loopback server's included.
        server = CountingServer()
        try:
            for url in (f"http://127.0.0.1:{server.port}/", f"http://localhost:{server.port}/"):
                copy.run("location.href = arguments[0];", url)
                time.sleep(1.0)
                check(f"navigation to {url} is refused",
                      copy.run("return location.href;") == "whapp://localhost/index.html")
            check("the loopback server's page never loads", server.requests == 0, server.requests)
        finally:
            server.close()

        # The bridge of an app page answers commands through the real window.
        copy.open_spare_page()
        info = copy.run_async(call("app.info", None))
        value = info.get("value") or {}
        check("app.info answers through the page bridge",
              info.get("ok") and value.get("version") == "1.0.0" and
              value.get("platform") == "linux" and value.get("testOnly") is True, info)
        # The rejection is the command layer's error object whole (read as JSON text, since
        # WebDriver's own answer may reorder keys).
        for name, args, expected in (
                ("no.suchCommand", None,
                 {"help": None, "message": "No such command: no.suchCommand"}),
                ("app.info", {"unexpected": 1},
                 {"help": None, "message": "app.info: invalid type: map, expected unit"})):
            got = copy.run_async("try { await window.t.bridge.invoke('wh_call', arguments[0]); }"
                                 "catch (e) { return JSON.stringify(e); } return null;",
                                 {"name": name, "args": args})
            error = json.loads(got.get("value") or "null")
            check(f"{name} with {args} rejects with its ApiError object", error == expected, got)
        for name in ("WH_CALL", "wh_calls"):
            got = copy.run_async("return await window.t.bridge.invoke(arguments[0], "
                                 "{name: 'app.info', args: null});", name)
            check(f"{name} is not a command", not got.get("ok") and
                  isinstance(got.get("value"), str), got)

        # A new-window request for a mailto: address becomes a compose.
        copy.run("const a = document.createElement('a'); a.id = 'mail'; a.target = '_blank';"
                 "a.href = 'MAILTO:someone@wrenhollow.test?subject=Hi'; a.textContent = 'mail';"
                 "document.body.appendChild(a);")
        element = copy.driver.request("POST", f"/session/{copy.driver.session}/element",
                                      {"using": "css selector", "value": "#mail"})["value"]
        copy.driver.request("POST", f"/session/{copy.driver.session}/element/"
                            f"{list(element.values())[0]}/click", {})
        event = wait_for(lambda: copy.run(
            "return window.t.events.find((e) => e.kind === 'composeMailto') || null;"), timeout=5)
        # WebKit hands the address over parsed, so its scheme arrives in lower case.
        check("a new-window mailto: request in capitals becomes a compose",
              event == {"kind": "composeMailto",
                        "url": "mailto:someone@wrenhollow.test?subject=Hi"}, event)
        handles = copy.driver.request("GET", f"/session/{copy.driver.session}/window/handles")
        check("no second window opens", len(handles["value"]) == 1, handles)

        # No tray host: closing starts the quit, and the program ends.
        pid = find_pid(os.path.join(out, "interface.log"))
        copy.run_async("await window.t.bridge.window.close(); return 1;")
        quitted = wait_for(lambda: event_seen(copy, "quitRequested") or not alive(pid), timeout=5)
        check("without a tray a close starts the quit", quitted)
        check("the program ends after the quit's grace period",
              pid and wait_for(lambda: not alive(pid), timeout=10), pid)
    finally:
        copy.close()


def event_seen(copy, kind):
    try:
        return copy.run("return window.t.events.some((e) => e.kind === arguments[0]);", kind)
    except Exception:
        return False


def find_pid(log_path):
    with open(log_path) as log:
        found = re.search(r"WrenHollowTestOnly-(\d+)", log.read())
    return int(found.group(1)) if found else None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except (OSError, TypeError):
        return False


class NotificationService:
    """The desktop's notification service (a stand-in on the session bus) and what it was asked
    to show."""

    def __init__(self, env):
        from gi.repository import Gio, GLib  # noqa: E402
        self.gio, self.glib = Gio, GLib
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "app", "services_desktop_standin.py"),
             "--notifications"], env=env)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        wait_for(lambda: self._owned(), timeout=10)

    def _owned(self):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner",
                                   self.glib.Variant("(s)", ("org.wrenhollow.TestDesktop",)), None,
                                   self.gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def calls(self):
        reply = self.bus.call_sync("org.wrenhollow.TestDesktop", "/control",
                                   "org.wrenhollow.TestDesktop", "Calls", None, None,
                                   self.gio.DBusCallFlags.NONE, 5000, None)
        return json.loads(reply.unpack()[0])

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def tray_icon_pictures():
    """The IconPixmap of every tray item on the session bus: lists of (width, height, ARGB)."""
    from gi.repository import Gio, GLib  # noqa: E402
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ListNames", None, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    pictures = []
    for name in names:
        if not name.startswith("org.kde.StatusNotifierItem-"):
            continue
        reply = bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap")),
                              None, Gio.DBusCallFlags.NONE, 5000, None)
        pictures.append([(w, h, bytes(argb)) for w, h, argb in reply.unpack()[0]])
    return pictures


def window_icons():
    """What xprop says of _NET_WM_ICON for each top-level window titled WrenHollow."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [subprocess.run(["xprop", "-id", window, "_NET_WM_ICON"], capture_output=True,
                           text=True).stdout
            for window in re.findall(r'^\s+(0x[0-9a-f]+) "WrenHollow"', tree, re.M)]


def own_copy_env(env):
    """An environment for the user's own copy (not test-only) in a home of its own."""
    home = tempfile.mkdtemp(prefix="wh-home-")
    own = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    for name in ("WRENHOLLOW_TEST_ONLY", "CLAUDECODE", "AI_AGENT"):
        own.pop(name, None)
    return home, own


def test_tray_close_and_second_launch(program, env, out):
    """The user's own copy (not test-only) with a tray: a close hides the window and a second
    launch hands its mailto: over and ends."""
    home, own = own_copy_env(env)
    # Geometry saved on a monitor that is gone: restored in size, then brought back on screen.
    folder = os.path.join(home, "data", "app.wrenhollow.WrenHollow")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "window-state.json"), "w") as f:
        json.dump({"main": {"width": 900, "height": 600, "x": 3000, "y": 100, "prev_x": 0,
                            "prev_y": 0, "maximized": False, "visible": True, "decorated": True,
                            "fullscreen": False}}, f)
    notifications = NotificationService(own)
    copy = Copy(program, own, [], os.path.join(out, "tray.log"), "true")
    try:
        wait_for(lambda: copy.run("return document.readyState === 'complete';"), timeout=30)
        pictures = wait_for(tray_icon_pictures, timeout=10) or []
        check("the tray icon shows the program's 32 x 32 picture",
              len(pictures) == 1 and len(pictures[0]) == 1 and pictures[0][0][:2] == (32, 32)
              and len(pictures[0][0][2]) == 4096 and pictures[0][0][2][0::4].count(0xFF) > 500,
              [[(w, h, len(argb)) for w, h, argb in item] for item in pictures])
        icons = window_icons()
        check("the window carries the program's 32 x 32 icon",
              icons and all("Icon (32 x 32)" in icon for icon in icons), icons)
        placed = copy.run("return [window.screenX, window.screenY, window.innerWidth,"
                          " window.innerHeight];")
        check("a window saved off screen comes back centred, at its saved size",
              placed == [(1280 - 900) // 2, (900 - 600) // 2, 900, 600], placed)
        copy.open_spare_page()
        copy.run_async("await window.t.bridge.window.close(); return 1;")
        hidden = wait_for(lambda: copy.run("return document.visibilityState;") == "hidden",
                          timeout=5)
        check("with a tray and keepRunning a close hides the window", hidden)
        desktop = os.path.join(home, "data", "app.wrenhollow.WrenHollow", "desktop.json")
        told = os.path.exists(desktop) and json.load(open(desktop)).get("toldStillRunning")
        check("the first hide records that the user was told", told is True)
        notices = wait_for(lambda: [c for c in notifications.calls()
                                    if c["summary"] == "WrenHollow"], timeout=10) or []
        check("the first hide tells the user, once, that WrenHollow keeps running",
              len(notices) == 1 and notices[0]["body"].startswith("WrenHollow is still running")
              and notices[0]["actions"] == [], notices)

        link = "  mailto:friend@wrenhollow.test?subject=Again"
        second = subprocess.run([program, "--hidden", link], env=own, timeout=30,
                                capture_output=True, text=True)
        check("the second launch ends with status 0", second.returncode == 0,
              (second.returncode, second.stderr[-500:]))
        event = wait_for(lambda: copy.run(
            "return window.t.events.find((e) => e.kind === 'composeMailto') || null;"), timeout=5)
        check("the second launch's mailto: reaches the first copy",
              event == {"kind": "composeMailto", "url": link.strip()}, event)
        check("the second launch shows the window again",
              wait_for(lambda: copy.run("return document.visibilityState;") == "visible",
                       timeout=5))
        copy.run_async("await window.t.bridge.window.close(); return 1;")
        wait_for(lambda: copy.run("return document.visibilityState;") == "hidden", timeout=5)
        time.sleep(1)
        check("a later hide tells nothing again",
              len([c for c in notifications.calls() if c["summary"] == "WrenHollow"]) == 1,
              notifications.calls())

        # The panel goes away and takes the tray icon with it: a hidden window could not be
        # brought back from there, so a close now quits.
        copy.tray.terminate()
        copy.tray.wait(timeout=10)
        subprocess.run([program], env=own, timeout=30, capture_output=True)
        wait_for(lambda: copy.run("return document.visibilityState;") == "visible", timeout=5)
        copy.run_async("await window.t.bridge.window.close(); return 1;")
        check("once the panel is gone a close starts the quit",
              wait_for(lambda: event_seen(copy, "quitRequested"), timeout=5))
    finally:
        copy.close()
        notifications.close()
    try:
        # The user's own copy keeps its window's geometry when it ends; a test copy never does.
        state_file = os.path.join(home, "data", "app.wrenhollow.WrenHollow", "window-state.json")
        kept = wait_for(lambda: os.path.exists(state_file), timeout=10) and \
            json.load(open(state_file)).get("main", {})
        check("the window's geometry is kept in window-state.json, owner-only",
              kept and kept.get("width", 0) > 0 and "maximized" in kept and
              (os.stat(state_file).st_mode & 0o777) == 0o600, kept)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def program_pid(copy, program):
    """The program that the copy's WebKitWebDriver started."""
    for listing in glob.glob(f"/proc/{copy.webdriver.pid}/task/*/children"):
        with open(listing) as f:
            for child in f.read().split():
                try:
                    if os.path.samefile(f"/proc/{child}/exe", program):
                        return int(child)
                except OSError:
                    pass
    return None


def test_terminate_signal(program, env, out):
    """The session's end (SIGTERM) quits as the menu does: the interface is asked to save its
    drafts, and the exit keeps the window's geometry."""
    home, own = own_copy_env(env)
    copy = Copy(program, own, [], os.path.join(out, "terminate.log"), None)
    try:
        wait_for(lambda: copy.run("return document.readyState === 'complete';"), timeout=30)
        copy.open_spare_page()
        pid = wait_for(lambda: program_pid(copy, program), timeout=10)
        check("the program's process is found", pid, pid)
        os.kill(pid, signal.SIGTERM)
        check("SIGTERM asks the interface to save and quit",
              wait_for(lambda: event_seen(copy, "quitRequested"), timeout=5))
        check("the program ends after SIGTERM", wait_for(lambda: not alive(pid), timeout=10))
        state_file = os.path.join(home, "data", "app.wrenhollow.WrenHollow", "window-state.json")
        check("the window's geometry is kept when SIGTERM ends the program",
              os.path.exists(state_file))
    finally:
        copy.close()
        shutil.rmtree(home, ignore_errors=True)


def test_glib_switch_is_an_ordinary_argument(program, env, out):
    """GLib's own "--gapplication-service" once made the copy a service that never set up nor
    showed a window, yet took over every later launch."""
    copy = Copy(program, env, ["--gapplication-service"], os.path.join(out, "glib-switch.log"),
                "false")
    try:
        shown = wait_for(lambda: copy.run(
            "return document.getElementById('root').childElementCount > 0;"), timeout=30)
        check("a copy started with --gapplication-service sets up and shows its interface", shown)
    finally:
        copy.close()


def test_saved_size_beyond_the_screen(program, env, out):
    home, own = own_copy_env(env)
    folder = os.path.join(home, "data", "app.wrenhollow.WrenHollow")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "window-state.json"), "w") as f:
        json.dump({"main": {"width": 60000, "height": 60000, "x": 10, "y": 10}}, f)
    copy = Copy(program, own, [], os.path.join(out, "saved-size.log"), "false")
    try:
        shown = wait_for(lambda: copy.run(
            "return document.getElementById('root').childElementCount > 0;"), timeout=30)
        size = copy.run("return [window.innerWidth, window.innerHeight];")
        check("a saved size far beyond the screen comes back within it, and the page draws",
              shown and size[0] <= 1280 and size[1] <= 900, (shown, size))
    finally:
        copy.close()
        shutil.rmtree(home, ignore_errors=True)


def test_second_copy_without_a_session_bus(program, env, out):
    """Without a session bus no launch can hand over to the running copy: a second copy on the
    same mail refuses to start instead of running a second engine beside the first."""
    home, own = own_copy_env(env)
    own["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-bus")
    database = os.path.join(own["XDG_DATA_HOME"], "app.wrenhollow.WrenHollow", "mail.sqlite")
    log = open(os.path.join(out, "no-bus-first.log"), "w")
    first = subprocess.Popen([program], env=own, stdout=log, stderr=log)
    try:
        check("the first copy opens its mail without a bus",
              wait_for(lambda: os.path.exists(database), timeout=30))
        second = subprocess.run([program], env=own, capture_output=True, text=True, timeout=60)
        check("a second copy on the same mail ends with status 1", second.returncode == 1,
              (second.returncode, second.stderr[-500:]))
        check("the second copy says why",
              "WrenHollow couldn't start: Another copy of WrenHollow is already using the mail in"
              in second.stderr, second.stderr[-500:])
        check("the first copy runs on", first.poll() is None, first.returncode)
        # The web view's storage and caches sit beside the mail, owner-only like it.
        name = os.path.basename(program)
        modes = [os.stat(os.path.join(base, name)).st_mode & 0o777
                 if os.path.isdir(os.path.join(base, name)) else None
                 for base in (own["XDG_DATA_HOME"], own["XDG_CACHE_HOME"])]
        check("the web view's data and cache folders are owner-only", modes == [0o700, 0o700],
              modes)
    finally:
        first.terminate()
        first.wait(timeout=10)
        log.close()
    # What held the mail goes with the process: the next copy starts.
    again = subprocess.Popen([program], env=own, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(5)
        check("after the first copy ended the next one starts", again.poll() is None,
              again.stderr.read() if again.poll() is not None else "")
    finally:
        again.terminate()
        again.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


def web_processes_of(pid):
    """The WebKit web processes the program started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(") ", 1)
            with open(f"/proc/{entry}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if fields[1].split()[1] == str(pid) and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def test_web_process_loss(program, env, out):
    """A web process that goes down (a crash, or the memory limit) takes the interface with it;
    the window loads the interface again in a new one instead of staying blank. (The driver
    ends its session with the crash, so the new process is what the test can see.)"""
    log = os.path.join(out, "web-process-loss.log")
    copy = Copy(program, env, [], log, None)
    try:
        check("the interface shows before the loss", wait_for(
            lambda: copy.run("return !!document.querySelector('.root-shell');"), timeout=60))
        pid = find_pid(log)
        victims = web_processes_of(pid)
        check("the program has a web process", victims, pid)
        for victim in victims:
            os.kill(victim, 9)
        fresh = wait_for(lambda: [p for p in web_processes_of(pid) if p not in victims],
                         timeout=30)
        check("after its web process went down the window loads the interface in a new one",
              fresh, web_processes_of(pid))
        time.sleep(2)
        check("the new web process stays", fresh and all(alive(p) for p in fresh), fresh)
        check("the program runs on", alive(pid), pid)
    finally:
        try:
            copy.close()
        except RuntimeError:
            pass  # the driver already ended its session with the crash


def test_hidden_start(program, env, out):
    copy = Copy(program, env, ["--hidden"], os.path.join(out, "hidden.log"), "true")
    try:
        wait_for(lambda: copy.run("return document.readyState === 'complete';"), timeout=30)
        time.sleep(0.5)
        state = copy.run("return document.visibilityState;")
        check("--hidden with a tray starts without a window", state == "hidden", state)
    finally:
        copy.close()


def test_keep_running_off(program, env, out):
    """With "keepRunning" off a tray does not matter: --hidden still shows the window and a
    close starts the quit. The kept test database folder carries the settings file."""
    folder = os.path.join(env["TMPDIR"], "WrenHollowTestOnlyKept-off")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "desktop.json"), "w") as f:
        json.dump({"settings": {"keepRunning": False}}, f)
    copy = Copy(program, env, ["--hidden", "--dev-keep-database", "off"],
                os.path.join(out, "keep-running-off.log"), "true")
    try:
        wait_for(lambda: copy.run("return document.readyState === 'complete';"), timeout=30)
        state = copy.run("return document.visibilityState;")
        check("--hidden with keepRunning off starts with a window", state == "visible", state)
        copy.open_spare_page()
        copy.run_async("await window.t.bridge.window.close(); return 1;")
        check("with keepRunning off a close starts the quit even with a tray",
              wait_for(lambda: event_seen(copy, "quitRequested"), timeout=5))
        # With the mail kept elsewhere the throw-away folder holds only the web data, which
        # no other user may read.
        modes = {path: oct(os.stat(path).st_mode & 0o777) for path in
                 glob.glob(os.path.join(env["TMPDIR"], "WrenHollowTestOnly-*", "webview"))}
        check("the test copies' web data is owner-only",
              modes and set(modes.values()) == {"0o700"}, modes)
    finally:
        copy.close()


def test_banner_and_mcp(program, env):
    scratch = env["TMPDIR"]
    process = subprocess.Popen([program, "--dev-report-first-paint"], env=env,
                               stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(text) for text in process.stderr],
                     daemon=True).start()
    try:
        line = lines.get(timeout=30)
        while line.startswith("[linux] "):
            line = lines.get(timeout=30)
        expected = (f"[test-only] on: data in {scratch}/WrenHollowTestOnly-{process.pid}, "
                    "passwords in memory, local test servers only\n")
        check("the test-only banner names the throw-away folder", line == expected, line)
        # The start-up benchmark's switch: one line once the interface's root is drawn.
        painted = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not painted:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                continue
            painted = re.findall(r"^\[test-only\] first paint (\d+) ms after start$", line)
        check("--dev-report-first-paint tells when the interface was first drawn",
              painted and 0 < int(painted[0]) < 60000, painted)
    finally:
        process.terminate()
        process.wait(timeout=10)
    # A test build in test-only mode honours the development switches and checks them.
    process = subprocess.Popen([program, "--dev-microsoft-authority", "http://login.example.com/"],
                               env=env, stderr=subprocess.PIPE, text=True)
    try:
        wanted = ("--dev-microsoft-authority takes a stand-in on this computer, like "
                  "http://127.0.0.1:<port>, not http://login.example.com/.\n")
        lines = []
        for _ in range(5):
            lines.append(process.stderr.readline())
            if lines[-1] == wanted:
                break
        check("a development authority off this computer is refused with its sentence",
              wanted in lines, lines)
    finally:
        process.terminate()
        process.wait(timeout=10)
    # --mcp serves MCP on standard input and output before any window: with no input it ends
    # at once, cleanly, without the test-only banner of the windowed program.
    mcp = subprocess.run([program, "--mcp"], env=env, input="", capture_output=True, text=True,
                         timeout=30)
    check("--mcp runs the assistants' server and ends with its input",
          mcp.returncode == 0 and mcp.stdout == "" and "[test-only]" not in mcp.stderr, mcp)


def press_keys(copy, *chords):
    """Presses each chord (a list of WebDriver key values, modifiers first) in the window."""
    for chord in chords:
        down = [{"type": "keyDown", "value": key} for key in chord]
        up = [{"type": "keyUp", "value": key} for key in reversed(chord)]
        copy.driver.request("POST", f"/session/{copy.driver.session}/actions",
                            {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})


def test_browser_keys_stay_quiet(program, env, out):
    copy = Copy(program, env, [], os.path.join(out, "keys.log"), "false")
    try:
        shown = wait_for(lambda: copy.run(
            "return !!document.querySelector('.title-strip');"), timeout=30)
        check("the interface is drawn before the keys are pressed", shown)
        # A fresh copy greets the user with the look chooser, which keeps the keyboard.
        if wait_for(lambda: copy.run("return !!document.querySelector('.first-run');"), timeout=10):
            copy.run("const b = [...document.querySelectorAll('.first-run button')]"
                     ".find((x) => x.textContent.trim() === 'Continue'); if (b) b.click(); return 1;")
            wait_for(lambda: copy.run("return !document.querySelector('.first-run');"), timeout=5)
        copy.run("window.__stillHere = true; document.body.focus();")
        f5, control, alt, left = "\ue035", "\ue009", "\ue00a", "\ue012"
        # Reload (F5, Ctrl+R) and history (Alt+Left) would replace the page and lose the mark.
        press_keys(copy, [f5], [control, "r"], [alt, left])
        time.sleep(1.5)
        check("F5, Ctrl+R and Alt+Left neither reload nor navigate the window",
              copy.run("return window.__stillHere === true && location.protocol === 'whapp:';"))
        # Ctrl+F is not the web view's find bar: it puts the focus into the mail search.
        press_keys(copy, [control, "f"])
        focused = wait_for(lambda: copy.run(
            "return document.activeElement && document.activeElement.type === 'search';"), timeout=5)
        check("Ctrl+F focuses the search field", focused)
    finally:
        copy.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    os.makedirs(options.out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="wh-program-test-")
    env = dict(os.environ, TMPDIR=scratch, WRENHOLLOW_TEST_ONLY="1",
               WEBKIT_DISABLE_DMABUF_RENDERER="1")
    xlog = open(os.path.join(options.out, "xvfb.log"), "w")
    xvfb = start_xvfb(xlog)
    env["DISPLAY"] = os.environ["DISPLAY"]
    try:
        for test in (lambda: test_banner_and_mcp(program, env),
                     lambda: test_interface_and_bridge(program, env, options.out, options.dist),
                     lambda: test_browser_keys_stay_quiet(program, env, options.out),
                     lambda: test_tray_close_and_second_launch(program, env, options.out),
                     lambda: test_hidden_start(program, env, options.out),
                     lambda: test_web_process_loss(program, env, options.out),
                     lambda: test_second_copy_without_a_session_bus(program, env, options.out),
                     lambda: test_glib_switch_is_an_ordinary_argument(program, env, options.out),
                     lambda: test_saved_size_beyond_the_screen(program, env, options.out),
                     lambda: test_keep_running_off(program, env, options.out),
                     lambda: test_terminate_signal(program, env, options.out)):
            try:
                test()
            except Exception as err:
                failures.append(str(err))
                print(f"FAIL {err!r}")
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        xlog.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed; logs in {options.out}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
