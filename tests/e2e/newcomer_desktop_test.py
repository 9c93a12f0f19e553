#!/usr/bin/env python3
"""A newcomer's first run of the real program in its window, under Xvfb, against a Dovecot
of its own holding a few hundred messages, the SMTP peer and the keyring peer.

First scenario: the look chooser, the add-account dialog, the INBOX filling, a conversation
opened with its remote pictures blocked (the loopback picture server counts no request), a
reply written and sent (it reaches the SMTP server once and the server's Sent folder holds
it), and after a restart with the server out of reach the same account and mail still there.

Second scenario: the server drops the connection during the first sync; the sidebar shows
the state meanwhile and the program recovers on its own.

Screenshots of each step go to the --out folder.
"""

import argparse
import email
import email.policy
import email.utils
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from add_account_desktop_test import (check, failures, fill_form, open_add_account_form,  # noqa: E402
                                      pass_look_chooser, screenshot, step, wait_added)
from desktop_bridge_test import start_xvfb, wait_for  # noqa: E402
from desktop_compose_test import Page, peer  # noqa: E402
from desktop_program_test import Copy, CountingServer  # noqa: E402

FRIEND_SUBJECT = "Lunch on Friday?"
REPLY_TEXT = "Friday works for me, see you at noon."
UNREAD_CONVERSATIONS = 7


class Proxy:
    """A loopback TCP relay in front of the IMAP server. It counts the bytes the server
    sends, can refuse every connection, and can drop one connection once it has carried a
    given number of the server's bytes."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.refusing = False
        self.drop_after = None
        self.drops = 0
        self.drop_time = None
        self.bytes_down = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                client.close()
                continue
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
            server.settimeout(None)
        except OSError:
            client.close()
            return
        carried = [0]

        def close_both():
            for end in (client, server):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def pump(source, sink, down):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    if down:
                        with self.lock:
                            self.bytes_down += len(data)
                            carried[0] += len(data)
                            drop = self.drop_after is not None and carried[0] > self.drop_after
                            if drop:
                                self.drop_after = None
                                self.drops += 1
                                self.drop_time = time.monotonic()
                        if drop:
                            break
                    sink.sendall(data)
            except OSError:
                pass
            close_both()

        threading.Thread(target=pump, args=(server, client, True), daemon=True).start()
        pump(client, server, False)

    def close(self):
        self.listener.close()


def corpus(pictures_port, friend, me):
    """About 260 messages, oldest first: plain and HTML newsletters with remote pictures,
    encoded subjects in several charsets, threads of three with References chains, and the
    friend's question as the newest message. Returns (message bytes, unread) pairs."""
    now = time.time()
    start = now - 60 * 86400
    dated = []
    charsets = ["utf-8", "iso-8859-1", "windows-1252"]
    for i in range(200):
        message = EmailMessage()
        message["From"] = f"Sender {i % 37} <sender{i % 37}@lists.wrenhollow.test>"
        message["To"] = me
        message["Subject"] = f"Grüße aus Köln, notes {i}" if i % 5 == 0 else f"Weekly notes {i}"
        message["Message-ID"] = f"<single.{i}@wrenhollow.test>"
        when = start + i * 20000
        message["Date"] = email.utils.formatdate(when, localtime=False)
        text = f"Notes number {i}.\n" + ("A line of ordinary text in the notes.\n" * (20 + (i % 7) * 200))
        if i % 3 == 0:
            message.set_content(text)
            html = (f"<html><body><h1>Notes {i}</h1><p>{text[:2000]}</p>"
                    f"<img src=\"http://127.0.0.1:{pictures_port}/n/{i}.png\" width=\"600\">"
                    "<table><tr><td>one</td><td>two</td></tr></table></body></html>")
            message.add_alternative(html, subtype="html")
        else:
            message.set_content(text, charset=charsets[i % len(charsets)])
        if i % 17 == 0:
            message.add_attachment(b"%PDF-1.4\n" + bytes(range(256)) * 40, maintype="application",
                                   subtype="pdf", filename=f"report-{i}.pdf")
        dated.append((when, message, i < 3))
    for t in range(20):
        references = []
        for k in range(3):
            message = EmailMessage()
            message["From"] = f"Colleague {k} <colleague{k}@work.wrenhollow.test>"
            message["To"] = me
            message["Subject"] = ("" if k == 0 else "Re: ") + f"Project plan {t}"
            message_id = f"<thread.{t}.{k}@wrenhollow.test>"
            message["Message-ID"] = message_id
            if references:
                message["In-Reply-To"] = references[-1]
                message["References"] = " ".join(references)
            references.append(message_id)
            when = start + 30000 + t * 150000 + k * 40000
            message["Date"] = email.utils.formatdate(when, localtime=False)
            message.set_content(f"Part {k} of the plan {t}.\n")
            dated.append((when, message, False))
    dated.sort(key=lambda entry: entry[0])
    last = dated[-1][0]
    for n in range(3):
        message = EmailMessage()
        message["From"] = f"Newsletter {n} <news{n}@lists.wrenhollow.test>"
        message["To"] = me
        message["Subject"] = f"Fresh news {n}"
        message["Message-ID"] = f"<fresh.{n}@wrenhollow.test>"
        message["Date"] = email.utils.formatdate(last + 600 * (n + 1), localtime=False)
        message.set_content(f"Fresh news number {n}.\n")
        dated.append((last + 600 * (n + 1), message, True))
    message = EmailMessage()
    message["From"] = f"Robin Friend <{friend}>"
    message["To"] = me
    message["Subject"] = FRIEND_SUBJECT
    message["Message-ID"] = "<friend.lunch@wrenhollow.test>"
    message["Date"] = email.utils.formatdate(last + 3600, localtime=False)
    message.set_content("Shall we have lunch on Friday?\n")
    message.add_alternative(
        "<html><body><p>Shall we have <b>lunch</b> on Friday?</p>"
        f"<img src=\"http://127.0.0.1:{pictures_port}/friend.png\" alt=\"\"></body></html>",
        subtype="html")
    dated.append((last + 3600, message, True))
    return [(entry[1].as_bytes(policy=email.policy.SMTP), entry[2]) for entry in dated]


def doveadm(imap, *args, data=None):
    return subprocess.run([imap["DOVEADM"], *args], input=data, capture_output=True, check=True).stdout


def seed(imap, messages):
    for data, _ in messages:
        doveadm(imap, "save", "-u", imap["USER"], "-m", "INBOX", data=data)
    doveadm(imap, "flags", "add", "-u", imap["USER"], "\\Seen", "mailbox", "INBOX", "all")
    for uid, (_, unread) in enumerate(messages, start=1):
        if unread:
            doveadm(imap, "flags", "remove", "-u", imap["USER"], "\\Seen", "mailbox", "INBOX", "uid", str(uid))
    # The second user gets the same mail for the second scenario.
    doveadm(imap, "copy", "-u", imap["USER2"], "INBOX", "user", imap["USER"], "mailbox", "INBOX", "all")


def smtp_records(mail_dir, recipient):
    found = []
    for record in sorted(glob.glob(os.path.join(mail_dir, "*.json"))):
        with open(record) as f:
            envelope = json.load(f)
        if recipient in envelope.get("rcpt_tos", []):
            with open(record[:-len(".json")] + ".eml", "rb") as f:
                found.append((envelope, f.read()))
    return found


INBOX_COUNT = """
  const item = [...document.querySelectorAll('.sidebar-label')].find((l) => l.textContent === 'Inbox');
  const count = item && item.parentElement.querySelector('.sidebar-count');
  return count ? count.textContent : null;
"""

TOP_SUBJECT = """
  const row = document.querySelector('.thread-row .row-subject');
  return row ? row.textContent : null;
"""

SYNC_STATE = "const s = document.querySelector('.sync-state'); return s ? s.textContent : null;"


def close_settings(copy):
    copy.run("const d = document.querySelector('[role=\"dialog\"][aria-label=\"Settings\"]');"
             "if (d) d.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
    wait_for(lambda: copy.run("return !document.querySelector('[role=\"dialog\"]');"), timeout=5)


def add_account(copy, imap, smtp, port, out, shot):
    pass_look_chooser(copy)
    open_add_account_form(copy)
    sent = fill_form(copy, imap, smtp, imap["PASSWORD"], imap_port=port)
    check("the account form is sent", sent == "sent", sent)
    notice = wait_added(copy)
    check("the account is added", notice == f"{imap['USER']} added.", notice)
    screenshot(copy, out, shot)
    close_settings(copy)


def first_run(program, env, out, imap, smtp, pictures, friend):
    proxy = Proxy(int(imap["IMAPS_PORT"]))
    args = ["--dev-keep-database", "newcomer"]
    copy = Copy(program, env, args, os.path.join(out, "first-run.log"), None)
    try:
        add_account(copy, imap, smtp, proxy.port, out, "1-account-added.png")
        filled = wait_for(lambda: copy.run(INBOX_COUNT) == str(UNREAD_CONVERSATIONS)
                          and copy.run(TOP_SUBJECT) == FRIEND_SUBJECT, timeout=180, step=0.5)
        check("the INBOX fills with the conversations, the newest on top", filled,
              (copy.run(INBOX_COUNT), copy.run(TOP_SUBJECT)))
        screenshot(copy, out, "2-inbox.png")

        # Clicked after the script returns: the reader's frame appears during the click.
        copy.run("const row = [...document.querySelectorAll('.thread-row')].find("
                 "(r) => r.querySelector('.row-subject').textContent === arguments[0]);"
                 "setTimeout(() => row.click(), 0); return 1;", FRIEND_SUBJECT)
        frame = wait_for(lambda: copy.run(
            "const f = document.querySelector('.reader .body-frame');"
            "return f ? 'sandbox=' + f.getAttribute('sandbox') : null;"), timeout=30)
        check("the conversation opens in a frame without scripts",
              frame is not None and "allow-scripts" not in frame, frame)
        blocked = wait_for(lambda: copy.run(
            "return [...document.querySelectorAll('.reader .link-button')].length > 0;"), timeout=10)
        time.sleep(2)
        check("its remote pictures stay blocked", blocked and pictures.requests == 0,
              (blocked, pictures.requests))
        # WebKitWebDriver sometimes takes minutes over the first picture of a fresh frame.
        screenshot(copy, out, "3-conversation.png", timeout=30)

        page = Page(copy)
        page.click('.reader-toolbar button[aria-label="Reply"]')
        check("Reply opens the composer",
              wait_for(lambda: page.present(".composer .compose-body"), timeout=15))
        page.type(".composer .compose-body", REPLY_TEXT)
        screenshot(copy, out, "4-reply.png")
        page.click(".composer .compose-send")

        def sent_or_asked():
            if page.present(".send-checks"):
                copy.run("[...document.querySelectorAll('.send-checks button')]"
                         ".find((b) => b.textContent === 'Send Anyway').click();")
            return not page.present(".composer")
        check("the composer closes after sending", wait_for(sent_or_asked, timeout=30))
        arrived = wait_for(lambda: smtp_records(smtp["MAIL_DIR"], friend), timeout=120, step=0.5)
        time.sleep(3)
        records = smtp_records(smtp["MAIL_DIR"], friend)
        check("the reply reaches the SMTP server exactly once", arrived and len(records) == 1,
              len(records))
        if records:
            message = email.message_from_bytes(records[0][1], policy=email.policy.default)
            check("it answers the friend's message",
                  message["subject"] == "Re: " + FRIEND_SUBJECT
                  and message["in-reply-to"] == "<friend.lunch@wrenhollow.test>",
                  (message["subject"], message["in-reply-to"]))
            body = message.get_body(preferencelist=("plain", "html"))
            check("it carries the text written", body is not None and REPLY_TEXT in body.get_content())
        in_sent = wait_for(lambda: doveadm(imap, "search", "-u", imap["USER"], "mailbox", "Sent",
                                           "header", "In-Reply-To", "friend.lunch").strip(),
                           timeout=90, step=1)
        check("the server's Sent folder holds the reply", bool(in_sent))
        screenshot(copy, out, "5-sent.png")
        count_before = copy.run(INBOX_COUNT)
    finally:
        copy.close()

    # Again, with the server out of reach: everything shown comes from this computer.
    proxy.refusing = True
    carried = proxy.bytes_down
    copy = Copy(program, env, args, os.path.join(out, "second-run.log"), None)
    try:
        shown = wait_for(lambda: copy.run("return !!document.querySelector('.root-shell');"), timeout=40)
        check("the window opens again", shown)
        time.sleep(1)
        check("the look chooser is not shown again",
              not copy.run("return !!document.querySelector('.first-run');"))
        again = wait_for(lambda: copy.run(TOP_SUBJECT) == FRIEND_SUBJECT
                         and copy.run(INBOX_COUNT) == count_before, timeout=30)
        check("the same account and mail are there after a restart", again,
              (copy.run(TOP_SUBJECT), copy.run(INBOX_COUNT), count_before))
        check("nothing was downloaded for them", proxy.bytes_down == carried,
              proxy.bytes_down - carried)
        screenshot(copy, out, "6-restarted.png")
    finally:
        copy.close()
        proxy.close()


def dropped_first_sync(program, env, out, imap, smtp):
    second = dict(imap, USER=imap["USER2"], PASSWORD=imap["PASSWORD2"])
    proxy = Proxy(int(imap["IMAPS_PORT"]))
    proxy.drop_after = 40000
    copy = Copy(program, env, [], os.path.join(out, "dropped-sync.log"), None)
    try:
        add_account(copy, second, smtp, proxy.port, out, "7-dropped-account-added.png")
        seen_after_drop = set()

        def recovered():
            state = copy.run(SYNC_STATE)
            if proxy.drop_time is not None and state:
                seen_after_drop.add(state)
            return (proxy.drops == 1 and copy.run(INBOX_COUNT) == str(UNREAD_CONVERSATIONS)
                    and state == "Synced just now")
        done = wait_for(recovered, timeout=180, step=0.2)
        check("the connection was dropped during the first sync", proxy.drops == 1, proxy.drops)
        check("the program recovers on its own and lists all the mail", done,
              (copy.run(INBOX_COUNT), copy.run(SYNC_STATE)))
        check("the sidebar showed the state meanwhile",
              bool(seen_after_drop & {"Syncing", "Sync problem"}), seen_after_drop)
        screenshot(copy, out, "8-recovered.png")
    finally:
        copy.close()
        proxy.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--dovecot", default="dovecot")
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    os.makedirs(options.out, exist_ok=True)
    imap, smtp = peer(options.peers, options.dovecot), peer(options.peers, "smtp")
    keyring, ca = peer(options.peers, "keyring"), peer(options.peers, "ca")
    pictures = CountingServer()
    friend = f"robin-{os.getpid()}@friends.wrenhollow.test"
    seed(imap, corpus(pictures.port, friend, imap["USER"]))
    scratch = tempfile.mkdtemp(prefix="wh-newcomer-test-")
    env = dict(os.environ, TMPDIR=scratch, WRENHOLLOW_TEST_ONLY="1",
               WEBKIT_DISABLE_DMABUF_RENDERER="1", SSL_CERT_FILE=ca["CA_FILE"],
               DBUS_SESSION_BUS_ADDRESS=keyring["DBUS_SESSION_BUS_ADDRESS"])
    xlog = open(os.path.join(options.out, "xvfb.log"), "w")
    xvfb = start_xvfb(xlog)
    env["DISPLAY"] = os.environ["DISPLAY"]
    try:
        for scenario in (lambda: first_run(program, env, options.out, imap, smtp, pictures, friend),
                         lambda: dropped_first_sync(program, env, options.out, imap, smtp)):
            try:
                scenario()
            except Exception as err:
                failures.append(str(err))
                print(f"FAIL {err!r}")
    finally:
        pictures.close()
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
