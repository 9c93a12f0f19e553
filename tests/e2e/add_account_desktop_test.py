#!/usr/bin/env python3
"""The real program in its window, under Xvfb, adds a password account through the
add-account dialog of Settings against the test Dovecot and SMTP server on loopback.

Checks: the look chooser of a fresh copy lets the user through; Settings › Accounts says there
is no account and opens the add-account dialog; a refused password stays in the form with the
server's sentence; the right password adds the account, which then shows in Settings and in
the sidebar.
"""

import argparse
import base64
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bridge_test import start_xvfb, wait_for  # noqa: E402
from desktop_program_test import Copy, check, failures  # noqa: E402


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                values[key] = value
    return values


# Helpers the page gets before each step: React reads typed values from input events.
HELPERS = """
window.wh = {
  set(el, value) {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', {bubbles: true}));
  },
  button(text, within) {
    return [...(within || document).querySelectorAll('button')].find((b) => b.textContent.trim() === text) || null;
  },
  field(label, within) {
    const l = [...(within || document).querySelectorAll('label')].find((x) => x.firstChild && x.firstChild.textContent.trim() === label);
    return l ? l.querySelector('input, select') : null;
  },
  group(legend) {
    return [...document.querySelectorAll('fieldset')].find((f) => f.querySelector('legend').textContent === legend);
  },
};
"""


def step(copy, script):
    return copy.run(HELPERS + script)


def screenshot(copy, out, name, timeout=180):
    try:
        shot = copy.driver.request("GET", f"/session/{copy.driver.session}/screenshot",
                                   timeout=timeout)["value"]
        with open(os.path.join(out, name), "wb") as f:
            f.write(base64.b64decode(shot))
    except Exception as err:
        print(f"note: no screenshot {name}: {err!r}")


def fill_form(copy, imap, smtp, password, imap_port=None):
    """Fills the password form (IMAP and SMTP over TLS) and presses Connect."""
    imap_port = imap_port or imap['IMAPS_PORT']
    return step(copy, f"""
      const dialog = document.querySelector('[role="dialog"][aria-label="Add Account"]');
      wh.set(wh.field('Email address', dialog), {imap['USER']!r});
      wh.set(dialog.querySelector('input[type="password"]'), {password!r});
      const incoming = wh.group('Incoming mail (IMAP)');
      wh.set(wh.field('Server', incoming), {imap['HOST']!r});
      wh.set(wh.field('Port', incoming), {str(imap_port)!r});
      wh.set(wh.field('Security', incoming), 'tls');
      const outgoing = wh.group('Outgoing mail (SMTP)');
      wh.set(wh.field('Server', outgoing), {smtp['HOST']!r});
      wh.set(wh.field('Port', outgoing), {smtp['SMTPS_PORT']!r});
      wh.set(wh.field('Security', outgoing), 'tls');
      const connect = wh.button('Connect', dialog);
      if (!connect || connect.disabled) return 'Connect is not enabled';
      connect.click();
      return 'sent';
    """)


def pass_look_chooser(copy):
    """A fresh copy shows the interface and greets the user with the look chooser."""
    shown = wait_for(lambda: copy.run("return !!document.querySelector('.root-shell');"), timeout=40)
    check("the window shows the interface", shown)
    chooser = wait_for(lambda: copy.run(
        "return !!document.querySelector('[role=\"dialog\"][aria-labelledby=\"first-run-title\"]');"),
        timeout=15)
    check("a fresh copy greets the user with the look chooser", chooser)
    if chooser:
        step(copy, "wh.button('Continue').click(); return 1;")
    check("Continue closes the chooser", wait_for(lambda: copy.run(
        "return !document.querySelector('.first-run');"), timeout=5))


def open_add_account_form(copy):
    """Settings › Accounts of a copy without accounts, then the custom service's form."""
    step(copy, "window.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true, bubbles: true}));"
               "return 1;")
    opened = wait_for(lambda: copy.run(
        "return !!document.querySelector('[role=\"dialog\"][aria-label=\"Settings\"]');"), timeout=5)
    check("Ctrl+, opens Settings", opened)
    step(copy, "[...document.querySelectorAll('.nav-item')].find((b) => b.textContent === 'Accounts').click();"
               "return 1;")
    empty = wait_for(lambda: copy.run(
        "const e = document.querySelector('.settings-empty');"
        "return e ? e.textContent : null;"), timeout=10)
    check("Accounts says there is no account yet", empty == "No accounts yet. Add one to start.", empty)
    step(copy, "wh.button('Add Account…').click(); return 1;")
    services = wait_for(lambda: copy.run(
        "return document.querySelectorAll('.service-list .service').length;"), timeout=15)
    check("the add-account dialog lists the mail services", services and services >= 2, services)
    step(copy, "[...document.querySelectorAll('.service')].find("
               "(b) => b.querySelector('.service-mark').textContent === '@').click(); return 1;")
    form = wait_for(lambda: copy.run(
        "return !!document.querySelector('.add-account .account-form');"), timeout=5)
    check("the custom service opens the password form", form)


def wait_added(copy):
    """Waits for the notice of an added account; an error left in the form is returned too."""
    return wait_for(lambda: copy.run(
        "const n = document.querySelector('.notice-text');"
        "const e = document.querySelector('.add-account .form-error');"
        "return n ? n.textContent : (e && !document.querySelector('.form-progress') ? 'error: ' + e.textContent : null);"),
        timeout=90)


def test_add_password_account(program, env, out, imap, smtp):
    copy = Copy(program, env, [], os.path.join(out, "add-account.log"), "false")
    try:
        pass_look_chooser(copy)
        open_add_account_form(copy)

        sent = fill_form(copy, imap, smtp, "not-" + imap["PASSWORD"])
        check("a wrong password can be sent", sent == "sent", sent)
        refused = wait_for(lambda: copy.run(
            "const e = document.querySelector('.add-account .form-error');"
            "return e ? e.textContent : null;"), timeout=60)
        check("a refused password stays in the form with the server's sentence",
              bool(refused) and copy.run(
                  "return !!document.querySelector('[role=\"dialog\"][aria-label=\"Add Account\"]');"),
              refused)
        screenshot(copy, out, "add-account-refused.png")

        sent = fill_form(copy, imap, smtp, imap["PASSWORD"])
        check("the right password can be sent", sent == "sent", sent)
        notice = wait_added(copy)
        check("the account is added", notice == f"{imap['USER']} added.", notice)
        closed = wait_for(lambda: copy.run(
            "return !document.querySelector('[role=\"dialog\"][aria-label=\"Add Account\"]');"), timeout=5)
        check("the dialog closes", closed)
        listed = wait_for(lambda: copy.run(
            "return document.querySelector('.pane-sidebar, .drawer') ?"
            " document.body.textContent.includes(" + repr(imap["USER"]) + ") : false;"), timeout=20)
        step(copy, "window.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true, bubbles: true}));"
                   "return 1;")
        step(copy, "const b = [...document.querySelectorAll('.nav-item')].find((x) => x.textContent === 'Accounts');"
                   "if (b) b.click(); return 1;")
        rows = wait_for(lambda: copy.run("return document.querySelectorAll('.account-row').length;"),
                        timeout=20)
        check("Settings lists the new account", rows == 1 and listed, (rows, listed))
        screenshot(copy, out, "add-account-added.png")
    finally:
        copy.close()


def run_in_window(prefix, out, ca_file, failed, run):
    """Runs `run(env)` against a private X display in test-only mode; answers the exit status.
    `failed` is the list of failed checks that decides it."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ, TMPDIR=scratch, WRENHOLLOW_TEST_ONLY="1",
               WEBKIT_DISABLE_DMABUF_RENDERER="1", SSL_CERT_FILE=ca_file)
    xlog = open(os.path.join(out, "xvfb.log"), "w")
    xvfb = start_xvfb(xlog)
    env["DISPLAY"] = os.environ["DISPLAY"]
    try:
        try:
            run(env)
        except Exception as err:
            failed.append(str(err))
            print(f"FAIL {err!r}")
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        xlog.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if failed:
        print(f"{len(failed)} check(s) failed; logs in {out}")
        return 1
    return 0


def window_test_options():
    """The command line of a window test over the peers: (options, program, imap, smtp, ca)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True, help="the folder of the peers' .env files")
    parser.add_argument("--dovecot", default="dovecot")
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    return (options, os.path.abspath(options.program),
            read_env(os.path.join(options.peers, f"{options.dovecot}.env")),
            read_env(os.path.join(options.peers, "smtp.env")),
            read_env(os.path.join(options.peers, "ca.env")))


def main():
    options, program, imap, smtp, ca = window_test_options()
    return run_in_window("wh-add-account-test-", options.out, ca["CA_FILE"], failures,
                         lambda env: test_add_password_account(program, env, options.out, imap, smtp))


if __name__ == "__main__":
    sys.exit(main())
