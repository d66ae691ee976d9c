#!/usr/bin/env python3
"""A dynamic DNS provider stand-in speaking the dyndns2 update protocol, for the tests.

GET /nic/update?hostname=H&myip=IP with basic authentication answers "good IP" (a new address),
"nochg IP" (the same address again), "badauth" or "nohost". GET /requests lists the update requests
received as JSON. GET /echo answers the request's method and headers as JSON; any other path is 404.
"""
import argparse
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--host", default="home.example.org")
    args = parser.parse_args()
    expected = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    lock = threading.Lock()
    requests = []
    current = {}

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def answer(self, status, text, kind="text/plain"):
            body = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urlsplit(self.path)
            if url.path == "/nic/update":
                query = {k: v[0] for k, v in parse_qs(url.query).items()}
                hostname, myip = query.get("hostname", ""), query.get("myip", "")
                with lock:
                    requests.append({"hostname": hostname, "myip": myip})
                    if self.headers.get("Authorization") != expected:
                        return self.answer(200, "badauth")
                    if hostname != args.host:
                        return self.answer(200, "nohost")
                    same = current.get(hostname) == myip
                    current[hostname] = myip
                return self.answer(200, ("nochg " if same else "good ") + myip)
            if url.path == "/requests":
                with lock:
                    return self.answer(200, json.dumps(requests), "application/json")
            if url.path == "/echo":
                return self.answer(200, json.dumps({"method": self.command, "headers": dict(self.headers.items())}),
                                   "application/json")
            self.answer(404, "no such page")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"dyndns stub listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
