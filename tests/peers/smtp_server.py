"""An SMTP server for the tests, on Debian's aiosmtpd (run with /usr/bin/python3).

One port offers STARTTLS and, once secured, AUTH PLAIN and LOGIN; another speaks TLS from
the first byte. Every accepted message is captured to MAIL_DIR as <n>.eml (the data as
received) and <n>.json (envelope, the signed-in user, whether TLS was on); the .json is
written last, so a reader that lists .json files never sees half a message.
"""

import argparse
import asyncio
import itertools
import json
import os
import signal
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--mail-dir", required=True)
    p.add_argument("--size-limit", type=int, required=True)
    p.add_argument("--user", action="append", default=[], help="login:password")
    p.add_argument("--oauth2-introspect", help="also take XOAUTH2 tokens this address vouches for")
    return p.parse_args()


class Capture:
    def __init__(self, mail_dir):
        self.mail_dir = mail_dir
        self.counter = itertools.count(1)

    async def handle_DATA(self, server, session, envelope):
        n = next(self.counter)
        stem = os.path.join(self.mail_dir, f"{time.time_ns():020d}-{n:06d}")
        with open(stem + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content or b"")
        tls = server._tls_protocol is not None or (
            server.transport is not None
            and server.transport.get_extra_info("ssl_object") is not None
        )
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "rcpt_options": list(envelope.rcpt_options),
            "smtp_utf8": bool(envelope.smtp_utf8),
            "auth_user": session.auth_data if isinstance(session.auth_data, str) else "",
            "tls": bool(tls),
        }
        with open(stem + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
        os.replace(stem + ".json.tmp", stem + ".json")
        return "250 OK captured"


def make_authenticator(users):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
            if users.get(login) == password:
                return AuthResult(success=True, auth_data=login)
        return AuthResult(success=False, handled=False)

    return authenticate


class OAuthCapture(Capture):
    """Capture that also signs in with XOAUTH2: the token must be one the sign-in authority's
    introspection endpoint calls active for the same user."""

    def __init__(self, mail_dir, introspect):
        super().__init__(mail_dir)
        self.introspect = introspect

    def check_token(self, user, token):
        import json
        import urllib.parse
        import urllib.request

        body = urllib.parse.urlencode({"token": token}).encode()
        try:
            with urllib.request.urlopen(self.introspect, data=body, timeout=10) as answer:
                verdict = json.load(answer)
        except (OSError, ValueError):
            return False
        return verdict.get("active") is True and verdict.get("username", "").lower() == user.lower()

    async def auth_XOAUTH2(self, server, args):
        import base64

        if len(args) != 2:
            return AuthResult(success=False)
        try:
            fields = base64.b64decode(args[1], validate=True).decode().split("\x01")
        except (ValueError, UnicodeDecodeError):
            return AuthResult(success=False)
        values = dict(f.split("=", 1) for f in fields if "=" in f)
        user = values.get("user", "")
        token = values.get("auth", "").removeprefix("Bearer ")
        loop = asyncio.get_running_loop()
        if user and token and await loop.run_in_executor(None, self.check_token, user, token):
            return AuthResult(success=True, auth_data=user)
        return AuthResult(success=False)


def main():
    args = parse_args()
    users = dict(u.split(":", 1) for u in args.user)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)
    capture = (OAuthCapture(args.mail_dir, args.oauth2_introspect) if args.oauth2_introspect
               else Capture(args.mail_dir))
    authenticator = make_authenticator(users)

    def session_factory(implicit_tls):
        def make():
            return SMTP(
                capture,
                hostname="localhost",
                data_size_limit=args.size_limit,
                enable_SMTPUTF8=True,
                # Secured from the first byte, or through STARTTLS before AUTH.
                tls_context=None if implicit_tls else tls,
                auth_require_tls=not implicit_tls,
                authenticator=authenticator,
                timeout=60,
            )

        return make

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    servers = [
        loop.run_until_complete(
            loop.create_server(session_factory(False), args.host, args.starttls_port)
        ),
        loop.run_until_complete(
            loop.create_server(session_factory(True), args.host, args.tls_port, ssl=tls)
        ),
    ]
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    loop.run_forever()
    for s in servers:
        s.close()


if __name__ == "__main__":
    main()
