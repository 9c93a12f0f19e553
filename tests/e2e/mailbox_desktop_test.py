#!/usr/bin/env python3
"""The mail window against a real server: the real program, in test-only mode under Xvfb,
signs in to a Dovecot of its own whose INBOX holds a few messages; the thread list shows
them and opening one shows its conversation with the body in a frame without script.
"""

import email.message
import email.utils
import imaplib
import os
import ssl
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bridge_test import wait_for  # noqa: E402
from desktop_program_test import Copy, call, check, failures  # noqa: E402
from add_account_desktop_test import run_in_window, step, window_test_options  # noqa: E402


def seed_inbox(imap, ca_file, stamp):
    """Puts three messages into the account's INBOX; answers their subjects, newest last."""
    context = ssl.create_default_context(cafile=ca_file)
    subjects = []
    with imaplib.IMAP4_SSL(imap["HOST"], int(imap["IMAPS_PORT"]), ssl_context=context) as server:
        server.login(imap["USER"], imap["PASSWORD"])
        for index in range(3):
            message = email.message.EmailMessage()
            subject = f"Mailbox view {stamp} #{index}"
            message["Subject"] = subject
            message["From"] = f"Sender {index} <sender{index}@example.org>"
            message["To"] = imap["USER"]
            message["Date"] = email.utils.formatdate(time.time() - (3 - index) * 3600, localtime=True)
            message["Message-ID"] = f"<mailbox-{stamp}-{index}@example.org>"
            message.set_content(f"Plain words {stamp} {index}.")
            message.add_alternative(
                f"<p>Body words <b>{stamp}</b> {index}.</p><p><a id=\"jump\" href=\"#end\">jump</a> "
                f"<a id=\"out\" href=\"https://example.org/{stamp}\">out</a></p><p id=\"end\">end</p>",
                subtype="html")
            result, _ = server.append("INBOX", "", imaplib.Time2Internaldate(time.time()), message.as_bytes())
            if result != "OK":
                raise RuntimeError(f"APPEND failed: {result}")
            subjects.append(subject)
    return subjects


def row_with(subject):
    return ("return [...document.querySelectorAll('.thread-row')]"
            f".find((row) => row.textContent.includes({subject!r})) || null;")


def test_inbox(program, env, out, imap, smtp, ca_file):
    stamp = str(os.getpid())
    subjects = seed_inbox(imap, ca_file, stamp)
    copy = Copy(program, env, [], os.path.join(out, "mailbox.log"), "false")
    try:
        copy.open_spare_page()
        server = lambda host, port: {"host": host, "port": int(port), "security": "tls"}
        added = copy.run_async(call("accounts.add", {
            "name": "Alice", "address": imap["USER"], "provider": "custom", "username": None,
            "password": imap["PASSWORD"], "imap": server(imap["HOST"], imap["IMAPS_PORT"]),
            "smtp": server(smtp["HOST"], smtp["SMTPS_PORT"])}))
        check("the account on the test Dovecot is added", added.get("ok"), added)

        copy.go("whapp://localhost/index.html")
        shown = wait_for(lambda: copy.run("return !!document.querySelector('.root-shell');"), timeout=40)
        check("the window shows the interface", shown,
              copy.run("return location.href + ' ' + document.body.innerHTML.slice(0, 400);"))
        if wait_for(lambda: copy.run("return !!document.querySelector('.first-run');"), timeout=5):
            step(copy, "wh.button('Continue').click(); return 1;")
        listed = wait_for(lambda: all(copy.run(row_with(subject)) for subject in subjects), timeout=120, step=0.5)
        check("the thread list shows the INBOX's conversations", listed,
              copy.run("return [...document.querySelectorAll('.thread-row')].map((r) => r.textContent);"))
        order = copy.run("return [...document.querySelectorAll('.thread-row')].map((r) => r.dataset.threadId);")
        check("the list draws each conversation once", len(order) == len(set(order)), order)

        chosen = subjects[1]
        copy.run("(" + row_with(chosen)[len("return "):-1] + ").click(); return 1;")
        shown = wait_for(lambda: copy.run(
            "const s = document.querySelector('.conversation-subject'); return s ? s.textContent : null;") == chosen,
            timeout=30)
        check("opening a conversation shows it in the reader", shown)
        frame = wait_for(lambda: copy.run(
            "const f = document.querySelector('iframe.body-frame');"
            "return f ? [f.getAttribute('sandbox'), f.hasAttribute('srcdoc')] : null;"), timeout=60)
        check("the body is shown in a frame without script", frame and frame[0] == "allow-popups", frame)
        words = None
        if frame:
            session = copy.driver.session
            element = copy.driver.request("POST", f"/session/{session}/element",
                                          {"using": "css selector", "value": "iframe.body-frame"})["value"]
            copy.driver.request("POST", f"/session/{session}/frame", {"id": element})
            shows_words = ("return document.body && document.body.textContent.includes(arguments[0]) ?"
                           " document.body.textContent : null;")
            words = wait_for(lambda: copy.run(shows_words, f"{stamp} 1"), timeout=60)
            check("the frame holds the message's own words", words, words)

            # Clicks on the message's links, as a reader makes them: a web link reaches the
            # shell (a test copy only says so), and an in-page link leaves the message shown.
            def click(selector):
                found = copy.driver.request("POST", f"/session/{session}/element",
                                            {"using": "css selector", "value": selector})["value"]
                copy.driver.request("POST", f"/session/{session}/element/{list(found.values())[0]}/click", {})

            refusal = "[test-only] a link from a message wasn't opened"
            click("#out")
            handed = wait_for(lambda: refusal in open(os.path.join(out, "mailbox.log"),
                                                      errors="replace").read(), timeout=10)
            check("a web link in a message reaches the shell", handed)
            click("#jump")
            time.sleep(1.5)
            stayed = copy.run("return [location.href, document.body ? document.body.textContent : null];")
            check("an in-page link in a message leaves the message in its frame",
                  stayed[0] == "about:srcdoc" and f"{stamp} 1" in (stayed[1] or ""), stayed)
            copy.driver.request("POST", f"/session/{session}/frame/parent", {})
            handles = copy.driver.request("GET", f"/session/{session}/window/handles")["value"]
            check("no link opens a window of the program", len(handles) == 1, handles)
        else:
            check("the frame holds the message's own words", words, words)
        check("the page itself holds no body text", not copy.run(
            "return document.body.textContent.includes('Body words');"))
    finally:
        copy.close()


def main():
    options, program, imap, smtp, ca = window_test_options()
    return run_in_window("wh-mailbox-test-", options.out, ca["CA_FILE"], failures,
                         lambda env: test_inbox(program, env, options.out, imap, smtp, ca["CA_FILE"]))


if __name__ == "__main__":
    sys.exit(main())
