#!/usr/bin/env python3
"""Start-up benchmark of the real program (a test build) under Xvfb.

Prints, for an empty profile and for a profile of --messages stored messages (100,000 by
default): the time from starting the program to the interface's first paint (the window
shown and the root of the interface rendered), cold (the first start of a new profile) and
warm (the starts after it), as medians and 95th percentiles; and the resident memory after
the large profile is open and its INBOX listed, for the program's own process and with its
web processes added, with what the program's resident set is made of.

First paint is measured on the program started directly: it runs with
"--dev-report-first-paint" and writes one line when the frame showing the interface's root
has been drawn; the time is taken from just before the program is started to that line.
The same start through WebKitWebDriver (which launches the program and attaches its
automation session first) is printed beside it, and drives the INBOX listing for the memory
figures. As in a desktop session, the accessibility bus is running before the first start.

usage: python3 bench/startup/startup_bench.py [--build build] [--runs 7] [--cold-runs 5]
                                              [--messages 100000]
                                              [--baseline <an earlier build of the program>]
Goals: first paint within 1 s; resident memory of the program within 150 MB.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from desktop_bridge_test import Driver, _ready, free_port, start_xvfb, wait_for  # noqa: E402


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except OSError:
            continue
    return found


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def resident_parts(pid):
    """The resident set by kind, in KiB, from /proc/<pid>/smaps_rollup."""
    parts = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty"):
                    parts[name] = int(rest.split()[0])
    except OSError:
        pass
    return parts


def largest_mappings(pid, count=6):
    """The files (or anonymous memory) holding most of the resident set, in KiB."""
    sizes, current = {}, "[anonymous]"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split(None, 5)
                if "-" in head[0] and len(head) >= 5 and not line.startswith(("Rss", "Size")):
                    current = head[5].strip() if len(head) > 5 else "[anonymous]"
                elif line.startswith("Rss:"):
                    sizes[current] = sizes.get(current, 0) + int(line.split()[1])
    except OSError:
        pass
    return sorted(sizes.items(), key=lambda item: -item[1])[:count]


def program_pid(driver_pid, program):
    for pid in children(driver_pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program):
                return pid
        except OSError:
            continue
    return None


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class DirectStart:
    """One start of the program itself, timed to its first-paint line."""

    marker = "[test-only] first paint "

    def __init__(self, program, env, profile):
        self.painted = threading.Event()
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [program, "--dev-keep-database", profile, "--dev-report-first-paint"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.painted.wait(timeout=60):
            self.close()
            raise RuntimeError("the interface did not appear")

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace")
            if not self.painted.is_set() and line.startswith(self.marker):
                self.first_paint = time.monotonic() - self.started
                self.painted.set()

    def close(self):
        stop(self.process)
        self.reader.join(timeout=10)


class Start:
    """One start of the program through its own WebKitWebDriver."""

    def __init__(self, program, env, profile):
        self.log = open(os.devnull, "w")
        port = free_port()
        self.webdriver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=self.log,
                                          stderr=subprocess.STDOUT, env=env)
        self.driver = Driver(port)
        if not wait_for(lambda: _ready(self.driver), timeout=20, step=0.01):
            raise RuntimeError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--dev-keep-database", profile]}}}}
        self.started = time.monotonic()
        self.driver.session = self.driver.request("POST", "/session", caps)["value"]["sessionId"]
        self.connected = time.monotonic() - self.started
        painted = wait_for(lambda: self.driver.run("return !!document.querySelector('.root-shell');"),
                           timeout=60, step=0.005)
        if not painted:
            raise RuntimeError("the interface did not appear")
        self.first_paint = time.monotonic() - self.started
        self.program = program_pid(self.webdriver.pid, program)

    def memory(self):
        if self.program is None:
            return 0, 0
        own = resident_kib(self.program)
        return own, own + sum(resident_kib(pid) for pid in children(self.program))

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        stop(self.webdriver)
        self.log.close()


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def render_node():
    """Whether a GPU render node can be opened: without one every GL context is software."""
    try:
        names = [name for name in os.listdir("/dev/dri") if name.startswith("renderD")]
    except OSError:
        return False
    for name in names:
        try:
            os.close(os.open(os.path.join("/dev/dri", name), os.O_RDWR))
            return True
        except OSError:
            continue
    return False


def start_accessibility_services():
    """The bench runs in a session bus of its own. A desktop session starts its accessibility
    bus at login (the "AT-SPI D-Bus Bus" autostart entry) and its registry is up once any
    program has used it; here both start now, so that no timed start waits for them to be
    launched. Returns whether they answered."""
    try:
        address = subprocess.run(
            ["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
            capture_output=True, text=True, timeout=20).stdout.strip()
        if not address:
            return False
        return subprocess.run(
            ["dbus-send", f"--bus={address}", "--dest=org.a11y.atspi.Registry", "--print-reply",
             "/org/a11y/atspi/registry", "org.freedesktop.DBus.Peer.Ping"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def summary(times):
    if not times:
        return "no runs"
    return (f"median {statistics.median(times) * 1000:.0f} ms, p95 "
            f"{percentile(times, 0.95) * 1000:.0f} ms ({len(times)} runs)")


def report(name, times, cold=True):
    first = f"cold {times[0] * 1000:.0f} ms; " if cold else ""
    print(f"  {name}: {first}warm {summary(times[1:] if cold else times)}")


def report_direct(name, measured):
    cold, warm = measured
    print(f"  {name}: cold {summary(cold)}; warm {summary(warm)}")


def measure_direct(programs, env, profile, runs, cold_runs, prepare):
    """First-paint times of each program, cold and warm, their starts taken in turn so that
    both see the same machine. A cold start is the first start of a profile: each program gets
    cold_runs profiles of its own that no start has touched (prepare makes one and returns its
    folder), and the first start of the kept profile is one more, for the first program. The
    warm starts are the later starts of the kept profile."""
    cold = {program: [] for program in programs}
    warm = {program: [] for program in programs}
    for run in range(cold_runs):
        for index, program in enumerate(programs):
            name = f"{profile}-cold-{run}-{index}"
            folder = prepare(name)
            start = DirectStart(program, env, name)
            try:
                cold[program].append(start.first_paint)
            finally:
                start.close()
                shutil.rmtree(folder, ignore_errors=True)
    for run in range(runs + 1):
        for index, program in enumerate(programs):
            start = DirectStart(program, env, profile)
            try:
                (cold if run == 0 and index == 0 else warm)[program].append(start.first_paint)
            finally:
                start.close()
    return [(cold[program], warm[program]) for program in programs]


def measure(program, env, profile, runs, list_inbox):
    paints, connects, memory, listed = [], [], None, []
    for run in range(runs + 1):
        start = Start(program, env, profile)
        try:
            paints.append(start.first_paint)
            connects.append(start.connected)
            if list_inbox:
                shown = wait_for(lambda: start.driver.run(
                    "return document.querySelectorAll('.thread-row').length;"), timeout=60, step=0.01)
                if not shown:
                    raise RuntimeError("the INBOX was not listed")
                listed.append(time.monotonic() - start.started)
                time.sleep(2)  # let the first sync attempt and the list settle
                memory = start.memory() + (resident_parts(start.program),
                                           largest_mappings(start.program))
        finally:
            start.close()
    return paints, connects, listed, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cold-runs", type=int, default=5,
                        help="starts of each program on a profile never started before")
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--baseline", help="an earlier build of the program (one that knows "
                        "--dev-report-first-paint), timed in turn with this one")
    options = parser.parse_args()
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])
    program = os.path.join(options.build, "src", "app", "program", "wrenhollow")
    maker = os.path.join(options.build, "bench", "startup", "startup_profile")
    if not os.path.exists(maker):
        maker = os.path.join(options.build, "bench", "startup_profile")
    scratch = tempfile.mkdtemp(prefix="wh-startup-bench-")
    env = dict(os.environ, TMPDIR=scratch, WRENHOLLOW_TEST_ONLY="1",
               WEBKIT_DISABLE_DMABUF_RENDERER="1")
    xlog = open(os.devnull, "w")
    xvfb = start_xvfb(xlog)
    env["DISPLAY"] = os.environ["DISPLAY"]
    try:
        made = time.monotonic()
        # The profile as written, never started: each cold start of the large profile gets a
        # copy of its own, and the kept profile of the warm starts is one more.
        made_profile = os.path.join(scratch, "untouched-large")
        subprocess.run([maker, made_profile, str(options.messages)], check=True,
                       stdout=subprocess.DEVNULL)
        print(f"large profile: {options.messages} messages, written in {time.monotonic() - made:.1f} s")
        print("accessibility bus and registry: " +
              ("running" if start_accessibility_services() else "did not start"))
        print(f"load average at the start: {load_average()}; GPU render node: "
              f"{'yes' if render_node() else 'none (GL is software rendering here)'}")
        print("time from start to first paint, the program started directly "
              "(cold = the first start of a profile):")
        programs = [program] + ([options.baseline] if options.baseline else [])

        def fresh_empty(name):
            return os.path.join(scratch, "WrenHollowTestOnlyKept-" + name)

        def fresh_large(name):
            folder = fresh_empty(name)
            shutil.copytree(made_profile, folder)
            os.sync()  # the copy's writing-back stays out of the timed start
            return folder

        fresh_large("large")

        empty = measure_direct(programs, env, "empty", options.runs, options.cold_runs,
                               fresh_empty)
        large = measure_direct(programs, env, "large", options.runs, options.cold_runs,
                               fresh_large)
        report_direct("empty profile", empty[0])
        report_direct(f"{options.messages} messages", large[0])
        if options.baseline:
            report_direct("baseline, empty profile", empty[1])
            report_direct(f"baseline, {options.messages} messages", large[1])
        print("the same through WebKitWebDriver (it launches the program and attaches its "
              "automation session first):")
        paints, connects, _, _ = measure(program, env, "empty-driven", options.runs, False)
        report("empty profile", paints)
        report("WebKitWebDriver's own connection (part of the above)", connects)
        paints, _, listed, memory = measure(program, env, "large", options.runs, True)
        report(f"{options.messages} messages", paints, cold=False)
        report(f"{options.messages} messages, INBOX listed", listed, cold=False)
        own_kib, total, parts, mappings = memory
        print(f"resident memory with {options.messages} messages open and the INBOX listed: "
              f"program {own_kib / 1024:.0f} MB, with its web processes {total / 1024:.0f} MB")
        print("  the program's resident set: " + ", ".join(
            f"{name} {value / 1024:.0f} MB" for name, value in parts.items()))
        print("  its largest parts: " + ", ".join(
            f"{os.path.basename(name) or name} {value / 1024:.0f} MB" for name, value in mappings))
        if options.baseline:
            base_own, base_total, base_parts, _ = measure(options.baseline, env, "large", 1,
                                                          True)[3]
            print(f"  baseline: program {base_own / 1024:.0f} MB, with its web processes "
                  f"{base_total / 1024:.0f} MB; its resident set: " + ", ".join(
                      f"{name} {value / 1024:.0f} MB" for name, value in base_parts.items()))
        ok_paint = all(statistics.median(cold) <= 1.0 and statistics.median(warm) <= 1.0
                       for cold, warm in (empty[0], large[0]))
        ok_memory = own_kib / 1024 <= 150
        print(f"load average at the end: {load_average()}")
        print(f"goals (program started directly): first paint <= 1 s: "
              f"{'met' if ok_paint else 'missed'}; "
              f"resident memory <= 150 MB: {'met' if ok_memory else 'missed'}")
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        xlog.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
