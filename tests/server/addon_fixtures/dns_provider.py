"""A stand-in for the DNS provider's v4 zone API in the cloudflare-ddns tests: zones and records in
memory, every request recorded. Steered over the same port:
  POST /__state     {"zones": {"example.org": "z1"}, "records": [{"id", "zone", "type", "name", "content"}]}
  POST /__override  {"status": 500, "body": "..."}  the next API request gets this answer
  GET  /__requests  [{"method", "path", "headers", "body"}]
  GET  /__records   the records now
Run: dns_provider.py; prints "dns provider listening on PORT"."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs


def main():
    lock = threading.Lock()
    state = {"zones": {}, "records": [], "requests": [], "override": None, "next": 1}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, data):
            if isinstance(data, (dict, list)):
                data = json.dumps(data)
            data = data.encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_any(self):
            length = self.headers.get("Content-Length")
            body = self.rfile.read(int(length)).decode() if length else None
            url = urlsplit(self.path)
            with lock:
                if url.path == "/__state":
                    given = json.loads(body)
                    state.update(zones=given.get("zones", {}), records=given.get("records", []),
                                 requests=[], override=None)
                    return self.reply(200, {})
                if url.path == "/__override":
                    state["override"] = json.loads(body)
                    return self.reply(200, {})
                if url.path == "/__requests":
                    return self.reply(200, state["requests"])
                if url.path == "/__records":
                    return self.reply(200, state["records"])
                state["requests"].append({"method": self.command, "path": self.path,
                                          "headers": {k.lower(): v for k, v in self.headers.items()},
                                          "body": body})
                if state["override"] is not None:
                    answer, state["override"] = state["override"], None
                    return self.reply(answer.get("status", 200), answer.get("body", ""))
                if not self.headers.get("X-Auth-Email") or not self.headers.get("X-Auth-Key"):
                    return self.reply(403, {"success": False, "errors": [{"code": 9103, "message": "no auth"}]})
                return self.api(url, parse_qs(url.query), body)

        def api(self, url, query, body):
            parts = url.path.split("/")[3:]  # after /client/v4
            ok = lambda result: self.reply(200, {"success": True, "errors": [], "result": result})
            if parts == ["zones"]:
                name = query.get("name", [""])[0]
                zone = state["zones"].get(name)
                return ok([{"id": zone, "name": name}] if zone else [])
            if len(parts) >= 3 and parts[0] == "zones" and parts[2] == "dns_records":
                zone = parts[1]
                if len(parts) == 3 and self.command == "GET":
                    return ok([r for r in state["records"] if r["zone"] == zone
                               and r["type"] == query.get("type", [""])[0] and r["name"] == query.get("name", [""])[0]])
                if len(parts) == 3 and self.command == "POST":
                    record = dict(json.loads(body), id="r%d" % state["next"], zone=zone)
                    state["next"] += 1
                    state["records"].append(record)
                    return ok(record)
                matches = [r for r in state["records"] if len(parts) == 4 and r["id"] == parts[3]]
                if not matches:
                    return self.reply(404, {"success": False, "errors": [{"code": 81044, "message": "not found"}]})
                if self.command == "PUT":
                    matches[0].update(json.loads(body))
                    return ok(matches[0])
                if self.command == "DELETE":
                    state["records"].remove(matches[0])
                    return ok({"id": parts[3]})
            return self.reply(404, {"success": False, "errors": [{"code": 7000, "message": "no route"}]})

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("dns provider listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
