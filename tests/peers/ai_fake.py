#!/usr/bin/env python3
"""A scripted model server on loopback for the AI engine's tests.

    ai_fake.py --plan PLAN.json --log LOG.jsonl [--cert C --key K] [--proxy]

Prints "PORT <n>" once listening on 127.0.0.1. Every request is recorded exactly as one JSON
line in LOG (method, target, headers in the order sent with their spelling, body) before it
is answered. PLAN is a list of replies served in order (the last one again once the list is
used up); each reply is an object:

    status   the status code (default 200)
    headers  list of [name, value], sent in order
    body     the body text, sent with a content-length
    chunks   list of [delay-seconds, text]: sent one by one without a length, the connection
             closed after the last (a streamed reply)
    delay    seconds to wait before the reply head
    raw      list of [delay-seconds, text]: the whole reply, head included, sent as written
             piece by piece, the connection closed after the last (a misbehaving server)

With --proxy it records the request line of whatever it is sent (a CONNECT or an absolute
address) and answers 502: a stand-in proxy that proves who went through it.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = []
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
        if name.lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return {"method": method, "target": target, "headers": headers,
            "body": rest[:length].decode("utf-8", "replace")}


class Fake:
    def __init__(self, args):
        self.args = args
        with open(args.plan, encoding="utf-8") as f:
            self.plan = json.load(f) if not args.proxy else []
        self.served = 0
        self.lock = threading.Lock()

    def record(self, request):
        with self.lock:
            with open(self.args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(request) + "\n")
            reply = self.plan[min(self.served, len(self.plan) - 1)] if self.plan else {}
            self.served += 1
        return reply

    def serve(self, conn):
        try:
            request = read_request(conn)
            if request is None:
                return
            reply = self.record(request)
            if self.args.proxy:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                return
            time.sleep(reply.get("delay", 0))
            if "raw" in reply:
                for delay, text in reply["raw"]:
                    time.sleep(delay)
                    conn.sendall(text.encode("utf-8"))
                return
            status = reply.get("status", 200)
            head = "HTTP/1.1 %d Reply\r\n" % status
            for name, value in reply.get("headers", []):
                head += "%s: %s\r\n" % (name, value)
            head += "Connection: close\r\n"
            if "chunks" in reply:
                conn.sendall((head + "\r\n").encode("utf-8"))
                for delay, text in reply["chunks"]:
                    time.sleep(delay)
                    conn.sendall(text.encode("utf-8"))
            else:
                body = reply.get("body", "").encode("utf-8")
                head += "Content-Length: %d\r\n\r\n" % len(body)
                conn.sendall(head.encode("utf-8") + body)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plan", default="")
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", action="store_true")
    args = parser.parse_args()
    fake = Fake(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=fake.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
