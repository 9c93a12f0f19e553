#!/usr/bin/env python3
"""A day's mail in the real window against a Dovecot of its own and the SMTP peer: a reply
written in the reader reaches the SMTP server and its copy lands in Sent; a conversation moved
to a folder comes back on the server when the move is undone; a word of a body finds its
message; the keys mark, flag, archive and delete, and the server's folders and flags follow.
"""

import email
import email.message
import email.policy
import email.utils
import imaplib
import os
import re
import ssl
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bridge_test import wait_for  # noqa: E402
from desktop_program_test import Copy, call, check, failures, press_keys  # noqa: E402
from add_account_desktop_test import run_in_window, step, window_test_options  # noqa: E402
from desktop_compose_test import Page, captured, sent_or_asked  # noqa: E402

CONTROL, DELETE = "\ue009", "\ue017"
FOLDERS = ("INBOX", "Projects", "Sent", "Archive", "Trash")


class Server:
    """The test's own IMAP view of the account, to see where a message is and its flags."""

    def __init__(self, imap, ca_file):
        self.imap, self.context = imap, ssl.create_default_context(cafile=ca_file)

    def connect(self):
        server = imaplib.IMAP4_SSL(self.imap["HOST"], int(self.imap["IMAPS_PORT"]),
                                   ssl_context=self.context)
        server.login(self.imap["USER"], self.imap["PASSWORD"])
        return server

    def seed(self, stamp):
        """Four messages in the INBOX and a folder of the user's; answers their Message-IDs."""
        ids = []
        with self.connect() as server:
            server.create("Projects")
            for index in range(4):
                message = email.message.EmailMessage()
                message["Subject"] = f"Daily {stamp} #{index}"
                message["From"] = f"Sender {index} <sender{index}-{stamp}@example.org>"
                message["To"] = self.imap["USER"]
                message["Date"] = email.utils.formatdate(time.time() - (4 - index) * 3600,
                                                         localtime=True)
                message["Message-ID"] = f"<daily-{stamp}-{index}@example.org>"
                word = f"wrenfeather{stamp}" if index == 3 else "plain"
                message.set_content(f"Words of the day {stamp}: {word}.")
                result, _ = server.append("INBOX", "", imaplib.Time2Internaldate(time.time()),
                                          message.as_bytes())
                if result != "OK":
                    raise RuntimeError(f"APPEND failed: {result}")
                ids.append(message["Message-ID"])
        return ids

    def where(self, header, value):
        """{folder: flags} of every live copy whose `header` holds `value`."""
        found = {}
        with self.connect() as server:
            for folder in FOLDERS:
                server.select(folder, readonly=True)
                _, data = server.uid("SEARCH", None, "UNDELETED", "HEADER", header, f'"{value}"')
                for uid in data[0].split():
                    _, answer = server.uid("FETCH", uid, "(FLAGS)")
                    flags = re.search(rb"FLAGS \(([^)]*)\)", answer[0])
                    found[folder] = set(flags.group(1).decode().split()) if flags else set()
        return found

    def fetch(self, folder, header, value):
        with self.connect() as server:
            server.select(folder, readonly=True)
            _, data = server.uid("SEARCH", None, "HEADER", header, f'"{value}"')
            uids = data[0].split()
            if not uids:
                return None
            _, answer = server.uid("FETCH", uids[0], "(BODY.PEEK[])")
            return email.message_from_bytes(answer[0][1], policy=email.policy.default)


def row_with(text):
    return ("[...document.querySelectorAll('.thread-row')]"
            f".find((row) => row.textContent.includes({text!r}))")


def open_row(copy, subject):
    copy.run(f"const r = {row_with(subject)}; if (r) r.click(); return 1;")
    return wait_for(lambda: copy.run(
        "const s = document.querySelector('.conversation-subject');"
        "return s ? s.textContent : null;") == subject, timeout=30)


def point_at(copy, element):
    """Rests the mouse pointer on the element."""
    origin = {"element-6066-11e4-a52e-4f735466cecf": element}
    copy.driver.request("POST", f"/session/{copy.driver.session}/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "origin": origin, "x": 0, "y": 0}]}]})


def settles(server, message_id, wanted, timeout=60):
    """Waits until the server's copies of the message are as `wanted` says; answers the last."""
    seen = {}

    def matches():
        seen.clear()
        seen.update(server.where("Message-ID", message_id))
        return wanted(seen)
    wait_for(matches, timeout=timeout, step=0.5)
    return dict(seen)


def test_day(program, env, out, imap, smtp, ca_file):
    stamp = str(os.getpid())
    server = Server(imap, ca_file)
    ids = server.seed(stamp)
    subject = [f"Daily {stamp} #{index}" for index in range(4)]
    copy = Copy(program, env, [], os.path.join(out, "daily.log"), "false")
    try:
        copy.open_spare_page()
        tls = lambda host, port: {"host": host, "port": int(port), "security": "tls"}
        added = copy.run_async(call("accounts.add", {
            "name": "Alice", "address": imap["USER"], "provider": "custom", "username": None,
            "password": imap["PASSWORD"], "imap": tls(imap["HOST"], imap["IMAPS_PORT"]),
            "smtp": tls(smtp["HOST"], smtp["SMTPS_PORT"])}))
        check("the account is added", added.get("ok"), added)
        copy.go("whapp://localhost/index.html")
        page = Page(copy)
        check("the window shows the interface", wait_for(
            lambda: page.present(".root-shell"), timeout=40))
        if wait_for(lambda: page.present(".first-run"), timeout=5):
            step(copy, "wh.button('Continue').click(); return 1;")
        listed = wait_for(lambda: all(copy.run(f"return !!{row_with(s)};") for s in subject),
                          timeout=120, step=0.5)
        check("the INBOX's conversations are listed", listed)

        # (a) A reply from the reader's toolbar reaches the SMTP server and its copy is in Sent.
        check("the first conversation opens", open_row(copy, subject[0]))
        copy.run("document.querySelector('.reader-toolbar button[aria-label=\"Reply\"]').click();")
        check("Reply opens the composer", wait_for(lambda: page.present(".composer .compose-body"),
                                                   timeout=15))
        page.type(".composer .compose-body", "Thanks, see you then.")
        page.click(".composer .compose-send")
        check("the composer closes after sending",
              wait_for(lambda: sent_or_asked(page), timeout=30))
        sender = f"sender0-{stamp}@example.org"
        arrived = wait_for(lambda: captured(smtp["MAIL_DIR"], sender), timeout=90, step=0.5)
        check("the reply reaches the SMTP server", arrived is not None)
        if arrived:
            reply = email.message_from_bytes(arrived[1], policy=email.policy.default)
            check("the reply answers the message",
                  reply["subject"] == f"Re: {subject[0]}" and reply["in-reply-to"] == ids[0],
                  (reply["subject"], reply["in-reply-to"]))
        sent = wait_for(lambda: server.fetch("Sent", "In-Reply-To", ids[0]), timeout=90, step=0.5)
        check("the reply's copy is in Sent on the server", sent is not None)

        # (b) V moves the open conversation to a folder. The pointer rests on the notice, which
        # keeps it (and its undo) while the server carries the move out; Z then brings it back.
        check("the second conversation opens", open_row(copy, subject[1]))
        press_keys(copy, ["v"])
        check("V asks where to", wait_for(lambda: page.present(".palette-input input"), timeout=10))
        page.type(".palette-input input", "Projects")
        wait_for(lambda: copy.run("const a = document.querySelector('.palette-row.is-active');"
                                  "return a && a.textContent.includes('Projects');"), timeout=10)
        press_keys(copy, ["\ue007"])
        check("the move's notice offers Undo",
              wait_for(lambda: page.present(".notice .notice-undo"), timeout=10))
        point_at(copy, page.find(".notice"))
        moved = settles(server, ids[1], lambda s: list(s) == ["Projects"])
        check("the conversation is in Projects on the server", list(moved) == ["Projects"], moved)
        check("it left the list", not copy.run(f"return !!{row_with(subject[1])};"))
        press_keys(copy, ["z"])
        back = settles(server, ids[1], lambda s: list(s) == ["INBOX"])
        check("Z brings it back to the INBOX on the server", list(back) == ["INBOX"], back)
        check("it is listed again", wait_for(lambda: copy.run(f"return !!{row_with(subject[1])};"),
                                             timeout=30))

        # (c) A word of a body finds its message, which opens.
        press_keys(copy, [CONTROL, "f"])
        check("Ctrl+F focuses the search field", wait_for(lambda: copy.run(
            "return document.activeElement && document.activeElement.type === 'search';"),
            timeout=5))
        page.type("input[type=search]", "wrenfeather" + stamp)
        rows = "return [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"
        wait_for(lambda: len(copy.run(rows)) == 1, timeout=30)
        hit = copy.run(rows)
        check("the search lists the message holding the word",
              hit is not None and len(hit) == 1 and subject[3] in hit[0], hit)
        check("the hit opens", open_row(copy, subject[3]))
        press_keys(copy, ["\ue00c"])
        check("Escape clears the search", wait_for(lambda: copy.run(
            "return document.querySelector('input[type=search]').value === '' &&"
            f" !!{row_with(subject[2])};"), timeout=20))

        # (e) The keys mark unread, flag and mark read again, and the server's flags follow.
        check("the third conversation opens", open_row(copy, subject[2]))
        third = ids[2]
        seen = settles(server, third, lambda s: "\\Seen" in s.get("INBOX", ()))
        check("opening it marks it read on the server", "\\Seen" in seen.get("INBOX", ()), seen)
        press_keys(copy, ["u"])
        seen = settles(server, third, lambda s: "\\Seen" not in s.get("INBOX", {"\\Seen"}))
        check("U marks it unread on the server",
              "\\Seen" not in seen.get("INBOX", {"\\Seen"}), seen)
        press_keys(copy, ["f"])
        seen = settles(server, third, lambda s: "\\Flagged" in s.get("INBOX", ()))
        check("F flags it on the server", "\\Flagged" in seen.get("INBOX", ()), seen)
        press_keys(copy, ["u"])
        seen = settles(server, third, lambda s: "\\Seen" in s.get("INBOX", ()))
        check("U again marks it read on the server",
              {"\\Seen", "\\Flagged"} <= seen.get("INBOX", set()), seen)

        # (d) E archives and Delete puts in the Trash, on the server too.
        press_keys(copy, ["e"])
        archived = settles(server, ids[2], lambda s: list(s) == ["Archive"])
        check("E archives it on the server", list(archived) == ["Archive"], archived)
        check("the fourth conversation opens", open_row(copy, subject[3]))
        press_keys(copy, [DELETE])
        trashed = settles(server, ids[3], lambda s: list(s) == ["Trash"])
        check("Delete puts it in the Trash on the server", list(trashed) == ["Trash"], trashed)
        # The Sent mailbox shows the reply.
        copy.run("[...document.querySelectorAll('.sidebar-label')]"
                 ".find((b) => b.textContent === 'Sent').closest('button').click(); return 1;")
        check("Sent shows the conversation with the reply", wait_for(lambda: copy.run(
            f"const r = {row_with(subject[0])};"
            "return !!r && r.textContent.includes('Thanks, see');"),
            timeout=60))
    finally:
        copy.close()


def main():
    options, program, imap, smtp, ca = window_test_options()
    return run_in_window("wh-daily-test-", options.out, ca["CA_FILE"], failures,
                         lambda env: test_day(program, env, options.out, imap, smtp, ca["CA_FILE"]))


if __name__ == "__main__":
    sys.exit(main())
