#!/usr/bin/env python3
"""A draft written with AI streams into the composer of the real window. The program runs in
test-only mode with --dev-ai-server pointing at a loopback stand-in for a local model server
that answers in server-sent event pieces; the account lives on the Dovecot and SMTP peers.
Exits with 77 (skipped) when the program cannot draft with AI yet.
"""

import argparse
import http.server
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_bridge_test import wait_for  # noqa: E402
from desktop_program_test import Copy, call, check, failures  # noqa: E402
from desktop_compose_test import Page, PeerRun  # noqa: E402

SKIPPED = 77
DRAFT = "Subject: Lunch on Friday\n\nHi Lee,\n\nFriday at noon works for me. See you at the usual place.\n\nBest,\nAlice"


class ModelServer:
    """A loopback stand-in for a local OpenAI-compatible model server: one model, and every
    chat answer streamed a few words at a time when a stream is asked for."""

    def __init__(self):
        owner = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def send_json(self, value):
                body = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.rstrip("/").endswith("/models"):
                    self.send_json({"object": "list", "data": [{"id": "stand-in", "object": "model"}]})
                else:
                    self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                try:
                    request = json.loads(self.rfile.read(length) or b"{}")
                except ValueError:
                    request = {}
                owner.requests.append({"path": self.path, "body": request})
                if not self.path.rstrip("/").endswith("/chat/completions"):
                    self.send_error(404)
                    return
                if not request.get("stream"):
                    self.send_json({"id": "c", "object": "chat.completion", "model": "stand-in",
                                    "choices": [{"index": 0, "finish_reason": "stop",
                                                 "message": {"role": "assistant", "content": DRAFT}}]})
                    return
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("connection", "close")
                self.end_headers()
                words = DRAFT.split(" ")
                for index, word in enumerate(words):
                    piece = word if index == len(words) - 1 else word + " "
                    chunk = {"id": "c", "object": "chat.completion.chunk", "model": "stand-in",
                             "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                    self.wfile.write(f"data: {json.dumps(chunk)}\n\n".encode())
                    self.wfile.flush()
                    time.sleep(0.05)
                done = {"id": "c", "object": "chat.completion.chunk", "model": "stand-in",
                        "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
                self.wfile.write(f"data: {json.dumps(done)}\n\ndata: [DONE]\n\n".encode())
                self.wfile.flush()
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--peers", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    run = PeerRun(options, "wh-ai-draft-test-")
    model = ModelServer()
    copy = None
    skipped = False
    try:
        copy = Copy(os.path.abspath(options.program), run.env, ["--dev-ai-server", model.address],
                    os.path.join(options.out, "program.log"), None)
        copy.open_spare_page()
        run.add_account(copy)
        # A program whose drafting part has not landed answers its commands with the
        # not-ready sentence for good; the AI engine itself is ready once start-up is done.
        answers = []

        def drafting_answers():
            answers.append(json.dumps(copy.run_async(call("ai.cancelDraft", {"requestId": "probe"}))))
            return "No such command" not in answers[-1] and "isn't ready yet" not in answers[-1]

        if not wait_for(drafting_answers, timeout=20, step=1):
            print("skip: this program has no AI drafting commands yet (" + answers[-1] + ")")
            skipped = True
            return SKIPPED

        copy.go("whapp://localhost/index.html")
        page = Page(copy)
        check("the interface shows the new-message button",
              wait_for(lambda: page.present(".new-message"), timeout=30))
        page.click(".new-message")
        check("the composer opens", wait_for(lambda: page.present(".composer .compose-body"), timeout=15))
        copy.run("[...document.querySelectorAll('.composer .compose-ai button')]"
                 ".find((b) => b.textContent.includes('Draft with AI')).click();")
        check("the request field opens", wait_for(lambda: page.present(".composer .compose-ai-ask input"), timeout=10))
        page.type(".composer .compose-ai-ask input", "tell Lee Friday at noon works for lunch")
        copy.run("[...document.querySelectorAll('.composer .compose-ai-ask button')]"
                 ".find((b) => b.textContent === 'Write').click();")

        # While the answer streams the composer offers Stop; the text grows piece by piece.
        seen = []

        def body_text():
            text = copy.run("const b = document.querySelector('.composer .compose-body');"
                            "return b ? (b.innerText || b.value || '') : '';")
            if text and (not seen or seen[-1] != text):
                seen.append(text)
            return text

        finished = wait_for(lambda: "See you at the usual place." in body_text(), timeout=60, step=0.05)
        check("the streamed draft reaches the composer", finished, seen[-1:] if seen else "nothing")
        check("the draft arrives in more than one piece", len(seen) > 1, seen)
        subject = copy.run("const s = document.querySelector('.composer .compose-subject input');"
                           "return s ? s.value : null;")
        check("the subject line becomes the subject", subject == "Lunch on Friday", subject)
        check("the subject line stays out of the body", "Subject:" not in (seen[-1] if seen else ""), seen[-1:])
        streamed = [r for r in model.requests if r["path"].endswith("/chat/completions") and r["body"].get("stream")]
        check("the model server was asked for a streamed answer", len(streamed) >= 1,
              [r["path"] for r in model.requests])
        if streamed:
            prompt = json.dumps(streamed[-1]["body"].get("messages", []))
            check("the request carries what the user asked for", "Friday at noon" in prompt, prompt[:300])
    except Exception as err:
        failures.append(str(err))
        print(f"FAIL {err!r}")
    finally:
        if copy:
            copy.close()
        model.close()
        run.close()
    return SKIPPED if skipped else run.status()


if __name__ == "__main__":
    sys.exit(main())
