#!/usr/bin/env python3
"""Drives the desktop harness through WebKitWebDriver and checks the page bridge end to end.

Run inside dbus-run-session (the CTest entry does); the script starts its own Xvfb. Writes
the WebDriver and program log and a screenshot of the test window into --out.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as err:
            raise RuntimeError(f"{method} {path}: {err.code} {err.read().decode(errors='replace')}")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.session = self.request("POST", "/session", caps)["value"]["sessionId"]

    def run(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync",
                            {"script": script, "args": list(args)})["value"]

    def run_async(self, body, *args):
        """Runs `body` as an async function; its return value (or thrown value) comes back as
        {"ok": bool, "value": ...}."""
        script = ("const done = arguments[arguments.length - 1];"
                  "(async () => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((value) => done({ok: true, value}),"
                  " (error) => done({ok: false, value: error instanceof Error"
                  " ? {error: String(error.message)} : error}));")
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": script, "args": list(args)})["value"]

    def quit(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=20)
            except Exception as err:  # the program may already be gone
                print(f"closing the session: {err}")


def invoke(command, args):
    return ("await window.harness.bridge.invoke(" + json.dumps(command) + ", " +
            json.dumps(args) + ")")


def call(command, args):
    return "return " + invoke(command, args) + ";"


def wait_for(predicate, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def start_xvfb(log):
    """Starts Xvfb on a display number it picks itself, so parallel tests never collide."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1280x900x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    options.harness = os.path.abspath(options.harness)
    os.makedirs(options.out, exist_ok=True)

    # The program keeps its web data under TMPDIR; a killed copy cannot tidy up, so the
    # whole folder goes when the test ends.
    scratch = tempfile.mkdtemp(prefix="wh-desktop-test-")
    os.environ["TMPDIR"] = scratch
    os.environ["WRENHOLLOW_TEST_ONLY"] = "1"
    os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    log = open(os.path.join(options.out, "webdriver.log"), "w")
    xvfb = start_xvfb(log)
    port = free_port()
    webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=log,
                                 stderr=subprocess.STDOUT)
    driver = Driver(port)
    failures = []

    def check(name, condition, detail=""):
        print(("ok   " if condition else "FAIL ") + name + ("" if condition else f": {detail}"))
        if not condition:
            failures.append(name)

    try:
        if not wait_for(lambda: _ready(driver), timeout=20):
            raise RuntimeError("WebKitWebDriver did not start")
        driver.start(options.harness)
        loaded = wait_for(lambda: driver.run(
            "return document.readyState === 'complete' && !!window.harness"), timeout=30)
        if not loaded:
            raise RuntimeError("the test page did not load")

        stats = lambda: driver.run_async(call("wh_call", {"name": "stats", "args": None}))

        # A call resolves with the handler's JSON, key order and nesting kept.
        args = {"z": 1, "a": [1, "x", None], "m": {"b": None, "a": True}, "text": "é\"\n"}
        echoed = driver.run_async("return JSON.stringify(" +
                                  invoke("wh_call", {"name": "echo", "args": args}) + ");")
        check("call resolves with the handler's JSON",
              echoed == {"ok": True, "value": json.dumps(args, separators=(",", ":"),
                                                         ensure_ascii=False)}, echoed)

        # A failing call rejects with the error object whole.
        for error in ({"message": "The test command failed.", "help": "https://help.example/x"},
                      {"message": "Nothing to see.", "help": None}):
            got = driver.run_async(call("wh_call", {"name": "fail", "args": error}))
            check(f"failing call rejects with {error}", got == {"ok": False, "value": error}, got)

        # Names other than the exact command never reach the backend's dispatcher.
        before = stats()["value"]["dispatched"]
        for name in ("wh_calls", "WH_CALL", "wh_cal", ""):
            got = driver.run_async(call(name, {"name": "echo", "args": 1}))
            check(f"unknown command {name!r} is rejected",
                  not got["ok"] and isinstance(got["value"], str) and "not found" in got["value"],
                  got)
        forged = driver.run_async(
            "return await window.webkit.messageHandlers.wh.postMessage("
            "['not-the-token', 'invoke', 'wh_call', '{\"name\":\"echo\",\"args\":1}'])"
            ".catch((e) => e.message);")
        check("a message without the page's token is refused",
              forged["ok"] and str(forged["value"]).startswith("0"), forged)
        after = stats()["value"]["dispatched"]
        check("refused calls reach no handler", after == before + 1, (before, after))

        dropped = driver.run_async(call("wh_call", {"name": "drop", "args": None}))
        check("a call left unanswered is rejected", not dropped["ok"], dropped)

        # The values the program gives the page arrive whole, as data, and cannot be changed.
        values = driver.run("const v = window.harness.bridge.values;"
                            "try { v.fontFamilies.push('extra'); } catch (e) {} try { v.n = 2; } catch (e) {}"
                            "return [v.fontFamilies, v.n, Object.isFrozen(v.fontFamilies)];")
        check("the page's starting values arrive as data and stay as given",
              values == [["Sans", "x\"</script><b>", "a\u2028b"], 1, True], values)

        # An event sent from a worker thread reaches the page's listener with its payload.
        payload = {"kind": "testEvent", "n": 7, "nested": {"b": 1, "a": [2, 3]}}
        driver.run_async(call("wh_call", {"name": "emitLater", "args": payload}))
        seen = wait_for(lambda: driver.run(
            "const e = window.harness.events.find((x) => x.kind === 'testEvent');"
            "return e ? JSON.stringify(e) : null;"))
        check("event from a worker thread reaches the listener",
              seen == json.dumps(payload, separators=(",", ":")), seen)

        # The picture scheme answers later, from another thread, with status and type.
        pictures = driver.run_async(
            "const load = (src) => new Promise((resolve) => {"
            "  const img = new Image();"
            "  img.onload = () => resolve('loaded ' + img.naturalWidth + 'x' + img.naturalHeight);"
            "  img.onerror = () => resolve('error');"
            "  img.src = src; });"
            "return [await load('wh-img://localhost/?u=pixel'),"
            "        await load('wh-img://localhost/?u=missing')];")
        check("scheme answers asynchronously with status and type",
              pictures == {"ok": True, "value": ["loaded 1x1", "error"]}, pictures)

        # The app scheme serves the embedded files with type and policy header.
        files = driver.run_async(
            "const head = async (path) => { const r = await fetch(path);"
            "  return [r.status, r.headers.get('content-type'),"
            "          r.headers.get('content-security-policy')]; };"
            "return [await head('/'), await head('/app.js'), await head('/missing.js')];")
        print(f"app scheme answers: {files}")
        ok = files.get("ok") and files["value"][0][0] == 200 and \
            (files["value"][0][1] or "").startswith("text/html") and \
            "script-src 'self'" in (files["value"][0][2] or "") and \
            files["value"][1][:2] == [200, "text/javascript; charset=utf-8"] and \
            files["value"][1][2] is None and files["value"][2][0] == 404
        check("app scheme answers with status, type and policy header", ok, files)

        inline = driver.run("return [window.inlineScriptRan === undefined,"
                            " window.harness.externalScriptRan === true];")
        check("inline script is blocked by the policy, the page's own script runs",
              inline == [True, True], inline)

        # Navigating away is refused: the page stays, with its state.
        driver.run("window.stayMarker = 'still here'; location.href = 'https://example.invalid/';")
        time.sleep(1.0)
        stayed = driver.run("return [location.href, window.stayMarker];")
        check("navigation away is refused",
              stayed == ["whapp://localhost/index.html", "still here"], stayed)

        window_op = driver.run_async("return await window.harness.bridge.window.toggleMaximize();")
        check("the page can work its own window", window_op == {"ok": True, "value": None},
              window_op)

        # A close request from the page reaches the close handler, which refuses it.
        closed = driver.run_async("await window.harness.bridge.window.close();"
                                  "await new Promise((r) => setTimeout(r, 300));" +
                                  call("wh_call", {"name": "stats", "args": None}))
        check("a refused close leaves the window and its page",
              closed.get("ok") and closed["value"]["closeRequests"] == 1, closed)

        # A link that asks for a new window reaches the handler; no window opens.
        found = driver.request("POST", f"/session/{driver.session}/element",
                               {"using": "css selector", "value": "#popup"})["value"]
        driver.request("POST", f"/session/{driver.session}/element/{list(found.values())[0]}/click",
                       {})
        opened = wait_for(lambda: driver.run_async(call("wh_call", {"name": "stats", "args": None}))
                          ["value"]["newWindows"], timeout=5)
        handles = driver.request("GET", f"/session/{driver.session}/window/handles")["value"]
        check("a new-window request reaches the handler and opens nothing",
              opened == ["https://example.invalid/new"] and len(handles) == 1, (opened, handles))

        # A right click hands the context-menu filter what the pointer is over and the
        # entries WebKit offers there (1 open link, 4 copy link, 13 reload, -1 a separator).
        for selector, flags, some_actions in (
                ("#field", {"editable": True, "link": False, "selection": False}, [-1]),
                ("#link", {"editable": False, "link": True, "selection": False}, [1, 4]),
                ("p", {"editable": False, "link": False, "selection": False}, [13])):
            spot = driver.run("const r = document.querySelector(arguments[0])"
                              ".getBoundingClientRect(); return [r.left + 4, r.top + r.height / 2];",
                              selector)
            driver.run_async(call("wh_call", {"name": "rightClick",
                                              "args": {"x": int(spot[0]), "y": int(spot[1])}}))
            menu = wait_for(lambda: driver.run_async(
                call("wh_call", {"name": "lastMenu", "args": None}))["value"], timeout=5)
            check(f"the context-menu filter sees what is under the pointer ({selector})",
                  menu is not None and {k: menu[k] for k in flags} == flags and
                  all(a in menu["actions"] for a in some_actions), menu)

        # Position and size round-trip in physical pixels; hide and show work on the window.
        placed = driver.run_async(call("wh_call", {"name": "placeWindow", "args": {
            "x": 40, "y": 30, "width": 900, "height": 600}}))
        value = placed.get("value") or {}
        check("the window is placed, hidden and shown again",
              placed.get("ok") and value.get("position") == [40, 30] and
              value.get("innerSize") == [900, 600] and value.get("wasHidden") is True and
              value.get("visible") is True, placed)
        check("the monitors report the Xvfb screen",
              [m["workArea"] for m in value.get("monitors", [])] == [[0, 0, 1280, 900]], value)

        # A second launch hands its arguments and folder to the running copy and ends.
        link = "mailto:someone@example.com?subject=Hello"
        with tempfile.TemporaryDirectory() as folder:
            env = {k: v for k, v in os.environ.items() if k != "WEBKIT_INSPECTOR_SERVER"}
            second = subprocess.run([options.harness, link], cwd=folder, env=env, timeout=30,
                                    capture_output=True, text=True)
            check("the second launch ends with status 0", second.returncode == 0,
                  (second.returncode, second.stderr))
            got = wait_for(lambda: driver.run(
                "const e = window.harness.events.find((x) => x.kind === 'secondLaunch');"
                "return e ? [e.args.slice(1), e.cwd] : null;"))
            check("the running copy receives the second launch's arguments and folder",
                  got == [[link], os.path.realpath(folder)] or got == [[link], folder], got)

        # A copy beside the driven one ends itself from a worker thread, running its exit
        # stage first; the driven copy is untouched.
        beside = subprocess.run([options.harness, "--exit-from-thread", "7"], timeout=60,
                                capture_output=True, text=True)
        check("exit from a worker thread ends the copy with its status after the exit stage",
              beside.returncode == 7 and "[harness] exit stage" in beside.stderr,
              (beside.returncode, beside.stderr[-2000:]))
        check("the driven copy still answers", driver.run("return !!window.harness") is True)


        # The bridge is handed out once: the page took it, nothing is left on the window.
        left = driver.run("const later = [window.harness.secondRead, window.__WRENHOLLOW_BRIDGE__];"
                          "return later.map((b) => [typeof b.invoke, typeof b.listen,"
                          "  typeof b.window.minimize]);")
        check("the bridge is handed out once; later reads get only the window operations",
              left == [["undefined", "undefined", "function"]] * 2, left)

        # Page script cannot fake a backend event through the dispatcher.
        driver.run("window.__WRENHOLLOW_DISPATCH__('guessed', 'wh://event', '{\"kind\":\"fake\"}');")
        time.sleep(0.3)
        faked = driver.run("return window.harness.events.some((e) => e.kind === 'fake');")
        check("a page-made event reaches no listener", faked is False, faked)

        # A same-origin child frame running script of its own reaches nothing.
        before = stats()["value"]["dispatched"]
        driver.run("const f = document.createElement('iframe'); f.id = 'child';"
                   "f.srcdoc = '<p>child</p>'; document.body.appendChild(f);")
        time.sleep(0.5)
        frame = driver.request("POST", f"/session/{driver.session}/element",
                               {"using": "css selector", "value": "#child"})["value"]
        driver.request("POST", f"/session/{driver.session}/frame", {"id": frame})
        child = driver.run_async(
            "const seen = [typeof parent.__WRENHOLLOW_BRIDGE__.invoke,"
            "  typeof window.__WRENHOLLOW_BRIDGE__];"
            "const handlers = window.webkit && window.webkit.messageHandlers;"
            "let posted = 'no channel';"
            "if (handlers && handlers.wh) posted = await handlers.wh.postMessage("
            "  ['guess', 'invoke', 'wh_call', '{\"name\":\"echo\",\"args\":1}'])"
            "  .catch((e) => e.message);"
            "return [seen, String(posted).charAt(0)];")
        driver.request("POST", f"/session/{driver.session}/frame/parent", {})
        check("a srcdoc child frame finds no bridge and cannot post",
              child.get("ok") and child["value"][0][:2] == ["undefined", "undefined"] and
              child["value"][1] in ("n", "0"), child)
        check("the child frame's attempt reaches no handler",
              stats()["value"]["dispatched"] == before + 1, before)

        shot = os.path.join(options.out, "desktop-bridge.png")
        saved = driver.run_async(call("wh_call", {"name": "screenshot", "args": {"path": shot}}))
        check("a screenshot of the test window is written", saved["ok"] and os.path.getsize(shot) > 0,
              saved)
        print(f"screenshot: {shot}")
        # A loopback page that a view is allowed to show gets no bridge, and its own posts
        # are refused by address even before the token is looked at.
        server = LoopbackPage()
        try:
            driver.run("location.href = arguments[0];", server.url)
            landed = wait_for(lambda: driver.run("return location.href;").startswith(server.url),
                              timeout=10)
            remote = driver.run_async(
                "const handlers = window.webkit && window.webkit.messageHandlers;"
                "let posted = 'no channel';"
                "if (handlers && handlers.wh) posted = await handlers.wh.postMessage("
                "  ['guess', 'invoke', 'wh_call', '{\"name\":\"echo\",\"args\":1}'])"
                "  .catch((e) => e.message);"
                "return [typeof window.__WRENHOLLOW_BRIDGE__, String(posted).charAt(0)];")
            check("a loopback page shown in the view has no bridge",
                  landed and remote.get("ok") and remote["value"][0] == "undefined" and
                  remote["value"][1] in ("n", "0"), (landed, remote))
        finally:
            server.close()
    except Exception as err:
        failures.append(str(err))
        print(f"FAIL {err}")
    finally:
        driver.quit()
        webdriver.terminate()
        try:
            webdriver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            webdriver.kill()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        log.close()
        shutil.rmtree(scratch, ignore_errors=True)

    if failures:
        print(f"{len(failures)} check(s) failed; WebDriver log in {options.out}")
        return 1
    return 0


class LoopbackPage:
    """A plain web page on a loopback port, served from a thread."""

    def __init__(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>loopback</title><p>a local web server</p>"
                self.send_response(200)
                self.send_header("content-type", "text/html")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def _ready(driver):
    try:
        return driver.request("GET", "/status", timeout=2)["value"]["ready"]
    except Exception:
        return False


if __name__ == "__main__":
    sys.exit(main())
