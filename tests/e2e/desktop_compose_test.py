#!/usr/bin/env python3
"""A message written in the composer of the real window, with a file attached, reaches the
SMTP peer whole. Drives the program through WebKitWebDriver under Xvfb, with the account on
the Dovecot and SMTP peers and its password in the keyring peer.
"""

import argparse
import email
import email.policy
import glob
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bridge_test import start_xvfb, wait_for  # noqa: E402
from desktop_program_test import Copy, call, check, failures  # noqa: E402


def peer(folder, name):
    values = {}
    with open(os.path.join(folder, f"{name}.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key:
                values[key] = value
    return values


class Page:
    def __init__(self, copy):
        self.copy = copy
        self.session = copy.driver.session

    def find(self, css):
        found = self.copy.driver.request("POST", f"/session/{self.session}/element",
                                         {"using": "css selector", "value": css})["value"]
        return list(found.values())[0]

    def present(self, css):
        return self.copy.run("return document.querySelector(arguments[0]) !== null;", css)

    def click(self, css):
        self.copy.driver.request("POST", f"/session/{self.session}/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self.copy.driver.request("POST", f"/session/{self.session}/element/{self.find(css)}/value",
                                 {"text": text})


def sent_or_asked(page):
    """Whether the composer has closed after Send; a first message to an address may raise the
    check sheet, which is answered with Send Anyway."""
    if page.present(".send-checks"):
        page.copy.run("[...document.querySelectorAll('.send-checks button')]"
                      ".find((b) => b.textContent === 'Send Anyway').click();")
    return not page.present(".composer")


def captured(mail_dir, recipient):
    for record in sorted(glob.glob(os.path.join(mail_dir, "*.json"))):
        with open(record) as f:
            envelope = json.load(f)
        if recipient in envelope.get("rcpt_tos", []):
            with open(record[:-len(".json")] + ".eml", "rb") as f:
                return envelope, f.read()
    return None


class PeerRun:
    """One test run against the peers: a scratch folder, the test-only environment with the
    keyring's session bus and the test CA, and an Xvfb display."""

    def __init__(self, options, prefix, dovecot="dovecot"):
        self.out = options.out
        os.makedirs(options.out, exist_ok=True)
        self.dovecot, self.smtp = peer(options.peers, dovecot), peer(options.peers, "smtp")
        keyring, ca = peer(options.peers, "keyring"), peer(options.peers, "ca")
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, TMPDIR=self.scratch, WRENHOLLOW_TEST_ONLY="1",
                        WEBKIT_DISABLE_DMABUF_RENDERER="1", SSL_CERT_FILE=ca["CA_FILE"],
                        DBUS_SESSION_BUS_ADDRESS=keyring["DBUS_SESSION_BUS_ADDRESS"])
        self.xlog = open(os.path.join(options.out, "xvfb.log"), "w")
        self.xvfb = start_xvfb(self.xlog)
        self.env["DISPLAY"] = os.environ["DISPLAY"]

    def add_account(self, copy):
        """Adds the account on the Dovecot and SMTP peers through the page bridge."""
        server = lambda port: {"host": "127.0.0.1", "port": int(port), "security": "startTls"}
        added = copy.run_async(call("accounts.add", {
            "name": "Alice", "address": self.dovecot["USER"], "provider": "custom", "username": None,
            "password": self.dovecot["PASSWORD"], "imap": server(self.dovecot["IMAP_PORT"]),
            "smtp": server(self.smtp["SMTP_PORT"])}))
        check("the account on the peers is added", added.get("ok"), added)

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.xlog.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def status(self):
        if failures:
            print(f"{len(failures)} check(s) failed; logs in {self.out}")
            return 1
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    run = PeerRun(options, "wh-compose-test-")
    dovecot, smtp, env = run.dovecot, run.smtp, run.env
    recipient = f"composer-{os.getpid()}@wrenhollow.test"
    attachment = b"agenda: lunch at noon\n" * 40
    copy = None
    try:
        copy = Copy(os.path.abspath(options.program), env, [],
                    os.path.join(options.out, "program.log"), None)
        copy.open_spare_page()
        run.add_account(copy)

        copy.go("whapp://localhost/index.html")
        page = Page(copy)
        check("the interface shows the new-message button",
              wait_for(lambda: page.present(".new-message"), timeout=30))
        page.click(".new-message")
        check("the composer opens", wait_for(lambda: page.present(".composer .compose-body"), timeout=15))
        page.type('.composer .recipient-input[aria-label="To"]', recipient + ",")
        page.type(".composer .compose-subject input", "Written in the window")
        page.type(".composer .compose-body", "Hello from the composer.")
        # The attach button's file chooser is the system's; the file reaches its input the way
        # a choice there would.
        copy.run("const data = new DataTransfer();"
                 "data.items.add(new File([arguments[0]], 'agenda.txt', {type: 'text/plain'}));"
                 "const input = document.querySelector('.composer input[type=file]');"
                 "input.files = data.files; input.dispatchEvent(new Event('change', {bubbles: true}));",
                 attachment.decode())
        check("the attachment shows in the composer", wait_for(lambda: copy.run(
            "return [...document.querySelectorAll('.attachment-chip')]"
            ".some((chip) => chip.textContent.includes('agenda.txt'));"), timeout=20))
        page.click(".composer .compose-send")
        check("the composer closes after sending",
              wait_for(lambda: sent_or_asked(page), timeout=30))
        arrived = wait_for(lambda: captured(smtp["MAIL_DIR"], recipient), timeout=90, step=0.5)
        check("the message reaches the SMTP peer", arrived is not None)
        if arrived:
            envelope, data = arrived
            message = email.message_from_bytes(data, policy=email.policy.default)
            check("it goes from the account's address", envelope["mail_from"] == dovecot["USER"], envelope)
            check("its subject is the one written", message["subject"] == "Written in the window",
                  message["subject"])
            body = message.get_body(preferencelist=("plain", "html"))
            check("its text is the one written",
                  body is not None and "Hello from the composer." in body.get_content())
            files = [part for part in message.iter_attachments() if part.get_filename() == "agenda.txt"]
            check("it carries the attachment with its bytes",
                  len(files) == 1 and files[0].get_payload(decode=True) == attachment,
                  [part.get_filename() for part in message.iter_attachments()])
    except Exception as err:
        failures.append(str(err))
        print(f"FAIL {err!r}")
    finally:
        if copy:
            copy.close()
        run.close()
    return run.status()


if __name__ == "__main__":
    sys.exit(main())
