"""A fake OpenAI-style model server for the addon tests: answers /chat/completions (and any other path)
from a queue of scripted responses, records every request, and is steered over HTTP:
  POST /__respond  {"status": 200, "body": "...", "size": N}  queue one answer (size: N bytes of "x")
  GET  /__requests the recorded requests: [{"method", "path", "headers", "body"}]; body null when none
  POST /__reset    forget requests and answers
Run: fake_model.py [--host 127.0.0.1]; prints "fake model listening on PORT". Or use FakeModel in-process."""

import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ANSWER = {"id": "chatcmpl-1", "object": "chat.completion", "model": "fake-model",
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": "fake answer"},
                               "finish_reason": "stop"}]}


class FakeModel:
    def __init__(self, host="127.0.0.1", port=0):
        self.lock = threading.Lock()
        self.requests = []
        self.answers = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = self.headers.get("Content-Length")
                body = self.rfile.read(int(length)) if length is not None else None
                if self.path == "/__respond":
                    with fake.lock:
                        fake.answers.append(json.loads(body))
                    return self.reply(200, b"{}")
                if self.path == "/__requests":
                    with fake.lock:
                        text = json.dumps(fake.requests)
                    return self.reply(200, text.encode())
                if self.path == "/__reset":
                    with fake.lock:
                        fake.requests.clear()
                        fake.answers.clear()
                    return self.reply(200, b"{}")
                record = {"method": self.command, "path": self.path,
                          "headers": {k: v for k, v in self.headers.items()},
                          "body": None if body is None else body.decode("utf-8", "replace")}
                with fake.lock:
                    fake.requests.append(record)
                    answer = fake.answers.pop(0) if fake.answers else None
                if answer is None:
                    return self.reply(200, json.dumps(DEFAULT_ANSWER).encode())
                if "size" in answer:
                    return self.reply(answer.get("status", 200), b"x" * answer["size"])
                return self.reply(answer.get("status", 200), answer.get("body", "").encode())

            def reply(self, status, data):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                if status in (204, 304):
                    # No body may follow: bytes written here would open the next answer on this connection.
                    self.end_headers()
                    return
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def respond(self, body, status=200):
        with self.lock:
            self.answers.append({"status": status, "body": body})

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    fake = FakeModel(args.host)
    print(f"fake model listening on {fake.port}", flush=True)
    threading.Event().wait()  # until the test that started it kills it


if __name__ == "__main__":
    main()
