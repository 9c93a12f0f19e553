#!/usr/bin/env python3
"""The minimal client of the fetch benchmark: Python's imaplib logs in over TLS, selects INBOX,
issues the UID FETCH of every message summary the client sends, and only splits the responses
into messages. Prints the seconds each fetch took, one line per run.

usage: imaplib_baseline.py HOST PORT CA_FILE USER PASSWORD RUNS
"""
import imaplib
import ssl
import sys
import time

ITEMS = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"


def main():
    host, port, ca, user, password, runs = sys.argv[1:7]
    context = ssl.create_default_context(cafile=ca)
    imaplib._MAXLINE = 1 << 24  # BODYSTRUCTURE lines of large messages
    client = imaplib.IMAP4_SSL(host, int(port), ssl_context=context)
    client.login(user, password)
    client.select("INBOX", readonly=True)
    for _ in range(int(runs)):
        start = time.perf_counter()
        status, data = client.uid("FETCH", "1:*", ITEMS)
        messages = sum(1 for item in data if isinstance(item, tuple))
        elapsed = time.perf_counter() - start
        if status != "OK":
            sys.exit("fetch failed")
        print(f"{elapsed:.6f} {messages}", flush=True)
    client.logout()


if __name__ == "__main__":
    main()
