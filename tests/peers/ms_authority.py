#!/usr/bin/env python3
"""A stand-in for Microsoft's sign-in authority on 127.0.0.1, for tests.

  ms_authority.py --dir DIR      prints "PORT <n>" once it listens

DIR/plan.json is read again for every request, so a test can change it between steps:
  authorize     "code" (default), "access_denied", "description" (error + error_description
                from "description"), "description_only", "wrong_state", "silent" (answers 200,
                never redirects)
  description   the error_description text of "description" and "description_only"
  email         the "email" claim of the id token (none: no claim); "username" likewise gives
                "preferred_username"; "no_id_token": true leaves the id token out
  expires_in    JSON value sent as "expires_in" (default 3600)
  token_reply   {"status": n, "json": {...}}: what /token answers instead, while it is set
  refresh_tokens refresh tokens /token accepts besides the ones it issued
/token checks the form encoding, the client, the grant, the redirect address and PKCE (S256),
and answers 400 invalid_grant when one does not hold. /introspect answers whether an access
token it issued is still valid (for Dovecot's oauth2 passdb); /quit stops the server.
Every request is appended to DIR/log.jsonl.
"""

import argparse
import base64
import hashlib
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CODES = {}  # code -> (challenge, redirect_uri, client_id)
REFRESH = set()
ACCESS = {}  # access token -> user
COUNTER = [0]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def plan(self):
        try:
            with open(os.path.join(self.server.dir, "plan.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "content_type": self.headers.get("Content-Type", ""),
            "body": body,
        }
        with LOCK, open(os.path.join(self.server.dir, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, payload=None, headers=()):
        data = json.dumps(payload).encode() if payload is not None else b""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if payload is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        self.record("")
        if url.path == "/quit":
            self.reply(200)
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        if url.path.endswith("/authorize"):
            return self.authorize(urllib.parse.parse_qs(url.query))
        if url.path.endswith("/introspect"):
            return self.introspect(urllib.parse.parse_qs(url.query))
        self.reply(404)

    def authorize(self, query):
        plan = self.plan()
        first = lambda name: query.get(name, [""])[0]
        redirect = first("redirect_uri")
        state = first("state")
        mode = plan.get("authorize", "code")
        if mode == "silent":
            return self.reply(200, {})
        if mode == "code" or mode == "wrong_state":
            with LOCK:
                COUNTER[0] += 1
                code = "code-%d" % COUNTER[0]
                CODES[code] = (first("code_challenge"), redirect, first("client_id"))
            pairs = [("code", code), ("state", state if mode == "code" else "forged" + state)]
        elif mode == "access_denied":
            pairs = [("error", "access_denied"), ("state", state)]
        elif mode == "description":
            pairs = [("error", "invalid_request"),
                     ("error_description", plan.get("description", "")), ("state", state)]
        else:
            pairs = [("error_description", plan.get("description", "")), ("state", state)]
        location = redirect + "/?" + urllib.parse.urlencode(pairs)
        self.reply(302, None, [("Location", location)])

    def introspect(self, query):
        token = query.get("token", [""])[0]
        with LOCK:
            user = ACCESS.get(token)
        if user is None:
            return self.reply(200, {"active": False})
        self.reply(200, {"active": True, "username": user, "email": user})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        self.record(body)
        url = urllib.parse.urlsplit(self.path)
        if url.path.endswith("/introspect"):
            return self.introspect(urllib.parse.parse_qs(body))
        if not url.path.endswith("/token"):
            return self.reply(404)
        plan = self.plan()
        reply = plan.get("token_reply")
        if reply is not None:
            return self.reply(reply.get("status", 200), reply.get("json", {}))
        if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            return self.reply(400, {"error": "invalid_request"})
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        grant = form.get("grant_type")
        if grant == "authorization_code":
            with LOCK:
                issued = CODES.pop(form.get("code", ""), None)
            if issued is None:
                return self.reply(400, {"error": "invalid_grant"})
            challenge, redirect, client = issued
            verifier = form.get("code_verifier", "").encode()
            if (b64url(hashlib.sha256(verifier).digest()) != challenge
                    or form.get("redirect_uri") != redirect or form.get("client_id") != client):
                return self.reply(400, {"error": "invalid_grant"})
        elif grant == "refresh_token":
            with LOCK:
                known = (form.get("refresh_token") in REFRESH
                         or form.get("refresh_token") in plan.get("refresh_tokens", []))
            if not known or not form.get("scope"):
                return self.reply(400, {"error": "invalid_grant"})
        else:
            return self.reply(400, {"error": "unsupported_grant_type"})
        with LOCK:
            COUNTER[0] += 1
            n = COUNTER[0]
            user = plan.get("email") or plan.get("username") or "user"
            # Mailbox names compare without case, as at Microsoft.
            ACCESS["access-%d" % n] = user.lower()
            REFRESH.add("refresh-%d" % n)
        answer = {
            "access_token": "access-%d" % n,
            "refresh_token": "refresh-%d" % n,
            "expires_in": plan.get("expires_in", 3600),
            "token_type": "Bearer",
        }
        if grant == "refresh_token" and plan.get("renewal_keeps_refresh"):
            del answer["refresh_token"]
        if not plan.get("no_id_token"):
            claims = {}
            if plan.get("email"):
                claims["email"] = plan["email"]
            if plan.get("username"):
                claims["preferred_username"] = plan["username"]
            header = b64url(b'{"alg":"none"}')
            answer["id_token"] = header + "." + b64url(json.dumps(claims).encode()) + ".sig"
        self.reply(200, answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
