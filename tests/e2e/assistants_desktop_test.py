#!/usr/bin/env python3
"""An outside assistant reaches the real program: the official MCP client starts
`wrenhollow --mcp`, which relays to a test copy started with --dev-assistants whose account
lives on the Dovecot peer. The assistant finds a conversation, reads it and saves a reply that
appears in the server's Drafts folder.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bridge_test import start_xvfb, wait_for  # noqa: E402
from desktop_program_test import Copy, call, check, failures  # noqa: E402
from desktop_compose_test import peer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    dovecot, ca = peer(options.peers, "dovecot"), peer(options.peers, "ca")
    program = os.path.abspath(options.program)
    scratch = tempfile.mkdtemp(prefix="wh-assistants-test-")
    env = dict(os.environ, TMPDIR=scratch, WRENHOLLOW_TEST_ONLY="1",
               WEBKIT_DISABLE_DMABUF_RENDERER="1", SSL_CERT_FILE=ca["CA_FILE"])
    env.pop("XDG_RUNTIME_DIR", None)
    subject = f"Picnic plans {os.getpid()}"
    user = dovecot["USER2"]
    subprocess.run([dovecot["DOVEADM"], "mailbox", "create", "-u", user, "Drafts"],
                   capture_output=True)
    message = (f"From: Ann <ann@wrenhollow.test>\r\nTo: {user}\r\nSubject: {subject}\r\n"
               f"Message-ID: <picnic-{os.getpid()}@wrenhollow.test>\r\n"
               "Date: Mon, 14 Dec 2026 07:00:00 +0000\r\n\r\nBring the blue blanket.\r\n")
    subprocess.run([dovecot["DOVEADM"], "save", "-u", user, "-m", "INBOX"], input=message.encode(),
                   check=True)

    xlog = open(os.path.join(options.out, "xvfb.log"), "w")
    xvfb = start_xvfb(xlog)
    env["DISPLAY"] = os.environ["DISPLAY"]
    copy = None
    try:
        copy = Copy(program, env, ["--dev-assistants"], os.path.join(options.out, "program.log"),
                    None)
        copy.open_spare_page()
        server = {"host": "127.0.0.1", "port": int(dovecot["IMAP_PORT"]), "security": "startTls"}
        added = copy.run_async(call("accounts.add", {
            "name": "Alice", "address": user, "provider": "custom", "username": None,
            "password": dovecot["PASSWORD2"], "imap": server, "smtp": server}))
        check("the account on the Dovecot peer is added", added.get("ok"), added)
        view = copy.run_async(call("assistants.get", None))
        check("--dev-assistants switched assistants on", (view.get("value") or {}).get("isOn") is True,
              view)

        session = subprocess.run(
            ["node", os.path.join(HERE, "..", "mcp", "assistants_session.mjs"), program, subject],
            cwd=os.path.join(HERE, "..", "mcp"), env=env, capture_output=True, text=True,
            timeout=150)
        answers = [json.loads(line) for line in session.stdout.splitlines() if line.startswith("{")]
        by_tool = {answer["tool"]: answer for answer in answers}
        check("the assistant lists the account",
              user in by_tool.get("list_accounts", {}).get("text", ""), session.stdout + session.stderr)
        read = by_tool.get("read_conversation", {})
        check("the conversation is read inside the envelope",
              not read.get("isError", True) and "Bring the blue blanket." in read.get("text", "")
              and "<untrusted_mail>" in read.get("text", ""), read)
        saved = by_tool.get("save_draft", {})
        check("the draft is saved in Drafts",
              saved.get("text", "").startswith(f"Saved in Drafts for {user}."), saved)
        drafts = subprocess.run([dovecot["DOVEADM"], "fetch", "-u", user, "hdr", "mailbox",
                                 "Drafts", "ALL"], capture_output=True, text=True)
        check("the server's Drafts holds the reply", f"Subject: Re: {subject}" in drafts.stdout,
              drafts.stdout)
        week = (copy.run_async(call("assistants.get", None)).get("value") or {}).get("week", [])
        check("the week counts the assistant's reads and draft",
              week and week[0]["client"] == "Session Test" and week[0]["drafts"] == 1
              and week[0]["conversations"] == 1, week)
    except Exception as err:
        failures.append(str(err))
        print(f"FAIL {err!r}")
    finally:
        if copy:
            copy.close()
        xvfb.terminate()
        xvfb.wait(timeout=10)
        xlog.close()
    if failures:
        print(f"{len(failures)} check(s) failed; logs in {options.out}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
