#!/usr/bin/env python3
"""Hostile mail in the real WebKitGTK view: nothing reaches the network, no script runs.

Run inside dbus-run-session (the CTest entry does); starts its own Xvfb and a loopback HTTP
server that counts every request. The harness loads each hostile document three ways:
as it came (the control: it must reach the server and run script, or the test proves
nothing), and through the reader with pictures blocked and allowed.
"""
import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop_bridge_test import start_xvfb  # noqa: E402


class CountingHandler(http.server.BaseHTTPRequestHandler):
    requests = []
    lock = threading.Lock()

    def answer(self):
        with CountingHandler.lock:
            CountingHandler.requests.append(f"{self.command} {self.path}")
        body = b"document.title='PWN';" if self.path.endswith(".js") else b""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_HEAD = answer

    def log_message(self, *args):
        pass


def run_harness(harness, port, extra, log):
    result = subprocess.run([harness, "--port", str(port)] + extra, capture_output=True,
                            text=True, timeout=240)
    log.write(f"--- {' '.join(extra) or 'reader'} (exit {result.returncode})\n")
    log.write(result.stdout)
    log.write(result.stderr)
    lines = [l for l in result.stdout.splitlines() if l.startswith("document ")]
    if result.returncode != 0 or "done" not in result.stdout.splitlines():
        raise RuntimeError(f"harness failed ({result.returncode}): {result.stderr[-2000:]}")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    os.environ["TMPDIR"] = tempfile.mkdtemp(prefix="wh-reader-view-")
    os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")
    log = open(os.path.join(options.out, "reader_view.log"), "w")
    xvfb = start_xvfb(log)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CountingHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    failures = []
    try:
        control = run_harness(options.harness, port, ["--raw"], log)
        with CountingHandler.lock:
            control_requests = list(CountingHandler.requests)
            CountingHandler.requests.clear()
        log.write(f"control requests: {control_requests}\n")
        if len(control_requests) < 5:
            failures.append(f"the control reached the server only {len(control_requests)} times")
        if not any("title=[PWN]" in l for l in control):
            failures.append("no script ran in the control documents")

        for extra in ([], ["--load-pictures"]):
            lines = run_harness(options.harness, port, extra, log)
            base = f"uri=[http://127.0.0.1:{port}/base/]"
            for line in lines:
                if "title=[]" not in line:
                    failures.append(f"script ran {extra}: {line}")
                if base not in line:
                    failures.append(f"the page navigated {extra}: {line}")
            with CountingHandler.lock:
                if CountingHandler.requests:
                    failures.append(f"requests reached the server {extra}: "
                                    f"{CountingHandler.requests}")
                CountingHandler.requests.clear()
    finally:
        server.shutdown()
        xvfb.terminate()
        xvfb.wait()
        log.close()
    for f in failures:
        print("FAIL:", f)
    print("control requests:", len(control_requests))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
