"""A speech-recognition stand-in for the transcription tests: an HTTPS server that reads every upload
with Python's own multipart parser (the email package), keeps the file part on disk and answers from a
queue of scripted responses (default {"text": "hello world"}). Steered over the same port:
  POST /__respond  {"status": 200, "body": "...", "hang": false}  queue one answer (hang: never answer)
  GET  /__requests the uploads: [{"path", "query", "headers", "parts": [...], "wav"}]
Run: speech_receiver.py --cert C --key K --dir D; prints "speech receiver listening on PORT"."""

import argparse
import json
import os
import ssl
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    lock = threading.Lock()
    uploads = []
    answers = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, data):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/__requests":
                with lock:
                    return self.reply(200, json.dumps(uploads).encode())
            self.reply(404, b"{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
            if self.path == "/__respond":
                with lock:
                    answers.append(json.loads(body))
                return self.reply(200, b"{}")
            url = urlsplit(self.path)
            head = ("Content-Type: " + self.headers.get("Content-Type", "") + "\r\n\r\n").encode()
            message = BytesParser(policy=HTTP).parsebytes(head + body)
            parts = []
            wav = None
            if message.is_multipart():
                for index, part in enumerate(message.iter_parts()):
                    data = part.get_payload(decode=True) or b""
                    parts.append({"name": part.get_param("name", header="content-disposition"),
                                  "filename": part.get_filename(), "content_type": part.get_content_type(),
                                  "size": len(data)})
                    if wav is None:
                        wav = os.path.join(args.dir, "upload-%d-%d.wav" % (len(uploads), index))
                        with open(wav, "wb") as f:
                            f.write(data)
            with lock:
                uploads.append({"path": url.path, "query": parse_qs(url.query),
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "multipart": message.is_multipart(), "parts": parts, "wav": wav})
                answer = answers.pop(0) if answers else {"body": json.dumps({"text": "hello world"})}
            if answer.get("hang"):
                time.sleep(3600)
                return
            self.reply(answer.get("status", 200), answer.get("body", "").encode())

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("speech receiver listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
