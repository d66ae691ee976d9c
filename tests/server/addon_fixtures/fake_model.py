"""A fake OpenAI-style model server for the addon tests: answers /chat/completions (and any other path)
from a queue of scripted responses, records every request, and is steered over HTTP:
  POST /__respond  {"status": 200, "body": "...", "size": N}  queue one answer (size: N bytes of "x");
                   "hold": true keeps it back until the test releases it (FakeModel.release);
                   {"turn": {"content", "tool_calls": [{"id", "name", "arguments"}], "usage"}} builds a
                   chat-completion body (arguments as a JSON string); "broken": true sends a body that is
                   not JSON; "delay": seconds to wait before answering
Every tool message of a request must answer a tool call id that an earlier turn issued: the ones that do
not are kept in `violations`.
  GET  /__requests the recorded requests: [{"method", "path", "headers", "body"}]; body null when none
  POST /__reset    forget requests and answers
  POST /__release  lets held answers go
Run: fake_model.py [--host 127.0.0.1]; prints "fake model listening on PORT". Or use FakeModel in-process."""

import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ANSWER = {"id": "chatcmpl-1", "object": "chat.completion", "model": "fake-model",
                  "choices": [{"index": 0, "message": {"role": "assistant", "content": "fake answer"},
                               "finish_reason": "stop"}]}


class FakeModel:
    def __init__(self, host="127.0.0.1", port=0):
        self.lock = threading.Lock()
        self.requests = []
        self.answers = []
        self.issued = set()
        self.violations = []
        self.stopping = threading.Event()
        self.released = threading.Event()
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
                if self.path == "/__release":
                    fake.released.set()
                    return self.reply(200, b"{}")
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
                    fake.check_tool_messages(record["body"])
                if answer is not None and answer.get("delay"):
                    fake.stopping.wait(answer["delay"])
                if answer is not None and answer.get("hold"):
                    fake.released.wait(60)
                if answer is not None and "turn" in answer:
                    with fake.lock:
                        body = fake.build_turn(answer["turn"])
                    return self.reply(answer.get("status", 200), body.encode())
                if answer is not None and answer.get("broken"):
                    return self.reply(answer.get("status", 200), b"{this is not json")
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
                try:
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up waiting (a time-out test)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def check_tool_messages(self, body):
        try:
            messages = json.loads(body or "null")["messages"]
        except (ValueError, TypeError, KeyError):
            return
        for message in messages:
            if isinstance(message, dict) and message.get("role") == "tool" \
                    and message.get("tool_call_id") not in self.issued:
                self.violations.append(message.get("tool_call_id"))

    def build_turn(self, turn):
        message = {"role": "assistant", "content": turn.get("content")}
        if turn.get("tool_calls"):
            message["tool_calls"] = [{"id": c["id"], "type": "function",
                                      "function": {"name": c["name"], "arguments": c["arguments"]}}
                                     for c in turn["tool_calls"]]
            self.issued.update(c["id"] for c in turn["tool_calls"])
        body = {"id": "chatcmpl-turn", "object": "chat.completion", "model": "fake-model",
                "choices": [{"index": 0, "message": message,
                             "finish_reason": "tool_calls" if turn.get("tool_calls") else "stop"}]}
        if "usage" in turn:
            body["usage"] = turn["usage"]
        return json.dumps(body)

    def respond_turn(self, content=None, tool_calls=None, usage=None, delay=0, status=200, hold=False):
        """Queues one chat-completion answer; tool_calls: [(id, name, arguments dict)]. With `hold` the
        answer waits until release() (at most a minute)."""
        turn = {"content": content}
        if tool_calls:
            turn["tool_calls"] = [{"id": i, "name": n, "arguments": json.dumps(a)} for i, n, a in tool_calls]
        if usage is not None:
            turn["usage"] = usage
        with self.lock:
            self.answers.append({"turn": turn, "delay": delay, "status": status, "hold": hold})

    def respond_special(self, **answer):
        with self.lock:
            self.answers.append(answer)

    def release(self):
        self.released.set()

    def reset(self):
        self.released.clear()
        with self.lock:
            self.requests.clear()
            self.answers.clear()
            self.violations.clear()

    def respond(self, body, status=200):
        with self.lock:
            self.answers.append({"status": status, "body": body})

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.stopping.set()
        self.released.set()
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
